#include "P2PInstance.h"

#include <mutex>
#include <new>
#include <vector>

#include "EchoClient.h"
#include "NatTypes.h"
#include "P2PDevice.h"
#include "P2PTransport.h"
#include "PeerInfo.h"
#include "TraceLog.h"
#include "TraceScope.h"
#include "TransportBridges.h"

namespace {

// Outlives every instance: a tunnel thread may post while the engine stops.
std::mutex g_engineLock;
CP2PInstance* g_running = nullptr; // guarded by g_engineLock

// The local identity as GetLocalTapIpAddress reads it (engine thread).
DWORD ReadLocalTapAddress()
{
    CP2PInstance* instance = CP2PInstance::PeekInstance();
    return instance ? instance->GetLocalTapVip() : 0xFFFFFFFFu;
}

} // namespace

CP2PInstance::CP2PInstance() { SetLocalTapAddressReader(ReadLocalTapAddress); }

CP2PInstance::~CP2PInstance()
{
    // Stop ran already when the engine was brought down; this covers the
    // process shut-down, which releases the singleton without it.
    Stop();
    SetLocalTapAddressReader(nullptr);
    if (m_localIdentity) m_localIdentity->Release();
    m_wnd.DestroyMsgrWindow();
}

HRESULT CP2PInstance::Initialize(DWORD tapVip)
{
    CTraceScope scope("HRESULT CP2PInstance::Initialize(DWORD)");
    if (!IsWindow(m_wnd.GetHwnd())) {
        HRESULT hr = m_wnd.CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
        if (FAILED(hr)) return scope.Result(hr);
    }
    HRESULT hr = RegisterTransportBridges();
    if (FAILED(hr)) return scope.Result(hr);

    std::string name = VipToText(tapVip);
    if (name.empty()) return scope.Result(E_FAIL);
    IPeerInfo* identity = new (std::nothrow) CPeerInfo(name);
    if (!identity) return scope.Result(E_OUTOFMEMORY);
    identity->AddRef();
    if (m_localIdentity) m_localIdentity->Release();
    m_localIdentity = identity;
    m_tapVip = tapVip;

    // NAT detection runs on its own; how it ends is not this start's concern.
    hr = StartEchoClient();
    if (FAILED(hr)) g_TraceLog.Trace("P2P instance: NAT detection did not start (hr=0x%x)", static_cast<unsigned>(hr));
    return scope.Result(S_OK);
}

IPeerInfo* CP2PInstance::GetLocalIdentity()
{
    if (m_localIdentity) m_localIdentity->AddRef();
    return m_localIdentity;
}

void CP2PInstance::Start()
{
    std::lock_guard<std::mutex> lock(g_engineLock);
    g_running = this;
}

void CP2PInstance::Stop()
{
    std::set<CP2PDevice*> live;
    std::multimap<CP2PDevice*, UINT> devices;
    std::multimap<IP2PDeviceCallback*, UINT> callbacks;
    {
        std::lock_guard<std::mutex> lock(g_engineLock);
        if (g_running == this) g_running = nullptr;
        live.swap(m_liveDevices);
        devices.swap(m_postedDevices);
        callbacks.swap(m_postedCallbacks);
    }
    // Sessions first, while the services their bridges use still exist.
    for (CP2PDevice* device : live) {
        device->CloseInternal();
        device->Release();
    }
    for (auto& [device, message] : devices) device->Release();
    for (auto& [callback, message] : callbacks) callback->Release();
}

// ---- posts, any thread ---------------------------------------------------------------

