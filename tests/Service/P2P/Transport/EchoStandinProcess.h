// The echo-server stand-in (tests/standin/echo_standin.py) as a child process
// of a test, inside a network namespace of the test's own: the two servers
// listen on 127.0.0.1:7001 (primary) and 127.0.0.2:7001 (test server), so the
// fixed port never meets another test's. Also the message pump the echo client
// and the port mappers need.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Window.h"

extern char** environ;

namespace echotest {

inline uint64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Runs the message loop until done() or timeoutMs passed; true when done.
inline bool PumpUntil(const std::function<bool()>& done, uint64_t timeoutMs)
{
    uint64_t end = NowMs() + timeoutMs;
    for (;;) {
        PumpPendingMessages();
        if (done()) return true;
        if (NowMs() >= end) return false;
        usleep(2000);
    }
}

inline void PumpFor(uint64_t ms)
{
    PumpUntil([] { return false; }, ms);
}

inline bool Spawn(const std::vector<std::string>& args, pid_t* pid, int stdoutFd = -1)
{
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    int rc = posix_spawnp(pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
}

inline bool Run(const std::vector<std::string>& args)
{
    pid_t pid;
    if (!Spawn(args, &pid)) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Moves this process into a fresh network namespace with loopback up (once);
// false when that cannot be done here (not root).
inline bool EnterPrivateNetwork()
{
    static int state = 0; // 0 not tried, 1 inside, -1 impossible
    if (state == 0) state = (unshare(CLONE_NEWNET) == 0 && Run({"ip", "link", "set", "lo", "up"})) ? 1 : -1;
    return state == 1;
}

class CEchoStandin {
public:
    CEchoStandin() = default;
    ~CEchoStandin() { Stop(); }

    // Starts the stand-in with extra options; true once it listens.
    bool Start(const std::vector<std::string>& extra = {})
    {
        Stop();
        int fds[2];
        if (pipe(fds) != 0) return false;
        std::vector<std::string> args = {"/usr/bin/python3", CV_ECHO_STANDIN, "--primary", "127.0.0.1:7001",
                                         "--test", "127.0.0.2:7001"};
        args.insert(args.end(), extra.begin(), extra.end());
        bool ok = Spawn(args, &m_pid, fds[1]);
        close(fds[1]);
        m_fd = fds[0];
        if (!ok) {
            m_pid = -1;
            return false;
        }
        fcntl(m_fd, F_SETFL, O_NONBLOCK);
        uint64_t end = NowMs() + 20000;
        while (NowMs() < end) {
            Read();
            if (m_text.find("ready") != std::string::npos) return true;
            pollfd p{m_fd, POLLIN, 0};
            poll(&p, 1, 100);
        }
        return false;
    }

    void Stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
        m_text.clear();
    }

    // The request lines logged so far ("req udp primary 1 TXID ADDR:PORT").
    std::vector<std::string> Requests()
    {
        Read();
        std::vector<std::string> out;
        std::istringstream in(m_text);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("req ", 0) == 0) out.push_back(line);
        return out;
    }
    // Requests whose line starts with prefix (e.g. "req udp test 1").
    size_t Count(const std::string& prefix)
    {
        size_t n = 0;
        for (auto& line : Requests())
            if (line.rfind(prefix, 0) == 0) ++n;
        return n;
    }

private:
    void Read()
    {
        char buf[4096];
        ssize_t n;
        while (m_fd >= 0 && (n = read(m_fd, buf, sizeof buf)) > 0) m_text.append(buf, static_cast<size_t>(n));
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_text;
};

} // namespace echotest
