// Drives the peer manager's reader of the server's Pt 3 packets: the input's
// first byte is the Mt (99 routed notification, 100 broadcast, 101-107 the
// notifications, anything else), the rest the payload. Routed notifications
// reach the source's peer object, which reads its tunnel packets and nested
// packets in place. Frames that come through go to a write-to-host function
// that reads every byte, so a read past the data shows. The manager is host
// 10.0.0.1 of 10.0.0.0/24: a routed notification from any other address than
// a host of that subnet must leave no peer behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FeatureSettings.h"
#include "NetData.h"
#include "PeerMgr.h"

namespace {

HRESULT SendToServer(CNetData* packet)
{
    return packet->GetBuffer() ? S_OK : E_FAIL;
}

volatile BYTE g_sink;

HRESULT WriteToHost(BYTE* frame, DWORD length)
{
    BYTE sum = 0;
    for (DWORD i = 0; i < length; i++) sum += frame[i];
    g_sink = sum;
    return S_OK;
}

CPeerMgr* Manager()
{
    static CPeerMgr* mgr = [] {
        ResetFeatureSettings();
        SetFeatureP2P(FALSE);
        CPeerMgr* m = CPeerMgr::GetInstance();
        m->SetVirtualNetmask(0x00FFFFFF); // 255.255.255.0
        m->Initialize(0x0100000A, nullptr, SendToServer, WriteToHost);
        return m;
    }();
    return mgr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096) return 0;
    CPeerMgr* mgr = Manager();
    CNetData packet;
    if (size == 1 || FAILED(packet.Init(3, data[0], data + 1, static_cast<DWORD>(size - 1)))) return 0;
    mgr->HandleProtNetData(&packet);
    if (data[0] == 99 && size >= 5) {
        DWORD source;
        memcpy(&source, data + 1, sizeof source);
        if (!mgr->IsPeerAddress(source) && mgr->GetPeerCount() != 0) abort();
    }
    // Keep the map small across runs: peers made by this input go again.
    mgr->RemoveAllPeers();
    return 0;
}
