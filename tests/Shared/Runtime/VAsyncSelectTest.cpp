// Socket readiness on real loopback sockets: each case registers one socket,
// makes something happen to it and compares the messages that reach the window,
// event and error word, with what the NAT-traversal callers expect.
#include "VAsyncSelect.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "RecordingWindow.h"

namespace {
// The socket whose next SO_ERROR look finds no error yet, though its connect
// has failed already: the readiness thread then sees the failure only after
// its connect check, as when the refusal lands between that check and what
// follows it (-1: none).
std::atomic<int> g_errorLandsLater{-1};
} // namespace

// Stands in for the C library's getsockopt in this test program (the
// readiness code calls it by name); every other call goes to the kernel
// unchanged.
extern "C" int getsockopt(int fd, int level, int name, void* value, socklen_t* length)
{
    if (level == SOL_SOCKET && name == SO_ERROR && value && length && *length >= sizeof(int)) {
        int armed = fd;
        if (g_errorLandsLater.compare_exchange_strong(armed, -1)) {
            *static_cast<int*>(value) = 0;
            *length = sizeof(int);
            return 0;
        }
    }
    return static_cast<int>(syscall(SYS_getsockopt, fd, level, name, value, length));
}

namespace {

constexpr UINT kMsg = WM_USER + 17; // 1041, the bridges' readiness message

// A descriptor closed when it goes out of scope.
class CFd {
public:
    CFd() = default;
    explicit CFd(int fd) : m_fd(fd) {}
    CFd(CFd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    CFd& operator=(CFd&& o) noexcept
    {
        if (this != &o) Reset(std::exchange(o.m_fd, -1));
        return *this;
    }
    ~CFd() { Reset(); }
    int Get() const { return m_fd; }
    void Reset(int fd = -1)
    {
        if (m_fd >= 0) close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

CFd Socket(int type)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0) << strerror(errno);
    return CFd(fd);
}

void Bind(int fd, uint16_t port = 0)
{
    sockaddr_in a = Loopback(port);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
}

uint16_t PortOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return ntohs(a.sin_port);
}

CFd Listener()
{
    CFd l = Socket(SOCK_STREAM);
    Bind(l.Get());
    EXPECT_EQ(listen(l.Get(), 4), 0);
    return l;
}

// A loopback port nothing listens on: bound once, then released.
uint16_t ClosedPort(int type)
{
    CFd s = Socket(type);
    Bind(s.Get());
    return PortOf(s.Get());
}

// connect() that may complete later, as the callers do it.
void StartConnect(int fd, uint16_t port)
{
    sockaddr_in a = Loopback(port);
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    EXPECT_TRUE(r == 0 || errno == EINPROGRESS) << strerror(errno);
}

// A connected TCP pair over loopback: client and the accepted server side.
std::pair<CFd, CFd> ConnectedPair()
{
    CFd l = Listener();
    CFd c = Socket(SOCK_STREAM);
    sockaddr_in a = Loopback(PortOf(l.Get()));
    EXPECT_EQ(connect(c.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    CFd s(accept4(l.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_GE(s.Get(), 0);
    return {std::move(c), std::move(s)};
}

void Send(int fd, const char* text, int flags = 0)
{
    ASSERT_EQ(send(fd, text, strlen(text), flags | MSG_NOSIGNAL), static_cast<ssize_t>(strlen(text)))
        << strerror(errno);
}

// Closes with a reset instead of a FIN.
void Abort(CFd& fd)
{
    linger lg{1, 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    fd.Reset();
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// lParam as text: "FD_CONNECT", "FD_CLOSE error 104".
std::string Describe(LPARAM lParam)
{
    static const std::pair<LONG, const char*> names[] = {
        {FD_READ, "FD_READ"}, {FD_WRITE, "FD_WRITE"}, {FD_ACCEPT, "FD_ACCEPT"},
        {FD_CONNECT, "FD_CONNECT"}, {FD_CLOSE, "FD_CLOSE"},
    };
    std::string text = "event " + std::to_string(WSAGETSELECTEVENT(lParam));
    for (const auto& [bit, name] : names)
        if (WSAGETSELECTEVENT(lParam) == bit) text = name;
    if (WSAGETSELECTERROR(lParam) != 0) text += " error " + std::to_string(WSAGETSELECTERROR(lParam));
    if (static_cast<uint64_t>(lParam) >> 32) text += " (high bits set)";
    return text;
}

std::string Ev(LONG event, int error = 0) { return Describe(WSAMAKESELECTREPLY(event, error)); }

// The messages seen, with repeats of a level event (FD_READ, FD_WRITE) merged:
// how often a level event repeats depends on timing, whether it comes and in
// which order does not.
std::vector<std::string> Collapse(const std::vector<RecordedMessage>& seen)
{
    std::vector<std::string> out;
    for (const auto& m : seen) {
        std::string text = Describe(m.lParam);
        const bool level = text == "FD_READ" || text == "FD_WRITE";
        if (level && !out.empty() && out.back() == text) continue;
        out.push_back(text);
    }
    return out;
}

struct Scenario {
    CFd subject; // the registered socket
    CFd peer;
    CFd other;
    uint16_t port = 0;
};

struct ReadinessCase {
    const char* name;
    LONG events;
    std::function<void(Scenario&)> make; // sets subject (and helpers)
    std::function<void(Scenario&)> act;  // runs once the subject is registered
    std::vector<std::string> expected;
};

class VAsyncSelectTest : public ::testing::Test {
protected:
    void TearDown() override { CVAsyncSelectGlobalShutdown(); }

    // Registers the subject with a window that reads on FD_READ like a real
    // owner, runs the case and compares the messages.
    static void Run(const ReadinessCase& c, Scenario& s)
    {
        SCOPED_TRACE(c.name);
        CRecordingWindow w;
        w.onMessage = [](const RecordedMessage& m) {
            if (WSAGETSELECTEVENT(m.lParam) != FD_READ) return;
            char buf[4096];
            ssize_t r = recv(static_cast<int>(m.wParam), buf, sizeof buf, MSG_DONTWAIT);
            (void)r;
        };
        const int fd = s.subject.Get();
        ASSERT_EQ(CVAsyncSelect(fd, w.GetHwnd(), kMsg, c.events), S_OK);
        if (c.act) c.act(s);
        PumpUntil([&] { return Collapse(w.seen).size() >= c.expected.size(); }, 3000);
        PumpFor(300); // one-shot events must not come twice, nor anything unasked
        EXPECT_EQ(CVAsyncSelect(fd, w.GetHwnd(), kMsg, 0), S_OK);
        for (const auto& m : w.seen) {
            EXPECT_EQ(m.message, kMsg);
            EXPECT_EQ(m.wParam, static_cast<WPARAM>(fd));
        }
        EXPECT_EQ(Collapse(w.seen), c.expected);
    }
};

TEST_F(VAsyncSelectTest, LoopbackCases)
{
    const ReadinessCase cases[] = {
        {"connect succeeds (registered before connecting)", FD_READ | FD_CONNECT | FD_CLOSE,
         [](Scenario& s) {
             s.other = Listener();
             s.subject = Socket(SOCK_STREAM);
         },
         [](Scenario& s) {
             Sleep(250); // an unconnected socket shows writable and hung up: no event
             StartConnect(s.subject.Get(), PortOf(s.other.Get()));
         },
         {Ev(FD_CONNECT)}},
        {"connect refused", FD_READ | FD_CONNECT | FD_CLOSE, [](Scenario& s) { s.subject = Socket(SOCK_STREAM); },
         [](Scenario& s) { StartConnect(s.subject.Get(), ClosedPort(SOCK_STREAM)); },
         {Ev(FD_CONNECT, ECONNREFUSED)}},
        {"listener with a pending connection", FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE,
         [](Scenario& s) { s.subject = Listener(); },
         [](Scenario& s) {
             s.peer = Socket(SOCK_STREAM);
             StartConnect(s.peer.Get(), PortOf(s.subject.Get()));
         },
         {Ev(FD_ACCEPT)}},
        {"registered before bind and listen", FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE,
         [](Scenario& s) { s.subject = Socket(SOCK_STREAM); },
         [](Scenario& s) {
             Sleep(200);
             Bind(s.subject.Get());
             Sleep(200);
             ASSERT_EQ(listen(s.subject.Get(), 4), 0);
             s.peer = Socket(SOCK_STREAM);
             StartConnect(s.peer.Get(), PortOf(s.subject.Get()));
         },
         {Ev(FD_ACCEPT)}},
        {"accepted socket registered as the bridges do", FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE,
         [](Scenario& s) { std::tie(s.peer, s.subject) = ConnectedPair(); }, nullptr,
         {Ev(FD_CONNECT), Ev(FD_WRITE)}},
        {"data arrives", FD_READ | FD_CLOSE, [](Scenario& s) { std::tie(s.subject, s.peer) = ConnectedPair(); },
         [](Scenario& s) { Send(s.peer.Get(), "abc"); }, {Ev(FD_READ)}},
        {"orderly close", FD_READ | FD_CLOSE, [](Scenario& s) { std::tie(s.subject, s.peer) = ConnectedPair(); },
         [](Scenario& s) { s.peer.Reset(); }, {Ev(FD_CLOSE)}},
        {"data, then orderly close", FD_READ | FD_CLOSE,
         [](Scenario& s) { std::tie(s.subject, s.peer) = ConnectedPair(); },
         [](Scenario& s) {
             Send(s.peer.Get(), "last words");
             s.peer.Reset();
         },
         {Ev(FD_READ), Ev(FD_CLOSE)}},
        {"orderly close without FD_CLOSE asked: one last FD_READ", FD_READ,
         [](Scenario& s) { std::tie(s.subject, s.peer) = ConnectedPair(); },
         [](Scenario& s) { s.peer.Reset(); }, {Ev(FD_READ)}},
        {"connection reset", FD_READ | FD_CLOSE, [](Scenario& s) { std::tie(s.subject, s.peer) = ConnectedPair(); },
         [](Scenario& s) {
             Sleep(150); // let the thread settle in its wait first
             Abort(s.peer);
         },
         {Ev(FD_CLOSE, ECONNRESET)}},
        {"one byte of urgent data", FD_READ | FD_CLOSE,
         [](Scenario& s) { std::tie(s.subject, s.peer) = ConnectedPair(); },
         [](Scenario& s) {
             Send(s.peer.Get(), "U", MSG_OOB);
             Sleep(300);
             Send(s.peer.Get(), "x");
         },
         {Ev(FD_READ)}},
        {"writable", FD_WRITE, [](Scenario& s) { std::tie(s.subject, s.peer) = ConnectedPair(); }, nullptr,
         {Ev(FD_WRITE)}},
        {"connected UDP socket after an ICMP port unreachable", FD_READ | FD_CLOSE,
         [](Scenario& s) {
             s.subject = Socket(SOCK_DGRAM);
             Bind(s.subject.Get());
             s.port = ClosedPort(SOCK_DGRAM);
             StartConnect(s.subject.Get(), s.port);
             Send(s.subject.Get(), "probe");
             pollfd p = {s.subject.Get(), 0, 0};
             ASSERT_EQ(poll(&p, 1, 2000), 1) << "no ICMP error arrived";
             ASSERT_TRUE(p.revents & POLLERR);
         },
         [](Scenario& s) {
             // The select thread consumes the error without ending the
             // registration: the error goes away and later datagrams are seen.
             pollfd p = {s.subject.Get(), 0, 0};
             auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
             while (poll(&p, 1, 0) == 1 && std::chrono::steady_clock::now() < until) Sleep(5);
             EXPECT_EQ(poll(&p, 1, 0), 0) << "the ICMP error was not consumed";
             // The peer appears on the port the subject is connected to (no
             // connect of the registered socket while its thread reads it).
             s.peer = Socket(SOCK_DGRAM);
             Bind(s.peer.Get(), s.port);
             sockaddr_in to = Loopback(PortOf(s.subject.Get()));
             ASSERT_EQ(sendto(s.peer.Get(), "b", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
         },
         {Ev(FD_READ)}},
    };
    for (const auto& c : cases) {
        Scenario s;
        c.make(s);
        if (HasFatalFailure()) return;
        Run(c, s);
    }
}

// poll() has no FD_SETSIZE: a descriptor past 1023 is watched like any other.
TEST_F(VAsyncSelectTest, DescriptorAbove1023)
{
    constexpr int kFd = 1500;
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit raised = old;
    if (raised.rlim_cur <= kFd) {
        raised.rlim_cur = 2048;
        if (raised.rlim_max < raised.rlim_cur) raised.rlim_max = raised.rlim_cur;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE: " << strerror(errno);
    }
    {
        ASSERT_EQ(fcntl(kFd, F_GETFD), -1) << "descriptor 1500 already in use";
        Scenario s;
        CFd client;
        std::tie(client, s.peer) = ConnectedPair();
        ASSERT_EQ(dup2(client.Get(), kFd), kFd) << strerror(errno);
        s.subject = CFd(kFd);
        client.Reset();
        Run({"descriptor 1500", FD_READ | FD_CLOSE, nullptr, [](Scenario& sc) { Send(sc.peer.Get(), "abc"); },
             {Ev(FD_READ)}},
            s);
    }
    setrlimit(RLIMIT_NOFILE, &old);
}

// A connect that fails right behind the thread's connect check (the race of
// a loopback refusal, about once in 400 runs) is still told as FD_CONNECT
// with its error, never as a broken stream.
TEST_F(VAsyncSelectTest, ConnectFailingBehindTheConnectCheckIsAFailedConnect)
{
    CFd subject = Socket(SOCK_STREAM);
    StartConnect(subject.Get(), ClosedPort(SOCK_STREAM));
    pollfd p{subject.Get(), POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1); // refused by now
    ASSERT_TRUE(p.revents & (POLLERR | POLLHUP));
    g_errorLandsLater = subject.Get();

    CRecordingWindow w;
    ASSERT_EQ(CVAsyncSelect(subject.Get(), w.GetHwnd(), kMsg, FD_READ | FD_CONNECT | FD_CLOSE), S_OK);
    PumpUntil([&] { return !w.seen.empty(); }, 3000);
    PumpFor(300);
    EXPECT_EQ(CVAsyncSelect(subject.Get(), w.GetHwnd(), kMsg, 0), S_OK);
    EXPECT_EQ(g_errorLandsLater.exchange(-1), -1); // the thread looked
    EXPECT_EQ(Collapse(w.seen), std::vector<std::string>{Ev(FD_CONNECT, ECONNREFUSED)});
}

TEST_F(VAsyncSelectTest, UnregisterReturnsAtOnceAndStopsTheMessages)
{
    auto [client, server] = ConnectedPair();
    CRecordingWindow w;
    ASSERT_EQ(CVAsyncSelect(client.Get(), w.GetHwnd(), kMsg, FD_READ | FD_WRITE | FD_CLOSE), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return !w.seen.empty(); }, 2000));
    Sleep(20); // the thread is now in its pause or its wait

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CVAsyncSelect(client.Get(), w.GetHwnd(), kMsg, 0), S_OK);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_FALSE(CSingletonAsyncSelect::GetInstance()->IsRegistered(client.Get()));

    PumpFor(50); // what was posted before the unregistering
    w.seen.clear();
    Send(server.Get(), "abc");
    PumpFor(300);
    EXPECT_TRUE(w.seen.empty());
    // The socket stays non-blocking.
    EXPECT_TRUE(fcntl(client.Get(), F_GETFL) & O_NONBLOCK);
}

// An owner that closed the descriptor first: the registration must still go, or
// its thread would watch whatever socket gets that number next.
TEST_F(VAsyncSelectTest, UnregisterAClosedDescriptorRemovesItAndReportsEbadf)
{
    auto [client, server] = ConnectedPair();
    CRecordingWindow w;
    const int fd = client.Get();
    ASSERT_EQ(CVAsyncSelect(fd, w.GetHwnd(), kMsg, FD_READ | FD_CLOSE), S_OK);
    client.Reset();
    EXPECT_EQ(CVAsyncSelect(fd, w.GetHwnd(), kMsg, 0), HRESULT_FROM_ERRNO(EBADF));
    EXPECT_FALSE(CSingletonAsyncSelect::GetInstance()->IsRegistered(fd));
}

TEST_F(VAsyncSelectTest, RegisteringAClosedDescriptorFailsAndRegistersNothing)
{
    int fd;
    {
        CFd s = Socket(SOCK_STREAM);
        fd = s.Get();
    }
    CRecordingWindow w;
    EXPECT_EQ(CVAsyncSelect(fd, w.GetHwnd(), kMsg, FD_READ), HRESULT_FROM_ERRNO(EBADF));
    EXPECT_FALSE(CSingletonAsyncSelect::GetInstance()->IsRegistered(fd));
}

// A watch that ended by itself (its one-shot events used up) starts anew when
// the socket is registered again.
TEST_F(VAsyncSelectTest, RegisteringAgainAfterTheWatchEndedWatchesAnew)
{
    auto [client, server] = ConnectedPair();
    CRecordingWindow w;
    ASSERT_EQ(CVAsyncSelect(client.Get(), w.GetHwnd(), kMsg, FD_CONNECT), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return w.seen.size() == 1; }, 2000));
    EXPECT_EQ(Describe(w.seen[0].lParam), Ev(FD_CONNECT));
    EXPECT_TRUE(CSingletonAsyncSelect::GetInstance()->IsRegistered(client.Get()));

    Sleep(50);
    ASSERT_EQ(CVAsyncSelect(client.Get(), w.GetHwnd(), kMsg, FD_READ), S_OK);
    Send(server.Get(), "abc");
    ASSERT_TRUE(PumpUntil([&] { return w.seen.size() >= 2; }, 2000));
    EXPECT_EQ(Describe(w.seen[1].lParam), Ev(FD_READ));
    EXPECT_EQ(CVAsyncSelect(client.Get(), w.GetHwnd(), kMsg, 0), S_OK);
}

// Registering again while the thread runs replaces window, message and events.
TEST_F(VAsyncSelectTest, RegisteringAgainReplacesWindowMessageAndEvents)
{
    auto [client, server] = ConnectedPair();
    CRecordingWindow first, second;
    ASSERT_EQ(CVAsyncSelect(client.Get(), first.GetHwnd(), kMsg, FD_CLOSE), S_OK);
    ASSERT_EQ(CVAsyncSelect(client.Get(), second.GetHwnd(), kMsg + 1, FD_READ | FD_CLOSE), S_OK);
    Send(server.Get(), "abc");
    ASSERT_TRUE(PumpUntil([&] { return !second.seen.empty(); }, 2000));
    EXPECT_TRUE(first.seen.empty());
    EXPECT_EQ(second.seen[0].message, kMsg + 1);
    EXPECT_EQ(Describe(second.seen[0].lParam), Ev(FD_READ));
    EXPECT_EQ(CVAsyncSelect(client.Get(), second.GetHwnd(), kMsg + 1, 0), S_OK);
}

// The readiness thread's clock held still: a pause after a post never ends
// by itself, so what comes is what comes without waiting one out, however
// loaded the machine.
std::atomic<uint64_t> g_heldNowMs{1000000};
uint64_t HeldClock() { return g_heldNowMs.load(); }

struct CHeldClock {
    CHeldClock() { CSingletonAsyncSelect::SetClockForTest(HeldClock); }
    ~CHeldClock() { CSingletonAsyncSelect::SetClockForTest(nullptr); }
};

// A reader that stops at a budget of its own (3 datagrams a message here)
// with data left asks to be told again and is, at once: every datagram is read
// while the clock stands still. One that does not ask hears of the rest only
// when the pause has passed. One that drained the socket and asks hears of
// the next datagram at once too.
TEST_F(VAsyncSelectTest, AReaderStoppingAtItsBudgetIsToldAgainAtOnce)
{
    constexpr int kBudget = 3, kQueued = 10;
    for (bool asks : {true, false}) {
        SCOPED_TRACE(asks ? "asks again" : "does not ask");
        CHeldClock held;
        CFd receiver = Socket(SOCK_DGRAM), sender = Socket(SOCK_DGRAM);
        Bind(receiver.Get());
        sockaddr_in to = Loopback(PortOf(receiver.Get()));
        auto sendOne = [&] {
            ASSERT_EQ(sendto(sender.Get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
        };
        for (int i = 0; i < kQueued; ++i) sendOne();
        int read = 0, drained = 0;
        CRecordingWindow w;
        w.onMessage = [&](const RecordedMessage& m) {
            if (WSAGETSELECTEVENT(m.lParam) != FD_READ) return;
            char c;
            int i = 0;
            for (; i < kBudget; ++i) {
                if (recv(receiver.Get(), &c, 1, MSG_DONTWAIT) < 0) break;
                ++read;
            }
            if (i < kBudget) ++drained;
            if (asks) {
                EXPECT_EQ(CVAsyncSelectReadAgain(receiver.Get()), S_OK);
            }
        };
        ASSERT_EQ(CVAsyncSelect(receiver.Get(), w.GetHwnd(), kMsg, FD_READ), S_OK);
        if (asks) {
            ASSERT_TRUE(PumpUntil([&] { return read == kQueued; }, 5000)) << read << " of " << kQueued << " read";
            ASSERT_TRUE(PumpUntil([&] { return drained == 1; }, 5000));
            sendOne();
            EXPECT_TRUE(PumpUntil([&] { return read == kQueued + 1; }, 5000)) << "the next datagram waits";
        } else {
            ASSERT_TRUE(PumpUntil([&] { return read == kBudget; }, 5000));
            PumpFor(300);
            EXPECT_EQ(read, kBudget) << "told again within the pause without asking";
            g_heldNowMs += 100; // the pause has passed
            EXPECT_TRUE(PumpUntil([&] { return read == 2 * kBudget; }, 5000));
        }
        EXPECT_EQ(CVAsyncSelect(receiver.Get(), w.GetHwnd(), kMsg, 0), S_OK);
        // Not registered (any more): nothing to cut short.
        EXPECT_EQ(CVAsyncSelectReadAgain(receiver.Get()), S_FALSE);
    }
}

// Threads of this process, as the kernel lists them.
size_t ThreadCount()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Sockets cost no thread each: a peer that makes a bridge open sockets cannot
// make the process start threads. Every socket is still served, and one whose
// data waits unread (re-posted every 100 ms) holds none of the others up.
TEST_F(VAsyncSelectTest, OneThreadServesEverySocket)
{
    constexpr int kSockets = 64;
    // A thread started and joined first: a sanitizer starts a helper thread
    // of its own with the process's first one, which must not count here.
    std::thread([] {}).join();
    const size_t before = ThreadCount();
    CRecordingWindow w;
    std::vector<CFd> receivers;
    for (int i = 0; i < kSockets; ++i) {
        receivers.push_back(Socket(SOCK_DGRAM));
        Bind(receivers.back().Get());
        ASSERT_EQ(CVAsyncSelect(receivers.back().Get(), w.GetHwnd(), kMsg, FD_READ), S_OK);
    }
    EXPECT_LE(ThreadCount(), before + 1);
    EXPECT_TRUE(CSingletonAsyncSelect::GetInstance()->HasThread());

    CFd sender = Socket(SOCK_DGRAM);
    auto sendTo = [&](int fd) {
        sockaddr_in to = Loopback(PortOf(fd));
        ASSERT_EQ(sendto(sender.Get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    };
    sendTo(receivers[0].Get()); // never read: its FD_READ comes again and again
    ASSERT_TRUE(PumpUntil([&] { return !w.seen.empty(); }, 3000));
    for (int i = 1; i < kSockets; ++i) sendTo(receivers[i].Get());
    std::set<WPARAM> reported;
    ASSERT_TRUE(PumpUntil(
        [&] {
            for (const auto& m : w.seen) reported.insert(m.wParam);
            return reported.size() == static_cast<size_t>(kSockets);
        },
        5000))
        << reported.size() << " of " << kSockets << " sockets reported";
    EXPECT_LE(ThreadCount(), before + 1);
    for (const CFd& r : receivers) EXPECT_EQ(CVAsyncSelect(r.Get(), w.GetHwnd(), kMsg, 0), S_OK);
    CVAsyncSelectGlobalShutdown();
    EXPECT_EQ(ThreadCount(), before);
}

TEST_F(VAsyncSelectTest, GlobalShutdownUnregistersEverySocket)
{
    auto [a, peerA] = ConnectedPair();
    auto [b, peerB] = ConnectedPair();
    CRecordingWindow w;
    ASSERT_EQ(CVAsyncSelect(a.Get(), w.GetHwnd(), kMsg, FD_READ), S_OK);
    ASSERT_EQ(CVAsyncSelect(b.Get(), w.GetHwnd(), kMsg, FD_READ), S_OK);
    CVAsyncSelectGlobalShutdown();
    EXPECT_EQ(CSingletonAsyncSelect::PeekInstance(), nullptr);
    Send(peerA.Get(), "x");
    Send(peerB.Get(), "y");
    PumpFor(300);
    EXPECT_TRUE(w.seen.empty());
}

} // namespace
