// The readiness thread: one for every registered socket, waiting in poll() on
// all of them and posting readiness to their windows. See VAsyncSelect.h for
// what each event means.
//
// A pass of the thread: take the registrations out of the table (each with a
// reference), ask each under its lock what to wait for (Prepare), wait (poll on
// the sockets and the wake-up eventfd), then, under each registration's lock,
// turn what its socket shows into posts (OnReady). A registration changed,
// stopped or added meanwhile wakes the thread, which starts a new pass. The
// socket's state is read from the socket itself in every pass (listening,
// connected, pending error), never guessed from poll alone: Linux reports an
// unconnected TCP socket as writable and hung up, which must not become
// FD_CONNECT or FD_CLOSE.
#include "VAsyncSelect.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "P2PTrace.h"
#include "TraceLog.h"

namespace {

constexpr int kWaitMs = 500;  // longest wait of a pass when no eventfd could be made
constexpr int kPauseMs = 100; // pause after a level event, so the owner can read or write in between

// Errors an ICMP message leaves on a datagram socket. They concern one datagram
// sent earlier, not the socket: a hole-punching socket meets them routinely while
// the peer's side is not open yet.
bool IsDatagramIcmpError(int err)
{
    switch (err) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case EPROTO:
    case EMSGSIZE:
        return true;
    default:
        return false;
    }
}

bool IsListening(SOCKET s)
{
    int on = 0;
    socklen_t len = sizeof on;
    return getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0;
}

bool IsConnected(SOCKET s)
{
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    return getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

// Reads and so clears the socket's pending error: the result of a connect.
int TakeSocketError(SOCKET s)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

// One byte is enough to tell data, end of stream and error apart; MSG_PEEK leaves
// the data for the owner.
ssize_t PeekOne(SOCKET s, int* err)
{
    char c;
    ssize_t r;
    do {
        r = recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    *err = r < 0 ? errno : 0;
    return r;
}

std::atomic<uint64_t (*)()> g_clockForTest{nullptr};

uint64_t NowMs()
{
    if (uint64_t (*now)() = g_clockForTest.load(std::memory_order_relaxed)) return now();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

} // namespace

// ---- CSocketAsyncSelect ----------------------------------------------------------

CSocketAsyncSelect::CSocketAsyncSelect(SOCKET socket) : m_socket(socket)
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "+[%s]", "CSocketAsyncSelect::CSocketAsyncSelect");
    g_TraceLog.TraceLeave(TRACE_FLOW, "-[%s]", "CSocketAsyncSelect::CSocketAsyncSelect");
}

CSocketAsyncSelect::~CSocketAsyncSelect()
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "+[%s]", "CSocketAsyncSelect::~CSocketAsyncSelect");
    g_TraceLog.TraceLeave(TRACE_FLOW, "-[%s]", "CSocketAsyncSelect::~CSocketAsyncSelect");
}

HRESULT CSocketAsyncSelect::QueryInterface(const GUID&, void** object)
{
    if (object) *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CSocketAsyncSelect::AddRef() { return ++m_refs; }

ULONG CSocketAsyncSelect::Release()
{
    ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
}

BOOL CSocketAsyncSelect::IsRunning()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_running;
}

void CSocketAsyncSelect::SetEvents(HWND hWnd, UINT wMsg, LONG events)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_hWnd = hWnd;
    m_wMsg = wMsg;
    m_events = events;
    m_resumeMs = 0;
    if (!m_running) {
        int type = 0;
        socklen_t len = sizeof type;
        if (getsockopt(m_socket, SOL_SOCKET, SO_TYPE, &type, &len) != 0) type = SOCK_STREAM;
        m_stream = type == SOCK_STREAM;
        m_running = events != 0;
    }
}

bool CSocketAsyncSelect::ReadAgain()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!m_running) return false;
    m_resumeMs = 0;
    return true;
}

void CSocketAsyncSelect::Stop()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_events = 0;
    m_running = FALSE;
}

// Under m_lock.
void CSocketAsyncSelect::Post(LONG event, int error)
{
    g_TraceLog.Trace("CVAsyncSelect Event: SOCKET=%d, hWnd=%d, wMsg=%d, Event=%d", m_socket,
                     static_cast<int>(m_hWnd), static_cast<int>(m_wMsg), static_cast<int>(event));
    if (error != 0) g_TraceLog.Trace("CVAsyncSelect Event: SOCKET=%d, error=%d", m_socket, error);
    PostMessage(m_hWnd, m_wMsg, static_cast<WPARAM>(m_socket), WSAMAKESELECTREPLY(event, error));
}

