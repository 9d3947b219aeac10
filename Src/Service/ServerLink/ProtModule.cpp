// ProtModule: forwards to CClientProt and CLocalComputer while the link is up
// (from a successful Initialize to Uninitialize). A gate keeps calls from other
// threads away from the two objects while the link is down, so that a call
// never re-creates an object that nobody initialises (the service takes the
// link down and starts it again after a failed bring-up) and never reaches
// objects that Uninitialize is destroying: a call counts itself in, and while
// the gate is shut it answers by itself. A sign-in made while the link is
// down is kept and carried out by the next Initialize.
#include "ProtModule.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "ClientProt.h"
#include "LocalComputer.h"
#include "Result.h"
#include "StringFormat.h"
#include "TraceLog.h"

namespace {

std::atomic<int> g_callsInside{0};
std::atomic<bool> g_linkUp{false};

// Counts a call in for its lifetime; Open() is true only while the link is up.
// Sequentially consistent on both sides: a call writes the count and then reads
// the gate, Uninitialize writes the gate and then reads the count, and with
// weaker orders both could read the old value (a store may pass a later load,
// even on x86), letting a call run into objects being destroyed.
class CCallGate {
public:
    CCallGate() { g_callsInside.fetch_add(1, std::memory_order_seq_cst); }
    ~CCallGate() { g_callsInside.fetch_sub(1, std::memory_order_seq_cst); }
    CCallGate(const CCallGate&) = delete;
    CCallGate& operator=(const CCallGate&) = delete;
    bool Open() const { return g_linkUp.load(std::memory_order_seq_cst); }
};

// The sign-in request made while the link was down, for the next Initialize.
// Its lock also orders the decision of SignIn (keep or forward) against
// Initialize opening the gate, so that no request falls between the two.
class CKeptSignIn {
public:
    ~CKeptSignIn() { Clear(); }
    void Keep(const std::string& user, const std::string& password, const std::string& domain)
    {
        Clear();
        m_user = user;
        m_password = password;
        m_domain = domain;
        m_kept = true;
    }
    bool Take(std::string& user, std::string& password, std::string& domain)
    {
        if (!m_kept) return false;
        user = std::move(m_user);
        password = m_password;
        domain = std::move(m_domain);
        Clear();
        return true;
    }
    void Clear()
    {
        WipeText(m_password);
        m_user.clear();
        m_domain.clear();
        m_kept = false;
    }
    std::mutex lock;

private:
    bool m_kept = false;
    std::string m_user, m_password, m_domain; // never traced
};
CKeptSignIn g_keptSignIn;

CClientProt* Link() { return CClientProt::GetInstance(); }
CLocalComputer* Computer() { return CLocalComputer::GetInstance(); }

// One packet handed to one of the link's roads, while the link is up.
HRESULT ToLink(CNetData* packet, HRESULT (CClientProt::*road)(CNetData*))
{
    if (!packet) return E_INVALIDARG;
    CCallGate gate;
    if (!gate.Open()) return E_SOCKET_NOSERVER;
    return (Link()->*road)(packet);
}

} // namespace

namespace ProtModule {

HRESULT Initialize(PROTMODULE_SETTING* setting, IProtModuleConnectionStatusCallback* callback,
                   PFN_SIGNIN_STATUS signInStatus)
{
    if (!setting || !callback || !signInStatus) return E_INVALIDARG;
    HRESULT hr = Link()->Initialize(setting->Domain, callback, signInStatus);
    if (SUCCEEDED(hr)) hr = Computer()->Initialize(setting->ComputerName, setting->HardwareID, Link());
    if (FAILED(hr)) return hr; // the link stays down until Uninitialize releases what was made
    std::string user, password, domain;
    bool kept;
    {
        std::lock_guard<std::mutex> g(g_keptSignIn.lock);
        g_linkUp.store(true, std::memory_order_seq_cst);
        kept = g_keptSignIn.Take(user, password, domain);
    }
    if (kept) {
        g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "sign-in of %s made while the link was down: carried out now",
                          user.c_str());
        Link()->SignIn(user, password, domain);
        WipeText(password);
    }
    return hr;
}

