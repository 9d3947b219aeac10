/*
 * Runs NAT detection as a phase machine driven by window messages and one step timer. Initialize
 * starts an asynchronous name lookup. Its completion finds the local address and sends the first
 * echo request; from then on every timer expiry or socket readiness enters ProcessNATDetection,
 * which advances through the phases until ePhaseDone or ePhaseFailed. Each request is resent on
 * the schedule in g_waits, and a failed phase restarts from the first request at most twice.
 * Results stay in the members until Shutdown resets them.
 */
#include "EchoClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "EchoPacket.h"
#include "FeatureSettings.h"
#include "P2PClock.h"
#include "P2PTrace.h"
#include "TraceLog.h"
#include "VAsyncSelect.h"

namespace {

constexpr UINT ECHO_STEP_TIMER = 3;
constexpr WORD ECHO_DISCARD_PORT = 9;
// Datagrams one step reads at most before it lets other messages run.
constexpr int MAX_READS_PER_STEP = 64;

// Detection phases; 4 and 12 to 17 are not used.
enum : DWORD {
    ePhaseIdle = 0,
    ePhaseLookup = 1,
    ePhaseWaitPrimary = 2,
    ePhaseCheckDirect = 3,
    ePhaseAskTest = 5,
    ePhaseWaitTest = 6,
    ePhaseAskSymA = 7,
    ePhaseWaitSymA = 8,
    ePhaseAskSymB = 9,
    ePhaseWaitSymB = 10,
    ePhaseNotSymmetric = 11,
    ePhaseDone = 18,
    ePhaseFailed = 19,
};

// g_waits is the live table read by Wait; kDefaultWaits only serves to restore it.
const DWORD kDefaultWaits[ECHO_WAIT_COUNT] = {200, 400, 800, 1600, 3200, 6400};
DWORD g_waits[ECHO_WAIT_COUNT] = {200, 400, 800, 1600, 3200, 6400};

// The address is taken as already in network byte order; only the port is converted here.
sockaddr_in AnyIPv4(DWORD address, WORD port)
{
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = address;
    sin.sin_port = htons(port);
    return sin;
}

} // namespace

void CEchoClient::SetWaitTableForTest(const DWORD* waits)
{
    // Copies exactly ECHO_WAIT_COUNT entries, so a non-null table must hold at least six.
    memcpy(g_waits, waits ? waits : kDefaultWaits, sizeof g_waits);
}

CEchoClient::CEchoClient() { Reset(); }

CEchoClient::~CEchoClient()
{
    if (m_pNotify) m_pNotify->Release();
    m_pNotify = nullptr;
    DestroyMsgrWindow();
    Shutdown();
    P2PKillAllTimers(this);
}

// Only forgets handles and results without closing anything, which is why Shutdown closes the
// sockets before calling this.
void CEchoClient::Reset()
{
    m_primarySock = m_symSockA = m_symSockB = m_discardSock = -1;
    memset(&m_primaryAddr, 0, sizeof m_primaryAddr);
    memset(&m_testAddr, 0, sizeof m_testAddr);
    m_localAddress = m_publicAddress = 0;
    m_publicPort = 0;
    m_retryIndex = 0;
    m_restarts = 0;
    m_phase = ePhaseIdle;
    m_fActive = m_fReady = FALSE;
    m_symPort1 = m_symPort2 = 0;
    m_fSequentialSymmetric = FALSE;
    m_state = ECHO_STATE_IDLE;
    m_udpNatType = m_tcpNatType = eUnknown;
}

