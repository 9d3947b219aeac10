// Per-tunnel key exchange and packet crypto (see CryptoSession.h for the formats).
//
// Sending, on the TAP reader thread: EncryptPayload takes a fresh IV from the
// send side's random pool, encrypts the frame straight into the payload and
// appends the HMAC. Receiving, on the peer socket's receive thread:
// DecryptPayload checks every length, then the HMAC, then decrypts into the
// caller's buffer. No heap allocation per packet: both directions keep their
// cipher and MAC contexts from ComputeSessionKey on.
#include "CryptoSession.h"

#include <cstring>
#include <mutex>

#include <lzo/lzo1x.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "Result.h"
#include "TraceLog.h"

namespace {

// RFC 3526 group 14; OpenSSL knows it by this name.
constexpr const char* DH_GROUP = "modp_2048";
// The size of the RSA keys this end generates in Initialize; keys taken from a peer are bounded by
// MAX_PEER_RSA_BITS in DecodeRSAKey instead.
constexpr int RSA_BITS = 1024;
// Byte length of a SHA-1 digest; every RSA operation below signs, encrypts or compares exactly
// this many digest bytes.
constexpr int SHA1_LENGTH = 20;

// Deleters for the unique_ptr aliases below, so each early return frees what was built so far;
// BnFree uses BN_clear_free so big numbers such as the peer value and the prime are wiped before
// release.
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct BnFree { void operator()(BIGNUM* p) const { BN_clear_free(p); } };
struct ParamBldFree { void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); } };
struct ParamFree { void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); } };
struct OsslStrFree { void operator()(char* p) const { OPENSSL_free(p); } };
struct MacFree { void operator()(EVP_MAC* p) const { EVP_MAC_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Writes v least significant byte first, whatever the host's byte order, so both ends read the
// same header; 112 (0x70) becomes 70 00 00 00.
inline void PutLE32(BYTE* p, DWORD v)
{
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}
// Reverse of PutLE32: the bytes 70 00 00 00 give 112.
inline DWORD GetLE32(const BYTE* p)
{
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 |
           static_cast<DWORD>(p[2]) << 16 | static_cast<DWORD>(p[3]) << 24;
}

// The earliest queued OpenSSL error as 0x8081DExx, traced once. A failure that
// left no error code is still a failure (E_FAIL), never success.
HRESULT OpenSSLFailure(const char* what)
{
    // ERR_get_error pops the oldest queued code, and ERR_clear_error then drops the rest, so a
    // later failure on this thread is never reported with a code left over from this one.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) {
        g_TraceLog.Trace("%s failed", what);
        return E_FAIL;
    }
    char text[256];
    // The text form is only traced; the caller gets the code mapped by HRESULT_FROM_OPENSSL.
    ERR_error_string_n(e, text, sizeof text);
    g_TraceLog.Trace("%s: Error: %lu:%s", what, e, text);
    return HRESULT_FROM_OPENSSL(e);
}

// An RSA key from PKCS#1 DER: the whole buffer must be one key, and no key
// above the size we accept from a peer.
PkeyPtr DecodeRSAKey(const char* key, int keyLength, bool priv)
{
    // A NULL key or a length of 0 or less gives no key, the same as a key that does not parse.
    if (key == nullptr || keyLength <= 0) return nullptr;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(key);
    PkeyPtr pkey(priv ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, keyLength)
                      : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, keyLength));
    // Decode errors are dropped here, so callers learn of a bad key only through the null result
    // and the error queue stays empty.
    ERR_clear_error();
    if (!pkey) return nullptr;
    // d2i advances p past the bytes it consumed; p short of the buffer's end means trailing bytes
    // after the key, which are refused.
    if (p != reinterpret_cast<const unsigned char*>(key) + keyLength) return nullptr;
    // A key of 0 bits, or one larger than MAX_PEER_RSA_BITS, is refused even when it parsed.
    int bits = EVP_PKEY_get_bits(pkey.get());
    if (bits <= 0 || bits > CCryptoSession::MAX_PEER_RSA_BITS) return nullptr;
    return pkey;
}

// digest must hold SHA1_LENGTH bytes. A length of 0 with NULL data is allowed and gives the digest
// of empty input; a negative length, or NULL data with bytes to hash, fails.
bool Sha1(const void* data, int length, BYTE* digest)
{
    if (length < 0 || (data == nullptr && length > 0)) return false;
    unsigned int n = 0;
    if (!EVP_Digest(data, static_cast<size_t>(length), digest, &n, EVP_sha1(), nullptr) ||
        n != SHA1_LENGTH) {
        ERR_clear_error();
        return false;
    }
    return true;
}

// The decoded key and the SHA-1 digest of data that every RSA operation starts from.
PkeyPtr KeyAndDigest(const char* key, int keyLength, bool priv, const void* data, int length,
                     BYTE* digest)
{
    // Either the key or the digest failing gives nullptr, so callers treat both with one check.
    PkeyPtr pkey = DecodeRSAKey(key, keyLength, priv);
    if (!pkey || !Sha1(data, length, digest)) return nullptr;
    return pkey;
}

