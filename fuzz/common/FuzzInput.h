// Takes a fuzz input apart: a few leading bytes steer the run (which parser,
// where to cut), the rest is the hostile data. Reading past the end gives zeros,
// so every input, however short, is a valid run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CFuzzInput {
public:
    CFuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // The rest of the input.
    const uint8_t* Rest() const { return m_data + m_at; }
    size_t RestSize() const { return m_size - m_at; }
    std::string RestString() const { return std::string(reinterpret_cast<const char*>(Rest()), RestSize()); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Cuts [data, data + size) into pieces of 1..limit bytes, the lengths drawn
// from seed, and calls take(piece, length) for each until it returns false.
template <class Take>
void ForEachPiece(const uint8_t* data, size_t size, unsigned seed, size_t limit, Take take)
{
    size_t at = 0;
    unsigned cut = seed ? seed : 1;
    while (at < size) {
        size_t n = cut % limit + 1;
        if (n > size - at) n = size - at;
        if (!take(data + at, n)) return;
        at += n;
        cut = cut * 31 + 7;
    }
}

// A file of the given bytes in a private scratch folder (created once per
// process, in memory where /dev/shm exists); returns its path.
std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size);
// Replaces the file at path with the given bytes.
void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size);
// The scratch folder itself.
const std::string& ScratchFolder();

// Lays an empty tmpfs over the fixed install folder in a mount namespace of
// this process alone (the machine's folder is never touched), once. False when
// that cannot be done (not root, or threads already running): the caller then
// leaves out what reads the install folder.
bool EnterPrivateInstallRoot();
// The install folder's path.
extern const char* const kFuzzInstallFolder;
