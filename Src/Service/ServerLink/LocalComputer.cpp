// Computer connect and user sign-in over the server link. The flow of one link:
// the link connects -> Authenticate -> one request (sign-in or computer
// connect) -> its answer on the socket thread -> stored and reported -> the
// next request the state asks for, if any. Answers that are unknown or
// unreadable are retried after a growing delay, never in a tight loop.
#include "LocalComputer.h"

#include <arpa/inet.h>

#include <algorithm>

#include "ClientProt.h"
#include "FeatureSettings.h"
#include "GuidText.h"
#include "ProtModule.h"
#include "Result.h"
#include "StringFormat.h"
#include "TraceLog.h"

namespace {

constexpr DWORD kFlow = TRACE_DEBUG | TRACE_CAT_ALL;

// The request context: the answer's Mt in the low byte (what the completion
// dispatches on), the link epoch above it.
void* MakeContext(DWORD epoch, BYTE answerMt)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(epoch) << 8 | answerMt);
}
BYTE ContextMt(void* context) { return static_cast<BYTE>(reinterpret_cast<uintptr_t>(context) & 0xFF); }
DWORD ContextEpoch(void* context) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(context) >> 8); }

bool IsComputerRefusal(WORD status)
{
    switch (status) {
    case 2: case 3: case 6: case 256: case 257: case 258: case 262: case 263: case 264:
        return true;
    default:
        return false;
    }
}

bool IsSignInRefusal(WORD status)
{
    switch (status) {
    case 2: case 3: case 6: case 261: case 262: case 263: case 264:
        return true;
    default:
        return false;
    }
}

// A dotted IPv4 address, in network byte order; 0.0.0.0 and 255.255.255.255
// are no computer's address.
bool ParseAddress(const std::string& text, DWORD* out)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    if (a.s_addr == 0 || a.s_addr == 0xFFFFFFFF) return false;
    *out = a.s_addr;
    return true;
}

// A dotted netmask with its one bits contiguous from the top, at least one.
bool ParseNetmask(const std::string& text, DWORD* out)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    uint32_t host = ntohl(a.s_addr);
    if (host == 0 || (~host & (~host + 1)) != 0) return false; // ~mask must be 2^n - 1
    *out = a.s_addr;
    return true;
}

// The virtual address and netmask the server assigns, as the virtual adapter
// will be configured from them: a unicast address that is not "this network"
// (0/8), loopback, link-local, multicast or reserved (240/4, the broadcast
// address included), with a netmask of /8 to /30 under which it is neither the
// network nor the broadcast address. Both in network byte order; written only
// when usable.
bool ParseVirtualAddress(const std::string& address, const std::string& netmask, DWORD* vip, DWORD* mask)
{
    DWORD a = 0, m = 0;
    if (!ParseAddress(address, &a) || !ParseNetmask(netmask, &m)) return false;
    const uint32_t host = ntohl(a), bits = ntohl(m);
    const uint8_t first = static_cast<uint8_t>(host >> 24);
    if (first == 0 || first == 127 || first >= 224) return false;    // this network, loopback, multicast, reserved
    if ((host & 0xFFFF0000u) == 0xA9FE0000u) return false;           // link-local 169.254/16
    if (bits < 0xFF000000u || bits > 0xFFFFFFFCu) return false;      // /8 to /30
    if ((host & ~bits) == 0 || (host & ~bits) == ~bits) return false; // the network or the broadcast address
    *vip = a;
    *mask = m;
    return true;
}

} // namespace

// ---- reports -----------------------------------------------------------------------

void CLocalComputer::CReports::Computer(HRESULT hr, DWORD vip, DWORD mask)
{
    if (m_count < 4) m_items[m_count++] = {true, hr, vip, mask};
}

void CLocalComputer::CReports::SignIn(BOOL signedIn, HRESULT hr)
{
    if (m_count < 4) m_items[m_count++] = {false, hr, static_cast<DWORD>(signedIn), 0};
}

void CLocalComputer::CReports::Deliver(ILocalComputerCallback* callback)
{
    if (!callback) return;
    for (int i = 0; i < m_count; i++) {
        const Item& it = m_items[i];
        if (it.computer)
            callback->OnComputerConnectComplete(it.hr, it.a, it.b);
        else
            callback->OnUserSignInStatusChanged(static_cast<BOOL>(it.a), it.hr);
    }
}