// A PKCS#1 v1.5 RSA context for one operation.
PkeyCtxPtr RSAContext(EVP_PKEY* pkey, int (*init)(EVP_PKEY_CTX*), bool withSha1)
{
    // With withSha1 the context is told the digest type, so sign and verify wrap the 20-byte
    // digest in the PKCS#1 v1.5 DigestInfo; without it the encrypt and decrypt contexts work on
    // the raw 20 bytes.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    if (!ctx || init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        (withSha1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) <= 0)) {
        ERR_clear_error();
        return nullptr;
    }
    return ctx;
}

// DER of a key into bytes: i2d_PublicKey/i2d_PrivateKey give PKCS#1 for RSA.
bool EncodeKey(EVP_PKEY* pkey, bool priv, CSecureBytes& out)
{
    // Two passes: a call with a NULL output only returns the size, then the second call writes
    // into the buffer and advances p.
    int n = priv ? i2d_PrivateKey(pkey, nullptr) : i2d_PublicKey(pkey, nullptr);
    if (n <= 0 || !out.Allocate(static_cast<size_t>(n), n)) return false;
    unsigned char* p = out.Data();
    int m = priv ? i2d_PrivateKey(pkey, &p) : i2d_PublicKey(pkey, &p);
    // A second pass whose size differs from the first leaves out empty rather than holding partial
    // DER.
    if (m != n) {
        out.Reset();
        return false;
    }
    return true;
}

// Accepts only non-empty text of hex digits in either case; the length cap is checked inside the
// loop, so a string longer than 4 * DH_SECRET_SIZE + 1 characters is refused without being read to
// its end.
bool IsHexText(const char* text)
{
    size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        char c = text[n];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
        if (n > 4 * CCryptoSession::DH_SECRET_SIZE) return false;
    }
    // An empty string fails here, since the loop never ran.
    return n > 0;
}

} // namespace

// ---- CSecureBytes ---------------------------------------------------------------

bool CSecureBytes::Allocate(size_t size, int length)
{
    // Any earlier content is wiped and freed first, so a failed allocation leaves the object
    // empty, never holding stale bytes.
    Reset();
    if (size == 0) return true;
    // The buffer is zero-filled; size is its capacity, while length is the count of bytes in use,
    // which callers such as ComputeSessionKey set later with SetLength.
    m_data.reset(new (std::nothrow) BYTE[size]());
    if (!m_data) return false;
    m_size = size;
    m_length = length;
    return true;
}

bool CSecureBytes::Assign(const void* data, int length)
{
    // A length of 0 succeeds with an empty buffer, and then data is never read, so it may be NULL.
    if (length < 0) return false;
    if (!Allocate(static_cast<size_t>(length), length)) return false;
    if (length > 0) memcpy(m_data.get(), data, static_cast<size_t>(length));
    return true;
}

void CSecureBytes::Reset()
{
    // The whole capacity is wiped, not only the used length, since a buffer can hold bytes past
    // its length.
    if (m_data) OPENSSL_cleanse(m_data.get(), m_size);
    m_data.reset();
    m_size = 0;
    m_length = 0;
}

// Safe to call again on freed state, since the OpenSSL free functions accept NULL; the destructor
// relies on this after Uninitialize.
void CCryptoSession::Direction::Free()
{
    EVP_CIPHER_CTX_free(cipher);
    cipher = nullptr;
    EVP_MAC_CTX_free(mac);
    mac = nullptr;
    OPENSSL_cleanse(ivPool, sizeof ivPool);
    // Marking the pool as fully used makes the next _NextIV fetch fresh random bytes instead of
    // reusing the wiped zeros.
    ivPoolUsed = sizeof ivPool;
    OPENSSL_cleanse(scratch, sizeof scratch);
}

// ---- life cycle -----------------------------------------------------------------

CCryptoSession::CCryptoSession() = default;

CCryptoSession::~CCryptoSession()
{
    // Uninitialize does nothing when Initialize never ran, so the two Free calls below still
    // release any contexts; ERR_clear_error leaves this thread's queue empty.
    Uninitialize();
    m_send.Free();
    m_receive.Free();
    ERR_clear_error();
}

