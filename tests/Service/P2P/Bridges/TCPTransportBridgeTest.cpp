// The TCP bridge on real sockets: a listener and a connector in a network
// namespace of the test's own (one veth address, 10.77.0.1; the bridges never
// use loopback), and raw TCP clients that speak the frames by hand. Socket
// readiness is real (pumped messages); timers run on the virtual clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <deque>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "BridgeTestNet.h"
#include "EchoClient.h"
#include "PrivateInstallRoot.h"
#include "TCPTransportBridge.h"
#include "TraceFiles.h"
#include "TraceLog.h"
#include "VirtualP2PClock.h"
#include "Window.h"

namespace {

using namespace bridgetest;

Bytes Frame(const Bytes& payload)
{
    Bytes out = {static_cast<BYTE>(payload.size()), static_cast<BYTE>(payload.size() >> 8),
                 static_cast<BYTE>(payload.size() >> 16), static_cast<BYTE>(payload.size() >> 24)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
const Bytes kHelloFrame = {0x04, 0x00, 0x00, 0x00, 0x66, 0x6F, 0x6F, 0x00};

Bytes Pattern(size_t n, BYTE seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(seed + i * 7);
    return b;
}

// A peer written by hand: a blocking TCP client of the listener.
class CRawPeer {
public:
    explicit CRawPeer(const P2PENDPOINT& to)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        // A small window, so that a bridge writing to a peer that does not
        // read soon has frames waiting.
        int small = 4096;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(std::stoi(to.port)));
        inet_pton(AF_INET, to.address.c_str(), &sin.sin_addr);
        connected = connect(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    }
    ~CRawPeer()
    {
        if (m_fd >= 0) close(m_fd);
    }
    void Write(const Bytes& b) { ASSERT_EQ(send(m_fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
    void Close()
    {
        close(m_fd);
        m_fd = -1;
    }
    // Closes with a reset instead of an orderly end.
    void Reset()
    {
        linger hard{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        Close();
    }
    // TRUE when the bridge closed its end (the read sees the end or a reset).
    bool ClosedByBridge(int ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        char c;
        return recv(m_fd, &c, 1, MSG_DONTWAIT) <= 0;
    }
    bool connected = false;

private:
    int m_fd = -1;
};

// The accepted candidates in a listener's socket array.
size_t Candidates(CTCPTransportBridge* l)
{
    size_t n = 0;
    for (const P2PSOCKETENTRY& e : l->GetSocketArray())
        if (e.fConnecting) ++n;
    return n;
}

// How many of the listener's candidates and waiting connections are fd's
// (the other end of each, as its caller sees it).
size_t HeldOf(CTCPTransportBridge* l, int fd)
{
    sockaddr_in own{};
    socklen_t ownLength = sizeof own;
    getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength);
    std::vector<SOCKET> held;
    for (const P2PSOCKETENTRY& e : l->GetSocketArray())
        if (e.fConnecting) held.push_back(e.socket);
    for (size_t i = 0; i < l->GetWaitingCount(); ++i) held.push_back(l->GetWaitingSocketForTest(i));
    size_t n = 0;
    for (SOCKET s : held) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
            peer.sin_addr.s_addr == own.sin_addr.s_addr && peer.sin_port == own.sin_port)
            ++n;
    }
    return n;
}

// Closes fd with a reset instead of an orderly end.
void ResetConnection(int fd)
{
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

// A connection that may wait in the listener's backlog: connect() without
// waiting for it, from the given source address if any.
int StartConnect(const P2PENDPOINT& to, const char* from = nullptr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (from) {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        inet_pton(AF_INET, from, &own.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own);
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(std::stoi(to.port)));
    inet_pton(AF_INET, to.address.c_str(), &sin.sin_addr);
    connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    return fd;
}

// Eight strangers from four machines (127.0.0.2-5), within their grace,
// holding every place of l; their connections, for the caller to close.
std::vector<int> StrangersHoldEveryPlace(CTCPTransportBridge* l, const P2PENDPOINT& to)
{
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) {
        char ip[32];
        snprintf(ip, sizeof ip, "127.0.0.%d", 2 + i % 4);
        held.push_back(StartConnect(to, ip));
        EXPECT_TRUE(PumpUntil([&] { return Candidates(l) == held.size(); }));
    }
    return held;
}

// TRUE when the bridge closed its end of fd (the read sees the end or a reset).
bool ClosedByBridge(int fd)
{
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A stranger who knows the listening port: four new connections every 20 ms
// from loopback addresses (machines of them in turn; 0: a new address each
// time), never saying a word and keeping every connection the listener keeps.
// Or, with a rate, that many new connections a second, each sending the hello
// once it connects and nothing more, the virtual clock (when given) keeping
// pace with the pumping.
class CStrangerFlood {
public:
    CStrangerFlood(CTCPTransportBridge* listener, const P2PENDPOINT& to, int machines, int perSecond = 200,
                   bool hello = false, CVirtualP2PClock* clock = nullptr)
        : m_listener(listener), m_to(to), m_machines(machines), m_perSecond(perSecond), m_hello(hello),
          m_clock(clock)
    {
    }
    ~CStrangerFlood()
    {
        for (int fd : m_fds) close(fd);
        for (int fd : m_connecting) close(fd);
    }
    // Calls for ms of pumping.
    void Run(int ms)
    {
        for (int elapsed = 0; elapsed < ms; elapsed += 10) {
            m_ms += 10;
            for (; m_call < m_ms * m_perSecond / 1000; ++m_call) {
                char ip[32];
                if (m_machines == 0)
                    snprintf(ip, sizeof ip, "127.0.%d.%d", 1 + m_call / 250, 2 + m_call % 250);
                else
                    snprintf(ip, sizeof ip, "127.0.0.%d", 2 + m_call % m_machines);
                (m_hello ? m_connecting : m_fds).push_back(StartConnect(m_to, ip));
            }
            // Its hello once it connects.
            for (auto it = m_connecting.begin(); it != m_connecting.end();) {
                pollfd p{*it, POLLOUT, 0};
                if (poll(&p, 1, 0) != 1) {
                    ++it;
                    continue;
                }
                if (send(*it, kHelloFrame.data(), kHelloFrame.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(kHelloFrame.size()))
                    m_fds.push_back(*it);
                else
                    close(*it);
                it = m_connecting.erase(it);
            }
            for (auto it = m_fds.begin(); it != m_fds.end();) {
                if (m_fds.size() > 40 && ClosedByBridge(*it)) {
                    close(*it);
                    it = m_fds.erase(it);
                } else {
                    ++it;
                }
            }
            PumpFor(10);
            if (m_clock) m_clock->Advance(10);
            mostCandidates = std::max(mostCandidates, Candidates(m_listener));
            mostWaiting = std::max(mostWaiting, m_listener->GetWaitingCount());
        }
    }
    size_t mostCandidates = 0, mostWaiting = 0;

private:
    CTCPTransportBridge* m_listener;
    P2PENDPOINT m_to;
    int m_machines;
    int m_perSecond;
    bool m_hello;
    CVirtualP2PClock* m_clock;
    int m_ms = 0;
    int m_call = 0;
    std::deque<int> m_fds;
    std::deque<int> m_connecting; // not connected yet, hello to come
};

class TCPBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!SetUpNetwork()) GTEST_SKIP() << "needs root for a network namespace";
        CEchoClient::GetInstance()->SetResultsForTest(eDirect, eDirect, htonl(0xC633640A));
    }
    void TearDown() override
    {
        for (CP2PTransportBridge* b : m_bridges) b->Close();
        m_bridges.clear();
        PumpPendingMessages();
        CEchoClient::ReleaseInstance();
    }
    CTCPTransportBridge* Make(CSink* sink)
    {
        CP2PTransportBridge* b = nullptr;
        EXPECT_EQ(CTCPTransportBridge::CreateBridge(&b, 400, sink, eDirect, eDirect, nullptr, nullptr), S_OK);
        if (b) m_bridges.push_back(b);
        return static_cast<CTCPTransportBridge*>(b);
    }
    // A listener with one listening socket on 10.77.0.1.
    CTCPTransportBridge* Listen(CSink* sink)
    {
        CTCPTransportBridge* l = Make(sink);
        EXPECT_EQ(l->P2PListen(0, 0, FALSE), S_OK);
        EXPECT_EQ(sink->listening.size(), 1u);
        return l;
    }
    // A listener that takes only a candidate proving itself with nonce; with
    // announced, the peer's connecting endpoint (its address 10.77.0.1)
    // arrived first.
    CTCPTransportBridge* ListenForPeer(CSink* sink, const Bytes& nonce, bool announced)
    {
        sink->proof = nonce;
        CTCPTransportBridge* l = Listen(sink);
        if (announced) {
            P2PEndpointList peerEndpoints = {P2PENDPOINT{0, 0, "10.77.0.1", "40000"}};
            l->PunctureHolesToUpdatedConnectingEndPoints(peerEndpoints, 0);
        }
        return l;
    }
    // A connected listener and connector.
    void Pair(CTCPTransportBridge** l, CTCPTransportBridge** c)
    {
        *l = Listen(&m_listenerSink);
        *c = Make(&m_connectorSink);
        P2PEndpointList out;
        ASSERT_EQ((*c)->Connect(m_listenerSink.listening, &out), S_OK);
        ASSERT_TRUE(PumpUntil([&] {
            return m_listenerSink.Reached(eBridgeConnected) && m_connectorSink.Reached(eBridgeConnected);
        }));
    }

    // A sink for one case of a table: it lives as long as the test, as its
    // bridge does (a case's bridge still reports when a later case's peers
    // close).
    CSink& CaseSink()
    {
        m_caseSinks.emplace_back();
        return m_caseSinks.back();
    }

    CVirtualP2PClock m_clock;
    CSink m_listenerSink, m_connectorSink;
    std::deque<CSink> m_caseSinks;
    std::vector<CP2PTransportBridge*> m_bridges;
};

TEST_F(TCPBridgeTest, PairCarriesChunksBothWays)
{
    CTCPTransportBridge *l, *c;
    Pair(&l, &c);
    EXPECT_EQ(m_connectorSink.states.front().state, eBridgeConnecting);
    EXPECT_EQ(m_connectorSink.Last().flags, 0u);
    EXPECT_EQ(m_listenerSink.Last().state, eBridgeConnected);
    EXPECT_TRUE(l->IsListener());
    EXPECT_NE(l->GetDataSocket(), -1);
    EXPECT_NE(c->GetDataSocket(), -1);
    // The hello is the bridge's own business.
    EXPECT_TRUE(m_connectorSink.sent.empty());
    EXPECT_TRUE(m_listenerSink.received.empty());

    const Bytes small = Pattern(48, 1), big = Pattern(1400, 2), one = Pattern(1, 3);
    ASSERT_EQ(c->Send(small.data(), small.size(), 7), S_OK);
    ASSERT_EQ(c->Send(big.data(), big.size(), 8), S_OK);
    ASSERT_EQ(l->Send(one.data(), one.size(), 9), S_OK);
    ASSERT_TRUE(PumpUntil([&] {
        return m_listenerSink.received.size() == 2 && m_connectorSink.received.size() == 1 &&
               m_connectorSink.sent.size() == 2;
    }));
    EXPECT_EQ(m_listenerSink.received[0], small);
    EXPECT_EQ(m_listenerSink.received[1], big);
    EXPECT_EQ(m_connectorSink.received[0], one);
    EXPECT_EQ(m_connectorSink.sent[0].blobId, 7u);
    EXPECT_EQ(m_connectorSink.sent[0].chunk, small);
    EXPECT_EQ(m_connectorSink.sent[1].blobId, 8u);
    EXPECT_EQ(m_connectorSink.sent[1].hr, S_OK);
    EXPECT_TRUE(c->IsReadyToSend());

    P2PBRIDGEINFO info{};
    info.fIPv6 = 5;
    ASSERT_EQ(c->GetBridgeInfo(&info), S_OK);
    EXPECT_EQ(info.bridgeId, 400u);
    EXPECT_EQ(info.fIPv6, 5u);
    EXPECT_EQ(info.kind, 2u);
    EXPECT_EQ(info.type, 4u);
    EXPECT_EQ(info.baseCoolness, 75u);
    EXPECT_EQ(info.maxChunkSize, 1400u);
    EXPECT_EQ(info.window, 5600u);
    EXPECT_EQ(info.defaultRtt, 200u);
    EXPECT_EQ(c->GetBridgeInfo(nullptr), E_POINTER);
}

TEST_F(TCPBridgeTest, SendNeedsAChunkAndADataSocket)
{
    CTCPTransportBridge* b = Make(&m_listenerSink);
    const BYTE chunk[4] = {1, 2, 3, 4};
    EXPECT_EQ(b->Send(nullptr, 4, 1), E_POINTER);
    EXPECT_EQ(b->Send(chunk, 0, 1), E_INVALIDARG);
    EXPECT_EQ(b->Send(chunk, 4, 1), E_UNEXPECTED);
    EXPECT_TRUE(b->IsReadyToSend());
    int type = 0;
    EXPECT_EQ(b->DetachSocket(&type), -1);
}

// On the listener an accepted socket is only a candidate until its hello:
// frames before it (even with a prefix cut in two) count for nothing, and the
// bytes after the hello in the same read are the first data.
TEST_F(TCPBridgeTest, ListenerTakesTheSocketWhoseHelloArrives)
{
    CTCPTransportBridge* l = Listen(&m_listenerSink);
    CRawPeer a(m_listenerSink.listening[0]);
    ASSERT_TRUE(a.connected);
    ASSERT_TRUE(PumpUntil([&] { return Candidates(l) == 1; }));
    a.Write({0x30, 0x00}); // half a prefix
    a.Write({});
    PumpFor(50);
    a.Write(Bytes{0x00, 0x00}); // ... completes a 48-byte length
    a.Write(Pattern(48, 9));    // a data frame before any hello: dropped
    PumpFor(50);
    EXPECT_TRUE(m_listenerSink.received.empty());
    EXPECT_FALSE(m_listenerSink.Reached(eBridgeConnected));

    Bytes helloAndData = kHelloFrame;
    Bytes data = Frame(Pattern(20, 4));
    helloAndData.insert(helloAndData.end(), data.begin(), data.end());
    a.Write(helloAndData);
    ASSERT_TRUE(PumpUntil([&] { return m_listenerSink.received.size() == 1; }));
    EXPECT_EQ(m_listenerSink.Last().state, eBridgeConnected);
    EXPECT_EQ(m_listenerSink.received[0], Pattern(20, 4));
    EXPECT_TRUE(l->GetSocketArray().empty());
}

// The connector races two candidates (the bridge listener and a raw one):
// exactly one becomes the data socket and carries the hello; the other is
// closed.
TEST_F(TCPBridgeTest, ConnectorKeepsOneCandidateOnly)
{
    CTCPTransportBridge* l = Listen(&m_listenerSink);
    int raw = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "10.77.0.1", &sin.sin_addr);
    ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(raw, 4), 0);
    socklen_t len = sizeof sin;
    getsockname(raw, reinterpret_cast<sockaddr*>(&sin), &len);
    P2PEndpointList targets = {P2PENDPOINT{0, 0, "10.77.0.1", std::to_string(ntohs(sin.sin_port))},
                               m_listenerSink.listening[0]};

