// CTCPTransportBridge: carries the transport's chunks over one direct TCP
// connection to the peer. Finding that connection (listening, connecting,
// mapping, punching, role switches) is the base's; this class adds which
// candidate socket becomes the data socket, the hello, the length-prefixed
// frames (TCPFrameReader.h), the send queue, the idle timeout and the hand-over
// of the raw socket to the tunnel.
//
// Data socket: on the connector the first candidate whose connect completes
// (it then sends the hello); on the listener the first candidate that brings
// the connector's hello and then, as its first frame, the peer's NONCE with
// this bridge's set-up token (the owner's check; without a token the hello
// suffices). A listening socket keeps accepting until then, a few connections
// at a time (the peer's own always finding room: P2PCandidates.h), each with
// its own short limit; a candidate that fails the check, or its limit, or
// gives way to a newer one, goes alone, and one whose caller's end (a close
// or a reset) is in before its proof is whole goes at once. A connection refused a place (or that
// gave its place up within its grace, unread) waits for its proof without one
// (P2P_MAX_WAITING) and comes in with it: the
// connector's hello and nonce on the connection it kept are what tell that
// connection from a stranger's, silent or saying the public hello, and they
// come a round trip after the accept, not with it. Until then every
// candidate has a frame reader of its own, so bytes of one socket never
// continue another's frame.
//
// Owner: a direct bridge (CDirectTransportBridge), which is its sink; it
// deletes itself on WM_BRIDGE_DELETE after Close.
//
// Threads: the main thread for everything (socket readiness and timers arrive
// as window messages) except DetachSocket, which the tunnel calls on its own
// thread. m_sockLock covers every use of the data socket: the detach takes it,
// sets the detached flag, unregisters the socket and clears m_sock, so the main
// thread never reads from, writes to or closes a socket the tunnel owns.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "DeferredMessageQueue.h"
#include "P2PNatTraversal.h"
#include "TCPFrameReader.h"

constexpr DWORD TCP_BRIDGE_RECEIVE_SIZE = 15000;
constexpr DWORD TCP_BRIDGE_IDLE_TIMEOUT = 14400000; // 4 hours
constexpr UINT TCP_BRIDGE_TIMER_CONNECTION = 0;     // per candidate socket; context the socket
constexpr UINT TCP_BRIDGE_TIMER_IDLE = 1;           // context the data socket
constexpr UINT TCP_BRIDGE_TIMER_WAITING = 2;        // per waiting connection; context the socket
constexpr UINT TCP_BRIDGE_TIMER_ACCEPT = 3;         // per paused listening socket; context the socket
// A connection that accept finds no descriptor (or no kernel memory) for stays
// queued, and its listening socket stays ready: watched again at once, it
// would be reported again at once. It rests this long instead, as the
// console's listener does on the same errors, and is tried again after.
constexpr DWORD TCP_BRIDGE_ACCEPT_PAUSE_MS = 1000;

class CTCPTransportBridge : public CP2PNatTraversal {
public:
    // Makes and constructs the bridge; remoteUdpNatType and pGuid are not used.
    static HRESULT CreateBridge(CP2PTransportBridge** ppBridge, DWORD dwBridgeId, CP2PTransportBridgeEventSink* pSink,
                                EConnectionType remoteUdpNatType, EConnectionType remoteTcpNatType,
                                IPeerInfo* pPeerInfo, const GUID* pGuid);
    // The scenario rules of TCP (TCPConnectivity.h).
    static BOOL SupportsConnectivityScenario(BOOL fV1, EConnectionType eConnectionListener, BOOL fUPnPNatListener,
                                             BOOL fICFListener, EConnectionType eConnectionConnector,
                                             BOOL fUPnPNatConnecter, BOOL fICFConnector, BOOL fSameNetwork,
                                             BOOL fUsingIPv6, int* pnCoolnessModifier);

