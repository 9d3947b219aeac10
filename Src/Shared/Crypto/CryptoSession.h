// Key material and packet crypto of one direct tunnel.
//
// Both ends of a tunnel run this code, so every format here is what a peer must
// reproduce byte for byte:
//  - RSA-1024 key pair, e = 65537; keys travel as PKCS#1 DER (RSAPublicKey,
//    RSAPrivateKey), not as SubjectPublicKeyInfo.
//  - Diffie-Hellman on the 2048-bit MODP group of RFC 3526 (group 14, g = 2);
//    public values as upper-case hex of the big-endian value without leading
//    zero bytes (the form of BN_bn2hex).
//  - The shared secret is the big-endian value without leading zero bytes (no
//    padding), as DH_compute_key returns it. SessionKey = the first 32 bytes of
//    the 256-byte secret buffer (zeros behind a shorter secret), HMACKey = the
//    last 20 bytes of the secret. No hash in between.
//  - Packets: AES-256-CBC with PKCS#7 padding under SessionKey and HMAC-SHA1
//    under HMACKey, in the encrypted payload (all words little-endian):
//        c | ciphertext (c) | v = 16 | IV (16) | 0 | m = 20 | HMAC (20)
//    the HMAC covering everything before m. Every payload gets a fresh random
//    IV; since the IV travels in the payload, a peer that sends one fixed IV
//    per tunnel still decrypts ours and we decrypt its.
//
// Owned by value by the direct tunnel. Key exchange calls (Initialize, SetPeer*,
// ComputeSessionKey, the RSA operations) come from one thread at a time. After
// ComputeSessionKey the sending side (Encrypt, ComputeHMAC, EncryptPayload; the
// TAP reader thread) and the receiving side (Decrypt, VerifyHMAC,
// DecryptPayload; the peer socket's receive thread) each use their own cipher
// and MAC context, each under its own lock, so the two run in parallel.
// Nothing here traces a key, a secret or a plaintext.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <openssl/evp.h>

#include "Types.h"

// Owned bytes that are wiped before they are freed (keys, secrets, IVs).
class CSecureBytes {
public:
    CSecureBytes() = default;
    ~CSecureBytes() { Reset(); }
    CSecureBytes(const CSecureBytes&) = delete;
    CSecureBytes& operator=(const CSecureBytes&) = delete;

    // Replaces the content with size zeroed bytes of which the first length
    // count; FALSE (content emptied) when memory is exhausted.
    bool Allocate(size_t size, int length);
    bool Assign(const void* data, int length);
    void SetLength(int length) { m_length = length; }
    void Reset();
    void Swap(CSecureBytes& other) noexcept
    {
        m_data.swap(other.m_data);
        std::swap(m_size, other.m_size);
        std::swap(m_length, other.m_length);
    }

    BYTE* Data() { return m_data.get(); }
    const BYTE* Data() const { return m_data.get(); }
    int Length() const { return m_length; }
    bool Empty() const { return m_length == 0; }

private:
    std::unique_ptr<BYTE[]> m_data;
    size_t m_size = 0;
    int m_length = 0;
};

class CCryptoSession {
public:
    static constexpr int IV_LENGTH = 16;
    static constexpr int MAC_LENGTH = 20;
    static constexpr int SESSION_KEY_LENGTH = 32;
    static constexpr int DH_SECRET_SIZE = 256;     // 2048-bit group
    static constexpr int DH_PUB_TEXT_SIZE = 2048;  // room of OwnDHPubKey
    static constexpr int MIN_DH_SECRET = 32;       // a shorter secret is refused
    static constexpr int MAX_PEER_RSA_BITS = 4096; // a larger peer key is refused
    // Bytes of the payload around the ciphertext: c, v, IV, 0, m, MAC.
    static constexpr DWORD PAYLOAD_OVERHEAD = 16 + IV_LENGTH + MAC_LENGTH;

