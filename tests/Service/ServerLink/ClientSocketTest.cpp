#include "LoopbackListener.h"
#include "ClientSocket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "MemoryStop.h"
#include "ServerLinkTestUtil.h"

using namespace sltest;

namespace {

class Events : public IClientSocketCallback {
public:
    void OnNewMsg(CNetData* p) override { reports.Add("msg " + std::to_string(p->Mt)); }
    void OnConnect() override { reports.Add("connect"); }
    void OnClose(HRESULT hr) override { reports.Add(FAILED(hr) ? "close failed" : "close"); }
    Reports reports;
};

class ClientSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        uint16_t p = 0;
        m_fd = ListenOnLoopback(4, &p);
        port = p;
    }
    void TearDown() override
    {
        if (m_peer >= 0) close(m_peer);
        close(m_fd);
    }
    int Accept()
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return -1;
        if (m_peer >= 0) close(m_peer);
        m_peer = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        return m_peer;
    }

    // The receive thread may still report after the test's last look: the
    // callback goes first, as the link's owner does it, and the socket's
    // threads are waited for, so that none runs on into the next test.
    static void Done(CClientSocket* s)
    {
        s->ClearCallback();
        s->Close();
        s->WaitEnded();
        s->Release();
    }

    // A socket connected to the test's listener (*peer the server's end):
    // the link is up, its connect reported.
    CClientSocket* Connected(int* peer)
    {
        CClientSocket* s = nullptr;
        if (CClientSocket::Create(FALSE, "d", &events, &s) != S_OK) return nullptr;
        if (s->Connect(nullptr, "127.0.0.1", port) != S_OK || (*peer = Accept()) < 0 || !events.reports.WaitCount(1)) {
            Done(s);
            return nullptr;
        }
        return s;
    }

    // True once the link's close has been reported (its receive thread is done
    // with the link).
    bool CloseReported()
    {
        return events.reports.WaitCount(1) && PumpUntil([&] {
                   std::lock_guard<std::mutex> g(events.reports.m);
                   return !events.reports.items.empty() && events.reports.items.back().rfind("close", 0) == 0;
               });
    }

    FeatureScope features{{"SSL", "0"}, {"TcpHeartBeat", "0"}};
    Events events;
    int port = 0;

private:
    int m_fd = -1;
    int m_peer = -1;
};

TEST_F(ClientSocketTest, NoTlsContextWithSslOff)
{
    EXPECT_EQ(CClientSocket::GlobalInitialize(), S_OK);
    EXPECT_EQ(CClientSocket::GetSSLContext(), nullptr);
}

TEST(ClientSocketTls, ContextWithSslOn)
{
    FeatureScope on{{"SSL", "1"}};
    ASSERT_EQ(CClientSocket::GlobalInitialize(), S_OK);
    SSL_CTX* context = CClientSocket::GetSSLContext();
    ASSERT_NE(context, nullptr);
    EXPECT_GE(SSL_CTX_get_min_proto_version(context), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(context) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
    CClientSocket::GlobalUninitialize();
    EXPECT_EQ(CClientSocket::GetSSLContext(), nullptr);
}

TEST_F(ClientSocketTest, ConnectsByNameAndClosesOnce)
{
    CClientSocket* s = nullptr;
    ASSERT_EQ(CClientSocket::Create(FALSE, "d", &events, &s), S_OK);
    EXPECT_EQ(s->Connect(nullptr, "localhost", 0), E_INVALIDARG);
    ASSERT_EQ(s->Connect(nullptr, "localhost", port), S_OK);
    EXPECT_EQ(s->Connect(nullptr, "localhost", port), E_UNEXPECTED);
    ASSERT_GE(Accept(), 0);
    ASSERT_TRUE(events.reports.WaitCount(1));
    s->Close();
    ASSERT_TRUE(events.reports.WaitCount(2));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.reports.Take(), (std::vector<std::string>{"connect", "close"}));
    void* out = nullptr;
    EXPECT_EQ(s->QueryInterface(GUID_NULL, &out), E_NOINTERFACE);
    Done(s);
}

