#include "UDPPortMapper.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "P2PClock.h"
#include "P2PTrace.h"
#include "VAsyncSelect.h"

namespace {

// Sends after the first one before the request gives up (five in all, the
// last at 10 intervals; the timer after it ends the request at 15).
constexpr DWORD kMaxResends = 4;
// Datagrams read per readiness message; the rest at the next one, which the
// readiness service posts at once when asked.
constexpr int kMaxReadsPerStep = 64;

DWORD g_nextCookie = 0; // process-wide, never reset

} // namespace

CUDPPortMapper::CUDPPortMapper() { CreateMapperWindow("UDPPortMapperWnd"); }

CUDPPortMapper::~CUDPPortMapper() { DestroyMsgrWindow(); }

HRESULT CUDPPortMapper::GetMappedSocket(CP2PPortMapperCallback* pCallback, DWORD ctxA, DWORD ctxB, DWORD* pdwCookie)
{
    EConnectionType type = eUnknown;
    DWORD localAddress = 0;
    HRESULT hr = CheckEchoClient(FALSE, &type, &m_echoServer, &localAddress);
    if (FAILED(hr)) return hr;

    SOCKET s = -1;
    WORD port = 0;
    DWORD address = 0;
    hr = SocketAndBindv4(&s, &port, &address);
    if (FAILED(hr)) return hr;
    hr = RegisterSocket(s, FD_READ);
    if (FAILED(hr)) {
        close(s);
        return hr;
    }

    P2PPORTMAPREQUEST* r = NewRequest(&g_nextCookie, s, ctxA, ctxB, pCallback);
    r->internalPort = port;
    r->internalAddress = address ? address : localAddress;
    r->interval = GetInterval();
    DWORD cookie = r->cookie;

    if (type == eDirect) {
        PostCompletion(r, PORTMAP_RESULT_DIRECT);
    } else {
        hr = SendMappingRequest(r);
        if (FAILED(hr)) {
            // The failure is the answer: no callback follows it.
            DetachRequest(r);
            return hr;
        }
    }
    if (pdwCookie) *pdwCookie = cookie;
    return S_OK;
}

HRESULT CUDPPortMapper::SocketAndBindv4(SOCKET* pSock, WORD* port, DWORD* address)
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return HRESULT_FROM_ERRNO(errno);
    sockaddr_in any;
    memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    BYTE probe[ECHO_PACKET_SIZE];
    BuildAddressProbe(probe);
    sockaddr_in local;
    socklen_t len = sizeof local;
    if (bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        sendto(s, probe, sizeof probe, 0, reinterpret_cast<const sockaddr*>(&m_echoServer), sizeof m_echoServer) !=
            static_cast<ssize_t>(sizeof probe) ||
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        HRESULT hr = HRESULT_FROM_ERRNO(errno);
        close(s);
        return hr;
    }
    *pSock = s;
    *port = ntohs(local.sin_port);
    *address = ntohl(local.sin_addr.s_addr);
    return S_OK;
}

HRESULT CUDPPortMapper::SendMappingRequest(P2PPORTMAPREQUEST* request)
{
    BYTE packet[ECHO_PACKET_SIZE];
    BuildEchoRequest(packet, request->cookie);
    if (sendto(request->socket, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&m_echoServer),
               sizeof m_echoServer) != static_cast<ssize_t>(sizeof packet))
        return HRESULT_FROM_ERRNO(errno);
    P2PSetTimer(this, request->cookie, (request->sendCount + 1) * request->interval, 0);
    return S_OK;
}

void CUDPPortMapper::OnTimer(UINT eventId, UINT, DWORD)
{
    P2PPORTMAPREQUEST* request = FindByCookie(eventId);
    if (!request || request->completing) return;
    if (request->sendCount++ < kMaxResends) {
        // A failed resend is not reported: the timer comes again.
        SendMappingRequest(request);
    } else {
        P2PKillTimer(this, request->cookie, 0);
        PostCompletion(request, PORTMAP_RESULT_NO_ANSWER);
    }
}

LRESULT CUDPPortMapper::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == UPM_SELECT_MESSAGE)
        ReceiveMappingResponse(static_cast<SOCKET>(wParam));
    else if (message == WM_UPM_MAPPING_COMPLETE)
        OnMappingComplete(static_cast<int>(wParam), static_cast<DWORD>(lParam));
    return 0;
}

void CUDPPortMapper::ReceiveMappingResponse(SOCKET s)
{
    P2PPORTMAPREQUEST* request = FindBySocket(s);
    if (!request || request->completing) return; // stale readiness
    for (int i = 0; i < kMaxReadsPerStep; ++i) {
        BYTE buffer[ECHO_PACKET_SIZE];
        sockaddr_in from;
        ssize_t n = ReceiveEchoDatagram(s, buffer, &from);
        if (n == -EAGAIN) {
            // Drained: the answer that comes next is reported at once.
            CVAsyncSelectReadAgain(s);
            return;
        }
        if (n < 0) {
            PostCompletion(request, PORTMAP_RESULT_FAILED);
            return;
        }
        if (!IsSameEndpoint(from, m_echoServer) || !IsEchoAnswer(buffer, static_cast<size_t>(n))) continue;
        ECHOANSWER answer = ReadEchoAnswer(buffer);
        if (answer.transactionId != request->cookie) {
            P2PTrace("%hs@%p: answer for cookie %u on the socket of %u dropped", __func__, this,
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
    // Budget spent with data left: the answer may be behind it; waiting out
    // the readiness pause would let a flood overflow the socket's buffer.
    CVAsyncSelectReadAgain(s);
}
