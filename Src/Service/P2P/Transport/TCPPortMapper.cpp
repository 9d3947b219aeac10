/*
 * Drives each TCP mapping request through its socket's readiness messages. GetMappedSocket
 * resolves the echo server, starts a nonblocking connection and arms the request's limit timer.
 * OnMessage routes connect, read and close events to the request found by socket, and OnTimer ends
 * a request that got no answer. Readiness messages can outlive their socket, so every handler
 * first checks that the request exists and is not completing, and StreamBroken confirms a connect
 * or close event before it fails a request. The request's cookie ties together the request, its
 * limit timer and its echo transaction.
 */
#include "TCPPortMapper.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "EchoClient.h"
#include "P2PClock.h"
#include "P2PTrace.h"
#include "VAsyncSelect.h"

namespace {

// NewRequest draws each request's cookie from this counter; the cookie serves both as the event id
// of the limit timer and as the transaction id checked against the echo answer.
DWORD g_nextCookie = 0; // process-wide, never reset

// Whether a stream's readiness message tells the truth about it now: a queued
// message may belong to an earlier socket that had the same number. A
// connecting or open socket peeks EAGAIN or data; a broken one an error or the end.
bool StreamBroken(SOCKET s)
{
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error != 0) return true;
    char byte;
    // MSG_PEEK leaves any byte in the socket for ReceiveMappingResponse; 0 means the peer closed,
    // and EAGAIN, EWOULDBLOCK or EINTR mean the stream is still alive.
    ssize_t n = recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

EConnectionType CurrentTcpType()
{
    // GetInstance may throw an HRESULT; that case yields eUnknown, which OnSocketConnect treats as
    // a failure.
    try {
        CEchoClient* echo = CEchoClient::GetInstance();
        EConnectionType type = echo->GetTCPNatType();
        echo->Release();
        return type;
    } catch (HRESULT) {
        return eUnknown;
    }
}

} // namespace

CTCPPortMapper::CTCPPortMapper() { CreateMapperWindow("TCPPortMapperWnd"); }

CTCPPortMapper::~CTCPPortMapper() { DestroyMsgrWindow(); }

HRESULT CTCPPortMapper::GetMappedSocket(CP2PPortMapperCallback* pCallback, DWORD ctxA, DWORD ctxB, DWORD* pdwCookie)
{
    EConnectionType type = eUnknown;
    DWORD localAddress = 0;
    HRESULT hr = CheckEchoClient(TRUE, &type, &m_echoServer, &localAddress);
    if (FAILED(hr)) return hr;

    SOCKET s = -1;
    hr = BindAndConnect(&s);
    if (FAILED(hr)) return hr;

    P2PPORTMAPREQUEST* r = NewRequest(&g_nextCookie, s, ctxA, ctxB, pCallback);
    r->internalAddress = localAddress;
    DWORD cookie = r->cookie;
    // The cookie is the timer's event id, so OnTimer can find the request with FindByCookie.
    P2PSetTimer(this, cookie, PORTMAP_LIMIT_INTERVALS * GetInterval(), 0);
    if (pdwCookie) *pdwCookie = cookie;
    return S_OK;
}

void CTCPPortMapper::OnTimer(UINT eventId, UINT, DWORD)
{
    P2PKillTimer(this, eventId, 0);
    P2PPORTMAPREQUEST* request = FindByCookie(eventId);
    // A request that is already gone or completing keeps its existing outcome.
    if (!request || request->completing) return;
    P2PTrace("%hs@%p: no answer for cookie %u", __func__, this, request->cookie);
    PostCompletion(request, PORTMAP_RESULT_NO_ANSWER);
}

HRESULT CTCPPortMapper::BindAndConnect(SOCKET* pSock)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return E_FAIL;
    int on = 1;
    sockaddr_in any;
    memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    HRESULT hr = S_OK;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        hr = HRESULT_FROM_ERRNO(errno);
        close(s);
        return hr;
    }
    // The socket is registered before connect, so the completion of a pending connect arrives as
    // FD_CONNECT.
    hr = RegisterSocket(s, FD_READ | FD_CONNECT | FD_CLOSE);
    if (FAILED(hr)) {
        close(s);
        return hr;
    }
    // EINPROGRESS and EAGAIN mean the connect is pending; any other errno fails the request at
    // once.
    if (connect(s, reinterpret_cast<const sockaddr*>(&m_echoServer), sizeof m_echoServer) != 0 &&
        errno != EINPROGRESS && errno != EAGAIN) {
        hr = HRESULT_FROM_ERRNO(errno);
        CloseSocket(&s);
        return hr;
    }
    *pSock = s;
    return S_OK;
}