TEST_F(ClientSocketTest, UnknownNameEndsInOneClose)
{
    CClientSocket* s = nullptr;
    ASSERT_EQ(CClientSocket::Create(FALSE, "d", &events, &s), S_OK);
    ASSERT_EQ(s->Connect(nullptr, "no-such-server.invalid", port), S_OK);
    ASSERT_TRUE(events.reports.WaitCount(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.reports.Take(), std::vector<std::string>{"close failed"});
    Done(s);
}

TEST_F(ClientSocketTest, ClearedCallbackHearsNothing)
{
    CClientSocket* s = nullptr;
    ASSERT_EQ(CClientSocket::Create(FALSE, "d", &events, &s), S_OK);
    s->ClearCallback();
    ASSERT_EQ(s->Connect(nullptr, "127.0.0.1", port), S_OK);
    ASSERT_GE(Accept(), 0);
    s->Close();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(events.reports.Take().empty());
    Done(s);
}

TEST_F(ClientSocketTest, CloseBeforeTheConnectionExistsStillEndsIt)
{
    CClientSocket* s = nullptr;
    ASSERT_EQ(CClientSocket::Create(FALSE, "d", &events, &s), S_OK);
    ASSERT_EQ(s->Connect(nullptr, "localhost", port), S_OK);
    s->Close(); // likely while the worker still looks the name up
    ASSERT_TRUE(CloseReported());
    Done(s);
}

TEST_F(ClientSocketTest, AgentModeSendsTheConnectInfoFirst)
{
    CClientSocket* s = nullptr;
    ASSERT_EQ(CClientSocket::Create(TRUE, "corp.example", &events, &s), S_OK);
    ASSERT_EQ(s->Connect(nullptr, "127.0.0.1", port), S_OK);
    int peer = Accept();
    ASSERT_GE(peer, 0);
    BYTE block[265];
    size_t got = 0;
    while (got < sizeof block) {
        ssize_t n = recv(peer, block + got, sizeof block - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(memcmp(block + 4, "A1A1", 4), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(block + 8), "corp.example");
    EXPECT_TRUE(events.reports.Take().empty()); // not connected before the reply
    s->Close();
    // The receive thread's end reads the settings, which the fixture resets.
    ASSERT_TRUE(CloseReported());
    Done(s);
}

TEST_F(ClientSocketTest, ServerThatNeverSpeaksIsGivenUpAfterTheSetUpLimit)
{
    // Set-up limit KeepAliveTime + KeepAliveProbes x KeepAliveIntvl = 2 s, from
    // the connect to the server's first packet; the link is up (no TLS) at once.
    FeatureScope limits{{"SSL", "0"}, {"TcpHeartBeat", "0"}, {"KeepAliveIntvl", "1"}, {"KeepAliveTime", "1"},
                        {"KeepAliveProbes", "1"}};
    for (bool speaks : {false, true}) {
        SCOPED_TRACE(speaks ? "server answers" : "server silent");
        Events ev;
        CClientSocket* s = nullptr;
        ASSERT_EQ(CClientSocket::Create(FALSE, "d", &ev, &s), S_OK);
        ASSERT_EQ(s->Connect(nullptr, "127.0.0.1", port), S_OK);
        int peer = Accept();
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(ev.reports.WaitCount(1));
        if (speaks) {
            CComputerConnectResponse answer = ConnectAccepted();
            CNetData packet;
            ASSERT_EQ(packet.Pack(1, MT_COMPUTER_CONNECT_RESPONSE, &answer), S_OK);
            packet.SetSeq(1);
            ASSERT_EQ(send(peer, packet.GetBuffer(), packet.Length + NETDATA_HEADER_SIZE, MSG_NOSIGNAL),
                      static_cast<ssize_t>(packet.Length + NETDATA_HEADER_SIZE));
            // Well past the limit: the link stays.
            EXPECT_FALSE(ev.reports.WaitCount(3, 4s));
            EXPECT_EQ(ev.reports.Take(), (std::vector<std::string>{"connect", "msg 34"}));
        } else {
            // Given up within the limit and the receive loop's one-second look.
            EXPECT_TRUE(ev.reports.WaitCount(2, 8s));
            EXPECT_EQ(ev.reports.Take(), (std::vector<std::string>{"connect", "close"}));
        }
        Done(s);
    }
}

// A server that reads nothing: queued packets never hold up the caller, those
// beyond the bound are refused at once, and the link's end drops the rest.
TEST_F(ClientSocketTest, QueuedPacketsNeverWaitForAServerThatReadsNothing)
{
    CNetData packet;
    const std::string body(1u << 20, 'q');
    ASSERT_EQ(packet.Init(PT_USER, 64, body.data(), static_cast<DWORD>(body.size())), S_OK);
    CClientSocket* s = nullptr;
    ASSERT_EQ(CClientSocket::Create(FALSE, "d", &events, &s), S_OK);
    EXPECT_EQ(s->PostMsg(&packet), E_SOCKET_NOTCONN);
    ASSERT_EQ(s->Connect(nullptr, "127.0.0.1", port), S_OK);
    int peer = Accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(events.reports.WaitCount(1));
    HRESULT hr = S_OK;
    int queued = 0;
    while (queued < 256 && (hr = s->PostMsg(&packet)) == S_OK) queued++;
    EXPECT_EQ(hr, E_SOCKET_NOBUFS);
    EXPECT_GE(queued, static_cast<int>(CLIENTSOCKET_POST_MAX_BYTES / (body.size() + NETDATA_HEADER_SIZE)));
    EXPECT_EQ(s->PostMsg(nullptr), E_INVALIDARG);

    shutdown(peer, SHUT_RDWR); // the server goes: so does what waited to be sent
    ASSERT_TRUE(CloseReported());
    EXPECT_EQ(s->PostMsg(&packet), E_SOCKET_NOTCONN);
    EXPECT_EQ(events.reports.Take(), (std::vector<std::string>{"connect", "close"}));
    Done(s);
}

// What the server reads of the link, packet by packet.
struct Received {
    BYTE pt, mt;
    WORD seq;
    DWORD tag; // the first four payload bytes, little-endian (0 when fewer)
};

// Reads whole packets from fd until `want` came, or nothing more within 10 s.
std::vector<Received> ReadPackets(int fd, size_t want)
{
    std::vector<Received> got;
    std::vector<BYTE> buf;
    size_t at = 0;
    BYTE block[65536];
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) break;
        ssize_t n = recv(fd, block, sizeof block, 0);
        if (n <= 0) break;
        buf.insert(buf.end(), block, block + n);
        while (buf.size() - at >= NETDATA_HEADER_SIZE) {
            const BYTE* h = buf.data() + at;
            DWORD length = CNetData::WireLength(h);
            if (buf.size() - at < NETDATA_HEADER_SIZE + length) break;
            DWORD tag = 0;
            if (length >= 4) memcpy(&tag, h + NETDATA_HEADER_SIZE, 4);
            got.push_back({h[12], h[13], static_cast<WORD>(h[2] | h[3] << 8), tag});
            at += NETDATA_HEADER_SIZE + length;
        }
        if (at > (1u << 22)) {
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
            at = 0;
        }
    }
    return got;
}

// The link's sending: each packet one sequence number on from the last.
void ExpectSeqInOrder(const std::vector<Received>& got)
{
    for (size_t i = 1; i < got.size(); i++)
        ASSERT_EQ(static_cast<WORD>(got[i - 1].seq + 1), got[i].seq) << "packet " << i;
}

// The computer's own request (a sign-out, say) with the console's requests
// filling the queue: the bound that refuses the next console request lets it
// through, and it reaches the server in its place, behind those before it.
TEST_F(ClientSocketTest, ARequiredPacketPassesTheBoundAndKeepsItsPlace)
{
    FeatureScope small{{"SSL", "0"}, {"TcpHeartBeat", "0"}, {"SoSendBuf", "65536"}};
    CNetData request, signOut;
    const std::string body(1u << 20, 'q');
    ASSERT_EQ(request.Init(PT_USER, 64, body.data(), static_cast<DWORD>(body.size())), S_OK);
    ASSERT_EQ(signOut.Init(PT_SESSION, MT_USER_SIGN_OUT, "x", 1), S_OK);
    int peer = -1;
    CClientSocket* s = Connected(&peer);
    ASSERT_NE(s, nullptr);
    size_t queued = 0;
    while (queued < 256 && s->PostMsg(&request) == S_OK) queued++;
    ASSERT_EQ(s->PostMsg(&request), E_SOCKET_NOBUFS);
    EXPECT_EQ(s->PostRequiredMsg(&signOut), S_OK);
    EXPECT_EQ(s->PostMsg(&request), E_SOCKET_NOBUFS); // the bound stays for the console

    std::vector<Received> got = ReadPackets(peer, queued + 1);
    ASSERT_EQ(got.size(), queued + 1);
    for (size_t i = 0; i < queued; i++) EXPECT_EQ(got[i].mt, 64) << i;
    EXPECT_EQ(got.back().mt, MT_USER_SIGN_OUT);
    ExpectSeqInOrder(got);
    EXPECT_EQ(events.reports.Take(), std::vector<std::string>{"connect"});
    Done(s);
}

// Past twice the bound (a runaway, never the computer's few requests) a
// required packet is not dropped in silence: the link ends.
TEST_F(ClientSocketTest, ARequiredPacketThatCannotBeQueuedEndsTheLink)
{
    FeatureScope small{{"SSL", "0"}, {"TcpHeartBeat", "0"}, {"SoSendBuf", "65536"}};
    CNetData big;
    const std::string body(1u << 20, 'r');
    ASSERT_EQ(big.Init(PT_SESSION, MT_USER_SIGN_IN, body.data(), static_cast<DWORD>(body.size())), S_OK);
    int peer = -1;
    CClientSocket* s = Connected(&peer);
    ASSERT_NE(s, nullptr);
    while (s->PostMsg(&big) == S_OK) {
    }
    HRESULT hr = S_OK;
    size_t extra = 0;
    while (extra < 64 && (hr = s->PostRequiredMsg(&big)) == S_OK) extra++;
    EXPECT_EQ(hr, E_SOCKET_NOBUFS);
    EXPECT_GE(extra, CLIENTSOCKET_POST_MAX_BYTES / (body.size() + NETDATA_HEADER_SIZE));
    ASSERT_TRUE(CloseReported());
    EXPECT_EQ(s->PostRequiredMsg(&big), E_SOCKET_NOTCONN);
    EXPECT_EQ(events.reports.Take(), (std::vector<std::string>{"connect", "close"}));
    Done(s);
}

// A server that reads nothing while the network relays through it: the
// caller (the TAP reader) never waits, the full ring drops and counts, and
// once the server reads again it gets every relayed packet the ring took,
// once and in order, with the console's request and sign-out, which came
// later, ahead of the ring's rest.
TEST_F(ClientSocketTest, RelayedPacketsNeverWaitAndAFullRingDropsThem)
{
    FeatureScope small{{"SSL", "0"}, {"TcpHeartBeat", "0"}, {"SoSendBuf", "65536"}};
    std::vector<BYTE> frame(1500, 0x5A);
    CClientSocket* s = nullptr;
    ASSERT_EQ(CClientSocket::Create(FALSE, "d", &events, &s), S_OK);
    CNetData packet;
    ASSERT_EQ(packet.Init(PT_COMPUTER, MT_ROUTED_NOTIFICATION, frame.data(), 1500), S_OK);
    EXPECT_EQ(s->PostFrame(&packet), E_SOCKET_NOTCONN);
    EXPECT_EQ(s->PostRequiredMsg(&packet), E_SOCKET_NOTCONN); // no link yet: none to end
    EXPECT_EQ(s->PostFrame(nullptr), E_INVALIDARG);
    ASSERT_EQ(s->Connect(nullptr, "127.0.0.1", port), S_OK);
    int peer = Accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(events.reports.WaitCount(1));

    // Twice what the ring and the sockets hold; a call that waited for the
    // server would hold this loop until the link's wait limit.
    int receiveBuffer = 65536;
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer), 0);
    const DWORD posts = 2 * CLIENTSOCKET_FRAME_RING_BYTES / 1540 + 600;
    std::vector<DWORD> taken;
    uint64_t dropped = 0;
    for (DWORD i = 1; i <= posts; i++) {
        memcpy(frame.data(), &i, 4);
        ASSERT_EQ(packet.Init(PT_COMPUTER, MT_ROUTED_NOTIFICATION, frame.data(), 1500), S_OK);
        HRESULT hr = s->PostFrame(&packet);
        if (hr == S_OK)
            taken.push_back(i);
        else if (hr == E_SOCKET_NOBUFS)
            dropped++;
        else
            FAIL() << Hex(hr);
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_GE(taken.size(), CLIENTSOCKET_FRAME_RING_BYTES / 1540);
    EXPECT_EQ(s->FramesDropped(), dropped);
    // The console's request and its sign-out meanwhile.
    CNetData request, signOut;
    ASSERT_EQ(request.Init(PT_USER, 64, "late", 4), S_OK);
    ASSERT_EQ(signOut.Init(PT_SESSION, MT_USER_SIGN_OUT, "x", 1), S_OK);
    ASSERT_EQ(s->PostMsg(&request), S_OK);
    ASSERT_EQ(s->PostRequiredMsg(&signOut), S_OK);

    std::vector<Received> got = ReadPackets(peer, taken.size() + 2);
    ASSERT_EQ(got.size(), taken.size() + 2);
    std::vector<DWORD> relayed;
    std::vector<size_t> requestsAt;
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i].pt == PT_COMPUTER)
            relayed.push_back(got[i].tag);
        else
            requestsAt.push_back(i);
    }
    EXPECT_EQ(relayed, taken);
    ASSERT_EQ(requestsAt.size(), 2u);
    EXPECT_EQ(got[requestsAt[0]].mt, 64);
    EXPECT_EQ(got[requestsAt[1]].mt, MT_USER_SIGN_OUT);
    EXPECT_LT(requestsAt[1] + CDeviceSocket::DATAGRAM_BATCH, got.size()) << "the requests waited behind the ring";
    ExpectSeqInOrder(got);
    Done(s);
}

