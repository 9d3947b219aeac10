// Drives the peer manager's reader of the server's Pt 3 packets: the input's
// first byte is the Mt (99 routed notification, 100 broadcast, 101-107 the
// notifications, anything else), the rest the payload. Routed notifications
// reach the source's peer object, which reads its tunnel packets and nested
// packets in place. Frames that come through go to a write-to-host function
// that reads every byte, so a read past the data shows. The manager is host
// 10.0.0.1 of 10.0.0.0/24, brought up afresh for every input:
// - a routed notification from any other address than a host of that subnet
//   must leave no peer behind;
// - an IPv4 frame that reaches the host is for 10.0.0.1, the subnet or a
//   group (10.0.0.255, 255.255.255.255, 224.0.0.0/4), whatever its Ethernet
//   destination;
// - a user the server named at a member's address (an open list, a logon or
//   a logoff) is the user of the peer made there again after every peer
//   went, even once that peer claimed another user.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "ComputerOpenNotificationNew.h"
#include "FeatureSettings.h"
#include "NetData.h"
#include "PeerMgr.h"
#include "PeerObj.h"
#include "RoutedNotification.h"
#include "UserACLUpdate.h"

namespace {

constexpr DWORD kHost = 0x0100000A; // 10.0.0.1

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
    if (length >= 34 && frame[12] == 0x08 && frame[13] == 0x00) {
        const BYTE* d = frame + 30;
        bool group = (d[0] & 0xF0) == 0xE0 || (d[0] == 255 && d[1] == 255 && d[2] == 255 && d[3] == 255) ||
                     (d[0] == 10 && d[1] == 0 && d[2] == 0 && d[3] == 255);
        bool ours = d[0] == 10 && d[1] == 0 && d[2] == 0 && d[3] == 1;
        if (!group && !ours) abort();
    }
    return S_OK;
}

CPeerMgr* Manager()
{
    static CPeerMgr* mgr = [] {
        ResetFeatureSettings();
        SetFeatureP2P(FALSE);
        CPeerMgr* m = CPeerMgr::GetInstance();
        m->SetVirtualNetmask(0x00FFFFFF); // 255.255.255.0
        return m;
    }();
    return mgr;
}

// The users the input, read as the server's message, names at members'
// addresses; a later naming of the same address wins.
std::map<DWORD, GUID> NamedUsers(CPeerMgr* mgr, CNetData& packet)
{
    std::map<DWORD, GUID> named;
    auto name = [&](const std::string& text, const GUID& user) {
        DWORD vip = CPeerMgr::PeerAddressFromText(text);
        if (mgr->IsPeerAddress(vip)) named[vip] = user;
    };
    if (packet.Mt == MT_COMPUTER_OPEN_NOTIFICATION_NEW) {
        CComputerOpenNotificationNew list;
        if (packet.Unpack(&list))
            for (COMPUTERPROT_OPENENTRY* e = list.OpenList.GetHead(); e; e = CMiniVector<COMPUTERPROT_OPENENTRY>::Next(e))
                name(e->ComputerAddress, e->UserId);
    } else if (packet.Mt == MT_USER_ACL_UPDATE) {
        CUserACLUpdate update;
        if (!packet.Unpack(&update)) return named;
        if (update.Action == CUserACLUpdate::ACTION_LOGGED_ON) name(update.PeerAddress, update.UserId);
        if (update.Action == CUserACLUpdate::ACTION_LOGGED_OFF) name(update.PeerAddress, GUID_NULL);
    }
    return named;
}

// Every peer goes (as when others take their places); each member named comes
// back claiming another user; its peer must run under the named one.
void CheckNamedUsersOutlivePeers(CPeerMgr* mgr, const std::map<DWORD, GUID>& named)
{
    mgr->RemoveAllPeers();
    for (const auto& [vip, user] : named) {
        CUserACLUpdate claim;
        claim.UserId = user;
        claim.UserId.Data1 ^= 0x5A5A5A5Au;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &vip, text, sizeof text);
        claim.PeerAddress = text;
        claim.Action = CUserACLUpdate::ACTION_SET_ACL;
        CNetData nested;
        if (FAILED(nested.Pack(PT_COMPUTER, MT_USER_ACL_UPDATE, &claim))) abort();
        CRoutedNotificationHeader header;
        header.SourceAddress = vip;
        header.DestinationAddress = kHost;
        header.RoutedType = 2;
        CNetData routed;
        if (FAILED(CRoutedNotification::PackData(&routed, header, nested.GetBuffer(),
                                                 NETDATA_HEADER_SIZE + nested.Length)))
            abort();
        mgr->HandleProtNetData(&routed);
        CPeerObj* peer = nullptr;
        if (FAILED(mgr->GetPeer(vip, &peer))) abort();
        bool kept = peer->GetPeerUserId() == user;
        peer->Release();
        if (!kept) abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096) return 0;
    CPeerMgr* mgr = Manager();
    CNetData packet;
    if (size == 1 || FAILED(packet.Init(3, data[0], data + 1, static_cast<DWORD>(size - 1)))) return 0;
    // Each input meets a manager just up: no peers and no users named.
    mgr->Initialize(kHost, nullptr, SendToServer, WriteToHost);
    mgr->HandleProtNetData(&packet);
    // An ACL list is read on its own thread: within this input, so that what
    // it does is this input's.
    if (!mgr->WaitAclListsRead(60000)) abort();
    if (data[0] == 99 && size >= 5) {
        DWORD source;
        memcpy(&source, data + 1, sizeof source);
        if (!mgr->IsPeerAddress(source) && mgr->GetPeerCount() != 0) abort();
    }
    CheckNamedUsersOutlivePeers(mgr, NamedUsers(mgr, packet));
    mgr->Uninitialize();
    return 0;
}
