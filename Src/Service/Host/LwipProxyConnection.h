// CLwipProxyConnection: one relay of a TCP mapping. It joins a connection a
// local program made to the mapping's loopback port (the host socket) with a
// connection through the user-mode stack to the mapping's remote address and
// port, and moves bytes both ways in blocks of at most 4096 until either side
// closes or fails. Owned by its CTcpMappingProxyServer, which starts it on an
// accepted connection and frees it once its relay thread has ended.
//
// The relay thread waits on each side in turn for at most about 10 ms while
// nothing moves, so an idle relay costs next to no CPU; when a side cannot
// take more (a full send buffer) it waits for that side to become writable and
// goes on, so a bulk transfer is never cut there.
//
// Threads: Start and the destructor on the server thread (or the owner's
// Uninitialize); the relay on its own joinable thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>

#include "Result.h"
#include "Types.h"

constexpr DWORD LWIP_RELAY_BLOCK = 4096;
constexpr int LWIP_RELAY_WAIT_MS = 10;

class CLwipProxyConnection {
public:
    CLwipProxyConnection() = default;
    // Stops the relay (its waits end within one wait), joins its thread and
    // closes the host socket.
    ~CLwipProxyConnection();
    CLwipProxyConnection(const CLwipProxyConnection&) = delete;
    CLwipProxyConnection& operator=(const CLwipProxyConnection&) = delete;

    // Takes over hostSocket (a connected kernel socket) and starts the relay to
    // remoteAddress:remotePort. E_INVALIDARG for socket -1, an empty address or
    // port 0 (the socket stays the caller's); HRESULT_FROM_PTHREAD when the
    // thread does not start (the socket stays the caller's).
    HRESULT Start(int hostSocket, const std::string& remoteAddress, u_short remotePort);
    // Clear once the relay thread has ended.
    bool IsRunning() const { return m_running.load(std::memory_order_acquire); }

private:
    static void* ProxyThread(void* arg);
    void _Relay();
    void _RelayLoop(int stackSocket);

    bool m_started = false;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop{false}; // set by the destructor
    pthread_t m_thread{};
    // Closed by the destructor only, after the join, so that its number is
    // never reused while the relay may still use it.
    int m_hostSocket = -1;
    std::string m_remoteAddress;
    u_short m_remotePort = 0;
};