template <class T>
HRESULT CP2PInstance::PostRecorded(std::multimap<T*, UINT> CP2PInstance::*table, T* object, UINT message,
                                   WPARAM wParam, LPARAM lParam)
{
    if (!object) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(g_engineLock);
    CP2PInstance* instance = g_running;
    if (!instance) return E_UNEXPECTED;
    // The record needs memory; a post that finds none is refused like one
    // the queue refuses, and its caller goes on without it.
    typename std::multimap<T*, UINT>::iterator it;
    try {
        it = (instance->*table).emplace(object, message);
    } catch (const std::bad_alloc&) {
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "P2P instance: no memory to post message %u", message);
        return E_OUTOFMEMORY;
    }
    object->AddRef();
    if (!PostMessage(instance->m_wnd.GetHwnd(), message, wParam, lParam)) {
        (instance->*table).erase(it);
        // Never the last reference: the caller holds one.
        object->Release();
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CP2PInstance::PostCreateDevice(DWORD peerVip, IP2PDeviceCallback* callback)
{
    return PostRecorded(&CP2PInstance::m_postedCallbacks, callback, WM_P2P_CREATE_DEVICE, peerVip,
                        reinterpret_cast<LPARAM>(callback));
}

HRESULT CP2PInstance::PostDeviceMessage(UINT message, CP2PDevice* device)
{
    return PostRecorded(&CP2PInstance::m_postedDevices, device, message, reinterpret_cast<WPARAM>(device), 0);
}

template <class T>
BOOL CP2PInstance::TakePosted(std::multimap<T*, UINT>& table, T* object, UINT message)
{
    std::lock_guard<std::mutex> lock(g_engineLock);
    auto range = table.equal_range(object);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == message) {
            table.erase(it);
            return TRUE;
        }
    }
    return FALSE;
}

// ---- the command window (main thread) ------------------------------------------------------

LRESULT CP2PInstance::CP2PInstanceCmdWnd::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_P2P_CREATE_DEVICE:
        if (lParam) m_owner->OnCreateDevice(static_cast<DWORD>(wParam), reinterpret_cast<IP2PDeviceCallback*>(lParam));
        break;
    case WM_P2P_CONNECT:
    case WM_P2P_CLOSE:
        if (wParam) m_owner->OnDeviceMessage(message, reinterpret_cast<CP2PDevice*>(wParam));
        break;
    default:
        break;
    }
    return 0;
}

void CP2PInstance::OnCreateDevice(DWORD peerVip, IP2PDeviceCallback* callback)
{
    // Only a reference still on record is ours to use and give back.
    if (!TakePosted(m_postedCallbacks, callback, WM_P2P_CREATE_DEVICE)) return;
    IP2PDevice* created = nullptr;
    HRESULT hr = CP2PDevice::Create(peerVip, callback, &created);
    if (FAILED(hr)) {
        // Not reported: the tunnel's own set-up timer ends the attempt.
        g_TraceLog.Trace("P2P instance: no device for 0x%x (hr=0x%x)", peerVip, static_cast<unsigned>(hr));
        callback->Release();
        return;
    }
    CP2PDevice* device = static_cast<CP2PDevice*>(created);
    {
        std::lock_guard<std::mutex> lock(g_engineLock);
        m_liveDevices.insert(device);
        device->AddRef();
    }
    hr = callback->OnDeviceCreated(device);
    if (FAILED(hr)) {
        // The tunnel did not take it: nobody will close it.
        g_TraceLog.Trace("P2P instance: device for 0x%x refused (hr=0x%x)", peerVip, static_cast<unsigned>(hr));
        device->Close();
    }
    device->Release();
    callback->Release();
}

void CP2PInstance::OnDeviceMessage(UINT message, CP2PDevice* device)
{
    if (!TakePosted(m_postedDevices, device, message)) return;
    if (message == WM_P2P_CONNECT) {
        HRESULT hr = device->ConnectInternal();
        if (FAILED(hr))
            g_TraceLog.Trace("P2P instance: connect of device %p failed (hr=0x%x)", static_cast<void*>(device),
                             static_cast<unsigned>(hr));
    } else {
        device->CloseInternal();
        BOOL live;
        {
            std::lock_guard<std::mutex> lock(g_engineLock);
            live = m_liveDevices.erase(device) != 0;
        }
        if (live) device->Release();
    }
    device->Release();
}

size_t CP2PInstance::GetLiveDeviceCount()
{
    std::lock_guard<std::mutex> lock(g_engineLock);
    return m_liveDevices.size();
}

size_t CP2PInstance::GetQueuedReferenceCount()
{
    std::lock_guard<std::mutex> lock(g_engineLock);
    return m_postedDevices.size() + m_postedCallbacks.size();
}