// A large network's ARP at once (4,096 requests, each a 42-byte frame in a
// broadcast packet) while the server has not read yet: the ring takes the
// whole burst, and the server gets it whole, in order.
TEST_F(ClientSocketTest, ABurstOfBroadcastsFromALargeNetworkIsNotDropped)
{
    FeatureScope small{{"SSL", "0"}, {"TcpHeartBeat", "0"}, {"SoSendBuf", "65536"}};
    int peer = -1;
    CClientSocket* s = Connected(&peer);
    ASSERT_NE(s, nullptr);
    BYTE broadcast[3 + 42] = {0, 42, 0};
    CNetData packet;
    for (DWORD i = 1; i <= 4096; i++) {
        memcpy(broadcast, &i, 4); // the tag where the frame's bytes would be
        ASSERT_EQ(packet.Init(PT_COMPUTER, MT_BROADCAST_DATA, broadcast, sizeof broadcast), S_OK);
        ASSERT_EQ(s->PostFrame(&packet), S_OK) << i;
    }
    std::vector<Received> got = ReadPackets(peer, 4096);
    ASSERT_EQ(got.size(), 4096u);
    for (DWORD i = 0; i < 4096; i++) ASSERT_EQ(got[i].tag, i + 1);
    EXPECT_EQ(s->FramesDropped(), 0u);
    Done(s);
}