HRESULT CCryptoSession::Initialize()
{
    HRESULT hr = S_OK;
    // Set before the first step so that an early return still leaves Uninitialize able to free a
    // half-built session.
    m_initialized = TRUE; // whatever follows, Uninitialize frees what was made

    // OwnIV: kept for the tunnel's own use; payloads take a fresh IV each.
    if (!m_ownIV.Allocate(IV_LENGTH, IV_LENGTH)) return E_OUTOFMEMORY;
    // RAND_bytes returns 1 only on success; any other value is treated as failure.
    if (RAND_bytes(m_ownIV.Data(), IV_LENGTH) != 1) return OpenSSLFailure("RAND_bytes");

    // RSA-1024, e = 65537.
    {
        PkeyPtr rsa(EVP_RSA_gen(RSA_BITS));
        if (!rsa) return OpenSSLFailure("RSA key generation");
        // Both halves are kept as PKCS#1 DER; if either encoding fails, neither is kept.
        if (!EncodeKey(rsa.get(), false, m_ownRSAPubKey) ||
            !EncodeKey(rsa.get(), true, m_ownRSAPriKey)) {
            m_ownRSAPubKey.Reset();
            m_ownRSAPriKey.Reset();
            ERR_clear_error();
            return E_OUTOFMEMORY;
        }
    }

    // Room for the hex text of the DH public value plus its terminating NUL; the length stays 0
    // until the text is copied in.
    if (!m_ownDHPubKey.Allocate(DH_PUB_TEXT_SIZE, 0)) return E_OUTOFMEMORY;

    // Diffie-Hellman on RFC 3526 group 14.
    if (m_dhKey != nullptr) return E_FAIL;
    {
        // The group is chosen by name, so no parameters are generated here; the key's private and
        // public values come from EVP_PKEY_generate.
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                             const_cast<char*>(DH_GROUP), 0),
            OSSL_PARAM_construct_end()};
        EVP_PKEY* key = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0 ||
            EVP_PKEY_generate(ctx.get(), &key) <= 0) {
            // The failure is traced with its OpenSSL code, but the caller always gets E_FAIL.
            EVP_PKEY_free(key);
            OpenSSLFailure("DH key generation");
            return E_FAIL;
        }
        // The session owns this key until Uninitialize frees it; a key already present makes the
        // next Initialize stop with E_FAIL above.
        m_dhKey = key;
    }
    BIGNUM* pub = nullptr;
    if (!EVP_PKEY_get_bn_param(m_dhKey, OSSL_PKEY_PARAM_PUB_KEY, &pub)) {
        OpenSSLFailure("DH public value");
        return E_FAIL;
    }
    BnPtr pubHolder(pub);
    std::unique_ptr<char, OsslStrFree> hex(BN_bn2hex(pub));
    if (!hex) {
        ERR_clear_error();
        return E_FAIL;
    }
    size_t n = strlen(hex.get());
    // Text that would not leave room for its NUL in DH_PUB_TEXT_SIZE is refused, so the copy below
    // never runs past the buffer.
    if (n >= DH_PUB_TEXT_SIZE) return E_FAIL;
    // n + 1 copies the NUL as well, so the buffer is usable as a C string while its length counts
    // only the digits.
    memcpy(m_ownDHPubKey.Data(), hex.get(), n + 1);
    m_ownDHPubKey.SetLength(static_cast<int>(n));
    return hr;
}

void CCryptoSession::Uninitialize()
{
    if (!m_initialized) return;
    {
        // Both direction locks are held together, in a deadlock-free order, so no packet call is
        // using a context while it is freed; with m_keyed false, later packet calls return
        // E_UNEXPECTED.
        std::scoped_lock lock(m_send.lock, m_receive.lock);
        m_send.Free();
        m_receive.Free();
        m_keyed = false;
    }
    // The key material below is not touched by packet calls, so it is released outside the locks.
    EVP_PKEY_free(m_dhKey);
    m_dhKey = nullptr;
    m_ownIV.Reset();
    m_ownRSAPubKey.Reset();
    m_ownRSAPriKey.Reset();
    m_peerRSAPubKey.Reset();
    m_peerDHPubKey.Reset();
    m_ownDHPubKey.Reset();
    m_sharedSecret.Reset();
    m_sessionKey.Reset();
    m_hmacKey.Reset();
    m_initialized = FALSE;
}

// ---- key exchange -----------------------------------------------------------------

HRESULT CCryptoSession::SetPeerRSAPubKey(const void* key, int length)
{
    // The key is decoded only to check it (one whole PKCS#1 key within MAX_PEER_RSA_BITS); what is
    // stored is a copy of the caller's bytes.
    if (key == nullptr || length <= 0) return E_INVALIDARG;
    if (!DecodeRSAKey(static_cast<const char*>(key), length, false)) {
        g_TraceLog.Trace("CCryptoSession: peer RSA public key refused (%d bytes)", length);
        return E_FAIL;
    }
    return m_peerRSAPubKey.Assign(key, length) ? S_OK : E_OUTOFMEMORY;
}

HRESULT CCryptoSession::SetPeerDHPubKey(const void* value, int length)
{
    // Stored without checks and a length of 0 is accepted; ComputeSessionKey takes the peer's DH
    // value from its own argument.
    if (length < 0 || (value == nullptr && length > 0)) return E_INVALIDARG;
    return m_peerDHPubKey.Assign(value, length) ? S_OK : E_OUTOFMEMORY;
}

