/*
 * Implements a loopback-TCP transport bridge for tests, registered under two names that share one
 * factory and one scenario predicate. Each bridge owns a message-only window. CVAsyncSelect
 * delivers socket readiness there as WM_TEST_BRIDGE_SELECT, and work that must not run inside the
 * caller (OnSent, delayed or requested endpoints, deletion) is posted there and done by OnMessage.
 * One side listens and accepts one connection, and the other connects. Send frames each chunk
 * behind a 4-byte little-endian length, and ReadChunks unframes it. m_socketLock guards the socket
 * against DetachSocket's swap, and g_windows lets RaiseTestBridgeEndpoints reach every live
 * bridge.
 */
#include "TestBridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <thread>

#include "BridgeRegistrar.h"
#include "VAsyncSelect.h"

TestBridgeScript g_bridgeScript;

namespace {

constexpr UINT WM_TEST_BRIDGE_SELECT = 1041;
constexpr UINT WM_TEST_BRIDGE_DELETE = 1042;
constexpr UINT WM_TEST_BRIDGE_LISTEN_READY = 1043;
constexpr UINT WM_TEST_BRIDGE_SENT = 1044;
constexpr UINT WM_TEST_BRIDGE_ENDPOINTS = 1045;

// Also taken by RaiseTestBridgeEndpoints, which may run on any thread, so the list never changes
// while it is being walked.
std::mutex g_windowsLock;
std::vector<HWND> g_windows; // of the live test bridges; guarded by g_windowsLock

// Connection types, peer info and GUID are ignored; if Construct fails, the bridge is deleted and
// *out is left unwritten.
HRESULT MakeTestBridge(CP2PTransportBridge** out, DWORD id, CP2PTransportBridgeEventSink* sink, EConnectionType,
                       EConnectionType, IPeerInfo*, const GUID*)
{
    CTestBridge* bridge = new CTestBridge(id, sink);
    HRESULT hr = bridge->Construct();
    if (FAILED(hr)) {
        delete bridge;
        return hr;
    }
    *out = bridge;
    return S_OK;
}

// The modifier is always 0, so a kind scores its registered base, and only the listener's type is
// read. "listener:N" compares that type's value with N after substr(9) drops the nine characters
// of the prefix; any rule other than "none" or that form accepts every pairing.
BOOL TestScenario(BOOL, EConnectionType listener, BOOL, BOOL, EConnectionType, BOOL, BOOL, BOOL, BOOL, int* modifier)
{
    *modifier = 0;
    const std::string& rule = g_bridgeScript.rule;
    if (rule == "none") return FALSE;
    if (rule.rfind("listener:", 0) == 0) return static_cast<DWORD>(listener) == std::stoul(rule.substr(9));
    return TRUE;
}

int Port(int s)
{
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len);
    return ntohs(sin.sin_port);
}

P2PENDPOINT LocalEndpoint(int s)
{
    P2PENDPOINT ep;
    ep.address = "127.0.0.1";
    ep.port = std::to_string(s >= 0 ? Port(s) : 9);
    return ep;
}

// The flush makes each line visible at once, even when stdout is a pipe or a file.
void Event(const char* format, DWORD id, const char* what)
{
    printf(format, id, what);
    fflush(stdout);
}

} // namespace

// Both names get the same factory and predicate, with bases 75 and 20; a repeated name makes
// RegisterBridge fail, and the first failure is what is returned.
HRESULT RegisterTestBridges()
{
    CP2PBridgeRegistrar* registrar = CP2PBridgeRegistrar::GetInstance();
    HRESULT hr = registrar->RegisterBridge("r302", MakeTestBridge, TestScenario, 75);
    if (SUCCEEDED(hr)) hr = registrar->RegisterBridge("r303", MakeTestBridge, TestScenario, 20);
    return hr;
}

