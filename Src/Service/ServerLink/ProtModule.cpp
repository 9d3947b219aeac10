// ProtModule: forwards to CClientProt and CLocalComputer. A gate keeps calls
// from other threads away from the two objects while Uninitialize destroys
// them: a call counts itself in, and while the gate is shut it returns at once.
#include "ProtModule.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "ClientProt.h"
#include "LocalComputer.h"
#include "Result.h"
#include "TraceLog.h"

namespace {

std::atomic<int> g_callsInside{0};
std::atomic<bool> g_gateShut{false};

// Counts a call in for its lifetime; Open() is false while Uninitialize runs.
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
    bool Open() const { return !g_gateShut.load(std::memory_order_seq_cst); }
};

CClientProt* Link() { return CClientProt::GetInstance(); }
CLocalComputer* Computer() { return CLocalComputer::GetInstance(); }

} // namespace

namespace ProtModule {

HRESULT Initialize(PROTMODULE_SETTING* setting, IProtModuleConnectionStatusCallback* callback,
                   PFN_SIGNIN_STATUS signInStatus)
{
    if (!setting || !callback || !signInStatus) return E_INVALIDARG;
    HRESULT hr = Link()->Initialize(setting->Domain, callback, signInStatus);
    if (SUCCEEDED(hr)) hr = Computer()->Initialize(setting->ComputerName, setting->HardwareID, Link());
    return hr;
}

void Uninitialize()
{
    g_TraceLog.TraceEnter(TRACE_DEBUG | TRACE_CAT_ALL, "+[ProtModule::Uninitialize()]");
    g_gateShut.store(true, std::memory_order_seq_cst);
    // Calls already inside finish on live objects; none of them waits for
    // this thread, so the wait ends.
    while (g_callsInside.load(std::memory_order_seq_cst) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The computer first: its pending requests complete while the link is open.
    CLocalComputer::ReleaseInstance();
    CClientProt::ReleaseInstance();
    g_gateShut.store(false, std::memory_order_release);
    g_TraceLog.TraceLeave(TRACE_DEBUG | TRACE_CAT_ALL, "-[ProtModule::Uninitialize()]");
}

HRESULT Connect()
{
    CCallGate gate;
    if (!gate.Open()) return S_OK;
    return Link()->Connect();
}

HRESULT SignIn(const std::string& user, const std::string& password, const std::string& domain)
{
    CCallGate gate;
    if (gate.Open()) Link()->SignIn(user, password, domain);
    return S_OK;
}

void SignOut()
{
    CCallGate gate;
    if (gate.Open()) Link()->SignOut();
}

HRESULT SendNetData(CNetData* packet)
{
    if (!packet) return E_INVALIDARG;
    CCallGate gate;
    if (!gate.Open()) return E_SOCKET_NOSERVER;
    return Link()->SendNetData(packet);
}

HRESULT SetNetDataHandler(EProtocolType type, PFN_NETDATA_HANDLER handler)
{
    CCallGate gate;
    if (!gate.Open()) return S_OK;
    return Link()->SetNetDataHandler(type, handler);
}

HRESULT SetProxy(const PROXY_SETTING* proxy)
{
    CCallGate gate;
    if (!gate.Open()) return S_OK;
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
