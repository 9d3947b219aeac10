/*
 * Checks the string helpers: FormatStdString formats at any length, StringPrintf cuts at 4094
 * characters, InetNtoa writes into a per-thread buffer, TraceableText makes outside text fit for a
 * trace line, and ParseDottedQuad takes only strict four-part decimal addresses.
 */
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
    // A null format yields an empty string, not a failure.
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
    // From 5000 characters in, the first 4094 come back; a 4094-character result is kept whole.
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
    // The bytes are copied in memory order, so s_addr is already in network order on any host.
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
    // mine still reads this thread's address, so the other thread's call wrote to a buffer of its
    // own.
    EXPECT_STREQ(mine, "192.168.1.2");
}

// Outside text in a trace line: one byte stays one character, and only
// printable ASCII stays as it is.
TEST(TraceableText, ControlAndNonAsciiBytesShowAsQuestionMarks)
{
    EXPECT_EQ(TraceableText("10.0.0.2"), "10.0.0.2");
    // CR and LF each become one question mark, so the text cannot break into a line of its own.
    EXPECT_EQ(TraceableText("10.0.0.2\r\nMon Jan  1|00001|00001|E|forged"), "10.0.0.2??Mon Jan  1|00001|00001|E|forged");
    EXPECT_EQ(TraceableText("\x1b[2J\x7f\x9b\xff"), "?[2J???");
    EXPECT_EQ(TraceableText(std::string("a\0b", 3)), "a?b");
    // Without a limit the text is cut to 64 characters; the second argument sets a different
    // limit.
    EXPECT_EQ(TraceableText(std::string(100, 'x')), std::string(64, 'x'));
    EXPECT_EQ(TraceableText("abcdef", 3), "abc");
}

TEST(ParseDottedQuad, OnlyTheStrictForm)
{
    struct Case {
        const char* text;
        const char* address; // nullptr: refused
    } cases[] = {
        {"10.0.0.2", "10.0.0.2"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"192.168.100.254", "192.168.100.254"},
        {"012.0.0.2", nullptr}, // inet_addr reads octal: 10.0.0.2
        {"0x0a.0.0.2", nullptr},
        {"10.0.0.02", nullptr},
        {"10.2", nullptr},      // inet_addr: 10.0.0.2
        {"167772162", nullptr}, // inet_addr: 10.0.0.2
        {"10.0.0.256", nullptr},
        {"10.0.0.1000", nullptr},
        {"10.0.0.2 ", nullptr},
        {" 10.0.0.2", nullptr},
        {"10.0.0.2\n", nullptr},
        {"10..0.2", nullptr},
        {"10.0.0.", nullptr},
        {"10.0.0.2.", nullptr},
        {"+10.0.0.2", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        // The sentinel shows that a refused text leaves the output untouched.
        DWORD address = 0x12345678;
        bool ok = ParseDottedQuad(c.text, &address);
        EXPECT_EQ(c.address != nullptr, ok) << c.text;
        // Compared with inet_addr's value, so an accepted address comes back in the same network
        // byte order.
        if (c.address) EXPECT_EQ(inet_addr(c.address), address) << c.text;
        else EXPECT_EQ(0x12345678u, address) << c.text;
    }
    DWORD address = 0;
    // The trailing NUL is inside the string's length, so it counts as a stray character and the
    // text is refused.
    EXPECT_FALSE(ParseDottedQuad(std::string("10.0.0.2\0", 9), &address));
}

} // namespace
