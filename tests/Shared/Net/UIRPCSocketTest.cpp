#include "UIRPCSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EmptyRequest.h"
#include "MsgQueue.h"
#include "NetData.h"
#include "NetTestUtil.h"
#include "Result.h"

using namespace std::chrono_literals;

namespace {

// Records what a socket reports; drains received packets unless told not to.
class Recorder : public IUIRPCSocketCallback {
public:
    explicit Recorder(CUIRPCSocket* socket = nullptr, bool drain = true) : m_socket(socket), m_drain(drain) {}
    void Attach(CUIRPCSocket* socket) { m_socket = socket; }

    void OnNewMsg() override
    {
        if (!m_drain) return;
        for (;;) {
            CNetData p;
            if (FAILED(m_socket->GetMsg(&p))) break;
            std::lock_guard<std::mutex> g(m_lock);
            packets.push_back(std::move(p));
            m_cv.notify_all();
        }
    }
    void OnConnect() override
    {
        std::lock_guard<std::mutex> g(m_lock);
        connects++;
        m_cv.notify_all();
    }
    void OnClose() override
    {
        std::lock_guard<std::mutex> g(m_lock);
        closes++;
        m_cv.notify_all();
    }

    bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = 5000ms)
    {
        std::unique_lock<std::mutex> g(m_lock);
        return m_cv.wait_for(g, limit, ready);
    }
    size_t PacketCount()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return packets.size();
    }
    int Connects()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return connects;
    }
    int Closes()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return closes;
    }

    int connects = 0;
    int closes = 0;
    std::vector<CNetData> packets;

private:
    CUIRPCSocket* m_socket;
    bool m_drain;
    std::mutex m_lock;
    std::condition_variable m_cv;
};

CNetData Packet(BYTE mt, const std::string& body = "body", WORD seq = 0, WORD ack = 0)
{
    CNetData p;
    p.Init(PT_UIRPC, mt, body.data(), static_cast<DWORD>(body.size()));
    p.SetSeq(seq);
    p.SetAck(ack);
    return p;
}

std::string Wire(CNetData p) { return std::string(reinterpret_cast<char*>(p.GetBuffer()), p.Length + 40); }

// A plain TCP client of the channel, independent of CUIRPCSocket.
class RawClient {
public:
    explicit RawClient(WORD port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { Close(); }
    bool Connected() const { return m_connected; }
    void Close()
    {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }
    int Fd() const { return m_fd; }
    bool Send(const std::string& bytes) { return send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size(); }
    // The next packet from the service, or false after the limit or at the end.
    bool Read(CNetData* out, int limitMs = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (FAILED(m_queue.GetNextPacket(out))) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            pollfd p{m_fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) != 1) return false;
            BYTE b[4096];
            ssize_t n = recv(m_fd, b, sizeof b, 0);
            if (n <= 0) return false;
            m_queue.Append(b, static_cast<DWORD>(n));
        }
        return true;
    }
    // True when the service closed the connection within the limit.
    bool SeesEnd(int limitMs = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            pollfd p{m_fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) != 1) return false;
            BYTE b[65536];
            ssize_t n = recv(m_fd, b, sizeof b, 0);
            if (n <= 0) return true;
        }
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    CMsgQueue m_queue{CMsgQueue::MAX_CHUNKS};
};

// A listening socket on a free port with its recorder.
struct Service {
    explicit Service(bool drain = true) : rec(&sock, drain)
    {
        sock.SetPort(0);
        EXPECT_EQ(S_OK, sock.Initialize(TRUE, &rec));
        port = sock.GetListenPort();
        EXPECT_NE(0, port);
    }
    ~Service() { sock.Uninitialize(); }
    CUIRPCSocket sock;
    Recorder rec;
    WORD port = 0;
};

} // namespace

