// Per-tunnel key exchange and packet crypto: two sessions agree on keys, the
// payload format, tampering, key and value checks. The cross-check against an
// independent implementation is crypto_python (tools/crypto_check.py).
#include "CryptoSession.h"

#include <gtest/gtest.h>

#include <lzo/lzo1x.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Result.h"

// Test-only accessor that reads CCryptoSession's private key members, so the tests can compare
// derived keys and the DH key directly instead of inferring them from ciphertext.
class CCryptoSessionTestAccess {
public:
    // Each byte accessor returns a copy of the member's bytes, so comparisons with EXPECT_EQ are
    // by value and outlive later changes to the session.
    static std::vector<BYTE> SessionKey(const CCryptoSession& s) { return Bytes(s.m_sessionKey); }
    static std::vector<BYTE> HMACKey(const CCryptoSession& s) { return Bytes(s.m_hmacKey); }
    static std::vector<BYTE> Secret(const CCryptoSession& s) { return Bytes(s.m_sharedSecret); }
    // Returns the session's own EVP_PKEY pointer rather than a copy; the tests here only read from
    // it and never free it.
    static EVP_PKEY* DHKey(const CCryptoSession& s) { return s.m_dhKey; }

private:
    // Copies Length() bytes starting at Data() into a new vector.
    static std::vector<BYTE> Bytes(const CSecureBytes& b)
    {
        return std::vector<BYTE>(b.Data(), b.Data() + b.Length());
    }
};
using Access = CCryptoSessionTestAccess;

namespace {

const char* const RFC3526_P =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E34"
    "04DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6"
    "F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A6916"
    "3FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C"
    "32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA95"
    "6AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF";

// Returns the session's DH public value as text, sized by Length(), so the terminating NUL that
// follows it (checked in OwnKeyMaterialHasTheWireForms) is not part of the string; callers pass
// c_str() to ComputeSessionKey.
std::string Dh(const CCryptoSession& s)
{
    return std::string(reinterpret_cast<const char*>(s.OwnDHPubKey().Data()),
                       static_cast<size_t>(s.OwnDHPubKey().Length()));
}

// Builds a deterministic test frame whose byte i is seed + 7*i, wrapped to a byte. With seed 1
// this gives 1, 8, 15, and so on, so any reordering or truncation shows up in a comparison.
std::vector<BYTE> Frame(size_t n, BYTE seed = 1)
{
    std::vector<BYTE> f(n);
    for (size_t i = 0; i < n; ++i) f[i] = static_cast<BYTE>(seed + i * 7);
    return f;
}

// Two sessions that ran the exchange with each other.
class CryptoSessionPair : public ::testing::Test {
protected:
    // Runs once for the whole suite, so every TEST_F shares the same keyed pair, and any state a
    // session carries between calls persists from test to test. Each side is keyed from the
    // other's DH public value, which gives both the same shared secret.
    static void SetUpTestSuite()
    {
        a = new CCryptoSession();
        b = new CCryptoSession();
        ASSERT_EQ(a->Initialize(), S_OK);
        ASSERT_EQ(b->Initialize(), S_OK);
        ASSERT_EQ(a->ComputeSessionKey(Dh(*b).c_str()), S_OK);
        ASSERT_EQ(b->ComputeSessionKey(Dh(*a).c_str()), S_OK);
    }
    static void TearDownTestSuite()
    {
        delete a;
        delete b;
        a = b = nullptr;
    }

    // Encrypts into a buffer sized exactly by PayloadLength and checks that EncryptPayload reports
    // filling all of it, so PayloadLength and the real output length are cross-checked on every
    // call.
    static std::vector<BYTE> Seal(CCryptoSession& s, const std::vector<BYTE>& frame)
    {
        std::vector<BYTE> payload(CCryptoSession::PayloadLength(static_cast<DWORD>(frame.size())));
        DWORD n = 0;
        EXPECT_EQ(s.EncryptPayload(frame.data(), static_cast<DWORD>(frame.size()), payload.data(),
                                   static_cast<DWORD>(payload.size()), &n),
                  S_OK);
        EXPECT_EQ(n, payload.size());
        return payload;
    }
    static HRESULT Open(CCryptoSession& s, const std::vector<BYTE>& payload, std::vector<BYTE>& frame)
    {
        // Pre-fills 2048 bytes of 0xEE so a failed decrypt can be shown to have written nothing;
        // the frame is trimmed to the reported length only on S_OK.
        frame.assign(2048, 0xEE);
        DWORD n = 0;
        HRESULT hr = s.DecryptPayload(payload.data(), static_cast<DWORD>(payload.size()), frame.data(),
                                      static_cast<DWORD>(frame.size()), &n);
        if (hr == S_OK) frame.resize(n);
        return hr;
    }

