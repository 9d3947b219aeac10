/*
 * Tests CProtArchive, which stores fields into a byte stream or loads them back from one. Stored
 * runs a storing archive and returns its bytes, and Loader wraps given bytes in a loading archive.
 * The storing tests pin the exact little-endian, length-counted layout. The loading tests pin each
 * read's result past the end, at a NUL, on huge or overflowing counts and on bad GUID text. Packed
 * strings carry a flag byte, the text size and the compressed size ahead of an LZO1X-1 stream; the
 * tests cover their layout, round trips, damaged input, per-field limits and a text budget shared
 * by one load, and check that a failed read keeps both the caller's text and the place of the next
 * field.
 */
#include "ProtArchive.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "HeapRunOut.h"
#include "NetData.h"
#include "Result.h"
#include "WireBytes.h"

namespace {

std::string Stored(const std::function<void(CProtArchive&)>& store)
{
    // FALSE makes a storing archive; GetBuffer then returns everything written.
    CProtArchive a(FALSE);
    store(a);
    std::string out;
    a.GetBuffer(out);
    return out;
}

CProtArchive* Loader(const std::string& bytes)
{
    // The caller owns the returned archive; every test wraps it in a unique_ptr.
    auto* a = new CProtArchive(TRUE);
    a->SetBuffer(bytes.data(), static_cast<int>(bytes.size()));
    return a;
}

const GUID kGuid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
// The braced text that the archive writes and parses for kGuid.
const char* kGuidText = "{12345678-9ABC-DEF0-0123-456789ABCDEF}";

} // namespace

