// The port-mapper interface and its callback: through which public address and
// port does a fresh local socket reach the internet? A NAT-traversing bridge
// asks (GetMappedSocket) and hears the answer later, from the message loop,
// through CP2PPortMapperCallback::OnGetMappedSocket.
#pragma once

#include "Types.h"

// Results handed to the callback (also wParam of WM_UPM_MAPPING_COMPLETE).
constexpr int PORTMAP_RESULT_MAPPED = 1; // the echo server answered: its view of the socket
constexpr int PORTMAP_RESULT_DIRECT = 2; // no NAT: the socket's local address and port
constexpr int PORTMAP_RESULT_FAILED = 3; // send, receive, connect or close error; type not mappable
constexpr int PORTMAP_RESULT_NO_ANSWER = 4; // no answer within the limit (UDP: after five sends)

class CP2PPortMapperCallback {
public:
    // internalPort: the mapping socket's local port (closed by now: only the
    // number is handed over). externalAddr in host byte order, ports in host
    // byte order; 0 and 0 for results 3 and 4. The result is ignored.
    virtual HRESULT OnGetMappedSocket(int internalPort, DWORD externalAddr, WORD externalPort, int result,
                                      DWORD ctxA, DWORD ctxB) = 0;

protected:
    ~CP2PPortMapperCallback() = default;
};

class CP2PPortMapper {
public:
    // Starts a request on a new socket; on success *pdwCookie (when not null)
    // gets its cookie and exactly one callback follows (unless it is cancelled).
    // A failure means no callback.
    virtual HRESULT GetMappedSocket(CP2PPortMapperCallback* pCallback, DWORD ctxA, DWORD ctxB, DWORD* pdwCookie) = 0;
    // Ends the request of that cookie without a callback; unknown cookies do nothing.
    virtual HRESULT CancelRequest(DWORD dwCookie) = 0;

protected:
    ~CP2PPortMapper() = default;
};
