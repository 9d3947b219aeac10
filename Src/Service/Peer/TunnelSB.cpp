// The relayed tunnel's transport: outbound frames (TAP reader thread) are
// packed in one step into a routed notification carrying their CPeerData
// packet and handed to the server link; inbound CPeerData packets (server
// link's receive thread) are read in place by the base.
#include "TunnelSB.h"

#include <new>

#include "NetData.h"
#include "PeerMgr.h"
#include "RoutedNotification.h"
#include "TraceLog.h"

HRESULT CTunnelSB::Create(DWORD flags, DWORD hostVip, DWORD peerVip, ITunnelCallback* callback, CTunnelSB** out)
{
    if (!out) return E_INVALIDARG;
    CTunnelSB* tunnel = new (std::nothrow) CTunnelSB();
    if (!tunnel) return E_OUTOFMEMORY;
    tunnel->AddRef();
    HRESULT hr = tunnel->Initialize(flags, hostVip, peerVip, callback);
    if (FAILED(hr)) {
        tunnel->Release();
        return hr;
    }
    *out = tunnel;
    return S_OK;
}

HRESULT CTunnelSB::SendPeerData(BYTE type, const BYTE* data, DWORD length)
{
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    if (!mgr) return E_UNEXPECTED;
    CRoutedNotificationHeader header;
    header.SourceAddress = m_hostVip;
    header.DestinationAddress = m_peerVip;
    header.RoutedType = CRoutedNotificationHeader::ROUTED_TUNNEL_PACKET;
    CNetData packet;
    HRESULT hr = CRoutedNotification::PackPeerFrame(&packet, header, type, data, length);
    if (FAILED(hr)) {
        // Relayed frames hold at most 1457 bytes; nothing is cut.
        g_TraceLog.TraceD(TRACE_FLOW_VERBOSE, "Frame of %u bytes to 0x%x not relayed (hr=0x%x)", length, m_peerVip,
                          static_cast<unsigned>(hr));
        return hr;
    }
    return mgr->SendToServer(&packet);
}

HRESULT CTunnelSB::SendMsgData(CNetData* packet)
{
    return SendUUNMsgData(packet);
}

HRESULT CTunnelSB::SendUUNMsgData(CNetData* packet)
{
    return RelayPacket(packet);
}

HRESULT CTunnelSB::OnUUNMsgData(CNetData* packet)
{
    // Encrypted types end in the base's ReceivedEncryptedData: E_NOTIMPL here.
    return OnPeerData(packet);
}

void CTunnelSB::OnClose(HRESULT)
{
    ITunnelCallback* callback = TakeCallback(true);
    if (callback) callback->Release();
}