// Under m_lock: the socket is not watched after this pass. Deciding and
// clearing m_running is one step under the lock, so a SetEvents that comes
// later starts a new watch and one that came earlier was already seen here.
CSocketAsyncSelect::EPass CSocketAsyncSelect::EndWatch(const char* why)
{
    g_TraceLog.Trace("%s (socket %d)", why, m_socket);
    m_running = FALSE;
    return EPass::End;
}

short CSocketAsyncSelect::PollEvents(LONG events, bool listening) const
{
    if (listening) return (events & FD_ACCEPT) ? POLLIN : 0;
    short ev = 0;
    if (events & FD_READ) ev |= POLLIN;
    // The peer's FIN, for an owner that wants the close but does not read.
    if (m_stream && (events & FD_CLOSE)) ev |= POLLRDHUP;
    if (events & (FD_WRITE | FD_CONNECT)) ev |= POLLOUT;
    return ev;
}

bool CSocketAsyncSelect::Prepare(uint64_t nowMs, short* pollEvents, uint64_t* resumeMs)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!m_running) return false;
    if (m_events == 0) {
        EndWatch("CVAsyncSelect no more event to select (2)");
        return false;
    }
    if (m_resumeMs > nowMs) {
        *resumeMs = m_resumeMs;
        return false;
    }
    m_resumeMs = 0;
    m_listening = m_stream && IsListening(m_socket);
    *pollEvents = PollEvents(m_events, m_listening);
    return true;
}

void CSocketAsyncSelect::OnReady(short revents, uint64_t nowMs)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // Stopped since the wait began: nothing more for this socket. Events
    // changed meanwhile are served as they are now.
    if (!m_running) return;
    EPass pass;
    if (m_events == 0) {
        pass = EndWatch("CVAsyncSelect no more event to select");
    } else if (revents & POLLNVAL) {
        // The owner closed the descriptor without unregistering it.
        g_TraceLog.Trace("CVAsyncSelect select returns error iRet=%d, err=%d", 1,
                         static_cast<int>(HRESULT_FROM_ERRNO(EBADF)));
        if (m_events & FD_CLOSE) {
            m_events &= ~FD_CLOSE;
            Post(FD_CLOSE, EBADF);
        }
        pass = EndWatch("CVAsyncSelect ends: descriptor closed");
    } else if (m_listening) {
        pass = OnListener(revents);
    } else if (m_stream) {
        pass = OnStream(revents);
    } else {
        pass = OnDatagram(revents);
    }
    if (pass == EPass::Pause) m_resumeMs = nowMs + kPauseMs;
}

// Under m_lock. A listening socket only ever accepts.
CSocketAsyncSelect::EPass CSocketAsyncSelect::OnListener(short revents)
{
    if ((m_events & FD_ACCEPT) && (revents & POLLIN)) {
        m_events &= ~FD_ACCEPT;
        Post(FD_ACCEPT, 0);
        if (m_events == 0) return EndWatch("CVAsyncSelect no more event to select");
        return EPass::Next;
    }
    return EPass::Pause;
}

