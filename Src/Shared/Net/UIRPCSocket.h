// CUIRPCSocket: both ends of the local UI-RPC channel, one TCP connection on
// 127.0.0.1 port 32975 carrying CNetData packets of Pt 7 (UIRPCMessages.h).
//
//  - listening end (the service): listens with a backlog of 1 and serves one
//    client at a time; a second client's connect completes but nothing of it
//    is read until the first has gone. The listening socket stays open for the
//    object's whole life, so the port is never left free for someone else.
//  - connecting end (the console client): connects, and connects again one
//    second after every failure or loss. With CONNECT_REQUIRE_ROOT_LISTENER it
//    first checks, from the kernel's socket table, that the end it reached is
//    owned by root, so that a local user who took the port while the service
//    was down never receives a password.
//
// Threads: one thread of the object's own accepts or connects, receives, and
// calls every IUIRPCSocketCallback operation. SendMsg and GetMsg may be called
// from any thread. Only the socket's thread closes a descriptor; other threads
// shut the connection down and the thread closes it, so a send never writes to
// a descriptor number that has been closed and handed out again. Lock order:
// the send mutex, then the socket mutex; the receive queue's lock is taken
// alone; no callback runs under either mutex. All waits are poll() waits.
#pragma once

#include <atomic>
#include <mutex>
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

// The owner of a CUIRPCSocket. All three operations run on the socket's thread.
class IUIRPCSocketCallback {
public:
    // One or more received blocks were queued: drain them with GetMsg.
    virtual void OnNewMsg() = 0;
    // A connection is up.
    virtual void OnConnect() = 0;
    // The connection ended (the cause is in the trace).
    virtual void OnClose() = 0;

protected:
    ~IUIRPCSocketCallback() = default;
};

class CUIRPCSocket {
public:
    // Options of the connecting end (Initialize's last argument).
    static constexpr DWORD CONNECT_REQUIRE_ROOT_LISTENER = 0x1;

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
    // The next received packet: S_OK, or E_FAIL when none is complete.
    HRESULT GetMsg(CNetData* packet);

private:
    void _ThreadProc();
    HRESULT _ConnectOrListen(SOCKET* out);
    HRESULT _OpenListener();
    HRESULT _Listen(SOCKET* out);
    HRESULT _Connect(SOCKET* out);
    HRESULT _CheckListenerOwner(SOCKET s);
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
    std::atomic<bool> m_stop{false};
    std::atomic<WORD> m_boundPort{0};

    std::mutex m_socketLock;          // guards m_data, m_listener and m_sendCounter
    SOCKET m_data = INVALID_SOCKET;   // the connection; written only by the thread
    SOCKET m_listener = INVALID_SOCKET; // listening end only; opened and closed only by the thread (and Initialize)
    WORD m_sendCounter = 0;

    std::mutex m_sendLock; // serialises whole sends; held while a send uses m_data

    CMsgQueue m_queue{CMsgQueue::MAX_CHUNKS};
    std::thread m_thread;
    int m_wake = -1; // eventfd that ends every wait of the thread at Uninitialize
    // The owner the last connect attempt refused (the socket's thread only), so
    // that a refusal is traced once per change.
    static constexpr int64_t kOwnerAccepted = -1;
    static constexpr int64_t kOwnerUnreadable = -2;
    int64_t m_refusedOwner = kOwnerAccepted;
};