    CTCPTransportBridge* c = Make(&m_connectorSink);
    P2PEndpointList out;
    ASSERT_EQ(c->Connect(targets, &out), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return m_connectorSink.Reached(eBridgeConnected); }));
    EXPECT_TRUE(c->GetSocketArray().empty());

    pollfd p{raw, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    int accepted = accept(raw, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    Bytes got(16);
    pollfd q{accepted, POLLIN, 0};
    ASSERT_EQ(poll(&q, 1, 5000), 1);
    ssize_t n = recv(accepted, got.data(), got.size(), 0);
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (got.empty()) {
        // The bridge listener won: the raw candidate was closed unused.
        ASSERT_TRUE(PumpUntil([&] { return m_listenerSink.Reached(eBridgeConnected); }));
    } else {
        // The raw listener won and got the hello; the bridge listener's
        // candidate was closed before it could bring one.
        EXPECT_EQ(got, kHelloFrame);
        PumpFor(100);
        EXPECT_FALSE(m_listenerSink.Reached(eBridgeConnected));
        EXPECT_EQ(l->GetDataSocket(), -1);
    }
    close(accepted);
    close(raw);
}

TEST_F(TCPBridgeTest, DataSocketEnds)
{
    struct {
        const char* name;
        Bytes bytes;      // what the peer writes after its hello
        bool close;       // then closes in order
        HRESULT hr;
        DWORD flags;
    } cases[] = {
        {"orderly close", {}, true, E_SOCKET_SHUTDOWN, 0},
        {"frame of 1401 bytes", {0x79, 0x05, 0x00, 0x00, 1, 2, 3}, false, E_BRIDGE_FRAME_TOO_LONG, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSink& sink = CaseSink();
        CTCPTransportBridge* l = Listen(&sink);
        CRawPeer peer(sink.listening[0]);
        ASSERT_TRUE(peer.connected);
        Bytes all = kHelloFrame;
        Bytes ok = Frame(Pattern(1400, 1));
        all.insert(all.end(), ok.begin(), ok.end());
        all.insert(all.end(), c.bytes.begin(), c.bytes.end());
        peer.Write(all);
        if (c.close) peer.Close();
        ASSERT_TRUE(PumpUntil([&] { return sink.Reached(eBridgeDisconnected); }));
        ASSERT_EQ(sink.received.size(), 1u);
        EXPECT_EQ(sink.Last().hr, c.hr);
        EXPECT_EQ(sink.Last().flags, c.flags);
        EXPECT_EQ(l->GetDataSocket(), -1);
        if (!c.close) {
            EXPECT_TRUE(peer.ClosedByBridge(5000));
        }
        // A send has nowhere to go now.
        EXPECT_EQ(l->Send(ok.data(), 4, 1), E_UNEXPECTED);
    }
}

// A peer that stops reading and then resets the connection: the frames still
// queued fail with the socket's error, in the order they were sent.
TEST_F(TCPBridgeTest, BrokenDataSocketFailsQueuedFramesInOrder)
{
    CTCPTransportBridge* l = Listen(&m_listenerSink);
    CRawPeer peer(m_listenerSink.listening[0]);
    ASSERT_TRUE(peer.connected);
    peer.Write(kHelloFrame);
    ASSERT_TRUE(PumpUntil([&] { return m_listenerSink.Reached(eBridgeConnected); }));

    const Bytes chunk = Pattern(1400, 6);
    DWORD blob = 1;
    for (; blob <= 20000 && l->IsReadyToSend(); ++blob) ASSERT_EQ(l->Send(chunk.data(), chunk.size(), blob), S_OK);
    ASSERT_FALSE(l->IsReadyToSend()) << "the socket took every frame";
    // The kernel may take more once it compacts the peer's receive queue, so
    // the queue is topped up until frames stay waiting.
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 50; ++i) ASSERT_EQ(l->Send(chunk.data(), chunk.size(), blob++), S_OK);
        PumpFor(200);
        if (!l->IsReadyToSend()) break;
    }
    ASSERT_FALSE(l->IsReadyToSend()) << "the socket kept taking frames";
    const DWORD total = blob - 1;
    peer.Reset();
    ASSERT_TRUE(PumpUntil([&] { return m_listenerSink.Reached(eBridgeDisconnected); }));
    EXPECT_EQ(m_listenerSink.Last().flags, 1u);
    const HRESULT hr = m_listenerSink.Last().hr;
    EXPECT_TRUE(FAILED(hr));
    ASSERT_EQ(m_listenerSink.sent.size(), total);
    size_t failed = 0;
    for (size_t i = 0; i < m_listenerSink.sent.size(); ++i) {
        EXPECT_EQ(m_listenerSink.sent[i].blobId, i + 1);
        if (m_listenerSink.sent[i].hr == S_OK) {
            EXPECT_EQ(failed, 0u) << "a frame went after one failed";
        } else {
            EXPECT_EQ(m_listenerSink.sent[i].hr, hr);
            ++failed;
        }
    }
    EXPECT_GE(failed, 1u);
    EXPECT_TRUE(l->IsReadyToSend());
}

