// TLPHEADER: the 48-byte header in front of every chunk of the P2P transport,
// on every bridge. Twelve little-endian 32-bit words, packed field by field:
//
//   0 session id   4 blob id   8 offset (64)   16 total size (64)
//   24 payload length   28 flags   32 word A   36 word B   40 word C (64)
//
// Word A is the send time (data chunks, RAK) or the referenced blob id
// (control packets); word B the echoed send time (ACK) or an HRESULT (ERR);
// word C the blob size (ACK, ERR) or the requested offset (NAK). A NONCE
// carries the bridge's 16-byte setup token in bytes 32..47 instead, in the
// GUID's in-memory layout.
#pragma once

#include "Types.h"

constexpr size_t TLP_HEADER_SIZE = 48;

// Flags. A chunk without any control bit is a data chunk (flags 0 or
// TLP_DELIVER_PARTIAL).
constexpr DWORD TLP_NAK = 0x1;
constexpr DWORD TLP_ACK = 0x2;
constexpr DWORD TLP_RAK = 0x4;
constexpr DWORD TLP_CLOSE = 0x8;
constexpr DWORD TLP_DELIVER_PARTIAL = 0x20;
constexpr DWORD TLP_CAN = 0x40;
constexpr DWORD TLP_ERR = 0x80;
constexpr DWORD TLP_NONCE = 0x100;
constexpr DWORD TLP_CONTROL_BITS = TLP_NAK | TLP_ACK | TLP_RAK | TLP_CLOSE | TLP_CAN | TLP_ERR | TLP_NONCE;

struct TLPHEADER {
    static constexpr size_t kWireSize = TLP_HEADER_SIZE;

    DWORD sessionId;
    DWORD blobId;
    uint64_t offset;
    uint64_t size;
    DWORD payloadLength;
    DWORD flags;
    DWORD wordA;
    DWORD wordB;
    uint64_t wordC;
};

inline bool IsControlChunk(const TLPHEADER& h) { return (h.flags & TLP_CONTROL_BITS) != 0; }

inline DWORD LoadLe32(const BYTE* p)
{
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}
inline uint64_t LoadLe64(const BYTE* p) { return LoadLe32(p) | static_cast<uint64_t>(LoadLe32(p + 4)) << 32; }
inline void StoreLe32(BYTE* p, DWORD v)
{
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}
inline void StoreLe64(BYTE* p, uint64_t v)
{
    StoreLe32(p, static_cast<DWORD>(v));
    StoreLe32(p + 4, static_cast<DWORD>(v >> 32));
}

// 48 bytes each way. Inline: every chunk sent or received passes here, and
// the compiler turns the byte stores into plain word moves.
inline void PackTlpHeader(const TLPHEADER& h, BYTE* out)
{
    StoreLe32(out + 0, h.sessionId);
    StoreLe32(out + 4, h.blobId);
    StoreLe64(out + 8, h.offset);
    StoreLe64(out + 16, h.size);
    StoreLe32(out + 24, h.payloadLength);
    StoreLe32(out + 28, h.flags);
    StoreLe32(out + 32, h.wordA);
    StoreLe32(out + 36, h.wordB);
    StoreLe64(out + 40, h.wordC);
}

inline void UnpackTlpHeader(const BYTE* in, TLPHEADER* h)
{
    h->sessionId = LoadLe32(in + 0);
    h->blobId = LoadLe32(in + 4);
    h->offset = LoadLe64(in + 8);
    h->size = LoadLe64(in + 16);
    h->payloadLength = LoadLe32(in + 24);
    h->flags = LoadLe32(in + 28);
    h->wordA = LoadLe32(in + 32);
    h->wordB = LoadLe32(in + 36);
    h->wordC = LoadLe64(in + 40);
}

// The setup token of a NONCE, in words A, B and C.
void SetNonceToken(TLPHEADER* h, const GUID& token);
GUID GetNonceToken(const TLPHEADER& h);
