/*
 * Holds the pending port-mapping requests, each found by cookie or by its owned socket, and ends
 * each one through DetachRequest, which kills its timer and closes its socket. An answer ends a
 * request directly through CompleteRequest. A request with no answer instead gets a completion
 * message from PostCompletion, which OnMappingComplete later resolves by cookie, so a request
 * cancelled or answered in between is skipped. CheckEchoClient gates new requests on the echo
 * client's readiness and a mappable NAT type.
 */
#include "P2PPortMapperBase.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>

#include "EchoClient.h"
#include "P2PClock.h"
#include "P2PTrace.h"
#include "TraceLog.h"
#include "VAsyncSelect.h"

namespace {

DWORD g_interval = PORTMAP_DEFAULT_INTERVAL;

} // namespace

// The interval is a process-wide static, so a test setting affects both mappers until it is reset
// with 0.
void CP2PPortMapperBase::SetIntervalForTest(DWORD ms) { g_interval = ms ? ms : PORTMAP_DEFAULT_INTERVAL; }

DWORD CP2PPortMapperBase::GetInterval() { return g_interval; }

CP2PPortMapperBase::~CP2PPortMapperBase()
{
    // Only timers and sockets are released here; no callback is made for requests still pending.
    for (auto& request : m_requests) {
        P2PKillTimer(this, request->cookie, 0);
        CloseSocket(&request->socket);
    }
    m_requests.clear();
    P2PKillAllTimers(this);
}

HRESULT CP2PPortMapperBase::CancelRequest(DWORD dwCookie)
{
    P2PPORTMAPREQUEST* request = FindByCookie(dwCookie);
    if (!request) return S_FALSE;
    DetachRequest(request);
    return S_OK;
}

P2PPORTMAPREQUEST* CP2PPortMapperBase::FindByCookie(DWORD cookie) const
{
    for (auto& request : m_requests)
        if (request->cookie == cookie) return request.get();
    return nullptr;
}

P2PPORTMAPREQUEST* CP2PPortMapperBase::FindBySocket(SOCKET s) const
{
    // The ownership check drops readiness for a socket already closed, or whose number the system
    // gave to someone else, before any request matches it.
    if (s < 0 || !m_sockets.Owns(s)) return nullptr;
    for (auto& request : m_requests)
        if (request->socket == s) return request.get();
    return nullptr;
}

void CP2PPortMapperBase::CreateMapperWindow(const char* name)
{
    if (FAILED(CreateMsgrWindowDefaultClass(nullptr, 0, name, 0x80000000, 0, 0, 0, 0, HWND_MESSAGE, nullptr)))
        g_TraceLog.TraceW(TRACE_CAT_ALL, "%s: no window", name);
}

P2PPORTMAPREQUEST* CP2PPortMapperBase::NewRequest(DWORD* counter, SOCKET s, DWORD ctxA, DWORD ctxB,
                                                  CP2PPortMapperCallback* callback)
{
    auto request = std::make_unique<P2PPORTMAPREQUEST>();
    // On wrap the counter skips 0: 0xFFFFFFFF plus one gives 0, so the cookie becomes 1.
    if (++*counter == 0) ++*counter; // 0 means "no mapping" to the bridges
    request->cookie = *counter;
    request->ctxA = ctxA;
    request->ctxB = ctxB;
    request->socket = s;
    request->callback = callback;
    m_requests.push_back(std::move(request));
    return m_requests.back().get();
}

std::unique_ptr<P2PPORTMAPREQUEST> CP2PPortMapperBase::DetachRequest(P2PPORTMAPREQUEST* request)
{
    auto it = std::find_if(m_requests.begin(), m_requests.end(),
                           [request](const std::unique_ptr<P2PPORTMAPREQUEST>& r) { return r.get() == request; });
    if (it == m_requests.end()) return nullptr;
    std::unique_ptr<P2PPORTMAPREQUEST> owned = std::move(*it);
    m_requests.erase(it);
    P2PKillTimer(this, owned->cookie, 0);
    CloseSocket(&owned->socket);
    return owned;
}

void CP2PPortMapperBase::CompleteRequest(P2PPORTMAPREQUEST* request, int result, DWORD externalAddr,
                                         WORD externalPort)
{
    // The owned pointer keeps the request alive through the callback after it has left the list.
    std::unique_ptr<P2PPORTMAPREQUEST> owned = DetachRequest(request);
    if (!owned) return;
    P2PTrace("%hs@%p: cookie %u result %d port %u", __func__, this, owned->cookie, result, owned->internalPort);
    if (owned->callback)
        owned->callback->OnGetMappedSocket(owned->internalPort, externalAddr, externalPort, result, owned->ctxA,
                                           owned->ctxB);
}

void CP2PPortMapperBase::OnMappingComplete(int result, DWORD cookie)
{
    P2PPORTMAPREQUEST* request = FindByCookie(cookie);
    if (!request) return; // cancelled, or answered meanwhile
    // Without a NAT the socket's own address and port stand in for the external ones.
    if (result == PORTMAP_RESULT_DIRECT)
        CompleteRequest(request, result, request->internalAddress, request->internalPort);
    else
        CompleteRequest(request, result, 0, 0);
}

void CP2PPortMapperBase::PostCompletion(P2PPORTMAPREQUEST* request, int result)
{
    // The flag lets only one completion message per request be posted; later calls return at once.
    if (request->completing) return;
    request->completing = true;
    PostMessage(m_hWnd, WM_UPM_MAPPING_COMPLETE, static_cast<WPARAM>(result), static_cast<LPARAM>(request->cookie));
}


HRESULT CP2PPortMapperBase::CheckEchoClient(BOOL fTCP, EConnectionType* type, sockaddr_in* server,
                                            DWORD* localAddress)
{
    CEchoClient* echo = nullptr;
    try {
        // GetInstance may throw an HRESULT, which is returned as the result.
        echo = CEchoClient::GetInstance();
    } catch (HRESULT hr) {
        return hr;
    }
    HRESULT hr = S_OK;
    EConnectionType t = fTCP ? echo->GetTCPNatType() : echo->GetUDPNatType();
    // eUnknown, eUnknownNAT and eFirewall cannot be mapped, just like an echo client that is not
    // ready.
    if (!echo->IsReady() || t == eUnknown || t == eUnknownNAT || t == eFirewall) {
        hr = E_FAIL;
    } else {
        *type = t;
        *server = echo->GetPrimaryServerAddress();
        *localAddress = ntohl(echo->GetLocalAddress());
    }
    // Released on both paths, after the needed values have been copied out.
    echo->Release();
    return hr;
}
