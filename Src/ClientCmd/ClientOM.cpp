#include "ClientOM.h"

#include "ClientDBStructCache.h"
#include "TraceLog.h"
#include "TraceScope.h"

HRESULT CClientOM::Initialize(IClientOMCallback* callback)
{
    m_callback = callback;
    return CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE);
}

void CClientOM::OnSignInStatusChanged(BOOL signedIn, HRESULT hr)
{
    CTraceScope scope("CClientOM::OnSignInStatusChanged");
    PostMessage(m_hWnd, WM_CLIENTOM_SIGN_IN_STATUS_CHANGED, static_cast<WPARAM>(signedIn), HResultToLParam(hr));
}

void CClientOM::OnOperationComplete(HRESULT hr)
{
    CTraceScope scope("CClientOM::OnOperationComplete");
    PostMessage(m_hWnd, WM_CLIENTOM_OPERATION_COMPLETE, HResultToWParam(hr), 0);
}

void CClientOM::OnComputerStatusChanged(const GUID&, BYTE status, DWORD)
{
    CTraceScope scope("CClientOM::OnComputerStatusChanged");
    PostMessage(m_hWnd, WM_CLIENTOM_COMPUTER_STATUS_CHANGED, status, 0);
}

void CClientOM::OnServiceStatusChanged(BOOL disconnected, HRESULT hr)
{
    CTraceScope scope("CClientOM::OnServiceStatusChanged");
    PostMessage(m_hWnd, WM_CLIENTOM_SERVICE_STATUS_CHANGED, static_cast<WPARAM>(disconnected), HResultToLParam(hr));
}

LRESULT CClientOM::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!m_callback) return 0;
    switch (message) {
    case WM_CLIENTOM_SIGN_IN_STATUS_CHANGED:
        m_callback->OnSignInStatusChanged(static_cast<BOOL>(wParam), HResultFromParam(lParam));
        break;
    case WM_CLIENTOM_OPERATION_COMPLETE: m_callback->OnOperationComplete(HResultFromParam(wParam)); break;
    case WM_CLIENTOM_COMPUTER_STATUS_CHANGED:
        m_callback->OnComputerStatusChanged(static_cast<BYTE>(wParam & 0xFF));
        break;
    case WM_CLIENTOM_SERVICE_STATUS_CHANGED:
        m_callback->OnServiceStatusChanged(static_cast<BOOL>(wParam), HResultFromParam(lParam));
        break;
    default: break;
    }
    return 0;
}

namespace ClientOMModule {

HRESULT Initialize(IClientOMCallback* callback)
{
    CTraceScope scope("ClientOMModule::Initialize");
    CClientOM* om = CClientOM::GetInstance();
    HRESULT hr = om->Initialize(callback);
    if (SUCCEEDED(hr)) hr = ClientSyncModule::Initialize(om);
    if (FAILED(hr)) Uninitialize();
    return scope.Result(hr);
}

void Uninitialize()
{
    CTraceScope scope("ClientOMModule::Uninitialize");
    if (CClientOM* om = CClientOM::PeekInstance()) om->ClearCallback();
    ClientSyncModule::Uninitialize();
    CClientOM::ReleaseInstance();
}

HRESULT SignIn(const std::string& user, const std::string& password, const std::string& domain)
{
    CTraceScope scope("ClientOMModule::SignIn");
    if (user.empty() || password.empty() || domain.empty()) return scope.Result(E_INVALIDARG);
    return scope.Result(ClientSyncModule::SignIn(user, password, domain));
}

HRESULT Synchronize()
{
    CTraceScope scope("ClientOMModule::Synchronize");
    return scope.Result(ClientSyncModule::Synchronize());
}

HRESULT GetLocalComputerId(GUID& id)
{
    ClientDB::GetLocalComputerId(&id);
    return S_OK;
}

} // namespace ClientOMModule
