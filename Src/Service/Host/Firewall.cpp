#include "Firewall.h"

#include "GuidText.h"
#include "Result.h"
#include "TraceLog.h"

namespace {

// Mode 1 with no services: lets no TCP or UDP in.
const char kDefaultDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ACLEntry>  <Entry type=\"firewall\" status=\"on\">    "
    "<ExceptionList>    </ExceptionList>  </Entry></ACLEntry>";

// Process-wide, filled by Initialize; touched only under a firewall mutex.
CComputerACLEntry& DefaultEntry()
{
    static CComputerACLEntry entry;
    return entry;
}
std::recursive_mutex g_defaultLock; // guards DefaultEntry() across firewalls

} // namespace

CFirewall::~CFirewall()
{
    RemoveAll();
}

HRESULT CFirewall::Initialize()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    std::lock_guard<std::recursive_mutex> d(g_defaultLock);
    HRESULT hr = DefaultEntry().Parse(kDefaultDocument);
    DefaultEntry().Mode = ACL_MODE_RULES; // whatever happens, the default admits nothing
    return hr;
}

HRESULT CFirewall::AddUserACL(const CComputerACLEntry& entry)
{
    g_TraceLog.Trace("UserId= %s", GuidToStdString(entry.UserId).c_str());
    std::lock_guard<std::recursive_mutex> g(m_lock);
    try {
        auto copy = std::make_unique<CComputerACLEntry>();
        copy->CopyFrom(entry);
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if ((*it)->UserId == entry.UserId) {
                m_entries.erase(it);
                break;
            }
        }
        m_entries.push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CFirewall::GetUserACL(const GUID& user, ACLRULELIST& rules, BYTE& mode)
{
    g_TraceLog.Trace("UserId=%s, ACL flag=%d", GuidToStdString(user).c_str(), mode);
    CComputerACLEntry copy;
    HRESULT hr = S_OK;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        const CComputerACLEntry* own = nullptr;
        const CComputerACLEntry* everyone = nullptr;
        for (const auto& entry : m_entries) {
            if (!own && entry->UserId == user) own = entry.get();
            if (!everyone && entry->UserId == ACL_USER_EVERYONE) everyone = entry.get();
        }
        if (own) {
            copy.CopyFrom(*own);
            g_TraceLog.Trace("Found ACL for the user");
        } else if (everyone) {
            copy.CopyFrom(*everyone);
            g_TraceLog.Trace("Not found ACL for the user, but found ACL for Everyone");
        } else {
            std::lock_guard<std::recursive_mutex> d(g_defaultLock);
            copy.CopyFrom(DefaultEntry());
            copy.Mode = ACL_MODE_RULES; // also before Initialize: admit nothing
            g_TraceLog.Trace("No ACL found, block the computer");
            hr = S_FALSE;
        }
    }
    copy.GetRuleList(&rules);
    mode = copy.Mode;
    return hr;
}

HRESULT CFirewall::RemoveAll()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_entries.clear();
    return S_OK;
}

HRESULT CFirewall::ClearNatTable()
{
    g_TraceLog.Trace("CFirewall::ClearNatTable");
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_outbound.Clear();
    m_previousInbound.MoveFrom(m_inbound);
    return S_OK;
}

BOOL CFirewall::IsOutboundConnection(DWORD address, BYTE protocol, WORD port)
{
    return m_outbound.Contains(address, protocol, port);
}

BOOL CFirewall::IsInboundConnection(DWORD address, BYTE protocol, WORD port)
{
    return m_inbound.Contains(address, protocol, port);
}

BOOL CFirewall::IsPreviousInboundConnection(DWORD address, BYTE protocol, WORD port)
{
    return m_previousInbound.Contains(address, protocol, port);
}

HRESULT CFirewall::AddOutboundConnection(DWORD address, BYTE protocol, WORD port)
{
    if (m_outbound.GetCount() >= NAT_TABLE_MAX_KEYS) {
        g_TraceLog.TraceD(TRACE_FLOW_VERBOSE, "Outbound connection table full (%u keys): emptied",
                          NAT_TABLE_MAX_KEYS);
        m_outbound.Clear();
    }
    return m_outbound.Add(address, protocol, port);
}

HRESULT CFirewall::AddInboundConnection(DWORD address, BYTE protocol, WORD port)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_inbound.GetCount() >= NAT_TABLE_MAX_KEYS) {
        g_TraceLog.TraceD(TRACE_FLOW_VERBOSE, "Inbound connection table full (%u keys): aged into the previous one",
                          NAT_TABLE_MAX_KEYS);
        m_previousInbound.MoveFrom(m_inbound);
    }
    return m_inbound.Add(address, protocol, port);
}

DWORD CFirewall::GetEntryCount()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return static_cast<DWORD>(m_entries.size());
}
