// Our side of the direct tunnel for the independent Python peer: the real
// peer manager and one real peer object, with a fake P2P device whose socket
// is the Python peer's connection. Everything else travels over one loopback
// TCP connection to the Python side, as messages [kind:1][length:4 LE][body]:
//   to us   1 a packet from the server (Mt 99) -> CPeerMgr::HandleProtNetData
//           3 a frame from our host -> CPeerMgr::SendHostMessage (then message
//             1124, if posted, runs here: this thread is also the main thread)
//           5 our P2P device connects -> IP2PDeviceCallback::OnConnect (it also
//             does by itself once the tunnel calls Connect)
//           6 status query; 9 quit
//   from us 2 a packet for the server; 4 a frame for our host; 7 the status
//           (state, attempt flag, direct tunnel present: one byte each);
//           8 the peer-socket port to connect to (TCP) or bound (UDP)
//   to us  10 (UDP) the Python peer's port: our datagram socket connects to it
// Arguments: control port, our address, the peer's address, socket type
// (1 TCP, 2 UDP), TunnelP2PTimerInterval, Compress (0 or 1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ComputerACLEntry.h"
#include "FakeP2PDevice.h"
#include "FeatureScope.h"
#include "NetData.h"
#include "PeerMgr.h"
#include "PeerModule.h"
#include "PeerObj.h"
#include "TunnelP2P.h"
#include "Window.h"

namespace {

int g_control = -1;
std::mutex g_sendLock;
int g_listen = -1;     // TCP: the Python peer connects here
int g_udp = -1;        // UDP: our end
FakeP2PDevice* g_device = nullptr;
bool g_connectPending = false; // our device found its bridge: reported after the current message

bool ReadAll(int fd, void* buffer, size_t size)
{
    BYTE* p = static_cast<BYTE*>(buffer);
    while (size) {
        ssize_t n = read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void Tell(BYTE kind, const void* body, DWORD size)
{
    BYTE head[5] = {kind, static_cast<BYTE>(size), static_cast<BYTE>(size >> 8), static_cast<BYTE>(size >> 16),
                    static_cast<BYTE>(size >> 24)};
    std::lock_guard<std::mutex> g(g_sendLock);
    if (write(g_control, head, 5) != 5) return;
    if (size && write(g_control, body, size) != static_cast<ssize_t>(size)) return;
}

HRESULT Send(CNetData* packet)
{
    Tell(2, packet->GetBuffer(), NETDATA_HEADER_SIZE + packet->Length);
    return S_OK;
}

HRESULT Write(BYTE* frame, DWORD length)
{
    Tell(4, frame, length);
    return S_OK;
}

SOCKET PeerSocket(int& type)
{
    type = g_udp >= 0 ? 2 : 1;
    if (g_udp >= 0) {
        int fd = g_udp;
        g_udp = -1;
        return fd;
    }
    // The Python peer connects before it asks for the switch; wait for it a little.
    pollfd p{g_listen, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return INVALID_SOCKET;
    int fd = accept(g_listen, nullptr, nullptr);
    return fd < 0 ? INVALID_SOCKET : fd;
}

HRESULT CreateDevice(DWORD, IP2PDeviceCallback* callback)
{
    if (g_device) g_device->Release();
    g_device = new FakeP2PDevice(callback, PeerSocket, [] { g_connectPending = true; });
    callback->OnDeviceCreated(g_device);
    return S_OK;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 7) {
        fprintf(stderr, "usage: %s port host peer type interval compress\n", argv[0]);
        return 2;
    }
    const DWORD host = inet_addr(argv[2]);
    const DWORD peerVip = inet_addr(argv[3]);
    const int type = atoi(argv[4]);
    FeatureScope features({{"P2P", "1"},
                           {"Encrypt", "1"},
                           {"Compress", argv[6]},
                           {"TunnelP2PTimerInterval", argv[5]},
                           {"TcpHeartBeat", "0"},
                           {"UdpHeartBeat", "0"}});

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    g_control = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(g_control, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;

    // The peer socket's address for the Python side.
    sockaddr_in mine{};
    mine.sin_family = AF_INET;
    mine.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof mine;
    int fd = socket(AF_INET, type == 2 ? SOCK_DGRAM : SOCK_STREAM, 0);
    bind(fd, reinterpret_cast<sockaddr*>(&mine), sizeof mine);
    getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &n);
    if (type == 2)
        g_udp = fd;
    else {
        listen(fd, 1);
        g_listen = fd;
    }
    uint16_t port = ntohs(mine.sin_port);
    Tell(8, &port, 2);

    CTunnelP2P::SetCreateDeviceFunction(CreateDevice);
    CProtList<COMPUTERPROT_ACLENTRY> acl;
    auto* e = new COMPUTERPROT_ACLENTRY();
    e->UserId = ACL_USER_EVERYONE;
    e->ACL = "<ACLEntry><Entry type=\"firewall\" status=\"off\"/></ACLEntry>";
    acl.PushBack(e);
    if (FAILED(PeerModule::Initialize(host, &acl, Send, Write))) return 4;
    CPeerMgr* mgr = CPeerMgr::PeekInstance();

    for (;;) {
        BYTE head[5];
        if (!ReadAll(g_control, head, 5)) break;
        DWORD size = head[1] | head[2] << 8 | head[3] << 16 | static_cast<DWORD>(head[4]) << 24;
        std::vector<BYTE> body(size);
        if (size && !ReadAll(g_control, body.data(), size)) break;
        if (head[0] == 9) break;
        switch (head[0]) {
        case 1: {
            CNetData packet;
            if (SUCCEEDED(packet.SetWire(body.data(), size))) mgr->HandleProtNetData(&packet);
            break;
        }
        case 3:
            mgr->SendHostMessage(peerVip, body.data(), size);
            PumpPendingMessages();
            break;
        case 5:
            g_connectPending = true;
            break;
        case 6: {
            CPeerObj* peer = nullptr;
            BYTE status[3] = {0, 0, 0};
            if (SUCCEEDED(mgr->GetPeer(peerVip, &peer))) {
                status[0] = static_cast<BYTE>(peer->GetState());
                status[1] = static_cast<BYTE>(peer->IsP2PAttempted());
                status[2] = static_cast<BYTE>(peer->HasDirectTunnel());
                peer->Release();
            }
            Tell(7, status, 3);
            break;
        }
        case 10: {
            if (size < 2) break;
            sockaddr_in to = mine;
            memcpy(&to.sin_port, body.data(), 2); // network order as sent
            if (g_udp >= 0) connect(g_udp, reinterpret_cast<sockaddr*>(&to), sizeof to);
            break;
        }
        default:
            break;
        }
        if (g_connectPending && g_device) { // the main thread's turn
            g_connectPending = false;
            if (IP2PDeviceCallback* c = g_device->TakeCallback()) {
                c->OnConnect();
                c->Release();
            }
        }
    }
    PeerModule::Uninitialize();
    PumpPendingMessages();
    CPeerMgr::ReleaseInstance();
    if (g_device) g_device->Release();
    CTunnelP2P::SetCreateDeviceFunction(nullptr);
    close(g_control);
    return 0;
}
