#include "UserACL.h"

#include <algorithm>

#include "GuidText.h"
#include "Result.h"
#include "TraceLog.h"

CUserACL::~CUserACL()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_rules.clear();
}

HRESULT CUserACL::SetRuleList(const GUID& user, DWORD address, ACLRULELIST* rules, BYTE mode)
{
    g_TraceLog.Trace("%s, 0x%x, %d", GuidToStdString(user).c_str(), address, mode);
    if (mode == ACL_MODE_NOT_SET) mode = ACL_MODE_RULES; // fail closed: the listed ports only
    std::lock_guard<std::recursive_mutex> g(m_lock);
    RemoveItems();
    m_user = user;
    m_address = address;
    HRESULT hr = S_OK;
    if (mode == ACL_MODE_RULES && rules) {
        for (const ACL_RULE& rule : *rules) {
            std::lock_guard<std::recursive_mutex> inner(m_lock);
            hr = AddItem(address, rule.Protocol, rule.Port);
            if (FAILED(hr))
                g_TraceLog.Trace("Rule (%d, %d) for 0x%x refused (hr=0x%x)", rule.Protocol, rule.Port, address,
                                 static_cast<unsigned>(hr));
        }
    }
    m_mode.store(mode, std::memory_order_release);
    return hr;
}

BOOL CUserACL::IsAllowed(DWORD address, BYTE protocol, WORD port)
{
    if (m_mode.load(std::memory_order_acquire) == ACL_MODE_ALLOW_ALL) return TRUE;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return address == m_address &&
                   std::binary_search(m_rules.begin(), m_rules.end(), (static_cast<DWORD>(protocol) << 16) | port)
               ? TRUE
               : FALSE;
}

GUID CUserACL::GetUserId()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_user;
}

HRESULT CUserACL::AddItem(DWORD address, BYTE protocol, WORD port)
{
    g_TraceLog.Trace("CUserACL::AddItem");
    if (address == 0 || protocol == 0 || port == 0 || address != m_address) return E_INVALIDARG;
    const DWORD key = (static_cast<DWORD>(protocol) << 16) | port;
    try {
        // Kept sorted: documents list their ports mostly in order, so the
        // insertion point is usually the end.
        auto at = std::lower_bound(m_rules.begin(), m_rules.end(), key);
        if (at == m_rules.end() || *at != key) m_rules.insert(at, key);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    g_TraceLog.Trace("0x%x, %d, %d", address, protocol, port);
    return S_OK;
}

void CUserACL::RemoveItems()
{
    g_TraceLog.Trace("CUserACL::RemoveItems");
    m_rules.clear();
}
