/*
 * Keeps one shared, read-only rule set per user id, a process-wide default, and the outbound,
 * inbound and previous-inbound connection tables. GetUserACL looks up the user first, then
 * Everyone, then the default. Callers hold their sets through shared pointers, so a set outlives
 * its removal from the map. Initialize builds the default; before it runs, lookups build an
 * admit-nothing set on the spot.
 */
#include "Firewall.h"

#include <new>

#include "GuidText.h"
#include "Result.h"
#include "TraceLog.h"

namespace {

// Mode 1 with no services: lets no TCP or UDP in.
const char kDefaultDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ACLEntry>  <Entry type=\"firewall\" status=\"on\">    "
    "<ExceptionList>    </ExceptionList>  </Entry></ACLEntry>";

// Process-wide, filled by Initialize; touched only under a firewall mutex.
std::shared_ptr<const CAclRuleSet>& DefaultRules()
{
    // A function-local static, so the pointer exists before any firewall uses it, whatever the
    // order of static initialisation.
    static std::shared_ptr<const CAclRuleSet> rules;
    return rules;
}
std::recursive_mutex g_defaultLock; // guards DefaultRules() across firewalls

} // namespace

CFirewall::~CFirewall()
{
    RemoveAll();
}

HRESULT CFirewall::Initialize()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // The firewall lock is taken before the default lock, the same order GetUserACL uses.
    std::lock_guard<std::recursive_mutex> d(g_defaultLock);
    CComputerACLEntry entry;
    HRESULT hr = entry.Parse(kDefaultDocument);
    // Forced to mode 1 after Parse, so even a failed parse leaves an admit-nothing default; the
    // parse's HRESULT is still returned.
    entry.Mode = ACL_MODE_RULES; // whatever happens, the default admits nothing
    DefaultRules() = CAclRuleSet::FromEntry(entry);
    return hr;
}

HRESULT CFirewall::AddUserACL(const CComputerACLEntry& entry)
{
    g_TraceLog.Trace("UserId= %s", GuidToStdString(entry.UserId).c_str());
    // Built before taking the lock, which keeps the conversion out of the critical section; a null
    // set is reported as out of memory.
    std::shared_ptr<const CAclRuleSet> rules = CAclRuleSet::FromEntry(entry);
    if (!rules) return E_OUTOFMEMORY;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    try {
        m_entries[entry.UserId] = std::move(rules);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CFirewall::GetUserACL(const GUID& user, std::shared_ptr<const CAclRuleSet>& rules)
{
    // Every new peer asks: its lines are rate-limited, as peers come at the
    // server's (or a member's) pace.
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "UserId=%s", GuidToStdString(user).c_str());
    // The hook is called without m_lock, once per lookup, with the user and the stored context.
    if (PFN_FIREWALL_LOOKUP_HOOK hook = m_lookupHook.load()) hook(user, m_lookupContext.load());
    std::lock_guard<std::recursive_mutex> g(m_lock);
    auto own = m_entries.find(user);
    if (own != m_entries.end()) {
        rules = own->second;
        TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Found ACL for the user");
        return S_OK;
    }
    auto everyone = m_entries.find(ACL_USER_EVERYONE);
    if (everyone != m_entries.end()) {
        rules = everyone->second;
        TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "Not found ACL for the user, but found ACL for Everyone");
        return S_OK;
    }
    {
        std::lock_guard<std::recursive_mutex> d(g_defaultLock);
        rules = DefaultRules();
    }
    if (!rules) rules = CAclRuleSet::Build(ACL_MODE_RULES, nullptr); // before Initialize: admit nothing
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "No ACL found, block the computer");
    // S_FALSE still hands back a usable set; it tells the caller the default applied rather than
    // the user's or Everyone's entry.
    return S_FALSE;
}

HRESULT CFirewall::RemoveAll()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_entries.clear();
    return S_OK;
}

HRESULT CFirewall::ReplaceUserACLs(CUserAclSets& sets)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // The maps are swapped, not copied: the firewall takes the caller's sets, and the caller gets
    // the old map back.
    m_entries.swap(sets);
    return S_OK;
}

HRESULT CFirewall::ClearNatTable()
{
    g_TraceLog.Trace("CFirewall::ClearNatTable");
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_outbound.Clear();
    // The inbound table is aged, not dropped, so IsPreviousInboundConnection still finds its keys
    // until the next aging.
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
        // When the table is full, its keys move to the previous table before the new key is added.
        m_previousInbound.MoveFrom(m_inbound);
    }
    return m_inbound.Add(address, protocol, port);
}

DWORD CFirewall::GetEntryCount()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return static_cast<DWORD>(m_entries.size());
}