HRESULT CCryptoSession::ComputeSessionKey(const char* peerDHPubHex)
{
    // Initialize must have produced the DH key first.
    if (m_dhKey == nullptr) return E_FAIL;
    if (peerDHPubHex == nullptr || !IsHexText(peerDHPubHex)) {
        g_TraceLog.Trace("CCryptoSession: peer DH value is not hex text");
        return E_FAIL;
    }
    BIGNUM* y = nullptr;
    // The text was already checked as hex, so a 0 here is taken as an allocation failure.
    if (BN_hex2bn(&y, peerDHPubHex) == 0) {
        ERR_clear_error();
        return E_OUTOFMEMORY;
    }
    BnPtr peerY(y);

    // 2 <= y <= p - 2: 0, 1 and p - 1 would force the secret into a tiny set.
    BIGNUM* p = nullptr;
    if (!EVP_PKEY_get_bn_param(m_dhKey, OSSL_PKEY_PARAM_FFC_P, &p)) {
        ERR_clear_error();
        return E_FAIL;
    }
    BnPtr prime(p);
    BnPtr limit(BN_dup(p));
    // limit = p - 2; with a prime of 23, for example, the accepted values run from 2 to 21.
    if (!limit || !BN_sub_word(limit.get(), 2)) {
        ERR_clear_error();
        return E_OUTOFMEMORY;
    }
    // BN_cmp against one rejects 0 and 1; anything above limit rejects p - 1 and every value at or
    // beyond p.
    if (BN_cmp(y, BN_value_one()) <= 0 || BN_cmp(y, limit.get()) > 0) {
        g_TraceLog.Trace("CCryptoSession: peer DH value out of range");
        return E_FAIL;
    }

    // The peer's key on the same group; OpenSSL checks it once more when it is set.
    PkeyPtr peer;
    {
        std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
        if (!bld ||
            !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, DH_GROUP, 0) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y)) {
            ERR_clear_error();
            return E_OUTOFMEMORY;
        }
        std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
        EVP_PKEY* key = nullptr;
        if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
            EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
            OpenSSLFailure("DH peer key");
            return E_FAIL;
        }
        peer.reset(key);
    }

    CSecureBytes secret;
    // Room for the largest secret the group can give; the length is set only after the derivation
    // reports how many bytes it wrote.
    if (!secret.Allocate(DH_SECRET_SIZE, 0)) return E_OUTOFMEMORY;
    size_t secretLength = DH_SECRET_SIZE;
    {
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_dhKey, nullptr));
        // No padding: the secret without its leading zero bytes, as
        // DH_compute_key gives it, is what both ends cut the keys from.
        if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_dh_pad(ctx.get(), 0) <= 0 ||
            EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) <= 0 ||
            EVP_PKEY_derive(ctx.get(), secret.Data(), &secretLength) <= 0) {
            OpenSSLFailure("DH shared secret");
            return E_FAIL;
        }
    }
    // The secret comes out without leading zero bytes, so it can be shorter than DH_SECRET_SIZE;
    // one below MIN_DH_SECRET is refused.
    if (secretLength < MIN_DH_SECRET || secretLength > DH_SECRET_SIZE) {
        g_TraceLog.Trace("CCryptoSession: DH secret of %zu bytes refused", secretLength);
        return E_FAIL;
    }
    secret.SetLength(static_cast<int>(secretLength));

    CSecureBytes sessionKey, hmacKey;
    // The session key is cut from the first SESSION_KEY_LENGTH bytes and the HMAC key from the
    // last MAC_LENGTH bytes; with a 256-byte secret the HMAC key is bytes 256 - MAC_LENGTH through
    // 255.
    if (!sessionKey.Assign(secret.Data(), SESSION_KEY_LENGTH) ||
        !hmacKey.Assign(secret.Data() + secretLength - MAC_LENGTH, MAC_LENGTH))
        return E_OUTOFMEMORY;

    // The new keys are swapped in and the contexts rebuilt under both locks, so a packet in flight
    // sees either the old keys or the new ones, never a mix.
    std::scoped_lock lock(m_send.lock, m_receive.lock);
    m_sharedSecret.Swap(secret);
    m_sessionKey.Swap(sessionKey);
    m_hmacKey.Swap(hmacKey);
    HRESULT hr = _BuildContexts();
    // When the contexts cannot be built, the new keys stay stored but m_keyed is false, so every
    // packet call returns E_UNEXPECTED.
    m_keyed = SUCCEEDED(hr);
    return hr;
}

const EVP_CIPHER* CCryptoSession::_Cipher() const
{
    // Type 1 gives AES-128, 2 gives AES-192, and any other value AES-256; the cipher init reads
    // 16, 24 or 32 bytes of session key to match.
    switch (m_cipherType) {
    case 1: return EVP_aes_128_cbc();
    case 2: return EVP_aes_192_cbc();
    default: return EVP_aes_256_cbc();
    }
}

