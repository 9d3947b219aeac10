#include "UserACL.h"

#include "GuidText.h"
#include "Result.h"
#include "TraceLog.h"

HRESULT CUserACL::SetRuleList(const GUID& user, DWORD address, ACLRULELIST*, BYTE mode)
{
    g_TraceLog.Trace("%s, 0x%x, %d", GuidToStdString(user).c_str(), address, mode);
    std::lock_guard<std::mutex> g(m_lock);
    m_user = user;
    m_address = address;
    m_mode.store(mode, std::memory_order_relaxed);
    return S_OK;
}

BOOL CUserACL::IsAllowed(DWORD, BYTE, WORD)
{
    return TRUE;
}