    static CCryptoSession* a;
    static CCryptoSession* b;
};
CCryptoSession* CryptoSessionPair::a = nullptr;
CCryptoSession* CryptoSessionPair::b = nullptr;

// The secret must be at least 32 bytes because the session key is its first 32 bytes and the HMAC
// key its last 20. For a 256-byte secret those ranges do not overlap.
TEST_F(CryptoSessionPair, BothSidesDeriveTheSameKeysFromTheSecret)
{
    std::vector<BYTE> secret = Access::Secret(*a);
    ASSERT_EQ(secret, Access::Secret(*b));
    ASSERT_GE(secret.size(), 32u);
    EXPECT_EQ(Access::SessionKey(*a), Access::SessionKey(*b));
    EXPECT_EQ(Access::HMACKey(*a), Access::HMACKey(*b));
    EXPECT_EQ(Access::SessionKey(*a), std::vector<BYTE>(secret.begin(), secret.begin() + 32));
    EXPECT_EQ(Access::HMACKey(*a), std::vector<BYTE>(secret.end() - 20, secret.end()));
    EXPECT_TRUE(a->Keyed());
}

TEST_F(CryptoSessionPair, OwnKeyMaterialHasTheWireForms)
{
    // RSAPublicKey DER of a 1024-bit key with e = 65537.
    const CSecureBytes& pub = a->OwnRSAPubKey();
    const unsigned char* p = pub.Data();
    // d2i_PublicKey advances p past what it parsed; p landing exactly at the end proves the buffer
    // holds one key with no trailing bytes.
    EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, pub.Length());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(p, pub.Data() + pub.Length());
    EXPECT_EQ(EVP_PKEY_get_bits(key), 1024);
    BIGNUM* e = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e));
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    EVP_PKEY_free(key);
    EXPECT_EQ(pub.Data()[0], 0x30); // a SEQUENCE of n and e, not SubjectPublicKeyInfo
    EXPECT_EQ(a->OwnIV().Length(), 16);

    // Diffie-Hellman on RFC 3526 group 14 with g = 2.
    BIGNUM* prime = nullptr;
    BIGNUM* g = nullptr;
    // The group parameters are read back from the live DH key, and the prime is compared as
    // upper-case hex, the form BN_bn2hex produces.
    ASSERT_TRUE(EVP_PKEY_get_bn_param(Access::DHKey(*a), OSSL_PKEY_PARAM_FFC_P, &prime));
    ASSERT_TRUE(EVP_PKEY_get_bn_param(Access::DHKey(*a), OSSL_PKEY_PARAM_FFC_G, &g));
    char* hex = BN_bn2hex(prime);
    EXPECT_STREQ(hex, RFC3526_P);
    OPENSSL_free(hex);
    EXPECT_EQ(BN_get_word(g), 2u);
    BN_free(prime);
    BN_free(g);

    // Public value: upper-case hex, even length, no leading zero byte, NUL after it.
    std::string dh = Dh(*a);
    EXPECT_EQ(dh.size() % 2, 0u);
    // At most 512 hex digits, that is 256 bytes, the size of the group's prime.
    EXPECT_LE(dh.size(), 512u);
    EXPECT_NE(dh.substr(0, 2), "00");
    EXPECT_EQ(dh.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // Reading one byte past Length() checks that the buffer keeps a terminating NUL after the hex
    // text, which is what lets it be used as a C string.
    EXPECT_EQ(a->OwnDHPubKey().Data()[dh.size()], 0);
}

