// What reaches the terminal of a text from the server: every code a terminal
// would act on, and every byte that is no UTF-8, shows as '?'; printable
// UTF-8 passes unchanged, the characters next to the refused ranges included.
#include <gtest/gtest.h>

#include <string>

#include "PrintableText.h"

namespace {

TEST(PrintableText, Table)
{
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        // Printable text, ASCII and beyond, passes as it is.
        {"ascii", "Alpha-PC 1 %s ~", "Alpha-PC 1 %s ~"},
        {"two-byte", "caf\xc3\xa9 \xc2\xa0\xc2\xa9", "caf\xc3\xa9 \xc2\xa0\xc2\xa9"},
        {"three-byte", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"four-byte and the last code point", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
        {"next to the bidi ranges", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"empty", "", ""},
        // C0 and DEL.
        {"escape sequence", "a\x1b[2Jb", "a?[2Jb"},
        {"tab, newline, return, bell", "\t\n\r\x07", "????"},
        {"NUL", "a\0b"s, "a?b"},
        {"DEL", "x\x7fy", "x?y"},
        // C1, UTF-8 encoded and as raw bytes.
        {"CSI encoded", "\xc2\x9b" "31mred", "?31mred"},
        {"OSC encoded", "\xc2\x9d" "0;title\x07", "?0;title?"},
        {"C1 ends", "\xc2\x80\xc2\x9f", "??"},
        {"raw CSI", "\x9b" "2J", "?2J"},
        {"raw OSC", "\x9d" "0;t\x9c", "?0;t?"},
        // Bidirectional embeddings, overrides and isolates.
        {"right-to-left override", "\xe2\x80\xae" "gpj.exe", "?gpj.exe"},
        {"embeddings and pop", "\xe2\x80\xaa" "a\xe2\x80\xab" "b\xe2\x80\xac", "?a?b?"},
        {"left-to-right override", "\xe2\x80\xad", "?"},
        {"isolates", "\xe2\x81\xa6" "a\xe2\x81\xa7\xe2\x81\xa8" "b\xe2\x81\xa9", "?a??b?"},
        // Ill-formed UTF-8: one '?' for each maximal ill-formed part.
        {"stray continuation", "a\x80" "b", "a?b"},
        {"cut sequence", "\xe6\x97" "A", "?A"},
        {"cut at the end", "abc\xf0\x9f\x98", "abc?"},
        {"overlong two-byte", "\xc0\xaf\xc1\x9b", "????"},
        {"overlong three-byte", "\xe0\x80\xaf", "???"},
        {"overlong four-byte", "\xf0\x8f\xbf\xbf", "????"},
        {"surrogate", "\xed\xa0\x80", "???"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "????"},
        {"bytes never in UTF-8", "\xf5\x80\xfe\xff", "????"},
        {"lead followed by a lead", "\xc3\xc3\xa9", "?\xc3\xa9"},
    };
    for (const Case& c : cases) EXPECT_EQ(PrintableText(c.in), c.out) << c.what;
}

} // namespace
