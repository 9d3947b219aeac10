// The name-and-value body reader and writer.
#include "MimeParser.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

std::string Serialized(const CMimeParser& mime, int* lines = nullptr)
{
    std::unique_ptr<char[]> text;
    size_t length = 99;
    int n = mime.Serialize(&text, &length);
    if (lines) *lines = n;
    if (!text) return "<none>";
    EXPECT_EQ('\0', text[length]);
    return std::string(text.get(), length);
}

} // namespace

TEST(MimeParser, LoadReadsTerminatedLinesOnly)
{
    struct Case {
        const char* text;
        int lines;
        const char* serialized;
    } cases[] = {
        {"", 0, "\r\n"},
        {"r101: 7", 0, "\r\n"},                                 // last line lacks "\r\n"
        {"r101: 7\r\nr127: 1", 1, "r101: 7\r\n\r\n"},           // so is dropped
        {"r101: 7\r\n\r\nr127: 1\r\n\r\n", 2, "r101: 7\r\nr127: 1\r\n\r\n"}, // empty lines skipped
        {"\r\n\r\n\r\nr101: 7\r\n", 1, "r101: 7\r\n\r\n"},
        {"a\rb\nc\r\n\r", 1, "a\rb\nc\r\n\r\n"},             // lone CR and LF stay in a line
        {"r101: 7\r", 0, "\r\n"},                               // CR right before the NUL
    };
    for (const Case& c : cases) {
        // An exact heap copy: the reader must stop at the NUL.
        std::unique_ptr<char[]> copy(new char[std::strlen(c.text) + 1]);
        std::memcpy(copy.get(), c.text, std::strlen(c.text) + 1);
        CMimeParser mime;
        EXPECT_EQ(c.lines, mime.LoadA(copy.get())) << c.text;
        EXPECT_EQ(c.serialized, Serialized(mime)) << c.text;
    }
    CMimeParser mime;
    EXPECT_EQ(0, mime.LoadA(nullptr));
}

TEST(MimeParser, LookupsByName)
{
    // Reversed endpoint lists as they travel, and a negative Net ID.
    const char body[] = "811r: 3.0.0.01 2.0.0.01 1.0.0.01\r\n"
                        "911r: 2005 1005 0005\r\n"
                        "r107: -939458104\r\n"
                        "r1: short\r\n"
                        "r112: \r\n"
                        "r106: r302  r303 \r\n"
                        "r106: second\r\n"
                        "\r\n";
    CMimeParser mime;
    ASSERT_EQ(7, mime.LoadA(body));
    EXPECT_EQ("3.0.0.01 2.0.0.01 1.0.0.01", mime.GetValue("811r:"));
    EXPECT_EQ("2005 1005 0005", mime.GetValue("911r:"));
    EXPECT_EQ("-939458104", mime.GetValue("r107:"));
    EXPECT_EQ("r302  r303 ", mime.GetValue("r106:")); // blanks kept, first line wins
    EXPECT_EQ("", mime.GetValue("r112:"));
    EXPECT_EQ(0, mime.GetValueA("r112:", nullptr, 0));
    // A prefix of a name matches only when a blank follows it directly.
    EXPECT_EQ("", mime.GetValue("r10"));
    EXPECT_EQ(-1, mime.GetValueA("r10", nullptr, 0));
    EXPECT_EQ("short", mime.GetValue("r1:"));
    EXPECT_EQ(-1, mime.GetValueA("r118:", nullptr, 0));
    EXPECT_EQ("", mime.GetValue(nullptr));
    EXPECT_EQ(0, mime.GetValueA(nullptr, nullptr, 0));

    // Added lines are searched after the loaded ones.
    EXPECT_EQ(14, mime.AddHeaderA("r107:", "override"));
    EXPECT_EQ(11, mime.AddHeaderA("r125:", "token-xyz", 5));
    EXPECT_EQ("-939458104", mime.GetValue("r107:"));
    EXPECT_EQ("token", mime.GetValue("r125:"));
}

TEST(MimeParser, GetValueIntoABuffer)
{
    CMimeParser mime;
    mime.AddHeaderA("r125:", "0123456789");
    struct Case {
        const char* name;
        size_t size;
        int result;
        const char* text; // what the buffer holds afterwards
    } cases[] = {
        {"r125:", 4, 3, "012"},
        {"r125:", 11, 10, "0123456789"},
        {"r125:", 100, 10, "0123456789"},
        {"r125:", 1, 0, ""},
        {"r125:", 0, 0, "untouched"}, // size 0 writes nothing
        {"r118:", 4, -1, ""},
        {"r118:", 0, -1, "untouched"},
    };
    for (const Case& c : cases) {
        char buffer[16] = "untouched";
        EXPECT_EQ(c.result, mime.GetValueA(c.name, buffer, c.size)) << c.name << " " << c.size;
        EXPECT_STREQ(c.text, buffer) << c.name << " " << c.size;
    }
    EXPECT_EQ(10, mime.GetValueA("r125:", nullptr, 0));
}

TEST(MimeParser, SerializeWritesLoadedThenAddedLines)
{
    CMimeParser mime;
    int lines = -2;
    EXPECT_EQ("\r\n", Serialized(mime, &lines));
    EXPECT_EQ(0, lines);

    EXPECT_EQ(7, mime.AddHeaderA("r101:", "7"));
    EXPECT_EQ("r101: 7\r\n\r\n", Serialized(mime, &lines));
    EXPECT_EQ(1, lines);
    EXPECT_EQ(6, mime.AddHeaderA("r112:", ""));

    const char loaded[] = "r114: r303\r\n";
    mime.LoadA(loaded); // clears the added lines too
    mime.AddHeaderA("r101:", "7");
    EXPECT_EQ("r114: r303\r\nr101: 7\r\n\r\n", Serialized(mime, &lines));
    EXPECT_EQ(2, lines);

    EXPECT_EQ(0, mime.AddHeaderA(nullptr, "x"));
    EXPECT_EQ(0, mime.AddHeaderA("r101:", nullptr));
    std::unique_ptr<char[]> text;
    size_t length = 0;
    EXPECT_EQ(0, mime.Serialize(nullptr, &length));
    EXPECT_EQ(0, mime.Serialize(&text, nullptr));

    mime.Clear();
    EXPECT_EQ("\r\n", Serialized(mime));
    EXPECT_EQ("", mime.GetValue("r114:"));
}
