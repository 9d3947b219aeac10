// Credential scrambler: the stored format (pinned by vectors an independent
// implementation produced), round trips and the string wrappers' edge cases.
#include "StreamXOR256.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "CryptoModule.h"
#include "FeatureSettings.h"
#include "Result.h"

namespace {

// Every vector below was made with this key, so changing it breaks StoredFormatIsStable.
const std::string KEY = "{5B2E9C71-3A84-4F0D-B6E2-91C7A4D83F05}";

// Uses the class directly rather than CryptoModule's string wrappers. A failed Encrypt is recorded
// by EXPECT_TRUE, but out is still returned.
std::string Scramble(const std::string& key, const std::string& text)
{
    CStreamXOR256_1 s;
    s.SetKey(key);
    std::string out;
    EXPECT_TRUE(s.Encrypt(text, out));
    return out;
}

TEST(StreamXOR256, StoredFormatIsStable)
{
    // Any change here makes saved Proxy.xml credentials read back as other text.
    struct Case { const char* key; const char* text; const char* stored; } cases[] = {
        {KEY.c_str(), "user", "CdicFw=="},
        {KEY.c_str(), "p@ss w0rd", "ZP6LNONXl5go"},
        {KEY.c_str(), "a", "BQ=="},
        {"abc", "xyz", "2Elb"},
    };
    // Each vector is checked both ways: scrambling gives the stored text, and reading the stored
    // text back gives the original.
    for (const Case& c : cases) {
        EXPECT_EQ(CryptoModule::EncryptString(c.key, c.text), c.stored) << c.text;
        EXPECT_EQ(CryptoModule::DecryptString(c.key, c.stored), c.text) << c.text;
    }
}

TEST(StreamXOR256, RoundTripsAndEncodedLength)
{
    for (const std::string& text : {std::string("x"), std::string("ab"), std::string("abc"),
                                    std::string("pässwörd with spaces"), std::string(300, '\x7f'),
                                    std::string("\x01\xff\x80", 3)}) {
        std::string stored = CryptoModule::EncryptString(KEY, text.c_str());
        // Base64 with padding: n input bytes give 4*ceil(n/3) characters. For example "ab" gives
        // (2+2)/3 = 1 group, so 4 characters, and 300 bytes give 400.
        EXPECT_EQ(stored.size(), 4 * ((text.size() + 2) / 3)) << text;
        EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(CryptoModule::DecryptString(KEY, stored.c_str()), text);
    }
}

TEST(StreamXOR256, EmptyOrBrokenInputGivesEmptyText)
{
    EXPECT_EQ(CryptoModule::EncryptString(KEY, ""), "");
    EXPECT_EQ(CryptoModule::EncryptString(KEY, nullptr), "");
    EXPECT_EQ(CryptoModule::DecryptString(KEY, ""), "");
    EXPECT_EQ(CryptoModule::DecryptString(KEY, nullptr), "");
    // An out-of-alphabet character or an embedded space makes the whole input decode to empty
    // text, not partial text.
    EXPECT_EQ(CryptoModule::DecryptString(KEY, "CdicFw=!"), "");
    EXPECT_EQ(CryptoModule::DecryptString(KEY, "Cd cFw=="), "");
    EXPECT_EQ(CryptoModule::EncryptString("", "user"), ""); // no key, no scrambling
}

TEST(StreamXOR256, PositionAndFeedbackChangeTheOutput)
{
    std::string same = Scramble(KEY, "aaaa");
    // Equal plaintext bytes scramble differently, so the output depends on position and not only
    // on the byte and the key.
    EXPECT_NE(same[0], same[1]);
    EXPECT_NE(same[1], same[2]);

    std::string a = Scramble(KEY, "secret"), b = Scramble(KEY, "seXret");
    // Texts that agree in their first two bytes agree in their first two output characters; the
    // difference starts at index 2.
    EXPECT_EQ(a.substr(0, 2), b.substr(0, 2));
    EXPECT_NE(a[2], b[2]);
    EXPECT_NE(a[3], b[3]); // the feedback carries the change one byte on
}

TEST(StreamXOR256, KeySchedule)
{
    CStreamXOR256_1 odd, even, none;
    odd.SetKey("abcde");
    even.SetKey("abcdef");
    // Keys of five and six characters both give a state count of 3.
    EXPECT_EQ(odd.StateCount(), 3u);
    EXPECT_EQ(even.StateCount(), 3u);
    // Only the first 217 characters count.
    std::string longKey(300, 'k');
    for (size_t i = 0; i < longKey.size(); ++i) longKey[i] = static_cast<char>('a' + i % 26);
    std::string cut = longKey.substr(0, CStreamXOR256_1::MAX_KEY);
    EXPECT_EQ(Scramble(longKey, "text"), Scramble(cut, "text"));
    // Dropping the last kept character changes the output, so the key's final counted character
    // still matters.
    EXPECT_NE(Scramble(cut, "text"), Scramble(cut.substr(0, 216), "text"));

    BYTE out[4];
    char back[4];
    EXPECT_FALSE(none.Encrypt("abcd", out, 4)); // unkeyed
    std::string s;
    EXPECT_FALSE(none.Encrypt(std::string("x"), s));
    // A zero length or a null input or output buffer fails.
    EXPECT_FALSE(odd.Encrypt("abcd", out, 0));
    EXPECT_FALSE(odd.Encrypt(nullptr, out, 4));
    EXPECT_FALSE(odd.Decrypt("abcd", nullptr, 4));
    EXPECT_TRUE(odd.Encrypt("abcd", out, -1)); // nothing to do
    EXPECT_TRUE(odd.Decrypt("abcd", back, -1));
}

TEST(StreamXOR256, TheOneArgumentFormsUseTheProxyKeySetting)
{
    // The one-argument forms must match the two-argument forms called with GetFeatureProxyKey(),
    // and must round-trip.
    EXPECT_EQ(CryptoModule::EncryptString("user"), CryptoModule::EncryptString(GetFeatureProxyKey(), "user"));
    EXPECT_EQ(CryptoModule::DecryptString(CryptoModule::EncryptString("user").c_str()), "user");
}

TEST(CryptoModule, SetUpIsIdempotent)
{
    // Uninitialize before any Initialize is harmless, and Initialize after Uninitialize works
    // again.
    CryptoModule::Uninitialize(); // before any set-up: nothing
    EXPECT_EQ(CryptoModule::Initialize(), S_OK);
    EXPECT_TRUE(CryptoModule::IsInitialized());
    EXPECT_EQ(CryptoModule::Initialize(), S_OK);
    // ThreadingSetup gives S_FALSE once the module is set up, and ThreadingCleanup gives S_FALSE
    // once it has been torn down.
    EXPECT_EQ(COpenSSLLockManager::ThreadingSetup(), S_FALSE); // already set up
    CryptoModule::Uninitialize();
    EXPECT_FALSE(CryptoModule::IsInitialized());
    EXPECT_EQ(COpenSSLLockManager::ThreadingCleanup(), S_FALSE);
    CryptoModule::Uninitialize();
    EXPECT_EQ(CryptoModule::Initialize(), S_OK);
    // ThreadCleanup must be callable on a thread that never touched OpenSSL.
    std::thread([] { CryptoModule::ThreadCleanup(); }).join(); // a thread that never used OpenSSL
}

} // namespace