TEST_F(CryptoSessionPair, PayloadSizesFollowThePadding)
{
    // The ciphertext is the frame padded up to the next multiple of 16, with a full extra block
    // when it is already aligned. So 0 gives 16, 16 gives 32, 1314 gives 82*16 = 1312 plus one
    // block = 1328, and 1357 rounds up to 1360.
    struct Case { DWORD frame, cipher; } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32},
                                                   {1314, 1328}, {1357, 1360}};
    for (const Case& c : cases) {
        std::vector<BYTE> payload = Seal(*a, Frame(c.frame));
        // Payload layout: a 4-byte ciphertext length, the ciphertext, a 4-byte IV length, the
        // 16-byte IV, a 4-byte zero word, a 4-byte MAC length and the 20-byte MAC. That gives c +
        // 52 in all.
        ASSERT_EQ(payload.size(), c.cipher + 52u) << c.frame;
        // The ciphertext length is read little-endian from the first two bytes.
        EXPECT_EQ(payload[0] | payload[1] << 8, static_cast<int>(c.cipher));
        // tail points just past the ciphertext. tail[0] is the IV length, tail[20..23] is the zero
        // word and tail[24] is the MAC length.
        const BYTE* tail = payload.data() + 4 + c.cipher;
        EXPECT_EQ(tail[0], 16);
        EXPECT_EQ(tail[20] | tail[21] | tail[22] | tail[23], 0);
        EXPECT_EQ(tail[24], 20);
        std::vector<BYTE> back;
        // Decrypting on the other session proves that b's derived keys open what a sealed.
        ASSERT_EQ(Open(*b, payload, back), S_OK) << c.frame;
        EXPECT_EQ(back, Frame(c.frame)) << c.frame;
    }
    // The largest tunnel frame: 1380 bytes on the wire.
    EXPECT_EQ(CCryptoSession::PayloadLength(1314), 1380u);
}

TEST_F(CryptoSessionPair, EveryPayloadHasItsOwnIV)
{
    std::vector<BYTE> f = Frame(100);
    std::vector<BYTE> p1 = Seal(*a, f), p2 = Seal(*a, f);
    // For a 100-byte frame c = 112, so the IV starts after the 4-byte length field, 112 ciphertext
    // bytes and the 4-byte IV length field: offset 120.
    const size_t ivAt = 4 + 112 + 4;
    EXPECT_NE(std::vector<BYTE>(p1.begin() + ivAt, p1.begin() + ivAt + 16),
              std::vector<BYTE>(p2.begin() + ivAt, p2.begin() + ivAt + 16));
    // Same plaintext, different IV, so the CBC ciphertext at bytes 4..115 must differ as well.
    EXPECT_NE(std::vector<BYTE>(p1.begin() + 4, p1.begin() + 116),
              std::vector<BYTE>(p2.begin() + 4, p2.begin() + 116));
    // And across more than one refill of the random pool.
    std::vector<std::vector<BYTE>> ivs;
    for (int i = 0; i < 100; ++i) {
        std::vector<BYTE> p = Seal(*a, Frame(1));
        // For a 1-byte frame c = 16, so the IV sits at 4 + 16 + 4 = 24 up to 40. Sorting and
        // unique then detect any repeat among the 100 IVs.
        ivs.emplace_back(p.begin() + 24, p.begin() + 40);
    }
    std::sort(ivs.begin(), ivs.end());
    EXPECT_EQ(std::unique(ivs.begin(), ivs.end()), ivs.end());
}

TEST_F(CryptoSessionPair, TamperedPayloadsAreRejectedAndTheNextGoodOneIsTaken)
{
    // A 40-byte frame pads to c = 48, and 48 + 52 = 100 bytes. The flip offsets below follow that
    // layout: ciphertext 4..51, IV length 52, IV 56..71, zero word 72, MAC length 76, MAC 80..99.
    const std::vector<BYTE> good = Seal(*a, Frame(40)); // c = 48, 100 bytes
    ASSERT_EQ(good.size(), 100u);
    // Covers every field, including the length fields and the zero word, so each header byte is
    // shown to be checked as well as the MAC over the data.
    struct Case { const char* what; size_t at; BYTE xorWith; } flips[] = {
        {"ciphertext length", 0, 0x10}, {"ciphertext first byte", 4, 0x01},
        {"ciphertext last byte", 51, 0x80}, {"IV length", 52, 0x01},
        {"IV", 56, 0x01}, {"zero word", 72, 0x01}, {"MAC length", 76, 0x01},
        {"MAC first byte", 80, 0x01}, {"MAC last byte", 99, 0x40}};
    std::vector<BYTE> frame;
    for (const Case& c : flips) {
        std::vector<BYTE> bad = good;
        bad[c.at] ^= c.xorWith;
        EXPECT_EQ(Open(*b, bad, frame), S_FALSE) << c.what;
        // Open refilled the buffer with 0xEE, so an unchanged first byte shows that a rejected
        // payload never reaches the output.
        EXPECT_EQ(frame[0], 0xEE) << c.what << ": nothing written";
    }
    std::vector<BYTE> shorter(good.begin(), good.end() - 1), longer = good;
    longer.push_back(0);
    EXPECT_EQ(Open(*b, shorter, frame), S_FALSE);
    EXPECT_EQ(Open(*b, longer, frame), S_FALSE);
    EXPECT_EQ(Open(*b, std::vector<BYTE>(good.begin(), good.begin() + 10), frame), S_FALSE);
    DWORD n = 0;
    // A zero input length with a valid pointer is refused, just like the short prefix above.
    EXPECT_EQ(b->DecryptPayload(good.data(), 0, frame.data(), static_cast<DWORD>(frame.size()), &n), S_FALSE);

    // Lengths that describe a self-consistent but illegal layout.
    std::vector<BYTE> odd = good;
    // Removing one ciphertext byte leaves the length field at 48 while the total drops to 99, so
    // the declared layout no longer fits the received size.
    odd.erase(odd.begin() + 4); // c stays 48 but one byte is missing
    EXPECT_EQ(Open(*b, odd, frame), S_FALSE);

    // After all the rejections the untouched payload still opens on the same session, so a failed
    // decrypt leaves b's state usable.
    ASSERT_EQ(Open(*b, good, frame), S_OK);
    EXPECT_EQ(frame, Frame(40));
}