TEST_F(TCPBridgeTest, IdleTimerFiresForTheRemainderAfterTraffic)
{
    CTCPTransportBridge* l = Listen(&m_listenerSink);
    l->SetIdleTimeoutForTest(10000);
    CRawPeer peer(m_listenerSink.listening[0]);
    ASSERT_TRUE(peer.connected);
    Bytes first = kHelloFrame;
    Bytes data = Frame(Pattern(10, 1));
    first.insert(first.end(), data.begin(), data.end());
    peer.Write(first);
    ASSERT_TRUE(PumpUntil([&] { return m_listenerSink.received.size() == 1; }));
    m_clock.Advance(6000);
    peer.Write(data);
    ASSERT_TRUE(PumpUntil([&] { return m_listenerSink.received.size() == 2; }));
    // The first expiry comes 4 s after the last frame: re-armed for 6 s more.
    m_clock.Advance(4000);
    m_clock.Advance(5999);
    EXPECT_FALSE(m_listenerSink.Reached(eBridgeDisconnected));
    m_clock.Advance(1);
    ASSERT_TRUE(m_listenerSink.Reached(eBridgeDisconnected));
    EXPECT_EQ(m_listenerSink.Last().hr, P2P_E_TIMEOUT);
    EXPECT_EQ(m_listenerSink.Last().flags, 0u);
    EXPECT_TRUE(peer.ClosedByBridge(5000));
}

// A silent candidate goes at its own limit; the listener goes on listening
// until its listening socket's 50 s are up.
TEST_F(TCPBridgeTest, CandidateWithoutHelloTimesOut)
{
    CTCPTransportBridge* l = Listen(&m_listenerSink);
    CRawPeer silent(m_listenerSink.listening[0]);
    ASSERT_TRUE(silent.connected);
    ASSERT_TRUE(PumpUntil([&] { return Candidates(l) == 1; }));
    m_clock.Advance(P2P_CANDIDATE_LIMIT_MS - 1);
    EXPECT_EQ(Candidates(l), 1u);
    m_clock.Advance(1);
    EXPECT_EQ(Candidates(l), 0u);
    EXPECT_TRUE(silent.ClosedByBridge(5000));
    EXPECT_FALSE(m_listenerSink.Reached(eBridgeConnectFailed));
    m_clock.Advance(50000 - P2P_CANDIDATE_LIMIT_MS - 1);
    EXPECT_FALSE(m_listenerSink.Reached(eBridgeConnectFailed));
    m_clock.Advance(1);
    ASSERT_TRUE(m_listenerSink.Reached(eBridgeConnectFailed));
    EXPECT_EQ(m_listenerSink.Last().hr, P2P_E_TIMEOUT);
}

