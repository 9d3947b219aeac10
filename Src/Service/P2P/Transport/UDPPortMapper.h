// CUDPPortMapper: the process-wide UDP port mapper. For each request it opens a
// UDP socket on any port, sends an echo request carrying the request's cookie
// to the echo server that NAT detection resolved, and reports the public
// address and port the server saw (result 1), or, with no NAT, the socket's
// own (2). The request is sent at 0, 1, 3, 6 and 10 s and gives up at 15 s (4).
//
// An answer counts only when it is exactly 20 bytes with byte 0 = 2, comes from
// the echo server's address and port, arrives on the request's own socket and
// carries that request's cookie: anyone who guesses the counter would otherwise
// set the public port advertised to the peer, or complete one request with
// another's answer. Everything else is read and dropped.
//
// Owner: a StaticSingleton, created by the first bridge that needs a mapping,
// released when the P2P engine stops. Threads: main thread only.
#pragma once

#include "P2PPortMapperBase.h"
#include "StaticSingleton.h"

class CUDPPortMapper : public CP2PPortMapperBase, public StaticSingleton<CUDPPortMapper> {
public:
    CUDPPortMapper();
    ~CUDPPortMapper() override;

    // E_FAIL when NAT detection has no local address yet or its UDP type is 0,
    // 3 or 7; socket errors as HRESULT_FROM_ERRNO. A failed first send fails the
    // request without a callback.
    HRESULT GetMappedSocket(CP2PPortMapperCallback* pCallback, DWORD ctxA, DWORD ctxB, DWORD* pdwCookie) override;
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    // The request's resend timer (event id = its cookie).
    void OnTimer(UINT eventId, UINT reserved, DWORD context) override;

private:
    HRESULT SocketAndBindv4(SOCKET* pSock, WORD* port, DWORD* address);
    HRESULT SendMappingRequest(P2PPORTMAPREQUEST* request);
    void ReceiveMappingResponse(SOCKET s);
};