// ---- life ------------------------------------------------------------------------------

CLocalComputer::CLocalComputer() : m_send(&ProtModule::PostSessionData) {}

CLocalComputer::~CLocalComputer()
{
    g_TraceLog.TraceEnter(kFlow, "+[CLocalComputer::~CLocalComputer()]");
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        m_closing = TRUE;
        _CancelRetry();
    }
    // Neither an answer nor the link's own calls may reach this object from
    // now on. Both waits cover calls that run, so m_lock must not be held
    // here. The link is never re-created for this.
    if (CClientProt* link = CClientProt::PeekInstance()) {
        link->RemoveNetDataHandler(PT_SESSION, &NetDataHandler);
        link->DetachComputer();
    }
    // Pending requests complete with E_REQUEST_RESET and are reported; no new
    // request follows (m_closing).
    RQUninitialize();
    HANDLE queue;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        queue = m_timerQueue;
        m_timerQueue = nullptr;
    }
    if (queue) DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE); // waits for a retry callback
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_callback = nullptr;
    g_TraceLog.TraceLeave(kFlow, "-[CLocalComputer::~CLocalComputer()]");
}

HRESULT CLocalComputer::Initialize(const std::string& computerName, const std::string& hardwareId,
                                   ILocalComputerCallback* callback)
{
    g_TraceLog.TraceEnter(kFlow, "+[CLocalComputer::Initialize(%s)]", computerName.c_str());
    HRESULT hr = S_OK;
    if (!callback || computerName.empty() || hardwareId.empty()) hr = E_INVALIDARG;
    if (SUCCEEDED(hr)) {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        m_computerName = computerName;
        m_hardwareId = hardwareId;
        m_callback = callback;
        m_computerConnectAllowed = TRUE;
        m_closing = FALSE;
        if (!m_timerQueue) {
            errno = 0;
            m_timerQueue = CreateTimerQueue();
            if (!m_timerQueue) hr = HRESULT_FROM_ERRNO(errno);
        }
        if (SUCCEEDED(hr)) hr = RQInitialize();
    }
    // Outside m_lock: registering takes the link's handler lock, which comes
    // first. Straight on the link: the facade opens only once both objects
    // are initialised.
    if (SUCCEEDED(hr)) hr = CClientProt::GetInstance()->SetNetDataHandler(PT_SESSION, &NetDataHandler);
    if (SUCCEEDED(hr)) CClientProt::GetInstance()->AttachComputer();
    g_TraceLog.TraceLeave(kFlow, "-[CLocalComputer::Initialize()](hr=0x%x)", static_cast<unsigned>(hr));
    return hr;
}

// ---- requests --------------------------------------------------------------------------

void CLocalComputer::SetUserCredential(const std::string& user, const std::string& password)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (user != m_userName || password != m_password) m_credentialSerial++;
    m_userName = user;
    m_password = password;
}

BOOL CLocalComputer::PrepareSignIn(const std::string& user, const std::string& password, BOOL sameLink)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (sameLink && m_signedIn) {
        if (user == m_userName) {
            g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "user %s is signed in already", user.c_str());
            return TRUE;
        }
        // One user at a time on a computer: the one signed in leaves first.
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "signing user %s out for %s", m_userName.c_str(), user.c_str());
        _SignOutLocked();
    }
    if (user != m_userName || password != m_password) m_credentialSerial++;
    m_userName = user;
    m_password = password;
    return FALSE;
}

void CLocalComputer::ReplacePassword(const std::string& user, const std::string& password)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (user.empty() || !m_signedIn || user != m_userName) {
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL,
                          "password change of %s accepted while %s is signed in; kept password unchanged",
                          user.c_str(), m_signedIn ? m_userName.c_str() : "nobody");
        return;
    }
    // The same user: a sign-in answer under way is still this user's, so the
    // credential count stays.
    WipeText(m_password);
    m_password = password;
    g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "password of %s replaced after its change", m_userName.c_str());
}

void CLocalComputer::Authenticate()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_requestInFlight || m_retryTimer) return; // the outstanding one leads to the next
    _Authenticate();
}

