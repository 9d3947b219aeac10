#include "StringFormat.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <thread>

namespace {

TEST(FormatStdString, FormatsWithoutLimit)
{
    EXPECT_EQ(FormatStdString("%s%d", "LANSegment", 3), "LANSegment3");
    EXPECT_EQ(FormatStdString(nullptr), "");
    EXPECT_EQ(FormatStdString("%s", ""), "");
    // Lengths around each doubling of the buffer come back whole.
    for (size_t n : {2046u, 2047u, 2048u, 4094u, 4095u, 5000u, 20000u}) {
        std::string big(n, 'x');
        EXPECT_EQ(FormatStdString("%s", big.c_str()), big) << n;
    }
}

TEST(StringPrintf, FormatsAndCutsAt4094)
{
    EXPECT_EQ(StringPrintf("%s/%s", "a", "b"), "a/b");
    EXPECT_EQ(StringPrintf("%s", ""), "");
    std::string big(5000, 'y');
    EXPECT_EQ(StringPrintf("%s", big.c_str()), big.substr(0, 4094));
    std::string exact(4094, 'z');
    EXPECT_EQ(StringPrintf("%s", exact.c_str()), exact);
    // Outside text handed in as an argument stays verbatim.
    EXPECT_EQ(StringPrintf("%s", "100%d"), "100%d");
}

TEST(InetNtoa, DottedTextOfNetworkOrderAddress)
{
    in_addr a;
    const uint8_t bytes[4] = {10, 0, 0, 1};
    memcpy(&a.s_addr, bytes, 4);
    EXPECT_STREQ(InetNtoa(a), "10.0.0.1");
    a.s_addr = 0xFFFFFFFF;
    EXPECT_STREQ(InetNtoa(a), "255.255.255.255");
}

TEST(InetNtoa, EachThreadHasItsOwnBuffer)
{
    in_addr a;
    inet_pton(AF_INET, "192.168.1.2", &a);
    const char* mine = InetNtoa(a);
    std::thread t([] {
        in_addr b;
        inet_pton(AF_INET, "1.2.3.4", &b);
        EXPECT_STREQ(InetNtoa(b), "1.2.3.4");
    });
    t.join();
    EXPECT_STREQ(mine, "192.168.1.2");
}

} // namespace
