// Frame encoding of every tunnel: outbound on the TAP reader thread, inbound
// on the transport's receive thread. The frame is copied once on the way out
// (into the packet buffer, or compressed into the thread's work buffer first)
// and read in place on the way in.
#include "Tunnel.h"

#include <lzo/lzo1x.h>

#include <new>

#include "NetData.h"
#include "PeerData.h"
#include "PeerMgr.h"
#include "ProtTypes.h"
#include "RoutedNotification.h"
#include "ThreadEnd.h"
#include "TraceLog.h"

namespace {

// LZO1X-1's worst case for the largest frame a reader delivers:
// 2048 + 2048 / 16 + 64 + 3 = 2243, rounded up.
constexpr DWORD PACK_BUFFER_SIZE = 2304;

// One thread's buffers: the compressor's dictionary, the compressed frame and
// the decompressed frame.
struct CFrameWork {
    lzo_align_t dictionary[(LZO1X_1_MEM_COMPRESS + sizeof(lzo_align_t) - 1) / sizeof(lzo_align_t)];
    BYTE packed[PACK_BUFFER_SIZE];
    BYTE unpacked[TUNNEL_MAX_FRAME];
};

thread_local CFrameWork* t_work = nullptr;

void ReleaseWork(void* work)
{
    t_work = nullptr;
    delete static_cast<CFrameWork*>(work);
}

// This thread's buffers, made on its first frame; null without memory for
// them or for their release at the thread's end (the frame then goes as it
// is, or is dropped).
CFrameWork* ThreadWork()
{
    if (t_work) return t_work;
    static const bool lzoReady = lzo_init() == LZO_E_OK;
    static CThreadEndKey workEnd(ReleaseWork);
    if (lzoReady) t_work = static_cast<CFrameWork*>(workEnd.Keep(new (std::nothrow) CFrameWork));
    return t_work;
}

} // namespace

const BYTE* CompressFrame(const BYTE* frame, DWORD length, DWORD* packed)
{
    // Frames beyond the worst case of the buffer are not compressed.
    if (!frame || length == 0 || length > TUNNEL_MAX_FRAME) return nullptr;
    CFrameWork* work = ThreadWork();
    if (!work) return nullptr;
    lzo_uint size = 0;
    if (lzo1x_1_compress(frame, length, work->packed, &size, work->dictionary) != LZO_E_OK || size >= length)
        return nullptr;
    *packed = static_cast<DWORD>(size);
    return work->packed;
}

const BYTE* DecompressFrame(const BYTE* data, DWORD length, DWORD* unpacked)
{
    CFrameWork* work = ThreadWork();
    if (!work || !data) return nullptr;
    lzo_uint size = TUNNEL_MAX_FRAME;
    int rc = lzo1x_decompress_safe(data, length, work->unpacked, &size, nullptr);
    if (rc != LZO_E_OK) {
        TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "Compressed frame of %u bytes dropped (LZO %d)", length, rc);
        return nullptr;
    }
    *unpacked = static_cast<DWORD>(size);
    return work->unpacked;
}

// ---- CTunnel ----------------------------------------------------------------------

CTunnel::~CTunnel()
{
    if (m_callback) m_callback->Release();
}

ULONG CTunnel::AddRef()
{
    return m_refs.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG CTunnel::Release()
{
    ULONG refs = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (refs == 0) delete this;
    return refs;
}

HRESULT CTunnel::Initialize(DWORD flags, DWORD hostVip, DWORD peerVip, ITunnelCallback* callback)
{
    if (!callback) return E_INVALIDARG;
    callback->AddRef();
    ITunnelCallback* previous;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        m_flags = flags;
        m_hostVip = hostVip;
        m_peerVip = peerVip;
        previous = m_callback;
        m_callback = callback;
    }
    if (previous) previous->Release();
    return S_OK;
}

HRESULT CTunnel::RelayPacket(CNetData* packet)
{
    BYTE* wire = packet ? packet->GetBuffer() : nullptr;
    if (!wire) return E_INVALIDARG;
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    if (!mgr) return E_UNEXPECTED;
    return mgr->SendRoutedMessage(m_peerVip, CRoutedNotificationHeader::ROUTED_TUNNEL_PACKET, wire,
                                  packet->Length + NETDATA_HEADER_SIZE);
}

ITunnelCallback* CTunnel::TakeCallback(bool clear)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    ITunnelCallback* callback = m_callback;
    if (clear)
        m_callback = nullptr;
    else if (callback)
        callback->AddRef();
    return callback;
}