HRESULT CEchoClient::Initialize(UINT uNotifyMsg, IUnknown* pNotify, const char* pszServer, WORD usPort)
{
    // Once the local address is known a second call changes nothing, not even the notify target.
    if (m_fReady) return S_OK;
    if (!pszServer || !*pszServer || usPort == 0) return E_INVALIDARG;
    m_uNotifyMsg = uNotifyMsg;
    // The previous target is released only when a different one replaces it.
    if (m_pNotify && m_pNotify != pNotify) m_pNotify->Release();
    m_pNotify = pNotify;
    // The address stays 0 until the lookup resolves; only the port is known now.
    m_primaryAddr = AnyIPv4(0, usPort);

    HRESULT hr = S_OK;
    // The window is made once and kept; it receives the lookup completion and every socket
    // readiness message.
    if (!m_hWnd)
        hr = CreateMsgrWindowDefaultClass(nullptr, 0, "EchoPortManagerWnd", 0x80000000, 0, 0, 0, 0, HWND_MESSAGE,
                                          nullptr);
    if (SUCCEEDED(hr)) {
        m_state = ECHO_STATE_RUNNING;
        m_phase = ePhaseLookup;
        m_serverName = pszServer;
        hr = m_lookup.Start(pszServer, m_hWnd, WM_ECHO_DNS_COMPLETE);
    }
    if (FAILED(hr)) {
        g_TraceLog.TraceW(TRACE_CAT_ALL, "NAT detection: cannot start (0x%x)", static_cast<unsigned>(hr));
        m_state = ECHO_STATE_FAILED;
        m_phase = ePhaseFailed;
        // Shutdown ends in Reset, so the failed state set just above goes back to idle before hr
        // is returned.
        Shutdown();
    }
    return hr;
}

HRESULT CEchoClient::Shutdown()
{
    m_fReady = FALSE;
    CloseSocket(&m_discardSock);
    CloseSocket(&m_primarySock);
    CloseProbeSockets();
    KillStepTimer();
    Reset();
    return S_OK;
}

HRESULT CEchoClient::GetState(DWORD* pState) const
{
    if (!pState) return E_INVALIDARG;
    *pState = m_state;
    return S_OK;
}

LRESULT CEchoClient::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    SOCKET sock = static_cast<SOCKET>(wParam);
    switch (message) {
    case WM_ECHO_NATDETECT_SELECT:
        // Readiness of a socket closed since (or of its number, now someone
        // else's) is stale.
        if (!m_sockets.Owns(sock) || sock == m_discardSock) break;
        // Readiness reuses the timer path with lParam as context, so it also needs m_fActive and
        // counts as an expiry only when lParam is 0.
        OnTimer(ECHO_STEP_TIMER, 0, static_cast<DWORD>(lParam));
        break;
    case WM_ECHO_DISCARD_SELECT:
        if (sock == m_discardSock && m_sockets.Owns(sock)) DrainDiscardSocket();
        break;
    case WM_ECHO_DNS_COMPLETE:
        // A completion arriving after the phase has moved on, as after Shutdown, is ignored.
        if (m_phase == ePhaseLookup) OnServerNameResolved(m_lookup.GetResult());
        break;
    default:
        break;
    }
    return 0;
}

void CEchoClient::OnTimer(UINT eventId, UINT, DWORD context)
{
    // Before OnServerNameResolved sets m_fActive, and after a finish, both expiries and readiness
    // are ignored.
    if (eventId != ECHO_STEP_TIMER || !m_fActive) return;
    // Expiries of the step timer come with context 0; readiness with its event.
    ProcessNATDetection(context == 0);
    // Either end stops the timer; the primary and discard sockets are closed by OnDetectionDone or
    // OnDetectionFailed.
    if (m_phase == ePhaseDone || m_phase == ePhaseFailed) {
        KillStepTimer();
        m_fActive = FALSE;
        CloseProbeSockets();
    }
}

void CEchoClient::DrainDiscardSocket()
{
    BYTE buffer[4];
    for (int i = 0; i < MAX_READS_PER_STEP; ++i)
        if (recv(m_discardSock, buffer, sizeof buffer, MSG_DONTWAIT) < 0) return;
    // Budget spent: the rest at the next readiness message, posted at once.
    CVAsyncSelectReadAgain(m_discardSock);
}