TEST(ProtArchive, StorePrimitivesAsHandWritten)
{
    // Strings are a 4-byte little-endian count and then the bytes with no terminator; bools are
    // the characters '1' and '0', with any nonzero value giving '1'; integers are little-endian
    // whatever their sign; a GUID goes out as its braced text in string form; each write returns
    // the archive, so calls chain.
    struct Case {
        const char* name;
        std::function<void(CProtArchive&)> store;
        std::string bytes;
    } cases[] = {
        {"string abc", [](CProtArchive& a) { a.WriteString("abc"); }, std::string("\x03\0\0\0abc", 7)},
        {"empty string", [](CProtArchive& a) { a.WriteString(""); }, std::string(4, '\0')},
        {"true", [](CProtArchive& a) { a.WriteBool(TRUE); }, "1"},
        {"false", [](CProtArchive& a) { a.WriteBool(FALSE); }, "0"},
        {"bool 7", [](CProtArchive& a) { a.WriteBool(7); }, "1"},
        {"byte", [](CProtArchive& a) { a.WriteByte(BYTE{0xA5}); }, "\xA5"},
        {"char", [](CProtArchive& a) { a.WriteByte('z'); }, "z"},
        {"word", [](CProtArchive& a) { a.WriteWord(WORD{0x1234}); }, "\x34\x12"},
        {"short", [](CProtArchive& a) { a.WriteWord(int16_t{-2}); }, "\xFE\xFF"},
        {"dword", [](CProtArchive& a) { a.WriteDword(DWORD{0x01020304}); }, "\x04\x03\x02\x01"},
        {"long", [](CProtArchive& a) { a.WriteDword(int32_t{-1}); }, "\xFF\xFF\xFF\xFF"},
        {"guid", [](CProtArchive& a) { a.WriteGuid(kGuid); }, WireBytes().str(kGuidText).text()},
        {"zero guid", [](CProtArchive& a) { a.WriteGuid(GUID_NULL); },
         WireBytes().str("{00000000-0000-0000-0000-000000000000}").text()},
        {"chained", [](CProtArchive& a) { a.WriteByte(BYTE{1}).WriteWord(WORD{2}).WriteString("x"); },
         std::string("\x01\x02\x00\x01\x00\x00\x00x", 8)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.bytes, Stored(c.store)) << c.name;
}

TEST(ProtArchive, BoolLoadsTrueForAnythingButZeroCharacter)
{
    struct Case {
        std::string bytes;
        BOOL value;
    } cases[] = {{"0", FALSE}, {"1", TRUE}, {std::string(1, '\0'), TRUE}, {"2", TRUE}, {"", TRUE}};
    for (const Case& c : cases) {
        std::unique_ptr<CProtArchive> a(Loader(c.bytes));
        // Starts at 5, so a value the read left untouched would show.
        BOOL v = 5;
        a->ReadBool(v);
        EXPECT_EQ(c.value, v) << c.bytes.size();
    }
}

TEST(ProtArchive, LoadsPastTheEndTakeEndOfStreamValues)
{
    // A string stating 10 bytes with only 4 present, then nothing.
    std::string bytes = WireBytes().u32(10).raw("wxyz").text();
    // The string takes the 4 bytes present; after that every read meets the end: a byte keeps its
    // value, words and dwords become 0, a bool becomes TRUE, strings become empty, ReadBytes
    // copies nothing, a packed string is empty with S_OK, and only a GUID throws.
    std::unique_ptr<CProtArchive> a(Loader(bytes));
    std::string s = "old";
    a->ReadString(s);
    EXPECT_EQ("wxyz", s);
    BYTE b = 0x42;
    a->ReadByte(b);
    EXPECT_EQ(0x42, b); // keeps its value
    WORD w = 7;
    a->ReadWord(w);
    EXPECT_EQ(0, w);
    DWORD d = 7;
    a->ReadDword(d);
    EXPECT_EQ(0u, d);
    BOOL f = FALSE;
    a->ReadBool(f);
    EXPECT_EQ(TRUE, f);
    a->ReadString(s);
    EXPECT_EQ("", s);
    BYTE area[4] = {9, 9, 9, 9};
    EXPECT_EQ(0u, a->ReadBytes(area, 4));
    EXPECT_EQ(9, area[0]);
    std::string packed = "keep";
    EXPECT_EQ(S_OK, a->ReadPackedString(packed));
    EXPECT_EQ("", packed);
    GUID g = kGuid;
    EXPECT_THROW(a->ReadGuid(g), HRESULT); // a missing GUID fails the load
}

TEST(ProtArchive, PartialIntegersFillFromTheLowEnd)
{
    std::unique_ptr<CProtArchive> a(Loader("\x34"));
    WORD w = 0xFFFF;
    // Missing high bytes read as zero: 0x34 gives 0x0034, and 01 02 03 gives 0x00030201.
    a->ReadWord(w);
    EXPECT_EQ(0x0034, w);
    std::unique_ptr<CProtArchive> b(Loader("\x01\x02\x03"));
    DWORD d = 0xFFFFFFFF;
    b->ReadDword(d);
    EXPECT_EQ(0x00030201u, d);
    std::unique_ptr<CProtArchive> c(Loader("\xFE\xFF\xFF\xFF\xFF\xFF"));
    int32_t i = 0;
    int16_t s = 0;
    // Signed reads use the same rule: FE FF FF FF is -2, and the FF FF after it is -1.
    c->ReadDword(i);
    c->ReadWord(s);
    EXPECT_EQ(-2, i);
    EXPECT_EQ(-1, s);
}

TEST(ProtArchive, StringCutAtNulKeepsTheNextFieldInStep)
{
    std::string bytes = WireBytes().u32(3).raw({0x61, 0x00, 0x62}).u16(0xBEEF).text();
    std::unique_ptr<CProtArchive> a(Loader(bytes));
    std::string s;
    WORD w = 0;
    // All 3 stated bytes are consumed although the text stops at the NUL after "a", so the word
    // that follows reads 0xBEEF.
    a->ReadString(s);
    a->ReadWord(w);
    EXPECT_EQ("a", s);
    EXPECT_EQ(0xBEEF, w);
}

TEST(ProtArchive, LongStringsReadTheSameAsShortOnes)
{
    // Lengths just below, at and above 4096, and one far beyond, each followed by a '1' that must
    // still be read in step.
    for (size_t n : {4095, 4096, 4097, 70000}) {
        std::string text(n, 'q');
        text[n - 1] = 'e';
        std::string bytes = WireBytes().str(text).u8(0x31).text();
        std::unique_ptr<CProtArchive> a(Loader(bytes));
        std::string s;
        BOOL tail = FALSE;
        a->ReadString(s);
        a->ReadBool(tail);
        EXPECT_EQ(text, s) << n;
        EXPECT_EQ(TRUE, tail);
    }
}

TEST(ProtArchive, HugeStatedStringsAllocateOnlyWhatIsPresent)
{
    // A count far beyond the payload reads what remains, without reserving it.
    std::unique_ptr<CProtArchive> a(Loader(WireBytes().u32(0x7FFFFFFF).raw("ab").text()));
    std::string s;
    a->ReadString(s);
    EXPECT_EQ("ab", s);
    // The count whose size plus terminator overflows 32 bits fails the load.
    std::unique_ptr<CProtArchive> b(Loader(WireBytes().u32(0xFFFFFFFF).raw("ab").text()));
    try {
        // The failure is thrown as an HRESULT, not returned.
        b->ReadString(s);
        FAIL() << "no throw";
    } catch (HRESULT hr) {
        EXPECT_EQ(E_OUTOFMEMORY, hr);
    }
}

TEST(ProtArchive, GuidTextsParseInEitherCaseOrFailTheLoad)
{
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {kGuidText, true},
        {"{12345678-9abc-def0-0123-456789abcdef}", true},
        {std::string(kGuidText) + std::string(1, '\0'), true}, // a trailing NUL is cut like any string
        {"12345678-9ABC-DEF0-0123-456789ABCDEF", false},
        {"{12345678-9ABC-DEF0-0123-456789ABCDEF}x", false},
        {"{12345678-9ABC-DEF0-0123-456789ABCDEG}", false},
        {"", false},
    };
    // Lowercase digits and a trailing NUL still give kGuid; missing braces, an extra character, a
    // non-hex digit or empty text throw CO_E_CLASSSTRING.
    for (const Case& c : cases) {
        std::unique_ptr<CProtArchive> a(Loader(WireBytes().str(c.text).text()));
        GUID g = GUID_NULL;
        if (c.ok) {
            a->ReadGuid(g);
            EXPECT_EQ(kGuid, g) << c.text;
        } else {
            try {
                a->ReadGuid(g);
                ADD_FAILURE() << "accepted " << c.text;
            } catch (HRESULT hr) {
                EXPECT_EQ(CO_E_CLASSSTRING, hr) << c.text;
            }
        }
    }
}

