// A tiny byte builder for the protocol tests. It writes the wire primitives
// by hand (little-endian integers, count-prefixed strings), independently of
// CProtArchive, so expected payloads are not produced by the code under test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

class WireBytes {
public:
    WireBytes& u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    WireBytes& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    WireBytes& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    WireBytes& raw(const std::string& s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    WireBytes& raw(std::initializer_list<uint8_t> bytes)
    {
        b.insert(b.end(), bytes);
        return *this;
    }
    WireBytes& raw(const std::vector<uint8_t>& bytes)
    {
        b.insert(b.end(), bytes.begin(), bytes.end());
        return *this;
    }
    WireBytes& str(const std::string& s) { return u32(static_cast<uint32_t>(s.size())).raw(s); }
    std::string text() const { return std::string(b.begin(), b.end()); }

    std::vector<uint8_t> b;
};

// A whole packet built by the wire rules (sums computed with plain loops).
inline std::vector<uint8_t> MakeWirePacket(uint8_t pt, uint8_t mt, const std::vector<uint8_t>& payload,
                                           uint16_t seq = 0, uint16_t ack = 0, uint16_t cookie = 0)
{
    std::vector<uint8_t> p(40 + payload.size(), 0);
    std::copy(payload.begin(), payload.end(), p.begin() + 40);
    uint32_t len = static_cast<uint32_t>(payload.size());
    p[0] = 0xFE;
    p[2] = seq & 0xFF;
    p[3] = seq >> 8;
    p[4] = ack & 0xFF;
    p[5] = ack >> 8;
    for (int i = 0; i < 4; i++) p[8 + i] = (len >> (8 * i)) & 0xFF;
    p[12] = pt;
    p[13] = mt;
    p[14] = cookie & 0xFF;
    p[15] = cookie >> 8;
    unsigned body = 0;
    for (uint32_t i = 40; i < len; i++) body += payload[i - 40];
    p[16] = static_cast<uint8_t>(0u - body);
    unsigned head = 0;
    for (int i = 0; i < 40; i++) head += p[i];
    p[1] = static_cast<uint8_t>(0u - head);
    return p;
}

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