void CEchoClient::OnServerNameResolved(const addrinfo* list)
{
    HRESULT hr = S_OK;
    const addrinfo* ai = list;
    while (ai && (ai->ai_family != AF_INET || !ai->ai_addr)) ai = ai->ai_next;
    SOCKET s = -1;
    DWORD local = 0;
    if (!ai) {
        hr = E_FAIL;
        g_TraceLog.TraceW(TRACE_CAT_ALL, "NAT detection: echo server \"%s\" has no IPv4 address", m_serverName.c_str());
    } else {
        // Only the address is copied; the port set by Initialize stays.
        m_primaryAddr.sin_addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
        // A connected socket shows which local address reaches the server.
        BYTE probe[ECHO_PACKET_SIZE];
        BuildAddressProbe(probe);
        sockaddr_in sin;
        socklen_t len = sizeof sin;
        s = socket(AF_INET, SOCK_DGRAM, 0);
        // Any of socket, connect, send or getsockname failing turns errno into the result; a local
        // address of 0 fails too.
        if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&m_primaryAddr), sizeof m_primaryAddr) != 0 ||
            send(s, probe, sizeof probe, 0) != static_cast<ssize_t>(sizeof probe) ||
            getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
            hr = HRESULT_FROM_ERRNO(errno);
        else if ((local = sin.sin_addr.s_addr) == 0)
            hr = E_FAIL;
        if (FAILED(hr))
            g_TraceLog.TraceW(TRACE_CAT_ALL, "NAT detection: no local address towards %s (0x%x)",
                              inet_ntoa(m_primaryAddr.sin_addr), static_cast<unsigned>(hr));
    }
    if (SUCCEEDED(hr)) {
        m_localAddress = local;
        m_fReady = TRUE;
        // The first request then waits Wait(0), 200 ms by default.
        m_retryIndex = 0;
        hr = StartNATProbe();
    }
    // This socket served only to find the local address and is closed on both paths.
    if (s >= 0) close(s);
    if (FAILED(hr)) {
        m_state = ECHO_STATE_FAILED;
        m_phase = ePhaseFailed;
        Shutdown();
        return;
    }
    m_fActive = TRUE;
    SetStepTimer(Wait(0));
    m_phase = ePhaseWaitPrimary;
}

HRESULT CEchoClient::StartNATProbe()
{
    DWORD local = 0;
    // The local address reported by the send is dropped here; m_localAddress already came from the
    // connected socket.
    return SendEchoRequest(&m_primarySock, m_primaryAddr, &local);
}

HRESULT CEchoClient::SendEchoRequest(SOCKET* pSock, const sockaddr_in& target, DWORD* localAddress)
{
    BYTE packet[ECHO_PACKET_SIZE];
    BuildEchoRequest(packet, 0);
    // The socket is made on first use and reused for every resend, so all resends leave from the
    // same local port.
    if (*pSock == -1) {
        SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
        if (s < 0) return HRESULT_FROM_ERRNO(errno);
        sockaddr_in any = AnyIPv4(INADDR_ANY, 0);
        if (bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            HRESULT hr = HRESULT_FROM_ERRNO(errno);
            close(s);
            return hr;
        }
        // Registered before being stored; on failure it is closed and *pSock stays -1, so the next
        // call tries again.
        HRESULT hr = RegisterSocket(s, WM_ECHO_NATDETECT_SELECT);
        if (FAILED(hr)) {
            close(s);
            return hr;
        }
        *pSock = s;
    }
    if (sendto(*pSock, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) !=
        static_cast<ssize_t>(sizeof packet))
        return HRESULT_FROM_ERRNO(errno);
    sockaddr_in sin;
    socklen_t len = sizeof sin;
    if (getsockname(*pSock, reinterpret_cast<sockaddr*>(&sin), &len) != 0) return HRESULT_FROM_ERRNO(errno);
    *localAddress = sin.sin_addr.s_addr ? sin.sin_addr.s_addr : m_localAddress;
    return S_OK;
}