// LZO1X-1 writes an input of at most 13 bytes as one literal run: 17 + n, the
// n bytes, then the end marker 11 00 00.
TEST(ProtArchive, PackedStringOfOneCharacterIsTheLiteralRun)
{
    // Flag 1, a text size of 2 ('a' and its NUL), a compressed size of 6, then the run 0x13 = 17 +
    // 2 holding those two bytes, and the end marker 11 00 00.
    std::string expected = WireBytes().u8(1).u32(2).u32(6).raw({0x13, 0x61, 0x00, 0x11, 0x00, 0x00}).text();
    CProtArchive a(FALSE);
    EXPECT_EQ(TRUE, a.WritePackedString("a"));
    std::string out;
    a.GetBuffer(out);
    EXPECT_EQ(expected, out);

    std::unique_ptr<CProtArchive> b(Loader(expected));
    std::string text;
    EXPECT_EQ(S_OK, b->ReadPackedString(text));
    EXPECT_EQ("a", text);
}

TEST(ProtArchive, EmptyPackedStringIsFlagZeroAndEmptyString)
{
    CProtArchive a(FALSE);
    // Empty text is not packed: the call returns FALSE and writes flag 0 followed by a zero string
    // count.
    EXPECT_EQ(FALSE, a.WritePackedString(""));
    std::string out;
    a.GetBuffer(out);
    EXPECT_EQ(std::string(5, '\0'), out);
}

TEST(ProtArchive, PackedStringsRoundTripAndShrink)
{
    std::string xml;
    // 200 near-identical elements over seven user names, repetitive enough to pack into less than
    // a quarter of their size.
    for (int i = 0; i < 200; i++) xml += "<ACL USER=\"u" + std::to_string(i % 7) + "\" ALLOW=\"TRUE\"/>";
    CProtArchive a(FALSE);
    ASSERT_EQ(TRUE, a.WritePackedString(xml));
    // The word after the text shows that the read stops exactly at the end of the field.
    a.WriteWord(WORD{0x5151});
    std::string out;
    a.GetBuffer(out);
    EXPECT_LT(out.size(), xml.size() / 4);
    std::unique_ptr<CProtArchive> b(Loader(out));
    std::string text;
    WORD w = 0;
    EXPECT_EQ(S_OK, b->ReadPackedString(text));
    b->ReadWord(w);
    EXPECT_EQ(xml, text);
    EXPECT_EQ(0x5151, w);
}