// Under m_lock. Order within a pass: FD_CONNECT, then FD_READ or FD_CLOSE, then
// FD_WRITE.
CSocketAsyncSelect::EPass CSocketAsyncSelect::OnStream(short revents)
{
    bool progressed = false; // a one-shot event was posted: look again at once
    bool level = false;      // a level event was posted: pause before the next one

    if (m_events & FD_CONNECT) {
        bool connected = IsConnected(m_socket);
        if (!connected) {
            if (int err = TakeSocketError(m_socket); err != 0) {
                // The connect failed. The error must be read here, before any
                // peek, which would consume it. The socket is dead: nothing
                // follows.
                m_events &= ~FD_CONNECT;
                Post(FD_CONNECT, err);
                return EndWatch("CVAsyncSelect connect failed");
            }
            connected = IsConnected(m_socket); // it may have connected between the two looks
        }
        if (!connected) {
            // Not connected yet (still connecting, or no connect called):
            // Linux shows such a socket as writable and hung up; that is no
            // event. Nothing is peeked either: a connect that fails from now
            // on would leave its error to the peek, which would read it as a
            // broken stream (FD_CLOSE), and the data of one that succeeds from
            // now on would come before its FD_CONNECT. The next pass looks
            // again, the connect first.
            return EPass::Pause;
        }
        m_events &= ~FD_CONNECT;
        Post(FD_CONNECT, 0);
        progressed = true;
    }

    if ((m_events & (FD_READ | FD_CLOSE)) && (revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
        int err;
        ssize_t r = PeekOne(m_socket, &err);
        if (r > 0) {
            if (m_events & FD_READ) Post(FD_READ, 0);
            level = true; // data the owner has yet to read
        } else if (r == 0) {
            // End of stream: the peer closed in order and everything before the
            // close was read. Reported once, not as an endless FD_READ.
            if (m_events & FD_CLOSE)
                Post(FD_CLOSE, 0);
            else if (m_events & FD_READ)
                Post(FD_READ, 0); // the owner's read sees the end
            m_events = 0;
            return EndWatch("CVAsyncSelect peer closed the stream");
        } else if (err != EAGAIN && err != EWOULDBLOCK && err != ENOTCONN) {
            // EAGAIN: nothing to read (urgent data alone is no data and no error);
            // ENOTCONN: not connected yet, which is not a close.
            g_TraceLog.Trace("CVAsyncSelect recvfrom returns error: recvret=%d, hr=%d", static_cast<int>(r),
                             static_cast<int>(HRESULT_FROM_ERRNO(err)));
            if (m_events & FD_CLOSE) Post(FD_CLOSE, err);
            m_events = 0;
            return EndWatch("CVAsyncSelect ends after a read error");
        }
    }

    if ((m_events & FD_WRITE) && (revents & POLLOUT) && IsConnected(m_socket)) {
        Post(FD_WRITE, 0);
        level = true;
    }

    if (m_events == 0) return EndWatch("CVAsyncSelect no more event to select");
    if (progressed && !level) return EPass::Next;
    // Level events, or a state that poll keeps showing but that is no event yet
    // (an unconnected socket): pause instead of spinning.
    return EPass::Pause;
}

// Under m_lock.
CSocketAsyncSelect::EPass CSocketAsyncSelect::OnDatagram(short revents)
{
    bool progressed = false;
    bool level = false;

    if ((m_events & FD_CONNECT) && (revents & POLLOUT)) {
        m_events &= ~FD_CONNECT;
        Post(FD_CONNECT, 0);
        progressed = true;
    }

    if (revents & (POLLIN | POLLERR)) {
        int err;
        ssize_t r = PeekOne(m_socket, &err);
        if (r >= 0) {
            // An empty datagram is a datagram.
            if (m_events & FD_READ) Post(FD_READ, 0);
            level = true;
        } else if (IsDatagramIcmpError(err)) {
            // The peek took the error off the socket; datagrams behind it are
            // reported on the next pass.
            g_TraceLog.Trace("CVAsyncSelect socket=%d: datagram error %d consumed", m_socket, err);
            progressed = true;
        } else if (err != EAGAIN && err != EWOULDBLOCK) {
            g_TraceLog.Trace("CVAsyncSelect recvfrom returns error: recvret=%d, hr=%d", static_cast<int>(r),
                             static_cast<int>(HRESULT_FROM_ERRNO(err)));
            if (m_events & FD_CLOSE) Post(FD_CLOSE, err);
            m_events = 0;
            return EndWatch("CVAsyncSelect ends after a read error");
        }
    }

    if ((m_events & FD_WRITE) && (revents & POLLOUT)) {
        Post(FD_WRITE, 0);
        level = true;
    }

    if (m_events == 0) return EndWatch("CVAsyncSelect no more event to select");
    if (progressed && !level) return EPass::Next;
    return EPass::Pause;
}

// ---- CSingletonAsyncSelect ---------------------------------------------------------

CSingletonAsyncSelect::CSingletonAsyncSelect()
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "+[%s]", "CSingletonAsyncSelect::CSingletonAsyncSelect");
    // Without an eventfd the thread still works; it only notices changes at
    // its next pass (at most kWaitMs later).
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0)
        g_TraceLog.Trace("CVAsyncSelect eventfd failed, hr=0x%x", static_cast<unsigned>(HRESULT_FROM_ERRNO(errno)));
    g_TraceLog.TraceLeave(TRACE_FLOW, "-[%s]", "CSingletonAsyncSelect::CSingletonAsyncSelect");
}

CSingletonAsyncSelect::~CSingletonAsyncSelect()
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "+[%s]", "CSingletonAsyncSelect::~CSingletonAsyncSelect");
    std::vector<SOCKET> sockets;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        m_shuttingDown = TRUE;
        for (const auto& entry : m_table) sockets.push_back(entry.first);
    }
    for (SOCKET s : sockets) RemoveSocket(s);
    pthread_t thread{};
    bool join;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        join = m_hasThread;
        thread = m_thread;
        m_hasThread = false;
        Wake();
    }
    // The thread sees the shut-down at its next pass; the wake-up starts one.
    if (join) pthread_join(thread, nullptr);
    if (m_wakeFd >= 0) close(m_wakeFd);
    g_TraceLog.TraceLeave(TRACE_FLOW, "-[%s]", "CSingletonAsyncSelect::~CSingletonAsyncSelect");
}

