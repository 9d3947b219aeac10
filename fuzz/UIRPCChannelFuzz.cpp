// The local UI-RPC channel as both ends receive it: the bytes of the TCP stream
// through the receive queue, cut where the input says, and every packet through
// the service's handlers (sign-in, sign-out, forwarded request) and through what
// the console client loads (status change, answers and events with the packet
// they carry).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "EmptyRequest.h"
#include "FuzzInput.h"
#include "Result.h"
#include "MsgQueue.h"
#include "NetData.h"
#include "ProtTypes.h"
#include "UIRPCMessages.h"
#include "UIRPCServer.h"

namespace {

HRESULT SignIn(const std::string& user, const std::string& password, const std::string& domain)
{
    // The three texts come from one packet: together never more than it holds.
    if (user.size() + password.size() + domain.size() > NETDATA_MAX_LENGTH) abort();
    return S_OK;
}
void SignOut() {}
HRESULT GetServerInfo(SERVER_INFO*) { return S_OK; }
GUID GetLocalComputerId() { return GUID_NULL; }
std::string GetUserName() { return "fuzz-user"; }
void ReplaceUserPassword(const std::string& user, const std::string& password)
{
    if (user != GetUserName()) abort(); // always the user the request was made for
    if (password.empty() || password.size() > NETDATA_MAX_LENGTH) abort(); // only a non-empty one from the request
}

CUIRPCServer* Server()
{
    // Never initialised: no socket, no request queue; requests it would forward
    // are answered at once (to no client).
    static CUIRPCServer* server = [] {
        CUIRPCServer* s = CUIRPCServer::GetInstance();
        s->SetLink(
            UIRPC_SERVER_LINK{SignIn, SignOut, GetServerInfo, GetLocalComputerId, GetUserName, ReplaceUserPassword});
        return s;
    }();
    return server;
}

void ServiceTakes(CNetData& packet)
{
    if (packet.Pt != PT_UIRPC) return;
    switch (packet.Mt) {
    case MT_UIRPC_SIGN_IN: Server()->SignIn(&packet); break;
    case MT_UIRPC_SIGN_OUT: Server()->SignOut(&packet); break;
    case MT_UIRPC_SERVER_REQUEST: Server()->ForwardServerRequest(&packet); break;
    default: break;
    }
}

void ClientTakes(CNetData& packet)
{
    CUIRPCSignInStatusChange status;
    if (packet.Unpack(&status)) {
        CNetData again;
        again.Pack(PT_UIRPC, MT_UIRPC_SIGN_IN_STATUS_CHANGE, &status);
    }
    CProxiedNetData wrapped;
    if (packet.Unpack(&wrapped)) {
        wrapped.IsInnerSound();
        CNetData again;
        again.Pack(PT_UIRPC, MT_UIRPC_SERVER_RESPONSE, &wrapped);
    }
    CUIRPCSignIn signIn;
    packet.Unpack(&signIn);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFuzzInput in(data, size);
    unsigned seed = in.Byte();
    CMsgQueue queue(CMsgQueue::MAX_CHUNKS);
    ForEachPiece(in.Rest(), in.RestSize(), seed, 131, [&](const uint8_t* piece, size_t n) {
        if (FAILED(queue.Append(piece, static_cast<DWORD>(n)))) return false; // the channel drops such a peer
        CNetData packet;
        while (SUCCEEDED(queue.GetNextPacket(&packet))) {
            ServiceTakes(packet);
            ClientTakes(packet);
        }
        return true;
    });
    return 0;
}
