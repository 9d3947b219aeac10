// Daemons that end-to-end tests start on loopback: each in its own process group
// with a temporary folder for its configuration and output, on a free port, and
// stopped (its group, by id) when the test is done.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NetTestUtil.h"

extern char** environ;

namespace nettest {

inline bool Exists(const char* path) { return access(path, X_OK) == 0; }

// One daemon (a proxy server, openssl s_server) in the foreground, in its own process group, stopped (the
// group, by its id) when the object goes.
class Daemon {
public:
    // address: where the daemon listens (a loopback address), for the readiness check.
    explicit Daemon(const char* address = "127.0.0.1") : m_address(address)
    {
        char tmpl[] = "/tmp/cvnet-proxy-XXXXXX";
        m_dir = mkdtemp(tmpl);
        m_port = ClosedPort();
    }
    ~Daemon()
    {
        if (m_pid > 0) {
            kill(-m_pid, SIGTERM);
            for (int i = 0; i < 50; ++i) {
                if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                    m_pid = 0;
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
            if (m_pid > 0) {
                kill(-m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
        for (int fd : m_stdin)
            if (fd >= 0) close(fd);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    const std::string& Dir() const { return m_dir; }
    in_port_t Port() const { return m_port; }
    void Write(const std::string& name, const std::string& text)
    {
        std::ofstream(m_dir + "/" + name) << text;
    }
    // Starts argv and waits until the port accepts connections. With keepStdin
    // its standard input is a pipe kept open (and empty) until the daemon stops.
    bool Start(std::vector<std::string> argv, bool keepStdin = false)
    {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string out = m_dir + "/daemon.out";
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (keepStdin && pipe2(m_stdin, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&fa, m_stdin[0], 0);
        int rc = posix_spawnp(&m_pid, args[0], &fa, &attr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            m_pid = 0;
            return false;
        }
        for (int i = 0; i < 100; ++i) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(m_port);
            inet_pton(AF_INET, m_address.c_str(), &sa.sin_addr);
            bool up = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
            close(s);
            if (up) return true;
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = 0;
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::string Output() const
    {
        std::ifstream f(m_dir + "/daemon.out");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

private:
    std::string m_address;
    std::string m_dir;
    in_port_t m_port = 0;
    pid_t m_pid = 0;
    int m_stdin[2] = {-1, -1};
};

} // namespace nettest
