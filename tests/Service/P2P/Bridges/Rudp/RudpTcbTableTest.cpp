// The reliable-UDP TCB table in process: segments in by hand, segments out
// recorded by a fake host, timers on the virtual P2P clock.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RudpSegment.h"
#include "P2PNatTraversal.h"
#include "RudpTcbTable.h"
#include "VirtualP2PClock.h"

namespace {

constexpr SOCKET kConnSock = 40;
constexpr SOCKET kListenSock = 41;
constexpr DWORD kBridgeId = 1;
constexpr DWORD kConnectTimeout = 50000;

struct CSent {
    SOCKET sock;
    RUDPHeader h;
    std::string payload;
    uint64_t at;
    sockaddr_in to; // sent with sendto to a caller; zero for a send on a connected socket
};

sockaddr_in Addr(const char* ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

class CFakeHost : public IRudpTcbHost, public WindowedTimerHandler {
public:
    explicit CFakeHost(CVirtualP2PClock& clock) : m_clock(clock) {}
    CRudpTcbTable* table = nullptr;
    std::vector<CSent> sent;
    int sendErrno = 0;
    std::vector<std::pair<SOCKET, sockaddr_in>> connects;
    std::vector<SOCKET> handshakes;
    std::vector<std::pair<SOCKET, HRESULT>> dataClosed;
    struct CCand {
        SOCKET s;
        HRESULT hr;
        BOOL timedOut;
    };
    std::vector<CCand> candClosed;
    int resets = 0;
    std::vector<std::string> received;
    std::vector<std::pair<HRESULT, std::string>> sentReports;
    std::vector<std::string> events; // order of reports
    bool disconnected = false;
    std::function<void(const std::string&)> onReceived;

    int RudpSend(SOCKET s, const BYTE* data, size_t length) override { return Record(s, data, length, nullptr); }
    int RudpSendTo(SOCKET s, const BYTE* data, size_t length, const sockaddr* to, socklen_t) override
    {
        return Record(s, data, length, reinterpret_cast<const sockaddr_in*>(to));
    }
    int Record(SOCKET s, const BYTE* data, size_t length, const sockaddr_in* to)
    {
        if (sendErrno) return sendErrno;
        CSent x;
        x.sock = s;
        x.to = to ? *to : sockaddr_in{};
        const BYTE* p;
        size_t n;
        EXPECT_TRUE(ParseRudpSegment(data, length, &x.h, &p, &n));
        x.payload.assign(reinterpret_cast<const char*>(p), n);
        x.at = m_clock.Elapsed();
        sent.push_back(x);
        return 0;
    }
    int RudpConnect(SOCKET s, const sockaddr* peer, socklen_t) override
    {
        connects.emplace_back(s, *reinterpret_cast<const sockaddr_in*>(peer));
        if (!connectErrnos.empty()) {
            int err = connectErrnos.front();
            connectErrnos.erase(connectErrnos.begin());
            if (err == 0) sendErrno = 0; // connected: sends go out
            return err;
        }
        return 0;
    }
    std::vector<int> connectErrnos; // the next connects' results
    void RudpHandshakeDone(SOCKET s) override
    {
        handshakes.push_back(s);
        events.push_back("connected");
    }
    void RudpDataSocketClosed(SOCKET s, HRESULT hr) override
    {
        dataClosed.emplace_back(s, hr);
        events.push_back("closed");
    }
    void RudpCandidateClosed(SOCKET s, HRESULT hr, BOOL timedOut) override { candClosed.push_back({s, hr, timedOut}); }
    void RudpPeerReset() override
    {
        ++resets;
        disconnected = true;
        events.push_back("reset");
    }
    void RudpReceived(const BYTE* chunk, size_t length) override
    {
        received.emplace_back(reinterpret_cast<const char*>(chunk), length);
        if (onReceived) onReceived(received.back());
    }
    void RudpSent(HRESULT hr, const BYTE* chunk, size_t length, DWORD) override
    {
        sentReports.emplace_back(hr, std::string(reinterpret_cast<const char*>(chunk), length));
        events.push_back("sent");
    }
    bool RudpBridgeDisconnected() override { return disconnected; }
    // The owner's nonce check: with a proof set, only that payload proves a caller.
    HRESULT RudpCheckProof(const BYTE* chunk, size_t length) override
    {
        if (proof.empty()) return S_FALSE;
        return chunk && std::string(reinterpret_cast<const char*>(chunk), length) == proof ? S_OK
                                                                                            : P2P_E_NONCE_MISMATCH;
    }
    std::string proof; // empty: no set-up token
    // The addresses the peer announced, and its endpoints ("address:port").
    EP2PAnnounced RudpAnnounced(const sockaddr* from, socklen_t) override
    {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(from);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        if (endpoints.count(std::string(text) + ":" + std::to_string(ntohs(in->sin_port))) != 0)
            return EP2PAnnounced::Endpoint;
        return announced.count(text) != 0 ? EP2PAnnounced::Address : EP2PAnnounced::No;
    }
    std::set<std::string> announced, endpoints;
    void OnTimer(UINT id, UINT, DWORD context) override { table->OnTimer(id, context); }

private:
    CVirtualP2PClock& m_clock;
};

// A listening TCB table of a case's own with its fake host, taking only a
// caller whose first data is "NONCE"; with announced, the peer's address
// 192.0.2.7 arrived first.
struct CListeningTable {
    CListeningTable(CVirtualP2PClock& clock, bool announced) : side(clock), t(&side, &side, kBridgeId, kConnectTimeout)
    {
        side.table = &t;
        side.proof = "NONCE";
        if (announced) side.announced.insert("192.0.2.7");
        EXPECT_EQ(S_OK, t.AddListening(kListenSock));
    }
    CFakeHost side;
    CRudpTcbTable t;
};

class RudpTcbTableTest : public ::testing::Test {
protected:
    CVirtualP2PClock clock{0x10000};
    CFakeHost host{clock};
    CRudpTcbTable table{&host, &host, kBridgeId, kConnectTimeout};
    sockaddr_in peer = Addr("192.0.2.7", 4000);
    DWORD peerTime = 500;

    void SetUp() override { host.table = &table; }

    void Feed(SOCKET s, DWORD seq, DWORD ack, WORD flags, const std::string& payload = "",
              const sockaddr_in* from = nullptr, WORD version = RUDP_VERSION)
    {
        FeedTo(table, s, seq, ack, flags, payload, from, version);
    }
    // The same into another table (cases that need a fresh one each).
    void FeedTo(CRudpTcbTable& to, SOCKET s, DWORD seq, DWORD ack, WORD flags, const std::string& payload = "",
                const sockaddr_in* from = nullptr, WORD version = RUDP_VERSION)
    {
        RUDPHeader h;
        h.seq = seq;
        h.ack = ack;
        h.flags = flags;
        h.version = version;
        h.time = peerTime++;
        std::vector<BYTE> d(RUDP_HEADER_SIZE + payload.size());
        PackRudpHeader(h, d.data());
        memcpy(d.data() + RUDP_HEADER_SIZE, payload.data(), payload.size());
        const sockaddr_in& a = from ? *from : peer;
        to.OnDatagram(s, d.data(), d.size(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    const CSent& Last() { return host.sent.back(); }

    // Connector connected: returns our ISS; the peer's ISS is 7000.
    DWORD Connect()
    {
        EXPECT_EQ(S_OK, table.AddConnecting(kConnSock, reinterpret_cast<const sockaddr*>(&peer), sizeof peer));
        DWORD iss = Last().h.seq;
        Feed(kConnSock, 7000, iss, RUDP_FLAG_SYN | RUDP_FLAG_ACK);
        EXPECT_EQ(kConnSock, table.DataSocket());
        return iss;
    }
};

TEST(RudpSegmentTest, PackAndParse)
{
    RUDPHeader h;
    h.seq = 0x12345678;
    h.flags = RUDP_FLAG_SYN;
    h.time = 1000;
    BYTE out[RUDP_HEADER_SIZE];
    PackRudpHeader(h, out);
    const BYTE syn[] = {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0x20, 0, 1, 0, 0xE8, 3, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(out, syn, sizeof syn));

    struct {
        std::vector<BYTE> bytes;
        bool ok;
        size_t payload;
    } cases[] = {
        {std::vector<BYTE>(syn, syn + 19), false, 0},
        {std::vector<BYTE>(syn, syn + 20), true, 0},
        {[&] { std::vector<BYTE> v(syn, syn + 20); v[10] = 2; return v; }(), false, 0},
        {[&] { std::vector<BYTE> v(syn, syn + 20); v.push_back(0xAA); return v; }(), true, 1},
        {{}, false, 0},
    };
    for (auto& c : cases) {
        RUDPHeader r;
        const BYTE* p = nullptr;
        size_t n = 99;
        EXPECT_EQ(c.ok, ParseRudpSegment(c.bytes.data(), c.bytes.size(), &r, &p, &n)) << c.bytes.size();
        if (c.ok) {
            EXPECT_EQ(0x12345678u, r.seq);
            EXPECT_EQ(1000u, r.time);
            EXPECT_EQ(c.payload, n);
        }
    }
}

TEST_F(RudpTcbTableTest, ConnectorHandshake)
{
    ASSERT_EQ(S_OK, table.AddConnecting(kConnSock, reinterpret_cast<const sockaddr*>(&peer), sizeof peer));
    ASSERT_EQ(1u, host.sent.size());
    EXPECT_EQ(RUDP_FLAG_SYN, Last().h.flags);
    DWORD iss = Last().h.seq;

    // A SYN+ACK that acknowledges something else is refused with a RST; the
    // candidate stays.
    Feed(kConnSock, 7000, iss + 5, RUDP_FLAG_SYN | RUDP_FLAG_ACK);
    EXPECT_EQ(RUDP_FLAG_RST, Last().h.flags);
    EXPECT_EQ(iss + 5, Last().h.seq);
    EXPECT_EQ(eTcbSynSent, table.TcbState(kConnSock));
    // A RST for another sequence number does not count.
    Feed(kConnSock, 0, iss + 1, RUDP_FLAG_RST | RUDP_FLAG_ACK);
    EXPECT_EQ(eTcbSynSent, table.TcbState(kConnSock));
    EXPECT_TRUE(host.candClosed.empty());

    Feed(kConnSock, 7000, iss, RUDP_FLAG_SYN | RUDP_FLAG_ACK);
    ASSERT_EQ(1u, host.handshakes.size());
    EXPECT_EQ(kConnSock, table.DataSocket());
    EXPECT_EQ(eTcbConnected, table.TcbState(kConnSock));
    // The acknowledgement: a bare ACK with the ISS.
    EXPECT_EQ(RUDP_FLAG_ACK, Last().h.flags);
    EXPECT_EQ(iss, Last().h.seq);
    EXPECT_EQ(7000u, Last().h.ack);
    // The connection timer is gone.
    EXPECT_FALSE(clock.HasTimer(&host, RUDP_TIMER_CONNECTION, table.TcbId(kConnSock)));

    // The listener repeats its SYN+ACK (our ACK was lost): acknowledged again.
    size_t before = host.sent.size();
    Feed(kConnSock, 7000, iss, RUDP_FLAG_SYN | RUDP_FLAG_ACK);
    ASSERT_EQ(before + 1, host.sent.size());
    EXPECT_EQ(RUDP_FLAG_ACK, Last().h.flags);
    EXPECT_EQ(7000u, Last().h.ack);
}

bool SameTo(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// A listening socket answers every sender's SYN on its own (sendto, nothing
// connected) until one caller proves itself with its first data: a stranger
// who calls first, completes its handshake or sends garbage takes nothing.
TEST_F(RudpTcbTableTest, ListenerAnswersEveryCallerUntilOneProvesItself)
{
    host.proof = "NONCE";
    ASSERT_EQ(S_OK, table.AddListening(kListenSock));
    sockaddr_in stranger = Addr("192.0.2.99", 5000);
    // Not a SYN, a RST, a SYN with ACK, a version-2 SYN: all dropped, no caller.
    Feed(kListenSock, 1, 0, RUDP_FLAG_ACK, "", &stranger);
    Feed(kListenSock, 1, 0, RUDP_FLAG_RST, "", &stranger);
    Feed(kListenSock, 1, 0, RUDP_FLAG_SYN | RUDP_FLAG_ACK, "", &stranger);
    Feed(kListenSock, 1, 0, RUDP_FLAG_SYN, "", &stranger, 2);
    EXPECT_EQ(0u, table.CallerCount(kListenSock));
    EXPECT_TRUE(host.sent.empty());

    // The stranger calls first, then the peer: each gets its own SYN+ACK.
    Feed(kListenSock, 1234, 0, RUDP_FLAG_SYN, "", &stranger);
    Feed(kListenSock, 9000, 0, RUDP_FLAG_SYN);
    ASSERT_EQ(2u, host.sent.size());
    EXPECT_TRUE(SameTo(stranger, host.sent[0].to));
    EXPECT_TRUE(SameTo(peer, host.sent[1].to));
    for (const CSent& x : host.sent) EXPECT_EQ(RUDP_FLAG_SYN | RUDP_FLAG_ACK, x.h.flags);
    EXPECT_EQ(1234u, host.sent[0].h.ack);
    EXPECT_EQ(9000u, host.sent[1].h.ack);
    const DWORD strangerIss = host.sent[0].h.seq, iss = host.sent[1].h.seq;
    EXPECT_EQ(2u, table.CallerCount(kListenSock));
    EXPECT_TRUE(host.connects.empty());
    EXPECT_EQ(eTcbListen, table.TcbState(kListenSock));

    // The stranger completes its handshake, then sends what is no proof.
    Feed(kListenSock, 1234, strangerIss, RUDP_FLAG_ACK, "", &stranger);
    Feed(kListenSock, 1235, strangerIss, RUDP_FLAG_ACK, "garbage", &stranger);
    EXPECT_EQ(1u, table.CallerCount(kListenSock));
    EXPECT_TRUE(host.handshakes.empty());
    EXPECT_TRUE(host.received.empty());

    // The peer's first data segment completes its handshake and proves it.
    Feed(kListenSock, 9001, iss, RUDP_FLAG_ACK, "NONCE");
    ASSERT_EQ(1u, host.handshakes.size());
    EXPECT_EQ(kListenSock, table.DataSocket());
    ASSERT_EQ(1u, host.connects.size());
    EXPECT_TRUE(SameTo(peer, host.connects[0].second));
    EXPECT_EQ((std::vector<std::string>{"NONCE"}), host.received);
    EXPECT_EQ(0u, table.CallerCount(kListenSock));
    EXPECT_EQ(RUDP_FLAG_ACK, Last().h.flags);
    EXPECT_EQ(9001u, Last().h.ack);
    EXPECT_EQ(iss, Last().h.seq);
    EXPECT_EQ(0, Last().to.sin_family) << "connected now: a plain send";
    EXPECT_TRUE(host.candClosed.empty());

    // The stranger's segments (queued before the connect) are nobody's.
    size_t sent = host.sent.size();
    Feed(kListenSock, 1236, strangerIss, RUDP_FLAG_ACK, "NONCE", &stranger);
    EXPECT_EQ(sent, host.sent.size());
    EXPECT_EQ(1u, host.received.size());
}

// Eight callers at a time, each with 15 s to prove itself; the listening
// socket itself keeps its 50 s. Calls from more ports of the same address
// find no place within the callers' grace (an earlier caller may be the one
// its connector keeps) and are answered without one.
TEST_F(RudpTcbTableTest, CallersAreFewAtATimeWithTheirOwnLimit)
{
    host.proof = "NONCE";
    ASSERT_EQ(S_OK, table.AddListening(kListenSock));
    for (int i = 0; i < 10; ++i) {
        sockaddr_in from = Addr("192.0.2.50", 6000 + i);
        Feed(kListenSock, 100 + i, 0, RUDP_FLAG_SYN, "", &from);
    }
    EXPECT_EQ(P2P_MAX_CANDIDATES_IN_ALL, table.CallerCount(kListenSock));
    ASSERT_EQ(10u, host.sent.size()) << "the two later SYNs answered without a place";
    for (size_t i = 0; i < host.sent.size(); ++i) EXPECT_EQ(htons(static_cast<uint16_t>(6000 + i)), host.sent[i].to.sin_port);
    clock.Advance(P2P_CANDIDATE_LIMIT_MS + 1);
    EXPECT_EQ(0u, table.CallerCount(kListenSock));
    EXPECT_TRUE(host.candClosed.empty()) << "a caller goes without a report";
    // Room again: the next SYN is answered.
    Feed(kListenSock, 9000, 0, RUDP_FLAG_SYN);
    EXPECT_EQ(1u, table.CallerCount(kListenSock));
    clock.Advance(kConnectTimeout - P2P_CANDIDATE_LIMIT_MS);
    ASSERT_EQ(1u, host.candClosed.size());
    EXPECT_EQ(P2P_E_TIMEOUT, host.candClosed[0].hr);
    EXPECT_EQ(0u, table.TcbCount());
    EXPECT_EQ(0u, clock.PendingCount());
}

// The peer's connector reaches one listening socket through several of the
// listener's endpoints from one address (a listener with several addresses,
// a NAT's mapped and local endpoints), its endpoints announced or not yet,
// and keeps the first answer it gets: that caller proves itself whatever the
// later calls from its address.
TEST_F(RudpTcbTableTest, ManyCallsFromOneAddressKeepTheFirst)
{
    for (int calls : {4, 5, 6, 8}) {
        for (bool announced : {false, true}) {
            SCOPED_TRACE(std::to_string(calls) + (announced ? " calls, announced" : " calls, not announced"));
            CListeningTable listening(clock, announced);
            CFakeHost& side = listening.side;
            CRudpTcbTable& t = listening.t;
            std::vector<sockaddr_in> from;
            for (int i = 0; i < calls; ++i) {
                from.push_back(Addr("192.0.2.7", 4000 + i));
                FeedTo(t, kListenSock, 100 + i, 0, RUDP_FLAG_SYN, "", &from.back());
                clock.Advance(1);
            }
            ASSERT_FALSE(side.sent.empty());
            const CSent& first = side.sent[0];
            ASSERT_TRUE(SameTo(from[0], first.to));
            FeedTo(t, kListenSock, 101, first.h.seq, RUDP_FLAG_ACK, "NONCE", &from[0]);
            EXPECT_EQ(1u, side.handshakes.size()) << "the first caller was lost";
            EXPECT_EQ(1u, side.connects.size());
            EXPECT_TRUE(!side.connects.empty() && SameTo(from[0], side.connects[0].second));
            EXPECT_EQ((std::vector<std::string>{"NONCE"}), side.received);
        }
    }
}

// A stranger who knows the listening port calls it from new ports faster than
// the peer calls at all: from one machine, from four, from a new address each
// time, or forging the peer's own address. The peer, calling again each second
// as a connector does, still gets a caller of its own, keeps it until its
// nonce proves it, and becomes the data socket; the stranger never holds more
// than its few callers.
TEST_F(RudpTcbTableTest, StrangerKeepingTheCallersFullDoesNotKeepThePeerOut)
{
    enum EFrom { kOneMachine, kFourMachines, kNewAddresses, kPeersAddress };
    struct Case {
        const char* name;
        EFrom from;
        bool announcedFirst; // the peer's endpoints arrived before its first SYN
        bool announcedLater; // ... or before its next one
        bool endpoint;       // ... with the port it calls from
        DWORD within;        // its SYN is answered within this long
    } cases[] = {
        {"one machine, four new ports each 20 ms; the peer not announced", kOneMachine, false, false, false, 0},
        {"one machine; the peer announced", kOneMachine, true, false, false, 0},
        {"four machines, a new port each 20 ms each; the peer not announced", kFourMachines, false, false, false,
         P2P_CANDIDATE_GRACE_MS},
        {"a new address each time; the peer announced", kNewAddresses, true, false, false, 0},
        {"a new address each time; the peer announced before its next SYN", kNewAddresses, false, true, false,
         1000},
        {"the peer's own address, forged; the peer's endpoint announced", kPeersAddress, true, false, true,
         P2P_CANDIDATE_GRACE_MS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeHost side(clock);
        CRudpTcbTable t(&side, &side, kBridgeId, kConnectTimeout);
        side.table = &t;
        side.proof = "NONCE";
        ASSERT_EQ(S_OK, t.AddListening(kListenSock));
        int call = 0;
        auto flood = [&](int ms) {
            for (int elapsed = 0; elapsed < ms; elapsed += 20) {
                for (int i = 0; i < 4; ++i, ++call) {
                    char ip[32];
                    switch (c.from) {
                    case kOneMachine: snprintf(ip, sizeof ip, "198.51.100.9"); break;
                    case kFourMachines: snprintf(ip, sizeof ip, "198.51.100.%d", 1 + i); break;
                    case kNewAddresses: snprintf(ip, sizeof ip, "198.51.100.%d", 1 + call % 250); break;
                    case kPeersAddress: snprintf(ip, sizeof ip, "192.0.2.7"); break;
                    }
                    sockaddr_in from = Addr(ip, 5000 + call % 60000);
                    FeedTo(t, kListenSock, 100 + call, 0, RUDP_FLAG_SYN, "", &from);
                    ASSERT_LE(t.CallerCount(kListenSock), P2P_MAX_CANDIDATES_IN_ALL);
                }
                clock.Advance(20);
            }
        };
        auto answerToPeer = [&]() -> const CSent* {
            for (const CSent& x : side.sent)
                if (SameTo(peer, x.to)) return &x;
            return nullptr;
        };
        if (c.announcedFirst) side.announced.insert("192.0.2.7");
        if (c.endpoint) side.endpoints.insert("192.0.2.7:4000");
        flood(1000);
        EXPECT_EQ(P2P_MAX_CANDIDATES_IN_ALL, t.CallerCount(kListenSock));
        DWORD waited = 0;
        for (;;) {
            FeedTo(t, kListenSock, 9000, 0, RUDP_FLAG_SYN);
            if (answerToPeer() != nullptr || waited > c.within) break;
            // Its SYN comes again a second later, maybe once its
            // endpoints arrived.
            if (c.announcedLater) side.announced.insert("192.0.2.7");
            flood(1000);
            waited += 1000;
        }
        const CSent* synAck = answerToPeer();
        ASSERT_NE(nullptr, synAck) << "the peer's SYN found no room";
        EXPECT_EQ(RUDP_FLAG_SYN | RUDP_FLAG_ACK, synAck->h.flags);
        const DWORD iss = synAck->h.seq;
        // A round trip of the flood before the peer's answer, its nonce.
        flood(100);
        FeedTo(t, kListenSock, 9001, iss, RUDP_FLAG_ACK, "NONCE");
        ASSERT_EQ(1u, side.handshakes.size());
        EXPECT_EQ(kListenSock, t.DataSocket());
        ASSERT_EQ(1u, side.connects.size());
        EXPECT_TRUE(SameTo(peer, side.connects[0].second));
        EXPECT_EQ((std::vector<std::string>{"NONCE"}), side.received);
        EXPECT_EQ(0u, t.CallerCount(kListenSock));
        EXPECT_TRUE(side.candClosed.empty());
    }
}

// SYNs forged with the connector's public address, from ever new ports, at 2,
// 50 and 1,700 a second, behind each kind of NAT: a cone NAT keeps the port
// the connector announced (its own endpoint calls), a symmetric one gives
// another (its announced address calls, from a port it never named), and a
// connector whose endpoints have not arrived calls as a stranger. Its SYN,
// sent again each second, is answered at once, with a place or without one;
// its ACK and nonce a round trip later make it the data socket. The forged
// SYNs never hold more than the places there are.
TEST_F(RudpTcbTableTest, ForgedSynsWithTheConnectorsAddressNeverKeepItOut)
{
    enum ENat { kCone, kSymmetric, kNotAnnounced };
    const char* natNames[] = {"cone NAT (its endpoint)", "symmetric NAT (its address, another port)",
                              "not announced yet"};
    for (ENat nat : {kCone, kSymmetric, kNotAnnounced}) {
        for (int rate : {2, 50, 1700}) {
            SCOPED_TRACE(std::string(natNames[nat]) + ", " + std::to_string(rate) + " forged SYNs a second");
            CFakeHost side(clock);
            CRudpTcbTable t(&side, &side, kBridgeId, kConnectTimeout);
            side.table = &t;
            side.proof = "NONCE";
            if (nat != kNotAnnounced) side.announced.insert("192.0.2.7");
            if (nat != kNotAnnounced) side.endpoints.insert("192.0.2.7:4000");
            const sockaddr_in connector = Addr("192.0.2.7", nat == kSymmetric ? 31337 : 4000);
            ASSERT_EQ(S_OK, t.AddListening(kListenSock));
            const uint64_t start = clock.Elapsed();
            uint64_t forged = 0, acked = 0;
            DWORD port = 1024;
            bool answered = false;
            for (DWORD ms = 0; ms < 10000 && side.handshakes.empty(); ++ms) {
                // The forger's share of this millisecond, ports never repeated.
                for (; forged < uint64_t(rate) * (ms + 1) / 1000; ++forged) {
                    if (++port == 31337) ++port;
                    sockaddr_in from = Addr("192.0.2.7", static_cast<int>(port));
                    FeedTo(t, kListenSock, 100 + static_cast<DWORD>(forged), 0, RUDP_FLAG_SYN, "", &from);
                }
                ASSERT_LE(t.CallerCount(kListenSock), P2P_MAX_CANDIDATES_IN_ALL);
                // The connector's SYN each second from 100 ms on, until answered.
                if (!answered && ms % 1000 == 100) FeedTo(t, kListenSock, 9000, 0, RUDP_FLAG_SYN, "", &connector);
                // Its answer arrives 20 ms after it went; its ACK with the
                // nonce arrives 20 ms later.
                for (const CSent& x : side.sent) {
                    if (!answered && SameTo(connector, x.to) && x.h.flags == (RUDP_FLAG_SYN | RUDP_FLAG_ACK)) {
                        answered = true;
                        acked = x.at + 40;
                        EXPECT_EQ(9000u, x.h.ack);
                    }
                }
                if (answered && clock.Elapsed() == acked) {
                    const CSent* answer = nullptr;
                    for (const CSent& x : side.sent)
                        if (SameTo(connector, x.to)) answer = &x;
                    FeedTo(t, kListenSock, 9001, answer->h.seq, RUDP_FLAG_ACK, "NONCE", &connector);
                }
                clock.Advance(1);
            }
            ASSERT_EQ(1u, side.handshakes.size()) << "not direct in 10 s";
            EXPECT_LE(clock.Elapsed() - start, 100u + 40u + 2u) << "its first SYN did it";
            ASSERT_EQ(1u, side.connects.size());
            EXPECT_TRUE(SameTo(connector, side.connects[0].second));
            EXPECT_EQ((std::vector<std::string>{"NONCE"}), side.received);
        }
    }
}

// The connector reaches one listening socket through 4 to 8 of its endpoints
// from one address and keeps the answer that came first for it: here the
// last call's. That caller, placed or answered without a place, becomes the
// data socket with its ACK and nonce.
TEST_F(RudpTcbTableTest, ManyCallsFromOneAddressKeepTheLast)
{
    for (int calls : {4, 5, 6, 8}) {
        for (EP2PAnnounced announced : {EP2PAnnounced::No, EP2PAnnounced::Address, EP2PAnnounced::Endpoint}) {
            SCOPED_TRACE(std::to_string(calls) + " calls, announced " + std::to_string(static_cast<int>(announced)));
            CFakeHost side(clock);
            CRudpTcbTable t(&side, &side, kBridgeId, kConnectTimeout);
            side.table = &t;
            side.proof = "NONCE";
            if (announced != EP2PAnnounced::No) side.announced.insert("192.0.2.7");
            const sockaddr_in last = Addr("192.0.2.7", 4000 + calls - 1);
            if (announced == EP2PAnnounced::Endpoint) side.endpoints.insert("192.0.2.7:" + std::to_string(4000 + calls - 1));
            ASSERT_EQ(S_OK, t.AddListening(kListenSock));
            for (int i = 0; i < calls; ++i) {
                sockaddr_in from = Addr("192.0.2.7", 4000 + i);
                FeedTo(t, kListenSock, 100 + i, 0, RUDP_FLAG_SYN, "", &from);
                clock.Advance(1);
            }
            const CSent* answer = nullptr;
            for (const CSent& x : side.sent)
                if (SameTo(last, x.to)) answer = &x;
            ASSERT_NE(nullptr, answer) << "the last call was not answered";
            EXPECT_EQ(static_cast<DWORD>(100 + calls - 1), answer->h.ack);
            clock.Advance(30);
            FeedTo(t, kListenSock, static_cast<DWORD>(100 + calls), answer->h.seq, RUDP_FLAG_ACK, "NONCE", &last);
            ASSERT_EQ(1u, side.handshakes.size()) << "the last caller was lost";
            ASSERT_EQ(1u, side.connects.size());
            EXPECT_TRUE(SameTo(last, side.connects[0].second));
            EXPECT_EQ((std::vector<std::string>{"NONCE"}), side.received);
            EXPECT_EQ(0u, t.CallerCount(kListenSock));
        }
    }
}

// Strangers on 100 machines call 10 or 20 times a second, each answering our
// SYN+ACK with its ACK a round trip later and never sending data. Past their
// grace they give way to anyone, and none of them keeps out the peer: its SYN,
// 3.5 s on, is answered (with a place or without one), and its first data, the
// nonce, a round trip later makes it the data socket, announced or not. A
// caller whose first data is anything else gets nothing.
TEST_F(RudpTcbTableTest, AcknowledgingStrangersFromManyMachinesNeverKeepOutThePeer)
{
    for (int rate : {10, 20}) {
        for (bool announced : {false, true}) {
            SCOPED_TRACE(std::to_string(rate) + " a second" + (announced ? ", announced" : ""));
            CListeningTable listening(clock, announced);
            CFakeHost& side = listening.side;
            CRudpTcbTable& t = listening.t;
            int call = 0;
            size_t answered = 0;
            auto flood = [&](int ms) {
                for (int elapsed = 0; elapsed < ms; elapsed += 10) {
                    // Each caller's ACK of the answers that came 20 ms ago and more.
                    for (; answered < side.sent.size() && side.sent[answered].at + 20 <= clock.Elapsed();
                         ++answered) {
                        const CSent& x = side.sent[answered];
                        if (x.h.flags != (RUDP_FLAG_SYN | RUDP_FLAG_ACK) || x.to.sin_port == htons(4000)) continue;
                        sockaddr_in from = x.to;
                        FeedTo(t, kListenSock, x.h.ack, x.h.seq, RUDP_FLAG_ACK, "", &from);
                    }
                    if (call < static_cast<int>((clock.Elapsed() + 10) * rate / 1000)) {
                        char ip[32];
                        snprintf(ip, sizeof ip, "198.51.100.%d", 100 + call % 100);
                        sockaddr_in from = Addr(ip, 5000 + call % 60000);
                        FeedTo(t, kListenSock, 100 + call, 0, RUDP_FLAG_SYN, "", &from);
                        ++call;
                    }
                    ASSERT_LE(t.CallerCount(kListenSock), P2P_MAX_CANDIDATES_IN_ALL);
                    clock.Advance(10);
                }
            };
            flood(3500);
            EXPECT_EQ(P2P_MAX_CANDIDATES_IN_ALL, t.CallerCount(kListenSock));
            // A stranger's ACK with data that is no nonce makes nothing.
            const size_t calls = t.CallerCount(kListenSock);
            FeedTo(t, kListenSock, 9000, 0, RUDP_FLAG_SYN, "", &peer);
            const CSent* answer = nullptr;
            for (const CSent& x : side.sent)
                if (SameTo(peer, x.to)) answer = &x;
            ASSERT_NE(nullptr, answer) << "the peer's SYN was not answered";
            const DWORD iss = answer->h.seq;
            flood(20);
            sockaddr_in liar = Addr("198.51.100.250", 6000);
            FeedTo(t, kListenSock, 7000, 0, RUDP_FLAG_SYN, "", &liar);
            DWORD liarIss = 0;
            for (const CSent& x : side.sent)
                if (SameTo(liar, x.to)) liarIss = x.h.seq;
            FeedTo(t, kListenSock, 7001, liarIss, RUDP_FLAG_ACK, "not the nonce", &liar);
            EXPECT_FALSE(t.HasCaller(kListenSock, reinterpret_cast<const sockaddr*>(&liar), sizeof liar));
            EXPECT_LE(t.CallerCount(kListenSock), calls);
            // The peer's nonce with its ACK, a round trip after the answer.
            FeedTo(t, kListenSock, 9001, iss, RUDP_FLAG_ACK, "NONCE", &peer);
            ASSERT_EQ(1u, side.handshakes.size()) << "the peer's nonce found no room";
            EXPECT_EQ(kListenSock, t.DataSocket());
            ASSERT_EQ(1u, side.connects.size());
            EXPECT_TRUE(SameTo(peer, side.connects[0].second));
            EXPECT_EQ((std::vector<std::string>{"NONCE"}), side.received);
            EXPECT_EQ(0u, t.CallerCount(kListenSock));
        }
    }
}

// An ACK that acknowledges no answer of ours (a stranger's guess) makes no
// caller and gets nothing back.
TEST_F(RudpTcbTableTest, AnAckOfNoAnswerMakesNoCaller)
{
    host.proof = "NONCE";
    ASSERT_EQ(S_OK, table.AddListening(kListenSock));
    sockaddr_in stranger = Addr("192.0.2.99", 5000);
    Feed(kListenSock, 1234, 0, RUDP_FLAG_SYN, "", &stranger);
    ASSERT_EQ(1u, host.sent.size());
    const DWORD iss = host.sent[0].h.seq;
    const size_t sent = host.sent.size();
    sockaddr_in other = Addr("192.0.2.99", 5001), elsewhere = Addr("192.0.2.98", 5000);
    for (DWORD guess : {iss, iss + 1, iss - 1, 0u}) {
        // The answer was another port's, another address's.
        Feed(kListenSock, 1234, guess, RUDP_FLAG_ACK, "NONCE", &other);
        Feed(kListenSock, 1235, guess, RUDP_FLAG_ACK, "NONCE", &elsewhere);
    }
    EXPECT_EQ(sent, host.sent.size());
    EXPECT_EQ(1u, table.CallerCount(kListenSock));
    EXPECT_TRUE(host.handshakes.empty());
    // The answer's own ACK still works, a period of the clock later too.
    clock.Advance(P2P_CANDIDATE_LIMIT_MS + 1);
    EXPECT_EQ(0u, table.CallerCount(kListenSock));
    Feed(kListenSock, 1235, iss, RUDP_FLAG_ACK, "NONCE", &stranger);
    EXPECT_EQ(1u, host.handshakes.size());
}

// A caller answered without a place keeps the answer's ACK good for one
// period of the clock at least (16384 ms, longer than its limit) and two at
// most, also when the 32-bit clock wraps in between.
TEST_F(RudpTcbTableTest, AnAnswerHoldsAcrossTheClockWrap)
{
    struct {
        const char* name;
        DWORD synAt;  // the clock when the SYN is answered
        DWORD ackAfter; // ms from then to its ACK
        bool taken;
    } rows[] = {
        {"within the periods before the wrap", 0u - 20000u, 15001, true},
        {"answered 2 s before the wrap", 0u - 2000u, 15001, true},
        {"answered 1 ms before the wrap", 0u - 1u, 16384, true},
        {"two periods on, across the wrap", 0u - 2000u, 2000 + 16384 + 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clock.Advance(static_cast<DWORD>(row.synAt - clock.Now()));
        CFakeHost side(clock);
        CRudpTcbTable t(&side, &side, kBridgeId, kConnectTimeout);
        side.table = &t;
        side.proof = "NONCE";
        ASSERT_EQ(S_OK, t.AddListening(kListenSock));
        sockaddr_in caller = Addr("192.0.2.99", 5000);
        FeedTo(t, kListenSock, 1234, 0, RUDP_FLAG_SYN, "", &caller);
        ASSERT_EQ(1u, side.sent.size());
        const DWORD iss = side.sent[0].h.seq;
        // Its place ends at its limit; the ACK then finds none.
        clock.Advance(row.ackAfter);
        ASSERT_EQ(0u, t.CallerCount(kListenSock));
        FeedTo(t, kListenSock, 1235, iss, RUDP_FLAG_ACK, "NONCE", &caller);
        EXPECT_EQ(row.taken ? 1u : 0u, side.handshakes.size());
    }
}

TEST_F(RudpTcbTableTest, ConnectorSynResentUncountedUntilConnectionTimeout)
{
    ASSERT_EQ(S_OK, table.AddConnecting(kConnSock, reinterpret_cast<const sockaddr*>(&peer), sizeof peer));
    clock.Advance(kConnectTimeout + 10);
    // One SYN at 0, then one every 1000 ms up to the time-out.
    size_t syns = 0;
    for (auto& s : host.sent) {
        EXPECT_EQ(RUDP_FLAG_SYN, s.h.flags);
        EXPECT_EQ(syns * 1000, s.at);
        ++syns;
    }
    EXPECT_EQ(50u, syns);
    ASSERT_EQ(1u, host.candClosed.size());
    EXPECT_EQ(P2P_E_TIMEOUT, host.candClosed[0].hr);
    EXPECT_TRUE(host.candClosed[0].timedOut);
    EXPECT_EQ(0u, table.TcbCount());
    EXPECT_EQ(0u, clock.PendingCount());
}

// The listener's SYN+ACK doubles from 1000 ms until the caller's limit.
TEST_F(RudpTcbTableTest, ListenerSynAckBackoffDoubles)
{
    ASSERT_EQ(S_OK, table.AddListening(kListenSock));
    Feed(kListenSock, 9000, 0, RUDP_FLAG_SYN);
    clock.Advance(P2P_CANDIDATE_LIMIT_MS - 1);
    std::vector<uint64_t> at;
    for (auto& s : host.sent) at.push_back(s.at);
    EXPECT_EQ((std::vector<uint64_t>{0, 1000, 3000, 7000}), at);
    clock.Advance(2);
    EXPECT_EQ(0u, table.CallerCount(kListenSock));
    EXPECT_TRUE(host.candClosed.empty());
}

TEST_F(RudpTcbTableTest, DataRetransmissionsThenFailure)
{
    DWORD iss = Connect();
    ASSERT_EQ(S_OK, table.Send(reinterpret_cast<const BYTE*>("one"), 3, 11));
    EXPECT_EQ(iss + 1, Last().h.seq);
    EXPECT_EQ("one", Last().payload);
    EXPECT_FALSE(table.IsReadyToSend() == FALSE);
    Feed(kConnSock, 7000, iss + 1, RUDP_FLAG_ACK);
    ASSERT_EQ(1u, host.sentReports.size());
    EXPECT_EQ(S_OK, host.sentReports[0].first);
    EXPECT_EQ(0u, table.QueuedFrames());

    ASSERT_EQ(S_OK, table.Send(reinterpret_cast<const BYTE*>("two"), 3, 12));
    ASSERT_EQ(S_OK, table.Send(reinterpret_cast<const BYTE*>("three"), 5, 13));
    EXPECT_EQ(2u, table.QueuedFrames());
    uint64_t t0 = Last().at;
    size_t first = host.sent.size();
    clock.Advance(200000);
    std::vector<uint64_t> at;
    for (size_t i = first; i < host.sent.size(); ++i) {
        EXPECT_EQ("two", host.sent[i].payload);
        EXPECT_EQ(iss + 2, host.sent[i].h.seq);
        at.push_back(host.sent[i].at - t0);
    }
    // RTO 250 after the ACK, doubled at each of 7 retransmissions.
    EXPECT_EQ((std::vector<uint64_t>{250, 750, 1750, 3750, 7750, 15750, 31750}), at);
    ASSERT_EQ(1u, host.dataClosed.size());
    EXPECT_EQ(RUDP_E_RETRANSMIT_LIMIT, host.dataClosed[0].second);
    // Both frames failed, the count emptied.
    ASSERT_EQ(3u, host.sentReports.size());
    EXPECT_EQ(E_FAIL, host.sentReports[1].first);
    EXPECT_EQ("two", host.sentReports[1].second);
    EXPECT_EQ("three", host.sentReports[2].second);
    EXPECT_EQ(0u, table.QueuedFrames());
    EXPECT_EQ(-1, table.DataSocket());
    EXPECT_EQ(0u, clock.PendingCount());
}

TEST_F(RudpTcbTableTest, DuplicatesSkipsAndAckBeyondLastSent)
{
    DWORD iss = Connect();
    Feed(kConnSock, 7001, iss, RUDP_FLAG_ACK, "a");
    EXPECT_EQ(7001u, Last().h.ack);
    size_t n = host.sent.size();
    // The same segment again: re-acknowledged, not delivered twice.
    Feed(kConnSock, 7001, iss, RUDP_FLAG_ACK, "a");
    EXPECT_EQ(n + 1, host.sent.size());
    EXPECT_EQ(7001u, Last().h.ack);
    // A segment skipping 7002: dropped, the ack stays.
    Feed(kConnSock, 7003, iss, RUDP_FLAG_ACK, "c");
    EXPECT_EQ(7001u, Last().h.ack);
    // An older time value is a duplicate too.
    peerTime -= 100;
    Feed(kConnSock, 7002, iss, RUDP_FLAG_ACK, "late");
    peerTime += 200;
    Feed(kConnSock, 7002, iss, RUDP_FLAG_ACK, "b");
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), host.received);

    // An ACK beyond the last sequence number sent: a send, nothing else.
    ASSERT_EQ(S_OK, table.Send(reinterpret_cast<const BYTE*>("x"), 1, 1));
    n = host.sent.size();
    Feed(kConnSock, 7002, iss + 9, RUDP_FLAG_ACK);
    EXPECT_TRUE(host.sentReports.empty());
    EXPECT_EQ(1u, table.QueuedFrames());
    EXPECT_EQ(eTcbSending, table.TcbState(kConnSock));
    EXPECT_LE(host.sent.size(), n + 1);
}

TEST_F(RudpTcbTableTest, PeerResetFailsQueueAndReportsFirst)
{
    DWORD iss = Connect();
    for (const char* s : {"p", "q", "r"}) ASSERT_EQ(S_OK, table.Send(reinterpret_cast<const BYTE*>(s), 1, 0));
    EXPECT_EQ(3u, table.QueuedFrames());
    host.events.clear();
    Feed(kConnSock, 7001, iss, RUDP_FLAG_RST | RUDP_FLAG_ACK);
    EXPECT_EQ((std::vector<std::string>{"reset", "sent", "sent", "sent"}), host.events);
    for (auto& r : host.sentReports) EXPECT_EQ(P2P_E_CONNECTION_RESET, r.first);
    EXPECT_EQ(0u, table.QueuedFrames());
    EXPECT_TRUE(table.IsReadyToSend());
    EXPECT_EQ(eTcbCloseWait, table.TcbState(kConnSock));

    // Our segment in flight went with the queue, and the resetting peer will
    // not acknowledge it: our RST (the next sequence number, acknowledging
    // the peer's) goes out at once.
    EXPECT_EQ(RUDP_FLAG_RST | RUDP_FLAG_ACK, Last().h.flags);
    EXPECT_EQ(iss + 2, Last().h.seq);
    EXPECT_EQ(7001u, Last().h.ack);

    // The reset exchange ends within the retransmission limit; no second
    // report while the bridge is disconnected, but the TCB is freed.
    clock.Advance(300000);
    EXPECT_EQ(0u, table.TcbCount());
    EXPECT_EQ(-1, table.DataSocket());
    EXPECT_EQ(0u, clock.PendingCount());
}

// The peer only echoes the initial sequence number: it comes from a random
// source, not from what a stranger knows (the clock, the bridge id).
TEST_F(RudpTcbTableTest, InitialSequenceNumbersAreRandom)
{
    std::set<DWORD> seen;
    for (int i = 0; i < 64; ++i) {
        CFakeHost side{clock};
        CRudpTcbTable sideTable{&side, &side, kBridgeId, kConnectTimeout};
        side.table = &sideTable;
        ASSERT_EQ(S_OK, sideTable.AddConnecting(kConnSock, reinterpret_cast<const sockaddr*>(&peer), sizeof peer));
        ASSERT_EQ(1u, side.sent.size());
        seen.insert(side.sent[0].h.seq);
    }
    EXPECT_EQ(64u, seen.size()) << "same clock, same bridge id: the sequence numbers still differ";
    EXPECT_EQ(0u, seen.count(0));
}

// A RST is taken only at the sequence numbers the peer's own RST can carry:
// the ack value + 1, or + 2 while the peer's last segment is on its way.
TEST_F(RudpTcbTableTest, ResetsAtOtherSequenceNumbersAreIgnored)
{
    struct Case {
        const char* name;
        DWORD ahead; // the RST's sequence number minus our ack value
        bool reset;
    } cases[] = {
        {"the next one", 1, true},
        {"one more while the peer's segment flies", 2, true},
        {"three ahead", 3, false},
        {"a quarter of the space ahead", 0x40000000u, false},
        {"just under half the space ahead", 0x7FFFFFFFu, false},
        {"the ack value itself (re-acknowledged)", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeHost side{clock};
        CRudpTcbTable sideTable{&side, &side, kBridgeId, kConnectTimeout};
        side.table = &sideTable;
        ASSERT_EQ(S_OK, sideTable.AddConnecting(kConnSock, reinterpret_cast<const sockaddr*>(&peer), sizeof peer));
        const DWORD iss = side.sent.back().h.seq;
        auto feed = [&](DWORD seq, DWORD ack, WORD flags) { FeedTo(sideTable, kConnSock, seq, ack, flags); };
        feed(7000, iss, RUDP_FLAG_SYN | RUDP_FLAG_ACK);
        ASSERT_EQ(kConnSock, sideTable.DataSocket());
        feed(7000 + c.ahead, iss, RUDP_FLAG_RST | RUDP_FLAG_ACK);
        EXPECT_EQ(c.reset ? 1 : 0, side.resets);
        EXPECT_EQ(c.reset ? eTcbCloseWait : eTcbConnected, sideTable.TcbState(kConnSock));
    }
}

TEST_F(RudpTcbTableTest, OurResetAcknowledgedEndsConnection)
{
    DWORD iss = Connect();
    // The peer resets; we answer with our own RST (sequence iss + 1) ...
    Feed(kConnSock, 7001, iss, RUDP_FLAG_RST | RUDP_FLAG_ACK);
    auto rst = std::find_if(host.sent.begin(), host.sent.end(), [](const CSent& s) { return s.h.flags & RUDP_FLAG_RST; });
    ASSERT_NE(host.sent.end(), rst);
    EXPECT_EQ(iss + 1, rst->h.seq);
    // ... whose acknowledgement ends the socket with the ICMP code.
    Feed(kConnSock, 7001, iss + 1, RUDP_FLAG_ACK);
    ASSERT_EQ(1u, host.dataClosed.size());
    EXPECT_EQ(RUDP_E_PEER_UNREACHABLE, host.dataClosed[0].second);
}

// Either side's keepalive starts with the handshake, also the listener's, whose
// handshake ends with nothing to send.
TEST_F(RudpTcbTableTest, KeepaliveThenPeerGone)
{
    for (const bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "listener" : "connector");
        CFakeHost side{clock};
        CRudpTcbTable sideTable{&side, &side, kBridgeId, kConnectTimeout};
        side.table = &sideTable;
        const SOCKET s = listening ? kListenSock : kConnSock;
        const uint64_t start = clock.Elapsed();
        auto feed = [&](DWORD seq, DWORD ack, WORD flags) { FeedTo(sideTable, s, seq, ack, flags); };
        DWORD iss;
        if (listening) {
            ASSERT_EQ(S_OK, sideTable.AddListening(s));
            feed(9000, 0, RUDP_FLAG_SYN);
            iss = side.sent.back().h.seq;
            feed(9000, iss, RUDP_FLAG_ACK);
        } else {
            ASSERT_EQ(S_OK, sideTable.AddConnecting(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer));
            iss = side.sent.back().h.seq;
            feed(7000, iss, RUDP_FLAG_SYN | RUDP_FLAG_ACK);
        }
        ASSERT_EQ(s, sideTable.DataSocket());
        size_t n = side.sent.size();
        clock.Advance(100000);
        std::vector<uint64_t> at;
        for (size_t i = n; i < side.sent.size(); ++i) {
            EXPECT_EQ(RUDP_FLAG_ACK, side.sent[i].h.flags);
            EXPECT_EQ(iss, side.sent[i].h.seq);
            at.push_back(side.sent[i].at - start);
        }
        EXPECT_EQ((std::vector<uint64_t>{20000, 40000, 60000, 80000, 100000}), at);
        ASSERT_EQ(1u, side.dataClosed.size());
        EXPECT_EQ(P2P_E_TIMEOUT, side.dataClosed[0].second);
        EXPECT_EQ(0u, sideTable.TcbCount());
    }
}

TEST_F(RudpTcbTableTest, IdleClosesDespiteKeepalives)
{
    DWORD iss = Connect();
    Feed(kConnSock, 7001, iss, RUDP_FLAG_ACK, "data");
    // The peer's keepalives keep the link alive, but no data moves.
    for (int i = 0; i < 59; ++i) {
        clock.Advance(20000);
        Feed(kConnSock, 7001, iss, RUDP_FLAG_ACK);
    }
    EXPECT_TRUE(host.dataClosed.empty());
    clock.Advance(20001);
    ASSERT_EQ(1u, host.dataClosed.size());
    EXPECT_EQ(P2P_E_TIMEOUT, host.dataClosed[0].second);
}

TEST_F(RudpTcbTableTest, SequenceWrapsThroughZero)
{
    ASSERT_EQ(S_OK, table.AddListening(kListenSock));
    Feed(kListenSock, 0xFFFFFFFFu, 0, RUDP_FLAG_SYN);
    DWORD iss = Last().h.seq;
    Feed(kListenSock, 0, iss, RUDP_FLAG_ACK, "zero");
    Feed(kListenSock, 1, iss, RUDP_FLAG_ACK, "one");
    EXPECT_EQ((std::vector<std::string>{"zero", "one"}), host.received);
    EXPECT_EQ(RUDP_FLAG_ACK, Last().h.flags);
    EXPECT_EQ(1u, Last().h.ack);
}

TEST_F(RudpTcbTableTest, IcmpTransientBeforeHandshakeFatalAfter)
{
    host.sendErrno = ECONNREFUSED;
    ASSERT_EQ(S_OK, table.AddConnecting(kConnSock, reinterpret_cast<const sockaddr*>(&peer), sizeof peer));
    table.OnSocketError(kConnSock, ECONNREFUSED);
    table.OnSocketError(kConnSock, EHOSTUNREACH);
    EXPECT_TRUE(table.HasTcb(kConnSock));
    EXPECT_TRUE(host.candClosed.empty());
    host.sendErrno = 0;
    clock.Advance(1000);
    ASSERT_FALSE(host.sent.empty());
    DWORD iss = Last().h.seq;
    Feed(kConnSock, 7000, iss, RUDP_FLAG_SYN | RUDP_FLAG_ACK);
    ASSERT_EQ(kConnSock, table.DataSocket());
    table.OnSocketError(kConnSock, ECONNREFUSED);
    ASSERT_EQ(1u, host.dataClosed.size());
    EXPECT_EQ(RUDP_E_PEER_UNREACHABLE, host.dataClosed[0].second);

    // Another errno closes a candidate.
    ASSERT_EQ(S_OK, table.AddListening(kListenSock));
    table.OnSocketError(kListenSock, EBADF);
    ASSERT_EQ(1u, host.candClosed.size());
    EXPECT_EQ(HRESULT_FROM_ERRNO(EBADF), host.candClosed[0].hr);
}

// A connector whose connect found no route stays unconnected: each SYN
// connects again, and once a route is there the handshake goes through.
TEST_F(RudpTcbTableTest, UnconnectedCandidateConnectsAgainWithItsSyn)
{
    host.sendErrno = EDESTADDRREQ;
    host.connectErrnos = {ENETUNREACH, EHOSTUNREACH, 0};
    ASSERT_EQ(S_OK, table.AddConnecting(kConnSock, reinterpret_cast<const sockaddr*>(&peer), sizeof peer));
    EXPECT_TRUE(table.HasTcb(kConnSock));
    EXPECT_TRUE(host.sent.empty());
    ASSERT_EQ(1u, host.connects.size());
    EXPECT_EQ(peer.sin_port, host.connects[0].second.sin_port);
    clock.Advance(10000);
    EXPECT_EQ(3u, host.connects.size()); // connected: no more connects
    ASSERT_FALSE(host.sent.empty());
    EXPECT_EQ(RUDP_FLAG_SYN, Last().h.flags);
    EXPECT_TRUE(host.candClosed.empty());
    Feed(kConnSock, 7000, Last().h.seq, RUDP_FLAG_SYN | RUDP_FLAG_ACK);
    EXPECT_EQ(kConnSock, table.DataSocket());

    // Any other failure of that connect ends the candidate.
    RudpTcbTableTest::TearDown();
    CRudpTcbTable other{&host, &host, kBridgeId, kConnectTimeout};
    host.table = &other;
    host.sendErrno = EDESTADDRREQ;
    host.connectErrnos = {EINVAL};
    EXPECT_EQ(HRESULT_FROM_ERRNO(EINVAL),
              other.AddConnecting(kListenSock, reinterpret_cast<const sockaddr*>(&peer), sizeof peer));
    EXPECT_FALSE(other.HasTcb(kListenSock));
    host.table = &table;
}

TEST_F(RudpTcbTableTest, SendChecksAndReentrantSend)
{
    EXPECT_EQ(E_UNEXPECTED, table.Send(reinterpret_cast<const BYTE*>("x"), 1, 0));
    DWORD iss = Connect();
    EXPECT_EQ(E_POINTER, table.Send(nullptr, 1, 0));
    EXPECT_EQ(E_INVALIDARG, table.Send(reinterpret_cast<const BYTE*>("x"), 0, 0));
    for (int i = 0; i < 9; ++i) ASSERT_EQ(S_OK, table.Send(reinterpret_cast<const BYTE*>("x"), 1, 0));
    EXPECT_TRUE(table.IsReadyToSend());
    ASSERT_EQ(S_OK, table.Send(reinterpret_cast<const BYTE*>("x"), 1, 0));
    EXPECT_FALSE(table.IsReadyToSend());

    // A sink that answers from inside the delivery: its segment carries the ack.
    host.onReceived = [&](const std::string&) { table.Send(reinterpret_cast<const BYTE*>("reply"), 5, 0); };
    Feed(kConnSock, 7001, iss + 1, RUDP_FLAG_ACK, "ping");
    EXPECT_EQ(7001u, Last().h.ack);
    EXPECT_EQ(10u, table.QueuedFrames());
}

} // namespace