// Whatever a stranger's connection does, it loses only its own candidate: the
// listener keeps listening, and the peer whose nonce carries the set-up token
// becomes the data socket, its nonce the first chunk delivered.
TEST_F(TCPBridgeTest, StrangersDoNotTakeTheListener)
{
    const Bytes nonce = Pattern(48, 0x5A), wrong = Pattern(48, 0x5B), data = Pattern(20, 4);
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Case {
        const char* name;
        Bytes stranger; // what the stranger writes after connecting first
    } cases[] = {
        {"a silent connection", {}},
        {"a length prefix of 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"a hello, then a nonce with another token", cat({kHelloFrame, Frame(wrong)})},
        {"a hello, then data", cat({kHelloFrame, Frame(data)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSink& sink = CaseSink();
        sink.proof = nonce;
        CTCPTransportBridge* l = Listen(&sink);
        CRawPeer stranger(sink.listening[0]);
        ASSERT_TRUE(stranger.connected);
        if (!c.stranger.empty()) stranger.Write(c.stranger);
        // Taken as a candidate (and, sending garbage, dropped again).
        ASSERT_TRUE(PumpUntil([&] { return Candidates(l) == 1 || stranger.ClosedByBridge(0); }));
        PumpFor(100);

        CRawPeer peer(sink.listening[0]);
        ASSERT_TRUE(peer.connected) << "the listener stopped listening";
        peer.Write(cat({kHelloFrame, Frame(nonce), Frame(data)}));
        ASSERT_TRUE(PumpUntil([&] { return sink.received.size() == 2; }));
        EXPECT_EQ(sink.received[0], nonce);
        EXPECT_EQ(sink.received[1], data);
        EXPECT_FALSE(sink.Reached(eBridgeConnectFailed));
        EXPECT_EQ(sink.Last().state, eBridgeConnected);
        EXPECT_TRUE(l->GetSocketArray().empty());
        EXPECT_TRUE(stranger.ClosedByBridge(5000));
    }
}

// A listener that advertises two addresses gets one connection from each of
// the connector's candidates; the connector keeps whichever connected first
// for it and closes the other. The listener must not have given up on the
// one the connector kept: it takes both and waits for the hello.
TEST_F(TCPBridgeTest, ListenerTakesTheConnectorsOtherCandidateToo)
{
    CTCPTransportBridge* l = Listen(&m_listenerSink);
    CRawPeer first(m_listenerSink.listening[0]), second(m_listenerSink.listening[0]);
    ASSERT_TRUE(first.connected && second.connected);
    ASSERT_TRUE(PumpUntil([&] { return Candidates(l) == 2; }));
    first.Close(); // the candidate the connector dropped
    Bytes helloAndData = kHelloFrame;
    Bytes data = Frame(Pattern(20, 4));
    helloAndData.insert(helloAndData.end(), data.begin(), data.end());
    second.Write(helloAndData);
    ASSERT_TRUE(PumpUntil([&] { return m_listenerSink.received.size() == 1; }));
    EXPECT_EQ(m_listenerSink.Last().state, eBridgeConnected);
    EXPECT_FALSE(m_listenerSink.Reached(eBridgeConnectFailed));
}

// At most eight candidates at a time: a ninth connection from the same address
// within their grace finds no place, the earlier ones stay (one of them may be
// the one its connector keeps); it waits for its hello without a place and,
// silent, goes when its grace passes. Each candidate goes at its own limit.
TEST_F(TCPBridgeTest, CandidatesAreFewAtATime)
{
    m_listenerSink.proof = Pattern(48, 0x5A);
    CTCPTransportBridge* l = Listen(&m_listenerSink);
    std::vector<int> strangers;
    for (size_t i = 0; i < P2P_MAX_CANDIDATES_IN_ALL + 1; ++i) {
        strangers.push_back(StartConnect(m_listenerSink.listening[0]));
        ASSERT_TRUE(PumpUntil([&] { return Candidates(l) == std::min(i + 1, P2P_MAX_CANDIDATES_IN_ALL); }));
    }
    EXPECT_TRUE(PumpUntil([&] { return l->GetWaitingCount() == 1; })) << "the later one waits without a place";
    EXPECT_EQ(Candidates(l), P2P_MAX_CANDIDATES_IN_ALL);
    for (size_t i = 0; i < P2P_MAX_CANDIDATES_IN_ALL; ++i) EXPECT_FALSE(ClosedByBridge(strangers[i])) << i;
    m_clock.Advance(P2P_CANDIDATE_GRACE_MS);
    EXPECT_TRUE(PumpUntil([&] { return ClosedByBridge(strangers.back()); })) << "the silent later one stayed";
    EXPECT_EQ(l->GetWaitingCount(), 0u);
    m_clock.Advance(P2P_CANDIDATE_LIMIT_MS - P2P_CANDIDATE_GRACE_MS);
    ASSERT_TRUE(PumpUntil([&] { return Candidates(l) == 0; }));
    EXPECT_FALSE(m_listenerSink.Reached(eBridgeConnectFailed));
    for (int fd : strangers) close(fd);
}

// The peer's connector reaches one listening socket through several of the
// listener's endpoints from one address, its endpoints announced or not yet,
// and keeps the connection that completed first: its hello and nonce make it
// the data socket whatever the later connections from its address.
TEST_F(TCPBridgeTest, ManyCallsFromOneAddressKeepTheFirst)
{
    const Bytes nonce = Pattern(48, 0x5A);
    for (size_t calls : {4u, 5u, 6u, 8u}) {
        for (bool announced : {false, true}) {
            SCOPED_TRACE(std::to_string(calls) + (announced ? " calls, announced" : " calls, not announced"));
            CSink& sink = CaseSink();
            CTCPTransportBridge* l = ListenForPeer(&sink, nonce, announced);
            std::vector<int> fds;
            for (size_t i = 0; i < calls; ++i) {
                fds.push_back(StartConnect(sink.listening[0]));
                // Taken, or one of them closed.
                ASSERT_TRUE(PumpUntil([&] {
                    size_t closed = static_cast<size_t>(std::count_if(fds.begin(), fds.end(), ClosedByBridge));
                    return Candidates(l) == std::min(i + 1, P2P_MAX_CANDIDATES_IN_ALL) &&
                           closed + Candidates(l) == i + 1;
                })) << "call " << i;
            }
            Bytes first = kHelloFrame;
            Bytes proof = Frame(nonce);
            first.insert(first.end(), proof.begin(), proof.end());
            pollfd p{fds[0], POLLOUT, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1);
            ASSERT_EQ(send(fds[0], first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
            EXPECT_TRUE(PumpUntil([&] { return sink.received.size() == 1; })) << "the first connection was lost";
            EXPECT_EQ(sink.received, std::vector<Bytes>{nonce});
            EXPECT_EQ(sink.Last().state, eBridgeConnected);
            for (int fd : fds) close(fd);
        }
    }
}

// A connector to the letter reaches one listening socket through 4 to 8 of
// its endpoints from one address, keeps the connection that completed first
// for it, here the last, sends its hello and nonce on it and closes the
// others. It never connects again: the listener must not have closed it.
// Before it, silent strangers may hold places: two each from four machines;
// or, in the round trip before its hello, a stranger whose hello came with
// its connection takes the place of its newest, unacknowledged call.
TEST_F(TCPBridgeTest, LetterConnectorKeepsItsLastConnection)
{
    ASSERT_EQ(system("ip link set lo up"), 0);
    const Bytes nonce = Pattern(48, 0x5A);
    struct Case {
        size_t calls;
        bool announced;
        bool strangers; // eight silent strangers first, from four machines
        bool helloStranger = false; // a stranger saying the hello calls after it
    } cases[] = {{4, false, false}, {5, false, false}, {6, false, false}, {8, false, false}, {5, true, false},
                 {8, true, false},  {1, false, true},  {4, true, true},   {8, false, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.calls) + " calls" + (c.announced ? ", announced" : "") +
                     (c.strangers ? ", after strangers" : "") + (c.helloStranger ? ", a stranger's hello" : ""));
        CSink& sink = CaseSink();
        CTCPTransportBridge* l = ListenForPeer(&sink, nonce, c.announced);
        std::vector<int> strangers;
        if (c.strangers) strangers = StrangersHoldEveryPlace(l, sink.listening[0]);
        std::vector<int> fds;
        for (size_t i = 0; i < c.calls; ++i) fds.push_back(StartConnect(sink.listening[0]));
        PumpFor(100);
        if (c.helloStranger) {
            strangers.push_back(StartConnect(sink.listening[0], "127.0.0.9"));
            pollfd q{strangers.back(), POLLOUT, 0};
            ASSERT_EQ(poll(&q, 1, 5000), 1);
            ASSERT_EQ(send(strangers.back(), kHelloFrame.data(), kHelloFrame.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(kHelloFrame.size()));
            ASSERT_TRUE(PumpUntil([&] { return l->GetWaitingCount() == 1; })) << "its newest call kept its place";
        }
        Bytes hello = kHelloFrame;
        Bytes proof = Frame(nonce);
        hello.insert(hello.end(), proof.begin(), proof.end());
        pollfd p{fds.back(), POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        for (size_t i = 0; i + 1 < fds.size(); ++i) close(fds[i]);
        ASSERT_EQ(send(fds.back(), hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
        EXPECT_TRUE(PumpUntil([&] { return sink.received.size() == 1; })) << "the kept connection was closed";
        EXPECT_EQ(sink.received, std::vector<Bytes>{nonce});
        EXPECT_EQ(sink.Last().state, eBridgeConnected);
        EXPECT_FALSE(ClosedByBridge(fds.back()));
        close(fds.back());
        for (int fd : strangers) close(fd);
    }
}

// A stranger who knows the listening port connects to it faster than the peer
// does, from one machine or several, and keeps the candidates full. The
// peer's connection still becomes a candidate, stays one until its hello and
// nonce arrive, and becomes the data socket; the stranger never holds more
// than its few candidates.
TEST_F(TCPBridgeTest, StrangerKeepingTheCandidatesFullDoesNotKeepThePeerOut)
{
    // The stranger calls from loopback addresses (the listener's sockets take
    // any local address; its endpoints never name these).
    ASSERT_EQ(system("ip link set lo up"), 0);
    const Bytes nonce = Pattern(48, 0x5A), data = Pattern(20, 4);
    struct Case {
        const char* name;
        int machines;   // the stranger calls from this many addresses (0: a new address each time)
        bool announced; // the peer's endpoints arrived before it connects
    } cases[] = {
        {"one machine, four new connections each 20 ms; the peer not announced", 1, false},
        {"one machine; the peer announced", 1, true},
        {"four machines, a new connection each 20 ms each; the peer not announced", 4, false},
        {"a new address each time; the peer announced", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSink& sink = CaseSink();
        CTCPTransportBridge* l = ListenForPeer(&sink, nonce, c.announced);
        const P2PENDPOINT& to = sink.listening[0];
        CStrangerFlood stranger(l, to, c.machines);
        auto flood = [&](int ms) { stranger.Run(ms); };
        flood(1000);
        EXPECT_EQ(Candidates(l), P2P_MAX_CANDIDATES_IN_ALL);
        // The strangers have been calling for longer than their grace: the
        // peer comes at any time.
        m_clock.Advance(P2P_CANDIDATE_GRACE_MS);
        flood(100);
        int peer = StartConnect(to);
        Bytes hello = kHelloFrame;
        for (const Bytes& frame : {Frame(nonce), Frame(data)}) hello.insert(hello.end(), frame.begin(), frame.end());
        bool written = false;
        for (int round = 0; round < 100 && sink.received.size() < 2; ++round) {
            flood(20);
            pollfd p{peer, POLLOUT, 0};
            if (!written && poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
                // A round trip of the flood between the connect and the hello.
                flood(100);
                ASSERT_EQ(send(peer, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
                written = true;
            }
        }
        ASSERT_EQ(sink.received.size(), 2u) << "the peer's connection was not taken";
        EXPECT_EQ(sink.received[0], nonce);
        EXPECT_EQ(sink.received[1], data);
        EXPECT_EQ(sink.Last().state, eBridgeConnected);
        EXPECT_FALSE(sink.Reached(eBridgeConnectFailed));
        EXPECT_LE(stranger.mostCandidates, P2P_MAX_CANDIDATES_IN_ALL);
        close(peer);
    }
}

// The same strangers, from one, four or eight machines, hold every place all
// the time. A connector to the letter calls five times at once, keeps its
// last call, closes the others and sends its hello and nonce on the one it
// kept, a round trip later: the listener must not have closed that one. A
// connection refused a place waits for its hello, a bounded few at a time,
// and comes in with it.
TEST_F(TCPBridgeTest, ContinuousFloodDoesNotKeepOutALetterConnectorKeepingItsLastCall)
{
    ASSERT_EQ(system("ip link set lo up"), 0);
    const Bytes nonce = Pattern(48, 0x5A);
    for (int machines : {1, 4, 8}) {
        for (bool announced : {false, true}) {
            SCOPED_TRACE(std::to_string(machines) + " machines" + (announced ? ", announced" : ""));
            CSink& sink = CaseSink();
            CTCPTransportBridge* l = ListenForPeer(&sink, nonce, announced);
            const P2PENDPOINT& to = sink.listening[0];
            CStrangerFlood stranger(l, to, machines);
            stranger.Run(1000);
            m_clock.Advance(P2P_CANDIDATE_GRACE_MS); // the strangers' grace is over
            stranger.Run(100);
            std::vector<int> calls;
            for (int i = 0; i < 5; ++i) calls.push_back(StartConnect(to));
            bool connected = false;
            for (int round = 0; round < 500 && !connected; ++round) {
                pollfd p{calls.back(), POLLOUT, 0};
                connected = poll(&p, 1, 0) == 1;
                if (!connected) stranger.Run(20);
            }
            ASSERT_TRUE(connected) << "the kernel never took the call";
            stranger.Run(100);
            for (size_t i = 0; i + 1 < calls.size(); ++i) close(calls[i]);
            Bytes hello = kHelloFrame;
            Bytes proof = Frame(nonce);
            hello.insert(hello.end(), proof.begin(), proof.end());
            send(calls.back(), hello.data(), hello.size(), MSG_NOSIGNAL); // fails when it was closed
            for (int round = 0; round < 100 && sink.received.empty(); ++round) stranger.Run(20);
            EXPECT_EQ(sink.received, std::vector<Bytes>{nonce})
                << "the kept call was closed: " << ClosedByBridge(calls.back()) << ", " << Candidates(l)
                << " candidates, " << l->GetWaitingCount() << " waiting";
            EXPECT_LE(stranger.mostCandidates, P2P_MAX_CANDIDATES_IN_ALL);
            EXPECT_LE(stranger.mostWaiting, P2P_MAX_WAITING);
            EXPECT_GT(stranger.mostWaiting, 0u);
            close(calls.back());
        }
    }
}

// A connection refused a place waits for its proof without one: its hello and
// the set-up token behind it (or its hello alone, where no token is needed)
// bring it in at once, whatever holds the places; it goes when it brings
// anything else, when it ends, or when its grace passes without the token,
// its hello come or not. What it sent before the listener accepted it counts
// the same.
TEST_F(TCPBridgeTest, WaitingConnectionComesInWithItsProofOnly)
{
    ASSERT_EQ(system("ip link set lo up"), 0);
    const Bytes nonce = Pattern(48, 0x5A);
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Bytes nonceFrame = Frame(nonce);
    const Bytes proof = cat({kHelloFrame, nonceFrame});
    enum EOutcome { kWaitsOutItsGrace, kGoesAtOnce, kComesIn };
    struct Case {
        const char* name;
        bool token;          // the listener has a set-up token to prove
        bool helloStrangers; // the strangers holding the places said the hello
        Bytes before;        // what it sends before the listener accepts it
        Bytes after;         // ... once it waits
        bool close;          // then it closes
        EOutcome outcome;
    } cases[] = {
        {"silent", true, false, {}, {}, false, kWaitsOutItsGrace},
        {"half a hello", true, false, {}, {0x04, 0x00, 0x00, 0x00, 'f'}, false, kWaitsOutItsGrace},
        {"a hello alone proves nothing", true, false, {}, kHelloFrame, false, kWaitsOutItsGrace},
        {"... nor with half the token", true, false, {}, cat({kHelloFrame, Bytes(nonceFrame.begin(), nonceFrame.begin() + 20)}),
         false, kWaitsOutItsGrace},
        {"not a hello", true, false, {}, {0x30, 0x00, 0x00, 0x00, 'x'}, false, kGoesAtOnce},
        {"a hello and another token", true, false, {}, cat({kHelloFrame, Frame(Pattern(48, 1))}), false,
         kGoesAtOnce},
        {"its end", true, false, {}, {}, true, kGoesAtOnce},
        {"a hello and the token", true, false, {}, proof, false, kComesIn},
        {"... the places held by strangers who said the hello", true, true, {}, proof, false, kComesIn},
        {"... sent before its accept", true, true, proof, {}, false, kComesIn},
        {"a hello before its accept, the token once it waits", true, true, kHelloFrame, Frame(nonce), false,
         kComesIn},
        {"no token to prove: a hello", false, false, {}, kHelloFrame, false, kComesIn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSink& sink = CaseSink();
        if (c.token) sink.proof = nonce;
        CTCPTransportBridge* l = Listen(&sink);
        // Eight strangers from four machines, within their grace, hold every
        // place.
        std::vector<int> held;
        for (int i = 0; i < 8; ++i) {
            char ip[32];
            snprintf(ip, sizeof ip, "127.0.0.%d", 2 + i % 4);
            held.push_back(StartConnect(sink.listening[0], ip));
            ASSERT_TRUE(PumpUntil([&] { return Candidates(l) == held.size(); }));
            pollfd p{held.back(), POLLOUT, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1);
            if (c.helloStrangers) {
                ASSERT_EQ(send(held.back(), kHelloFrame.data(), kHelloFrame.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(kHelloFrame.size()));
            }
        }
        // Their hellos read (a socket's readiness rests 100 ms after each write
        // event).
        PumpFor(c.helloStrangers ? 300 : 50);
        int fd = StartConnect(sink.listening[0], "127.0.0.2");
        pollfd p{fd, POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        if (!c.before.empty()) {
            ASSERT_EQ(send(fd, c.before.data(), c.before.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.before.size()));
        }
        if (!(c.outcome == kComesIn && c.after.empty())) {
            ASSERT_TRUE(PumpUntil([&] { return l->GetWaitingCount() == 1; }));
            if (!c.after.empty()) {
                ASSERT_EQ(send(fd, c.after.data(), c.after.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.after.size()));
            }
            if (c.close) shutdown(fd, SHUT_WR);
        }
        switch (c.outcome) {
        case kGoesAtOnce:
            EXPECT_TRUE(PumpUntil([&] { return l->GetWaitingCount() == 0; }));
            EXPECT_TRUE(PumpUntil([&] { return ClosedByBridge(fd); }));
            EXPECT_EQ(Candidates(l), 8u) << "the strangers within their grace stay";
            break;
        case kWaitsOutItsGrace:
            PumpFor(300);
            EXPECT_EQ(l->GetWaitingCount(), 1u);
            EXPECT_FALSE(ClosedByBridge(fd));
            m_clock.Advance(P2P_CANDIDATE_GRACE_MS - 1);
            EXPECT_EQ(l->GetWaitingCount(), 1u);
            m_clock.Advance(1);
            EXPECT_EQ(l->GetWaitingCount(), 0u);
            EXPECT_TRUE(PumpUntil([&] { return ClosedByBridge(fd); }));
            EXPECT_EQ(Candidates(l), 8u) << "the strangers within their grace stay";
            break;
        case kComesIn:
            EXPECT_TRUE(PumpUntil([&] { return sink.Reached(eBridgeConnected); })) << "not taken";
            EXPECT_EQ(sink.received, c.token ? std::vector<Bytes>{nonce} : std::vector<Bytes>{});
            EXPECT_EQ(l->GetDataSocket() != -1, true);
            EXPECT_FALSE(ClosedByBridge(fd));
            EXPECT_EQ(l->GetWaitingCount(), 0u);
            break;
        }
        close(fd);
        for (int h : held) close(h);
    }
}

// A connector closes the calls it does not keep, and the listener's
// descriptors of their ends come round again at once, for the next
// connection it accepts: maybe the call the connector kept. A close or an
// error reported for the descriptor's last connection, still queued, must not
// end the new one, candidate or waiting; a real end still does.
TEST_F(TCPBridgeTest, ThePredecessorsEndDoesNotEndAConnection)
{
    ASSERT_EQ(system("ip link set lo up"), 0);
    const Bytes nonce = Pattern(48, 0x5A);
    for (bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "waiting" : "a candidate");
        CSink& sink = CaseSink();
        sink.proof = nonce;
        CTCPTransportBridge* l = Listen(&sink);
        // Eight strangers within their grace, when the connection is to wait.
        std::vector<int> held;
        if (waiting) held = StrangersHoldEveryPlace(l, sink.listening[0]);
        // From a machine that holds places already, when it is to wait: one
        // from another would take the place of one of theirs, which waits.
        int fd = StartConnect(sink.listening[0], waiting ? "127.0.0.2" : nullptr);
        ASSERT_TRUE(PumpUntil([&] { return waiting ? l->GetWaitingCount() == 1 : Candidates(l) == 1; }));
        ASSERT_EQ(HeldOf(l, fd), 1u);
        // Its descriptor on the listener's side: the newest of the array, or
        // the one waiting.
        SOCKET s = -1;
        for (const P2PSOCKETENTRY& e : l->GetSocketArray())
            if (e.fConnecting) s = e.socket;
        if (waiting) s = l->GetWaitingSocketForTest(0);
        ASSERT_NE(s, -1);
        for (LPARAM stale : {WSAMAKESELECTREPLY(FD_CLOSE, 0), WSAMAKESELECTREPLY(FD_CLOSE, ECONNRESET),
                             WSAMAKESELECTREPLY(FD_READ, ECONNRESET)})
            PostMessage(l->GetHwnd(), WM_WSASELECT_MESSAGE, static_cast<WPARAM>(s), stale);
        PumpFor(100);
        EXPECT_FALSE(ClosedByBridge(fd));
        Bytes first = kHelloFrame;
        const Bytes proof = Frame(nonce);
        first.insert(first.end(), proof.begin(), proof.end());
        ASSERT_EQ(send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
        EXPECT_TRUE(PumpUntil([&] { return sink.received.size() == 1; })) << "its predecessor's end ended it";
        close(fd);
        for (int h : held) close(h);
    }
    // A real end still ends a waiting connection and a candidate.
    CSink& sink = CaseSink();
    CTCPTransportBridge* l = Listen(&sink);
    int fd = StartConnect(sink.listening[0]);
    ASSERT_TRUE(PumpUntil([&] { return Candidates(l) == 1; }));
    close(fd);
    EXPECT_TRUE(PumpUntil([&] { return Candidates(l) == 0; }));
}

// Strangers on 100 machines open 10 or 20 connections a second to the
// listening port, each saying the hello and never the set-up token, for
// longer than their grace. A connector to the letter calls five times at
// once, keeps its last call and sends its hello and nonce on it: it is in
// within 2 s of flood, announced or not.
TEST_F(TCPBridgeTest, HelloOnlyStrangersFromManyMachinesDoNotKeepOutAConnector)
{
    ASSERT_EQ(system("ip link set lo up"), 0);
    const Bytes nonce = Pattern(48, 0x5A);
    for (int rate : {10, 20}) {
        for (bool announced : {false, true}) {
            SCOPED_TRACE(std::to_string(rate) + " a second" + (announced ? ", announced" : ""));
            CSink& sink = CaseSink();
            CTCPTransportBridge* l = ListenForPeer(&sink, nonce, announced);
            const P2PENDPOINT& to = sink.listening[0];
            CStrangerFlood strangers(l, to, 100, rate, true, &m_clock);
            strangers.Run(3500);
            EXPECT_EQ(Candidates(l), P2P_MAX_CANDIDATES_IN_ALL);
            std::vector<int> calls;
            for (int i = 0; i < 5; ++i) calls.push_back(StartConnect(to));
            pollfd p{calls.back(), POLLOUT, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1) << "the kernel never took the call";
            for (size_t i = 0; i + 1 < calls.size(); ++i) close(calls[i]);
            Bytes first = kHelloFrame;
            Bytes proof = Frame(nonce);
            first.insert(first.end(), proof.begin(), proof.end());
            send(calls.back(), first.data(), first.size(), MSG_NOSIGNAL); // fails when it was closed
            int ms = 0;
            for (; ms < 2000 && sink.received.empty(); ms += 10) strangers.Run(10);
            EXPECT_EQ(sink.received, std::vector<Bytes>{nonce})
                << "not in within 2 s: " << ClosedByBridge(calls.back()) << ", " << Candidates(l) << " candidates, "
                << l->GetWaitingCount() << " waiting";
            printf("hello-only strangers on 100 machines at %d/s%s: the connector in after %d ms of flood\n", rate,
                   announced ? ", announced" : "", ms);
            EXPECT_LE(strangers.mostCandidates, P2P_MAX_CANDIDATES_IN_ALL);
            EXPECT_LE(strangers.mostWaiting, P2P_MAX_WAITING);
            close(calls.back());
        }
    }
}

namespace {

// The process's descriptors below a lowered soft limit, all taken while it
// lives; the limit and the descriptors back when it goes.
class CDescriptorsRunOut {
public:
    CDescriptorsRunOut()
    {
        getrlimit(RLIMIT_NOFILE, &m_old);
        int highest = 0;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (dirent* e = readdir(d)) highest = std::max(highest, atoi(e->d_name));
            closedir(d);
        }
        // Room above the highest open descriptor for some of our own, which
        // FreeOne gives back one by one: the descriptors below it may all be
        // taken already.
        rlimit low = m_old;
        low.rlim_cur = static_cast<rlim_t>(highest) + 1 + kSpare;
        m_lowered = setrlimit(RLIMIT_NOFILE, &low) == 0;
        for (int fd; m_lowered && (fd = dup(2)) >= 0;) m_fds.push_back(fd);
        m_err = errno;
    }
    ~CDescriptorsRunOut() { Free(); }
    // One descriptor free, the limit kept: the next one opened takes it.
    void FreeOne()
    {
        if (m_fds.empty()) return;
        close(m_fds.back());
        m_fds.pop_back();
    }
    void Free()
    {
        for (int fd : m_fds) close(fd);
        m_fds.clear();
        if (m_lowered) setrlimit(RLIMIT_NOFILE, &m_old);
        m_lowered = false;
    }
    // True when the last descriptor went at the limit, with spare ones of
    // our own to free.
    bool AtLimit() const { return m_lowered && m_err == EMFILE && m_fds.size() >= kSpare; }

private:
    static constexpr size_t kSpare = 16;
    rlimit m_old{};
    bool m_lowered = false;
    int m_err = 0;
    std::vector<int> m_fds;
};

// CPU time of the whole process (every thread) in ms.
double ProcessCpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// The message loop run as the service runs it (waiting in GetMessage) for a
// while of real time. The thread that ends it is running once this is made,
// and ends when this goes: a thread started or ended with no descriptor left
// is more than a sanitizer's own checks can stand.
class CLoopFor {
public:
    explicit CLoopFor(int ms)
        : m_waker([this, ms] {
              m_started = true;
              std::this_thread::sleep_for(std::chrono::milliseconds(ms));
              m_stop = true;
              PostMessage(static_cast<HWND>(0x7FFFFFF0), 0, 0, 0); // no such window: only wakes the loop
              while (!m_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          })
    {
        while (!m_started) std::this_thread::yield();
    }
    ~CLoopFor()
    {
        m_release = true;
        m_waker.join();
    }
    // Runs the loop until then; returns the share of one core the process
    // used meanwhile.
    double Run()
    {
        const double cpu = ProcessCpuMs();
        const auto start = std::chrono::steady_clock::now();
        MSG msg;
        while (!m_stop && GetMessage(&msg, 0, 0, 0) == 1) {
        }
        const double wall =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return (ProcessCpuMs() - cpu) / wall;
    }

private:
    std::atomic<bool> m_started{false}, m_stop{false}, m_release{false};
    std::thread m_waker;
};

} // namespace

// At the process's descriptor limit accept fails with EMFILE and leaves the
// connection queued, its listening socket ready. The listener rests instead of
// being watched again at once: the real message loop and the readiness thread
// together use next to no CPU; it says so once in the trace, however often
// it tries again; and once descriptors free and its pause (on the P2P clock)
// is over, it takes the connection, here the peer's with its hello and nonce.
TEST_F(TCPBridgeTest, AcceptRestsWhileDescriptorsRunOut)
{
    const Bytes nonce = Pattern(48, 0x5A);
    m_listenerSink.proof = nonce;
    cvtest::TempFolder dir;
    // Warnings and worse only: the readiness service's debug lines would cost
    // CPU of their own.
    std::ofstream(dir.File("Log.ini")) << "[Default]\nType=1\nMask=" << (0x07000000u | TRACE_CAT_ALL)
                                       << "\nPath=" << dir.Path() << "\n";
    ASSERT_EQ(S_OK, g_TraceLog.Start(nullptr, 0, 0, 0, "cvtest", dir.File("Log.ini").c_str()));
    CTCPTransportBridge* l = Listen(&m_listenerSink);
    int peer = StartConnect(m_listenerSink.listening[0]);
    pollfd p{peer, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    Bytes first = kHelloFrame;
    const Bytes proof = Frame(nonce);
    first.insert(first.end(), proof.begin(), proof.end());
    ASSERT_EQ(send(peer, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
    {
        // A sanitizer checks a virtual call's type the first time it meets it,
        // with a pipe of its own: the timer's call once while descriptors are
        // left (an id the bridge has no timer of does nothing).
        static_cast<WindowedTimerHandler*>(l)->OnTimer(0xFFFF, 0, 0);
        CLoopFor loop(1500);
        CDescriptorsRunOut full;
        ASSERT_TRUE(full.AtLimit());
        const double share = loop.Run();
        printf("accept at the descriptor limit: %.1f %% of a core\n", share * 100);
        EXPECT_LT(share, 0.20) << "the accept loop spins";
        EXPECT_EQ(Candidates(l), 0u);
        // Tried again after each pause, still without a descriptor.
        for (int i = 0; i < 3; ++i) {
            m_clock.Advance(TCP_BRIDGE_ACCEPT_PAUSE_MS);
            PumpFor(50);
        }
        EXPECT_EQ(Candidates(l), 0u);
        full.Free();
        // Descriptors free, the pause not over: nothing yet.
        PumpFor(200);
        EXPECT_FALSE(m_listenerSink.Reached(eBridgeConnected));
    }
    m_clock.Advance(TCP_BRIDGE_ACCEPT_PAUSE_MS);
    EXPECT_TRUE(PumpUntil([&] { return m_listenerSink.Reached(eBridgeConnected); })) << "never taken";
    EXPECT_EQ(m_listenerSink.received, std::vector<Bytes>{nonce});
    g_TraceLog.Stop();
    const std::string text = cvtest::TraceFolderText(dir.Path());
    EXPECT_EQ(cvtest::CountOf(text, "for a new connection (errno 24)"), 1u) << text;
    EXPECT_EQ(cvtest::CountOf(text, "descriptors free again"), 1u) << text;
    close(peer);
}

// A steady flood at the descriptor limit: now and then a descriptor comes
// free, one waiting connection is taken with it, and the next finds none
// again. The run of pauses is said once when it starts and once when a round
// takes the waiting connections without missing a descriptor, with its
// count; a descriptor taken in between is no end of it.
TEST_F(TCPBridgeTest, APauseRunIsSaidOnceWithItsCount)
{
    cvtest::TempFolder dir;
    std::ofstream(dir.File("Log.ini")) << "[Default]\nType=1\nMask=" << (0x07000000u | TRACE_CAT_ALL)
                                       << "\nPath=" << dir.Path() << "\n";
    ASSERT_EQ(S_OK, g_TraceLog.Start(nullptr, 0, 0, 0, "cvtest", dir.File("Log.ini").c_str()));
    CTCPTransportBridge* l = Listen(&m_listenerSink);
    // Silent callers, queued before the limit is met (the kernel's backlog).
    constexpr int kCallers = 5;
    std::vector<int> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.push_back(StartConnect(m_listenerSink.listening[0]));
        pollfd p{callers.back(), POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
    }
    static_cast<WindowedTimerHandler*>(l)->OnTimer(0xFFFF, 0, 0); // as above, for the sanitizers
    {
        CDescriptorsRunOut full;
        ASSERT_TRUE(full.AtLimit());
        ASSERT_TRUE(PumpUntil([&] { return l->GetAcceptPausesForTest() == 1; }));
        EXPECT_EQ(Candidates(l), 0u);
        // Each pause: one descriptor free, one caller taken, the next refused.
        for (DWORD i = 1; i < kCallers; ++i) {
            full.FreeOne();
            m_clock.Advance(TCP_BRIDGE_ACCEPT_PAUSE_MS);
            // Taken, and refused after it in the same round.
            ASSERT_TRUE(PumpUntil([&] { return Candidates(l) == i; })) << i;
        }
        PumpFor(50);
        EXPECT_EQ(Candidates(l), kCallers - 1u);
        full.Free();
    }
    m_clock.Advance(TCP_BRIDGE_ACCEPT_PAUSE_MS);
    EXPECT_TRUE(PumpUntil([&] { return Candidates(l) == kCallers; }));
    EXPECT_EQ(l->GetAcceptPausesForTest(), 0u);
    g_TraceLog.Stop();
    const std::string text = cvtest::TraceFolderText(dir.Path());
    EXPECT_EQ(cvtest::CountOf(text, "for a new connection (errno 24)"), 1u) << text;
    EXPECT_EQ(cvtest::CountOf(text, "descriptors free again"), 1u) << text;
    EXPECT_EQ(cvtest::CountOf(text, "descriptors free again after 5 pauses"), 1u) << text;
    for (int fd : callers) close(fd);
}

// A caller whose end (here a reset) is in before anything of it is read is
// gone: its descriptor and its place or its wait go at once, not at its limit
// or grace, whatever it sent before its end. A connection reset before its
// first byte never shows connected; one with bytes waiting shows them, not
// its end behind them.
TEST_F(TCPBridgeTest, AnEndSeenByThePeekIsAnEnd)
{
    ASSERT_EQ(system("ip link set lo up"), 0);
    const Bytes nonce = Pattern(48, 0x5A);
    const Bytes half = Bytes(kHelloFrame.begin(), kHelloFrame.begin() + 6);
    struct Case {
        const char* name;
        bool placesHeld; // eight strangers within their grace hold every place
        bool waitsFirst; // it resets once it waits, not before its accept
        Bytes sent;      // what it sends before its reset
    } cases[] = {
        {"reset before a byte", false, false, {}},
        {"a hello, then a reset", false, false, kHelloFrame},
        {"half a hello, then a reset", false, false, half},
        {"reset before a byte, the places held", true, false, {}},
        {"a hello, then a reset, the places held", true, false, kHelloFrame},
        {"waits, then a hello and a reset", true, true, kHelloFrame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSink& sink = CaseSink();
        sink.proof = nonce;
        CTCPTransportBridge* l = Listen(&sink);
        std::vector<int> held;
        if (c.placesHeld) held = StrangersHoldEveryPlace(l, sink.listening[0]);
        const size_t places = held.size();
        // From machines that hold places already: refused a place, they wait.
        int fd = StartConnect(sink.listening[0], "127.0.0.2");
        pollfd p{fd, POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        if (c.waitsFirst) {
            ASSERT_TRUE(PumpUntil([&] { return l->GetWaitingCount() == 1; }));
        }
        if (!c.sent.empty()) {
            ASSERT_EQ(send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
        }
        ResetConnection(fd);
        // A silent caller behind it: once it is in, the reset one has been
        // met (the listener takes its callers in order).
        int after = StartConnect(sink.listening[0], "127.0.0.3");
        ASSERT_TRUE(PumpUntil([&] { return HeldOf(l, after) == 1; }));
        EXPECT_TRUE(PumpUntil([&] { return Candidates(l) + l->GetWaitingCount() == places + 1; }))
            << Candidates(l) << " candidates, " << l->GetWaitingCount() << " waiting";
        PumpFor(200);
        EXPECT_EQ(Candidates(l) + l->GetWaitingCount(), places + 1) << "the reset caller is kept";
        EXPECT_EQ(Candidates(l), c.placesHeld ? places : 1u) << "strangers within their grace keep their places";
        close(after);
        for (int h : held) close(h);
    }
}

TEST_F(TCPBridgeTest, ConnectorRefusedFails)
{
    // A port on the namespace's address where nothing listens.
    P2PEndpointList nobody = {P2PENDPOINT{0, 0, "10.77.0.1", "9"}};
    CTCPTransportBridge* c = Make(&m_connectorSink);
    P2PEndpointList out;
    ASSERT_EQ(c->Connect(nobody, &out), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return m_connectorSink.Reached(eBridgeConnectFailed); }));
    EXPECT_EQ(m_connectorSink.Last().hr, HRESULT_FROM_ERRNO(ECONNREFUSED));
    EXPECT_TRUE(c->GetSocketArray().empty());
}

// A peer that accepts and resets at once: the hello cannot leave, and the
// attempt ends as a failed connect, reported once, never as connected.
TEST_F(TCPBridgeTest, HelloThatCannotLeaveIsAFailedConnect)
{
    int raw = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "10.77.0.1", &sin.sin_addr);
    ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(raw, 4), 0);
    socklen_t len = sizeof sin;
    getsockname(raw, reinterpret_cast<sockaddr*>(&sin), &len);

    CTCPTransportBridge* c = Make(&m_connectorSink);
    P2PEndpointList out;
    ASSERT_EQ(c->Connect({P2PENDPOINT{0, 0, "10.77.0.1", std::to_string(ntohs(sin.sin_port))}}, &out), S_OK);
    pollfd p{raw, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    int accepted = accept(raw, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    linger hard{1, 0};
    setsockopt(accepted, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(accepted);
    close(raw);
    // The reset is in before the bridge handles its connect: its socket hangs
    // up (poll reports that whatever it asks for, and reading nothing).
    SOCKET connecting = -1;
    for (const P2PSOCKETENTRY& e : c->GetSocketArray())
        if (e.fConnecting) connecting = e.socket;
    ASSERT_NE(connecting, -1);
    pollfd reset{connecting, 0, 0};
    ASSERT_EQ(poll(&reset, 1, 5000), 1);
    EXPECT_TRUE(reset.revents & POLLHUP);

    ASSERT_TRUE(PumpUntil([&] { return m_connectorSink.Reached(eBridgeConnectFailed); }));
    PumpFor(100);
    ASSERT_EQ(m_connectorSink.states.size(), 2u);
    EXPECT_EQ(m_connectorSink.states[0].state, eBridgeConnecting);
    EXPECT_EQ(m_connectorSink.states[1].state, eBridgeConnectFailed);
    EXPECT_TRUE(FAILED(m_connectorSink.states[1].hr));
    EXPECT_TRUE(m_connectorSink.sent.empty());
    EXPECT_EQ(c->GetDataSocket(), -1);
}

// The tunnel takes the socket: from then on the bridge neither reads nor
// times it, and the bytes the peer sends wait in the socket for the tunnel.
TEST_F(TCPBridgeTest, DetachHandsTheSocketOverUntouched)
{
    CTCPTransportBridge *l, *c;
    Pair(&l, &c);
    c->SetIdleTimeoutForTest(1000);
    int type = 0;
    SOCKET s = c->DetachSocket(&type);
    ASSERT_NE(s, -1);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(c->GetDataSocket(), -1);
    EXPECT_EQ(c->DetachSocket(&type), -1);

    const Bytes chunk = Pattern(30, 5);
    ASSERT_EQ(l->Send(chunk.data(), chunk.size(), 1), S_OK);
    PumpFor(100);
    m_clock.Advance(20000000);
    EXPECT_TRUE(m_connectorSink.received.empty());
    EXPECT_FALSE(m_connectorSink.Reached(eBridgeDisconnected));

    Bytes got(64);
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ssize_t n = recv(s, got.data(), got.size(), 0);
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(got, Frame(chunk));
    // The socket stays the tunnel's after the bridge is gone.
    for (CP2PTransportBridge* b : m_bridges) b->Close();
    m_bridges.clear();
    PumpPendingMessages();
    EXPECT_EQ(send(s, "x", 1, MSG_NOSIGNAL), 1);
    close(s);
}

// The tunnel detaches on its own thread while chunks arrive and the main
// thread reads them: from the detach on the bridge delivers nothing more and
// the socket comes out open.
TEST_F(TCPBridgeTest, DetachFromAnotherThreadWhileChunksFlow)
{
    CTCPTransportBridge *l, *c;
    Pair(&l, &c);
    const Bytes chunk = Pattern(1000, 8);
    std::atomic<SOCKET> taken{-1};
    std::atomic<bool> go{false};
    std::thread tunnel([&] {
        while (!go) usleep(100);
        usleep(20000);
        int type = 0;
        taken = c->DetachSocket(&type);
    });
    go = true;
    for (int i = 0; i < 5000; ++i) {
        if (l->IsReadyToSend()) l->Send(chunk.data(), chunk.size(), 1);
        PumpPendingMessages();
        if (taken != -1 && i > 200) break;
        usleep(500);
    }
    tunnel.join();
    ASSERT_NE(taken.load(), -1);
    const size_t after = m_connectorSink.received.size();
    PumpFor(100);
    EXPECT_EQ(m_connectorSink.received.size(), after);
    EXPECT_FALSE(m_connectorSink.Reached(eBridgeDisconnected));
    EXPECT_NE(fcntl(taken, F_GETFD), -1);
    close(taken);
}

} // namespace