// Posted rather than called, so each bridge raises the event on its own window; wParam 0 asks for
// the made-up endpoint instead of the bridge's own.
void RaiseTestBridgeEndpoints()
{
    std::lock_guard<std::mutex> lock(g_windowsLock);
    for (HWND hwnd : g_windows) PostMessage(hwnd, WM_TEST_BRIDGE_ENDPOINTS, 0, 0);
}

// The window leaves the shared list before the sockets close. exchange(-1) takes the socket
// atomically, so a socket that DetachSocket already took is not closed here; async selection is
// cancelled before each close.
CTestBridge::~CTestBridge()
{
    {
        std::lock_guard<std::mutex> lock(g_windowsLock);
        g_windows.erase(std::remove(g_windows.begin(), g_windows.end(), m_registered), g_windows.end());
    }
    int s = m_socket.exchange(-1);
    if (s >= 0) {
        CVAsyncSelect(s, 0, 0, 0);
        close(s);
    }
    if (m_listen >= 0) {
        CVAsyncSelect(m_listen, 0, 0, 0);
        close(m_listen);
    }
}

HRESULT CTestBridge::Construct()
{
    HRESULT hr = CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
    if (FAILED(hr)) return hr;
    m_registered = m_hWnd;
    std::lock_guard<std::mutex> lock(g_windowsLock);
    g_windows.push_back(m_hWnd);
    return S_OK;
}

// Repeated calls do nothing. The sink is dropped now so that no callback follows, but deletion is
// posted: messages already queued still reach a live object, see m_closed or no sink, and return.
void CTestBridge::Close()
{
    if (m_closed) return;
    m_closed = true;
    m_pSink = nullptr;
    Event("bridge %u %s\n", m_bridgeId, "closed");
    PostMessage(m_hWnd, WM_TEST_BRIDGE_DELETE, 0, 0);
}

HRESULT CTestBridge::GetBridgeInfo(P2PBRIDGEINFO* info)
{
    if (!info) return E_POINTER;
    DWORD fIPv6 = info->fIPv6;
    *info = P2PBRIDGEINFO{m_bridgeId, fIPv6, P2P_BRIDGE_KIND_DIRECT, P2P_BRIDGE_TYPE_TCP, 75, 1400, 5600, 200, 0};
    return S_OK;
}

// The lock is held for the whole write, so DetachSocket cannot take the socket mid-frame. A
// 300-byte chunk goes out as 2C 01 00 00 followed by its bytes. OnSent comes later from OnMessage,
// never inside Send.
HRESULT CTestBridge::Send(const BYTE* chunk, size_t length, DWORD blobId)
{
    std::unique_lock<std::mutex> lock(m_socketLock);
    int s = m_socket.load();
    if (s < 0 || m_state != eBridgeConnected) return E_FAIL;
    std::vector<BYTE> frame(4 + length);
    DWORD n = static_cast<DWORD>(length);
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<BYTE>(n >> (8 * i));
    memcpy(frame.data() + 4, chunk, length);
    // Loopback takes it at once; a full buffer is waited for, briefly.
    size_t done = 0;
    // A round that writes nothing waits up to 10 ms for room, so with at most 500 rounds a stalled
    // peer fails after about 5 s.
    for (int rounds = 0; done < frame.size() && rounds < 500; ++rounds) {
        ssize_t w = send(s, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            return E_FAIL;
        } else {
            pollfd p{s, POLLOUT, 0};
            poll(&p, 1, 10);
        }
    }
    lock.unlock();
    if (done < frame.size()) return E_FAIL;
    m_sent.emplace_back(std::vector<BYTE>(chunk, chunk + length), blobId);
    PostMessage(m_hWnd, WM_TEST_BRIDGE_SENT, 0, 0);
    return S_OK;
}

// Runs under the lock, so it cannot swap the socket in the middle of a Send or a read. Cancelling
// selection stops SELECT messages for a descriptor the caller now owns; -1 means there was no
// connection.
int CTestBridge::DetachSocket(int* socketType)
{
    std::lock_guard<std::mutex> lock(m_socketLock);
    int s = m_socket.exchange(-1);
    if (s < 0) return -1;
    CVAsyncSelect(s, 0, 0, 0);
    if (socketType) *socketType = 1;
    return s;
}

