// Helpers of the socket tests: loopback listeners on free ports, Feature.ini
// values for one test, and a recorder of a device's upcalls.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FeatureScope.h"
#include "FeatureSettings.h"

namespace nettest {

using namespace std::chrono_literals;

// A TCP listener on a loopback address (127.0.0.1 unless told) with a port of the
// system's choice.
class Listener {
public:
    explicit Listener(const char* address = "127.0.0.1")
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, address, &sa.sin_addr);
        bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(m_fd, 16);
        socklen_t len = sizeof sa;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
        m_port = ntohs(sa.sin_port);
    }
    ~Listener()
    {
        if (m_fd >= 0) close(m_fd);
    }
    in_port_t Port() const { return m_port; }
    // The next connection, or -1 after timeoutMs.
    int Accept(int timeoutMs = 5000)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return -1;
        return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_fd = -1;
    in_port_t m_port = 0;
};

// A port on which nobody listens (bound, then closed).
inline in_port_t ClosedPort()
{
    Listener l;
    return l.Port();
}

// Two UDP sockets on 127.0.0.1 connected to each other.
inline void UdpPair(int* a, int* b)
{
    int fd[2];
    sockaddr_in sa[2]{};
    for (int i = 0; i < 2; ++i) {
        fd[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sa[i].sin_family = AF_INET;
        sa[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd[i], reinterpret_cast<sockaddr*>(&sa[i]), sizeof sa[i]);
        socklen_t len = sizeof sa[i];
        getsockname(fd[i], reinterpret_cast<sockaddr*>(&sa[i]), &len);
    }
    connect(fd[0], reinterpret_cast<sockaddr*>(&sa[1]), sizeof sa[1]);
    connect(fd[1], reinterpret_cast<sockaddr*>(&sa[0]), sizeof sa[0]);
    *a = fd[0];
    *b = fd[1];
}

// Reads exactly n bytes from a blocking socket, or fewer on end or time-out.
inline std::string ReadN(int fd, size_t n, int timeoutMs = 5000)
{
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) != 1) break;
        char buf[65536];
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

inline void WriteAll(int fd, const std::string& s) { (void)!send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Records upcalls of a device or link; shared by the test and the object.
struct Events {
    std::mutex m;
    std::condition_variable cv;
    int connects = 0;
    int closes = 0;
    std::string received;
    std::vector<std::string> packets; // for links: "pt/mt" of each packet

    void Note(const std::function<void()>& f)
    {
        {
            std::lock_guard<std::mutex> g(m);
            f();
        }
        cv.notify_all();
    }
    bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds t = 5000ms)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, t, pred);
    }
    // The close count now, for a test that checks no close came while the
    // object's thread may still report one.
    int Closes()
    {
        std::lock_guard<std::mutex> g(m);
        return closes;
    }
    bool WaitClosed(std::chrono::milliseconds t = 5000ms)
    {
        return WaitFor([this] { return closes > 0; }, t);
    }
    bool WaitReceived(size_t n, std::chrono::milliseconds t = 5000ms)
    {
        return WaitFor([&] { return received.size() >= n; }, t);
    }
};

} // namespace nettest