    HRESULT Construct() override;
    HRESULT Start() override { return S_OK; }
    // Drops the sink and posts the bridge's own deletion.
    void Close() override;
    // Queues one chunk as a frame and writes what the socket takes.
    HRESULT Send(const BYTE* chunk, size_t length, DWORD blobId) override;
    HRESULT GetBridgeInfo(P2PBRIDGEINFO* info) override;
    // TRUE while nothing is queued: the scheduler hands over one chunk at a time.
    BOOL IsReadyToSend() override { return m_queuedFrames == 0; }
    // Hands the connected, non-blocking data socket to the caller (type 1);
    // -1 when there is none. Any thread.
    int DetachSocket(int* socketType) override;

    void OnTimer(UINT eventId, UINT reserved, DWORD context) override;
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

    // For tests.
    using CP2PNatTraversal::GetSocketArray;
    SOCKET GetDataSocket();
    size_t GetWaitingCount() const { return m_waiting.size(); }
    SOCKET GetWaitingSocketForTest(size_t i) const { return i < m_waiting.size() ? m_waiting[i].s : -1; }
    void SetIdleTimeoutForTest(DWORD ms) { m_dwIdleTimeout = ms; }
    DWORD GetAcceptPausesForTest() const { return m_acceptPauses; }

protected:
    HRESULT OnConnectingSocket(SOCKET s, const addrinfo* peer) override;
    HRESULT OnListeningSocket(SOCKET s) override;
    void OnSocketRemoved(SOCKET s) override;
    void OnSocketClosing(SOCKET s) override { (void)s; }

private:
    // One queued frame: the length prefix, then the payload, each resumed
    // where a short write left it.
    struct TCPFrame {
        DWORD blobId = 0;
        DWORD capacity = 0;
        DWORD length = 0;
        DWORD written = 0;        // bytes of the current stage written
        BYTE prefixWritten = 0;   // the 4-byte prefix has gone; the payload is going
        std::unique_ptr<BYTE[]> payload;
    };

    CTCPTransportBridge(DWORD dwBridgeId, CP2PTransportBridgeEventSink* pSink, EConnectionType remoteTcpNatType,
                        IPeerInfo* pPeerInfo);
    ~CTCPTransportBridge() override;

    void OnSocketAccept(SOCKET listening);
    // One waiting connection of listening taken as a candidate, set waiting
    // or closed; false when none was waiting, when descriptors ran out
    // (*starved: the errno; the connection is still queued) or when the
    // bridge cannot go on.
    bool AcceptOne(SOCKET listening, BYTE fIPv6, int* starved);
    // Watches listening again after TCP_BRIDGE_ACCEPT_PAUSE_MS instead of at
    // once; the first pause of a run of them is traced, and the run's end
    // (OnSocketAccept) with its count.
    void PauseAccept(SOCKET listening, int err);
    void OnSocketConnect(SOCKET s);
    void OnSocketRead(SOCKET s);
    void OnSocketWrite(SOCKET s);
    void OnSocketClose(SOCKET s, HRESULT hr, BOOL fConnectionTimedOut);