TEST_F(CryptoSessionPair, ATooSmallOutputBufferIsRefused)
{
    std::vector<BYTE> payload = Seal(*a, Frame(40));
    // One byte smaller than the 48-byte ciphertext. The call is refused even though the frame
    // inside is only 40 bytes, which means the output room is checked against the ciphertext
    // length.
    BYTE out[47];
    DWORD n = 0;
    EXPECT_EQ(b->DecryptPayload(payload.data(), static_cast<DWORD>(payload.size()), out, sizeof out, &n),
              E_INVALIDARG);
    BYTE small[10];
    std::vector<BYTE> f = Frame(40);
    // 10 bytes is far below PayloadLength(40) = 100.
    EXPECT_EQ(a->EncryptPayload(f.data(), 40, small, sizeof small, &n), E_INVALIDARG);
}

TEST_F(CryptoSessionPair, BadPaddingFailsWithOpenSSLsBadDecrypt)
{
    // An empty frame is one block of sixteen 0x10 bytes; changing the last IV
    // byte changes the last padding byte to 0x11, which is no valid padding.
    char cipher[16];
    int n = 0;
    BYTE iv[16];
    // Encrypt writes the IV it used into iv, which lets the test edit it before decrypting.
    ASSERT_EQ(a->Encrypt("", 0, cipher, &n, iv), S_OK);
    ASSERT_EQ(n, 16);
    iv[15] ^= 0x01;
    char out[16];
    int m = 0;
    // Expects the specific HRESULT that Decrypt returns for a padding failure, not a generic
    // E_FAIL.
    EXPECT_EQ(b->Decrypt(reinterpret_cast<const char*>(iv), 16, cipher, 16, out, &m),
              CV_HR(0x8081DE64));
    // Restoring the IV byte shows the same ciphertext decrypts, to zero bytes.
    iv[15] ^= 0x01;
    EXPECT_EQ(b->Decrypt(reinterpret_cast<const char*>(iv), 16, cipher, 16, out, &m), S_OK);
    EXPECT_EQ(m, 0);
    // An IV length other than 16 is refused before any decryption is attempted.
    EXPECT_EQ(b->Decrypt(reinterpret_cast<const char*>(iv), 15, cipher, 16, out, &m), E_INVALIDARG);
}

