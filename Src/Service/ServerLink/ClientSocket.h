// CClientSocket: the server link's TCP connection, one per connection attempt.
// A framed TCP link (CTcpBase over CStdTcpDevice) with what the server link
// adds: TLS by the Feature.ini SSL setting with one process-wide client context
// (TLS 1.2 or newer, the server certificate verified against the system trust
// store plus SSLCAFile, and against the name the link connects to), keep-alive
// pings, the connect-info block carrying the domain name in agent mode, and the
// forwarding of the link's three events to an IClientSocketCallback.
//
// Connect runs the connection's start (the name lookup of the server or the
// proxy included) on a short-lived worker thread, so neither the window thread
// nor the link's state lock ever waits for a name server; the server's name
// (not its address) stays the name the certificate is checked against.
//
// The set-up limit of the device (GetLinkWaitLimitMs) runs from the connect
// to the server's first packet: a server that accepts the connection and then
// says nothing ends the link, which the link state machine then retries.
//
// Nothing a caller hands the link waits for the server to read: the socket's
// sender thread sends it behind whatever the link is sending, from three
// queues:
//  - requests (PostMsg, PostRequiredMsg): a copy of each packet, in the order
//    posted. The requests forwarded from the local channel are bounded
//    (packets and bytes, the one being sent included) and refused at once
//    beyond the bound. The computer's own sign-in, sign-out and connect must
//    reach the server or end the link: they are never refused by that bound
//    (one such request is out at a time, and a sign-out per sign-in), and one
//    that still cannot be queued (past twice the bound, which only a runaway
//    reaches) ends the link as a failed send does.
//  - control messages (PostControlMsg: the peer side's messages to other
//    computers that are not a relayed frame: a direct tunnel's set-up
//    signalling, key exchange and switch, the notifications to peers): a
//    copy of each, in the order posted, bounded (packets and bytes) and
//    refused at once beyond the bound.
//  - relayed packets (PostFrame: peer frames and broadcasts), copied into
//    the link's transmit ring, in the order posted. A packet the full ring
//    cannot take is dropped and counted, as a network card drops what its
//    full queue cannot take, so the TAP reader never waits for the server.
// The sender sends a waiting request or control message first (the two take
// turns while both wait), else the oldest relayed packets in one write (at
// most CDeviceSocket::DATAGRAM_BATCH), so a request or a control message
// waits behind one such run at most, and a relayed flow that fills the ring
// neither delays nor drops a direct tunnel's set-up. A failed send ends the
// link; what is still queued when the link ends is dropped with it, never
// sent on a later link.
//
// Threads: events on the receive thread (a failed start on the worker thread);
// SendMsg, the posts, Close and ClearCallback from any thread. The sender
// thread starts with the first post and ends with the link, before its end is
// reported.
//
// Life: reference counted (the device's count); Create hands the caller one
// reference. The receive thread and the connect worker hold their own while
// they run; the sender runs only while the receive thread does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <openssl/ssl.h>

#include "PacketRing.h"
#include "StdTcpDevice.h"
#include "TcpBase.h"
#include "Types.h"
#include "Window.h" // UINT

// What PostMsg keeps for the sender at most, the packet being sent included:
// a burst of console requests fits many times over, and so does one packet of
// the largest size.
constexpr size_t CLIENTSOCKET_POST_MAX_PACKETS = 1024;
constexpr size_t CLIENTSOCKET_POST_MAX_BYTES = NETDATA_HEADER_SIZE + NETDATA_MAX_LENGTH;
// PostRequiredMsg goes past that bound up to twice it; beyond, the link ends.
constexpr size_t CLIENTSOCKET_REQUIRED_MAX_PACKETS = 2 * CLIENTSOCKET_POST_MAX_PACKETS;
constexpr size_t CLIENTSOCKET_REQUIRED_MAX_BYTES = 2 * CLIENTSOCKET_POST_MAX_BYTES;
// What PostControlMsg keeps for the sender at most, the packet being sent
// included. A control message is at most 1,549 bytes (a routed notification
// of 1,500 data bytes); a large network of 4,096 computers that comes online
// at once asks for a notification to each peer and, with every peer setting
// up its direct tunnel, for each set-up's messages of one step (two or
// three: an answer and the device's signalling): about 16,000 small
// messages at once, which both bounds hold.
constexpr size_t CLIENTSOCKET_CONTROL_MAX_PACKETS = 16384;
constexpr size_t CLIENTSOCKET_CONTROL_MAX_BYTES = 8u << 20;
// What the link's socket keeps taken but unsent at most: a control message
// or a request waits behind this much of the frames sent before it, besides
// the one run of frames being sent, instead of behind a whole send buffer
// (4 MiB). About twice the largest run of frames (CDeviceSocket::
// DATAGRAM_BATCH of 1,546 bytes), so the socket never runs dry between two
// runs.
constexpr int CLIENTSOCKET_UNSENT_BYTES = 192 * 1024;
// The transmit ring of relayed packets: about 680 frames of the largest size,
// 12,000 ARP broadcasts (a network of thousands asked at once).
constexpr size_t CLIENTSOCKET_FRAME_RING_BYTES = 1u << 20;

