// CPeerMgr: the process's one peer manager behind PeerModule (see there). It
// holds the state of the current connection; the peers and tunnels come later.
#pragma once

#include <atomic>
#include <mutex>

#include "PeerModule.h"
#include "StaticSingleton.h"

class CPeerMgr : public StaticSingleton<CPeerMgr> {
public:
    HRESULT Initialize(DWORD hostVip, CMiniVector<COMPUTERPROT_ACLENTRY>* acl, PFN_SEND_TO_SERVER sendToServer,
                       PFN_WRITE_TO_HOST writeToHost);
    void Uninitialize();
    BOOL IsPromisc() const { return m_promisc.load() ? TRUE : FALSE; }
    bool IsInitialized() const { return m_initialized.load(); }
    void HandleProtNetData(CNetData* packet);
    HRESULT SendFrame(DWORD dstVip, BYTE* frame, DWORD length);

private:
    friend class StaticSingleton<CPeerMgr>;
    CPeerMgr() = default;
    ~CPeerMgr() override = default;

    std::mutex m_lock; // guards the connection fields below
    DWORD m_hostVip = 0;
    CMiniVector<COMPUTERPROT_ACLENTRY>* m_acl = nullptr; // the server link's list; not owned
    PFN_SEND_TO_SERVER m_sendToServer = nullptr;
    PFN_WRITE_TO_HOST m_writeToHost = nullptr;
    DWORD m_streamMethod = 0;
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_promisc{false};
    std::atomic<DWORD> m_droppedPackets{0};
};
