// A loopback HTTP server on a free port for the external-address tests: answers
// each connection with canned bytes (optionally in two segments, or not at all) and
// counts the connections. Bounded: every wait has a time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "LoopbackListener.h"

class CTestHttpServer {
public:
    CTestHttpServer()
    {
        uint16_t port = 0;
        m_fd = ListenOnLoopback(8, &port);
        m_port = port;
        m_thread = std::thread([this] { Run(); });
    }
    ~CTestHttpServer()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }

    // What each connection gets; a non-empty second part is sent 200 ms later.
    void SetAnswer(const std::string& first, const std::string& second = std::string(), bool silent = false)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_first = first;
        m_second = second;
        m_silent = silent;
    }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(m_port); }
    int Connections() const { return m_connections.load(); }
    std::string LastRequest() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lastRequest;
    }

private:
    void Run()
    {
        while (!m_stop) {
            pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0)
                continue;
            m_connections++;
            std::string request;
            char buffer[1024];
            for (int i = 0; i < 40 && request.find("\r\n\r\n") == std::string::npos; i++) {
                pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 50) > 0) {
                    ssize_t n = recv(c, buffer, sizeof buffer, 0);
                    if (n <= 0)
                        break;
                    request.append(buffer, static_cast<size_t>(n));
                }
            }
            std::string first, second;
            bool silent;
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_lastRequest = request;
                first = m_first;
                second = m_second;
                silent = m_silent;
            }
            if (silent) {
                for (int i = 0; i < 12 && !m_stop; i++) // holds the connection open, answers nothing
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            } else {
                send(c, first.data(), first.size(), MSG_NOSIGNAL);
                if (!second.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    send(c, second.data(), second.size(), MSG_NOSIGNAL);
                }
            }
            close(c);
        }
    }

    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_lock; // the answer is set by the test while the server thread runs
    std::string m_first, m_second, m_lastRequest;
    bool m_silent = false;
    std::thread m_thread;
};
