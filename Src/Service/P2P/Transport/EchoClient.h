// CEchoClient: NAT detection. Once per start of the P2P engine it learns from
// two echo servers this host's local address, the public address and port a
// NAT gives it (the Net ID) and the NAT type, which the NAT helpers, the port
// mappers and the bridges then read.
//
// Detection: the echo server's name is looked up; a connected UDP socket tells
// the local address; a probe socket sends 20-byte echo requests to the primary
// server (whose answer names the public endpoint and the test server), then to
// the test server from the same socket (same public endpoint: port-restricted,
// another one: symmetric), and for a symmetric NAT from two fresh sockets, one
// to each server, whose public ports show whether the NAT hands them out in
// sequence. Each request is sent again after 200, 400, ... 6400 ms of silence
// (six sends); a step that fails restarts detection twice before it gives up.
//
// Answers are taken only when they are exactly 20 bytes with byte 0 = 2 and
// come from the server the step asked (the sockets are unconnected, so any host
// could otherwise set the Net ID, the type and the test server this client
// sends to); anything else is read and dropped. Only the step timer moves the
// retries on: a readiness message that finds nothing waits on.
//
// Owner: a process-wide singleton (StaticSingleton), created unstarted by the
// first reader; StartEchoClient starts it, ReleaseInstance ends it.
// Threads: main thread only (window messages, the step timer and the readers);
// the name lookup's worker only posts its end.
#pragma once

#include <netinet/in.h>

#include <string>

#include "AsyncGetAddrInfo.h"
#include "IUnknown.h"
#include "MsgrWndBase.h"
#include "NatTypes.h"
#include "OwnedSockets.h"
#include "StaticSingleton.h"
#include "WindowedTimerHandler.h"

// Window messages of "EchoPortManagerWnd".
constexpr UINT WM_ECHO_NATDETECT_SELECT = 1065; // readiness of a probe socket
constexpr UINT WM_ECHO_DISCARD_SELECT = 1066;   // readiness of the discard socket
constexpr UINT WM_ECHO_DNS_COMPLETE = 1067;     // the server name lookup ended

// Detection states (GetState).
constexpr DWORD ECHO_STATE_IDLE = 0;
constexpr DWORD ECHO_STATE_RUNNING = 1;
constexpr DWORD ECHO_STATE_DONE = 2;
constexpr DWORD ECHO_STATE_FAILED = 3;

// Waits of one request between its sends, in ms.
constexpr size_t ECHO_WAIT_COUNT = 6;

// No answer after the last wait (ERROR_TIMEOUT as an HRESULT).
constexpr HRESULT E_ECHO_TIMEOUT = CV_HR(0x800705B4);

class CEchoClient : public CMsgrWndBase, public WindowedTimerHandler, public StaticSingleton<CEchoClient> {
public:
    CEchoClient();
    ~CEchoClient() override;

    // Counts nothing: the singleton lives until ReleaseInstance.
    ULONG AddRef() { return 1; }
    ULONG Release() { return 1; }
    HRESULT QueryInterface(const GUID&, void** object)
    {
        if (object) *object = nullptr;
        return E_NOINTERFACE;
    }

    // Starts detection against server:port. S_OK at once when the local address
    // is already known; E_INVALIDARG for an empty name or port 0. A window or
    // lookup that cannot start fails detection (reset to idle) and is returned.
    HRESULT Initialize(UINT uNotifyMsg, IUnknown* pNotify, const char* pszServer, WORD usPort);
    // Closes every socket, stops the step timer and resets every result. S_OK.
    HRESULT Shutdown();
    HRESULT GetState(DWORD* pState) const;
    // TRUE once the local address is known (the port mappers wait for it).
    BOOL IsReady() const { return m_fReady; }

    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnTimer(UINT eventId, UINT reserved, DWORD context) override;

