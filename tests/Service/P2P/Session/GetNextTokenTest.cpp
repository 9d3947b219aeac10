// The list splitter shared by the bridge lists, endpoint lists and Via.
#include "GetNextToken.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// One call's result: the token and the position it left behind.
struct TokenAt {
    std::string token;
    int pos;
};

// Every call until the first empty token, that one included.
std::vector<TokenAt> Walk(const std::string& text, const char* delimiters, int start = 0)
{
    std::vector<TokenAt> calls;
    int pos = start;
    // The guard stops a splitter that never returns an empty token from looping forever.
    for (int guard = 0; guard < 100; guard++) {
        std::string token = GetNextToken(text, delimiters, &pos);
        calls.push_back({token, pos});
        if (token.empty()) break;
    }
    return calls;
}

// Let EXPECT_EQ compare the call lists and print them readably when they differ.
bool operator==(const TokenAt& a, const TokenAt& b) { return a.token == b.token && a.pos == b.pos; }
void PrintTo(const TokenAt& p, std::ostream* os) { *os << "{\"" << p.token << "\", " << p.pos << "}"; }

} // namespace

// After a token, the position is the start of the next one, past every delimiter in between (6 in
// "r302  r303", 7 in "a;b=1;;c"), and -1 after the last. An empty or null delimiter set makes the
// whole text one token, and a start below 0 or at or past the end gives an empty token.
TEST(GetNextToken, Cases)
{
    struct Case {
        std::string text;
        const char* delimiters;
        int start;
        std::vector<TokenAt> calls;
    } cases[] = {
        {"r302  r303", " ", 0, {{"r302", 6}, {"r303", -1}, {"", -1}}},
        {" r303", " ", 0, {{"r303", -1}, {"", -1}}},
        {"r302 ", " ", 0, {{"r302", -1}, {"", -1}}},
        {"", " ", 0, {{"", -1}}},
        {"   ", " ", 0, {{"", -1}}},
        {"a;b=1;;c", ";", 0, {{"a", 2}, {"b=1", 7}, {"c", -1}, {"", -1}}},
        {"a b\tc", " \t", 0, {{"a", 2}, {"b", 4}, {"c", -1}, {"", -1}}},
        {"a b", "", 0, {{"a b", -1}, {"", -1}}},
        {"a b", nullptr, 0, {{"a b", -1}, {"", -1}}},
        {"ab cd", " ", 1, {{"b", 3}, {"cd", -1}, {"", -1}}},
        {"ab", " ", -1, {{"", -1}}},
        {"ab", " ", 3, {{"", -1}}},
        {"ab", " ", 2, {{"", -1}}},
        // The text also ends at a NUL.
        {"a b\0c d"s, " ", 0, {{"a", 2}, {"b", -1}, {"", -1}}},
        {"a \0c"s, " ", 0, {{"a", -1}, {"", -1}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.calls, Walk(c.text, c.delimiters, c.start)) << c.text;

    // A null position pointer gives an empty token.
    EXPECT_EQ("", GetNextToken("a", " ", nullptr));
}
