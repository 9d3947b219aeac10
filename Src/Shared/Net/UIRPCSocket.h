// CUIRPCSocket: both ends of the local UI-RPC channel, one TCP connection on
// 127.0.0.1 port 32975 carrying CNetData packets of Pt 7 (UIRPCMessages.h).
//
//  - listening end (the service): listens with a backlog of 1 and serves one
//    client at a time; a second client's connect completes but nothing of it
//    is read until the first has gone. The listening socket stays open for the
//    object's whole life, so the port is never left free for someone else.
//    With LISTEN_REQUIRE_TRUSTED_CLIENT a client is served only when the
//    kernel's socket table shows its socket owned by root or by a member of
//    the group set with SetClientGroup; any other is closed before a byte of
//    it is read. A client whose packet stays incomplete for
//    UIRPC_INCOMPLETE_PACKET_MS is dropped, so that it cannot hold the one
//    place for good.
//  - connecting end (the console client): connects, and connects again one
//    second after every failure or loss. With CONNECT_REQUIRE_ROOT_LISTENER it
//    first checks, from the kernel's socket table, that the end it reached is
//    owned by root, so that a local user who took the port while the service
//    was down never receives a password.
//
// Threads: one thread of the object's own accepts or connects, receives, sends
// what PostMsg queued, and calls every IUIRPCSocketCallback operation. SendMsg,
// PostMsg and GetMsg may be called from any thread; SendMsg waits for the peer
// to take the bytes, PostMsg never does. Only the socket's thread closes a descriptor; other threads
// shut the connection down and the thread closes it, so a send never writes to
// a descriptor number that has been closed and handed out again. Lock order:
// the send mutex, then the socket mutex; the post mutex, then the socket mutex
// (the post mutex is never held over a send); the receive queue's lock is
// taken alone; no callback runs under any of them. All waits are poll() waits.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "MsgQueue.h"
#include "NetData.h"
#include "SocketCore.h"
#include "Types.h"

// The channel's port on 127.0.0.1.
constexpr WORD UIRPC_PORT = 32975;
// How long one send may wait for the client to take bytes before the client is
// dropped: a client that stopped reading must not hold up the service's
// threads (the server link's receive thread sends events through here).
constexpr DWORD UIRPC_SEND_WAIT_MS = 5000;
// How long one packet from the peer may stay incomplete before the peer is
// dropped (a bare header, a byte a second).
constexpr DWORD UIRPC_INCOMPLETE_PACKET_MS = 10000;
// The most bytes PostMsg keeps waiting for the socket's thread; a peer that
// lets more pile up is dropped.
constexpr size_t UIRPC_OUTBOX_MAX = 32 * 1048576;

// The owner of a CUIRPCSocket. All three operations run on the socket's thread.
class IUIRPCSocketCallback {
public:
    // One or more received blocks were queued: drain them with GetMsg.
    virtual void OnNewMsg() = 0;
    // A connection is up.
    virtual void OnConnect() = 0;
    // The connection ended (the cause is in the trace).
    virtual void OnClose() = 0;
    // A connecting end could not connect this time (it tries again a second
    // later): hr tells why (no listener, or none of ours, or the attempt's own
    // failure, such as no descriptor left). Nothing by default.
    virtual void OnConnectFailed(HRESULT hr) { (void)hr; }

protected:
    ~IUIRPCSocketCallback() = default;
};

class CUIRPCSocket {
public:
    // Options of the connecting end (Initialize's last argument).
    static constexpr DWORD CONNECT_REQUIRE_ROOT_LISTENER = 0x1;
    // Options of the listening end.
    static constexpr DWORD LISTEN_REQUIRE_TRUSTED_CLIENT = 0x2;

    CUIRPCSocket();
    // The owner calls Uninitialize first.
    virtual ~CUIRPCSocket();
    CUIRPCSocket(const CUIRPCSocket&) = delete;
    CUIRPCSocket& operator=(const CUIRPCSocket&) = delete;

    // The port to listen on or connect to (default UIRPC_PORT; 0 lets a
    // listening end take a free port, see GetListenPort). Before Initialize.
    void SetPort(WORD port) { m_port = port; }
    // The bound port of the listening end, 0 while it has no listening socket.
    WORD GetListenPort() const { return m_boundPort.load(); }
    // Shortens the send wait (tests). Before Initialize.
    void SetSendWait(DWORD ms) { m_sendWaitMs = ms; }
    // Shortens the limit on an incomplete packet (tests). Before Initialize.
    void SetIncompletePacketLimit(DWORD ms) { m_incompleteLimitMs = ms; }
    // The group whose members a LISTEN_REQUIRE_TRUSTED_CLIENT end serves
    // besides root; empty: root only. Before Initialize.
    void SetClientGroup(const std::string& group) { m_clientGroup = group; }