    // One complete frame read from s; false stops the walk of the read.
    bool OnFrame(SOCKET s, const BYTE* payload, DWORD length);
    // A frame of candidate s before any data socket was chosen: true when s
    // has just become the data socket with this frame as its first data.
    bool OnCandidateFrame(SOCKET s, const BYTE* payload, DWORD length, bool* stop);
    // An accepted connection, a candidate until it proves itself.
    struct AcceptedCandidate {
        SOCKET s = -1;
        sockaddr_storage from{};
        socklen_t fromLength = 0;
        DWORD arrival = 0; // P2P clock
        BYTE fIPv6 = 0;    // of the listening socket it came through
        bool fHello = false;  // its hello waits unread (a peek saw it)
        bool fProven = false; // ... and the set-up token behind it
    };
    std::vector<AcceptedCandidate>::iterator FindAccepted(SOCKET s);
    void ForgetAccepted(SOCKET s);
    // Room for a new connection among the accepted candidates, an older one
    // dropped for it if need be (P2PCandidates.h); false: refused.
    bool MakeRoomForCandidate(const AcceptedCandidate& candidate);
    // The candidate goes into the socket array; false when the bridge cannot
    // go on (it has reported so).
    bool TakeCandidate(const AcceptedCandidate& candidate);
    // What the bytes waiting on s, unread, prove (TcpPeekProof); *ended when
    // the caller closed (or the stream broke), before its bytes or behind
    // them: then nothing more comes, and a proof not whole never will be.
    ETcpPeekProof PeekProof(SOCKET s, bool* ended);
    // A refused connection, or a candidate that gave way within its grace
    // before anything of it was read, waits for its proof without a place
    // for the rest of its grace, an older waiting one closed for it when
    // P2P_MAX_WAITING wait.
    void Wait(const AcceptedCandidate& candidate);
    // Readiness of a waiting connection: its hello and token take it to the
    // room, anything else closes it.
    void OnWaitingSocket(SOCKET s, WORD event, WORD error);
    std::vector<AcceptedCandidate>::iterator FindWaiting(SOCKET s);
    void CloseWaiting(SOCKET s);
    void CloseAllWaiting();
    // The hello arrived on s: it becomes the data socket.
    void ChooseDataSocketOnHello(SOCKET s);
    // Reports a state to the sink and keeps it; nothing without a sink.
    void ReportState(EBridgeState state, HRESULT hr, DWORD flags);
    // s is the data socket and still this bridge's.
    bool IsDataSocket(SOCKET s);
    void ArmIdleTimer();
    // Fails every queued frame with hr (the hello silently), in queue order.
    void FailQueuedFrames(HRESULT hr);
    std::unique_ptr<TCPFrame> NewFrame(DWORD length);
    void RecycleFrame(std::unique_ptr<TCPFrame> frame);

    std::mutex m_sockLock;      // guards m_sock and the detached flag (any thread)
    SOCKET m_sock = -1;         // the data socket once one candidate won; -1 when none
    int m_queuedFrames = 0;
    BYTE m_fHelloDone = 0;      // connector: the hello has left; listener: it arrived
    BYTE m_fDataIPv6 = 0;       // the data socket is IPv6
    std::unique_ptr<BYTE[]> m_receiveBuffer; // allocated on the first read
    const DWORD m_receiveSize = TCP_BRIDGE_RECEIVE_SIZE;
    const DWORD m_maxFramePayload = TCP_FRAME_MAX_PAYLOAD;
    DWORD m_dwIdleTimeout = TCP_BRIDGE_IDLE_TIMEOUT;
    BYTE m_fIdleTimerArmed = 0;
    DWORD m_lastActivity = 0;   // P2P clock of the last Send or delivered frame
    // Frame assembly, one reader per candidate socket (then the data socket's).
    // Shared so that a reader stays alive through a walk that drops its socket.
    std::map<SOCKET, std::shared_ptr<CTCPFrameReader>> m_readers;
    std::vector<AcceptedCandidate> m_accepted; // oldest first (their limit is P2P_CANDIDATE_LIMIT_MS)
    std::vector<AcceptedCandidate> m_waiting;  // refused a place, oldest first (P2P_CANDIDATE_GRACE_MS each)
    std::set<SOCKET> m_helloSeen;         // listener: candidates whose hello came, their proof not yet
    // Pauses of accept's run out of descriptors, from the first to the round
    // that finds none missing; 0 while none runs.
    DWORD m_acceptPauses = 0;
    std::deque<std::unique_ptr<TCPFrame>> m_sendQueue;   // oldest first
    std::vector<std::unique_ptr<TCPFrame>> m_spareFrames; // written frames kept for reuse
    CDeferredMessageQueue m_guard;
};
