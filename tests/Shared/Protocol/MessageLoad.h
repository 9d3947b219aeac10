// The payload of a packed packet, and a message loaded from given payload
// bytes, for the message tests.
#pragma once

#include <cstdint>
#include <vector>

#include "EmptyRequest.h"
#include "NetData.h"

inline std::vector<uint8_t> PayloadOf(CNetData& p)
{
    const BYTE* b = p.GetBuffer();
    return b ? std::vector<uint8_t>(b + 40, b + 40 + p.Length) : std::vector<uint8_t>();
}

// An empty payload is carried by a packet of length 0 (Init takes no empty data).
template <class T>
bool LoadMessage(BYTE pt, const std::vector<uint8_t>& payload, T& msg)
{
    CNetData p;
    if (payload.empty()) {
        CEmptyRequest empty;
        p.Pack(pt, 0, &empty);
    } else {
        p.Init(pt, 0, payload.data(), static_cast<DWORD>(payload.size()));
    }
    return p.Unpack(&msg);
}