TEST(UIRPCSocket, ListenerExchangesStampedPacketsWithAClient)
{
    Service svc;
    RawClient client(svc.port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(svc.rec.WaitFor([&] { return svc.rec.connects == 1; }));

    ASSERT_TRUE(client.Send(Wire(Packet(MT_UIRPC_SIGN_IN, "a", 7, 0)) + Wire(Packet(MT_UIRPC_SIGN_OUT, "b", 9, 0))));
    ASSERT_TRUE(svc.rec.WaitFor([&] { return svc.rec.packets.size() == 2; }));
    EXPECT_EQ(MT_UIRPC_SIGN_IN, svc.rec.packets[0].Mt);
    EXPECT_EQ(MT_UIRPC_SIGN_OUT, svc.rec.packets[1].Mt);

    // Seq 1, 2, 3 from the service, each acknowledging the client's last Seq.
    for (WORD i = 1; i <= 3; i++) {
        CNetData out = Packet(MT_UIRPC_SIGN_IN_STATUS_CHANGE, "s");
        ASSERT_EQ(S_OK, svc.sock.SendMsg(&out));
        CNetData in;
        ASSERT_TRUE(client.Read(&in));
        EXPECT_EQ(i, in.Seq);
        EXPECT_EQ(9, in.Ack);
        EXPECT_EQ(0, in.CalcHeaderSum());
    }

    CNetData none;
    EXPECT_EQ(E_INVALIDARG, svc.sock.SendMsg(nullptr));
    EXPECT_EQ(E_INVALIDARG, svc.sock.SendMsg(&none));
}

TEST(UIRPCSocket, SendAfterThePeerLeftFailsWithNoConnection)
{
    Service svc;
    {
        CNetData p = Packet(MT_UIRPC_EVENT);
        EXPECT_EQ(E_SOCKET_BADF, svc.sock.SendMsg(&p)); // nobody connected yet
    }
    RawClient client(svc.port);
    ASSERT_TRUE(svc.rec.WaitFor([&] { return svc.rec.connects == 1; }));
    client.Close();
    ASSERT_TRUE(svc.rec.WaitFor([&] { return svc.rec.closes == 1; }, 1500ms));
    CNetData p = Packet(MT_UIRPC_EVENT);
    EXPECT_EQ(E_SOCKET_BADF, svc.sock.SendMsg(&p));
}

TEST(UIRPCSocket, OneClientAtATimeAndEachStartsAfresh)
{
    Service svc;
    auto first = std::make_unique<RawClient>(svc.port);
    ASSERT_TRUE(svc.rec.WaitFor([&] { return svc.rec.connects == 1; }));
    CNetData p = Packet(MT_UIRPC_EVENT);
    ASSERT_EQ(S_OK, svc.sock.SendMsg(&p));
    // The first client leaves half a packet behind.
    std::string half = Wire(Packet(MT_UIRPC_SIGN_IN, "half-a-packet", 4));
    ASSERT_TRUE(first->Send(half.substr(0, 30)));

    RawClient second(svc.port);
    ASSERT_TRUE(second.Connected()); // waits in the backlog
    ASSERT_TRUE(second.Send(Wire(Packet(MT_UIRPC_SIGN_OUT, "second", 1))));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0u, svc.rec.PacketCount());
    EXPECT_EQ(1, svc.rec.Connects());

    first->Close();
    ASSERT_TRUE(svc.rec.WaitFor([&] { return svc.rec.connects == 2 && svc.rec.packets.size() == 1; }));
    // Only the second client's packet, whole: the first one's tail was dropped.
    EXPECT_EQ(MT_UIRPC_SIGN_OUT, svc.rec.packets[0].Mt);
    EXPECT_EQ(6u, svc.rec.packets[0].Length);

    // The new connection's numbering starts at 1, acknowledging its own Seq.
    CNetData out = Packet(MT_UIRPC_EVENT);
    ASSERT_EQ(S_OK, svc.sock.SendMsg(&out));
    CNetData in;
    ASSERT_TRUE(second.Read(&in));
    EXPECT_EQ(1, in.Seq);
    EXPECT_EQ(1, in.Ack);
}

