#include "PeerMgr.h"

#include "FeatureSettings.h"
#include "Result.h"
#include "TraceLog.h"

// ---- facade -----------------------------------------------------------------------

namespace PeerModule {

HRESULT Initialize(DWORD hostVip, CMiniVector<COMPUTERPROT_ACLENTRY>* acl, PFN_SEND_TO_SERVER sendToServer,
                   PFN_WRITE_TO_HOST writeToHost)
{
    return CPeerMgr::GetInstance()->Initialize(hostVip, acl, sendToServer, writeToHost);
}

void Uninitialize()
{
    if (CPeerMgr* mgr = CPeerMgr::PeekInstance()) mgr->Uninitialize();
}

BOOL IsPromisc()
{
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    return mgr ? mgr->IsPromisc() : FALSE;
}

void HandleProtNetData(CNetData* packet)
{
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    if (mgr && packet) mgr->HandleProtNetData(packet);
}

HRESULT SendHostMessage(DWORD dstVip, BYTE* frame, DWORD length)
{
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    return mgr ? mgr->SendFrame(dstVip, frame, length) : E_UNEXPECTED;
}

HRESULT SendHostMessagePromisc(DWORD dstIp, BYTE* frame, DWORD length)
{
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    return mgr ? mgr->SendFrame(dstIp, frame, length) : E_UNEXPECTED;
}

HRESULT SendBroadcastMessage(BYTE* frame, DWORD length)
{
    CPeerMgr* mgr = CPeerMgr::PeekInstance();
    return mgr ? mgr->SendFrame(0xFFFFFFFFu, frame, length) : E_UNEXPECTED;
}

} // namespace PeerModule

// ---- CPeerMgr ---------------------------------------------------------------------

HRESULT CPeerMgr::Initialize(DWORD hostVip, CMiniVector<COMPUTERPROT_ACLENTRY>* acl, PFN_SEND_TO_SERVER sendToServer,
                             PFN_WRITE_TO_HOST writeToHost)
{
    if (hostVip == 0xFFFFFFFFu || !sendToServer || !writeToHost) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(m_lock);
    m_hostVip = hostVip;
    m_acl = acl;
    m_sendToServer = sendToServer;
    m_writeToHost = writeToHost;
    m_streamMethod = GetStreamMethod();
    m_promisc = GetFeatureNetworkBridge() != FALSE;
    m_initialized = true;
    g_TraceLog.TraceI(TRACE_CAT_ALL, "Peer manager up: stream method 0x%x, %s network", m_streamMethod,
                      m_promisc ? "promiscuous" : "secure");
    return S_OK;
}

void CPeerMgr::Uninitialize()
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_initialized) return;
    m_initialized = false;
    m_acl = nullptr;
    m_sendToServer = nullptr;
    m_writeToHost = nullptr;
    g_TraceLog.TraceI(TRACE_CAT_ALL, "Peer manager down (%u server packets were not for a tunnel)",
                      m_droppedPackets.exchange(0));
}

void CPeerMgr::HandleProtNetData(CNetData* packet)
{
    // No tunnels in this build: peer traffic and notifications are dropped.
    m_droppedPackets++;
    g_TraceLog.TraceD(TRACE_CAT_ALL, "Peer manager: Pt %u Mt %u dropped (no tunnels)", packet->Pt, packet->Mt);
}

HRESULT CPeerMgr::SendFrame(DWORD, BYTE* frame, DWORD length)
{
    if (!m_initialized) return E_UNEXPECTED;
    if (!frame || length == 0) return E_INVALIDARG;
    return E_NOTIMPL;
}