    // Ciphertext length of n plaintext bytes (PKCS#7 adds 1..16).
    static constexpr DWORD CipherLength(DWORD n) { return (n / 16 + 1) * 16; }
    static constexpr DWORD PayloadLength(DWORD n) { return CipherLength(n) + PAYLOAD_OVERHEAD; }

    CCryptoSession();
    ~CCryptoSession();
    CCryptoSession(const CCryptoSession&) = delete;
    CCryptoSession& operator=(const CCryptoSession&) = delete;

    // Makes OwnIV, the RSA key pair and the Diffie-Hellman key. Initialized is
    // TRUE afterwards whatever the result, so Uninitialize frees what was made.
    // E_FAIL on an object that still holds a Diffie-Hellman key.
    HRESULT Initialize();
    // Frees every key and buffer (wiped) when Initialized; otherwise nothing.
    void Uninitialize();

    // Stores the peer's RSAPublicKey DER. E_FAIL for a key that does not decode
    // or whose modulus is above MAX_PEER_RSA_BITS.
    HRESULT SetPeerRSAPubKey(const void* key, int length);
    // Stores the peer's Diffie-Hellman public value (hex text) as received.
    HRESULT SetPeerDHPubKey(const void* value, int length);
    // Shared secret, SessionKey and HMACKey from the peer's public value (hex,
    // NUL-terminated). E_FAIL before Initialize, for text that is not hex, for a
    // value outside 2..p-2 or one that fails OpenSSL's check, and for a secret
    // shorter than MIN_DH_SECRET bytes. May be called again: it replaces the keys.
    HRESULT ComputeSessionKey(const char* peerDHPubHex);

    // ---- packet crypto (keyed state only) --------------------------------------
    // Encrypts inLength bytes into out (room for CipherLength(inLength) bytes)
    // under a fresh random IV, written to iv (IV_LENGTH bytes).
    HRESULT Encrypt(const char* in, int inLength, char* out, int* outLength, BYTE* iv);
    // Decrypts with the sender's IV; out needs inLength bytes. ivLength must be
    // IV_LENGTH. A bad padding gives 0x8081DE64 (OpenSSL's "bad decrypt").
    HRESULT Decrypt(const char* iv, int ivLength, const char* in, int inLength, char* out,
                    int* outLength);
    // HMAC-SHA1 under HMACKey into mac (MAC_LENGTH bytes); *macLength = 20.
    HRESULT ComputeHMAC(const void* data, int length, void* mac, int* macLength);
    // S_OK when mac (*macLength bytes) is the HMAC-SHA1 of data; compared in
    // constant time. The sender's IV is part of data, not of these arguments.
    HRESULT VerifyHMAC(const char* iv, int ivLength, const void* data, int length,
                       const char* mac, int* macLength);

    // The whole encrypted payload of one frame into payload (room for
    // PayloadLength(length) bytes; E_INVALIDARG when size is smaller).
    HRESULT EncryptPayload(const BYTE* frame, DWORD length, BYTE* payload, DWORD size,
                           DWORD* payloadLength);
    // Checks and decrypts one payload into frame (size bytes of room, at least
    // the ciphertext length). Accepted only when the payload is exactly
    // 16 + c + 16 + 20 bytes with c a positive multiple of 16, v = 16, m = 20 and
    // the HMAC right; S_FALSE for a payload that is malformed or fails its HMAC
    // (nothing written), a 0x8081DExx failure for a bad padding.
    HRESULT DecryptPayload(const BYTE* payload, DWORD length, BYTE* frame, DWORD size,
                           DWORD* frameLength);
    // DecryptPayload followed by LZO1X decompression (payload type 4) into frame,
    // never past size bytes; S_FALSE also for data that does not decompress.
    HRESULT DecryptCompressedPayload(const BYTE* payload, DWORD length, BYTE* frame, DWORD size,
                                     DWORD* frameLength);

