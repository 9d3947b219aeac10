// Socket readiness as window messages: the asynchronous select of Win32 on Linux.
//
// CVAsyncSelect (socket, window, message, events) registers a socket; from then on
// each readiness event arrives at the window as
//     PostMessage (window, message, wParam = the socket, lParam = event | error << 16)
// and is handled on the window thread like any other message. Events 0
// unregisters. One readiness thread serves every registered socket: it waits in
// poll() on all of them at once (descriptors above 1023 work) and only posts; the
// window thread never waits for it, not even while unregistering, which takes
// effect at once. A socket costs a registration, not a thread: a peer that makes
// a bridge open sockets cannot make it start threads.
//
// What each event means (the NAT-traversal bridges and port mappers depend on it):
//   FD_ACCEPT  only on a listening socket, once, when a connection is pending.
//              A listening socket gets nothing else: it is never peeked.
//   FD_CONNECT once, when a non-blocking connect completed (error 0) or failed
//              (the socket's SO_ERROR in the error word, e.g. ECONNREFUSED); a
//              socket that is connected when registered (an accepted one) gets it
//              at once. A failed connect ends the registration's watch: nothing
//              else follows it. A socket registered before it connects or listens
//              gets nothing until it does.
//   FD_READ    while data waits (a peek finds it), again every 100 ms until read;
//              on a datagram socket an empty datagram is data too. See "Reading"
//              below for being told again sooner.
//   FD_WRITE   while the connected socket is writable, again every 100 ms.
//   FD_CLOSE   once, and the watch ends: error 0 when the peer closed in order
//              and every byte before the close was read; the error (ECONNRESET,
//              ...) when the stream broke; EBADF when the descriptor was closed
//              while registered. A stream registered without FD_CLOSE gets one
//              last FD_READ instead, whose read then sees the end.
// Not errors: ENOTCONN of a socket not yet connected, TCP urgent data, and on a
// datagram socket the ICMP-driven errors (ECONNREFUSED, EHOSTUNREACH, ...), which
// are consumed so that the socket keeps being watched.
//
// Reading. After each FD_READ (and FD_WRITE) the socket is not looked at for
// 100 ms, so that the owner can read in between and the queue is not flooded
// with posts for data it knows of. An owner that stops at a read budget of its
// own with data left (so that one flooded socket cannot hold the window
// thread) calls CVAsyncSelectReadAgain when it stops: the pause is cut short
// and the socket is looked at in the readiness thread's next pass, which posts
// FD_READ at once. Without it the owner waits out the pause while the socket's
// buffer overflows: under a flood it reads one budget per 100 ms. An owner
// that read until EAGAIN may call it too, to hear of the next datagram the
// moment it comes rather than up to 100 ms later. (On Windows a read itself
// re-enables FD_READ.) The prompt FD_READ goes through the window's queue
// behind what is already there, and the thread looks at the socket once for
// each call, in the pass in which it looks at every other socket: a flooded
// socket read this way takes its turn with the other sockets and messages
// instead of starving them, and the thread does not spin.
//
// A registration whose watch ended (its one-shot events used up, an error, a
// close) stays registered without being watched; registering it again with
// events starts watching it anew.
//
// Threads: CVAsyncSelect from any thread (usually the window thread; a tunnel
// unregisters a detached bridge socket from its link's receive thread). Once an
// unregistering call has returned, nothing more is posted for the socket and the
// readiness thread no longer reads it; owners unregister a socket before they
// close it. Lock order: the table lock, then a registration's lock, then the
// message queue's lock; the trace lock innermost.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "Result.h"
#include "StaticSingleton.h"
#include "Window.h"

typedef int SOCKET;

// Event bits of the mask and of lParam's low word.
constexpr LONG FD_READ = 1;
constexpr LONG FD_WRITE = 2;
constexpr LONG FD_ACCEPT = 8;
constexpr LONG FD_CONNECT = 16;
constexpr LONG FD_CLOSE = 32;

// lParam of a readiness message: the event in the low word, the errno (0 for
// none) in the high word.
inline LPARAM WSAMAKESELECTREPLY(LONG event, int error)
{
    return static_cast<LPARAM>((static_cast<DWORD>(event) & 0xFFFFu) | ((static_cast<DWORD>(error) & 0xFFFFu) << 16));
}
inline WORD WSAGETSELECTEVENT(LPARAM lParam) { return static_cast<WORD>(static_cast<DWORD>(lParam) & 0xFFFFu); }
inline WORD WSAGETSELECTERROR(LPARAM lParam) { return static_cast<WORD>((static_cast<DWORD>(lParam) >> 16) & 0xFFFFu); }

// Registers (events not 0) or unregisters (events 0) socket; see above. Makes the
// socket non-blocking first; it stays so after unregistering. Registering again
// replaces window, message and events (and starts a new thread when the previous
// one has ended). Unregistering always removes the registration and stops its
// thread, also for a descriptor that is already closed, and then returns the error
// of making it non-blocking (EBADF for a closed one), else S_OK.
int CVAsyncSelect(SOCKET socket, HWND hWnd, UINT wMsg, LONG events);

