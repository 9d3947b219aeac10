// CRudpTcbTable: the reliable-UDP connection protocol of one bridge, one
// transmission control block (TCB) per candidate socket: the SYN / SYN+ACK /
// ACK handshake, stop-and-wait delivery with acknowledgement, retransmission
// with a doubling time-out, keep-alives, the reset exchange and the idle
// time-out. The first TCB whose handshake completes becomes the data TCB.
//
// A listening socket never gives itself to the first sender. Each address
// whose SYN reaches it gets a TCB of its own on that socket (a caller; a few
// at a time, each with a short limit, the peer's own callers always finding
// room: P2PCandidates.h), answered with sendto; a SYN that finds no place is
// answered all the same, without a TCB, and its ACK makes one (in any case
// when its first data came with the ACK and proves it). A caller becomes
// the data TCB once its handshake is done and, when the bridge has a set-up
// token, its first data is the peer's nonce carrying it (IRudpTcbHost::
// RudpCheckProof); only then is the socket connected to it. Callers that fail
// the check, reset or run out of time go alone, without a report.
//
// It does no socket I/O of its own: datagrams in come from the bridge's read
// loop (OnDatagram), datagrams out, connects and what the bridge must do with
// its socket array and its sink go through IRudpTcbHost. Its timers are the
// bridge's windowed timers (P2PSetTimer on the owner handler), which the
// bridge forwards (OnTimer): id 0 connection, 1 RTO and 2 keepalive with the
// TCB id as context, 4 idle with context 0.
//
// Owner: the reliable-UDP bridge (or a test). Threads: the main thread only.
// A host call may re-enter (a sink that sends from OnReceived) or free TCBs
// (a send error closes the socket): every step after a host call checks that
// its TCB still lives.
#pragma once

#include <sys/socket.h>

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "P2PCandidates.h"
#include "Result.h"
#include "RudpSegment.h"
#include "VAsyncSelect.h"
#include "WindowedTimerHandler.h"

// What the TCB table asks of its bridge.
class IRudpTcbHost {
public:
    // Sends one datagram on s; 0 or the errno.
    virtual int RudpSend(SOCKET s, const BYTE* data, size_t length) = 0;
    // Sends one datagram from the listening socket s to a caller; 0 or the errno.
    virtual int RudpSendTo(SOCKET s, const BYTE* data, size_t length, const sockaddr* to, socklen_t toLength) = 0;
    // Whether a caller's first data proves it (the owner's nonce check):
    // S_OK it does, S_FALSE no proof is needed, a failure it does not. A
    // null chunk asks only whether a proof is needed.
    virtual HRESULT RudpCheckProof(const BYTE* chunk, size_t length) = 0;
    // What the peer announced of the address and port a caller calls from:
    // its calls find room whatever strangers hold (P2PCandidates.h).
    virtual EP2PAnnounced RudpAnnounced(const sockaddr* from, socklen_t length) = 0;
    // Fixes a listening socket's peer (connect); 0 or the errno.
    virtual int RudpConnect(SOCKET s, const sockaddr* peer, socklen_t length) = 0;
    // The handshake on s completed and s is the data socket: take it out of
    // the candidates, close the others, report connected.
    virtual void RudpHandshakeDone(SOCKET s) = 0;
    // The data socket s ended: report disconnected and close it.
    virtual void RudpDataSocketClosed(SOCKET s, HRESULT hr) = 0;
    // Candidate s ended: remove and close it; with none left, retry or
    // report connect failure.
    virtual void RudpCandidateClosed(SOCKET s, HRESULT hr, BOOL fConnectionTimedOut) = 0;
    // The peer reset the data connection.
    virtual void RudpPeerReset() = 0;
    virtual void RudpReceived(const BYTE* chunk, size_t length) = 0;
    virtual void RudpSent(HRESULT hr, const BYTE* chunk, size_t length, DWORD blobId) = 0;
    // The bridge is disconnected (state 4): closes only clean up.
    virtual bool RudpBridgeDisconnected() = 0;

protected:
    ~IRudpTcbHost() = default;
};

enum ERudpTcbState : BYTE {
    eTcbClosed = 0,
    eTcbListen = 1,
    eTcbSynSent = 2,    // SYN sent, or SYN+ACK sent by the listener
    eTcbConnected = 3,  // nothing in flight
    eTcbSending = 4,    // the head of the send queue is in flight
    eTcbCloseWait = 5,  // sending a reset, waiting for its acknowledgement
};

// Timer ids of the bridge's windowed timers.
constexpr UINT RUDP_TIMER_CONNECTION = 0;
constexpr UINT RUDP_TIMER_RTO = 1;
constexpr UINT RUDP_TIMER_KEEPALIVE = 2;
constexpr UINT RUDP_TIMER_IDLE = 4;