    // ---- signatures (key given explicitly; no field is read) -----------------------
    // *sigLength: on input the room in sig (at least the key's size: 128 bytes
    // for RSA-1024), on output the signature's length.
    // RSASSA-PKCS1-v1_5 with SHA-1 under an RSAPrivateKey DER.
    HRESULT RSASignWithPriKey(const char* key, int keyLength, const void* data, int length,
                              char* sig, int* sigLength);
    // Checks such a signature (*sigLength bytes) under an RSAPublicKey DER.
    HRESULT RSAVeriWithPubKey(const char* key, int keyLength, const void* data, int length,
                              const char* sig, int* sigLength);
    // The bare 20-byte SHA-1 digest of data encrypted with RSAES-PKCS1-v1_5
    // under an RSAPublicKey DER.
    HRESULT RSASignWithPubKey(const char* key, int keyLength, const void* data, int length,
                              char* sig, int* sigLength);
    // Decrypts such a value with an RSAPrivateKey DER and compares it with the
    // digest of data.
    HRESULT RSAVeriWithPriKey(const char* key, int keyLength, const void* data, int length,
                              const char* sig, int* sigLength);

    // ---- key material the tunnel puts into its exchange messages ----------------------
    BOOL Initialized() const { return m_initialized; }
    const CSecureBytes& OwnIV() const { return m_ownIV; }
    const CSecureBytes& OwnRSAPubKey() const { return m_ownRSAPubKey; }
    const CSecureBytes& OwnRSAPriKey() const { return m_ownRSAPriKey; }
    const CSecureBytes& PeerRSAPubKey() const { return m_peerRSAPubKey; }
    const CSecureBytes& PeerDHPubKey() const { return m_peerDHPubKey; }
    // NUL-terminated hex text; Length() excludes the NUL.
    const CSecureBytes& OwnDHPubKey() const { return m_ownDHPubKey; }
    bool Keyed() const { return m_keyed; }
    // 1 AES-128-CBC, 2 AES-192-CBC, anything else AES-256-CBC (3, the default).
    int CipherType() const { return m_cipherType; }

private:
    friend class CCryptoSessionTestAccess;

    // One direction's contexts, built once per session key and re-initialised per
    // packet with only the IV (OpenSSL 3 contexts cannot live on the stack).
    struct Direction {
        std::mutex lock; // guards cipher, mac, and (send side) the IV pool
        EVP_CIPHER_CTX* cipher = nullptr;
        EVP_MAC_CTX* mac = nullptr;
        BYTE ivPool[512];       // random bytes for the next IVs (send side)
        size_t ivPoolUsed = sizeof ivPool;
        BYTE scratch[2048];     // decrypted compressed data (receive side)
        void Free();
    };

    HRESULT _BuildContexts();
    HRESULT _EncryptLocked(const BYTE* in, int inLength, BYTE* out, int* outLength, BYTE* iv);
    HRESULT _DecryptLocked(const BYTE* iv, const BYTE* in, int inLength, BYTE* out, int* outLength);
    HRESULT _MacLocked(EVP_MAC_CTX* mac, const void* data, size_t length, BYTE* out);
    HRESULT _NextIV(BYTE* iv);
    HRESULT _CheckAndDecrypt(const BYTE* payload, DWORD length, BYTE* frame, DWORD size,
                             DWORD* frameLength);
    const EVP_CIPHER* _Cipher() const;

    BOOL m_initialized = FALSE;
    CSecureBytes m_ownIV;
    CSecureBytes m_ownRSAPubKey;
    CSecureBytes m_ownRSAPriKey;
    CSecureBytes m_peerRSAPubKey;
    CSecureBytes m_peerDHPubKey;
    CSecureBytes m_ownDHPubKey;
    EVP_PKEY* m_dhKey = nullptr;
    CSecureBytes m_sharedSecret;
    CSecureBytes m_sessionKey;
    CSecureBytes m_hmacKey;
    int m_cipherType = 3;
    bool m_keyed = false;
    Direction m_send;
    Direction m_receive;
};