TEST(UIRPCSocket, ClientStartedBeforeTheServiceConnectsWithinASecond)
{
    WORD port = nettest::ClosedPort();
    CUIRPCSocket client;
    Recorder clientRec(&client);
    client.SetPort(port);
    ASSERT_EQ(S_OK, client.Initialize(FALSE, &clientRec));
    std::this_thread::sleep_for(300ms); // a failed attempt or two

    CUIRPCSocket service;
    Recorder serviceRec(&service);
    service.SetPort(port);
    ASSERT_EQ(S_OK, service.Initialize(TRUE, &serviceRec));
    EXPECT_TRUE(clientRec.WaitFor([&] { return clientRec.connects == 1; }, 1500ms));
    ASSERT_TRUE(serviceRec.WaitFor([&] { return serviceRec.connects == 1; }));

    // Both ends speak the same stamped stream.
    CNetData p = Packet(MT_UIRPC_SIGN_IN, "hello");
    ASSERT_EQ(S_OK, client.SendMsg(&p));
    ASSERT_TRUE(serviceRec.WaitFor([&] { return serviceRec.packets.size() == 1; }));
    EXPECT_EQ(1, serviceRec.packets[0].Seq);
    CNetData back = Packet(MT_UIRPC_SIGN_IN_STATUS_CHANGE, "status");
    ASSERT_EQ(S_OK, service.SendMsg(&back));
    ASSERT_TRUE(clientRec.WaitFor([&] { return clientRec.packets.size() == 1; }));
    EXPECT_EQ(1, clientRec.packets[0].Ack);

    // The service going away: the client reports the close and reconnects
    // once the service listens again.
    service.Uninitialize();
    EXPECT_TRUE(clientRec.WaitFor([&] { return clientRec.closes == 1; }));
    CUIRPCSocket again;
    Recorder againRec(&again);
    again.SetPort(port);
    ASSERT_EQ(S_OK, again.Initialize(TRUE, &againRec));
    EXPECT_TRUE(clientRec.WaitFor([&] { return clientRec.connects == 2; }, 2500ms));

    auto start = std::chrono::steady_clock::now();
    client.Uninitialize();
    again.Uninitialize();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST(UIRPCSocket, UninitializeOfAWaitingClientReturnsPromptly)
{
    CUIRPCSocket client;
    Recorder rec(&client);
    client.SetPort(nettest::ClosedPort());
    ASSERT_EQ(S_OK, client.Initialize(FALSE, &rec));
    std::this_thread::sleep_for(100ms); // now in its pause between attempts
    auto start = std::chrono::steady_clock::now();
    client.Uninitialize();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(0, rec.Connects());
}

TEST(UIRPCSocket, ListenerWaitsForATakenPortAndKeepsItsSocket)
{
    std::optional<nettest::Listener> squatter(std::in_place);
    WORD port = squatter->Port();
    CUIRPCSocket svc;
    Recorder rec(&svc);
    svc.SetPort(port);
    ASSERT_EQ(S_OK, svc.Initialize(TRUE, &rec)); // retried by the thread
    EXPECT_EQ(0, svc.GetListenPort());
    std::this_thread::sleep_for(200ms);
    squatter.reset();

    auto end = std::chrono::steady_clock::now() + 3s;
    while (svc.GetListenPort() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(port, svc.GetListenPort());
    {
        RawClient c(port);
        ASSERT_TRUE(c.Connected());
        ASSERT_TRUE(rec.WaitFor([&] { return rec.connects == 1; }));
    }
    ASSERT_TRUE(rec.WaitFor([&] { return rec.closes == 1; }));
    // The listening socket survived the client: the port is still ours.
    EXPECT_EQ(port, svc.GetListenPort());
    RawClient c2(port);
    EXPECT_TRUE(c2.Connected());
    EXPECT_TRUE(rec.WaitFor([&] { return rec.connects == 2; }));
    svc.Uninitialize();
    EXPECT_EQ(0, svc.GetListenPort());
}

TEST(UIRPCSocket, AClientThatStopsReadingIsDroppedAfterTheSendWait)
{
    CUIRPCSocket sock;
    Recorder rec(&sock);
    sock.SetPort(0);
    sock.SetSendWait(300);
    ASSERT_EQ(S_OK, sock.Initialize(TRUE, &rec));
    RawClient client(sock.GetListenPort());
    ASSERT_TRUE(rec.WaitFor([&] { return rec.connects == 1; }));

    // Far more than both socket buffers hold; the client never reads.
    std::string big(12u * 1024 * 1024, 'x');
    CNetData p = Packet(MT_UIRPC_EVENT, big);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HRESULT_FROM_ERRNO(ETIMEDOUT), sock.SendMsg(&p));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(rec.WaitFor([&] { return rec.closes == 1; }));
    CNetData q = Packet(MT_UIRPC_EVENT);
    EXPECT_EQ(E_SOCKET_BADF, sock.SendMsg(&q));

    // The next client is served as usual.
    RawClient next(sock.GetListenPort());
    EXPECT_TRUE(rec.WaitFor([&] { return rec.connects == 2; }));
    sock.Uninitialize();
}

TEST(UIRPCSocket, ABlockTheQueueRefusesClosesTheConnection)
{
    Service svc(/*drain=*/false);
    RawClient client(svc.port);
    ASSERT_TRUE(svc.rec.WaitFor([&] { return svc.rec.connects == 1; }));
    // More packets than the queue holds untaken (a block is refused once it is full).
    CEmptyRequest signOut;
    CNetData one;
    ASSERT_EQ(S_OK, one.Pack(PT_UIRPC, MT_UIRPC_SIGN_OUT, &signOut));
    std::string h = Wire(one);
    std::string flood;
    flood.reserve(40u * (CMsgQueue::MAX_CHUNKS + 1000));
    for (DWORD i = 0; i < CMsgQueue::MAX_CHUNKS + 1000; i++) flood += h;
    std::thread writer([&] { client.Send(flood); });
    EXPECT_TRUE(svc.rec.WaitFor([&] { return svc.rec.closes == 1; }, 10s));
    EXPECT_TRUE(client.SeesEnd());
    writer.join();
}

TEST(UIRPCSocket, RootListenerCheckRefusesAnEndOwnedByAnotherUser)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a socket owned by another user";
    // A listener created while this thread's file-system uid is "nobody": the
    // kernel records it as that user's socket.
    setfsuid(65534);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setfsuid(0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(fd, 4));
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

    CUIRPCSocket careful;
    Recorder rec(&careful);
    careful.SetPort(ntohs(a.sin_port));
    ASSERT_EQ(S_OK, careful.Initialize(FALSE, &rec, CUIRPCSocket::CONNECT_REQUIRE_ROOT_LISTENER));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(0, rec.Connects());
    careful.Uninitialize();

    // Without the option the same end is taken.
    CUIRPCSocket trusting;
    Recorder rec2(&trusting);
    trusting.SetPort(ntohs(a.sin_port));
    ASSERT_EQ(S_OK, trusting.Initialize(FALSE, &rec2));
    EXPECT_TRUE(rec2.WaitFor([&] { return rec2.connects == 1; }));
    trusting.Uninitialize();
    close(fd);

    // And a root-owned service passes the check.
    Service svc;
    CUIRPCSocket client;
    Recorder rec3(&client);
    client.SetPort(svc.port);
    ASSERT_EQ(S_OK, client.Initialize(FALSE, &rec3, CUIRPCSocket::CONNECT_REQUIRE_ROOT_LISTENER));
    EXPECT_TRUE(rec3.WaitFor([&] { return rec3.connects == 1; }));
    client.Uninitialize();
}

