// What the TCP and UDP socket devices share: the socket handle with its closing
// flag, the bounded serialised send, the receive loop of the device's thread, the
// IPv4 name lookup, and the wait limits derived from the keep-alive settings.
//
// Threads: the receive loop runs on the device's own receive thread; Send and
// Shutdown are called from any thread (owners, keep-alive timer thread, the
// receive thread itself for pongs).
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "Result.h"
#include "Types.h"

typedef int SOCKET;
constexpr SOCKET INVALID_SOCKET = -1;

// Completion-port placeholder kept in the connect and accept calls; callers pass
// NULL and the devices never look at it.
class CIOCP;

// Resolves host (dotted text or a name, through getaddrinfo) to its first IPv4
// address in network byte order. 255.255.255.255 is no usable target and fails
// like an unknown name: E_INVALIDARG.
HRESULT ResolveIPv4(const char* host, in_addr_t* address);

// The keep-alive interval in seconds; a KeepAliveIntvl of 0 or less means the
// default of 15 seconds (several limits divide by it), and more than a day is
// taken as a day (the period in milliseconds must not wrap to a short one).
int GetKeepAliveIntervalSeconds();

// How long a link may wait for one thing before it is given up: a blocked send, or
// the set-up from connecting to the link being usable. It is the time after which
// the keep-alive rule declares a silent peer dead (KeepAliveTime plus
// KeepAliveProbes intervals: 60 s with the defaults), at least one second.
DWORD GetLinkWaitLimitMs();

// The socket handle of a device, its closing flag and its send lock.
class CDeviceSocket {
public:
    CDeviceSocket() = default;
    ~CDeviceSocket(); // closes a handle still held
    CDeviceSocket(const CDeviceSocket&) = delete;
    CDeviceSocket& operator=(const CDeviceSocket&) = delete;

    void Attach(SOCKET s);
    // The handle, or -1 when there is none or the device is closing.
    SOCKET Get();
    // The handle even while closing (a send after a close must still reach the
    // shut-down socket and fail there), -1 when there is none.
    SOCKET GetRaw();
    bool IsClosing();
    // Shuts the socket down both ways and sets the closing flag; the handle stays
    // open so that a receive loop or send using it fails cleanly.
    void Shutdown();
    // Hands the handle over without closing it; the receive loop then stops.
    SOCKET Detach();
    // Closes the handle now (a socket that never got a receive thread).
    void CloseNow();

    // Sends all bytes (one datagram when datagram is set) under the send lock,
    // waiting at most waitMs for writability in all. A failure shuts the socket
    // down and returns its HRESULT; a time-out returns the HRESULT of ETIMEDOUT.
    // sent, when given, gets the bytes the socket took (all of them on success).
    HRESULT Send(const BYTE* data, DWORD size, DWORD waitMs, bool datagram, DWORD* sent = nullptr);
    // Sends count datagrams (at most DATAGRAM_BATCH) with as few system calls
    // as the socket allows (sendmmsg), in order, under the send lock and the
    // same wait limit and failure rule as Send. sent, when given, gets the
    // number of datagrams the socket took.
    static constexpr unsigned DATAGRAM_BATCH = 64;
    HRESULT SendDatagrams(const iovec* datagrams, unsigned count, DWORD waitMs, unsigned* sent = nullptr);

    // Waits up to timeoutMs for readability. 1 readable, 0 time-out (also EINTR),
    // negative HRESULT on a poll failure or an error condition on the socket.
    static int WaitReadable(SOCKET s, int timeoutMs);

private:
    std::mutex m_lock; // guards m_socket and m_closing; nothing is called under it
    SOCKET m_socket = INVALID_SOCKET;
    bool m_closing = false;

    std::recursive_mutex m_sendLock; // serialises whole sends (innermost but the trace log)
};

// Set-up deadline of a device: armed when a connection starts, cleared when the
// layer above reports the link usable. Read by the receive thread once a second.
class CSetupDeadline {
public:
    void Arm(DWORD ms);
    void Clear() { m_armed.store(false); }
    bool Expired() const;

private:
    std::atomic<bool> m_armed{false};
    std::atomic<std::chrono::steady_clock::rep> m_deadline{0};
};

// What both socket devices are: reference counted through virtual AddRef/Release
// (the count here is the one count of the whole object: a class built on a device
// that adds another face forwards that face's AddRef/Release here), one socket,
// one receive
// thread that holds a reference until it has reported SocketDevice_OnClose, and
// three pure upcalls that always run on that thread.
class CSocketDevice {
public:
    CSocketDevice() = default;
    virtual ~CSocketDevice();
    CSocketDevice(const CSocketDevice&) = delete;
    CSocketDevice& operator=(const CSocketDevice&) = delete;

    virtual ULONG AddRef();
    virtual ULONG Release();
    virtual HRESULT QueryInterface(const GUID& iid, void** out); // always E_NOINTERFACE

    // Upcalls, on the receive thread.
    virtual void SocketDevice_OnConnect() = 0;
    virtual void SocketDevice_OnClose(HRESULT hr) = 0;
    virtual void SocketDevice_OnReceive(BYTE* data, DWORD size) = 0;

    // Shuts the connection down; the end is reported later by the receive thread.
    void SocketDevice_Close(HRESULT reason);
    // Limit in milliseconds of one send's wait for writability (0: the default).
    void SocketDevice_SetSendTimeout(DWORD ms) { m_sendTimeoutMs = ms; }
    // True when a small send would not wait: the socket is open and writable now.
    bool SocketDevice_CanSendNow();
    // Waits, at most timeoutMs, until no receive thread of any device runs;
    // true when none does. Receive threads are detached and may still be in
    // their last upcall after their link was closed: whoever frees what the
    // upcalls reach waits here first.
    static bool WaitForReceiveThreads(DWORD timeoutMs);

protected:
    // A reference only while the object is alive (count above 0): for callbacks
    // (timer ticks) that may race with the last Release.
    bool _TryAddRef();
    // Starts the receive thread (_ThreadProc) with its own reference.
    HRESULT _StartThread();
    virtual void _ThreadProc() = 0;
    // Ends the thread's life: reports the close once and drops its reference.
    void _EndThread();
    DWORD _SendTimeout() const { return m_sendTimeoutMs ? m_sendTimeoutMs : GetLinkWaitLimitMs(); }

    CDeviceSocket m_socket;

private:
    std::atomic<LONG> m_refs{0};
    DWORD m_sendTimeoutMs = 0;
};