TEST_F(CryptoSessionPair, HmacMatchesAndIsComparedWhole)
{
    // sizeof includes the terminating NUL, so the MAC covers 27 bytes.
    const char data[] = "the first 12 + c + v bytes";
    BYTE mac[20];
    int macLength = 0;
    ASSERT_EQ(a->ComputeHMAC(data, sizeof data, mac, &macLength), S_OK);
    ASSERT_EQ(macLength, 20);

    // Against a one-shot HMAC-SHA1 with the derived key.
    std::vector<BYTE> key = Access::HMACKey(*a);
    unsigned char ref[EVP_MAX_MD_SIZE];
    unsigned int refLength = 0;
    // The reference MAC is OpenSSL's one-shot HMAC-SHA1 keyed with the session's derived 20-byte
    // HMAC key.
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const BYTE*>(data),
         sizeof data, ref, &refLength);
    ASSERT_EQ(refLength, 20u);
    EXPECT_EQ(memcmp(mac, ref, 20), 0);
    // A second MAC with the re-initialised context is the same.
    BYTE again[20];
    ASSERT_EQ(a->ComputeHMAC(data, sizeof data, again, &macLength), S_OK);
    EXPECT_EQ(memcmp(mac, again, 20), 0);

    int length = 20;
    // The first two arguments are null and zero here, and the data alone is verified against the
    // 20-byte MAC.
    EXPECT_EQ(b->VerifyHMAC(nullptr, 0, data, sizeof data, reinterpret_cast<char*>(mac), &length), S_OK);
    // MAC lengths 0, 19 and 21 fail even though the first 19 or 20 bytes match, so the length must
    // be exactly 20.
    for (int wrong : {0, 19, 21}) {
        int l = wrong;
        EXPECT_EQ(b->VerifyHMAC(nullptr, 0, data, sizeof data, reinterpret_cast<char*>(mac), &l), E_FAIL)
            << wrong;
    }
    // Flipping each byte in turn, and restoring it afterwards, shows that every one of the 20
    // bytes takes part in the comparison.
    for (int i = 0; i < 20; ++i) {
        mac[i] ^= 0x04;
        EXPECT_EQ(b->VerifyHMAC(nullptr, 0, data, sizeof data, reinterpret_cast<char*>(mac), &length),
                  E_FAIL)
            << i;
        mac[i] ^= 0x04;
    }
}

TEST_F(CryptoSessionPair, CompressedPayloadsDecompressWithinTheirBuffer)
{
    ASSERT_EQ(lzo_init(), LZO_E_OK);
    std::vector<BYTE> frame(1300, 'A');
    // A mostly repetitive frame that LZO compresses well, with a distinct byte every 50 positions
    // so that a wrong expansion is detected.
    for (size_t i = 0; i < frame.size(); i += 50) frame[i] = static_cast<BYTE>(i);
    // Output room of n + n/16 + 64 + 3, the worst-case growth allowed for LZO1X compression.
    std::vector<BYTE> packed(frame.size() + frame.size() / 16 + 64 + 3);
    std::vector<BYTE> work(LZO1X_1_MEM_COMPRESS);
    lzo_uint packedLength = 0;
    ASSERT_EQ(lzo1x_1_compress(frame.data(), frame.size(), packed.data(), &packedLength, work.data()),
              LZO_E_OK);
    packed.resize(packedLength);
    std::vector<BYTE> payload = Seal(*a, packed);

    std::vector<BYTE> out(1500);
    DWORD n = 0;
    ASSERT_EQ(b->DecryptCompressedPayload(payload.data(), static_cast<DWORD>(payload.size()), out.data(),
                                          static_cast<DWORD>(out.size()), &n),
              S_OK);
    ASSERT_EQ(n, frame.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), out.begin()));
    // Output room one byte short: refused, never written past.
    std::vector<BYTE> tight(frame.size() - 1 + 8, 0xCC);
    EXPECT_EQ(b->DecryptCompressedPayload(payload.data(), static_cast<DWORD>(payload.size()), tight.data(),
                                          static_cast<DWORD>(frame.size() - 1), &n),
              S_FALSE);
    for (size_t i = frame.size() - 1; i < tight.size(); ++i) EXPECT_EQ(tight[i], 0xCC);
    // Authentic but not LZO data.
    std::vector<BYTE> junk = Seal(*a, std::vector<BYTE>(64, 0xFF));
    EXPECT_EQ(b->DecryptCompressedPayload(junk.data(), static_cast<DWORD>(junk.size()), out.data(),
                                          static_cast<DWORD>(out.size()), &n),
              S_FALSE);
}

