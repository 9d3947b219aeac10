// Framed links that record what reaches their owner, holders that close and
// release them, and helpers to build and read packets on raw sockets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "EmptyRequest.h"
#include "MsgQueue.h"
#include "NetTestUtil.h"
#include "StdTcpDevice.h"
#include "StdUdpDevice.h"
#include "TcpBase.h"
#include "UdpBase.h"

namespace nettest {

// "pt/mt/seq/ack/payload" of a packet, for comparisons.
inline std::string Describe(const CNetData& p, const BYTE* wire)
{
    std::string s = std::to_string(p.Pt) + "/" + std::to_string(p.Mt) + "/" + std::to_string(p.Seq) + "/" +
                    std::to_string(p.Ack);
    if (p.Length) s += "/" + std::string(reinterpret_cast<const char*>(wire + NETDATA_HEADER_SIZE), p.Length);
    return s;
}

// A packed packet with a text payload (or an empty one for "").
inline CNetData MakePacket(BYTE pt, BYTE mt, const std::string& payload = "")
{
    CNetData p;
    if (payload.empty()) {
        CEmptyRequest e;
        p.Pack(pt, mt, &e);
    } else {
        p.Init(pt, mt, payload.data(), static_cast<DWORD>(payload.size()));
    }
    return p;
}

// The wire bytes of a packet stamped with seq and ack.
inline std::string Wire(BYTE pt, BYTE mt, WORD seq, const std::string& payload = "", WORD ack = 0)
{
    CNetData p = MakePacket(pt, mt, payload);
    p.SetSeq(seq);
    p.SetAck(ack);
    return std::string(reinterpret_cast<const char*>(p.GetBuffer()), p.Length + NETDATA_HEADER_SIZE);
}

// Reads packets from a raw socket until n have come or time runs out.
inline std::vector<std::string> ReadPackets(int fd, size_t n, int timeoutMs = 5000)
{
    CMsgQueue q(CMsgQueue::MAX_CHUNKS);
    std::vector<std::string> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) != 1) break;
        char buf[65536];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        q.Append(reinterpret_cast<BYTE*>(buf), static_cast<DWORD>(r));
        CNetData pkt;
        while (SUCCEEDED(q.GetNextPacket(&pkt))) out.push_back(Describe(pkt, pkt.GetBuffer()));
    }
    return out;
}

template <class BASE>
class RecordingLink : public BASE {
public:
    explicit RecordingLink(std::shared_ptr<Events> ev) : m_ev(std::move(ev)) { this->AddRef(); }
    void SocketBase_OnConnect() { m_ev->Note([&] { ++m_ev->connects; }); }
    void SocketBase_OnNewMsg(CNetData* p) override
    {
        std::string d = Describe(*p, p->GetBuffer());
        m_ev->Note([&] { m_ev->packets.push_back(d); });
    }
    void SocketBase_OnClose(HRESULT hr) override
    {
        EXPECT_EQ(hr, S_OK);
        m_ev->Note([&] { ++m_ev->closes; });
    }

private:
    std::shared_ptr<Events> m_ev;
};

typedef RecordingLink<CTcpBase<CStdTcpDevice>> TestTcpLink;
typedef RecordingLink<CUdpBase<CStdUdpDevice>> TestUdpLink;

template <class LINK>
struct LinkHolder {
    std::shared_ptr<Events> ev = std::make_shared<Events>();
    LINK* link = new LINK(ev);
    ~LinkHolder()
    {
        link->SocketBase_Close(S_OK);
        ev->WaitClosed();
        link->Release();
    }
    LINK* operator->() { return link; }
    bool WaitConnected() { return ev->WaitFor([&] { return ev->connects > 0 || ev->closes > 0; }) && ev->connects > 0; }
    bool WaitPackets(size_t n, std::chrono::milliseconds t = 5000ms)
    {
        return ev->WaitFor([&] { return ev->packets.size() >= n; }, t);
    }
};

typedef LinkHolder<TestTcpLink> TcpLink;
typedef LinkHolder<TestUdpLink> UdpLink;

// A connected loopback TCP pair: *client connected to *server.
inline void TcpPair(int* client, int* server)
{
    Listener l;
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(l.Port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    *client = c;
    *server = l.Accept();
}

} // namespace nettest