// Port 0 lets the kernel pick a free loopback port, which Port reads back. A listenDelayMs of 0
// posts readiness at once, a positive value posts it from a detached thread after that delay, and
// a negative value never posts it.
HRESULT CTestBridge::P2PListen(DWORD contextLow, DWORD contextHigh, BOOL)
{
    m_contextLow = contextLow;
    m_contextHigh = contextHigh;
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(m_listen, 4) != 0)
        return E_FAIL;
    CVAsyncSelect(m_listen, m_hWnd, WM_TEST_BRIDGE_SELECT, FD_ACCEPT);
    P2PENDPOINT ep;
    ep.address = "127.0.0.1";
    ep.port = std::to_string(Port(m_listen));
    m_listening = {ep};
    Event("bridge %u %s\n", m_bridgeId, "listens");
    int delay = g_bridgeScript.listenDelayMs;
    if (delay == 0) {
        PostMessage(m_hWnd, WM_TEST_BRIDGE_LISTEN_READY, 0, 0);
    } else if (delay > 0) {
        HWND hwnd = m_hWnd;
        std::thread([hwnd, delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            PostMessage(hwnd, WM_TEST_BRIDGE_LISTEN_READY, 0, 0);
        }).detach();
    }
    return S_OK;
}

// Only the first endpoint is tried, and EINPROGRESS counts as success: the result arrives later as
// FD_CONNECT. Without lateEndpoints, the local endpoint with the socket's real port goes straight
// into *connecting.
HRESULT CTestBridge::Connect(const P2PEndpointList& peerListening, P2PEndpointList* connecting)
{
    if (peerListening.empty()) return E_INVALIDARG;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return E_FAIL;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(std::stoi(peerListening[0].port)));
    inet_pton(AF_INET, peerListening[0].address.c_str(), &sin.sin_addr);
    // Late endpoints are queued ahead of the connection's readiness, so that
    // they go out before the bridge can become the default one.
    if (g_bridgeScript.lateEndpoints) PostMessage(m_hWnd, WM_TEST_BRIDGE_ENDPOINTS, 1, 0);
    CVAsyncSelect(s, m_hWnd, WM_TEST_BRIDGE_SELECT, FD_CONNECT | FD_READ | FD_CLOSE);
    if (connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 && errno != EINPROGRESS) {
        CVAsyncSelect(s, 0, 0, 0);
        close(s);
        return E_FAIL;
    }
    m_socket = s;
    m_state = eBridgeConnecting;
    Event("bridge %u %s\n", m_bridgeId, "connects");
    if (!g_bridgeScript.lateEndpoints && connecting)
        connecting->push_back(LocalEndpoint(s));
    return S_OK;
}

HRESULT CTestBridge::PunctureHolesToUpdatedConnectingEndPoints(const P2PEndpointList& connecting, WORD)
{
    for (const P2PENDPOINT& ep : connecting) {
        std::string what = "peer endpoint " + ep.address + ":" + ep.port;
        Event("bridge %u %s\n", m_bridgeId, what.c_str());
    }
    return S_OK;
}