namespace {

// A raw client whose socket the kernel records as owned by uid (the
// file-system uid of this thread at its creation).
std::unique_ptr<RawClient> ClientOwnedBy(uid_t uid, WORD port)
{
    setfsuid(uid);
    auto client = std::make_unique<RawClient>(port);
    setfsuid(0);
    return client;
}

} // namespace

// Only root and members of the configured group are served; any other local
// user's connection is closed before a byte of it is read.
TEST(UIRPCSocket, TrustedClientCheckClosesAForeignUsersConnection)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a socket owned by another user";
    CUIRPCSocket sock;
    Recorder rec(&sock);
    sock.SetPort(0);
    ASSERT_EQ(S_OK, sock.Initialize(TRUE, &rec, CUIRPCSocket::LISTEN_REQUIRE_TRUSTED_CLIENT));
    WORD port = sock.GetListenPort();

    auto foreign = ClientOwnedBy(65534, port);
    ASSERT_TRUE(foreign->Connected());
    foreign->Send(Wire(Packet(MT_UIRPC_SIGN_OUT, "x", 1)));
    EXPECT_TRUE(foreign->SeesEnd());
    EXPECT_EQ(0, rec.connects);
    EXPECT_EQ(0u, rec.PacketCount());

    // Root (the console client run with sudo) is served.
    RawClient root(port);
    ASSERT_TRUE(rec.WaitFor([&] { return rec.connects == 1; }));
    root.Send(Wire(Packet(MT_UIRPC_SIGN_OUT, "x", 1)));
    EXPECT_TRUE(rec.WaitFor([&] { return rec.packets.size() == 1; }));
    root.Close();
    ASSERT_TRUE(rec.WaitFor([&] { return rec.closes == 1; }));
    sock.Uninitialize();

    // With the group set, a member of it is served ("nobody" has the group
    // "nogroup" as its own).
    CUIRPCSocket grouped;
    Recorder rec2(&grouped);
    grouped.SetPort(0);
    grouped.SetClientGroup("nogroup");
    ASSERT_EQ(S_OK, grouped.Initialize(TRUE, &rec2, CUIRPCSocket::LISTEN_REQUIRE_TRUSTED_CLIENT));
    auto member = ClientOwnedBy(65534, grouped.GetListenPort());
    EXPECT_TRUE(rec2.WaitFor([&] { return rec2.connects == 1; }));
    grouped.Uninitialize();
}