// Both directions' contexts, keyed once; callers hold both direction locks.
HRESULT CCryptoSession::_BuildContexts()
{
    // Old contexts are freed first, so rebuilding after a second ComputeSessionKey does not leak
    // them.
    m_send.Free();
    m_receive.Free();
    // The fetched HMAC algorithm is released when this function returns; the contexts made from it
    // stay usable.
    std::unique_ptr<EVP_MAC, MacFree> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!hmac) return OpenSSLFailure("HMAC fetch");
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
        OSSL_PARAM_construct_end()};
    // The send side only encrypts and the receive side only decrypts; both share one cipher key
    // and one HMAC key.
    for (Direction* d : {&m_send, &m_receive}) {
        d->cipher = EVP_CIPHER_CTX_new();
        d->mac = EVP_MAC_CTX_new(hmac.get());
        // Any failure frees both directions, so neither is left half keyed.
        if (!d->cipher || !d->mac) {
            m_send.Free();
            m_receive.Free();
            ERR_clear_error();
            return E_OUTOFMEMORY;
        }
        // The IV is NULL here; each packet supplies its own through a later init call that keeps
        // the key and cipher.
        int ok = d == &m_send
                     ? EVP_EncryptInit_ex(d->cipher, _Cipher(), nullptr, m_sessionKey.Data(), nullptr)
                     : EVP_DecryptInit_ex(d->cipher, _Cipher(), nullptr, m_sessionKey.Data(), nullptr);
        // The HMAC key is set once here; _MacLocked later re-initialises with a NULL key, which
        // keeps it.
        if (!ok || !EVP_MAC_init(d->mac, m_hmacKey.Data(), MAC_LENGTH, params)) {
            m_send.Free();
            m_receive.Free();
            return OpenSSLFailure("packet crypto set-up");
        }
    }
    return S_OK;
}

// ---- packet crypto -------------------------------------------------------------------

// A fresh unpredictable IV, taken from random bytes fetched 32 IVs at a time
// (the send lock is held).
HRESULT CCryptoSession::_NextIV(BYTE* iv)
{
    // Refill when fewer than IV_LENGTH unused bytes remain, including the first call after Free,
    // where the pool is marked used up.
    if (m_send.ivPoolUsed + IV_LENGTH > sizeof m_send.ivPool) {
        if (RAND_bytes(m_send.ivPool, sizeof m_send.ivPool) != 1) return OpenSSLFailure("RAND_bytes");
        m_send.ivPoolUsed = 0;
    }
    memcpy(iv, m_send.ivPool + m_send.ivPoolUsed, IV_LENGTH);
    // Each IV is wiped from the pool once handed out, so pool memory never holds an IV already
    // used.
    OPENSSL_cleanse(m_send.ivPool + m_send.ivPoolUsed, IV_LENGTH);
    m_send.ivPoolUsed += IV_LENGTH;
    return S_OK;
}

HRESULT CCryptoSession::_EncryptLocked(const BYTE* in, int inLength, BYTE* out, int* outLength,
                                       BYTE* iv)
{
    // m_keyed is false until ComputeSessionKey succeeds and again after Uninitialize.
    if (!m_keyed) return E_UNEXPECTED;
    HRESULT hr = _NextIV(iv);
    if (FAILED(hr)) return hr;
    int n = 0, last = 0;
    // Re-initialising with only the IV keeps the cipher and key from _BuildContexts; EncryptFinal
    // adds PKCS padding, so 100 input bytes give 112 output bytes and 96 give 112 as well.
    if (!EVP_EncryptInit_ex(m_send.cipher, nullptr, nullptr, nullptr, iv) ||
        !EVP_EncryptUpdate(m_send.cipher, out, &n, in, inLength) ||
        !EVP_EncryptFinal_ex(m_send.cipher, out + n, &last))
        return OpenSSLFailure("packet encryption");
    *outLength = n + last;
    return S_OK;
}

HRESULT CCryptoSession::_DecryptLocked(const BYTE* iv, const BYTE* in, int inLength, BYTE* out,
                                       int* outLength)
{
    if (!m_keyed) return E_UNEXPECTED;
    int n = 0, last = 0;
    // DecryptFinal checks and strips the padding, so a wrong key or damaged block fails here.
    if (!EVP_DecryptInit_ex(m_receive.cipher, nullptr, nullptr, nullptr, iv) ||
        !EVP_DecryptUpdate(m_receive.cipher, out, &n, in, inLength) ||
        !EVP_DecryptFinal_ex(m_receive.cipher, out + n, &last))
        return OpenSSLFailure("packet decryption");
    *outLength = n + last;
    return S_OK;
}

HRESULT CCryptoSession::_MacLocked(EVP_MAC_CTX* mac, const void* data, size_t length, BYTE* out)
{
    // EVP_MAC_final writes at most MAC_LENGTH bytes, and any other output size counts as failure,
    // so the MAC field is always fully written.
    size_t n = 0;
    // A NULL key re-initialises the context with the key it already holds.
    if (!EVP_MAC_init(mac, nullptr, 0, nullptr) ||
        !EVP_MAC_update(mac, static_cast<const unsigned char*>(data), length) ||
        !EVP_MAC_final(mac, out, &n, MAC_LENGTH) || n != MAC_LENGTH)
        return OpenSSLFailure("HMAC");
    return S_OK;
}