LRESULT CTestBridge::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_TEST_BRIDGE_SELECT:
        OnSocketEvent(static_cast<SOCKET>(wParam), WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam));
        break;
    case WM_TEST_BRIDGE_LISTEN_READY:
        OnListenReady();
        break;
    case WM_TEST_BRIDGE_SENT:
        // Handles one queued chunk per message, oldest first, matching Send's one post per
        // success; after Close, the chunk is dropped unreported.
        if (!m_sent.empty()) {
            auto [chunk, blobId] = std::move(m_sent.front());
            m_sent.pop_front();
            if (m_pSink) m_pSink->OnSent(S_OK, m_bridgeId, chunk.data(), chunk.size(), blobId);
        }
        break;
    case WM_TEST_BRIDGE_ENDPOINTS:
        if (m_pSink && !m_closed) {
            // wParam 1: its own endpoints, late; 0: a made-up new one, port 9.
            P2PENDPOINT ep = LocalEndpoint(wParam ? m_socket.load() : -1);
            Event("bridge %u %s\n", m_bridgeId, "raises endpoints");
            m_pSink->OnConnectingEndpoints({ep}, 0);
        }
        break;
    case WM_TEST_BRIDGE_DELETE:
        delete this;
        break;
    default:
        break;
    }
    return 0;
}

void CTestBridge::OnListenReady()
{
    if (m_closed || !m_pSink) return;
    m_pSink->OnListening(m_listening, m_contextLow, m_contextHigh);
}

void CTestBridge::OnSocketEvent(SOCKET s, WORD event, WORD error)
{
    if (m_closed) return;
    // Only one connection is kept: an accept while a socket is already set closes the new one at
    // once.
    if (s == m_listen && event == FD_ACCEPT) {
        int c = accept(m_listen, nullptr, nullptr);
        if (c < 0 || m_socket.load() >= 0) {
            if (c >= 0) close(c);
            return;
        }
        m_socket = c;
        CVAsyncSelect(c, m_hWnd, WM_TEST_BRIDGE_SELECT, FD_READ | FD_CLOSE);
        OnConnected();
        return;
    }
    if (s != m_socket.load()) return;
    switch (event) {
    case FD_CONNECT:
        if (error) {
            ReportState(eBridgeConnectFailed, E_FAIL);
            return;
        }
        OnConnected();
        break;
    case FD_READ:
        ReadChunks();
        break;
    case FD_CLOSE:
        // Data that came with the close is delivered before Disconnected is reported.
        ReadChunks();
        ReportState(eBridgeDisconnected, S_OK);
        break;
    default:
        break;
    }
}

void CTestBridge::OnConnected()
{
    if (g_bridgeScript.failConnect) {
        ReportState(eBridgeConnectFailed, E_FAIL);
        return;
    }
    ReportState(eBridgeConnected, S_OK);
}

// Drains all readable bytes under the lock, then parses outside it so that sink callbacks run
// without m_socketLock held, stopping once a callback has closed the bridge. If m_in holds 05 00
// 00 00 and 3 more bytes, it waits; with 5, it yields one chunk and erases 9 bytes.
void CTestBridge::ReadChunks()
{
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        int s = m_socket.load();
        if (s < 0) return;
        BYTE buffer[8192];
        for (;;) {
            ssize_t r = recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
            if (r <= 0) break;
            m_in.insert(m_in.end(), buffer, buffer + r);
        }
    }
    while (m_in.size() >= 4 && !m_closed) {
        // The top byte is widened to DWORD first, so a value of 0x80 or more is not shifted into
        // an int's sign bit.
        DWORD n = m_in[0] | (m_in[1] << 8) | (m_in[2] << 16) | (static_cast<DWORD>(m_in[3]) << 24);
        if (m_in.size() < 4 + n) break;
        std::vector<BYTE> chunk(m_in.begin() + 4, m_in.begin() + 4 + n);
        m_in.erase(m_in.begin(), m_in.begin() + 4 + n);
        if (m_pSink) m_pSink->OnReceived(S_OK, m_bridgeId, chunk.data(), chunk.size(), 0);
    }
}

void CTestBridge::ReportState(EBridgeState state, HRESULT hr)
{
    m_state = state;
    // Indexed by the state's numeric value, so the names must follow EBridgeState's order.
    static const char* names[] = {"idle", "connecting", "connected", "failed", "disconnected"};
    Event("bridge %u %s\n", m_bridgeId, names[state]);
    if (m_pSink) m_pSink->OnTransportBridgeStateChange(m_bridgeId, state, hr, 0);
}