void CLocalComputer::_Authenticate()
{
    HRESULT hr = S_OK;
    if (m_closing) {
        m_requestInFlight = FALSE;
        return;
    }
    if (!m_signedIn && !m_userName.empty() && !m_password.empty()) {
        m_requestInFlight = TRUE;
        hr = _UserSignIn();
    } else if (m_computerConnectAllowed && !m_computerConnected) {
        m_requestInFlight = TRUE;
        hr = _ComputerConnect();
    } else {
        m_requestInFlight = FALSE;
        return;
    }
    if (FAILED(hr)) {
        // No answer and no time-out will come for a request that was not
        // sent: the next link (or sign-in) must be free to authenticate.
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "authentication request not sent:0x%x",
                          static_cast<unsigned>(hr));
        m_requestInFlight = FALSE;
    }
}

void CLocalComputer::_AuthenticateLater()
{
    m_requestInFlight = FALSE;
    if (m_closing || m_retryTimer || !m_timerQueue) return;
    DWORD delay = m_retryDelayMs;
    m_retryDelayMs = std::min(m_retryMaxMs, std::max(m_retryMinMs, delay * 2));
    uintptr_t generation = ++m_retryGeneration;
    HANDLE timer = nullptr;
    if (!CreateTimerQueueTimer(&timer, m_timerQueue, &RetryTimerCallback, reinterpret_cast<PVOID>(generation), delay,
                               0, 0)) {
        g_TraceLog.TraceE(TRACE_ERROR | TRACE_CAT_ALL, "retry timer not created; authentication waits for the next link");
        return;
    }
    m_retryTimer = timer;
    g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "authentication repeated in %u ms", delay);
}

void CLocalComputer::_CancelRetry()
{
    // Not waiting: the callback takes m_lock and finds its generation gone.
    if (m_retryTimer && m_timerQueue) DeleteTimerQueueTimer(m_timerQueue, m_retryTimer, nullptr);
    m_retryTimer = nullptr;
    m_retryGeneration++;
}

void CLocalComputer::RetryTimerCallback(PVOID parameter, BOOLEAN)
{
    // The timer queue is deleted (waiting) before the instance goes, so a
    // running callback always finds it; a released one is never re-created.
    if (CLocalComputer* self = PeekInstance()) self->_OnRetryTimer(reinterpret_cast<uintptr_t>(parameter));
}

void CLocalComputer::_OnRetryTimer(uintptr_t generation)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!m_retryTimer || generation != m_retryGeneration) return;
    DeleteTimerQueueTimer(m_timerQueue, m_retryTimer, nullptr); // one-shot; its handle goes now
    m_retryTimer = nullptr;
    if (!m_requestInFlight) _Authenticate();
}

HRESULT CLocalComputer::_Send(BYTE mt, CProtObject* message, BYTE answerMt)
{
    CNetData packet;
    HRESULT hr = packet.Pack(PT_SESSION, mt, message);
    if (SUCCEEDED(hr)) hr = RQSendRequest(m_send, &packet, MakeContext(m_epoch, answerMt));
    return hr;
}

HRESULT CLocalComputer::_ComputerConnect()
{
    CComputerConnect request;
    request.SetServiceValues(m_hardwareId, m_computerName);
    request.ConnectFlag = static_cast<DWORD>(GetConnectFlag());
    return _Send(MT_COMPUTER_CONNECT, &request, MT_COMPUTER_CONNECT_RESPONSE);
}

HRESULT CLocalComputer::_UserSignIn()
{
    if (!GetFeatureSSL())
        g_TraceLog.TraceW(TRACE_WARNING | TRACE_CAT_ALL,
                          "SSL is off: the sign-in of %s crosses the network in clear, password included",
                          m_userName.c_str());
    CUserSignIn request;
    request.SetServiceValues(m_hardwareId, m_computerName);
    request.ConnectFlag = static_cast<DWORD>(GetConnectFlag());
    request.UserName = m_userName;
    request.Password = m_password;
    m_signInSerial = m_credentialSerial;
    return _Send(MT_USER_SIGN_IN, &request, MT_USER_SIGN_IN_RESPONSE);
}