// The receiver of a server socket's events (CClientProt).
class IClientSocketCallback {
public:
    // One packet from the server other than keep-alive pings and pongs; the
    // socket's, valid only during the call.
    virtual void OnNewMsg(CNetData* packet) = 0;
    // The link is ready: TCP connected, proxy negotiated, connect info accepted
    // (agent mode), TLS handshake done (SSL on).
    virtual void OnConnect() = 0;
    // The link ended, for whatever reason, a failed connect included. Once.
    virtual void OnClose(HRESULT hr) = 0;

protected:
    ~IClientSocketCallback() = default;
};

class CClientSocket : public CTcpBase<CStdTcpDevice> {
public:
    // With the SSL setting on, creates the process-wide client TLS context
    // (kept when it exists); 0 with the setting off.
    static HRESULT GlobalInitialize();
    // Frees the client TLS context, if any.
    static void GlobalUninitialize();
    // The process-wide context, NULL when there is none.
    static SSL_CTX* GetSSLContext();

    // A new, unconnected socket with one reference for the caller. agentMode:
    // the connect-info block carrying domain goes out first.
    static HRESULT Create(BOOL agentMode, const std::string& domain, IClientSocketCallback* callback,
                          CClientSocket** out);

    // Before Connect: the outbound proxy (protocol 0 for none).
    HRESULT SetProxy(int protocol, const char* server, int port, BOOL authenticate, const char* user,
                     const char* password);
    // Starts connecting to host:port (a name or dotted address), once. The
    // outcome arrives as OnConnect or OnClose. E_INVALIDARG for a bad host or
    // port, E_UNEXPECTED for a second call, HRESULT_FROM_PTHREAD or
    // E_OUTOFMEMORY when the worker cannot start (no event follows a failure
    // returned here).
    HRESULT Connect(CIOCP* iocp, const char* host, UINT port);
    // Stamps and sends one packet; E_SOCKET_NOTCONN until OnConnect. The caller
    // keeps the packet.
    HRESULT SendMsg(CNetData* packet) { return SocketBase_SendMsg(packet); }
    // Queues a copy of the packet (Seq and Ack are stamped when it is sent)
    // and returns at once. E_INVALIDARG for a packet without buffer;
    // E_SOCKET_NOTCONN until OnConnect and from the link's end on;
    // E_SOCKET_NOBUFS when the queue is full; E_OUTOFMEMORY;
    // HRESULT_FROM_PTHREAD when the sender cannot start.
    HRESULT PostMsg(CNetData* packet);
    // The same for a packet the link must carry or end with (sign-in,
    // sign-out, computer connect): never refused by PostMsg's bound. When it
    // cannot be queued all the same (past twice the bound, no memory, no
    // sender), the link is ended and the failure returned; E_INVALIDARG and
    // E_SOCKET_NOTCONN as for PostMsg, the link left as it is.
    HRESULT PostRequiredMsg(CNetData* packet);
    // Queues a copy of a control message (see above) as PostMsg does, in its
    // own queue and bound, sent ahead of the relayed packets: the same
    // results, E_SOCKET_NOBUFS beyond CLIENTSOCKET_CONTROL_MAX_*.
    HRESULT PostControlMsg(CNetData* packet);
    // Copies a relayed packet into the transmit ring (Seq and Ack stamped
    // when it is sent) and returns at once, never waiting: E_SOCKET_NOBUFS
    // when the ring is full (the packet is dropped and counted);
    // E_INVALIDARG, E_SOCKET_NOTCONN, HRESULT_FROM_PTHREAD as for PostMsg.
    HRESULT PostFrame(CNetData* packet);
    // Relayed packets dropped because the ring was full, until the link's end
    // (which traces their number).
    uint64_t FramesDropped();
    // Ends the connection (or the start under way); OnClose follows unless the
    // callback was cleared.
    void Close();
    // Forgets the callback and waits for an event that is being delivered
    // (except when called from inside that event): afterwards no event reaches
    // the old callback.
    void ClearCallback();
    // Waits until the end of the connection has been reported (to the callback,
    // or to nobody once it was cleared) and that report has returned: from then
    // on no thread of this socket runs any code outside the socket itself.
    // Returns at once for a socket that never started connecting, and when
    // called from inside one of its own events.
    void WaitEnded();
    // True once WaitEnded would return at once.
    bool HasEnded();