void CSingletonAsyncSelect::Wake()
{
    if (m_wakeFd < 0) return;
    uint64_t one = 1;
    ssize_t r = write(m_wakeFd, &one, sizeof one);
    (void)r; // a full counter already wakes the thread
}

void CSingletonAsyncSelect::DrainWake()
{
    if (m_wakeFd < 0) return;
    uint64_t count;
    ssize_t r = read(m_wakeFd, &count, sizeof count);
    (void)r; // EAGAIN: nothing was pending
}

void* CSingletonAsyncSelect::ThreadStart(void* self)
{
    static_cast<CSingletonAsyncSelect*>(self)->_ThreadProc();
    return nullptr;
}

void CSingletonAsyncSelect::_ThreadProc()
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "+[%s]", "CSingletonAsyncSelect::_ThreadProc");
    std::vector<CSocketAsyncSelect*> watched; // with a reference each, for one pass
    std::vector<pollfd> fds;
    for (;;) {
        bool roomless = false;
        {
            std::lock_guard<std::recursive_mutex> g(m_lock);
            if (m_shuttingDown && m_table.empty()) break;
            watched.clear();
            // Room for the pass first: a table that grew past it and finds no
            // memory has the pass tried again after a pause, the events
            // waiting meanwhile, rather than end this thread.
            try {
                watched.reserve(m_table.size());
                fds.reserve(m_table.size() + 1);
            } catch (const std::bad_alloc&) {
                roomless = true;
            }
            if (!roomless)
                for (const auto& entry : m_table) {
                    entry.second->AddRef();
                    watched.push_back(entry.second); // within the room reserved
                }
        }
        if (roomless) {
            TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "CVAsyncSelect: no memory for a pass over the sockets; tried again "
                          "in %d ms", kPauseMs);
            usleep(kPauseMs * 1000);
            continue;
        }
        // Slot 0 is the wake-up; slot i + 1 belongs to watched[i] (fd -1 when
        // it is not watched in this pass, which poll skips).
        const uint64_t now = NowMs();
        uint64_t resume = 0;
        fds.assign(watched.size() + 1, pollfd{-1, 0, 0});
        fds[0] = {m_wakeFd, POLLIN, 0};
        for (size_t i = 0; i < watched.size(); ++i) {
            short events = 0;
            uint64_t at = 0;
            if (watched[i]->Prepare(now, &events, &at))
                fds[i + 1] = {watched[i]->GetSocket(), events, 0};
            else if (at != 0 && (resume == 0 || at < resume))
                resume = at;
        }
        int timeout = m_wakeFd >= 0 ? -1 : kWaitMs;
        if (resume != 0) {
            int left = static_cast<int>(resume > now ? resume - now : 0);
            if (timeout < 0 || left < timeout) timeout = left;
        }
        g_TraceLog.Trace("CVAsyncSelect select %u sockets", static_cast<unsigned>(watched.size()));
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            // poll itself failed (no memory for the set): nothing is known of
            // any socket; try again after a pause rather than spin.
            g_TraceLog.Trace("CVAsyncSelect select returns error iRet=%d, err=%d", n,
                             static_cast<int>(HRESULT_FROM_ERRNO(errno)));
            usleep(kPauseMs * 1000);
        }
        if (n > 0) {
            if (fds[0].revents) DrainWake();
            const uint64_t after = NowMs();
            for (size_t i = 0; i < watched.size(); ++i)
                if (fds[i + 1].fd >= 0 && fds[i + 1].revents) watched[i]->OnReady(fds[i + 1].revents, after);
        }
        for (CSocketAsyncSelect* entry : watched) entry->Release();
    }
    watched.clear();
    P2PTrace("CSingletonAsyncSelect::_ThreadProc ends");
    g_TraceLog.TraceLeave(TRACE_FLOW, "-[%s]", "CSingletonAsyncSelect::_ThreadProc");
}

