// CServiceInstance: the service itself, driven by StartService and StopService
// (main). It brings the process-level modules up in a fixed order, starts the
// UI-RPC server and the server link, and reacts on the main thread to the
// link's events: when the computer is connected it brings up the peer manager,
// the server's packet filter and the virtual network device and records the
// connection in Client.xml; when the link drops it takes them down again.
//
//   Initialize: Feature.ini, crypto, packet filter, domain web service, window
//   Start:      Client.xml, UI-RPC server, server link (handlers of Pt 3 and 2,
//               client proxy, connect)
//   Stop:       device, server link, UI-RPC server, peer manager
//   Uninitialize: domain web service, keep-alive timer queues, crypto
//
// A bring-up after a connect that fails is traced and undone, and the link is
// dropped (taken down and started again after RELINK_DELAY_MS) so that the
// next connection tries again instead of leaving the computer connected
// without a virtual network. Meanwhile the link's facade answers for itself:
// a user signed in is told it is signed out, and a console sign-in is kept
// and carried out when the link is started again.
//
// Threads: everything runs on the main thread (the message loop's), except
// OnConnected, OnDisconnected and OnError, which the server link calls on its
// threads and which only post to the service window. No lock of its own.
#pragma once

#include "ClientConfig.h"
#include "LocalComputer.h"
#include "MsgrWndBase.h"
#include "ServerLinkTypes.h"
#include "StaticSingleton.h"
#include "WindowedTimerHandler.h"

// Messages of the service window: wParam and lParam as posted by the link's reports.
constexpr UINT WM_SERVICE_CONNECTED = 1034;    // virtual IP, netmask (network byte order)
constexpr UINT WM_SERVICE_DISCONNECTED = 1035; // -
constexpr UINT WM_SERVICE_ERROR = 1036;        // -, HRESULT

class CServiceInstance : public StaticSingleton<CServiceInstance>,
                         public IProtModuleConnectionStatusCallback,
                         public CMsgrWndBase,
                         public WindowedTimerHandler {
public:
    // Delay before a dropped link is started again after a failed bring-up.
    static constexpr UINT RELINK_DELAY_MS = 10000;

    HRESULT Initialize();
    void Uninitialize();
    // S_FALSE when already started. A failure takes down what it brought up.
    HRESULT Start();
    void Stop();

    // IProtModuleConnectionStatusCallback: post and return.
    void OnConnected(DWORD virtualIP, DWORD netmask) override;
    void OnDisconnected() override;
    void OnError(HRESULT hr) override;

    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnTimer(UINT eventId, UINT reserved, DWORD context) override;

    void HandleOnConnected(DWORD virtualIP, DWORD netmask);
    void HandleOnDisconnected();
    void HandleOnError(HRESULT hr);

    BOOL IsStarted() const { return m_started; }
    const CClientConfig& Config() const { return m_config; }

private:
    friend class StaticSingleton<CServiceInstance>;
    CServiceInstance() = default;
    ~CServiceInstance() override;

    // Steps 4 to 7 of the start: the server link with its handlers, proxy and
    // connect. *linkInitialized tells whether ProtModule::Initialize ran.
    HRESULT _StartLink(bool* linkInitialized);
    // The server link down and, RELINK_DELAY_MS later, up again.
    void _DropLink(HRESULT reason);
    void _KillRelinkTimer();

    BOOL m_started = FALSE;
    bool m_relinkArmed = false; // the relink timer runs
    CClientConfig m_config;
};

// main's steps (Main/main.cpp). StartService initialises and starts the one
// instance, each step at most once (a step that failed is not run again);
// StopService stops, uninitialises and releases it; a second call does
// nothing. The process's last step is StopService, then GlobalShutdown
// (StaticSingleton.h) for every singleton left.
HRESULT StartService();
void StopService();
