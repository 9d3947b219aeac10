// The UI-RPC client against a small Python double of the service's end of the
// channel (uirpc_service_double.py, built on the stand-ins' codec): what the
// client sends, when, and what it makes of what the service sends back. The
// test thread runs the message loop (PumpPendingMessages) while it waits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "StringFormat.h"
#include "UIRPCClient.h"
#include "Window.h"
#include "WireBytes.h"

extern char** environ;

namespace {

std::vector<std::string> g_reports;

void OnSignInStatus(BOOL signedIn, HRESULT hr)
{
    g_reports.push_back(StringPrintf("signin(%d,0x%X)", signedIn, static_cast<unsigned>(hr)));
}
void OnRequestCompletion(HRESULT hr, CNetData* answer)
{
    g_reports.push_back(StringPrintf("complete(0x%X,%u,%u)", static_cast<unsigned>(hr), answer->Pt, answer->Mt));
}
void OnEvent(CNetData* event) { g_reports.push_back(StringPrintf("event(%u,%u)", event->Pt, event->Mt)); }
void OnServiceStatus(BOOL disconnected, HRESULT hr)
{
    g_reports.push_back(StringPrintf("service(%d,0x%X)", disconnected, static_cast<unsigned>(hr)));
}

WORD FreePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

std::string Hex(const BYTE* data, size_t size)
{
    std::string out;
    for (size_t i = 0; i < size; i++) out += StringPrintf("%02x", data[i]);
    return out;
}

// The double as a child process: commands to its stdin, event lines from its stdout.
// Whether user "nobody" can reach and read the file and run python3 (not so in
// a test root that keeps other users out of every path).
bool OtherUserCanRun(const std::string& file)
{
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = setgid(65534) == 0 && setuid(65534) == 0 && access(file.c_str(), R_OK) == 0 &&
                  access("/usr/bin/python3", X_OK) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class CServiceDouble {
public:
    static std::string Script()
    {
        std::string here = __FILE__;
        return here.substr(0, here.rfind('/')) + "/uirpc_service_double.py";
    }

    CServiceDouble(WORD port, bool unprivileged = false)
    {
        // A double that died early must not end the test with SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        std::string script = Script();
        std::string portText = std::to_string(port);
        std::vector<std::string> args;
        if (unprivileged) args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        args.insert(args.end(), {"/usr/bin/python3", script, portText});
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        EXPECT_NE(WaitFor("listening", 10000), "");
    }
    ~CServiceDouble()
    {
        Send("quit");
        close(m_in);
        close(m_out);
        for (int i = 0; i < 50 && waitpid(m_pid, nullptr, WNOHANG) == 0; i++) usleep(20000);
        if (waitpid(m_pid, nullptr, WNOHANG) == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    void Send(const std::string& command)
    {
        std::string line = command + "\n";
        ssize_t n = write(m_in, line.data(), line.size());
        (void)n;
    }

    // Runs the message loop until a new line containing text arrives (returned)
    // or ms pass ("").
    std::string WaitFor(const std::string& text, int ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            PumpPendingMessages();
            while (m_next < m_lines.size()) {
                const std::string& line = m_lines[m_next++];
                if (line.find(text) != std::string::npos) return line;
            }
            if (std::chrono::steady_clock::now() >= deadline) return "";
            struct pollfd p = {m_out, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buf[4096];
                ssize_t n = read(m_out, buf, sizeof buf);
                if (n > 0) m_pending.append(buf, static_cast<size_t>(n));
                size_t nl;
                while ((nl = m_pending.find('\n')) != std::string::npos) {
                    m_lines.push_back(m_pending.substr(0, nl));
                    m_pending.erase(0, nl + 1);
                }
            }
        }
    }
    // Command, then the loop until the double has done it.
    void Do(const std::string& command)
    {
        Send(command);
        ASSERT_NE(WaitFor("done " + command.substr(0, command.find(' ')), 5000), "") << command;
    }
    // Every line seen so far containing text.
    int Count(const std::string& text) const
    {
        int n = 0;
        for (const std::string& l : m_lines) n += l.find(text) != std::string::npos;
        return n;
    }

private:
    pid_t m_pid = 0;
    int m_in = -1, m_out = -1;
    std::string m_pending;
    std::vector<std::string> m_lines;
    size_t m_next = 0;
};

class UIRPCClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_reports.clear();
        m_port = FreePort();
        m_client = CUIRPCClient::GetInstance();
        m_client->SetPort(m_port);
        ASSERT_EQ(m_client->Initialize(OnSignInStatus, OnRequestCompletion, OnEvent, OnServiceStatus), S_OK);
    }
    void TearDown() override
    {
        UIRPCClientModule::Uninitialize();
        PumpPendingMessages();
    }
    // Pumps the loop for ms, for what must not happen.
    void Settle(CServiceDouble& service, int ms) { service.WaitFor("\x01never", ms); }
    // Runs the loop until the report has come (true) or ms pass.
    bool WaitReported(CServiceDouble& service, const std::string& report, int ms)
    {
        for (int waited = 0; !Reported(report) && waited < ms; waited += 20) service.WaitFor("\x01never", 20);
        return Reported(report);
    }
    bool Reported(const std::string& report) const
    {
        for (const std::string& r : g_reports)
            if (r == report) return true;
        return false;
    }

    WORD m_port = 0;
    CUIRPCClient* m_client = nullptr;
};

TEST_F(UIRPCClientTest, SignInWaitsForTheServiceAndSendsTheLaterCredentials)
{
    EXPECT_EQ(m_client->SignIn("alice", "first-pw", "one.test"), E_PENDING);
    EXPECT_EQ(m_client->SignIn("bob", "second-pw", "two.test"), E_PENDING);
    PumpPendingMessages(); // nothing to send to yet

    CServiceDouble service(m_port);
    std::string signIn = service.WaitFor("pt=7 mt=0 ", 5000);
    EXPECT_NE(signIn.find("seq=1 cookie=0 user=bob password=second-pw domain=two.test"), std::string::npos) << signIn;
    Settle(service, 300);
    EXPECT_EQ(service.Count("pt=7 mt=0 "), 1);
    EXPECT_TRUE(WaitReported(service, "service(0,0x0)", 5000));
    EXPECT_EQ(m_client->GetConnectionState(), CUIRPCClient::CONN_CONNECTED);
    EXPECT_EQ(m_client->GetSignInProgress(), CUIRPCClient::SIGNIN_SENT);
}

TEST_F(UIRPCClientTest, CredentialsGoAgainAfterARefusalAndOnEveryNewConnection)
{
    CServiceDouble service(m_port);
    ASSERT_TRUE(WaitReported(service, "service(0,0x0)", 5000));
    m_client->SignIn("alice", "pw", "one.test");
    ASSERT_NE(service.WaitFor("pt=7 mt=0 ", 5000), "");

    // Refused: a new sign-in message sends the stored credentials again.
    service.Do("status 0 0x80820105");
    EXPECT_TRUE(WaitReported(service, "signin(0,0x80820105)", 5000));
    PostMessage(m_client->GetHwnd(), WM_UIRPCCLIENT_SIGN_IN, 0, 0);
    EXPECT_NE(service.WaitFor("pt=7 mt=0 ", 5000), "");

    // Signed in: nothing more on this connection...
    service.Do("status 1 0");
    EXPECT_TRUE(WaitReported(service, "signin(1,0x0)", 5000));
    PostMessage(m_client->GetHwnd(), WM_UIRPCCLIENT_SIGN_IN, 0, 0);
    Settle(service, 300);
    EXPECT_EQ(service.Count("pt=7 mt=0 "), 2);

    // ... until the next one.
    service.Do("close");
    ASSERT_NE(service.WaitFor("accepted", 5000), "");
    EXPECT_NE(service.WaitFor("pt=7 mt=0 ", 5000), "");
    EXPECT_TRUE(WaitReported(service, "service(1,0x0)", 5000));
}

// After a password change the server accepted, every later connection signs
// in with the new password; before any sign-in there is nothing to replace.
TEST_F(UIRPCClientTest, AReplacedPasswordGoesOnTheNextConnection)
{
    m_client->ReplacePassword("not-kept");
    CServiceDouble service(m_port);
    ASSERT_TRUE(WaitReported(service, "service(0,0x0)", 5000));
    Settle(service, 200);
    EXPECT_EQ(service.Count("pt=7 mt=0 "), 0);
    m_client->SignIn("alice", "old-pw", "one.test");
    ASSERT_NE(service.WaitFor("password=old-pw", 5000), "");
    service.Do("status 1 0");
    m_client->ReplacePassword("new-pw");
    Settle(service, 200);
    EXPECT_EQ(service.Count("pt=7 mt=0 "), 1); // nothing is sent for it
    service.Do("close");
    std::string signIn = service.WaitFor("pt=7 mt=0 ", 5000);
    EXPECT_NE(signIn.find("user=alice password=new-pw domain=one.test"), std::string::npos) << signIn;
}

TEST_F(UIRPCClientTest, WrapsRequestsAndDispatchesByMessageType)
{
    CServiceDouble service(m_port);
    ASSERT_TRUE(WaitReported(service, "service(0,0x0)", 5000));

    std::vector<uint8_t> wire = MakeWirePacket(PT_USER, 68, {});
    CNetData request;
    ASSERT_EQ(request.SetWire(wire.data(), static_cast<DWORD>(wire.size())), S_OK);
    ASSERT_EQ(m_client->SendServerRequest(&request), S_OK);
    std::string sent = service.WaitFor("pt=7 mt=3 ", 5000);
    EXPECT_NE(sent.find("cookie=0 result=0 inner_mt=68 inner_pt=2 inner_cookie=0 inner=" + Hex(wire.data(), wire.size())),
              std::string::npos)
        << sent;

    g_reports.clear();
    service.Do("answer 0x80810005 69 -");
    service.Do("event 82 " + Hex(WireBytes().str("x").b.data(), 5));
    service.Do("packet 9 -");
    service.Do("packet 2 00");        // a sign-in status without its GUID: dropped
    service.Do("packet 4 -");         // a wrapper without its fields: an empty inner packet
    WaitReported(service, "complete(0x0,0,0)", 5000);
    std::vector<std::string> expected = {"complete(0x80810005,2,69)", "event(2,82)", "complete(0x0,7,9)",
                                         "complete(0x0,0,0)"};
    EXPECT_EQ(g_reports, expected);
}

TEST_F(UIRPCClientTest, ListenerOfAnotherUserNeverGetsAByte)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    if (!OtherUserCanRun(CServiceDouble::Script())) GTEST_SKIP() << "another user cannot run the double here";
    m_client->SignIn("alice", "secret-pw", "one.test");
    CServiceDouble service(m_port, true);
    Settle(service, 2500); // two attempts at least
    EXPECT_EQ(service.Count("bytes"), 0);
    EXPECT_FALSE(Reported("service(0,0x0)"));
    EXPECT_EQ(m_client->GetConnectionState(), CUIRPCClient::CONN_CONNECTING);
}