    // The next socket of its owner's list of ending sockets, which the owner
    // keeps under its own lock.
    CClientSocket* NextEnding() const { return m_nextEnding; }
    void SetNextEnding(CClientSocket* next) { m_nextEnding = next; }

    // CTcpBase's events, forwarded to the callback.
    void SocketBase_OnNewMsg(CNetData* packet) override;
    void SocketBase_OnClose(HRESULT hr) override;
    void SocketBase_OnConnect() override;

private:
    CClientSocket() = default;
    ~CClientSocket() override;

    HRESULT _Init(BOOL agentMode, const std::string& domain, IClientSocketCallback* callback);
    void _ConnectThread(const std::string& host, UINT port);

    enum class EPosted { Request, Required, Control };
    HRESULT _PostRequest(CNetData* packet, EPosted kind);
    // Under m_postLock: starts the sender unless it runs.
    HRESULT _StartSenderLocked();
    // The sender thread: sends what the posts queued until the link ends.
    void _SendPosted();
    // The link ends: the sender stops, what it had not sent is dropped.
    void _StopSender();

    // One event's hold on the callback, from its start to its end however the
    // event ends (a callback that runs out of memory included): ClearCallback
    // waits for it. Callback() is NULL once the callback was cleared.
    class CEvent {
    public:
        explicit CEvent(CClientSocket* socket);
        ~CEvent();
        CEvent(const CEvent&) = delete;
        CEvent& operator=(const CEvent&) = delete;
        IClientSocketCallback* Callback() const { return m_callback; }

    private:
        CClientSocket* m_socket;
        IClientSocketCallback* m_callback = nullptr;
    };

    CClientSocket* m_nextEnding = nullptr; // guarded by the owner's lock

    std::mutex m_eventLock; // guards the five fields below
    std::condition_variable m_eventDone;
    IClientSocketCallback* m_callback = nullptr; // not owned
    int m_eventsRunning = 0;
    bool m_connectStarted = false;
    bool m_closeRequested = false;
    bool m_ended = false; // the end was reported (or no start will ever report it)

    std::mutex m_postLock; // guards the fields below; never held over a send
    std::condition_variable m_postWake;
    std::deque<CNetData> m_posted; // requests waiting for the sender, oldest first
    size_t m_postedBytes = 0;      // their bytes and those of the request being sent
    bool m_postSending = false;    // the sender has taken a request and sends it
    std::deque<CNetData> m_control; // control messages waiting for the sender, oldest first
    size_t m_controlBytes = 0;      // their bytes and those of the one being sent
    bool m_controlSending = false;  // the sender has taken a control message and sends it
    bool m_controlTurn = false;     // the next send is a waiting control message's
    CPacketRing m_frames{CLIENTSOCKET_FRAME_RING_BYTES}; // relayed packets
    uint64_t m_framesDropped = 0;
    bool m_senderIdle = false;     // the sender waits: a post wakes it
    bool m_postStopped = false;    // the link ended: nothing more is queued
    std::thread m_sender;          // started by the first post; joined at the end
};
