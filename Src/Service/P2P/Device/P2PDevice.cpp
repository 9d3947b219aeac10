#include "P2PDevice.h"

#include <new>

#include "P2PInstance.h"
#include "P2PMasterSession.h"
#include "PeerInfo.h"
#include "TraceLog.h"
#include "TraceScope.h"

HRESULT CP2PDevice::Create(DWORD peerVip, IP2PDeviceCallback* callback, IP2PDevice** out)
{
    CTraceScope scope("static HRESULT CP2PDevice::Create(DWORD, IP2PDeviceCallback*, IP2PDevice**)");
    if (!out) return scope.Result(E_POINTER);
    CP2PDevice* device = new (std::nothrow) CP2PDevice();
    if (!device) return scope.Result(E_OUTOFMEMORY);
    device->AddRef();
    HRESULT hr = device->Init(peerVip, callback);
    if (FAILED(hr)) {
        device->Release();
        return scope.Result(hr);
    }
    *out = device;
    return scope.Result(S_OK);
}

CP2PDevice::~CP2PDevice()
{
    CTraceScope scope("virtual CP2PDevice::~CP2PDevice()");
    // The session is gone by now: CloseInternal deletes it, and the instance
    // keeps every device that has one alive until then.
    if (m_callback) m_callback->Release();
    if (m_peer) m_peer->Release();
    if (m_local) m_local->Release();
}

HRESULT CP2PDevice::QueryInterface(const GUID&, void** out)
{
    if (out) *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CP2PDevice::AddRef() { return ++m_refs; }

ULONG CP2PDevice::Release()
{
    ULONG refs = --m_refs;
    if (refs == 0) delete this;
    return refs;
}

HRESULT CP2PDevice::Init(DWORD peerVip, IP2PDeviceCallback* callback)
{
    CTraceScope scope("HRESULT CP2PDevice::Init(DWORD, IP2PDeviceCallback*)");
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (callback) callback->AddRef();
    if (m_callback) m_callback->Release();
    m_callback = callback;

    std::string name = VipToText(peerVip);
    if (name.empty()) return scope.Result(E_FAIL);
    IPeerInfo* peer = new (std::nothrow) CPeerInfo(name);
    if (!peer) return scope.Result(E_OUTOFMEMORY);
    peer->AddRef();
    if (m_peer) m_peer->Release();
    m_peer = peer;

    // The session uses both identities without referencing them: the device
    // holds them for it (a new start of the engine may replace the instance's).
    CP2PInstance* instance = CP2PInstance::PeekInstance();
    IPeerInfo* local = instance ? instance->GetLocalIdentity() : nullptr;
    if (m_local) m_local->Release();
    m_local = local;

    CP2PMasterSession* session = new (std::nothrow) CP2PMasterSession();
    if (!session) return scope.Result(E_OUTOFMEMORY);
    HRESULT hr = session->Init(&GUID_NULL, m_local, m_peer, this);
    if (FAILED(hr)) {
        // A session that could not start is nobody's: the device that failed
        // to start is released at once by Create.
        delete session;
        return scope.Result(hr);
    }
    m_session = session;
    return scope.Result(S_OK);
}

// ---- the tunnel's calls -------------------------------------------------------------

HRESULT CP2PDevice::Connect()
{
    CTraceScope scope("virtual HRESULT CP2PDevice::Connect()");
    return scope.Result(CP2PInstance::PostDeviceMessage(WM_P2P_CONNECT, this));
}

void CP2PDevice::OnUUNMessage(BYTE* text, DWORD length)
{
    // The session parses on this thread and posts the message to its window;
    // the lock keeps CloseInternal from deleting it meanwhile.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_session && text) m_session->OnUUNMessage(text, length);
}

SOCKET CP2PDevice::GetSocketHandle(int& type)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_session) return INVALID_SOCKET;
    return m_session->GetSocketHandle(type);
}

void CP2PDevice::Close()
{
    CTraceScope scope("virtual void CP2PDevice::Close()");
    IP2PDeviceCallback* callback;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        callback = m_callback;
        m_callback = nullptr;
    }
    // Released after unlocking: the last reference may take the tunnel with it.
    if (callback) callback->Release();
    CP2PInstance::PostDeviceMessage(WM_P2P_CLOSE, this);
}

// ---- the session's calls (main thread) --------------------------------------------------

IP2PDeviceCallback* CP2PDevice::TakeCallbackRef()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_callback) m_callback->AddRef();
    return m_callback;
}

HRESULT CP2PDevice::SendUUNMessage(BYTE* text, DWORD length)
{
    IP2PDeviceCallback* callback = TakeCallbackRef();
    if (!callback) return E_UNEXPECTED;
    HRESULT hr = callback->SendUUNMessageSip(text, length);
    callback->Release();
    return hr;
}

void CP2PDevice::OnConnect()
{
    CTraceScope scope("virtual void CP2PDevice::OnConnect()");
    IP2PDeviceCallback* callback = TakeCallbackRef();
    if (!callback) return;
    callback->OnConnect();
    callback->Release();
}

void CP2PDevice::OnConnectFailure()
{
    CTraceScope scope("virtual void CP2PDevice::OnConnectFailure()");
    IP2PDeviceCallback* callback = TakeCallbackRef();
    if (!callback) return;
    callback->OnDisconnect();
    callback->OnError(E_P2P_CONNECT_FAILED);
    callback->Release();
}

// ---- main thread --------------------------------------------------------------------------

HRESULT CP2PDevice::ConnectInternal()
{
    CTraceScope scope("HRESULT CP2PDevice::ConnectInternal()");
    CP2PMasterSession* session = TakeSession(false);
    if (!session) return scope.Result(E_UNEXPECTED);
    // Unlocked: the session may send KSIP through the tunnel from here, and
    // only this thread deletes it.
    return scope.Result(session->Connect());
}

void CP2PDevice::CloseInternal()
{
    CTraceScope scope("void CP2PDevice::CloseInternal()");
    // Out of reach of the tunnel's threads first; deleted after unlocking,
    // since closing its bridges may still report to the tunnel.
    delete TakeSession(true);
}

CP2PMasterSession* CP2PDevice::TakeSession(bool clear)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    CP2PMasterSession* session = m_session;
    if (clear) m_session = nullptr;
    return session;
}

BOOL CP2PDevice::HasSession()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_session != nullptr;
}
