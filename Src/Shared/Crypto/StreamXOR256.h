// The byte-stream scrambler that keeps proxy credentials out of plain sight in
// Proxy.xml. It is not encryption: anyone with the key string (a Feature.ini
// setting) and this code reverses it. Both programs read and write the same
// file, so the key schedule, the generator constants and the byte transforms
// below are a stored format: changing any of them makes every saved
// credential read back as other text.
//
// One object per text: a scrambler is keyed once, used for one string and
// destroyed (its states and feedback carry over between calls). No shared
// state, so any thread may use its own scrambler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Types.h"

class IStreamMethod {
public:
    virtual ~IStreamMethod() = default;
    // Forward and backward transform of a whole string; FALSE when unkeyed.
    virtual BOOL Encrypt(const std::string& in, std::string& out) = 0;
    virtual BOOL Decrypt(const std::string& in, std::string& out) = 0;
};

class CStreamXOR256_1 final : public IStreamMethod {
public:
    // Generator: s = ((s * MULTIPLIER) mod 2^32) mod MODULUS, per state.
    static constexpr uint32_t MULTIPLIER = 16807u;
    static constexpr uint32_t MODULUS = 2147483647u;
    // Only the first MAX_KEY characters of a key string count.
    static constexpr size_t MAX_KEY = 217;

    CStreamXOR256_1() = default;
    ~CStreamXOR256_1() override;
    CStreamXOR256_1(const CStreamXOR256_1&) = delete;
    CStreamXOR256_1& operator=(const CStreamXOR256_1&) = delete;

    // Key schedule: one state per pair of key characters (and one for a last
    // single character), feedback 0. An empty key leaves the scrambler unkeyed.
    void SetKey(const std::string& key);
    size_t StateCount() const { return m_states.size(); }

    // length bytes from in to out. FALSE when unkeyed, a pointer is NULL or
    // length is 0; a negative length transforms nothing and gives TRUE.
    BOOL Encrypt(const char* in, BYTE* out, int length);
    BOOL Decrypt(const char* in, char* out, int length);

    BOOL Encrypt(const std::string& in, std::string& out) override;
    BOOL Decrypt(const std::string& in, std::string& out) override;

private:
    uint8_t Step(size_t i)
    {
        uint32_t s = static_cast<uint32_t>(m_states[i] * MULTIPLIER) % MODULUS;
        m_states[i] = s;
        return static_cast<uint8_t>(s);
    }

    BYTE m_feedback = 0;             // the last plaintext byte
    std::vector<uint32_t> m_states;  // generator states, wiped on destruction
};