HRESULT CSingletonAsyncSelect::AddSocket(SOCKET socket, HWND hWnd, UINT wMsg, LONG events)
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "+[%s]", "CSingletonAsyncSelect::AddSocket");
    HRESULT hr = S_OK;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        auto it = m_table.find(socket);
        if (m_shuttingDown) {
            hr = E_FAIL;
        } else if (it != m_table.end()) {
            it->second->SetEvents(hWnd, wMsg, events);
        } else {
            auto* entry = new (std::nothrow) CSocketAsyncSelect(socket); // the table's reference
            if (!entry) {
                hr = E_OUTOFMEMORY;
            } else {
                entry->SetEvents(hWnd, wMsg, events);
                try {
                    m_table.emplace(socket, entry);
                } catch (const std::bad_alloc&) {
                    entry->Stop();
                    entry->Release();
                    hr = E_OUTOFMEMORY;
                }
            }
        }
        if (SUCCEEDED(hr) && !m_hasThread) {
            int err = pthread_create(&m_thread, nullptr, ThreadStart, this);
            if (err != 0) {
                g_TraceLog.Trace("CVAsyncSelect cannot start the readiness thread, err=%d", err);
                hr = HRESULT_FROM_PTHREAD(err);
            } else {
                m_hasThread = true;
            }
        }
        Wake();
    }
    g_TraceLog.TraceLeave(TRACE_FLOW, "-[%s](hr=0x%x)", "CSingletonAsyncSelect::AddSocket", static_cast<unsigned>(hr));
    return hr;
}

HRESULT CSingletonAsyncSelect::RemoveSocket(SOCKET socket)
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "+[%s]", "CSingletonAsyncSelect::RemoveSocket");
    CSocketAsyncSelect* entry = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        auto it = m_table.find(socket);
        if (it != m_table.end()) {
            entry = it->second;
            m_table.erase(it);
            // The next pass leaves the socket out of its wait.
            Wake();
        }
    }
    if (entry) {
        // Waits only for a post of this socket that is under way.
        entry->Stop();
        entry->Release();
    }
    g_TraceLog.TraceLeave(TRACE_FLOW, "-[%s](hr=0x%x)", "CSingletonAsyncSelect::RemoveSocket", 0u);
    return S_OK;
}

HRESULT CSingletonAsyncSelect::ReadAgain(SOCKET socket)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    auto it = m_table.find(socket);
    if (it == m_table.end() || !it->second->ReadAgain()) return S_FALSE;
    // A thread waiting out the pause in poll() starts its next pass now.
    Wake();
    return S_OK;
}

void CSingletonAsyncSelect::SetClockForTest(uint64_t (*nowMs)()) { g_clockForTest.store(nowMs); }

BOOL CSingletonAsyncSelect::IsRegistered(SOCKET socket)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_table.count(socket) ? TRUE : FALSE;
}

BOOL CSingletonAsyncSelect::HasThread()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_hasThread ? TRUE : FALSE;
}

// ---- free functions ------------------------------------------------------------------

int CVAsyncSelect(SOCKET socket, HWND hWnd, UINT wMsg, LONG events)
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "+[%s]", "CVAsyncSelect");
    g_TraceLog.Trace("CVAsyncSelect: SOCKET=%d, hWnd=%d, wMsg=%d, Event=%d", socket, static_cast<int>(hWnd),
                     static_cast<int>(wMsg), static_cast<int>(events));
    HRESULT hr = S_OK;
    int on = 1;
    if (ioctl(socket, FIONBIO, &on) != 0) {
        hr = HRESULT_FROM_ERRNO(errno);
        g_TraceLog.Trace("CVAsyncSelect: cannot make socket %d non-blocking, hr=0x%x", socket,
                         static_cast<unsigned>(hr));
    }
    if (events == 0) {
        // Unregistering must succeed even for a descriptor already closed: a
        // registration left behind would keep a thread watching a number that the
        // next socket may reuse.
        if (CSingletonAsyncSelect* service = CSingletonAsyncSelect::PeekInstance()) service->RemoveSocket(socket);
    } else if (SUCCEEDED(hr)) {
        try {
            hr = CSingletonAsyncSelect::GetInstance()->AddSocket(socket, hWnd, wMsg, events);
        } catch (HRESULT e) {
            hr = e;
        }
    }
    g_TraceLog.TraceLeave(TRACE_FLOW, "-[%s](hr=0x%x)", "CVAsyncSelect", static_cast<unsigned>(hr));
    return hr;
}

int CVAsyncSelectReadAgain(SOCKET socket)
{
    // No trace: it comes after every read batch of a flooded socket.
    CSingletonAsyncSelect* service = CSingletonAsyncSelect::PeekInstance();
    return service ? service->ReadAgain(socket) : S_FALSE;
}

void CVAsyncSelectGlobalShutdown()
{
    g_TraceLog.TraceEnter(TRACE_FLOW, "+[%s]", "CVAsyncSelectGlobalShutdown");
    CSingletonAsyncSelect::ReleaseInstance();
    g_TraceLog.TraceLeave(TRACE_FLOW, "-[%s]", "CVAsyncSelectGlobalShutdown");
}