HRESULT CLocalComputer::_UserSignOut()
{
    CUserSignOut request;
    return _Send(MT_USER_SIGN_OUT, &request, MT_USER_SIGN_OUT_RESPONSE);
}

void CLocalComputer::SignOut()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    _SignOutLocked();
}

void CLocalComputer::_SignOutLocked()
{
    if (m_signedIn) {
        HRESULT hr = _UserSignOut();
        if (FAILED(hr))
            g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "sign-out request not sent:0x%x", static_cast<unsigned>(hr));
    }
    _ForgetUser();
}

void CLocalComputer::_ForgetUser()
{
    m_signedIn = FALSE;
    m_userName.clear();
    m_password.clear();
    m_userId = GUID_NULL;
    m_credentialSerial++;
}

void CLocalComputer::OnSocketClose()
{
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        m_computerConnectAllowed = TRUE;
        m_computerConnected = FALSE;
        m_signedIn = FALSE;
        m_localComputerId = GUID_NULL;
        m_virtualIP = 0xFFFFFFFF;
        m_netmask = 0xFFFFFFFF;
        // The old link's requests will never be answered: they complete now as
        // an earlier epoch's, and the next link need not wait for their time-out.
        m_epoch++;
        m_requestInFlight = FALSE;
        _CancelRetry();
        m_retryDelayMs = m_retryMinMs;
    }
    // Outside m_lock: the reset waits for the requests' timers.
    RQReset();
}

// ---- answers ---------------------------------------------------------------------------

void CLocalComputer::NetDataHandler(CNetData* packet)
{
    // Never re-creates a released instance; during the release the handler is
    // unregistered before anything goes.
    if (CLocalComputer* self = PeekInstance()) {
        if (!self->RQHandleResponse(packet))
            g_TraceLog.TraceD(kFlow, "session packet Mt %d without cookie dropped", packet ? packet->Mt : 0);
    }
}

void CLocalComputer::RQOnComplete(void* context, HRESULT result, CNetData* answer)
{
    CReports reports;
    ILocalComputerCallback* callback;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (ContextEpoch(context) != m_epoch) {
            g_TraceLog.TraceD(kFlow, "completion of an earlier link's request (Mt %d, 0x%x) ignored", ContextMt(context),
                              static_cast<unsigned>(result));
            return;
        }
        switch (ContextMt(context)) {
        case MT_USER_SIGN_IN_RESPONSE:
            _OnUserSignInResponse(result, answer, reports);
            break;
        case MT_USER_SIGN_OUT_RESPONSE:
            _OnUserSignOutResponse(result, answer, reports);
            break;
        case MT_COMPUTER_CONNECT_RESPONSE:
            _OnComputerConnectResponse(result, answer, reports);
            break;
        default:
            break;
        }
        callback = m_callback;
    }
    reports.Deliver(callback);
}

void CLocalComputer::_OnComputerConnectResponse(HRESULT hr, CNetData* answer, CReports& reports)
{
    m_requestInFlight = FALSE;
    if (FAILED(hr)) {
        reports.Computer(hr, 0, 0);
        _Authenticate(); // a time-out is repeated at once; nothing follows a reset at release
        return;
    }
    CComputerConnectResponse response;
    EAnswer outcome = EAnswer::Unknown;
    if (CRequestQueue::IsAnswerTo(MT_COMPUTER_CONNECT, answer) && answer->Unpack(&response))
        outcome = _StoreConnectResponse(response, reports);
    else
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "unreadable computer-connect answer (Mt %d)", answer ? answer->Mt : 0);
    if (outcome == EAnswer::Unknown || outcome == EAnswer::Unusable)
        _AuthenticateLater();
    else
        _Authenticate();
}

