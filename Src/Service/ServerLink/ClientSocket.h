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
// PostMsg queues a copy of a packet for the socket's sender thread, which
// sends it behind whatever the link is sending, so that a caller never waits
// for a server that reads slowly or not at all. The queue is bounded (packets
// and bytes, the one being sent included); a packet beyond the bound is
// refused at once. A failed send ends the link; what is still queued when the
// link ends is dropped with it, never sent on a later link.
//
// Threads: events on the receive thread (a failed start on the worker thread);
// SendMsg, PostMsg, Close and ClearCallback from any thread. The sender thread
// starts with the first PostMsg and ends with the link, before its end is
// reported.
//
// Life: reference counted (the device's count); Create hands the caller one
// reference. The receive thread and the connect worker hold their own while
// they run; the sender runs only while the receive thread does.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <openssl/ssl.h>

#include "StdTcpDevice.h"
#include "TcpBase.h"
#include "Types.h"
#include "Window.h" // UINT

// What PostMsg keeps for the sender at most, the packet being sent included:
// a burst of console requests fits many times over, and so does one packet of
// the largest size.
constexpr size_t CLIENTSOCKET_POST_MAX_PACKETS = 1024;
constexpr size_t CLIENTSOCKET_POST_MAX_BYTES = NETDATA_HEADER_SIZE + NETDATA_MAX_LENGTH;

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
    // port, E_UNEXPECTED for a second call, HRESULT_FROM_PTHREAD when the
    // worker cannot start (no event follows a failure returned here).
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

    // CTcpBase's events, forwarded to the callback.
    void SocketBase_OnNewMsg(CNetData* packet) override;
    void SocketBase_OnClose(HRESULT hr) override;
    void SocketBase_OnConnect() override;

private:
    CClientSocket() = default;
    ~CClientSocket() override;

    HRESULT _Init(BOOL agentMode, const std::string& domain, IClientSocketCallback* callback);
    void _ConnectThread(std::string host, UINT port);

    // The sender thread: sends what PostMsg queued until the link ends.
    void _SendPosted();
    // The link ends: the sender stops, what it had not sent is dropped.
    void _StopSender();

    // Takes the callback for one event (NULL when cleared); _EndEvent after it.
    IClientSocketCallback* _BeginEvent();
    void _EndEvent();

    std::mutex m_eventLock; // guards the five fields below
    std::condition_variable m_eventDone;
    IClientSocketCallback* m_callback = nullptr; // not owned
    int m_eventsRunning = 0;
    bool m_connectStarted = false;
    bool m_closeRequested = false;
    bool m_ended = false; // the end was reported (or no start will ever report it)

    std::mutex m_postLock; // guards the five fields below
    std::condition_variable m_postWake;
    std::deque<CNetData> m_posted; // waiting for the sender, oldest first
    size_t m_postedBytes = 0;      // their bytes and those of the packet being sent
    bool m_postSending = false;    // the sender has taken a packet and sends it
    bool m_postStopped = false;    // the link ended: nothing more is queued
    std::thread m_sender;          // started by the first PostMsg; joined at the end
};
