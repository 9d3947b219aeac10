// CP2PPortMapperBase: what the UDP and the TCP port mapper share: the list of
// pending mapping requests (P2PPORTMAPREQUEST, in creation order), the
// completion message that ends a request without an answer, cancelling, and
// the set of sockets the mapper registered for readiness, so that a readiness
// message for a socket it has closed (or whose number now belongs to someone
// else) is dropped.
//
// Every request ends exactly once: by its answer, by its completion message
// (results 2, 3, 4), by CancelRequest or with the mapper. Its socket is closed
// and the request out of the list before the callback runs, so the callback
// may start or cancel requests.
//
// Owner: the derived mapper singletons. Threads: main thread only.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <vector>

#include "EchoPacket.h"
#include "MsgrWndBase.h"
#include "NatTypes.h"
#include "OwnedSockets.h"
#include "P2PPortMapper.h"
#include "WindowedTimerHandler.h"

// A request with no answer this many send intervals after it started ends with
// PORTMAP_RESULT_NO_ANSWER: UDP after its five sends (at 0, 1, 3, 6 and 10
// intervals), TCP when the echo server accepted and never answered.
constexpr DWORD PORTMAP_LIMIT_INTERVALS = 15;
constexpr DWORD PORTMAP_DEFAULT_INTERVAL = 1000; // ms

// Window messages of both mappers.
constexpr UINT UPM_SELECT_MESSAGE = 1064;      // readiness of a mapping socket
constexpr UINT WM_UPM_MAPPING_COMPLETE = 1065; // wParam result 2, 3 or 4; lParam the cookie

struct P2PPORTMAPREQUEST {
    DWORD cookie = 0;
    DWORD ctxA = 0;
    DWORD ctxB = 0;
    SOCKET socket = -1;         // -1 once closed
    WORD internalPort = 0;    // host byte order
    DWORD internalAddress = 0;  // host byte order
    DWORD sendCount = 0;        // UDP
    DWORD interval = 0;         // ms; UDP only
    CP2PPortMapperCallback* callback = nullptr;
    // TCP: the answer gathered across reads.
    BYTE answer[ECHO_PACKET_SIZE] = {};
    size_t answerLength = 0;
    bool requestSent = false;   // TCP: the echo request went out on the connection
    bool completing = false;    // a completion message is on its way: readiness is ignored
};

class CP2PPortMapperBase : public CP2PPortMapper, public WindowedTimerHandler, public CMsgrWndBase {
public:
    CP2PPortMapperBase() = default;
    // Closes every pending request's socket; no callbacks.
    ~CP2PPortMapperBase() override;

    HRESULT CancelRequest(DWORD dwCookie) override;

    // Pending requests (for tests and traces).
    size_t GetPendingCount() const { return m_requests.size(); }
    // Replaces the 1000-ms send interval (and so the limit) of new requests
    // of both mappers; 0 restores it.
    static void SetIntervalForTest(DWORD ms);

protected:
    P2PPORTMAPREQUEST* FindByCookie(DWORD cookie) const;
    // The request whose socket this is, or null when the mapper does not own it.
    P2PPORTMAPREQUEST* FindBySocket(SOCKET s) const;
    // Takes the request out of the list, kills its timer and closes its socket.
    std::unique_ptr<P2PPORTMAPREQUEST> DetachRequest(P2PPORTMAPREQUEST* request);
    // Ends a request with its callback.
    void CompleteRequest(P2PPORTMAPREQUEST* request, int result, DWORD externalAddr, WORD externalPort);
    // The completion message: ends the request of cookie with result (2: its
    // local address and port; others: 0 and 0). Unknown cookies are ignored.
    void OnMappingComplete(int result, DWORD cookie);
    // Posts the completion of request (once) and ignores its readiness from now on.
    void PostCompletion(P2PPORTMAPREQUEST* request, int result);

    HRESULT RegisterSocket(SOCKET s, LONG events) { return m_sockets.Register(s, m_hWnd, UPM_SELECT_MESSAGE, events); }
    void CloseSocket(SOCKET* pSock) { m_sockets.Close(pSock); }
    // Creates the mapper's message-only window; a failure is only traced.
    void CreateMapperWindow(const char* name);
    // A new request on socket s with the next cookie of counter (never 0), in the list.
    P2PPORTMAPREQUEST* NewRequest(DWORD* counter, SOCKET s, DWORD ctxA, DWORD ctxB,
                                  CP2PPortMapperCallback* callback);
    // The echo client's readiness and NAT type, and its server and local
    // address; E_FAIL when it is not ready or the type cannot be mapped.
    HRESULT CheckEchoClient(BOOL fTCP, EConnectionType* type, sockaddr_in* server, DWORD* localAddress);
    // The send interval of new requests (ms).
    static DWORD GetInterval();

    sockaddr_in m_echoServer{}; // zero until the first request copies the echo client's

private:
    std::vector<std::unique_ptr<P2PPORTMAPREQUEST>> m_requests; // creation order
    COwnedSockets m_sockets; // the pending requests' sockets
};