CLocalComputer::EAnswer CLocalComputer::_StoreConnectResponse(CComputerConnectResponse& answer, CReports& reports)
{
    m_serverSoftwareVersion = answer.ServerSoftwareVersion;
    m_serverProtocolVersion = answer.ServerProtocolVersion;
    m_serverValue1 = answer.ServerValue1;
    m_serverValue2 = answer.ServerValue2;
    m_clientMessageId = answer.ClientMessageId;
    m_clientMessageType = answer.ClientMessageType;
    m_clientMessage = answer.ClientMessage;
    m_customTimestamp = answer.CustomTimestamp;

    EAnswer outcome;
    if (answer.Status == 0) {
        DWORD vip = 0, mask = 0;
        if (!ParseVirtualAddress(answer.VirtualIP, answer.Netmask, &vip, &mask)) {
            // Taking it would bring the virtual network up on a wrong address.
            g_TraceLog.TraceE(TRACE_ERROR | TRACE_CAT_ALL, "server gave an unusable address \"%s\" / netmask \"%s\"",
                              TraceableText(answer.VirtualIP).c_str(), TraceableText(answer.Netmask).c_str());
            reports.Computer(E_SERVER_BAD_ANSWER, 0, 0);
            outcome = EAnswer::Unusable;
        } else {
            m_localComputerId = answer.LocalComputerId;
            m_virtualIP = vip;
            m_netmask = mask;
            m_acl.Clear();
            for (COMPUTERPROT_ACLENTRY* e = answer.ACLList.GetHead(); e; e = CACLList::Next(e)) {
                auto* copy = new COMPUTERPROT_ACLENTRY();
                copy->UserId = e->UserId;
                copy->Text = e->Text;
                copy->ACL = e->ACL;
                m_acl.PushBack(copy);
            }
            m_packetFilter = answer.PacketFilter;
            m_computerConnected = TRUE;
            m_retryDelayMs = m_retryMinMs;
            reports.Computer(S_OK, vip, mask);
            outcome = EAnswer::Accepted;
        }
    } else if (IsComputerRefusal(answer.Status)) {
        m_computerConnectAllowed = FALSE;
        m_retryDelayMs = m_retryMinMs;
        reports.Computer(HRESULT_FROM_SERVER(answer.Status), 0, 0);
        outcome = EAnswer::Refused;
    } else {
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "computer status %u not known", answer.Status);
        outcome = EAnswer::Unknown;
    }
    g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "Server version:%s; Protocol version:0x%x",
                      TraceableText(answer.ServerSoftwareVersion).c_str(), answer.ServerProtocolVersion);
    return outcome;
}

void CLocalComputer::_OnUserSignInResponse(HRESULT hr, CNetData* answer, CReports& reports)
{
    m_requestInFlight = FALSE;
    if (FAILED(hr)) {
        // The credentials stay: a time-out signs in again at once.
        m_signedIn = FALSE;
        reports.SignIn(FALSE, hr);
        _Authenticate();
        return;
    }
    CUserSignInResponse response;
    if (!CRequestQueue::IsAnswerTo(MT_USER_SIGN_IN, answer) || !answer->Unpack(&response)) {
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "unreadable sign-in answer (Mt %d)", answer ? answer->Mt : 0);
        _AuthenticateLater();
        return;
    }
    EAnswer computer = _StoreConnectResponse(response, reports);
    bool retry = computer == EAnswer::Unknown || computer == EAnswer::Unusable;
    const WORD status = response.SignInStatus;
    // Another user (or password) was stored while this request was out: its
    // answer is not the stored user's, who signs in next.
    const bool replaced = m_signInSerial != m_credentialSerial && !m_userName.empty();
    if (status == 0) {
        if (m_userName.empty()) {
            // The user signed out while the sign-in was under way: the server
            // must not keep the session.
            m_signedIn = TRUE;
            _SignOutLocked();
        } else if (replaced) {
            // The session is the earlier user's: it ends at the server, and is
            // never taken (nor reported) as the stored user's.
            g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "sign-in answer for replaced credentials; signing it out");
            HRESULT sent = _UserSignOut();
            if (FAILED(sent))
                g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "sign-out request not sent:0x%x",
                                  static_cast<unsigned>(sent));
        } else {
            m_userId = response.UserId;
            m_signedIn = TRUE;
            m_customTimestamp = response.CustomTimestamp;
            m_retryDelayMs = m_retryMinMs;
            reports.SignIn(TRUE, S_OK);
        }
    } else if ((IsSignInRefusal(status) || status == 260) && replaced) {
        // The refusal is of credentials no longer stored: the new ones are tried.
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "refusal (status %u) of replaced credentials dropped", status);
    } else if (IsSignInRefusal(status) || status == 260) {
        WORD reported = status;
        if (status == 260) reported = response.Status != 0 ? response.Status : 260;
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "sign-in of %s refused: status %u", m_userName.c_str(), status);
        _ForgetUser();
        m_retryDelayMs = m_retryMinMs;
        reports.SignIn(FALSE, HRESULT_FROM_SERVER(reported));
    } else {
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "sign-in status %u not known", status);
        retry = true;
    }
    if (retry)
        _AuthenticateLater();
    else
        _Authenticate();
}