// ---- outbound: TAP reader thread ----------------------------------------------------

HRESULT CTunnel::OnHostMessage(BYTE* frame, DWORD length)
{
    if (m_flags & TUNNEL_FLAG_COMPRESS) return SendCompressedData(frame, length);
    if (m_flags & TUNNEL_FLAG_ENCRYPT) return SendEncryptedData(frame, length, CPeerData::KIND_ENCRYPTED);
    if (m_flags & TUNNEL_FLAG_COMPRESS_ENCRYPT) return SendCompressedEncryptedData(frame, length);
    return SendPlainData(frame, length);
}

HRESULT CTunnel::SendPlainData(BYTE* frame, DWORD length)
{
    return SendPeerData(CPeerData::KIND_PLAIN, frame, length);
}

HRESULT CTunnel::SendCompressedData(BYTE* frame, DWORD length)
{
    DWORD packed = 0;
    const BYTE* data = CompressFrame(frame, length, &packed);
    if (!data) return SendPlainData(frame, length);
    return SendPeerData(CPeerData::KIND_COMPRESSED, data, packed);
}

HRESULT CTunnel::SendCompressedEncryptedData(BYTE* frame, DWORD length)
{
    DWORD packed = 0;
    const BYTE* data = CompressFrame(frame, length, &packed);
    if (!data) return SendEncryptedData(frame, length, CPeerData::KIND_ENCRYPTED);
    return SendEncryptedData(const_cast<BYTE*>(data), packed, CPeerData::KIND_COMPRESSED_ENCRYPTED);
}

HRESULT CTunnel::SendPeerData(BYTE type, const BYTE* data, DWORD length)
{
    CNetData packet;
    HRESULT hr = CPeerData::PackFrame(&packet, type, data, length);
    if (FAILED(hr)) {
        TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "Frame of %u bytes to 0x%x not sent (hr=0x%x)", length, m_peerVip,
                      static_cast<unsigned>(hr));
        return hr;
    }
    return SendMsgData(&packet);
}

// ---- inbound: the transport's receive thread ------------------------------------------

HRESULT CTunnel::OnPeerData(CNetData* packet)
{
    BYTE* wire = packet ? packet->GetBuffer() : nullptr;
    if (!wire) return E_INVALIDARG;
    return OnPeerPayload(wire + NETDATA_HEADER_SIZE, packet->Length);
}

HRESULT CTunnel::OnPeerPayload(const BYTE* payload, DWORD size)
{
    BYTE type = 0;
    const BYTE* data = nullptr;
    DWORD length = 0;
    if (!payload || !CPeerData::ReadFrame(payload, size, &type, &data, &length)) {
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "Peer data of %u bytes from 0x%x dropped: shorter than it states", size,
                      m_peerVip);
        return E_INVALIDARG;
    }
    // The receivers take a writable frame by their interface; none writes to it.
    BYTE* frame = const_cast<BYTE*>(data);
    switch (type) {
    case CPeerData::KIND_PLAIN:
        return ReceivedPlainData(frame, length);
    case CPeerData::KIND_ENCRYPTED:
        return ReceivedEncryptedData(frame, length, CPeerData::KIND_ENCRYPTED);
    case CPeerData::KIND_COMPRESSED:
        return ReceivedCompressedData(frame, length);
    case CPeerData::KIND_COMPRESSED_ENCRYPTED:
        TRACE_LIMITED(TraceD, TRACE_FLOW_VERBOSE, "HRESULT CTunnel::ReceivedCompressedEncryptedData(BYTE*, DWORD)");
        return ReceivedEncryptedData(frame, length, CPeerData::KIND_COMPRESSED_ENCRYPTED);
    default:
        return S_OK; // a type this side does not know: ignored
    }
}

HRESULT CTunnel::ReceivedPlainData(BYTE* frame, DWORD length)
{
    ITunnelCallback* callback = TakeCallback(false);
    if (!callback) return S_OK;
    HRESULT hr = callback->OnPeerMessage(frame, length);
    callback->Release();
    return hr;
}

HRESULT CTunnel::ReceivedCompressedData(BYTE* data, DWORD length)
{
    DWORD size = 0;
    const BYTE* frame = DecompressFrame(data, length, &size);
    if (!frame) return E_FAIL;
    return ReceivedPlainData(const_cast<BYTE*>(frame), size);
}
