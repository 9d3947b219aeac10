#include "ServiceInstance.h"

#include <netinet/in.h>

#include "CryptoModule.h"
#include "DomainWSClientModule.h"
#include "FeatureSettings.h"
#include "GuidText.h"
#include "HostModule.h"
#include "PFModule.h"
#include "PeerModule.h"
#include "PingTimerQueues.h"
#include "ProtModule.h"
#include "ProxySettings.h"
#include "Result.h"
#include "StringFormat.h"
#include "TraceScope.h"
#include "UIRPCServer.h"

namespace {

constexpr UINT kRelinkTimer = 1;

// Marks of the entry point: set once a step has run, whatever its result.
bool g_serviceInitialized = false;
bool g_serviceStarted = false;

std::string DottedText(DWORD address)
{
    in_addr a{};
    a.s_addr = address;
    return InetNtoa(a);
}

} // namespace

// ---- entry point steps ------------------------------------------------------------------

HRESULT StartService()
{
    HRESULT hr = S_OK;
    if (!g_serviceInitialized) {
        hr = CServiceInstance::GetInstance()->Initialize();
        g_serviceInitialized = true;
        if (FAILED(hr)) return hr;
    }
    if (g_serviceStarted) return hr;
    hr = CServiceInstance::GetInstance()->Start();
    g_serviceStarted = true;
    return hr;
}

void StopService()
{
    if (g_serviceStarted) {
        CServiceInstance::GetInstance()->Stop();
        g_serviceStarted = false;
    }
    if (g_serviceInitialized) {
        CServiceInstance::GetInstance()->Uninitialize();
        CServiceInstance::ReleaseInstance();
        g_serviceInitialized = false;
    }
}

// ---- CServiceInstance ---------------------------------------------------------------------

// The relink timer, if any, ends with the WindowedTimerHandler base.
CServiceInstance::~CServiceInstance() { DestroyMsgrWindow(); }

void CServiceInstance::_KillRelinkTimer()
{
    // Only when armed: killing would otherwise create the timer service.
    if (!m_relinkArmed) return;
    WTKillTimer(this, kRelinkTimer, 0);
    m_relinkArmed = false;
}

HRESULT CServiceInstance::Initialize()
{
    CTraceScope scope("HRESULT CServiceInstance::Initialize()");
    if (!SkipServiceStartup()) LoadFeatureSettings();
    HRESULT hr = CryptoModule::Initialize();
    if (FAILED(hr)) return scope.Result(hr);
    PFModule::GlobalInitialize();
    hr = DomainWSClientModule::Initialize();
    if (FAILED(hr)) return scope.Result(hr);
    if (!IsWindow(m_hWnd)) hr = CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
    return scope.Result(hr);
}

void CServiceInstance::Uninitialize()
{
    CTraceScope scope("void CServiceInstance::Uninitialize()");
    DomainWSClientModule::Uninitialize();
    ReleasePingTimerQueues();
    if (GetFeatureSSL()) CryptoModule::Uninitialize();
}

HRESULT CServiceInstance::Start()
{
    CTraceScope scope("HRESULT CServiceInstance::Start()");
    if (m_started) return scope.Result(S_FALSE);

    HRESULT hr = m_config.Load();
    if (FAILED(hr)) return scope.Result(hr);

    hr = UIRPCServerModule::Initialize(ProtModule::PostNetData);
    g_TraceLog.TraceI(TRACE_CAT_ALL, "Initialize UIServer: hr=0x%x", static_cast<unsigned>(hr));
    if (FAILED(hr)) {
        UIRPCServerModule::Uninitialize(); // the request queue may be up
        return scope.Result(hr);
    }

    bool linkInitialized = false;
    hr = _StartLink(&linkInitialized);
    if (FAILED(hr)) {
        // Undone in the order of Stop.
        if (linkInitialized) ProtModule::Uninitialize();
        UIRPCServerModule::Uninitialize();
        return scope.Result(hr);
    }
    m_started = TRUE;
    return scope.Result(hr);
}

