/*
 * Checks both directions of converting a GUID to text: GuidToString fills a caller buffer of
 * GUID_TEXT_SIZE, GuidToStdString returns a std::string, and StringToGuid parses the text back.
 * Output must be the 38-character braced upper-case form. Reading must accept either case. Null
 * input on either side has a fixed result, and malformed text must fail without touching the
 * output GUID.
 */
#include "GuidText.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Result.h"

namespace {

// Memory bytes 78 56 34 12 BC 9A F0 DE 01 23 45 67 89 AB CD EF on a
// little-endian host: Data1..Data3 are stored least significant byte first.
GUID SampleGuid()
{
    const uint8_t bytes[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                               0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    GUID g;
    // Raw bytes are copied instead of setting fields, so the expected text is checked against a
    // fixed memory layout.
    memcpy(&g, bytes, sizeof g);
    return g;
}

// Data1 to Data3 appear byte-reversed from memory, while Data4's eight bytes keep memory order:
// bytes 01 23 … EF give "0123-456789ABCDEF".
const char kSampleText[] = "{12345678-9ABC-DEF0-0123-456789ABCDEF}";

TEST(GuidText, WritesUpperCaseBracedText)
{
    GUID g = SampleGuid();
    char text[GUID_TEXT_SIZE];
    // Filling the buffer with 'x' means the string compare passes only if GuidToString writes its
    // own terminating NUL.
    memset(text, 'x', sizeof text);
    EXPECT_EQ(GuidToString(&g, text), S_OK);
    EXPECT_STREQ(text, kSampleText);
    EXPECT_EQ(GuidToStdString(g), kSampleText);
}

TEST(GuidText, NullGuidGivesEmptyTextAndFails)
{
    char text[GUID_TEXT_SIZE] = "junk";
    // A null GUID still writes an empty string, so the caller never keeps stale text such as
    // "junk".
    EXPECT_EQ(GuidToString(nullptr, text), E_FAIL);
    EXPECT_STREQ(text, "");
}

TEST(GuidText, ReadsEitherCaseBackToSameBytes)
{
    for (const char* t : {kSampleText, "{12345678-9abc-def0-0123-456789abcdef}"}) {
        GUID g = GUID_NULL;
        EXPECT_EQ(StringToGuid(t, &g), S_OK) << t;
        EXPECT_EQ(g, SampleGuid()) << t;
    }
}

TEST(GuidText, RoundTripsExtremeValues)
{
    GUID all;
    memset(&all, 0xFF, sizeof all);
    for (const GUID& g : {GUID_NULL, all, SampleGuid()}) {
        char text[GUID_TEXT_SIZE];
        ASSERT_EQ(GuidToString(&g, text), S_OK);
        // 38 = 32 hex digits + 4 dashes + 2 braces; GUID_TEXT_SIZE has to hold this plus the NUL.
        EXPECT_EQ(strlen(text), 38u);
        GUID back;
        ASSERT_EQ(StringToGuid(text, &back), S_OK);
        EXPECT_EQ(back, g);
    }
}

TEST(GuidText, NullTextGivesZeroGuid)
{
    GUID g = SampleGuid();
    // Null text is accepted with S_OK and yields the zero GUID, not an error.
    EXPECT_EQ(StringToGuid(nullptr, &g), S_OK);
    EXPECT_EQ(g, GUID_NULL);
}

TEST(GuidText, RefusesMalformedTextAndLeavesGuidUntouched)
{
    const char* bad[] = {
        "12345678-9ABC-DEF0-0123-456789ABCDEF",     // no braces
        "{12345678-9ABC-DEF0-0123-456789ABCDE}",    // 37 characters
        "{12345678-9ABC-DEF0-0123-456789ABCDEF0}",  // 39 characters
        "{12345678-9ABC-DEF0-0123-456789ABCDEF}x",  // trailing text
        "{123456789ABC-DEF0-0123-456789ABCDEF0}",   // a '-' missing
        "{12345678-9ABC-DEF0-0123+456789ABCDEF}",   // wrong separator
        "{G2345678-9ABC-DEF0-0123-456789ABCDEF}",   // 'G' in Data1
        "{12345678-9ABC-DEF0-0123-456789ABCDEG}",   // 'G' at the end
        "{12345678-9ABC-DEF0-01G3-456789ABCDEF}",   // 'G' in Data4
        "(12345678-9ABC-DEF0-0123-456789ABCDEF)",   // wrong brackets
        "{ 2345678-9ABC-DEF0-0123-456789ABCDEF}",   // space
        "",
        "{",
    };
    for (const char* t : bad) {
        // Each case starts from the sample value, so any partial write before the failure shows up
        // as a mismatch.
        GUID g = SampleGuid();
        EXPECT_EQ(StringToGuid(t, &g), CO_E_CLASSSTRING) << '"' << t << '"';
        EXPECT_EQ(g, SampleGuid()) << t;
    }
}

} // namespace
