// CTCPPortMapper: the process-wide TCP port mapper. For each request it
// connects a TCP socket from any port to the echo server that NAT detection
// resolved, sends an echo request carrying the request's cookie, gathers the
// 20-byte answer across reads, and reports the public address and port the
// server saw (result 1), or, with no NAT, the socket's own (2). A connect
// failure, a close or an error before the whole answer is result 3. A server
// that accepts and never answers would hold the bridge for ever: like the UDP
// mapper's, a request with no answer 15 s after it started ends with result 4.
//
// The mapping socket has SO_REUSEADDR: it is closed before the callback runs,
// and the bridge binds the reported port at once, which Linux refuses while
// the closed connection sits in TIME_WAIT unless it had the option.
//
// Owner: a StaticSingleton, created by the first bridge that needs a mapping,
// released when the P2P engine stops. Threads: main thread only.
#pragma once

#include "P2PPortMapperBase.h"
#include "StaticSingleton.h"

class CTCPPortMapper : public CP2PPortMapperBase, public StaticSingleton<CTCPPortMapper> {
public:
    CTCPPortMapper();
    ~CTCPPortMapper() override;

    // E_FAIL when NAT detection has no local address yet or its TCP type is 0,
    // 3 or 7, or no socket can be made; other socket errors as HRESULT_FROM_ERRNO.
    HRESULT GetMappedSocket(CP2PPortMapperCallback* pCallback, DWORD ctxA, DWORD ctxB, DWORD* pdwCookie) override;
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    // The request's limit (event id = its cookie).
    void OnTimer(UINT eventId, UINT reserved, DWORD context) override;

private:
    HRESULT BindAndConnect(SOCKET* pSock);
    void OnSocketConnect(P2PPORTMAPREQUEST* request);
    void OnSocketClose(P2PPORTMAPREQUEST* request);
    void ReceiveMappingResponse(P2PPORTMAPREQUEST* request);
};
