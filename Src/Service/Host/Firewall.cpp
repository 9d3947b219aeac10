#include "Firewall.h"

#include "GuidText.h"
#include "Result.h"
#include "TraceLog.h"

HRESULT CFirewall::Initialize()
{
    return S_OK;
}

HRESULT CFirewall::RemoveAll()
{
    return S_OK;
}

HRESULT CFirewall::GetUserACL(const GUID& user, ACLRULELIST& rules, BYTE& mode)
{
    g_TraceLog.Trace("UserId=%s, ACL flag=%d", GuidToStdString(user).c_str(), mode);
    rules.clear();
    mode = ACL_MODE_ALLOW_ALL;
    return S_OK;
}

HRESULT CFirewall::ClearNatTable()
{
    g_TraceLog.Trace("CFirewall::ClearNatTable");
    return S_OK;
}

BOOL CFirewall::IsOutboundConnection(DWORD, BYTE, WORD)
{
    return FALSE;
}

BOOL CFirewall::IsInboundConnection(DWORD, BYTE, WORD)
{
    return FALSE;
}

BOOL CFirewall::IsPreviousInboundConnection(DWORD, BYTE, WORD)
{
    return FALSE;
}

HRESULT CFirewall::AddOutboundConnection(DWORD, BYTE, WORD)
{
    return S_OK;
}

HRESULT CFirewall::AddInboundConnection(DWORD, BYTE, WORD)
{
    return S_OK;
}