HRESULT CCryptoSession::Encrypt(const char* in, int inLength, char* out, int* outLength, BYTE* iv)
{
    // An inLength of 0 is allowed and yields one block of padding; iv receives the IV used, which
    // the caller must send along.
    if (inLength < 0 || (in == nullptr && inLength > 0) || out == nullptr || outLength == nullptr ||
        iv == nullptr)
        return E_INVALIDARG;
    std::lock_guard lock(m_send.lock);
    return _EncryptLocked(reinterpret_cast<const BYTE*>(in), inLength, reinterpret_cast<BYTE*>(out),
                          outLength, iv);
}

HRESULT CCryptoSession::Decrypt(const char* iv, int ivLength, const char* in, int inLength,
                                char* out, int* outLength)
{
    // The IV must be exactly IV_LENGTH bytes and the ciphertext non-empty.
    if (iv == nullptr || ivLength != IV_LENGTH || in == nullptr || inLength <= 0 ||
        out == nullptr || outLength == nullptr)
        return E_INVALIDARG;
    std::lock_guard lock(m_receive.lock);
    return _DecryptLocked(reinterpret_cast<const BYTE*>(iv), reinterpret_cast<const BYTE*>(in),
                          inLength, reinterpret_cast<BYTE*>(out), outLength);
}

HRESULT CCryptoSession::ComputeHMAC(const void* data, int length, void* mac, int* macLength)
{
    if (length < 0 || (data == nullptr && length > 0) || mac == nullptr || macLength == nullptr)
        return E_INVALIDARG;
    // The send direction's HMAC context is used, under the send lock, because EncryptPayload
    // shares it.
    std::lock_guard lock(m_send.lock);
    if (!m_keyed) return E_UNEXPECTED;
    HRESULT hr = _MacLocked(m_send.mac, data, static_cast<size_t>(length), static_cast<BYTE*>(mac));
    if (SUCCEEDED(hr)) *macLength = MAC_LENGTH;
    return hr;
}

// The first two arguments are ignored; the MAC is recomputed with the receive context and compared
// in constant time.
HRESULT CCryptoSession::VerifyHMAC(const char*, int, const void* data, int length, const char* mac,
                                   int* macLength)
{
    if (length < 0 || (data == nullptr && length > 0) || mac == nullptr || macLength == nullptr)
        return E_INVALIDARG;
    // A MAC of any length other than MAC_LENGTH fails before the lock is taken.
    if (*macLength != MAC_LENGTH) return E_FAIL;
    BYTE computed[MAC_LENGTH];
    std::lock_guard lock(m_receive.lock);
    if (!m_keyed) return E_UNEXPECTED;
    HRESULT hr = _MacLocked(m_receive.mac, data, static_cast<size_t>(length), computed);
    if (FAILED(hr)) return hr;
    return CRYPTO_memcmp(computed, mac, MAC_LENGTH) == 0 ? S_OK : E_FAIL;
}

HRESULT CCryptoSession::EncryptPayload(const BYTE* frame, DWORD length, BYTE* payload, DWORD size,
                                       DWORD* payloadLength)
{
    // The length cap keeps the frame length and its padded size within int for the cipher calls;
    // PayloadLength gives the size the output must have.
    if ((frame == nullptr && length > 0) || payload == nullptr || payloadLength == nullptr ||
        length > 0x7FFFFFF0u || size < PayloadLength(length))
        return E_INVALIDARG;
    // The send lock is held from the IV to the MAC, so concurrent senders neither share an IV nor
    // interleave on the MAC context.
    std::lock_guard lock(m_send.lock);
    BYTE* cipher = payload + 4;
    int c = 0;
    // The IV's place is known only once c is: encrypt with a local IV first.
    BYTE iv[IV_LENGTH];
    HRESULT hr = _EncryptLocked(frame, static_cast<int>(length), cipher, &c, iv);
    if (FAILED(hr)) return hr;
    BYTE* p = cipher + c;
    // Layout: ciphertext length, ciphertext, IV length, IV, a zero word, MAC length, MAC, each
    // length little-endian.
    PutLE32(payload, static_cast<DWORD>(c));
    PutLE32(p, IV_LENGTH);
    memcpy(p + 4, iv, IV_LENGTH);
    PutLE32(p + 4 + IV_LENGTH, 0);
    PutLE32(p + 8 + IV_LENGTH, MAC_LENGTH);
    // The MAC covers everything from the ciphertext length through the zero word, not the MAC
    // length field; for a 100-byte frame, c = 112 and covered = 4 + 112 + 8 + IV_LENGTH.
    size_t covered = static_cast<size_t>(p + 8 + IV_LENGTH - payload);
    hr = _MacLocked(m_send.mac, payload, covered, p + 12 + IV_LENGTH);
    if (FAILED(hr)) return hr;
    *payloadLength = static_cast<DWORD>(covered + 4 + MAC_LENGTH);
    return S_OK;
}