void Uninitialize()
{
    g_TraceLog.TraceEnter(TRACE_DEBUG | TRACE_CAT_ALL, "+[ProtModule::Uninitialize()]");
    {
        std::lock_guard<std::mutex> g(g_keptSignIn.lock);
        g_linkUp.store(false, std::memory_order_seq_cst);
    }
    // Calls already inside finish on live objects; none of them waits for
    // this thread, so the wait ends. Later calls find the gate shut until the
    // next Initialize.
    while (g_callsInside.load(std::memory_order_seq_cst) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The computer first: its pending requests complete while the link is open.
    CLocalComputer::ReleaseInstance();
    CClientProt::ReleaseInstance();
    g_TraceLog.TraceLeave(TRACE_DEBUG | TRACE_CAT_ALL, "-[ProtModule::Uninitialize()]");
}

HRESULT Connect()
{
    CCallGate gate;
    if (!gate.Open()) return E_UNEXPECTED;
    return Link()->Connect();
}

HRESULT SignIn(const std::string& user, const std::string& password, const std::string& domain)
{
    CCallGate gate;
    {
        std::lock_guard<std::mutex> g(g_keptSignIn.lock);
        if (!gate.Open()) {
            g_TraceLog.TraceI(TRACE_INFO | TRACE_CAT_ALL, "sign-in of %s kept until the server link is up",
                              user.c_str());
            g_keptSignIn.Keep(user, password, domain);
            return S_OK;
        }
    }
    Link()->SignIn(user, password, domain);
    return S_OK;
}

void SignOut()
{
    CCallGate gate;
    {
        std::lock_guard<std::mutex> g(g_keptSignIn.lock);
        if (!gate.Open()) {
            g_keptSignIn.Clear(); // a sign-in kept for the link's return is withdrawn
            return;
        }
    }
    Link()->SignOut();
}

HRESULT SendNetData(CNetData* packet) { return ToLink(packet, &CClientProt::SendNetData); }

HRESULT PostControlData(CNetData* packet) { return ToLink(packet, &CClientProt::PostControlData); }

HRESULT PostNetData(CNetData* packet) { return ToLink(packet, &CClientProt::PostNetData); }

HRESULT PostSessionData(CNetData* packet) { return ToLink(packet, &CClientProt::PostSessionData); }

HRESULT SetNetDataHandler(EProtocolType type, PFN_NETDATA_HANDLER handler)
{
    CCallGate gate;
    if (!gate.Open()) return E_UNEXPECTED;
    return Link()->SetNetDataHandler(type, handler);
}

HRESULT SetLinkClosedHandler(PFN_LINK_CLOSED handler)
{
    CCallGate gate;
    if (!gate.Open()) return E_UNEXPECTED;
    Link()->SetLinkClosedHandler(handler);
    return S_OK;
}

HRESULT SetComputerLinkHandler(PFN_COMPUTER_LINK_HANDLER handler)
{
    CCallGate gate;
    if (!gate.Open()) return E_UNEXPECTED;
    Link()->SetComputerLinkHandler(handler);
    return S_OK;
}

void ReplaceUserPassword(const std::string& user, const std::string& newPassword)
{
    CCallGate gate;
    if (gate.Open()) Computer()->ReplacePassword(user, newPassword);
}

HRESULT SetProxy(const PROXY_SETTING* proxy)
{
    CCallGate gate;
    if (!gate.Open()) return E_UNEXPECTED;
    return Link()->SetProxy(proxy);
}

HRESULT GetServerInfo(SERVER_INFO* info)
{
    if (!info) return E_INVALIDARG;
    CCallGate gate;
    SERVER_INFO out;
    if (gate.Open()) {
        CClientProt* link = Link();
        out.ProtocolVersion = link->GetServerProtocolVersion();
        out.SoftwareVersion = link->GetServerSoftwareVersion();
        out.ServerValue1 = link->GetServerValue1();
        out.ServerValue2 = link->GetServerValue2();
        out.Feature = link->GetFeature();
        out.ClientMessageId = link->GetClientMessageId();
        out.ClientMessageType = link->GetClientMessageType();
        out.ClientMessage = link->GetClientMessage();
        out.CustomTimestamp = link->GetCustomTimestamp();
    }
    *info = std::move(out);
    return S_OK;
}

HRESULT GetACL(CACLList* out)
{
    if (!out) return E_INVALIDARG;
    CCallGate gate;
    if (!gate.Open()) {
        out->Clear();
        return S_OK;
    }
    return Computer()->GetACL(out);
}

// Getters: an empty value while the gate is shut.
#define CV_PROT_GET(type, name, object, empty)                                                                        \
    type name()                                                                                                       \
    {                                                                                                                 \
        CCallGate gate;                                                                                               \
        return gate.Open() ? object()->name() : empty;                                                                \
    }

CV_PROT_GET(GUID, GetUserId, Link, GUID_NULL)
CV_PROT_GET(GUID, GetLocalComputerId, Link, GUID_NULL)
CV_PROT_GET(std::string, GetDomain, Link, std::string())
CV_PROT_GET(std::string, GetServerIP, Link, std::string())
CV_PROT_GET(int, GetServerPort, Link, 0)
CV_PROT_GET(std::string, GetHardwareId, Computer, std::string())
CV_PROT_GET(std::string, GetComputerName, Computer, std::string())
CV_PROT_GET(std::string, GetUserName, Computer, std::string())
CV_PROT_GET(std::string, GetPacketFilter, Computer, std::string())
CV_PROT_GET(BYTE, GetServerProtocolVersion, Link, 0)
CV_PROT_GET(std::string, GetServerSoftwareVersion, Link, std::string())
CV_PROT_GET(std::string, GetFeature, Link, std::string())
CV_PROT_GET(std::string, GetClientMessageId, Link, std::string())
CV_PROT_GET(std::string, GetClientMessageType, Link, std::string())
CV_PROT_GET(std::string, GetClientMessage, Link, std::string())
CV_PROT_GET(std::string, GetCustomTimestamp, Link, std::string())

#undef CV_PROT_GET

} // namespace ProtModule