// No service after the attempts of the first seconds: nothing of ours
// listening (refused, timed out, a listener of another user) is said as
// E_SOCKET_NOSERVER; a failure of the console's own attempt (no descriptor
// left) as it is, since the service may well be running.
TEST_F(UIRPCClientTest, AServiceAwayIsToldFromTheConsolesOwnFailure)
{
    const struct {
        int error;
        HRESULT reported;
    } cases[] = {{ECONNREFUSED, E_SOCKET_NOSERVER},
                 {ETIMEDOUT, E_SOCKET_NOSERVER},
                 {EACCES, E_SOCKET_NOSERVER},
                 {EMFILE, HRESULT_FROM_ERRNO(EMFILE)},
                 {ENFILE, HRESULT_FROM_ERRNO(ENFILE)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        UIRPCClientModule::Uninitialize();
        g_reports.clear();
        m_client = CUIRPCClient::GetInstance();
        m_client->SetPort(m_port);
        ASSERT_EQ(m_client->Initialize(OnSignInStatus, OnRequestCompletion, OnEvent, OnServiceStatus), S_OK);
        // The attempts' reports as the socket's thread posts them (the loop
        // is not run meanwhile, so its own attempts wait unread).
        for (int i = 0; i < UIRPC_ATTEMPTS_BEFORE_AWAY + 2; i++)
            m_client->OnMessage(WM_UIRPCCLIENT_CONNECT_FAILED, HResultToWParam(HRESULT_FROM_ERRNO(c.error)), 0);
        std::vector<std::string> expected = {
            StringPrintf("service(1,0x%X)", static_cast<unsigned>(c.reported))};
        EXPECT_EQ(g_reports, expected);
    }
}

} // namespace
