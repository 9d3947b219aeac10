// Readers of the direct tunnel's control messages (server link's receive
// thread): each message is unpacked, its sender checked, and a signed block's
// lengths checked against the bytes that arrived, before the tunnel acts on it.
#include "TunnelControl.h"

#include <cstring>

#include "NetData.h"
#include "ProtTypes.h"
#include "Result.h"
#include "TraceLog.h"

namespace {

// Reads the word in little-endian order, whatever the host's byte order; the caller makes sure
// four bytes are there.
DWORD GetLE32(const BYTE* p)
{
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

void PutLE32(BYTE* p, DWORD v)
{
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}

bool IsControl(CNetData* packet, BYTE mt)
{
    return packet && packet->Pt == PT_COMPUTER && packet->Mt == mt;
}

} // namespace

DWORD PeekControlStep(CNetData* packet)
{
    BYTE* wire = packet ? packet->GetBuffer() : nullptr;
    // A payload under four bytes has no first word, so the 0xFFFFFFFF marker is returned instead
    // of reading past it.
    if (!wire || packet->Length < 4) return 0xFFFFFFFFu;
    return GetLE32(wire + NETDATA_HEADER_SIZE);
}

HRESULT ReadSwitchChannel(CNetData* packet, DWORD peerVip, CSwitchChannel* out)
{
    CSwitchChannel message;
    // The message is unpacked into a local copy and copied to out only after the address check
    // passes.
    if (!out || !IsControl(packet, MT_SWITCH_CHANNEL) || !packet->Unpack(&message)) {
        TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Failed to read netdata");
        return E_FAIL;
    }
    if (message.VirtualAddress != peerVip) {
        TRACE_LIMITED(TraceW, TRACE_FLOW, "Switch channel type %u names 0x%x, not the peer 0x%x", message.Type,
                      message.VirtualAddress, peerVip);
        return E_FAIL;
    }
    out->Type = message.Type;
    out->VirtualAddress = message.VirtualAddress;
    out->Status = message.Status;
    return S_OK;
}

HRESULT ReadHandShake(CNetData* packet, DWORD peerVip, CHandShake* out)
{
    if (!out || !IsControl(packet, MT_HANDSHAKE) || !packet->Unpack(out)) {
        TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Failed to read NetData");
        return E_FAIL;
    }
    if (out->VirtualAddress != peerVip) {
        TRACE_LIMITED(TraceW, TRACE_FLOW, "Key exchange step %u names 0x%x, not the peer 0x%x", out->Step,
                      out->VirtualAddress, peerVip);
        return E_FAIL;
    }
    return S_OK;
}

bool ReadSignedBlock(const BYTE* data, DWORD length, SIGNED_BLOCK* out)
{
    if (!data || !out || length < 4) return false;
    DWORD n = GetLE32(data);
    // 64-bit sums: n and s come from the peer and may be anything.
    if (static_cast<uint64_t>(n) + 12 > length) return false;
    DWORD s = GetLE32(data + 8 + n);
    // In the same example, with 16 bytes only s = 0 fits; any s above 0 is refused.
    if (static_cast<uint64_t>(n) + 12 + s > length) return false;
    out->Value = data + 4;
    out->ValueLength = n;
    // The signature covers the n word, the value and the zero word: 4 + n + 4 bytes.
    out->SignedLength = n + 8;
    out->Signature = data + 12 + n;
    out->SignatureLength = s;
    return true;
}

bool WriteSignedBlockValue(BYTE* block, DWORD room, const void* value, DWORD length)
{
    // Using >= means a value needing all of room is refused. With room 2048, a value of 2036 bytes
    // fails and 2035 leaves one byte for the signature.
    if (!block || (!value && length) || static_cast<uint64_t>(length) + 12 >= room) return false;
    PutLE32(block, length);
    if (length) memcpy(block + 4, value, length);
    PutLE32(block + 4 + length, 0);
    // s starts at 0 until FinishSignedBlock writes the real length.
    PutLE32(block + 8 + length, 0);
    return true;
}

DWORD FinishSignedBlock(BYTE* block, DWORD valueLength, DWORD signatureLength)
{
    PutLE32(block + 8 + valueLength, signatureLength);
    // For example, a 10-byte value with a 64-byte signature gives 10 + 12 + 64 = 86 bytes.
    return valueLength + 12 + signatureLength;
}
