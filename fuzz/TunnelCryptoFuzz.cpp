// Tunnel crypto on what a peer sends: encrypted payloads (raw, and built around
// the input with the session's own keys so that the MAC passes and decryption,
// the padding check and LZO decompression are reached), the peer's
// Diffie-Hellman value and the peer's RSA public key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "CryptoSession.h"
#include "FuzzInput.h"
#include "Result.h"

// The session's keys, read for building payloads that pass the MAC.
class CCryptoSessionTestAccess {
public:
    static const CSecureBytes& SessionKey(const CCryptoSession& s) { return s.m_sessionKey; }
    static const CSecureBytes& HMACKey(const CCryptoSession& s) { return s.m_hmacKey; }
};

namespace {

struct Sessions {
    CCryptoSession a, b, spare;
    Sessions()
    {
        if (a.Initialize() != S_OK || b.Initialize() != S_OK || spare.Initialize() != S_OK) abort();
        if (a.ComputeSessionKey(reinterpret_cast<const char*>(b.OwnDHPubKey().Data())) != S_OK) abort();
        if (b.ComputeSessionKey(reinterpret_cast<const char*>(a.OwnDHPubKey().Data())) != S_OK) abort();
    }
};

Sessions& Keys()
{
    static Sessions* s = new Sessions(); // lives to the end of the process
    return *s;
}

void PutLE32(std::vector<BYTE>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// c | AES-256-CBC of plain (a multiple of 16 bytes, no padding added) | 16 | IV | 0 | 20 | HMAC
std::vector<BYTE> SealedPayload(const CCryptoSession& s, const std::vector<BYTE>& plain, const BYTE iv[16])
{
    std::vector<BYTE> out;
    PutLE32(out, static_cast<uint32_t>(plain.size()));
    out.resize(4 + plain.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, CCryptoSessionTestAccess::SessionKey(s).Data(), iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_EncryptUpdate(ctx, out.data() + 4, &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + 4 + n, &m) != 1)
        abort();
    EVP_CIPHER_CTX_free(ctx);
    PutLE32(out, 16);
    out.insert(out.end(), iv, iv + 16);
    PutLE32(out, 0);
    PutLE32(out, 20);
    BYTE mac[EVP_MAX_MD_SIZE];
    unsigned macLength = 0;
    const CSecureBytes& key = CCryptoSessionTestAccess::HMACKey(s);
    if (!HMAC(EVP_sha1(), key.Data(), key.Length(), out.data(), out.size() - 4, mac, &macLength)) abort();
    out.insert(out.end(), mac, mac + 20);
    return out;
}

// Decrypts into a buffer of exactly room bytes, so a write past it is seen.
void Open(CCryptoSession& s, const std::vector<BYTE>& payload, size_t room)
{
    std::unique_ptr<BYTE[]> frame(new BYTE[room ? room : 1]);
    DWORD length = 0;
    if (s.DecryptPayload(payload.data(), static_cast<DWORD>(payload.size()), frame.get(),
                         static_cast<DWORD>(room), &length) == S_OK &&
        length > room)
        abort();
    length = 0;
    if (s.DecryptCompressedPayload(payload.data(), static_cast<DWORD>(payload.size()), frame.get(),
                                   static_cast<DWORD>(room), &length) == S_OK &&
        length > room)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Sessions& keys = Keys();
    CFuzzInput in(data, size);
    const BYTE mode = in.Byte();
    switch (mode % 4) {
    case 0: { // a payload as it arrived
        std::vector<BYTE> payload(in.Rest(), in.Rest() + in.RestSize());
        Open(keys.b, payload, 2048);
        break;
    }
    case 1: { // a payload whose MAC holds around the input's plaintext blocks
        const size_t high = in.Byte();
        const size_t room = high << 4 | in.Byte() >> 4;
        BYTE iv[16];
        for (BYTE& b : iv) b = in.Byte();
        std::vector<BYTE> plain(in.Rest(), in.Rest() + in.RestSize());
        plain.resize((plain.size() + 15) / 16 * 16);
        if (plain.empty()) plain.resize(16);
        Open(keys.b, SealedPayload(keys.a, plain, iv), room);
        break;
    }
    case 2: { // the peer's Diffie-Hellman value, as text
        std::string text = in.RestString();
        keys.spare.SetPeerDHPubKey(text.data(), static_cast<int>(text.size()));
        keys.spare.ComputeSessionKey(text.c_str());
        break;
    }
    case 3: { // the peer's RSA public key, and a signature checked under it
        const int length = static_cast<int>(in.RestSize());
        keys.spare.SetPeerRSAPubKey(in.Rest(), length);
        char sig[512];
        int sigLength = sizeof sig;
        const char* key = reinterpret_cast<const char*>(in.Rest());
        keys.spare.RSASignWithPubKey(key, length, "data", 4, sig, &sigLength);
        int checkLength = 128;
        char zero[128] = {};
        keys.spare.RSAVeriWithPubKey(key, length, "data", 4, zero, &checkLength);
        break;
    }
    }
    return 0;
}