TEST_F(ClientSocketTest, AgentModeDomainTooLongClosesTheLink)
{
    CClientSocket* s = nullptr;
    ASSERT_EQ(CClientSocket::Create(TRUE, std::string(257, 'x'), &events, &s), S_OK);
    ASSERT_EQ(s->Connect(nullptr, "127.0.0.1", port), S_OK);
    ASSERT_GE(Accept(), 0);
    ASSERT_TRUE(events.reports.WaitCount(1));
    EXPECT_EQ(events.reports.Take().front().rfind("close", 0), 0u);
    Done(s);
}

} // namespace

// A relayed flow fills the ring while the server reads nothing: a direct
// tunnel's set-up messages (a switch-channel step, a KSIP text, a peer
// notification) are still taken, and once the server reads they reach it
// ahead of the ring's rest, behind one run of frames at most.
TEST_F(ClientSocketTest, ControlMessagesPassAFullRing)
{
    FeatureScope small{{"SSL", "0"}, {"TcpHeartBeat", "0"}, {"SoSendBuf", "65536"}};
    int peer = -1;
    CClientSocket* s = Connected(&peer);
    ASSERT_NE(s, nullptr);
    int receiveBuffer = 65536;
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer), 0);
    std::vector<BYTE> body(1500, 0x5A);
    CNetData packet;
    size_t taken = 0;
    for (DWORD i = 1;; i++) {
        memcpy(body.data(), &i, 4);
        ASSERT_EQ(packet.Init(PT_COMPUTER, MT_ROUTED_NOTIFICATION, body.data(), 1500), S_OK);
        HRESULT hr = s->PostFrame(&packet);
        if (hr == E_SOCKET_NOBUFS) break;
        ASSERT_EQ(hr, S_OK);
        taken++;
    }
    const DWORD controlTags[] = {0xC0000001, 0xC0000002, 0xC0000003};
    const DWORD controlSizes[] = {60, 700, 121};
    for (int k = 0; k < 3; k++) {
        memcpy(body.data(), &controlTags[k], 4);
        ASSERT_EQ(packet.Init(PT_COMPUTER, MT_ROUTED_NOTIFICATION, body.data(), controlSizes[k]), S_OK);
        EXPECT_EQ(s->PostControlMsg(&packet), S_OK) << k;
    }
    EXPECT_EQ(s->PostControlMsg(nullptr), E_INVALIDARG);

    std::vector<Received> got = ReadPackets(peer, taken + 3);
    ASSERT_EQ(got.size(), taken + 3);
    std::vector<size_t> controlAt;
    for (size_t i = 0; i < got.size(); i++)
        if ((got[i].tag & 0xFF000000u) == 0xC0000000u) controlAt.push_back(i);
    ASSERT_EQ(controlAt.size(), 3u);
    for (int k = 0; k < 3; k++) EXPECT_EQ(got[controlAt[k]].tag, controlTags[k]);
    EXPECT_LT(controlAt[2] + CDeviceSocket::DATAGRAM_BATCH, got.size()) << "the control messages waited behind the ring";
    ExpectSeqInOrder(got);
    Done(s);
}