HRESULT CEchoClient::ReceiveEchoResponse(SOCKET sock, const sockaddr_in& expected, bool timerExpired, BYTE* packet,
                                         EReceive* outcome)
{
    bool drained = false;
    for (int i = 0; i < MAX_READS_PER_STEP; ++i) {
        sockaddr_in from;
        ssize_t n = ReceiveEchoDatagram(sock, packet, &from);
        // -EAGAIN means the queue is empty; any other negative value is an error number, returned
        // as an HRESULT.
        if (n == -EAGAIN) {
            drained = true;
            break;
        }
        if (n < 0) return HRESULT_FROM_ERRNO(static_cast<int>(-n));
        // Wrong size, type or sender: dropped, and the loop reads on.
        if (!IsEchoAnswer(packet, static_cast<size_t>(n)) || !IsSameEndpoint(from, expected)) {
            P2PTrace("%hs@%p: dropped %d bytes from %08x:%u in phase %u", __func__, this, static_cast<int>(n),
                     from.sin_addr.s_addr, ntohs(from.sin_port), m_phase);
            continue;
        }
        // Our public endpoint is handed to peers: an answer naming none is not taken.
        ECHOANSWER answer = ReadEchoAnswer(packet);
        if (!IsMappedEndpoint(answer)) {
            TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "NAT detection: answer naming %s:%u as our endpoint dropped",
                          inet_ntoa(in_addr{answer.clientAddress}), ntohs(answer.clientPort));
            continue;
        }
        *outcome = eReceived;
        return S_OK;
    }
    // Budget spent with data left: the answer may be behind it, so the next
    // readiness message comes at once rather than after the pause, in which
    // a flood would fill the socket's buffer.
    if (!drained) CVAsyncSelectReadAgain(sock);
    if (!timerExpired) {
        *outcome = eWaiting;
        return S_OK;
    }
    // Worked count: the first send waits Wait(0); each expiry without an answer raises
    // m_retryIndex, values 1 to 5 rearm the timer with 400 to 6400 ms for a resend, and the sixth
    // reaches 6 and returns E_ECHO_TIMEOUT, six sends in all.
    if (++m_retryIndex >= ECHO_WAIT_COUNT) return E_ECHO_TIMEOUT;
    SetStepTimer(Wait(m_retryIndex));
    *outcome = eRetry;
    return S_OK;
}

void CEchoClient::ProcessNATDetection(bool timerExpired)
{
    BYTE packet[ECHO_PACKET_SIZE];
    EReceive outcome = eWaiting;
    DWORD local = 0;
    // Phases that break run the loop again, so one call can take several steps; wait phases return
    // while nothing has arrived, ask phases after arming the timer.
    for (;;) {
        HRESULT hr = S_OK;
        switch (m_phase) {
        case ePhaseIdle:
        case ePhaseLookup:
        case ePhaseFailed:
            return;

        case ePhaseWaitPrimary:
            hr = ReceiveEchoResponse(m_primarySock, m_primaryAddr, timerExpired, packet, &outcome);
            // On eRetry the timer is already rearmed; the same request goes out again from the
            // same socket.
            if (SUCCEEDED(hr) && outcome == eRetry) hr = StartNATProbe();
            if (FAILED(hr)) return OnDetectionFailed(hr);
            if (outcome != eReceived) return;
            ContinueReceiveNATProbeResponse(packet);
            m_phase = ePhaseCheckDirect;
            break;

        case ePhaseCheckDirect:
            // A public address equal to the local one means no NAT, and detection ends there.
            m_phase = m_udpNatType == eDirect ? ePhaseDone : ePhaseAskTest;
            break;

        case ePhaseAskTest:
            m_retryIndex = 0;
            // The test server is always asked on ECHO_SERVER_PORT, whatever port the first answer
            // named.
            m_testAddr.sin_port = htons(ECHO_SERVER_PORT);
            hr = SendEchoRequest(&m_primarySock, m_testAddr, &local);
            if (FAILED(hr)) return OnDetectionFailed(hr);
            SetStepTimer(Wait(0));
            m_phase = ePhaseWaitTest;
            return;

        case ePhaseWaitTest:
            hr = ReceiveEchoResponse(m_primarySock, m_testAddr, timerExpired, packet, &outcome);
            // A silent test server leaves the type eUnknownNAT; the failure then goes to
            // OnDetectionFailed, which may restart.
            if (hr == E_ECHO_TIMEOUT) SetUDPNatType(eUnknownNAT);
            if (SUCCEEDED(hr) && outcome == eRetry) hr = SendEchoRequest(&m_primarySock, m_testAddr, &local);
            if (FAILED(hr)) return OnDetectionFailed(hr);
            if (outcome != eReceived) return;
            ContinueReceiveSecondaryEchoResponse(packet);
            // Only a symmetric result needs the two extra sockets that measure port allocation.
            m_phase = m_udpNatType == eSymmetric ? ePhaseAskSymA : ePhaseNotSymmetric;
            break;

        case ePhaseAskSymA:
            // Both ports are cleared so a restarted round never compares against a port from an
            // earlier one.
            m_symPort1 = m_symPort2 = 0;
            m_retryIndex = 0;
            // A fresh socket, not m_primarySock, so its public port comes from a new local socket.
            hr = SendEchoRequest(&m_symSockA, m_primaryAddr, &local);
            if (FAILED(hr)) return OnDetectionFailed(hr);
            SetStepTimer(Wait(0));
            m_phase = ePhaseWaitSymA;
            return;

        case ePhaseWaitSymA:
            hr = ReceiveEchoResponse(m_symSockA, m_primaryAddr, timerExpired, packet, &outcome);
            if (SUCCEEDED(hr) && outcome == eRetry) hr = SendEchoRequest(&m_symSockA, m_primaryAddr, &local);
            if (FAILED(hr)) return OnDetectionFailed(hr);
            if (outcome != eReceived) return;
            ContinueReceiveSymNATResponse(packet);
            m_phase = ePhaseAskSymB;
            break;

        case ePhaseAskSymB:
            m_retryIndex = 0;
            hr = SendEchoRequest(&m_symSockB, m_testAddr, &local);
            if (FAILED(hr)) return OnDetectionFailed(hr);
            SetStepTimer(Wait(0));
            m_phase = ePhaseWaitSymB;
            return;

        case ePhaseWaitSymB:
            hr = ReceiveEchoResponse(m_symSockB, m_testAddr, timerExpired, packet, &outcome);
            if (SUCCEEDED(hr) && outcome == eRetry) hr = SendEchoRequest(&m_symSockB, m_testAddr, &local);
            if (FAILED(hr)) return OnDetectionFailed(hr);
            if (outcome != eReceived) return;
            // m_phase is still ePhaseWaitSymB here, which makes the handler store the second port
            // and compute the sequence.
            ContinueReceiveSymNATResponse(packet);
            m_phase = ePhaseDone;
            break;

        case ePhaseNotSymmetric:
            // No symmetric checks follow, so the timer and the primary socket are released before
            // the done step.
            KillStepTimer();
            CloseSocket(&m_primarySock);
            m_phase = ePhaseDone;
            break;

        case ePhaseDone:
            return OnDetectionDone();

        default:
            // Unused phase numbers end detection with E_FAIL.
            return OnDetectionFailed(E_FAIL);
        }
    }
}