LRESULT CTCPPortMapper::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_UPM_MAPPING_COMPLETE) {
        OnMappingComplete(static_cast<int>(wParam), static_cast<DWORD>(lParam));
        return 0;
    }
    if (message != UPM_SELECT_MESSAGE) return 0;
    P2PPORTMAPREQUEST* request = FindBySocket(static_cast<SOCKET>(wParam));
    // A socket number may be reused, or the request may be finishing, so such messages are
    // ignored.
    if (!request || request->completing) return 0; // stale readiness
    WORD event = WSAGETSELECTEVENT(lParam);
    if (WSAGETSELECTERROR(lParam) != 0 || event == FD_CLOSE)
        OnSocketClose(request);
    else if (event == FD_CONNECT)
        OnSocketConnect(request);
    else if (event == FD_READ)
        ReceiveMappingResponse(request);
    return 0;
}

void CTCPPortMapper::OnSocketConnect(P2PPORTMAPREQUEST* request)
{
    sockaddr_in local;
    socklen_t len = sizeof local;
    sockaddr_in peer;
    socklen_t peerLen = sizeof peer;
    // Once the request has been sent, further FD_CONNECT messages for the socket do nothing.
    if (request->requestSent) return;
    if (getpeername(request->socket, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
        // Still connecting (the message was an earlier socket's), or it failed.
        if (errno == ENOTCONN && !StreamBroken(request->socket)) return;
        PostCompletion(request, PORTMAP_RESULT_FAILED);
        return;
    }
    if (getsockname(request->socket, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        PostCompletion(request, PORTMAP_RESULT_FAILED);
        return;
    }
    // The local endpoint, in host order, replaces the address CheckEchoClient gave, because only
    // the connected socket knows its port.
    request->internalPort = ntohs(local.sin_port);
    request->internalAddress = ntohl(local.sin_addr.s_addr);

    // The NAT type is read when the connect completes, not when the request started.
    switch (CurrentTcpType()) {
    case eDirect:
        PostCompletion(request, PORTMAP_RESULT_DIRECT);
        return;
    case eUnknown: // detection restarted meanwhile: fail rather than wait for ever
    case eUnknownNAT:
    case eFirewall:
        PostCompletion(request, PORTMAP_RESULT_FAILED);
        return;
    default:
        break;
    }
    BYTE packet[ECHO_PACKET_SIZE];
    BuildEchoRequest(packet, request->cookie);
    // requestSent is set before the send, so a repeated FD_CONNECT cannot send a second echo
    // request.
    request->requestSent = true;
    // MSG_NOSIGNAL turns a reset peer into an error instead of SIGPIPE; a short send also counts
    // as a failure.
    if (send(request->socket, packet, sizeof packet, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof packet))
        PostCompletion(request, PORTMAP_RESULT_FAILED);
}

void CTCPPortMapper::OnSocketClose(P2PPORTMAPREQUEST* request)
{
    if (!StreamBroken(request->socket)) return; // an earlier socket's message
    PostCompletion(request, PORTMAP_RESULT_FAILED);
}

void CTCPPortMapper::ReceiveMappingResponse(P2PPORTMAPREQUEST* request)
{
    // The loop reads until EAGAIN. Partial reads accumulate in request->answer across messages,
    // e.g. a 12-byte read leaves answerLength at 12, and the next read asks only for the rest.
    for (;;) {
        ssize_t n = recv(request->socket, request->answer + request->answerLength,
                         ECHO_PACKET_SIZE - request->answerLength, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            // The end or an error before the whole answer.
            PostCompletion(request, PORTMAP_RESULT_FAILED);
            return;
        }
        request->answerLength += static_cast<size_t>(n);
        if (request->answerLength < ECHO_PACKET_SIZE) continue;
        // The length is reset before the checks, so a rejected packet frees the buffer for the
        // next one on the same connection.
        request->answerLength = 0;
        if (!IsEchoAnswer(request->answer, ECHO_PACKET_SIZE)) continue;
        ECHOANSWER answer = ReadEchoAnswer(request->answer);
        if (answer.transactionId != request->cookie) {
            P2PTrace("%hs@%p: answer for cookie %u on the connection of %u dropped", __func__, this,
                     answer.transactionId, request->cookie);
            continue;
        }
        if (!IsMappedEndpoint(answer)) {
            P2PTrace("%hs@%p: answer naming no endpoint of ours dropped", __func__, this);
            continue;
        }
        CompleteRequest(request, PORTMAP_RESULT_MAPPED, ntohl(answer.clientAddress), ntohs(answer.clientPort));
        return;
    }
}