// Lengths, then the HMAC, then the decryption: a payload is looked at only
// after its HMAC proved it came from the peer. The caller holds the receive lock.
HRESULT CCryptoSession::_CheckAndDecrypt(const BYTE* payload, DWORD length, BYTE* frame,
                                         DWORD size, DWORD* frameLength)
{
    if (!m_keyed) return E_UNEXPECTED;
    // At least one cipher block beyond the fixed overhead, which also keeps length -
    // PAYLOAD_OVERHEAD below from wrapping.
    if (length < PAYLOAD_OVERHEAD + 16) {
        g_TraceLog.Trace("CCryptoSession: payload of %u bytes too short", length);
        // Malformed or unauthenticated payloads give S_FALSE, kept apart from failure codes that
        // mean the local crypto failed.
        return S_FALSE;
    }
    DWORD c = GetLE32(payload);
    // The stated length must be a non-zero multiple of the block size and must match the payload's
    // actual size exactly.
    if (c == 0 || c % 16 != 0 || c != length - PAYLOAD_OVERHEAD) {
        g_TraceLog.Trace("CCryptoSession: bad ciphertext length %u in %u bytes", c, length);
        return S_FALSE;
    }
    const BYTE* p = payload + 4 + c;
    DWORD v = GetLE32(p);
    DWORD m = GetLE32(p + 8 + IV_LENGTH);
    // The zero word is covered by the HMAC but not compared; the MAC length field is not covered,
    // but must equal MAC_LENGTH here.
    if (v != IV_LENGTH || m != MAC_LENGTH) {
        g_TraceLog.Trace("CCryptoSession: bad IV length %u or MAC length %u", v, m);
        return S_FALSE;
    }
    // The caller's buffer must hold c bytes, the most the decrypted frame can be.
    if (size < c) return E_INVALIDARG;
    size_t covered = 4 + c + 8 + IV_LENGTH;
    BYTE computed[MAC_LENGTH];
    HRESULT hr = _MacLocked(m_receive.mac, payload, covered, computed);
    if (FAILED(hr)) return hr;
    // Constant-time comparison, so the time taken does not reveal how many leading MAC bytes
    // matched.
    if (CRYPTO_memcmp(computed, p + 12 + IV_LENGTH, MAC_LENGTH) != 0) {
        g_TraceLog.Trace("CCryptoSession: payload HMAC mismatch");
        return S_FALSE;
    }
    int n = 0;
    // The IV sits 4 bytes past p, after its length field.
    hr = _DecryptLocked(p + 4, payload + 4, static_cast<int>(c), frame, &n);
    if (FAILED(hr)) return hr;
    *frameLength = static_cast<DWORD>(n);
    return S_OK;
}

HRESULT CCryptoSession::DecryptPayload(const BYTE* payload, DWORD length, BYTE* frame, DWORD size,
                                       DWORD* frameLength)
{
    if (payload == nullptr || frame == nullptr || frameLength == nullptr) return E_INVALIDARG;
    std::lock_guard lock(m_receive.lock);
    return _CheckAndDecrypt(payload, length, frame, size, frameLength);
}

HRESULT CCryptoSession::DecryptCompressedPayload(const BYTE* payload, DWORD length, BYTE* frame,
                                                 DWORD size, DWORD* frameLength)
{
    if (payload == nullptr || frame == nullptr || frameLength == nullptr) return E_INVALIDARG;
    static std::once_flag lzoReady;
    // lzo_init runs once per process, before the first decompression on any thread.
    std::call_once(lzoReady, [] { lzo_init(); });
    std::lock_guard lock(m_receive.lock);
    DWORD packed = 0;
    // The frame is decrypted into the receive side's scratch buffer, guarded by the receive lock;
    // S_FALSE and errors are passed straight back.
    HRESULT hr = _CheckAndDecrypt(payload, length, m_receive.scratch, sizeof m_receive.scratch, &packed);
    if (hr != S_OK) return hr;
    // n carries the capacity of frame in and the decompressed length out; the safe decompressor
    // fails rather than writing past it.
    lzo_uint n = size;
    int rc = lzo1x_decompress_safe(m_receive.scratch, packed, frame, &n, nullptr);
    // Only the bytes written are wiped; the rest of scratch was wiped when earlier frames were
    // done with it.
    OPENSSL_cleanse(m_receive.scratch, packed);
    if (rc != LZO_E_OK) {
        g_TraceLog.Trace("CCryptoSession: compressed frame does not decompress (%d)", rc);
        return S_FALSE;
    }
    *frameLength = static_cast<DWORD>(n);
    return S_OK;
}

// ---- signatures -----------------------------------------------------------------------