TEST_F(CryptoSessionPair, BothDirectionsRunInParallel)
{
    std::atomic<int> failures{0};
    // Each thread has its own buffers and encrypts on one session while decrypting on the other.
    // Running both directions at once means each session encrypts and decrypts concurrently.
    auto pump = [&](CCryptoSession& from, CCryptoSession& to, BYTE seed) {
        std::vector<BYTE> payload(2048), back(2048);
        for (int i = 0; i < 500; ++i) {
            // Frame sizes cycle from 1 to 1300 bytes. The largest payload is 1380 bytes, which
            // fits the 2048-byte buffers.
            std::vector<BYTE> f = Frame(static_cast<size_t>(1 + i % 1300), seed);
            DWORD n = 0, m = 0;
            if (from.EncryptPayload(f.data(), static_cast<DWORD>(f.size()), payload.data(), 2048, &n) != S_OK ||
                to.DecryptPayload(payload.data(), n, back.data(), 2048, &m) != S_OK || m != f.size() ||
                memcmp(back.data(), f.data(), m) != 0)
                ++failures;
        }
    };
    // Different seeds make the two directions carry different data.
    std::thread t1(pump, std::ref(*a), std::ref(*b), 3);
    std::thread t2(pump, std::ref(*b), std::ref(*a), 9);
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(CryptoSessionPair, SignaturesWithThePrivateKeyVerifyWithThePublicKey)
{
    const CSecureBytes& pri = a->OwnRSAPriKey();
    const CSecureBytes& pub = a->OwnRSAPubKey();
    const char* priKey = reinterpret_cast<const char*>(pri.Data());
    const char* pubKey = reinterpret_cast<const char*>(pub.Data());
    const std::string data = "block over the own DH public value";
    char sig[512];
    // sigLength is in and out: it gives the buffer size on input and the signature length on
    // output, and is then passed to the verify calls as the signature's length.
    int sigLength = sizeof sig;
    ASSERT_EQ(a->RSASignWithPriKey(priKey, pri.Length(), data.data(), static_cast<int>(data.size()), sig,
                                   &sigLength),
              S_OK);
    // A 1024-bit RSA key yields a 128-byte signature.
    EXPECT_EQ(sigLength, 128);
    EXPECT_EQ(b->RSAVeriWithPubKey(pubKey, pub.Length(), data.data(), static_cast<int>(data.size()), sig,
                                   &sigLength),
              S_OK);
    std::string other = data;
    other[0] ^= 1;
    EXPECT_EQ(b->RSAVeriWithPubKey(pubKey, pub.Length(), other.data(), static_cast<int>(other.size()), sig,
                                   &sigLength),
              E_FAIL);
    sig[5] ^= 1;
    EXPECT_EQ(b->RSAVeriWithPubKey(pubKey, pub.Length(), data.data(), static_cast<int>(data.size()), sig,
                                   &sigLength),
              E_FAIL);
    // One byte less than the 128-byte signature is refused.
    int tooSmall = 127;
    EXPECT_EQ(a->RSASignWithPriKey(priKey, pri.Length(), data.data(), static_cast<int>(data.size()), sig,
                                   &tooSmall),
              E_FAIL);
}

TEST_F(CryptoSessionPair, DigestsEncryptedToThePublicKeyVerifyWithThePrivateKey)
{
    const CSecureBytes& pri = b->OwnRSAPriKey();
    const CSecureBytes& pub = b->OwnRSAPubKey();
    const std::string data = "block over the own RSA public key";
    char sig[512];
    int sigLength = sizeof sig;
    // a encrypts with b's public key, so only b's private key can verify the result.
    ASSERT_EQ(a->RSASignWithPubKey(reinterpret_cast<const char*>(pub.Data()), pub.Length(), data.data(),
                                   static_cast<int>(data.size()), sig, &sigLength),
              S_OK);
    EXPECT_EQ(sigLength, 128);
    EXPECT_EQ(b->RSAVeriWithPriKey(reinterpret_cast<const char*>(pri.Data()), pri.Length(), data.data(),
                                   static_cast<int>(data.size()), sig, &sigLength),
              S_OK);
    std::string other = data + "!";
    EXPECT_EQ(b->RSAVeriWithPriKey(reinterpret_cast<const char*>(pri.Data()), pri.Length(), other.data(),
                                   static_cast<int>(other.size()), sig, &sigLength),
              E_FAIL);
    // The wrong private key cannot decrypt it.
    const CSecureBytes& wrong = a->OwnRSAPriKey();
    // a's private key belongs to a different key pair, so verification fails.
    EXPECT_EQ(a->RSAVeriWithPriKey(reinterpret_cast<const char*>(wrong.Data()), wrong.Length(), data.data(),
                                   static_cast<int>(data.size()), sig, &sigLength),
              E_FAIL);
}

TEST_F(CryptoSessionPair, UndecodableKeysAreRefused)
{
    const CSecureBytes& pub = a->OwnRSAPubKey();
    std::vector<BYTE> cut(pub.Data(), pub.Data() + pub.Length() - 1);
    std::vector<BYTE> trailing(pub.Data(), pub.Data() + pub.Length());
    trailing.push_back(0);
    const std::string data = "x";
    char sig[512];
    // A key cut short by one byte, a key with one extra byte, and an empty SEQUENCE are each
    // refused by both the signer and SetPeerRSAPubKey.
    for (const std::vector<BYTE>& key : {cut, trailing, std::vector<BYTE>{0x30, 0x00}}) {
        int sigLength = sizeof sig;
        EXPECT_EQ(a->RSASignWithPubKey(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()),
                                       data.data(), 1, sig, &sigLength),
                  E_FAIL);
        EXPECT_EQ(a->SetPeerRSAPubKey(key.data(), static_cast<int>(key.size())), E_FAIL);
    }
    int sigLength = sizeof sig;
    EXPECT_EQ(a->RSASignWithPriKey(nullptr, 0, data.data(), 1, sig, &sigLength), E_FAIL);
    // The intact key is accepted and stored at its full length.
    EXPECT_EQ(a->SetPeerRSAPubKey(pub.Data(), pub.Length()), S_OK);
    EXPECT_EQ(a->PeerRSAPubKey().Length(), pub.Length());
}