void CLocalComputer::_OnUserSignOutResponse(HRESULT hr, CNetData* answer, CReports& reports)
{
    BOOL signedIn = TRUE;
    HRESULT error = hr;
    CSimpleStatusResponse response;
    if (SUCCEEDED(hr) && CRequestQueue::IsAnswerTo(MT_USER_SIGN_OUT, answer) && answer->Unpack(&response)) {
        if (response.Status == 0) {
            signedIn = FALSE;
            error = S_OK;
        } else {
            error = HRESULT_FROM_SERVER(response.Status);
        }
    }
    reports.SignIn(signedIn, error);
}

// ---- getters ---------------------------------------------------------------------------

#define CV_LOCKED_GET(type, name, field)                                                                              \
    type CLocalComputer::name()                                                                                       \
    {                                                                                                                 \
        std::lock_guard<std::recursive_mutex> g(m_lock);                                                              \
        return field;                                                                                                 \
    }

CV_LOCKED_GET(std::string, GetHardwareId, m_hardwareId)
CV_LOCKED_GET(std::string, GetComputerName, m_computerName)
CV_LOCKED_GET(std::string, GetUserName, m_userName)
CV_LOCKED_GET(GUID, GetLocalComputerId, m_localComputerId)
CV_LOCKED_GET(GUID, GetUserId, m_signedIn ? m_userId : GUID_NULL)
CV_LOCKED_GET(BYTE, GetServerProtocolVersion, m_serverProtocolVersion)
CV_LOCKED_GET(std::string, GetServerSoftwareVersion, m_serverSoftwareVersion)
CV_LOCKED_GET(DWORD, GetServerValue1, m_serverValue1)
CV_LOCKED_GET(DWORD, GetServerValue2, m_serverValue2)
CV_LOCKED_GET(std::string, GetFeature, m_feature)
CV_LOCKED_GET(std::string, GetClientMessageId, m_clientMessageId)
CV_LOCKED_GET(std::string, GetClientMessageType, m_clientMessageType)
CV_LOCKED_GET(std::string, GetClientMessage, m_clientMessage)
CV_LOCKED_GET(std::string, GetCustomTimestamp, m_customTimestamp)
CV_LOCKED_GET(std::string, GetPacketFilter, m_packetFilter)
CV_LOCKED_GET(DWORD, GetVirtualIP, m_virtualIP)
CV_LOCKED_GET(DWORD, GetNetmask, m_netmask)
CV_LOCKED_GET(BOOL, IsComputerConnected, m_computerConnected)
CV_LOCKED_GET(BOOL, IsSignedIn, m_signedIn)
CV_LOCKED_GET(BOOL, HasCredentials, !m_userName.empty() && !m_password.empty())

#undef CV_LOCKED_GET

HRESULT CLocalComputer::GetACL(CACLList* out)
{
    if (!out) return E_INVALIDARG;
    CACLList copy;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        for (COMPUTERPROT_ACLENTRY* e = m_acl.GetHead(); e; e = CACLList::Next(e)) {
            auto* item = new COMPUTERPROT_ACLENTRY();
            item->UserId = e->UserId;
            item->Text = e->Text;
            item->ACL = e->ACL;
            copy.PushBack(item);
        }
    }
    *out = std::move(copy);
    return S_OK;
}

// ---- test hooks ------------------------------------------------------------------------

void CLocalComputer::SetSendFunction(SendFunction send)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_send = send;
}

void CLocalComputer::SetRetryDelays(DWORD minMs, DWORD maxMs)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_retryMinMs = std::max<DWORD>(minMs, 1);
    m_retryMaxMs = std::max(maxMs, m_retryMinMs);
    m_retryDelayMs = m_retryMinMs;
}