// The owner stopped reading socket (drained, or at a budget of its own): its
// next FD_READ comes at the readiness thread's next pass instead of after the
// pause (see "Reading" above). Events, window and message stay as they are;
// a socket that is not registered or not watched is left alone (S_FALSE).
// Any thread; cheap enough to call after every read batch.
int CVAsyncSelectReadAgain(SOCKET socket);

// Unregisters every socket and stops every select thread (releases the service).
void CVAsyncSelectGlobalShutdown();

// One registered socket: what to watch for and where to post it. Reference
// counted: one reference for the registration table, one for each pass of the
// readiness thread that holds it; the last Release deletes.
class CSocketAsyncSelect {
public:
    explicit CSocketAsyncSelect(SOCKET socket);
    CSocketAsyncSelect(const CSocketAsyncSelect&) = delete;
    CSocketAsyncSelect& operator=(const CSocketAsyncSelect&) = delete;

    HRESULT QueryInterface(const GUID& iid, void** object);
    ULONG AddRef();
    ULONG Release();

    // Stores window, message and events and (re)starts the watch; a pause
    // after a level event is cut short, so a reader that drained the socket
    // hears of the next datagram at once. The caller wakes the thread.
    void SetEvents(HWND hWnd, UINT wMsg, LONG events);
    // Cuts the pause after a level event short (CVAsyncSelectReadAgain);
    // false when the socket is not watched. The caller wakes the thread.
    bool ReadAgain();
    // Clears the events and ends the watch for good: once it returns, the
    // readiness thread neither posts for this socket nor reads it.
    void Stop();
    // TRUE while the socket is watched.
    BOOL IsRunning();

    // The readiness thread's side, one pass after another.
    // Under the lock: what poll() waits for now; false when the socket is not
    // watched in this pass (stopped, its watch ended, or paused: then
    // *resumeMs gets the earliest time it is watched again).
    bool Prepare(uint64_t nowMs, short* pollEvents, uint64_t* resumeMs);
    // Under the lock: turns what poll() saw into posts.
    void OnReady(short revents, uint64_t nowMs);
    SOCKET GetSocket() const { return m_socket; }

private:
    enum class EPass { Next, Pause, End };

    ~CSocketAsyncSelect();
    EPass OnListener(short revents);
    EPass OnStream(short revents);
    EPass OnDatagram(short revents);
    short PollEvents(LONG events, bool listening) const;
    void Post(LONG event, int error);
    EPass EndWatch(const char* why);

    std::atomic<ULONG> m_refs{1};
    const SOCKET m_socket;

    std::recursive_mutex m_lock; // guards the fields below; held while the thread posts
    HWND m_hWnd = 0;
    UINT m_wMsg = 0;
    LONG m_events = 0;         // one-shot bits are removed as they are posted
    BOOL m_running = FALSE;    // watched: set by SetEvents, cleared when the watch ends
    bool m_stream = true;      // SOCK_STREAM (read when the watch starts)
    bool m_listening = false;  // a listening stream, as Prepare last saw it
    uint64_t m_resumeMs = 0;   // paused after a level event until then (0: not paused)
};

// The registration table and its readiness thread: one process-wide instance.
class CSingletonAsyncSelect : public StaticSingleton<CSingletonAsyncSelect> {
public:
    // E_FAIL while the service shuts down; E_OUTOFMEMORY; HRESULT_FROM_PTHREAD
    // when the readiness thread cannot start (the socket stays registered and
    // the next registration tries again); else S_OK.
    HRESULT AddSocket(SOCKET socket, HWND hWnd, UINT wMsg, LONG events);
    // Takes the socket out of the table and ends its watch. Always S_OK.
    HRESULT RemoveSocket(SOCKET socket);
    // CVAsyncSelectReadAgain: S_OK, or S_FALSE when socket is not watched.
    HRESULT ReadAgain(SOCKET socket);
    // For tests: the readiness thread's millisecond clock (nullptr: the
    // monotonic clock), so that a test can hold time still and show which
    // posts come without waiting out a pause.
    static void SetClockForTest(uint64_t (*nowMs)());
    // TRUE when socket is registered.
    BOOL IsRegistered(SOCKET socket);
    // TRUE while the readiness thread runs (for tests: there is one at most).
    BOOL HasThread();

private:
    friend class StaticSingleton<CSingletonAsyncSelect>;
    CSingletonAsyncSelect();
    ~CSingletonAsyncSelect() override;

    static void* ThreadStart(void* self);
    void _ThreadProc();
    void Wake();
    void DrainWake();

    int m_wakeFd = -1; // eventfd that cuts the thread's wait short; -1 when none could be made

    std::recursive_mutex m_lock; // guards m_table, m_shuttingDown and the thread fields
    std::map<SOCKET, CSocketAsyncSelect*> m_table;
    BOOL m_shuttingDown = FALSE;
    pthread_t m_thread{};
    bool m_hasThread = false;  // started and not yet joined
};