TEST(CryptoSession, PeerRSAKeysAbove4096BitsAreRefused)
{
    // A public key is only n and e: no need to generate a real 4104-bit key.
    std::vector<BYTE> modulus(513, 0xC5);
    modulus[0] = 0x80;
    for (int bytes : {512, 513}) {
        BIGNUM* n = BN_bin2bn(modulus.data(), bytes, nullptr);
        BIGNUM* e = BN_new();
        BN_set_word(e, 65537);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* key = nullptr;
        ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
        unsigned char* der = nullptr;
        int length = i2d_PublicKey(key, &der);
        ASSERT_GT(length, 0);
        CCryptoSession s;
        // 4096 bits is the largest size accepted; one byte more is refused.
        EXPECT_EQ(s.SetPeerRSAPubKey(der, length), bytes == 512 ? S_OK : E_FAIL) << bytes;
        OPENSSL_free(der);
        EVP_PKEY_free(key);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        BN_free(n);
        BN_free(e);
    }
}

TEST_F(CryptoSessionPair, PeerDHValuesOutsideTheGroupOrNotHexAreRefused)
{
    BIGNUM* p = nullptr;
    BN_hex2bn(&p, RFC3526_P);
    // Returns the hex of p plus or minus delta, used to probe p-1, p and p+1.
    auto hexOf = [&](long delta) {
        BIGNUM* v = BN_dup(p);
        if (delta < 0) BN_sub_word(v, static_cast<BN_ULONG>(-delta));
        else BN_add_word(v, static_cast<BN_ULONG>(delta));
        char* h = BN_bn2hex(v);
        std::string s(h);
        OPENSSL_free(h);
        BN_free(v);
        return s;
    };
    // Small values, values at or above p-1, empty text, text that is not hex, signs, spaces, a 0x
    // prefix and an over-long value are each expected to be refused.
    const std::string cases[] = {"0", "00", "1", "01", hexOf(-1), hexOf(0), hexOf(1), "",
                                 "XYZ", "-05", "12 34", "0x1234", std::string(1100, 'A')};
    CCryptoSession s;
    ASSERT_EQ(s.Initialize(), S_OK);
    for (const std::string& c : cases)
        EXPECT_EQ(s.ComputeSessionKey(c.c_str()), E_FAIL) << c.substr(0, 20);
    // None of the refused values leave the session keyed.
    EXPECT_FALSE(s.Keyed());
    // Lower-case digits of a good value are taken.
    std::string lower = Dh(*b);
    // The same value in lower case is still accepted, so hex parsing ignores case.
    for (char& ch : lower) ch = static_cast<char>(tolower(ch));
    EXPECT_EQ(s.ComputeSessionKey(lower.c_str()), S_OK);
    BN_free(p);
}