// The bound of the control messages meets a large network coming online at
// once, the server not reading meanwhile: 4,096 peers each notified of the
// user signed in here (121 bytes) and each setting up a direct tunnel, a
// step's answer (101 bytes) and a KSIP text (700 bytes) apiece. All of it
// is taken and reaches the server in order; beyond the bound the next
// message is refused, never the link ended.
TEST_F(ClientSocketTest, ALargeNetworkSettingUpAtOnceFitsTheControlQueue)
{
    FeatureScope small{{"SSL", "0"}, {"TcpHeartBeat", "0"}, {"SoSendBuf", "65536"}};
    int peer = -1;
    CClientSocket* s = Connected(&peer);
    ASSERT_NE(s, nullptr);
    std::vector<BYTE> body(1500, 0x33);
    CNetData packet;
    const DWORD sizes[] = {121 - NETDATA_HEADER_SIZE, 101 - NETDATA_HEADER_SIZE, 700 - NETDATA_HEADER_SIZE};
    DWORD tag = 0;
    for (DWORD peerIndex = 0; peerIndex < 4096; peerIndex++)
        for (DWORD size : sizes) {
            tag++;
            memcpy(body.data(), &tag, 4);
            ASSERT_EQ(packet.Init(PT_COMPUTER, MT_ROUTED_NOTIFICATION, body.data(), size), S_OK);
            ASSERT_EQ(s->PostControlMsg(&packet), S_OK) << tag;
        }
    std::vector<Received> got = ReadPackets(peer, tag);
    ASSERT_EQ(got.size(), tag);
    for (DWORD i = 0; i < tag; i++) ASSERT_EQ(got[i].tag, i + 1);
    ExpectSeqInOrder(got);

    // A runaway, the server reading nothing now, is held to the bound.
    ASSERT_EQ(packet.Init(PT_COMPUTER, MT_ROUTED_NOTIFICATION, body.data(), 1500), S_OK);
    size_t queued = 0;
    HRESULT hr = S_OK;
    while (queued <= CLIENTSOCKET_CONTROL_MAX_PACKETS && (hr = s->PostControlMsg(&packet)) == S_OK) queued++;
    EXPECT_EQ(hr, E_SOCKET_NOBUFS);
    EXPECT_GE(queued, CLIENTSOCKET_CONTROL_MAX_BYTES / (1500 + NETDATA_HEADER_SIZE));
    EXPECT_EQ(events.reports.Take(), std::vector<std::string>{"connect"});
    Done(s);
}