    EConnectionType GetUDPNatType() const { return m_udpNatType; }
    EConnectionType GetTCPNatType() const { return m_tcpNatType; }
    // Network byte order; 0 while unknown.
    DWORD GetPublicAddress() const { return m_publicAddress; }
    WORD GetPublicPort() const { return m_publicPort; }
    DWORD GetLocalAddress() const { return m_localAddress; }
    // The primary server's IPv4 address and port (address 0 until resolved).
    sockaddr_in GetPrimaryServerAddress() const { return m_primaryAddr; }
    // TRUE when the symmetric NAT gave the two test sockets ports 0..2 apart.
    BOOL IsSequentialSymmetric() const { return m_fSequentialSymmetric; }
    DWORD GetPhase() const { return m_phase; }

    // Detection sets both types at once.
    void SetUDPNatType(EConnectionType type)
    {
        m_udpNatType = type;
        m_tcpNatType = type;
    }
    // Sets the results as a finished detection would (for tests of the readers).
    void SetResultsForTest(EConnectionType udp, EConnectionType tcp, DWORD publicAddress)
    {
        m_udpNatType = udp;
        m_tcpNatType = tcp;
        m_publicAddress = publicAddress;
    }
    // Sets the detection state alone (for tests of the readers).
    void SetStateForTest(DWORD state) { m_state = state; }
    // Replaces the six waits (null restores 200, 400, ... 6400 ms).
    static void SetWaitTableForTest(const DWORD* waits);

private:
    enum EReceive { eReceived, eWaiting, eRetry };

    void Reset();
    void OnServerNameResolved(const addrinfo* list);
    HRESULT StartNATProbe();
    HRESULT SendEchoRequest(SOCKET* pSock, const sockaddr_in& target, DWORD* localAddress);
    // One non-blocking look at sock: the answer from expected, or waiting, or
    // (timer expiries only) a retry or the time-out.
    HRESULT ReceiveEchoResponse(SOCKET sock, const sockaddr_in& expected, bool timerExpired, BYTE* packet,
                                EReceive* outcome);
    void ProcessNATDetection(bool timerExpired);
    void ContinueReceiveNATProbeResponse(const BYTE* packet);
    void ContinueReceiveSecondaryEchoResponse(const BYTE* packet);
    void ContinueReceiveSymNATResponse(const BYTE* packet);
    void OnDetectionDone();
    void OnDetectionFailed(HRESULT hr);
    void DrainDiscardSocket();
    void SetStepTimer(DWORD ms);
    void KillStepTimer();
    DWORD Wait(size_t index) const;
    HRESULT RegisterSocket(SOCKET sock, UINT message);
    void CloseSocket(SOCKET* pSock);
    void CloseProbeSockets();

    std::string m_serverName;
    sockaddr_in m_primaryAddr{}; // port from Initialize, address once resolved
    sockaddr_in m_testAddr{};    // from the first answer; port always 7001
    DWORD m_localAddress = 0;    // network byte order
    DWORD m_publicAddress = 0;   // network byte order, the Net ID
    WORD m_publicPort = 0;       // network byte order

    SOCKET m_primarySock = -1;
    SOCKET m_symSockA = -1;
    SOCKET m_symSockB = -1;
    SOCKET m_discardSock = -1;
    COwnedSockets m_sockets; // the four above while open

    size_t m_retryIndex = 0;
    DWORD m_restarts = 0;
    DWORD m_phase = 0;
    BOOL m_fActive = FALSE; // the step timer runs
    BOOL m_fReady = FALSE;  // the local address is known
    WORD m_symPort1 = 0;  // host byte order
    WORD m_symPort2 = 0;
    BOOL m_fSequentialSymmetric = FALSE;
    DWORD m_state = ECHO_STATE_IDLE;
    EConnectionType m_udpNatType = eUnknown;
    EConnectionType m_tcpNatType = eUnknown;

    UINT m_uNotifyMsg = 0;
    IUnknown* m_pNotify = nullptr; // not AddRef'ed; released when replaced and at the end
    CAsyncGetAddrInfo m_lookup;
};

// Gets the echo client and starts detection against the Feature.ini EchoServer
// on port 7001. An empty EchoServer leaves detection unstarted (traced once): S_FALSE.
HRESULT StartEchoClient();
