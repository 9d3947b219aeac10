// Reliable-UDP connection protocol: a per-socket TCB driven by datagrams from
// the bridge's read loop and by the bridge's windowed timers, on the main
// thread. Segment flow:
//
//   connector                        listener
//   SYN seq=ISS-c          ->        a caller TCB for this sender
//                          <-        SYN+ACK seq=ISS-l ack=ISS-c (sendto)
//   ACK seq=ISS-c ack=ISS-l ->       handshake done; with a set-up token
//   data: the nonce        ->        proven: the socket connects to the
//                                    caller, which becomes the data TCB
//   data seq=ISS-c+1, +2 ...  one in flight per direction, each acknowledged
//   by an ACK whose ack value is its sequence number.
//
// The initial sequence numbers are random: the peer only echoes them, and a
// stranger who cannot see the segments cannot guess which sequence number
// a RST or a data segment must carry to be taken. A listener's ISS for a
// caller is a keyed hash of the caller's address, port and ISS and of the
// time (CallerIss): a SYN that finds no room among the callers is still
// answered, without a TCB, and the caller's ACK of that answer (its bare ACK,
// or its first data) makes its TCB then. So a caller that receives at its
// address gets in however many SYNs are forged with that address.
#include "RudpTcbTable.h"

#include <netinet/in.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "P2PClock.h"
#include "P2PNatTraversal.h"
#include "P2PTrace.h"
#include "TraceLog.h"