// A callback that runs out of memory in any of the three events: the event's
// hold and the end's mark survive the throw, so the owner's teardown
// (ClearCallback, then WaitEnded) returns instead of waiting for ever, and
// the link ends as any other does. Each case in a child: the failure asks the
// process to stop.
namespace {

enum class EThrowsIn { Connect, NewMsg, Close };

class OutOfMemoryEvents : public IClientSocketCallback {
public:
    explicit OutOfMemoryEvents(EThrowsIn where) : m_where(where) {}
    void OnNewMsg(CNetData*) override { Event(EThrowsIn::NewMsg, "msg"); }
    void OnConnect() override { Event(EThrowsIn::Connect, "connect"); }
    void OnClose(HRESULT) override { Event(EThrowsIn::Close, "close"); }
    Reports reports;

private:
    void Event(EThrowsIn which, const char* name)
    {
        reports.Add(name);
        if (which == m_where) throw std::bad_alloc();
    }
    EThrowsIn m_where;
};

int TeardownAfterACallbackRanOutOfMemory(EThrowsIn where, uint16_t port, int listener)
{
    alarm(30); // a teardown that waits for ever fails the case
    FeatureScope features{{"SSL", "0"}, {"TcpHeartBeat", "0"}};
    OutOfMemoryEvents events(where);
    CClientSocket* s = nullptr;
    if (CClientSocket::Create(FALSE, "d", &events, &s) != S_OK) return 10;
    if (s->Connect(nullptr, "127.0.0.1", port) != S_OK) return 11;
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return 12;
    int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0 || !events.reports.WaitCount(1)) return 13;
    if (where == EThrowsIn::NewMsg) {
        CComputerConnectResponse answer = ConnectAccepted();
        CNetData packet;
        if (packet.Pack(1, MT_COMPUTER_CONNECT_RESPONSE, &answer) != S_OK) return 14;
        packet.SetSeq(1);
        send(peer, packet.GetBuffer(), packet.Length + NETDATA_HEADER_SIZE, MSG_NOSIGNAL);
        if (!events.reports.WaitCount(2)) return 15;
    }
    if (where == EThrowsIn::Close) {
        s->Close();
        if (!events.reports.WaitCount(2)) return 16;
    }
    // The owner's teardown.
    s->ClearCallback();
    s->Close();
    s->WaitEnded();
    s->Release();
    close(peer);
    return MemoryStopRequested() ? 0 : 17;
}

} // namespace

TEST(ClientSocketDeathTest, ACallbackThatRunsOutOfMemoryLeavesTheTeardownFree)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint16_t port = 0;
    int listener = ListenOnLoopback(4, &port);
    ASSERT_GE(listener, 0);
    for (EThrowsIn where : {EThrowsIn::Connect, EThrowsIn::NewMsg, EThrowsIn::Close}) {
        SCOPED_TRACE(static_cast<int>(where));
        EXPECT_EXIT(std::exit(TeardownAfterACallbackRanOutOfMemory(where, port, listener)),
                    ::testing::ExitedWithCode(0), "");
    }
    close(listener);
}
