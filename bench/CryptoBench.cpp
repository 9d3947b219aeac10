// Packet crypto of the direct tunnel beside the machine's limit: the same
// AES-256-CBC and HMAC-SHA1 through EVP in a bare loop (contexts kept, only the
// IV re-set), over 1357-byte payloads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "CryptoSession.h"
#include "KeyedSessions.h"
#include "Result.h"

namespace {

// Plaintext bytes per packet; with PKCS#7 padding, AES-CBC turns them into 1360 bytes of
// ciphertext (85 blocks of 16), which fits easily in the 2048-byte output buffers used below.
constexpr DWORD FRAME = 1357;

void BM_SessionEncryptAndMac(benchmark::State& state)
{
    KeyedSessions& p = Keys();
    std::vector<BYTE> frame(FRAME, 0x5A), payload(2048);
    DWORD n = 0;
    // Every iteration encrypts the same constant frame into the same buffer, so only the session's
    // per-packet work is timed.
    for (auto _ : state) {
        if (p.a.EncryptPayload(frame.data(), FRAME, payload.data(), 2048, &n) != S_OK)
            state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(payload.data());
    }
    // Throughput counts plaintext bytes, not ciphertext, so the session and bare figures compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FRAME);
}
BENCHMARK(BM_SessionEncryptAndMac);

void BM_SessionVerifyAndDecrypt(benchmark::State& state)
{
    KeyedSessions& p = Keys();
    std::vector<BYTE> frame(FRAME, 0x5A), payload(2048), out(2048);
    DWORD n = 0, m = 0;
    // Encrypted once, outside the timed loop; n is the payload length that each iteration then
    // verifies and decrypts again.
    p.a.EncryptPayload(frame.data(), FRAME, payload.data(), 2048, &n);
    for (auto _ : state) {
        if (p.b.DecryptPayload(payload.data(), n, out.data(), 2048, &m) != S_OK)
            state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FRAME);
}
BENCHMARK(BM_SessionVerifyAndDecrypt);

// The limit: the bare EVP calls, keyed once, with a fixed IV.
struct Bare {
    // Both contexts get their key schedule once in the constructor; the loops re-set only the IV.
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_MAC_CTX* mac;
    unsigned char key[32], hkey[20], iv[16];
    Bare()
    {
        RAND_bytes(key, sizeof key);
        RAND_bytes(hkey, sizeof hkey);
        RAND_bytes(iv, sizeof iv);
        EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        mac = EVP_MAC_CTX_new(hmac);
        // The context keeps its own reference to the fetched MAC, so the local one can be released
        // at once.
        EVP_MAC_free(hmac);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
            OSSL_PARAM_construct_end()};
        // Sets the HMAC key and the SHA1 digest; later re-inits pass a null key and reuse them.
        EVP_MAC_init(mac, hkey, sizeof hkey, params);
        EVP_EncryptInit_ex(enc, EVP_aes_256_cbc(), nullptr, key, nullptr);
        EVP_DecryptInit_ex(dec, EVP_aes_256_cbc(), nullptr, key, nullptr);
    }
    ~Bare()
    {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
        EVP_MAC_CTX_free(mac);
    }
    void Mac(const unsigned char* data, size_t n, unsigned char* out)
    {
        size_t l = 0;
        // Re-initialising with a null key and no parameters starts a new tag under the stored key.
        EVP_MAC_init(mac, nullptr, 0, nullptr);
        EVP_MAC_update(mac, data, n);
        EVP_MAC_final(mac, out, &l, 20);
    }
};

void BM_EvpAes256CbcThenHmacSha1(benchmark::State& state)
{
    Bare bare;
    std::vector<unsigned char> frame(FRAME, 0x5A), out(2048);
    unsigned char tag[20];
    for (auto _ : state) {
        int n = 0, last = 0;
        // Passing null for the cipher and key keeps the existing key schedule and replaces only
        // the IV.
        EVP_EncryptInit_ex(bare.enc, nullptr, nullptr, nullptr, bare.iv);
        EVP_EncryptUpdate(bare.enc, out.data(), &n, frame.data(), FRAME);
        EVP_EncryptFinal_ex(bare.enc, out.data() + n, &last);
        // Update writes 1344 bytes and holds back 13; Final pads them and writes 16, so the tag
        // covers all 1360 bytes.
        bare.Mac(out.data(), static_cast<size_t>(n + last), tag);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FRAME);
}
BENCHMARK(BM_EvpAes256CbcThenHmacSha1);

void BM_EvpHmacSha1ThenAes256CbcDecrypt(benchmark::State& state)
{
    Bare bare;
    std::vector<unsigned char> frame(FRAME, 0x5A), cipher(2048), out(2048);
    int c = 0, last = 0;
    EVP_EncryptInit_ex(bare.enc, nullptr, nullptr, nullptr, bare.iv);
    EVP_EncryptUpdate(bare.enc, cipher.data(), &c, frame.data(), FRAME);
    EVP_EncryptFinal_ex(bare.enc, cipher.data() + c, &last);
    c += last;
    unsigned char tag[20];
    for (auto _ : state) {
        // The tag is computed before decrypting, as an encrypt-then-MAC receiver would, but it is
        // never compared.
        bare.Mac(cipher.data(), static_cast<size_t>(c), tag);
        int n = 0, l = 0;
        EVP_DecryptInit_ex(bare.dec, nullptr, nullptr, nullptr, bare.iv);
        EVP_DecryptUpdate(bare.dec, out.data(), &n, cipher.data(), c);
        EVP_DecryptFinal_ex(bare.dec, out.data() + n, &l);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FRAME);
}
BENCHMARK(BM_EvpHmacSha1ThenAes256CbcDecrypt);

} // namespace