HRESULT CServiceInstance::_StartLink(bool* linkInitialized)
{
    PROTMODULE_SETTING setting;
    setting.Domain = m_config.GetDomain();
    setting.ServerIP = m_config.GetServerIP();
    setting.ServerPort = m_config.GetServerPort();
    setting.ComputerName = m_config.UpdateComputerName();
    setting.HardwareID = m_config.GetHardwareID();

    HRESULT hr = ProtModule::Initialize(&setting, this, UIRPCServerModule::OnSignInStatusChanged);
    *linkInitialized = true;
    g_TraceLog.TraceI(TRACE_CAT_ALL, "Initialize ProtModule: hr=0x%x", static_cast<unsigned>(hr));
    // The peer manager is made now, so that the lists the server sends right
    // behind the first connect answer find it.
    if (SUCCEEDED(hr)) PeerModule::SetUserIdFunction(ProtModule::GetUserId);
    if (SUCCEEDED(hr)) hr = ProtModule::SetNetDataHandler(PT_COMPUTER, PeerModule::HandleProtNetData);
    // The connect answer brings the peer manager up, with its ACL list, on
    // the thread that reads it, in order with whatever the server sends
    // behind it, not from here after the posted connect.
    if (SUCCEEDED(hr)) hr = ProtModule::SetComputerLinkHandler(PeerModule::HandleComputerLink);
    if (SUCCEEDED(hr)) hr = ProtModule::SetNetDataHandler(PT_USER, UIRPCServerModule::HandleProtNetData);
    // The console's requests forwarded on a link that ends are answered then.
    if (SUCCEEDED(hr)) hr = ProtModule::SetLinkClosedHandler(UIRPCServerModule::OnServerLinkClosed);
    if (FAILED(hr) || SkipServiceStartup()) return hr;

    // Without a readable Proxy.xml the link goes without a proxy.
    PROXY_SETTING proxy;
    if (SUCCEEDED(ProxyModule::GetClientProxy(&proxy))) ProtModule::SetProxy(&proxy);
    hr = ProtModule::Connect();
    g_TraceLog.TraceI(TRACE_CAT_ALL, "ProtModule::Connect: hr=0x%x", static_cast<unsigned>(hr));
    return hr;
}

void CServiceInstance::Stop()
{
    CTraceScope scope("void CServiceInstance::Stop()");
    if (!m_started) return;
    _KillRelinkTimer();
    HostModule::Uninitialize(TRUE);
    ProtModule::Uninitialize();
    UIRPCServerModule::Uninitialize();
    PeerModule::Uninitialize();
    m_started = FALSE;
}

// ---- the link's reports (link threads): post only -------------------------------------------

void CServiceInstance::OnConnected(DWORD virtualIP, DWORD netmask)
{
    PostMessage(m_hWnd, WM_SERVICE_CONNECTED, static_cast<WPARAM>(virtualIP), static_cast<LPARAM>(netmask));
}

void CServiceInstance::OnDisconnected() { PostMessage(m_hWnd, WM_SERVICE_DISCONNECTED, 0, 0); }

void CServiceInstance::OnError(HRESULT hr) { PostMessage(m_hWnd, WM_SERVICE_ERROR, 0, static_cast<LPARAM>(hr)); }

LRESULT CServiceInstance::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SERVICE_CONNECTED:
        HandleOnConnected(static_cast<DWORD>(wParam), static_cast<DWORD>(lParam));
        break;
    case WM_SERVICE_DISCONNECTED:
        HandleOnDisconnected();
        break;
    case WM_SERVICE_ERROR:
        HandleOnError(static_cast<HRESULT>(lParam));
        break;
    default:
        break;
    }
    return 0;
}

// ---- connection events (main thread) ----------------------------------------------------------