// Results of the protocol (errno values as the bridge has always reported them).
constexpr HRESULT RUDP_E_RETRANSMIT_LIMIT = CV_HR(0x80070067); // 7 retransmissions unanswered
constexpr HRESULT RUDP_E_PEER_UNREACHABLE = CV_HR(0x80070068); // ICMP port unreachable; our RST acknowledged
constexpr HRESULT RUDP_E_ALREADY_CONNECTED = CV_HR(0x8007006A);
constexpr HRESULT RUDP_E_NOTHING_SENT = CV_HR(0x8007006B);     // RST due but nothing was ever sent
constexpr HRESULT RUDP_E_ORDERLY_CLOSE = CV_HR(0x8007006C);
constexpr HRESULT RUDP_E_TIMEDOUT = CV_HR(0x8007006E);

class CRudpTcbTable {
public:
    static constexpr DWORD kInitialRto = 1000;
    static constexpr DWORD kRtoAfterAck = 250;
    static constexpr DWORD kKeepaliveInterval = 20000;
    static constexpr DWORD kMaxRetransmissions = 6; // fail when more than this were counted
    static constexpr DWORD kKeepaliveCount = 4;
    static constexpr DWORD kIdleTimeout = 1200000;
    static constexpr DWORD kMaxQueuedFrames = 10;

    // timerOwner: the handler whose timers the table sets (the bridge);
    // bridgeId names the bridge in traces; connectionTimeout arms each
    // candidate's connection timer.
    CRudpTcbTable(IRudpTcbHost* host, WindowedTimerHandler* timerOwner, DWORD bridgeId, DWORD connectionTimeout);
    ~CRudpTcbTable();
    CRudpTcbTable(const CRudpTcbTable&) = delete;
    CRudpTcbTable& operator=(const CRudpTcbTable&) = delete;

    // A connecting socket towards peer: its TCB sends the SYN. A failure
    // (the SYN could not be sent) leaves no TCB.
    HRESULT AddConnecting(SOCKET s, const sockaddr* peer, socklen_t length);
    // A listening socket: its TCB waits for a SYN.
    HRESULT AddListening(SOCKET s);
    // s left the socket array: stop its timers.
    void OnSocketRemoved(SOCKET s);
    // s is about to be closed by the bridge: free its TCB and frames unreported.
    void OnSocketClosing(SOCKET s);

    // True while s has a TCB (the read loop stops when it lost it).
    bool HasTcb(SOCKET s) const;
    // True when the read loop has to learn the sender (a listening socket
    // whose peer is not fixed yet).
    bool PeerUnknown(SOCKET s) const;
    // One datagram read on s from the given sender.
    void OnDatagram(SOCKET s, const BYTE* data, size_t length, const sockaddr* from, socklen_t fromLength);
    // A socket error (errno) on s: transient for a candidate when it is an
    // ICMP report, else the socket closes.
    void OnSocketError(SOCKET s, int err);
    // Ends s's TCB with hr (see the bridge's failure table).
    void OnSocketClose(SOCKET s, HRESULT hr, BOOL fConnectionTimedOut);
    // Timer ids 0, 1, 2 and 4; false for other ids.
    bool OnTimer(UINT eventId, DWORD context);

    // Queues one chunk on the data TCB.
    HRESULT Send(const BYTE* chunk, size_t length, DWORD blobId);
    BOOL IsReadyToSend() const { return m_queuedFrames < kMaxQueuedFrames; }

    SOCKET DataSocket() const { return m_sock; }
    // The data socket was handed out: the table forgets it (its TCB stays).
    void ForgetDataSocket() { m_sock = -1; }

    // Replaces the random source of initial sequence numbers (the fuzz target,
    // whose inputs must acknowledge them), and makes a caller's ISS its own
    // ISS + 1; null restores both.
    static void SetInitialSequenceSourceForTest(DWORD (*source)());

    // For tests and traces: TCBs of sockets and of callers.
    size_t TcbCount() const { return m_bySocket.size() + m_callers.size(); }
    size_t CallerCount(SOCKET s) const;
    bool HasCaller(SOCKET s, const sockaddr* from, socklen_t fromLength) const
    {
        return FindCaller(s, from, fromLength) != nullptr;
    }
    // False when from has no caller on s; else whether it acknowledged our
    // answer, and when it came.
    bool CallerAcknowledged(SOCKET s, const sockaddr* from, socklen_t fromLength, DWORD* arrival) const;
    DWORD QueuedFrames() const { return m_queuedFrames; }
    ERudpTcbState TcbState(SOCKET s) const;
    WORD TcbId(SOCKET s) const;
    DWORD TcbRto(SOCKET s) const;

private:
    struct RUDPFrame {
        std::vector<BYTE> buffer; // header room, then the chunk
        size_t payloadLength = 0;
        DWORD blobId = 0;
        DWORD seq = 0;
    };
    struct TCB {
        WORD id = 0;
        SOCKET sock = -1;
        ERudpTcbState state = eTcbClosed;
        bool fConnecting = false;    // made by AddConnecting: its SYN is resent uncounted
        bool fCaller = false;        // a caller of the listening socket sock, not yet its data TCB
        DWORD arrival = 0;           // a caller's: P2P clock of its first SYN
        sockaddr_storage peer{};
        socklen_t peerLength = 0;    // 0 until the peer is fixed
        std::deque<std::unique_ptr<RUDPFrame>> sendQueue;
        bool fKeepalive = false;
        bool fResend = false;
        DWORD rto = kInitialRto;
        DWORD retransmissions = 0;
        bool fRtoFired = false;      // an RTO firing since the last acknowledgement
        DWORD lastRtoFiring = 0;
        // Sequence numbers may wrap through 0: what is known is kept in
        // flags, never by a 0 value.
        bool fPeerSynSeen = false;   // peer's initial sequence number and the ack value known
        DWORD ackValue = 0;          // last sequence number received in order
        DWORD peerIss = 0;
        bool fIssChosen = false;
        DWORD iss = 0;
        DWORD nextSeq = 0;
        bool fSentAny = false;
        DWORD lastSent = 0;
        bool fRstChosen = false;
        DWORD rstSeq = 0;
        DWORD peerTime = 0;
        DWORD lastAccepted = 0;
    };

