// Proxy.xml credential scrambler (see StreamXOR256.h). Byte arithmetic is
// modulo 256 throughout; every state advances exactly once per byte in both
// directions, so the backward transform retraces the forward one.
#include "StreamXOR256.h"

#include <openssl/crypto.h>

CStreamXOR256_1::~CStreamXOR256_1()
{
    if (!m_states.empty()) OPENSSL_cleanse(m_states.data(), m_states.size() * sizeof(uint32_t));
    m_feedback = 0;
}

void CStreamXOR256_1::SetKey(const std::string& key)
{
    // Characters past MAX_KEY are dropped, so keys that share their first MAX_KEY characters give
    // the same states.
    size_t n = key.size() < MAX_KEY ? key.size() : MAX_KEY;
    if (!m_states.empty()) OPENSSL_cleanse(m_states.data(), m_states.size() * sizeof(uint32_t));
    // One state per character pair, rounded up: a 5-character key gives 3 states; an empty key
    // gives none and leaves the scrambler unkeyed, so every transform returns FALSE.
    m_states.assign(n / 2 + n % 2, 0);
    // Characters count as signed bytes, as the stored files were made.
    uint32_t h = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        int32_t c0 = static_cast<int8_t>(key[i]);
        int32_t c1 = static_cast<int8_t>(key[i + 1]);
        // Each state holds the running total of all pairs so far: for "AB", h = 66 + 256 * 67 =
        // 17218; a byte such as 0xE9 counts as -23 and adds -22.
        h += static_cast<uint32_t>(c0 + 1) + 256u * static_cast<uint32_t>(c1 + 1);
        m_states[i / 2] = h;
    }
    if (n % 2 != 0) {
        int32_t c = static_cast<int8_t>(key[n - 1]);
        h += static_cast<uint32_t>(c + 1);
        m_states.back() = h;
    }
    m_feedback = 0;
}

BOOL CStreamXOR256_1::Encrypt(const char* in, BYTE* out, int length)
{
    if (m_states.empty() || in == nullptr || out == nullptr || length == 0) return FALSE;
    const size_t count = m_states.size();
    for (int k = 0; k < length; ++k) {
        uint8_t p = static_cast<uint8_t>(in[k]);
        uint8_t a = Step(0);
        // The first layer mixes in the previous plaintext byte, so a changed byte also changes the
        // next output; each further state adds a c + (x ^ c) layer.
        uint8_t x = static_cast<uint8_t>(a + (a ^ p ^ m_feedback));
        for (size_t j = 1; j < count; ++j) {
            uint8_t c = Step(j);
            x = static_cast<uint8_t>(c + (x ^ c));
        }
        out[k] = x;
        m_feedback = p;
    }
    return TRUE;
}

BOOL CStreamXOR256_1::Decrypt(const char* in, char* out, int length)
{
    if (m_states.empty() || in == nullptr || out == nullptr || length == 0) return FALSE;
    const size_t count = m_states.size();
    for (int k = 0; k < length; ++k) {
        uint8_t x = static_cast<uint8_t>(in[k]);
        // Layers come off from the last state back to state 1, with (x - c) ^ c undoing c + (x ^
        // c); each state still steps once per byte, so it matches Encrypt.
        for (size_t j = count - 1; j >= 1; --j) {
            uint8_t c = Step(j);
            x = static_cast<uint8_t>(c ^ static_cast<uint8_t>(x - c));
        }
        uint8_t a = Step(0);
        uint8_t p = static_cast<uint8_t>(a ^ m_feedback ^ static_cast<uint8_t>(x - a));
        out[k] = static_cast<char>(p);
        m_feedback = p;
    }
    return TRUE;
}

BOOL CStreamXOR256_1::Encrypt(const std::string& in, std::string& out)
{
    if (m_states.empty()) return FALSE;
    out.resize(in.size());
    // Empty input ends here with an empty out and TRUE, because the pointer overload refuses a
    // length of 0.
    if (in.empty()) return TRUE;
    return Encrypt(in.data(), reinterpret_cast<BYTE*>(out.data()), static_cast<int>(in.size()));
}

BOOL CStreamXOR256_1::Decrypt(const std::string& in, std::string& out)
{
    if (m_states.empty()) return FALSE;
    out.resize(in.size());
    if (in.empty()) return TRUE;
    return Decrypt(in.data(), out.data(), static_cast<int>(in.size()));
}
