/*
 * Checks the Base64 encoder and decoder through two helpers that wrap the raw calls with fixed,
 * pre-filled buffers, so stray writes and wrong lengths show up in assertions. Encode fills its
 * output with '#' and turns a failed call into a marker string. Decode fills with 0xCC and checks
 * that the reported length stays within the offered size. The tests cover padding, the room the
 * encoder demands, a table of well-formed and malformed decoder input, short output buffers, the
 * zero-terminated variant and round trips for lengths 0 to 40.
 */
#include "Base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Result.h"

namespace {

// outSize is what the encoder is told it may use, and it can be less than the real 256 bytes;
// success is read back as a C string, so it relies on the encoder writing a terminating zero.
std::string Encode(const std::string& bytes, unsigned int outSize = 256, HRESULT* hr = nullptr)
{
    char out[256];
    memset(out, '#', sizeof out);
    HRESULT r = Base64Encode(reinterpret_cast<const BYTE*>(bytes.data()), out, static_cast<unsigned int>(bytes.size()),
                             outSize);
    if (hr) *hr = r;
    return SUCCEEDED(r) ? std::string(out) : std::string("#failed");
}

struct Decoded {
    HRESULT hr;
    std::string bytes;
};

Decoded Decode(const char* text, unsigned int outSize = 64)
{
    BYTE out[64];
    memset(out, 0xCC, sizeof out);
    // Starting at -1 lets the check below catch a decoder that never sets the length.
    int length = -1;
    HRESULT hr = Base64Decode(text, out, outSize, &length);
    EXPECT_GE(length, 0);
    EXPECT_LE(static_cast<unsigned int>(length), outSize);
    // With room below 64, out[outSize] keeps its 0xCC fill unless the decoder wrote past the size
    // it was given.
    if (outSize < sizeof out) {
        EXPECT_EQ(out[outSize], 0xCC) << "nothing written past the buffer";
    }
    return {hr, std::string(reinterpret_cast<char*>(out), static_cast<size_t>(length))};
}

TEST(Base64, EncodesGroupsAndPadding)
{
    EXPECT_EQ(Encode("abc"), "YWJj");
    EXPECT_EQ(Encode("a"), "YQ==");
    EXPECT_EQ(Encode("ab"), "YWI=");
    EXPECT_EQ(Encode(""), "");
    EXPECT_EQ(Encode(std::string("\x00\xFF\xFE", 3)), "AP/+");
    EXPECT_EQ(Encode("user:secret pass"), "dXNlcjpzZWNyZXQgcGFzcw==");
    char out[32];
    EXPECT_EQ(Base64EncodeString("ab", out, sizeof out), S_OK);
    EXPECT_STREQ(out, "YWI=");
}

TEST(Base64, EncodeNeedsTheCustomaryRoom)
{
    HRESULT hr;
    EXPECT_EQ(Encode("abc", 8, &hr), "#failed"); // 3 * 4 / 3 + 5 = 9 required
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(Encode("abc", 9), "YWJj");
    EXPECT_EQ(Encode("", 5), "");
    // The same rule for empty input: 0 * 4 / 3 + 5 = 5, so 4 bytes fail.
    EXPECT_EQ(Encode("", 4, &hr), "#failed");
}

TEST(Base64, DecodeTable)
{
    struct Case {
        const char* text;
        HRESULT hr;
        std::string bytes;
        unsigned int size = 64;
    } cases[] = {
        {"YWJj", S_OK, "abc"},
        {"YQ==", S_OK, "a"},
        {"YQ", S_OK, "a"}, // unpadded
        {"YWI", S_OK, "ab"},
        {"YWI=", S_OK, "ab"},
        {"YQ=", S_OK, "a"}, // a lone pad never becomes a zero byte
        {"YW Jj", E_FAIL, "abc"}, // skipped character: bytes kept, result failed
        {"YW*Jj\n", E_FAIL, "abc"},
        {"YWJjY", S_OK, "abc"}, // one stray character at the end gives nothing
        {"YWJjYQ", E_FAIL, "abc", 4}, // stops after the first group
        {"====", S_OK, ""},
        {"", S_OK, ""},
        {"AP/+", S_OK, std::string("\x00\xFF\xFE", 3)},
    };
    // A failed row can still carry the bytes decoded before the fault, so both the result and the
    // bytes are compared on every row.
    for (const auto& c : cases) {
        Decoded d = Decode(c.text, c.size);
        EXPECT_EQ(d.hr, c.hr) << c.text;
        EXPECT_EQ(d.bytes, c.bytes) << c.text;
    }
}

TEST(Base64, DecodeStopsWhenTheBufferRunsShort)
{
    // Six bytes in two groups; with 4 bytes of room only the first group's three fit, and the call
    // fails.
    Decoded d = Decode("YWJjZGVm", 4);
    EXPECT_EQ(d.hr, E_FAIL);
    EXPECT_EQ(d.bytes, "abc");
    d = Decode("YWJj", 3);
    EXPECT_EQ(d.hr, E_FAIL) << "non-empty text, buffer below 4";
    EXPECT_EQ(d.bytes, "");
    d = Decode("", 0);
    EXPECT_EQ(d.hr, E_FAIL);
    d = Decode("", 1);
    EXPECT_EQ(d.hr, S_OK);
    d = Decode("YWJj", 4);
    EXPECT_EQ(d.hr, S_OK);
    EXPECT_EQ(d.bytes, "abc");
}

TEST(Base64, DecodeToString)
{
    char out[16];
    EXPECT_EQ(Base64DecodeToString("YWJj", out, sizeof out), S_OK);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(Base64DecodeToString("", out, sizeof out), S_OK);
    EXPECT_STREQ(out, "");
    memset(out, 'x', sizeof out);
    EXPECT_EQ(Base64DecodeToString("YWJjZGVm", out, 5), E_FAIL);
    EXPECT_STREQ(out, "abc") << "what it has, ended where the zero still fits";
    memset(out, 'x', sizeof out);
    EXPECT_EQ(Base64DecodeToString("YWJj", out, 4), S_OK);
    EXPECT_STREQ(out, "abc");
}

TEST(Base64, RoundTripsEveryLengthAndByte)
{
    std::string all;
    for (int i = 0; i < 256; i++) all += static_cast<char>(i);
    for (size_t n = 0; n <= 40; n++) {
        // Takes the last n of the bytes 0..255, so every length ends on 0xFF.
        std::string bytes = all.substr(256 - n, n); // the high bytes too
        std::string text = Encode(bytes);
        // Padded length, for example n = 4 gives 6 / 3 * 4 = 8 characters.
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        Decoded d = Decode(text.c_str());
        EXPECT_EQ(d.hr, S_OK);
        EXPECT_EQ(d.bytes, bytes) << n;
    }
}

} // namespace