    // Stores the mode and the callback and starts the thread. A listening end
    // also opens its listening socket here, so it listens when this returns (a
    // failure is traced and retried by the thread every second).
    // HRESULT_FROM_PTHREAD when the thread cannot start; E_INVALIDARG without a
    // callback; E_UNEXPECTED when already started.
    HRESULT Initialize(BOOL listen, IUIRPCSocketCallback* callback, DWORD options = 0);
    // Stops the thread (waking it from any wait at once), closes both sockets
    // and returns once the thread has ended. A connection still up reports
    // OnClose first. Safe when Initialize never ran.
    void Uninitialize();

    // Stamps Seq (this end's send counter, per connection, 1 first) and Ack (the
    // Seq last received) into the packet and sends it whole. E_INVALIDARG for a
    // null packet or one without buffer; E_SOCKET_BADF without a connection
    // (nothing is kept for a later one). A failed or timed-out send drops the
    // connection and returns its failure.
    HRESULT SendMsg(CNetData* packet);
    // Queues the packet for the socket's thread, which sends it as SendMsg does,
    // and returns at once: a peer that does not read never holds up the caller.
    // E_INVALIDARG for a packet without buffer; E_SOCKET_BADF without a
    // connection. Queued packets not yet sent when the connection ends are
    // dropped with it; a peer that lets more than UIRPC_OUTBOX_MAX bytes pile
    // up is dropped (E_OUTOFMEMORY).
    HRESULT PostMsg(CNetData&& packet);
    // The next received packet: S_OK, or E_FAIL when none is complete.
    HRESULT GetMsg(CNetData* packet);

private:
    void _ThreadProc();
    HRESULT _ConnectOrListen(SOCKET* out);
    HRESULT _OpenListener();
    HRESULT _Listen(SOCKET* out);
    HRESULT _Connect(SOCKET* out);
    // S_OK when the kernel's socket table shows the other end of s owned by
    // root or by a member of group (none when empty).
    HRESULT _CheckPeerOwner(SOCKET s, const std::string& group);
    // Sends what PostMsg queued (the socket's thread).
    void _SendPosted();
    void _DropPosted();
    HRESULT _SetSocketOptions(SOCKET s);
    HRESULT _Receive(SOCKET s);
    HRESULT _OnReceive(const BYTE* data, DWORD size);
    HRESULT _Send(SOCKET s, const BYTE* data, DWORD size);
    // Shuts the data socket down (any thread); the socket's thread closes it.
    void _Close(HRESULT reason);
    // The socket's thread, at the end of a connection: closes the data socket
    // once no send is using it.
    void _ReleaseDataSocket();
    void _CloseListener();
    // Waits up to ms or until Uninitialize; false when stopping.
    bool _Pause(int ms);

    BOOL m_listen = FALSE;
    IUIRPCSocketCallback* m_callback = nullptr; // not owned; set before the thread starts
    DWORD m_options = 0;
    WORD m_port = UIRPC_PORT;
    DWORD m_sendWaitMs = UIRPC_SEND_WAIT_MS;
    DWORD m_incompleteLimitMs = UIRPC_INCOMPLETE_PACKET_MS;
    std::string m_clientGroup;
    std::atomic<bool> m_stop{false};
    std::atomic<WORD> m_boundPort{0};

    std::mutex m_socketLock;          // guards m_data, m_listener and m_sendCounter
    SOCKET m_data = INVALID_SOCKET;   // the connection; written only by the thread
    SOCKET m_listener = INVALID_SOCKET; // listening end only; opened and closed only by the thread (and Initialize)
    WORD m_sendCounter = 0;

    std::mutex m_sendLock; // serialises whole sends; held while a send uses m_data

    std::mutex m_postLock;         // guards m_posted, m_postedBytes and the closing of m_postWake
    std::deque<CNetData> m_posted; // queued by PostMsg for the socket's thread
    size_t m_postedBytes = 0;

    CMsgQueue m_queue{CMsgQueue::MAX_CHUNKS};
    std::thread m_thread;
    int m_wake = -1; // eventfd that ends every wait of the thread at Uninitialize
    int m_postWake = -1; // eventfd that tells the thread PostMsg queued a packet
    // The owner the last connect attempt refused (the socket's thread only), so
    // that a refusal is traced once per change.
    static constexpr int64_t kOwnerAccepted = -1;
    static constexpr int64_t kOwnerUnreadable = -2;
    int64_t m_refusedOwner = kOwnerAccepted;
};
