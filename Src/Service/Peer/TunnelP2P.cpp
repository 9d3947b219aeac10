#include "TunnelP2P.h"

#include <new>

#include "P2PModule.h"
#include "TraceLog.h"

HRESULT CTunnelP2P::Create(DWORD flags, DWORD hostVip, DWORD peerVip, ITunnelCallback* callback, CTunnelP2P** out)
{
    if (!out || !callback) return E_INVALIDARG;
    *out = nullptr;
    CTunnelP2P* tunnel = new (std::nothrow) CTunnelP2P();
    if (!tunnel) return E_OUTOFMEMORY;
    tunnel->AddRef();
    HRESULT hr = tunnel->Initialize(flags, hostVip, peerVip, callback);
    if (SUCCEEDED(hr)) hr = P2PModule::CreateDevice(peerVip, nullptr);
    if (FAILED(hr)) {
        g_TraceLog.Trace("No direct tunnel to 0x%x (hr=0x%x)", peerVip, static_cast<unsigned>(hr));
        tunnel->Release();
        return hr;
    }
    *out = tunnel;
    return S_OK;
}

HRESULT CTunnelP2P::OnUUNMsgData(CNetData*)
{
    return E_NOTIMPL;
}

HRESULT CTunnelP2P::OnUUNMsgSip(const BYTE*, DWORD)
{
    return E_NOTIMPL;
}

void CTunnelP2P::Close(HRESULT hr)
{
    ITunnelCallback* callback = TakeCallback(true);
    if (!callback) return;
    callback->OnError(hr);
    callback->Release();
}