HRESULT CCryptoSession::RSASignWithPriKey(const char* key, int keyLength, const void* data,
                                          int length, char* sig, int* sigLength)
{
    // *sigLength gives the room in sig on entry and the signature length on return.
    if (sig == nullptr || sigLength == nullptr || *sigLength <= 0) return E_INVALIDARG;
    BYTE digest[SHA1_LENGTH];
    PkeyPtr pkey = KeyAndDigest(key, keyLength, true, data, length, digest);
    // A key that does not decode or a digest that fails both give E_FAIL, while bad output
    // arguments give E_INVALIDARG.
    if (!pkey) return E_FAIL;
    PkeyCtxPtr ctx = RSAContext(pkey.get(), EVP_PKEY_sign_init, true);
    size_t n = static_cast<size_t>(*sigLength);
    if (!ctx || EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig), &n, digest,
                              SHA1_LENGTH) <= 0) {
        ERR_clear_error();
        return E_FAIL;
    }
    *sigLength = static_cast<int>(n);
    return S_OK;
}

HRESULT CCryptoSession::RSAVeriWithPubKey(const char* key, int keyLength, const void* data,
                                          int length, const char* sig, int* sigLength)
{
    // Every bad input gives E_FAIL here, not E_INVALIDARG, so callers see a single outcome: not
    // verified.
    if (sig == nullptr || sigLength == nullptr || *sigLength <= 0) return E_FAIL;
    BYTE digest[SHA1_LENGTH];
    PkeyPtr pkey = KeyAndDigest(key, keyLength, false, data, length, digest);
    if (!pkey) return E_FAIL;
    PkeyCtxPtr ctx = RSAContext(pkey.get(), EVP_PKEY_verify_init, true);
    int ok = ctx ? EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig),
                                   static_cast<size_t>(*sigLength), digest, SHA1_LENGTH)
                 : 0;
    ERR_clear_error();
    // EVP_PKEY_verify returns 1 only for a valid signature; 0 and negative values both count as
    // failure.
    return ok == 1 ? S_OK : E_FAIL;
}

HRESULT CCryptoSession::RSASignWithPubKey(const char* key, int keyLength, const void* data,
                                          int length, char* sig, int* sigLength)
{
    if (sig == nullptr || sigLength == nullptr || *sigLength <= 0) return E_INVALIDARG;
    BYTE digest[SHA1_LENGTH];
    PkeyPtr pkey = KeyAndDigest(key, keyLength, false, data, length, digest);
    if (!pkey) return E_FAIL;
    // The 20-byte digest is encrypted with the public key under PKCS#1 v1.5 encryption padding,
    // which is randomised, so each call gives different bytes; RSAVeriWithPriKey undoes it.
    PkeyCtxPtr ctx = RSAContext(pkey.get(), EVP_PKEY_encrypt_init, false);
    size_t n = static_cast<size_t>(*sigLength);
    if (!ctx || EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(sig), &n, digest,
                                 SHA1_LENGTH) <= 0 ||
        n == 0) {
        ERR_clear_error();
        return E_FAIL;
    }
    *sigLength = static_cast<int>(n);
    return S_OK;
}

HRESULT CCryptoSession::RSAVeriWithPriKey(const char* key, int keyLength, const void* data,
                                          int length, const char* sig, int* sigLength)
{
    if (sig == nullptr || sigLength == nullptr || *sigLength <= 0) return E_FAIL;
    BYTE digest[SHA1_LENGTH];
    PkeyPtr pkey = KeyAndDigest(key, keyLength, true, data, length, digest);
    if (!pkey) return E_FAIL;
    g_TraceLog.Trace("RSAVeriWithPriKey Digest passed");
    PkeyCtxPtr ctx = RSAContext(pkey.get(), EVP_PKEY_decrypt_init, false);
    // Room for one block of the largest key DecodeRSAKey accepts.
    BYTE plain[MAX_PEER_RSA_BITS / 8];
    size_t n = sizeof plain;
    if (!ctx || EVP_PKEY_decrypt(ctx.get(), plain, &n, reinterpret_cast<const unsigned char*>(sig),
                                 static_cast<size_t>(*sigLength)) <= 0 ||
        n == 0) {
        ERR_clear_error();
        g_TraceLog.Trace("RSAVeriWithPriKey RSADecrypt failed");
        return E_FAIL;
    }
    g_TraceLog.Trace("RSAVeriWithPriKey RSADecrypt passed");
    // The decrypted block must be exactly the 20-byte digest and match it; the comparison is
    // constant-time, and on a mismatch both values are dumped to the verbose trace.
    if (n != SHA1_LENGTH || CRYPTO_memcmp(plain, digest, SHA1_LENGTH) != 0) {
        g_TraceLog.Trace("RSAVeriWithPriKey Verify failed");
        g_TraceLog.TraceDump(TRACE_FLOW_VERBOSE, digest, SHA1_LENGTH);
        g_TraceLog.TraceDump(TRACE_FLOW_VERBOSE, plain, static_cast<DWORD>(n));
        return E_FAIL;
    }
    return S_OK;
}
