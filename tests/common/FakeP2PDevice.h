// A stand-in P2P device for direct-tunnel tests and benchmarks: it hands its
// tunnel a socket from the caller's source (one end of a loopback TCP
// connection, type 1, or of a connected loopback UDP pair, type 2), and leaves
// Connect to the caller's function.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "IP2PDevice.h"

// Two connected loopback sockets of one kind; each end is taken once.
class LoopbackSocketPair {
public:
    explicit LoopbackSocketPair(int type) : m_type(type)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (type == 1) {
            int l = socket(AF_INET, SOCK_STREAM, 0);
            bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
            listen(l, 1);
            getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
            m_fds[0] = socket(AF_INET, SOCK_STREAM, 0);
            connect(m_fds[0], reinterpret_cast<sockaddr*>(&a), sizeof a);
            m_fds[1] = accept(l, nullptr, nullptr);
            close(l);
            return;
        }
        sockaddr_in b = a;
        m_fds[0] = socket(AF_INET, SOCK_DGRAM, 0);
        m_fds[1] = socket(AF_INET, SOCK_DGRAM, 0);
        bind(m_fds[0], reinterpret_cast<sockaddr*>(&a), sizeof a);
        bind(m_fds[1], reinterpret_cast<sockaddr*>(&b), sizeof b);
        getsockname(m_fds[0], reinterpret_cast<sockaddr*>(&a), &n);
        n = sizeof b;
        getsockname(m_fds[1], reinterpret_cast<sockaddr*>(&b), &n);
        connect(m_fds[0], reinterpret_cast<sockaddr*>(&b), sizeof b);
        connect(m_fds[1], reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~LoopbackSocketPair()
    {
        for (int fd : m_fds)
            if (fd >= 0) close(fd);
    }
    LoopbackSocketPair(const LoopbackSocketPair&) = delete;
    LoopbackSocketPair& operator=(const LoopbackSocketPair&) = delete;

    int Type() const { return m_type; }
    // The end for side 0 or 1 without taking it (-1 once taken).
    int Peek(int side) const { return m_fds[side]; }
    // The end for side 0 or 1, or -1 once taken.
    int Take(int side)
    {
        int fd = m_fds[side];
        m_fds[side] = -1;
        return fd;
    }

private:
    int m_type;
    int m_fds[2] = {-1, -1};
};

class FakeP2PDevice final : public IP2PDevice {
public:
    // The socket a device hands out: its fd and P2P_SOCKET_TYPE, or -1.
    typedef std::function<SOCKET(int& type)> SocketSource;

    // Holds a reference on its callback until Close; connect runs for Connect,
    // onClose (if any) for each Close.
    FakeP2PDevice(IP2PDeviceCallback* callback, SocketSource socket, std::function<void()> connect,
                  std::function<void()> onClose = nullptr)
        : m_callback(callback), m_socket(std::move(socket)), m_connect(std::move(connect)),
          m_onClose(std::move(onClose))
    {
        callback->AddRef();
    }
    // The side's end of a pair (taken once), or none with noSocket.
    static SocketSource FromPair(LoopbackSocketPair* pair, int side, bool noSocket = false)
    {
        return [pair, side, noSocket](int& type) -> SOCKET {
            type = pair->Type();
            if (noSocket) return INVALID_SOCKET;
            int fd = pair->Take(side);
            return fd < 0 ? INVALID_SOCKET : fd;
        };
    }

    HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        ULONG r = --m_refs;
        if (r == 0) delete this;
        return r;
    }
    HRESULT Connect() override
    {
        if (m_connect) m_connect();
        return S_OK;
    }
    void OnUUNMessage(BYTE* text, DWORD length) override
    {
        std::lock_guard<std::mutex> g(m_textsLock);
        m_texts.emplace_back(reinterpret_cast<const char*>(text), length);
    }
    SOCKET GetSocketHandle(int& type) override { return m_socket(type); }
    void Close() override
    {
        m_closes++;
        if (IP2PDeviceCallback* c = m_callback.exchange(nullptr)) c->Release();
        if (m_onClose) m_onClose();
    }

    // The callback with a reference for the caller, or NULL after Close.
    IP2PDeviceCallback* TakeCallback()
    {
        IP2PDeviceCallback* c = m_callback.load();
        if (c) c->AddRef();
        return c;
    }
    int Closes() const { return m_closes.load(); }
    // The KSIP texts the tunnel handed over, in order.
    std::vector<std::string> Texts()
    {
        std::lock_guard<std::mutex> g(m_textsLock);
        return m_texts;
    }

private:
    ~FakeP2PDevice()
    {
        if (IP2PDeviceCallback* c = m_callback.exchange(nullptr)) c->Release();
    }

    std::atomic<ULONG> m_refs{1};
    std::atomic<IP2PDeviceCallback*> m_callback;
    SocketSource m_socket;
    std::function<void()> m_connect;
    std::function<void()> m_onClose;
    std::atomic<int> m_closes{0};
    std::mutex m_textsLock; // guards m_texts
    std::vector<std::string> m_texts;
};