// A client whose packet stays incomplete (a bare header, a byte now and then)
// is dropped after the limit, so the one place is free for the next client.
TEST(UIRPCSocket, AClientWhosePacketStaysIncompleteIsDropped)
{
    CUIRPCSocket sock;
    Recorder rec(&sock);
    sock.SetPort(0);
    sock.SetIncompletePacketLimit(500);
    ASSERT_EQ(S_OK, sock.Initialize(TRUE, &rec));
    std::string wire = Wire(Packet(MT_UIRPC_SIGN_OUT, std::string(100, 'b'), 1));

    RawClient bare(sock.GetListenPort());
    ASSERT_TRUE(rec.WaitFor([&] { return rec.connects == 1; }));
    bare.Send(wire.substr(0, 40));
    EXPECT_TRUE(bare.SeesEnd(10000));

    RawClient trickle(sock.GetListenPort());
    ASSERT_TRUE(rec.WaitFor([&] { return rec.connects == 2; }));
    bool dropped = false;
    for (size_t i = 0; i < wire.size() && !dropped; i++) {
        if (!trickle.Send(wire.substr(i, 1))) dropped = true;
        pollfd p{trickle.Fd(), POLLIN, 0};
        if (poll(&p, 1, 100) == 1) dropped = true;
    }
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(rec.WaitFor([&] { return rec.closes == 2; }));
    EXPECT_EQ(0u, rec.PacketCount());

    // Packets that complete in time are not dropped, whatever the pauses between them.
    RawClient patient(sock.GetListenPort());
    ASSERT_TRUE(rec.WaitFor([&] { return rec.connects == 3; }));
    for (int i = 0; i < 3; i++) {
        patient.Send(wire);
        std::this_thread::sleep_for(400ms);
    }
    EXPECT_TRUE(rec.WaitFor([&] { return rec.packets.size() == 3; }));
    EXPECT_EQ(2, rec.Closes());
    sock.Uninitialize();
}

// PostMsg returns at once even when the client reads nothing; the socket's own
// thread meets the send wait and drops the client.
TEST(UIRPCSocket, PostMsgNeverWaitsForTheClient)
{
    CUIRPCSocket sock;
    Recorder rec(&sock);
    sock.SetPort(0);
    sock.SetSendWait(300);
    ASSERT_EQ(S_OK, sock.Initialize(TRUE, &rec));
    CNetData none = Packet(MT_UIRPC_EVENT);
    EXPECT_EQ(E_SOCKET_BADF, sock.PostMsg(std::move(none)));

    RawClient client(sock.GetListenPort());
    ASSERT_TRUE(rec.WaitFor([&] { return rec.connects == 1; }));
    std::string big(12u * 1024 * 1024, 'x');
    EXPECT_EQ(S_OK, sock.PostMsg(Packet(MT_UIRPC_EVENT, big)));
    EXPECT_TRUE(rec.WaitFor([&] { return rec.closes == 1; }, 10s));
    EXPECT_EQ(E_SOCKET_BADF, sock.PostMsg(Packet(MT_UIRPC_EVENT)));

    // What was queued for the last client never reaches the next one.
    RawClient next(sock.GetListenPort());
    ASSERT_TRUE(rec.WaitFor([&] { return rec.connects == 2; }));
    EXPECT_EQ(S_OK, sock.PostMsg(Packet(MT_UIRPC_EVENT, "fresh", 0)));
    CNetData got;
    ASSERT_TRUE(next.Read(&got));
    EXPECT_EQ(std::string("fresh"), std::string(reinterpret_cast<const char*>(got.GetBuffer()) + 40, got.Length));
    sock.Uninitialize();
}