namespace {

// TCB ids come from one counter shared by every reliable-UDP bridge of the
// process; they are the context of the TCB's timers.
WORD g_nextTcbId = 0;

bool SameAddress(const sockaddr_storage& a, const sockaddr* b, socklen_t bLength)
{
    if (b == nullptr || a.ss_family != b->sa_family) return false;
    if (a.ss_family == AF_INET && bLength >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
        const auto* y = reinterpret_cast<const sockaddr_in*>(b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6 && bLength >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
        return x->sin6_port == y->sin6_port && memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return false;
}

// Signed distance of two wrapping 32-bit values.
int32_t Diff(DWORD a, DWORD b) { return static_cast<int32_t>(a - b); }

// ICMP reports on a UDP socket: the peer's port or network is not there (yet).
bool IsIcmpError(int err)
{
    return err == ECONNREFUSED || err == ECONNRESET || err == EHOSTUNREACH || err == ENETUNREACH;
}

DWORD (*g_issSourceForTest)() = nullptr;

// A random initial sequence number, never 0.
DWORD NewInitialSequence()
{
    DWORD value = 0;
    if (g_issSourceForTest) {
        value = g_issSourceForTest();
        return value != 0 ? value : 1;
    }
    ssize_t n;
    do {
        n = getrandom(&value, sizeof value, 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof value)) {
        try {
            value = std::random_device()();
        } catch (...) {
            value = 0;
        }
    }
    return value != 0 ? value : 1;
}

// SipHash-2-4 of a few words under a 128-bit key.
class CSipHash {
public:
    explicit CSipHash(const BYTE key[16])
    {
        uint64_t k0, k1;
        memcpy(&k0, key, 8);
        memcpy(&k1, key + 8, 8);
        m_v[0] = k0 ^ 0x736f6d6570736575ull;
        m_v[1] = k1 ^ 0x646f72616e646f6dull;
        m_v[2] = k0 ^ 0x6c7967656e657261ull;
        m_v[3] = k1 ^ 0x7465646279746573ull;
    }
    void Add(uint64_t m)
    {
        m_v[3] ^= m;
        Round();
        Round();
        m_v[0] ^= m;
        ++m_words;
    }
    uint64_t Final()
    {
        Add(m_words << 59);
        m_v[2] ^= 0xff;
        for (int i = 0; i < 4; ++i) Round();
        return m_v[0] ^ m_v[1] ^ m_v[2] ^ m_v[3];
    }

private:
    static uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    void Round()
    {
        uint64_t* v = m_v;
        v[0] += v[1];
        v[1] = Rotl(v[1], 13);
        v[1] ^= v[0];
        v[0] = Rotl(v[0], 32);
        v[2] += v[3];
        v[3] = Rotl(v[3], 16);
        v[3] ^= v[2];
        v[0] += v[3];
        v[3] = Rotl(v[3], 21);
        v[3] ^= v[0];
        v[2] += v[1];
        v[1] = Rotl(v[1], 17);
        v[1] ^= v[2];
        v[2] = Rotl(v[2], 32);
    }
    uint64_t m_v[4];
    uint64_t m_words = 0;
};

// A caller's ISS is good for this many ms at least, twice that at most: longer
// than a caller's limit. A power of two, so that the periods divide the
// 32-bit clock evenly and follow each other across its wrap.
constexpr DWORD kCallerIssPeriod = 16384;
static_assert((kCallerIssPeriod & (kCallerIssPeriod - 1)) == 0, "the periods must divide 2^32");

} // namespace

void CRudpTcbTable::SetInitialSequenceSourceForTest(DWORD (*source)()) { g_issSourceForTest = source; }

CRudpTcbTable::CRudpTcbTable(IRudpTcbHost* host, WindowedTimerHandler* timerOwner, DWORD bridgeId,
                             DWORD connectionTimeout)
    : m_host(host), m_timerOwner(timerOwner), m_bridgeId(bridgeId), m_connectionTimeout(connectionTimeout)
{
    for (size_t i = 0; i < sizeof m_issKey; i += sizeof(DWORD)) {
        DWORD word = NewInitialSequence();
        memcpy(m_issKey + i, &word, sizeof word);
    }
}

DWORD CRudpTcbTable::CallerIss(const sockaddr* from, socklen_t fromLength, DWORD peerIss, DWORD period) const
{
    // Known to tests (which set their own ISS source): the caller's ISS + 1.
    if (g_issSourceForTest) return peerIss + 1 != 0 ? peerIss + 1 : 1;
    CSipHash hash(m_issKey);
    hash.Add(uint64_t(period) << 32 | peerIss);
    uint64_t port = 0;
    if (from->sa_family == AF_INET && fromLength >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(from);
        port = ntohs(in->sin_port);
        hash.Add(uint64_t(AF_INET) << 48 | port << 32 | ntohl(in->sin_addr.s_addr));
    } else if (from->sa_family == AF_INET6 && fromLength >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(from);
        port = ntohs(in6->sin6_port);
        uint64_t half[2];
        memcpy(half, &in6->sin6_addr, sizeof half);
        hash.Add(uint64_t(AF_INET6) << 48 | port << 32);
        hash.Add(half[0]);
        hash.Add(half[1]);
    }
    const DWORD iss = static_cast<DWORD>(hash.Final());
    return iss != 0 ? iss : 1;
}

bool CRudpTcbTable::IsCallerIss(const sockaddr* from, socklen_t fromLength, DWORD peerIss, DWORD iss) const
{
    // The period before is the one of a period's length ago, taken on the
    // clock itself: at period 0 that is the last one before the 32-bit clock
    // wrapped (its periods divide 2^32 evenly), not period 0xFFFFFFFF.
    const DWORD now = P2PGetTickCount();
    const DWORD period = now / kCallerIssPeriod;
    const DWORD previous = static_cast<DWORD>(now - kCallerIssPeriod) / kCallerIssPeriod;
    return iss == CallerIss(from, fromLength, peerIss, period) || iss == CallerIss(from, fromLength, peerIss, previous);
}

CRudpTcbTable::~CRudpTcbTable()
{
    for (auto& entry : m_bySocket) KillTcbTimers(entry.second.get());
    for (auto& caller : m_callers) KillTcbTimers(caller.get());
    P2PKillTimer(m_timerOwner, RUDP_TIMER_IDLE, 0);
}

// ---- TCBs ------------------------------------------------------------------------

WORD CRudpTcbTable::NextTcbId() const
{
    // After a wrap, skip ids still in use.
    WORD id = g_nextTcbId++;
    for (size_t i = 0; i < 65536 && m_byId.count(id) != 0; ++i) id = g_nextTcbId++;
    return id;
}

CRudpTcbTable::TCB* CRudpTcbTable::SetupTCB(SOCKET s)
{
    if (m_bySocket.count(s) != 0) return nullptr;
    auto t = std::make_unique<TCB>();
    WORD id = NextTcbId();
    t->id = id;
    t->sock = s;
    TCB* raw = t.get();
    m_byId[id] = raw;
    m_bySocket[s] = std::move(t);
    return raw;
}

CRudpTcbTable::TCB* CRudpTcbTable::FindBySocket(SOCKET s) const
{
    if (m_dataTcb != nullptr && s == m_sock && s != -1) return m_dataTcb;
    auto it = m_bySocket.find(s);
    return it == m_bySocket.end() ? nullptr : it->second.get();
}

CRudpTcbTable::TCB* CRudpTcbTable::FindById(WORD id) const
{
    auto it = m_byId.find(id);
    return it == m_byId.end() ? nullptr : it->second;
}

CRudpTcbTable::TCB* CRudpTcbTable::FindCaller(SOCKET s, const sockaddr* from, socklen_t fromLength) const
{
    for (const auto& caller : m_callers)
        if (caller->sock == s && SameAddress(caller->peer, from, fromLength)) return caller.get();
    return nullptr;
}

bool CRudpTcbTable::CallerAcknowledged(SOCKET s, const sockaddr* from, socklen_t fromLength, DWORD* arrival) const
{
    const TCB* t = FindCaller(s, from, fromLength);
    if (t == nullptr) return false;
    if (arrival) *arrival = t->arrival;
    return t->state != eTcbListen && t->state != eTcbSynSent;
}

size_t CRudpTcbTable::CallerCount(SOCKET s) const
{
    size_t n = 0;
    for (const auto& caller : m_callers)
        if (caller->sock == s) ++n;
    return n;
}

CRudpTcbTable::TCB* CRudpTcbTable::AddCaller(SOCKET s, const sockaddr* from, socklen_t fromLength, bool fEstablished,
                                             bool fProven)
{
    if (from == nullptr || fromLength == 0 || fromLength > static_cast<socklen_t>(sizeof(sockaddr_storage)))
        return nullptr;
    // Room among the socket's callers (the rules of P2PCandidates.h): a
    // caller whose handshake is done has acknowledged our SYN+ACK, which only
    // someone who receives at its address could; one whose first data came
    // with it and carries the set-up token is the peer.
    const DWORD now = P2PGetTickCount();
    P2PCandidateInfo newcomer;
    if (!P2PDescribeCandidate(from, fromLength, m_host->RudpAnnounced(from, fromLength), fEstablished, now,
                              &newcomer))
        return nullptr;
    newcomer.fProven = fProven;
    std::vector<P2PCandidateInfo> present;
    std::vector<TCB*> held;
    try {
        for (const auto& caller : m_callers) {
            if (caller->sock != s) continue;
            const sockaddr* address = reinterpret_cast<const sockaddr*>(&caller->peer);
            const bool fEstablished = caller->state != eTcbListen && caller->state != eTcbSynSent;
            P2PCandidateInfo info;
            P2PDescribeCandidate(address, caller->peerLength, m_host->RudpAnnounced(address, caller->peerLength),
                                 fEstablished, caller->arrival, &info);
            present.push_back(info);
            held.push_back(caller.get());
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    size_t victim = 0;
    switch (P2PCandidateRoom(present, newcomer, now, &victim)) {
    case EP2PCandidateRoom::Refuse:
        TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "P2P bridge %u: socket %d has %zu callers already, a SYN dropped",
                      m_bridgeId, s, present.size());
        return nullptr;
    case EP2PCandidateRoom::Evict:
        TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "P2P bridge %u: socket %d: caller %u gives way to a new one", m_bridgeId,
                      s, held[victim]->id);
        DropCaller(held[victim]);
        break;
    case EP2PCandidateRoom::Fits:
        break;
    }
    std::unique_ptr<TCB> t;
    try {
        t = std::make_unique<TCB>();
        m_callers.reserve(m_callers.size() + 1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    t->id = NextTcbId();
    t->sock = s;
    t->fCaller = true;
    t->arrival = now;
    memcpy(&t->peer, from, fromLength);
    t->peerLength = fromLength;
    t->state = eTcbListen;
    TCB* raw = t.get();
    m_byId[raw->id] = raw;
    m_callers.push_back(std::move(t));
    // Its own limit, from the SYN to its proof.
    P2PSetTimer(m_timerOwner, RUDP_TIMER_CONNECTION, P2P_CANDIDATE_LIMIT_MS, raw->id);
    return raw;
}

void CRudpTcbTable::AnswerWithoutTcb(SOCKET s, const RUDPHeader& syn, const sockaddr* from, socklen_t fromLength)
{
    // The SYN+ACK its TCB would send first: nothing kept, nothing resent (the
    // caller's SYN comes again if this is lost).
    RUDPHeader h;
    h.flags = RUDP_FLAG_SYN | RUDP_FLAG_ACK;
    h.seq = CallerIss(from, fromLength, syn.seq, P2PGetTickCount() / kCallerIssPeriod);
    h.ack = syn.seq;
    h.time = P2PGetTickCount();
    h.echoTime = syn.time;
    BYTE datagram[RUDP_HEADER_SIZE];
    PackRudpHeader(h, datagram);
    int err = m_host->RudpSendTo(s, datagram, sizeof datagram, from, fromLength);
    if (err != 0) P2PTrace("RudpTcb@%p: socket %d: SYN+ACK without a caller not sent (errno %d)", this, s, err);
}

CRudpTcbTable::TCB* CRudpTcbTable::CallerFromAck(SOCKET s, const RUDPHeader& h, const BYTE* payload, size_t length,
                                                 const sockaddr* from, socklen_t fromLength)
{
    // Its bare ACK carries its ISS; its first data, its ISS + 1.
    DWORD peerIss = h.seq;
    if (!IsCallerIss(from, fromLength, peerIss, h.ack)) {
        peerIss = h.seq - 1;
        if (!IsCallerIss(from, fromLength, peerIss, h.ack)) return nullptr;
    }
    // Its first data decides here already: the peer's nonce makes it the peer,
    // who finds room whatever the others hold; anything else is not the peer.
    // Without a token to prove, the ACK is proof enough.
    bool fProven = m_host->RudpCheckProof(nullptr, 0) == S_FALSE;
    if (!fProven && length != 0 && h.seq == peerIss + 1) {
        HRESULT proof = m_host->RudpCheckProof(payload, length);
        if (FAILED(proof)) {
            TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "P2P bridge %u: socket %d: a caller's first data is no proof (0x%08X)",
                          m_bridgeId, s, static_cast<unsigned>(proof));
            return nullptr;
        }
        fProven = true;
    }
    TCB* t = AddCaller(s, from, fromLength, true, fProven);
    if (t == nullptr) return nullptr;
    // As its TCB would stand, its SYN+ACK sent: the ACK completes it.
    t->peerIss = peerIss;
    t->ackValue = peerIss;
    t->fPeerSynSeen = true;
    t->peerTime = h.time;
    t->iss = h.ack;
    t->fIssChosen = true;
    t->nextSeq = t->iss;
    t->lastSent = t->iss;
    t->fSentAny = true;
    t->state = eTcbSynSent;
    return t;
}

void CRudpTcbTable::DropCaller(TCB* t)
{
    P2PTrace("RudpTcb@%p: bridge %u socket %d: caller %u dropped", this, m_bridgeId, t->sock, t->id);
    KillTcbTimers(t);
    std::unique_ptr<TCB> owned = Unlink(t);
}

void CRudpTcbTable::DropCallers(SOCKET s)
{
    for (size_t i = m_callers.size(); i-- > 0;)
        if (m_callers[i]->sock == s) DropCaller(m_callers[i].get());
}

void CRudpTcbTable::CloseTcb(TCB* t, HRESULT hr, BOOL fConnectionTimedOut)
{
    if (t->fCaller) {
        DropCaller(t);
        return;
    }
    OnSocketClose(t->sock, hr, fConnectionTimedOut);
}

bool CRudpTcbTable::BecomeDataTcb(TCB* t)
{
    const SOCKET s = t->sock;
    if (t->fCaller) {
        // The socket is this caller's from now on: connected to it, so that
        // the kernel drops anyone else's datagrams; the listening TCB and the
        // other callers go without a word.
        int err = m_host->RudpConnect(s, reinterpret_cast<const sockaddr*>(&t->peer), t->peerLength);
        if (err != 0) P2PTrace("RudpTcb@%p: socket %d: connect to the peer failed (errno %d)", this, s, err);
        std::unique_ptr<TCB> owned = TakeCaller(t);
        DropCallers(s);
        auto listening = m_bySocket.find(s);
        if (listening != m_bySocket.end()) {
            KillTcbTimers(listening->second.get());
            m_byId.erase(listening->second->id);
            listening->second = std::move(owned);
        } else {
            m_bySocket[s] = std::move(owned);
        }
        t->fCaller = false;
    }
    m_dataTcb = t;
    m_sock = s;
    P2PKillTimer(m_timerOwner, RUDP_TIMER_RTO, t->id);
    P2PKillTimer(m_timerOwner, RUDP_TIMER_CONNECTION, t->id);
    // The keepalive watches the peer from here on, also on the listening
    // side, whose handshake ends with nothing to send.
    P2PSetTimer(m_timerOwner, RUDP_TIMER_KEEPALIVE, kKeepaliveInterval, t->id);
    WORD id = t->id;
    m_host->RudpHandshakeDone(s);
    return Alive(id, t);
}

std::unique_ptr<CRudpTcbTable::TCB> CRudpTcbTable::TakeCaller(const TCB* t)
{
    std::unique_ptr<TCB> owned;
    auto c = std::find_if(m_callers.begin(), m_callers.end(),
                          [t](const std::unique_ptr<TCB>& x) { return x.get() == t; });
    if (c != m_callers.end()) {
        owned = std::move(*c);
        m_callers.erase(c);
    }
    return owned;
}

std::unique_ptr<CRudpTcbTable::TCB> CRudpTcbTable::Unlink(TCB* t)
{
    std::unique_ptr<TCB> owned;
    if (t->fCaller) {
        owned = TakeCaller(t);
        m_byId.erase(t->id);
        return owned;
    }
    auto it = m_bySocket.find(t->sock);
    if (it != m_bySocket.end() && it->second.get() == t) {
        owned = std::move(it->second);
        m_bySocket.erase(it);
    }
    m_byId.erase(t->id);
    if (m_dataTcb == t) m_dataTcb = nullptr;
    return owned;
}

void CRudpTcbTable::KillTcbTimers(const TCB* t)
{
    P2PKillTimer(m_timerOwner, RUDP_TIMER_CONNECTION, t->id);
    P2PKillTimer(m_timerOwner, RUDP_TIMER_RTO, t->id);
    P2PKillTimer(m_timerOwner, RUDP_TIMER_KEEPALIVE, t->id);
}

HRESULT CRudpTcbTable::AddConnecting(SOCKET s, const sockaddr* peer, socklen_t length)
{
    if (peer == nullptr || length == 0 || length > static_cast<socklen_t>(sizeof(sockaddr_storage)))
        return E_INVALIDARG;
    TCB* t = SetupTCB(s);
    if (t == nullptr) return E_OUTOFMEMORY;
    memcpy(&t->peer, peer, length);
    t->peerLength = length;
    t->fConnecting = true;
    P2PSetTimer(m_timerOwner, RUDP_TIMER_CONNECTION, m_connectionTimeout, t->id);
    t->state = eTcbSynSent;
    // The SYN. A send error here fails the step that made the socket: the
    // TCB goes without a report and the caller closes the socket.
    m_addingSock = s;
    m_addFailure = S_OK;
    TrySend(t);
    m_addingSock = -1;
    return m_addFailure;
}

HRESULT CRudpTcbTable::AddListening(SOCKET s)
{
    TCB* t = SetupTCB(s);
    if (t == nullptr) return E_OUTOFMEMORY;
    t->state = eTcbListen;
    P2PSetTimer(m_timerOwner, RUDP_TIMER_CONNECTION, m_connectionTimeout, t->id);
    return S_OK;
}

void CRudpTcbTable::OnSocketRemoved(SOCKET s)
{
    DropCallers(s);
    TCB* t = FindBySocket(s);
    if (t == nullptr) return;
    P2PKillTimer(m_timerOwner, RUDP_TIMER_RTO, t->id);
    P2PKillTimer(m_timerOwner, RUDP_TIMER_CONNECTION, t->id);
}

void CRudpTcbTable::OnSocketClosing(SOCKET s)
{
    DropCallers(s);
    auto it = m_bySocket.find(s);
    if (it == m_bySocket.end()) return;
    TCB* t = it->second.get();
    KillTcbTimers(t);
    if (t == m_dataTcb) {
        m_queuedFrames = 0;
        if (m_sock == s) m_sock = -1;
    }
    std::unique_ptr<TCB> owned = Unlink(t); // frames go with it, unreported
}

bool CRudpTcbTable::HasTcb(SOCKET s) const { return FindBySocket(s) != nullptr; }

bool CRudpTcbTable::PeerUnknown(SOCKET s) const
{
    const TCB* t = FindBySocket(s);
    return t != nullptr && t->peerLength == 0;
}

ERudpTcbState CRudpTcbTable::TcbState(SOCKET s) const
{
    const TCB* t = FindBySocket(s);
    return t ? t->state : eTcbClosed;
}

WORD CRudpTcbTable::TcbId(SOCKET s) const
{
    const TCB* t = FindBySocket(s);
    return t ? t->id : 0;
}

DWORD CRudpTcbTable::TcbRto(SOCKET s) const
{
    const TCB* t = FindBySocket(s);
    return t ? t->rto : 0;
}

// ---- frames ----------------------------------------------------------------------

std::unique_ptr<CRudpTcbTable::RUDPFrame> CRudpTcbTable::AcquireFrame(size_t payloadLength)
{
    std::unique_ptr<RUDPFrame> frame;
    if (!m_framePool.empty()) {
        frame = std::move(m_framePool.back());
        m_framePool.pop_back();
    } else {
        frame = std::make_unique<RUDPFrame>();
    }
    frame->buffer.resize(RUDP_HEADER_SIZE + payloadLength);
    frame->payloadLength = payloadLength;
    return frame;
}

void CRudpTcbTable::ReleaseFrame(std::unique_ptr<RUDPFrame> frame)
{
    // Enough to refill a full queue; larger frames than a datagram are not kept.
    if (m_framePool.size() < kMaxQueuedFrames && frame->buffer.capacity() <= 2048)
        m_framePool.push_back(std::move(frame));
}

HRESULT CRudpTcbTable::Send(const BYTE* chunk, size_t length, DWORD blobId)
{
    if (chunk == nullptr) return E_POINTER;
    if (length == 0) return E_INVALIDARG;
    if (m_sock == -1 || m_dataTcb == nullptr) return E_UNEXPECTED;
    std::unique_ptr<RUDPFrame> frame;
    try {
        frame = AcquireFrame(length);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    memcpy(frame->buffer.data() + RUDP_HEADER_SIZE, chunk, length);
    frame->blobId = blobId;
    P2PSetTimer(m_timerOwner, RUDP_TIMER_IDLE, kIdleTimeout, 0);
    m_dataTcb->sendQueue.push_back(std::move(frame));
    ++m_queuedFrames;
    TrySend(m_dataTcb);
    return S_OK;
}

void CRudpTcbTable::FailQueue(TCB* t, HRESULT hr)
{
    std::deque<std::unique_ptr<RUDPFrame>> frames;
    frames.swap(t->sendQueue);
    if (t == m_dataTcb) m_queuedFrames = 0;
    // t may go during these calls; the frames are ours now.
    for (auto& frame : frames)
        m_host->RudpSent(hr, frame->buffer.data() + RUDP_HEADER_SIZE, frame->payloadLength, frame->blobId);
}

// ---- sending ---------------------------------------------------------------------

// Sends at most one segment: the SYN or SYN+ACK, the RST, the head frame, or a
// bare acknowledgement / keepalive. May close t (send errors).
void CRudpTcbTable::TrySend(TCB* t)
{
    if (t == nullptr || t->state == eTcbClosed || t->sock == -1) return;

    // One segment in flight: only its retransmission (or a keepalive) goes out.
    if (t->fIssChosen && t->nextSeq == t->lastSent && !t->fKeepalive && !t->fResend) return;

    RUDPHeader h;
    h.flags = t->fPeerSynSeen ? RUDP_FLAG_ACK : 0;
    t->fResend = false;

    if (t->state == eTcbSynSent) {
        if (!t->fIssChosen) {
            t->iss = NewInitialSequence();
            t->fIssChosen = true;
            t->nextSeq = t->iss;
        }
        h.flags |= RUDP_FLAG_SYN;
    } else if (t->state == eTcbCloseWait) {
        if (!t->fRstChosen) {
            if (!t->fSentAny) {
                CloseTcb(t, RUDP_E_NOTHING_SENT, FALSE);
                return;
            }
            t->rstSeq = t->lastSent + 1;
            t->fRstChosen = true;
        }
        if (t->nextSeq == t->rstSeq) {
            h.flags |= RUDP_FLAG_RST;
        } else if (t->nextSeq == t->iss) {
            CloseTcb(t, P2P_E_TIMEOUT, FALSE);
            return;
        }
    }
    h.seq = t->nextSeq;
    h.ack = t->ackValue;
    h.time = P2PGetTickCount();
    h.echoTime = t->peerTime;

    BYTE bare[RUDP_HEADER_SIZE];
    BYTE* datagram = bare;
    size_t datagramLength = RUDP_HEADER_SIZE;
    if (!t->sendQueue.empty() && (h.flags & (RUDP_FLAG_SYN | RUDP_FLAG_RST)) == 0) {
        RUDPFrame* head = t->sendQueue.front().get();
        head->seq = h.seq;
        datagram = head->buffer.data();
        datagramLength = head->buffer.size();
        if (t->state != eTcbCloseWait) t->state = eTcbSending;
    } else if (h.flags == RUDP_FLAG_ACK) {
        h.seq = t->lastSent; // a pure acknowledgement or keepalive takes no sequence number
    }
    PackRudpHeader(h, datagram);

    int err = SendDatagram(t, datagram, datagramLength);
    if (err == EDESTADDRREQ && t->fConnecting && t != m_dataTcb && t->peerLength != 0) {
        // The candidate's own connect found no route to the peer (or an ICMP
        // answer) and left it unconnected: the route may be there by now.
        err = m_host->RudpConnect(t->sock, reinterpret_cast<const sockaddr*>(&t->peer), t->peerLength);
        if (err == 0) err = m_host->RudpSend(t->sock, datagram, datagramLength);
    }
    if (err != 0 && err != EAGAIN && err != EWOULDBLOCK && err != ENOTCONN) {
        if (IsIcmpError(err)) {
            // Before the handshake the peer's port may not be open (or its NAT
            // hole not punched) yet: the candidate keeps trying. On the data
            // socket the peer is gone.
            if (t != m_dataTcb) {
                P2PTrace("RudpTcb@%p: socket %d send: ICMP (errno %d) before the handshake, kept", this, t->sock,
                         err);
            } else {
                CloseTcb(t, RUDP_E_PEER_UNREACHABLE, FALSE);
                return;
            }
        } else {
            CloseTcb(t, HRESULT_FROM_ERRNO(err), FALSE);
            return;
        }
    }

    if (t->state == eTcbSynSent || t->state == eTcbSending || t->state == eTcbCloseWait) {
        P2PKillTimer(m_timerOwner, RUDP_TIMER_KEEPALIVE, t->id);
        P2PSetTimer(m_timerOwner, RUDP_TIMER_RTO, t->rto, t->id);
    } else if (t->state == eTcbConnected) {
        P2PSetTimer(m_timerOwner, RUDP_TIMER_KEEPALIVE, kKeepaliveInterval, t->id);
        P2PKillTimer(m_timerOwner, RUDP_TIMER_RTO, t->id);
    }
    t->fKeepalive = false;
    t->lastSent = h.seq;
    t->fSentAny = true;
}

// A caller's socket is the listening one, connected to nobody: its segments
// go with sendto.
int CRudpTcbTable::SendDatagram(const TCB* t, const BYTE* datagram, size_t length)
{
    if (t->fCaller)
        return m_host->RudpSendTo(t->sock, datagram, length, reinterpret_cast<const sockaddr*>(&t->peer),
                                  t->peerLength);
    return m_host->RudpSend(t->sock, datagram, length);
}

// Refuses an acknowledgement of something this candidate never sent, without
// giving the candidate up: a stray or forged segment must not end it.
void CRudpTcbTable::SendBareRst(TCB* t, DWORD seq)
{
    RUDPHeader h;
    h.seq = seq;
    h.flags = RUDP_FLAG_RST;
    h.time = P2PGetTickCount();
    h.echoTime = t->peerTime;
    BYTE datagram[RUDP_HEADER_SIZE];
    PackRudpHeader(h, datagram);
    int err = SendDatagram(t, datagram, sizeof datagram);
    if (err != 0)
        P2PTrace("RudpTcb@%p: socket %d: RST for an unacceptable ACK not sent (errno %d)", this, t->sock, err);
}

// ---- receiving -------------------------------------------------------------------

void CRudpTcbTable::OnDatagram(SOCKET s, const BYTE* data, size_t length, const sockaddr* from,
                               socklen_t fromLength)
{
    TCB* t = FindBySocket(s);
    if (t == nullptr) return;
    RUDPHeader h;
    const BYTE* payload = nullptr;
    size_t payloadLength = 0;
    if (!ParseRudpSegment(data, length, &h, &payload, &payloadLength)) {
        P2PTrace("RudpTcb@%p: socket %d: datagram of %zu bytes dropped (no segment)", this, s, length);
        return;
    }
    if (t->peerLength == 0) {
        // A listening socket: the segment is its caller's. Only a first SYN
        // (nothing else set) makes a new caller; anyone else's datagram (a
        // RST included) is dropped.
        if (t->state != eTcbListen || from == nullptr) return;
        TCB* caller = FindCaller(s, from, fromLength);
        if (caller == nullptr) {
            const WORD kind = h.flags & (RUDP_FLAG_SYN | RUDP_FLAG_ACK | RUDP_FLAG_RST);
            if (kind == RUDP_FLAG_ACK) {
                // Perhaps the ACK of an answer given without a TCB.
                caller = CallerFromAck(s, h, payload, payloadLength, from, fromLength);
            } else if (kind == RUDP_FLAG_SYN) {
                caller = AddCaller(s, from, fromLength, false, false);
                if (caller == nullptr) AnswerWithoutTcb(s, h, from, fromLength);
            }
            if (caller == nullptr) return;
        }
        t = caller;
    } else if (from != nullptr && fromLength != 0 && !SameAddress(t->peer, from, fromLength)) {
        // Queued before the socket was connected to its peer: another sender.
        return;
    }
    OnRecvPacket(t, h, payload, payloadLength);
}

void CRudpTcbTable::OnRecvPacket(TCB* t, const RUDPHeader& h, const BYTE* payload, size_t length)
{
    const bool fSyn = (h.flags & RUDP_FLAG_SYN) != 0;
    const bool fAck = (h.flags & RUDP_FLAG_ACK) != 0;
    const bool fRst = (h.flags & RUDP_FLAG_RST) != 0;

    switch (t->state) {
    case eTcbClosed:
        return;

    case eTcbListen: {
        // A caller's first SYN (a listening socket's own TCB takes none).
        // RSTs in LISTEN are ignored: the peer is not known yet.
        if (fRst || fAck || !fSyn || !t->fCaller) return;
        t->peerIss = h.seq;
        t->ackValue = h.seq;
        t->fPeerSynSeen = true;
        t->peerTime = h.time;
        t->iss = CallerIss(reinterpret_cast<const sockaddr*>(&t->peer), t->peerLength, h.seq,
                           P2PGetTickCount() / kCallerIssPeriod);
        t->fIssChosen = true;
        t->nextSeq = t->iss;
        t->state = eTcbSynSent;
        CommonTail(t, h, payload, length, true); // the SYN+ACK
        return;
    }

    case eTcbSynSent: {
        if (fRst) {
            // Only a reset of our own SYN counts.
            if (fAck && t->fIssChosen && h.ack == t->iss) {
                t->state = eTcbCloseWait;
                TrySend(t);
            }
            return;
        }
        if (!fSyn && !t->fPeerSynSeen) return;
        if (!fAck) return; // no simultaneous open
        if (!t->fIssChosen || h.ack != t->iss) {
            SendBareRst(t, h.ack);
            return;
        }
        if (m_sock != -1) {
            if (t->sock == m_sock) {
                CloseTcb(t, RUDP_E_ALREADY_CONNECTED, FALSE);
            } else {
                t->state = eTcbCloseWait;
                TrySend(t);
            }
            return;
        }
        // The handshake completes.
        bool fDue = false;
        if (fSyn) {
            t->peerIss = h.seq;
            t->ackValue = h.seq;
            t->fPeerSynSeen = true;
            fDue = true;
        }
        t->nextSeq = t->iss + 1;
        t->peerTime = h.time;
        P2PKillTimer(m_timerOwner, RUDP_TIMER_RTO, t->id);
        t->state = eTcbConnected;
        // A caller that has to prove itself stays a caller: its first data
        // decides (CommonTail), within its limit.
        if (t->fCaller && m_host->RudpCheckProof(nullptr, 0) != S_FALSE) {
            CommonTail(t, h, payload, length, fDue);
            return;
        }
        if (!BecomeDataTcb(t)) return;
        CommonTail(t, h, payload, length, fDue);
        return;
    }

    default:
        OnRecvConnected(t, h, payload, length, false);
        return;
    }
}

// States 3, 4 and 5.
void CRudpTcbTable::OnRecvConnected(TCB* t, const RUDPHeader& h, const BYTE* payload, size_t length, bool fDue)
{
    const bool fSyn = (h.flags & RUDP_FLAG_SYN) != 0;
    const bool fAck = (h.flags & RUDP_FLAG_ACK) != 0;
    const bool fRst = (h.flags & RUDP_FLAG_RST) != 0;
    const WORD id = t->id;

    // A duplicate (older time, or older than what was received in order):
    // acknowledge again and stop.
    if (Diff(h.time, t->peerTime) < 0 || (t->fPeerSynSeen && Diff(h.seq, t->ackValue) < 0)) {
        TrySend(t);
        return;
    }
    if (fRst) {
        // The peer's RST carries the sequence number after its last one: the
        // ack value + 1, or + 2 while its own last segment is still on its
        // way (one in flight). The ack value itself is a RST taken already
        // and sent again. Anything else is a stranger's guess.
        const DWORD ahead = h.seq - t->ackValue;
        if (ahead == 0) {
            TrySend(t);
            return;
        }
        if (ahead != 1 && ahead != 2) {
            P2PTrace("RudpTcb@%p: bridge %u socket %d: RST %u beside ack %u ignored", this, m_bridgeId, t->sock, h.seq,
                     t->ackValue);
            return;
        }
    }
    t->peerTime = h.time;

    // The peer repeats its SYN: our acknowledgement of it was lost.
    if (fSyn) fDue = true;

    if (fRst && t->fCaller) {
        DropCaller(t); // a caller that resets gives up; there is nothing to report
        return;
    }
    if (fRst) {
        if (t->state == eTcbConnected || t->state == eTcbSending) {
            // Our segment in flight went with the queue: nothing of ours is
            // outstanding, so our RST (the next sequence number) goes now
            // instead of waiting for an acknowledgement the resetting peer
            // never sends.
            if (t->state == eTcbSending && t->nextSeq == t->lastSent) t->nextSeq = t->lastSent + 1;
            t->state = eTcbCloseWait;
            m_host->RudpPeerReset();
            if (!Alive(id, t)) return;
            FailQueue(t, P2P_E_CONNECTION_RESET);
            if (!Alive(id, t)) return;
        }
        fDue = true;
    }

    if (fAck) {
        if (t->fSentAny && h.ack == t->lastSent) {
            t->retransmissions = 0;
            t->fRtoFired = false;
            t->lastRtoFiring = 0;
            t->rto = kRtoAfterAck;
            P2PKillTimer(m_timerOwner, RUDP_TIMER_RTO, t->id);
            if (t->state == eTcbCloseWait && t->fRstChosen && h.ack == t->rstSeq) {
                // Our reset was acknowledged.
                CloseTcb(t, RUDP_E_PEER_UNREACHABLE, FALSE);
                return;
            }
            // The sequence moves on before the sink may send again.
            t->nextSeq = t->lastSent + 1;
            // Resetting, the RST waited for this acknowledgement: it is due
            // now (no timer would send it).
            if (t->state == eTcbCloseWait) fDue = true;
            if (!t->sendQueue.empty()) {
                std::unique_ptr<RUDPFrame> frame = std::move(t->sendQueue.front());
                t->sendQueue.pop_front();
                if (t == m_dataTcb && m_queuedFrames > 0) --m_queuedFrames;
                if (t->state != eTcbCloseWait) t->state = eTcbConnected;
                P2PSetTimer(m_timerOwner, RUDP_TIMER_KEEPALIVE, kKeepaliveInterval, t->id);
                if (!t->sendQueue.empty()) fDue = true;
                m_host->RudpSent(S_OK, frame->buffer.data() + RUDP_HEADER_SIZE, frame->payloadLength, frame->blobId);
                ReleaseFrame(std::move(frame));
                if (!Alive(id, t)) return;
            }
        } else if (t->fSentAny && Diff(h.ack, t->lastSent) > 0) {
            // Acknowledges what was never sent.
            TrySend(t);
            return;
        }
    }
    CommonTail(t, h, payload, length, fDue);
}

void CRudpTcbTable::CommonTail(TCB* t, const RUDPHeader& h, const BYTE* payload, size_t length, bool fDue)
{
    const WORD id = t->id;
    t->lastAccepted = P2PGetTickCount();
    if (length != 0) {
        // In order only: anything else is repaired by the peer's retransmission.
        if (t->fPeerSynSeen && h.seq == t->ackValue + 1) {
            if (t->fCaller) {
                // A caller's first data: the peer's nonce, or not the peer.
                HRESULT proof = m_host->RudpCheckProof(payload, length);
                if (FAILED(proof)) {
                    TRACE_LIMITED(TraceD, TRACE_CAT_ALL,
                                  "P2P bridge %u: socket %d: a caller's first data is no proof (0x%08X)", m_bridgeId,
                                  t->sock, static_cast<unsigned>(proof));
                    DropCaller(t);
                    return;
                }
                if (!BecomeDataTcb(t)) return;
            }
            t->ackValue = h.seq;
            P2PSetTimer(m_timerOwner, RUDP_TIMER_IDLE, kIdleTimeout, 0);
            m_host->RudpReceived(payload, length);
            if (!Alive(id, t)) return;
        }
        TrySend(t);
        return;
    }
    if ((h.flags & RUDP_FLAG_RST) != 0 && t->fPeerSynSeen && h.seq == t->ackValue + 1) {
        t->ackValue = h.seq;
        TrySend(t);
    } else if (fDue) {
        TrySend(t);
    }
}

// ---- errors and closing ----------------------------------------------------------

void CRudpTcbTable::OnSocketError(SOCKET s, int err)
{
    TCB* t = FindBySocket(s);
    if (t == nullptr) return;
    if (IsIcmpError(err)) {
        if (t != m_dataTcb) {
            P2PTrace("RudpTcb@%p: socket %d: ICMP (errno %d) before the handshake, kept", this, s, err);
            return;
        }
        OnSocketClose(s, RUDP_E_PEER_UNREACHABLE, FALSE);
        return;
    }
    OnSocketClose(s, HRESULT_FROM_ERRNO(err), FALSE);
}

void CRudpTcbTable::OnSocketClose(SOCKET s, HRESULT hr, BOOL fConnectionTimedOut)
{
    TCB* t = FindBySocket(s);
    if (t == nullptr) return;
    t->state = eTcbClosed;
    KillTcbTimers(t);
    DropCallers(s);
    if (s == m_addingSock) {
        m_addFailure = hr;
        std::unique_ptr<TCB> owned = Unlink(t);
        return;
    }
    const bool fData = (t == m_dataTcb);
    std::unique_ptr<TCB> owned = Unlink(t);
    std::deque<std::unique_ptr<RUDPFrame>> frames;
    frames.swap(owned->sendQueue);
    if (fData) {
        m_queuedFrames = 0;
        P2PKillTimer(m_timerOwner, RUDP_TIMER_IDLE, 0);
        if (m_sock == s) {
            m_sock = -1;
            m_host->RudpDataSocketClosed(s, hr);
        }
    } else {
        m_host->RudpCandidateClosed(s, hr, fConnectionTimedOut);
    }
    for (auto& frame : frames)
        m_host->RudpSent(E_FAIL, frame->buffer.data() + RUDP_HEADER_SIZE, frame->payloadLength, frame->blobId);
}

// ---- timers ----------------------------------------------------------------------

bool CRudpTcbTable::OnTimer(UINT eventId, DWORD context)
{
    if (eventId == RUDP_TIMER_IDLE) {
        P2PKillTimer(m_timerOwner, RUDP_TIMER_IDLE, context);
        if (m_sock != -1) OnSocketClose(m_sock, P2P_E_TIMEOUT, FALSE);
        return true;
    }
    if (eventId != RUDP_TIMER_CONNECTION && eventId != RUDP_TIMER_RTO && eventId != RUDP_TIMER_KEEPALIVE)
        return false;
    TCB* t = context <= 0xFFFF ? FindById(static_cast<WORD>(context)) : nullptr;
    if (t == nullptr) {
        P2PKillTimer(m_timerOwner, eventId, context);
        return true;
    }
    switch (eventId) {
    case RUDP_TIMER_CONNECTION:
        P2PKillTimer(m_timerOwner, eventId, context);
        CloseTcb(t, P2P_E_TIMEOUT, TRUE);
        break;
    case RUDP_TIMER_RTO:
        OnRTOTimer(t);
        break;
    default:
        P2PKillTimer(m_timerOwner, eventId, context);
        OnKeepaliveTimer(t);
        break;
    }
    return true;
}

void CRudpTcbTable::OnRTOTimer(TCB* t)
{
    DWORD now = P2PGetTickCount();
    // A second firing within half an RTO of the last one is spurious; the
    // periodic timer stays armed, so the retransmission still comes.
    if (t->fRtoFired && now - t->lastRtoFiring < t->rto / 2) return;
    P2PKillTimer(m_timerOwner, RUDP_TIMER_RTO, t->id);
    t->fRtoFired = true;
    t->lastRtoFiring = now;
    // The connector's SYN is resent every second, uncounted, until its
    // connection timer ends it.
    if (!(t->fConnecting && t->state == eTcbSynSent)) {
        if (t->retransmissions > kMaxRetransmissions) {
            CloseTcb(t, RUDP_E_RETRANSMIT_LIMIT, FALSE);
            return;
        }
        ++t->retransmissions;
        t->rto *= 2;
    }
    t->fResend = true;
    TrySend(t);
}

void CRudpTcbTable::OnKeepaliveTimer(TCB* t)
{
    const WORD id = t->id;
    t->fKeepalive = true;
    TrySend(t);
    if (!Alive(id, t)) return;
    DWORD now = P2PGetTickCount();
    if (Diff(now - t->lastAccepted, kKeepaliveCount * kKeepaliveInterval) > 0)
        CloseTcb(t, P2P_E_TIMEOUT, FALSE);
}
