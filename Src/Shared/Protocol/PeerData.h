// CPeerData (Pt 3, Mt 96): one tunnelled Ethernet frame, sent directly between
// peers or inside a CRoutedNotification through the server.
#pragma once

#include "ProtDataArea.h"
#include "ProtObject.h"

class CNetData;

class CPeerData : public CProtObject, public CProtDataArea {
public:
    // How Data is encoded; receivers ignore other values.
    enum : BYTE { KIND_PLAIN = 0, KIND_ENCRYPTED = 1, KIND_COMPRESSED = 2, KIND_COMPRESSED_ENCRYPTED = 4 };

    BYTE Kind = KIND_PLAIN;

    void Serialize(CProtArchive& archive) override;

    // The frame road: packs a CPeerData packet (Pt 3, Mt 96) straight from the
    // caller's bytes, without the message object; the wire bytes are those of
    // a filled CPeerData packed with CNetData::Pack. E_INVALIDARG above 1500.
    static HRESULT PackFrame(CNetData* packet, BYTE kind, const void* data, DWORD length);
    // The frame road in place: the bytes in front of a frame's data in its
    // packet (the 40-byte header, Kind, the data length).
    static constexpr DWORD FRAME_OVERHEAD = 40 + 3;
    // Completes the packet of a frame whose length data bytes the caller wrote
    // at wire + FRAME_OVERHEAD: the wire bytes PackFrame would give (Seq and
    // Ack 0). E_INVALIDARG above 1500.
    static HRESULT SealFrameInPlace(BYTE* wire, BYTE kind, DWORD length);
    // Reads a CPeerData payload in place: Kind and the data, which points
    // into the payload. False when the payload is too short or holds fewer
    // bytes than its DataLength states (or that is above 1500): unlike the
    // message object's load, a frame is never taken cut short.
    static bool ReadFrame(const BYTE* payload, DWORD size, BYTE* kind, const BYTE** data, DWORD* length);
};