void CServiceInstance::HandleOnConnected(DWORD virtualIP, DWORD netmask)
{
    CTraceScope scope("void CServiceInstance::HandleOnConnected(DWORD, DWORD)");
    if (!m_started) return; // a report that was queued behind the stop

    PeerModule::SetUserIdFunction(ProtModule::GetUserId);
    // The roads and the rest: the connect answer brought the manager up with
    // its address, mask and list as the link read it (a report handled late
    // must not put an ended link's mask over the next link's).
    HRESULT hr = PeerModule::Initialize(virtualIP, nullptr, ProtModule::SendNetData, HostModule::WriteData,
                                        ProtModule::PostControlData);
    if (FAILED(hr)) {
        _DropLink(hr);
        scope.Result(hr);
        return;
    }
    PFModule::SetPacketFilter(ProtModule::GetPacketFilter());

    PFN_HOST_UNICAST unicast;
    if (PeerModule::IsPromisc()) {
        g_TraceLog.Trace("Promisc network is enabled");
        unicast = PeerModule::SendHostMessagePromisc;
    } else {
        g_TraceLog.Trace("Secure network is enabled");
        unicast = PeerModule::SendHostMessage;
    }
    // Frames a reader hands over in one batch leave on each direct socket in one call.
    HostModule::SetBatchEnd(PeerModule::OnHostBatchEnd);
    hr = HostModule::Initialize(virtualIP, netmask, UseTapDevice() ? HOST_DEVICE_TAP : HOST_DEVICE_USERMODE, unicast,
                                PeerModule::SendBroadcastMessage, PFModule::FilterPacket);
    if (FAILED(hr)) {
        PeerModule::Uninitialize();
        _DropLink(hr);
        scope.Result(hr);
        return;
    }

    m_config.SetRegistered(TRUE);
    m_config.SetDomain(ProtModule::GetDomain());
    m_config.SetServerIP(ProtModule::GetServerIP());
    m_config.SetServerPort(ProtModule::GetServerPort());
    m_config.SetHardwareID(ProtModule::GetHardwareId());
    m_config.SetComputerName(ProtModule::GetComputerName());
    m_config.SetComputerID(GuidToStdString(ProtModule::GetLocalComputerId()));
    m_config.SetVirtualIP(DottedText(virtualIP));
    m_config.SetNetmask(DottedText(netmask));
    if (UseInstallFolderFiles()) m_config.Save(); // a failure is traced there
    scope.Result(S_OK);
}

void CServiceInstance::HandleOnDisconnected()
{
    CTraceScope scope("void CServiceInstance::HandleOnDisconnected()");
    PeerModule::Uninitialize();
    HostModule::Uninitialize(FALSE);
}

void CServiceInstance::HandleOnError(HRESULT hr)
{
    CTraceScope scope("void CServiceInstance::HandleOnError(HRESULT)");
    g_TraceLog.Trace("CServiceInstance::HandleOnError hr=0x%x", static_cast<unsigned>(hr));
}

// ---- a failed bring-up ---------------------------------------------------------------------

void CServiceInstance::_DropLink(HRESULT reason)
{
    g_TraceLog.TraceE(TRACE_CAT_ALL,
                      "The virtual network could not come up (hr=0x%x): the server link is dropped and tried again "
                      "in %u ms",
                      static_cast<unsigned>(reason), RELINK_DELAY_MS);
    // The link's own reconnect would bring the same connection straight back
    // without a working network; taking it down keeps the server from seeing
    // a computer that cannot take traffic, and the delay keeps a lasting fault
    // from hammering the server.
    ProtModule::Uninitialize();
    m_relinkArmed = WTSetTimer(this, kRelinkTimer, RELINK_DELAY_MS, 0) != 0;
}

void CServiceInstance::OnTimer(UINT eventId, UINT, DWORD)
{
    if (eventId != kRelinkTimer) return;
    _KillRelinkTimer();
    if (!m_started) return;
    bool linkInitialized = false;
    HRESULT hr = _StartLink(&linkInitialized);
    if (FAILED(hr)) {
        g_TraceLog.TraceE(TRACE_CAT_ALL, "The server link could not start again (hr=0x%x); next try in %u ms",
                          static_cast<unsigned>(hr), RELINK_DELAY_MS);
        if (linkInitialized) ProtModule::Uninitialize();
        m_relinkArmed = WTSetTimer(this, kRelinkTimer, RELINK_DELAY_MS, 0) != 0;
    }
}
