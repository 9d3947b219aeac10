// CTunnel: the common base of the tunnels. Outbound (TAP reader thread) it
// turns a frame into one CPeerData (plain, LZO1X-1 compressed, encrypted, or
// compressed and encrypted, by the flags) and hands it to the derived tunnel's
// transport; inbound (the transport's receive thread) it reads a CPeerData in
// place, decompresses it into the thread's work buffer and gives the frame to
// the callback, the peer object.
//
// Work buffers belong to the calling thread (made once per thread on first
// use), so no frame allocates memory here.
//
// Threads: see ITunnel.h. The tunnel lock guards the callback pointer; the
// callback is AddRef'ed under it and called after it is released.
#pragma once

#include <atomic>
#include <mutex>

#include "ITunnel.h"

// Largest frame a receiver delivers after decompression.
constexpr DWORD TUNNEL_MAX_FRAME = 2048;

class CTunnel : public ITunnel {
public:
    // Reference counted with locked operations; deleted at 0.
    HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Initialize(DWORD flags, DWORD hostVip, DWORD peerVip, ITunnelCallback* callback) override;
    HRESULT OnHostMessage(BYTE* frame, DWORD length) override;
    HRESULT SendMsgData(CNetData*) override { return E_NOTIMPL; }
    HRESULT SendUUNMsgData(CNetData*) override { return E_NOTIMPL; }
    HRESULT OnUUNMsgData(CNetData*) override { return E_NOTIMPL; }
    HRESULT SendEncryptedData(BYTE*, DWORD, BYTE) override { return E_NOTIMPL; }
    HRESULT ReceivedEncryptedData(BYTE*, DWORD, BYTE) override { return E_NOTIMPL; }

    // One received CPeerData packet: E_INVALIDARG when it does not read, S_OK
    // for a type this side does not know, else the result of its step.
    HRESULT OnPeerData(CNetData* packet);
    // The same from the packet's payload, read in place.
    HRESULT OnPeerPayload(const BYTE* payload, DWORD size);

    DWORD GetFlags() const { return m_flags; }
    DWORD GetPeerVip() const { return m_peerVip; }

protected:
    CTunnel() = default;
    virtual ~CTunnel();

    HRESULT SendPlainData(BYTE* frame, DWORD length);
    HRESULT SendCompressedData(BYTE* frame, DWORD length);
    HRESULT SendCompressedEncryptedData(BYTE* frame, DWORD length);
    HRESULT ReceivedPlainData(BYTE* frame, DWORD length);
    HRESULT ReceivedCompressedData(BYTE* data, DWORD length);

    // Sends one CPeerData of this type. Here: packed as its own packet and
    // handed to SendMsgData; the relayed tunnel packs it straight into its
    // routed notification instead.
    virtual HRESULT SendPeerData(BYTE type, const BYTE* data, DWORD length);

    // One tunnel packet (its header and payload) to the peer relayed by the
    // server, as a routed notification of type 1.
    HRESULT RelayPacket(CNetData* packet);

    // The callback with a reference for the caller, or NULL; with clear the
    // field is emptied and its own reference handed over.
    ITunnelCallback* TakeCallback(bool clear);

    std::atomic<ULONG> m_refs{0};
    std::recursive_mutex m_lock; // guards m_callback (the direct tunnel guards more)
    ITunnelCallback* m_callback = nullptr;
    DWORD m_flags = 0;
    DWORD m_hostVip = 0;
    DWORD m_peerVip = 0;
};

// LZO1X-1 compression of a frame into the calling thread's work buffer: the
// compressed bytes when smaller than the frame, else NULL (then the frame is
// sent as it is). Exposed for the tests and benchmarks.
const BYTE* CompressFrame(const BYTE* frame, DWORD length, DWORD* packed);
// LZO1X decompression into the calling thread's work buffer, at most
// TUNNEL_MAX_FRAME bytes; NULL for input that does not decompress or whose
// output would not fit.
const BYTE* DecompressFrame(const BYTE* data, DWORD length, DWORD* unpacked);
