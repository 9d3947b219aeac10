// The direct tunnel's control messages as its peer sends them, relayed by the
// server: the switch channel (CSwitchChannel, Mt 98), the key-exchange steps
// (CHandShake, Mt 97) and the signed block that steps 4 to 7 carry. Readers
// only: every length is checked here before the tunnel looks at a byte, and
// every message must name the peer itself (both elections compare it).
//
// Signed block (little-endian words):
//     n | value (n) | 0 | s | signature (s)
// the signature covering the first n + 8 bytes.
//
// Threads: any; no state.
#pragma once

#include "HandShake.h"
#include "Result.h"
#include "SwitchChannel.h"
#include "Types.h"

class CNetData;

// Switch-channel types.
enum : DWORD {
    SC_NET_ACTIVATE = 0,
    SC_NET_ACTIVATE_ANSWER = 1,
    SC_NET_CONNECT_REQ = 2,
    SC_NET_CONNECT_DONE = 3,
    SC_VOTE = 4,
    SC_VOTE_ANSWER = 5,
    SC_NET_STATUS = 6,
    SC_NET_STATUS_ANSWER = 7,
    SC_NET_SWITCH_REQ = 8,
    SC_NET_SWITCH_DONE = 9,
    SC_NET_ERROR = 10,
};
constexpr DWORD NET_STATUS_DISCONNECTED = 0;
constexpr DWORD NET_STATUS_CONNECTED = 1;

// Key-exchange steps.
enum : DWORD {
    HS_VOTE = 0,
    HS_VOTE_ANSWER = 1,
    HS_RSA_KEY_LEADER = 2,
    HS_RSA_KEY_OTHER = 3,
    HS_SIGNED_RSA_KEY_LEADER = 4,
    HS_SIGNED_RSA_KEY_OTHER = 5,
    HS_SIGNED_DH_KEY_LEADER = 6,
    HS_SIGNED_DH_KEY_OTHER = 7,
    HS_KEY_EXCHANGE_DONE = 8,
};

// Room of the buffer a signed block is built in.
constexpr DWORD SIGNED_BLOCK_ROOM = 2048;

struct SIGNED_BLOCK {
    const BYTE* Value = nullptr; // n bytes
    DWORD ValueLength = 0;       // n
    DWORD SignedLength = 0;      // n + 8: the bytes the signature covers
    const BYTE* Signature = nullptr;
    DWORD SignatureLength = 0;   // s
};

// The step (Mt 97) or type (Mt 98) a control packet names: the first word of
// its payload, read without unpacking; 0xFFFFFFFF when there is none.
DWORD PeekControlStep(CNetData* packet);
// A Pt 3, Mt 98 packet from the peer: E_FAIL when it does not read or names
// another address than peerVip; out untouched then.
HRESULT ReadSwitchChannel(CNetData* packet, DWORD peerVip, CSwitchChannel* out);
// A Pt 3, Mt 97 packet from the peer, with the same rules.
HRESULT ReadHandShake(CNetData* packet, DWORD peerVip, CHandShake* out);
// A signed block within length bytes: false when n + 12 + s runs past them
// (computed without overflow) or a field is cut.
bool ReadSignedBlock(const BYTE* data, DWORD length, SIGNED_BLOCK* out);
// Writes n and the value, then the zero word and s = 0, into block (room
// bytes); the signature goes behind at SignedLength + 4. False when the value
// leaves no room for a signature.
bool WriteSignedBlockValue(BYTE* block, DWORD room, const void* value, DWORD length);
// Puts s behind the value and gives the whole block's length.
DWORD FinishSignedBlock(BYTE* block, DWORD valueLength, DWORD signatureLength);