TEST(ProtArchive, HighlyCompressibleTextStaysWithinTheExpansionBound)
{
    std::string text(1 << 20, 'a');
    CProtArchive a(FALSE);
    ASSERT_EQ(TRUE, a.WritePackedString(text));
    std::string out;
    a.GetBuffer(out);
    std::unique_ptr<CProtArchive> b(Loader(out));
    std::string back;
    EXPECT_EQ(S_OK, b->ReadPackedString(back));
    EXPECT_EQ(text, back);
}

TEST(ProtArchive, PlainFormOfPackedStringReadsAsString)
{
    std::string bytes = WireBytes().u8(0).str("plain").text();
    std::unique_ptr<CProtArchive> a(Loader(bytes));
    std::string text;
    EXPECT_EQ(S_OK, a->ReadPackedString(text));
    EXPECT_EQ("plain", text);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // their own heaps
// A thread's first packed text when no memory is left for the compressor's
// work: the text goes in its plain form into the room reserved before, and
// the process goes on (a thread_local with a destructor would have ended it).
TEST(ProtArchiveDeathTest, AThreadsFirstPackedTextWithoutMemoryGoesPlain)
{
    // The block runs in a child process and exits 0 only if the write ran, returned FALSE and
    // produced flag 0 plus the plain string; the reserved front does not appear in GetBuffer's
    // result.
    EXPECT_EXIT(
        {
            CProtArchive a(FALSE);
            a.ReserveFront(NETDATA_HEADER_SIZE);
            const std::string text(64, 'a');
            BOOL packed = TRUE;
            const bool ran = cvtest::OnAThreadWithoutMemory([&] { packed = a.WritePackedString(text); });
            std::string out;
            a.GetBuffer(out);
            _exit(ran && packed == FALSE && out == WireBytes().u8(0).str(text).text() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

TEST(ProtArchive, DamagedPackedStringsFailAndKeepTheText)
{
    // The one-character stream framed with wrong sizes: 3 or 1 stated text bytes where it expands
    // to 2, 60 compressed bytes where 6 are present, a huge size, and 256 * 6 + 257 = 1793, beyond
    // what 6 compressed bytes can give; the last cases damage the stream or cut the header.
    const std::vector<uint8_t> lit = {0x13, 0x61, 0x00, 0x11, 0x00, 0x00};
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"stated length too large", WireBytes().u8(1).u32(3).u32(6).raw(lit).text()},
        {"stated length too small", WireBytes().u8(1).u32(1).u32(6).raw(lit).text()},
        {"compressed size beyond payload", WireBytes().u8(1).u32(2).u32(60).raw(lit).text()},
        {"text size above cap", WireBytes().u8(1).u32(0xFFFFFFF0).u32(6).raw(lit).text()},
        {"more than LZO can expand to", WireBytes().u8(1).u32(256 * 6 + 257).u32(6).raw(lit).text()},
        {"garbage stream", WireBytes().u8(1).u32(2).u32(6).raw({0x13, 0x61, 0x00, 0x11, 0x07, 0x00}).text()},
        {"no end marker", WireBytes().u8(2).u32(2).u32(3).raw({0x13, 0x61, 0x00}).text()},
        {"header cut", WireBytes().u8(1).u16(2).text()},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CProtArchive> a(Loader(c.bytes));
        std::string text = "previous";
        // Damage is returned as E_FAIL, not thrown, and the caller's text stays as it was.
        EXPECT_EQ(E_FAIL, a->ReadPackedString(text)) << c.name;
        EXPECT_EQ("previous", text) << c.name;
    }
}

TEST(ProtArchive, SetBufferAndGetBufferWorkOnTheActiveStream)
{
    CProtArchive store(FALSE);
    store.WriteDword(DWORD{1});
    // SetBuffer on a storing archive replaces what was already written, so the dword is dropped,
    // and later writes append to the new bytes.
    store.SetBuffer("xyz", 3);
    store.WriteByte('!');
    std::string out;
    store.GetBuffer(out);
    EXPECT_EQ("xyz!", out);

    CProtArchive load(TRUE);
    load.SetBuffer("\x05\x00", 2);
    load.GetBuffer(out);
    EXPECT_EQ(std::string("\x05\x00", 2), out);
    WORD w = 0;
    load.ReadWord(w);
    EXPECT_EQ(5, w);
    // Reading the word uses both bytes that were set.
    EXPECT_EQ(0u, load.Remaining());
}

namespace {

// A packed string of `length` repeated characters, as the server would write it.
std::string PackedText(size_t length, char c = '<')
{
    CProtArchive a(FALSE);
    // Only nonempty texts are passed here, so packing returns TRUE.
    EXPECT_EQ(TRUE, a.WritePackedString(std::string(length, c)));
    std::string out;
    a.GetBuffer(out);
    return out;
}

} // namespace

// A text longer than its field accepts is refused, in either form, and the
// fields behind it stay in step.
TEST(ProtArchive, PackedStringOverItsFieldsLimitIsRefused)
{
    // The limit applies to the text after it is cut at a NUL: 100 passes and 101 fails in either
    // form, while "ab\0cdef" counts as 2.
    struct Case {
        const char* name;
        std::string field;
        DWORD limit;
        HRESULT result;
    } cases[] = {
        {"packed, at the limit", PackedText(100), 100, S_OK},
        {"packed, one over", PackedText(101), 100, E_FAIL},
        {"plain, at the limit", WireBytes().u8(0).str(std::string(100, 'p')).text(), 100, S_OK},
        {"plain, one over", WireBytes().u8(0).str(std::string(101, 'p')).text(), 100, E_FAIL},
        {"plain, cut at a NUL within the limit", WireBytes().u8(0).str("ab" + std::string(1, '\0') + "cdef").text(), 2,
         S_OK},
    };
    for (const Case& c : cases) {
        // A dword 0xC0FFEE follows each field; reading it back shows that even a refused field is
        // skipped whole.
        std::unique_ptr<CProtArchive> a(Loader(c.field + WireBytes().u32(0xC0FFEE).text()));
        std::string text = "previous";
        EXPECT_EQ(c.result, a->ReadPackedString(text, c.limit)) << c.name;
        if (FAILED(c.result)) {
            EXPECT_EQ("previous", text) << c.name;
        }
        DWORD next = 0;
        a->ReadDword(next);
        EXPECT_EQ(0xC0FFEEu, next) << c.name;
    }
}

// The texts of one load share a budget: past it the load throws (the message
// is refused); texts refused for their field's limit are never inflated and
// so cost nothing.
TEST(ProtArchive, TextsOfOneLoadShareABudget)
{
    const size_t mib = 1024 * 1024;
    // With each text costing mib + 1, fit texts stay within MESSAGE_TEXT_BUDGET, and fields holds
    // one text more than that.
    const size_t fit = CProtArchive::MESSAGE_TEXT_BUDGET / (mib + 1); // each costs its length and the NUL
    std::string one = PackedText(mib);
    std::string fields;
    for (size_t i = 0; i <= fit; i++) fields += one;

    std::unique_ptr<CProtArchive> a(Loader(fields));
    for (size_t i = 0; i < fit; i++) {
        std::string text;
        ASSERT_EQ(S_OK, a->ReadPackedString(text)) << i;
        EXPECT_EQ(mib, text.size());
    }
    std::string text;
    // The text past the budget throws instead of returning E_FAIL, so the whole load fails.
    EXPECT_THROW(a->ReadPackedString(text), HRESULT);

    // The same texts against a 64 KiB field limit: all refused, none charged.
    std::unique_ptr<CProtArchive> b(Loader(fields + fields));
    // Twice fit + 1 refusals exceed what the budget would allow, yet each returns E_FAIL and none
    // throws; Remaining reaching 0 shows each field was skipped.
    for (size_t i = 0; i < 2 * (fit + 1); i++) EXPECT_EQ(E_FAIL, b->ReadPackedString(text, 64 * 1024)) << i;
    EXPECT_EQ(0u, b->Remaining());

    // Every load has its own budget.
    std::unique_ptr<CProtArchive> c(Loader(one));
    // A fresh archive loads a 1 MiB text regardless of what the other archives spent.
    EXPECT_EQ(S_OK, c->ReadPackedString(text));
}