void CEchoClient::ContinueReceiveNATProbeResponse(const BYTE* packet)
{
    ECHOANSWER answer = ReadEchoAnswer(packet);

    // The discard socket: local port 9, whatever arrives there is read away.
    CloseSocket(&m_discardSock);
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s >= 0) {
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sin = AnyIPv4(m_localAddress, ECHO_DISCARD_PORT);
        // A failed bind or registration only leaves the discard socket absent; detection carries
        // on.
        if (bind(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 ||
            FAILED(RegisterSocket(s, WM_ECHO_DISCARD_SELECT)))
            close(s);
        else
            m_discardSock = s;
    }

    m_publicAddress = answer.clientAddress;
    m_publicPort = answer.clientPort;
    m_testAddr = AnyIPv4(answer.testAddress, 0);
    // testPort is stored as received; ePhaseAskTest overwrites the port before this address is
    // used.
    m_testAddr.sin_port = answer.testPort;
    SetUDPNatType(m_localAddress == m_publicAddress ? eDirect : eUnknownNAT);
}

void CEchoClient::ContinueReceiveSecondaryEchoResponse(const BYTE* packet)
{
    ECHOANSWER answer = ReadEchoAnswer(packet);
    // The same address and port seen by both servers from one socket gives port-restricted; any
    // difference gives symmetric.
    bool sameMapping = answer.clientAddress == m_publicAddress && answer.clientPort == m_publicPort;
    SetUDPNatType(sameMapping ? ePortRestricted : eSymmetric);
}

void CEchoClient::ContinueReceiveSymNATResponse(const BYTE* packet)
{
    ECHOANSWER answer = ReadEchoAnswer(packet);
    // Which port is stored depends on the current phase, so the caller must call this before
    // changing m_phase.
    if (m_phase == ePhaseWaitSymA) {
        m_symPort1 = ntohs(answer.clientPort);
    } else {
        m_symPort2 = ntohs(answer.clientPort);
        // Example: 50000 then 50002 gives delta 2, sequential; 50000 then 50003, or 50001 then
        // 50000 (delta -1), is not.
        int delta = static_cast<int>(m_symPort2) - static_cast<int>(m_symPort1);
        m_fSequentialSymmetric = delta >= 0 && delta <= 2;
    }
}