TEST(CryptoSession, ASecretWithLeadingZeroBytesIsUsedWithoutThem)
{
    CCryptoSession s;
    ASSERT_EQ(s.Initialize(), S_OK);
    EVP_PKEY* ours = Access::DHKey(s);
    // Peers until the padded secret starts with a zero byte (1 in 256).
    for (int attempt = 0; attempt < 5000; ++attempt) {
        // A context built from our key generates peers in the same DH group.
        EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr);
        EVP_PKEY* peer = nullptr;
        ASSERT_EQ(EVP_PKEY_keygen_init(gen), 1);
        ASSERT_EQ(EVP_PKEY_generate(gen, &peer), 1);
        EVP_PKEY_CTX_free(gen);
        EVP_PKEY_CTX* d = EVP_PKEY_CTX_new_from_pkey(nullptr, peer, nullptr);
        unsigned char padded[256];
        size_t n = sizeof padded;
        ASSERT_EQ(EVP_PKEY_derive_init(d), 1);
        // Padding makes the derived secret always 256 bytes, so a short secret shows up as leading
        // zero bytes.
        ASSERT_EQ(EVP_PKEY_CTX_set_dh_pad(d, 1), 1);
        ASSERT_EQ(EVP_PKEY_derive_set_peer(d, ours), 1);
        // The peer's private key with our public key gives the same secret that our session
        // derives from the peer's public value.
        ASSERT_EQ(EVP_PKEY_derive(d, padded, &n), 1);
        EVP_PKEY_CTX_free(d);
        if (padded[0] != 0) {
            EVP_PKEY_free(peer);
            continue;
        }
        size_t zeros = 0;
        while (padded[zeros] == 0) ++zeros;
        BIGNUM* y = nullptr;
        ASSERT_TRUE(EVP_PKEY_get_bn_param(peer, OSSL_PKEY_PARAM_PUB_KEY, &y));
        char* hex = BN_bn2hex(y);
        ASSERT_EQ(s.ComputeSessionKey(hex), S_OK);
        OPENSSL_free(hex);
        BN_free(y);
        EVP_PKEY_free(peer);

        std::vector<BYTE> secret = Access::Secret(s);
        // The session is expected to hold the secret with its leading zero bytes removed. The
        // session key and the HMAC key come from the first 32 and the last 20 bytes of that
        // shorter secret.
        std::vector<BYTE> expected(padded + zeros, padded + 256);
        ASSERT_EQ(secret, expected);
        EXPECT_EQ(Access::SessionKey(s), std::vector<BYTE>(expected.begin(), expected.begin() + 32));
        EXPECT_EQ(Access::HMACKey(s), std::vector<BYTE>(expected.end() - 20, expected.end()));
        return;
    }
    // With odds of 1 in 256, 5000 tries fail to find a match only with negligible probability.
    FAIL() << "no secret with a leading zero byte in 5000 tries";
}

TEST(CryptoSession, LifeCycle)
{
    CCryptoSession s;
    // Fails because there is no DH key yet.
    EXPECT_EQ(s.ComputeSessionKey("02"), E_FAIL); // before Initialize
    char out[32];
    int n = 0;
    BYTE iv[16];
    // Encrypting before any keying returns E_UNEXPECTED, a different error from the E_FAIL used
    // for refused input.
    EXPECT_EQ(s.Encrypt("abc", 3, out, &n, iv), E_UNEXPECTED);
    // Uninitialize on a fresh session is harmless, so it can be called more than once.
    s.Uninitialize(); // nothing to do
    EXPECT_FALSE(s.Initialized());

    ASSERT_EQ(s.Initialize(), S_OK);
    EXPECT_TRUE(s.Initialized());
    // A second Initialize is refused while the first DH key is still held; Uninitialize must come
    // first.
    EXPECT_EQ(s.Initialize(), E_FAIL); // still holds its DH key
    std::string first(reinterpret_cast<const char*>(s.OwnDHPubKey().Data()));
    s.Uninitialize();
    EXPECT_FALSE(s.Initialized());
    // Uninitialize clears the RSA key and releases the DH public value buffer entirely.
    EXPECT_EQ(s.OwnRSAPubKey().Length(), 0);
    EXPECT_EQ(s.OwnDHPubKey().Data(), nullptr);
    s.Uninitialize();
    ASSERT_EQ(s.Initialize(), S_OK);
    // Initializing again produces a new DH key pair.
    EXPECT_NE(first, std::string(reinterpret_cast<const char*>(s.OwnDHPubKey().Data())));
    // The peer DH value is stored with the length given, 4 bytes here.
    EXPECT_EQ(s.SetPeerDHPubKey("ABCD", 4), S_OK);
    EXPECT_EQ(s.PeerDHPubKey().Length(), 4);
}

} // namespace