    TCB* SetupTCB(SOCKET s);
    WORD NextTcbId() const;
    TCB* FindBySocket(SOCKET s) const;
    // Callers of the listening socket s.
    TCB* FindCaller(SOCKET s, const sockaddr* from, socklen_t fromLength) const;
    // fEstablished: it comes with its ACK of an answer it got without a TCB;
    // fProven: its first data came with it and carries the set-up token.
    TCB* AddCaller(SOCKET s, const sockaddr* from, socklen_t fromLength, bool fEstablished, bool fProven);
    // Our ISS for a caller (see the .cpp), in a period of the clock; and
    // whether iss is the one of this period or the last.
    DWORD CallerIss(const sockaddr* from, socklen_t fromLength, DWORD peerIss, DWORD period) const;
    bool IsCallerIss(const sockaddr* from, socklen_t fromLength, DWORD peerIss, DWORD iss) const;
    // A caller's SYN that found no room: its SYN+ACK, from no TCB.
    void AnswerWithoutTcb(SOCKET s, const RUDPHeader& syn, const sockaddr* from, socklen_t fromLength);
    // A caller's ACK of such an answer (payload: its first data, if it came
    // with it): its TCB, handshake done, or nullptr.
    TCB* CallerFromAck(SOCKET s, const RUDPHeader& h, const BYTE* payload, size_t length, const sockaddr* from,
                       socklen_t fromLength);
    // Frees a caller (or every caller of s) without a report.
    void DropCaller(TCB* t);
    void DropCallers(SOCKET s);
    // The handshake of t is done (and, for a caller, proven): t becomes the
    // data TCB. False when t went meanwhile.
    bool BecomeDataTcb(TCB* t);
    // Ends t with hr: a caller alone, otherwise its socket (OnSocketClose).
    void CloseTcb(TCB* t, HRESULT hr, BOOL fConnectionTimedOut);
    TCB* FindById(WORD id) const;
    bool Alive(WORD id, const TCB* t) const { return FindById(id) == t; }
    std::unique_ptr<TCB> Unlink(TCB* t);
    // Takes caller t out of the callers (its id stays); null when not there.
    std::unique_ptr<TCB> TakeCaller(const TCB* t);
    void KillTcbTimers(const TCB* t);

    void TrySend(TCB* t);
    int SendDatagram(const TCB* t, const BYTE* datagram, size_t length);
    void SendBareRst(TCB* t, DWORD seq);
    void OnRecvPacket(TCB* t, const RUDPHeader& h, const BYTE* payload, size_t length);
    void OnRecvConnected(TCB* t, const RUDPHeader& h, const BYTE* payload, size_t length, bool fDue);
    void CommonTail(TCB* t, const RUDPHeader& h, const BYTE* payload, size_t length, bool fDue);
    void FailQueue(TCB* t, HRESULT hr);
    void OnRTOTimer(TCB* t);
    void OnKeepaliveTimer(TCB* t);
    void ReleaseFrame(std::unique_ptr<RUDPFrame> frame);
    std::unique_ptr<RUDPFrame> AcquireFrame(size_t payloadLength);

    IRudpTcbHost* m_host;
    WindowedTimerHandler* m_timerOwner;
    DWORD m_bridgeId;            // for traces
    DWORD m_connectionTimeout;
    BYTE m_issKey[16] = {};      // of the callers' ISS, random
    SOCKET m_sock = -1;          // the data socket; -1 when none
    TCB* m_dataTcb = nullptr;   // the TCB of m_sock
    DWORD m_queuedFrames = 0;    // frames on the data TCB not yet acknowledged
    std::map<SOCKET, std::unique_ptr<TCB>> m_bySocket;
    std::map<WORD, TCB*> m_byId;
    std::vector<std::unique_ptr<TCB>> m_callers; // of the listening sockets, in arrival order
    std::vector<std::unique_ptr<RUDPFrame>> m_framePool;
    SOCKET m_addingSock = -1;    // AddConnecting is sending this socket's SYN
    HRESULT m_addFailure = S_OK; // and this is how that ended // acknowledged frames, reused by Send
};