void CEchoClient::OnDetectionDone()
{
    // m_phase stays ePhaseDone, which OnTimer uses to stop the timer and deactivate.
    m_state = ECHO_STATE_DONE;
    CloseSocket(&m_discardSock);
    CloseSocket(&m_primarySock);
    CloseProbeSockets();
    g_TraceLog.Trace("NAT detection complete: UDP:%d, TCP:%d", static_cast<int>(m_udpNatType),
                     static_cast<int>(m_tcpNatType));
}

void CEchoClient::OnDetectionFailed(HRESULT hr)
{
    P2PTrace("%hs@%p: phase %u failed (0x%x)", __func__, this, m_phase, static_cast<unsigned>(hr));
    // Only phases 2 to 10 may restart, and only on the first two failures; the third gives up.
    // Only Reset clears m_restarts.
    if (m_phase >= ePhaseWaitPrimary && m_phase <= ePhaseWaitSymB && ++m_restarts <= 2) {
        // Start over from the first request; the types stay until the next first answer.
        CloseSocket(&m_primarySock);
        CloseProbeSockets();
        m_retryIndex = 0;
        // If the new first request cannot be sent, control falls through to the final failure
        // below.
        if (SUCCEEDED(StartNATProbe())) {
            m_fActive = TRUE;
            m_phase = ePhaseWaitPrimary;
            SetStepTimer(Wait(0));
            return;
        }
    }
    m_state = ECHO_STATE_FAILED;
    CloseSocket(&m_discardSock);
    CloseSocket(&m_primarySock);
    CloseProbeSockets();
    // Giving up while the primary server never answered marks both types eFirewall.
    if (m_phase == ePhaseWaitPrimary) SetUDPNatType(eFirewall);
    g_TraceLog.TraceW(TRACE_CAT_ALL, "NAT detection failed in phase %u (0x%x): UDP:%d, TCP:%d", m_phase,
                      static_cast<unsigned>(hr), static_cast<int>(m_udpNatType), static_cast<int>(m_tcpNatType));
    // Set last so the trace above still names the phase that failed.
    m_phase = ePhaseFailed;
}

void CEchoClient::SetStepTimer(DWORD ms) { P2PSetTimer(this, ECHO_STEP_TIMER, ms, 0); }
void CEchoClient::KillStepTimer() { P2PKillTimer(this, ECHO_STEP_TIMER, 0); }
// Out-of-range indexes use the last wait, 6400 ms by default.
DWORD CEchoClient::Wait(size_t index) const { return g_waits[index < ECHO_WAIT_COUNT ? index : ECHO_WAIT_COUNT - 1]; }

HRESULT CEchoClient::RegisterSocket(SOCKET sock, UINT message)
{
    return m_sockets.Register(sock, m_hWnd, message, FD_READ);
}

// Goes through m_sockets, which tracks the four handles while open, so OnMessage can drop
// readiness for a closed one.
void CEchoClient::CloseSocket(SOCKET* pSock) { m_sockets.Close(pSock); }

void CEchoClient::CloseProbeSockets()
{
    CloseSocket(&m_symSockA);
    CloseSocket(&m_symSockB);
}

HRESULT StartEchoClient()
{
    const char* server = GetFeatureEchoServer();
    if (!server || !*server) {
        // The atomic flag traces the missing setting once per process, however often this is
        // called.
        static std::atomic<bool> traced{false};
        if (!traced.exchange(true))
            g_TraceLog.TraceI(TRACE_CAT_ALL, "NAT detection not started: no EchoServer in Feature.ini");
        return S_FALSE;
    }
    CEchoClient* echo = nullptr;
    try {
        echo = CEchoClient::GetInstance();
    } catch (HRESULT hr) {
        return hr;
    }
    HRESULT hr = echo->Initialize(0, nullptr, server, ECHO_SERVER_PORT);
    // Release counts nothing here; the singleton stays until ReleaseInstance.
    echo->Release();
    return hr;
}
