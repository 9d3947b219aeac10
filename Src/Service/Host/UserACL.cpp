/*
 * Builds rule sets that never change once built, so many peers can share one, and keeps one per
 * CUserACL with the peer's user and address. Build packs each valid rule into a sorted,
 * repeat-free vector of keys that Holds binary-searches. SetRuleSet stores the set under m_lock
 * and publishes its mode in an atomic. IsAllowed reads that atomic first, without the lock, and
 * takes the lock only to check the address and keys.
 */
#include "UserACL.h"

#include <algorithm>
#include <new>

#include "GuidText.h"
#include "Result.h"
#include "TraceLog.h"

std::shared_ptr<const CAclRuleSet> CAclRuleSet::Build(BYTE mode, const ACLRULELIST* rules, HRESULT* last,
                                                      DWORD* refused)
{
    // The mode is replaced before it is stored, so no set ever keeps ACL_MODE_NOT_SET.
    if (mode == ACL_MODE_NOT_SET) mode = ACL_MODE_RULES; // fail closed: the listed ports only
    HRESULT hr = S_OK;
    DWORD bad = 0;
    std::shared_ptr<CAclRuleSet> set;
    try {
        set = std::make_shared<CAclRuleSet>();
        set->m_mode = mode;
        // Keys are kept only in mode ACL_MODE_RULES; a set in any other mode, or with a null list,
        // has no keys.
        if (mode == ACL_MODE_RULES && rules) {
            set->m_keys.reserve(rules->size());
            for (const ACL_RULE& rule : *rules) {
                // hr follows the last rule: for rules (6,80) then (0,53) it ends E_INVALIDARG with
                // bad 1; in the reverse order it ends S_OK, still with bad 1.
                if (rule.Protocol == 0 || rule.Port == 0) {
                    hr = E_INVALIDARG;
                    bad++;
                    continue;
                }
                hr = S_OK;
                // The protocol sits above the port, so (6,80) gives 0x00060050 and keys sort by
                // protocol, then port.
                set->m_keys.push_back((static_cast<DWORD>(rule.Protocol) << 16) | rule.Port);
            }
            // Holds depends on this sort; unique collapses repeated rules into one key.
            std::sort(set->m_keys.begin(), set->m_keys.end());
            set->m_keys.erase(std::unique(set->m_keys.begin(), set->m_keys.end()), set->m_keys.end());
            set->m_keys.shrink_to_fit();
        }
        set->m_result = hr;
    } catch (const std::bad_alloc&) {
        set.reset();
        hr = E_OUTOFMEMORY;
    }
    if (bad)
        TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "%u of %zu rules refused: protocol or port 0", bad, rules->size());
    if (last) *last = hr;
    if (refused) *refused = bad;
    return set;
}

std::shared_ptr<const CAclRuleSet> CAclRuleSet::FromEntry(const CComputerACLEntry& entry)
{
    ACLRULELIST rules;
    try {
        entry.GetRuleList(&rules);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The refused count is dropped here; the last rule's result stays readable through GetResult
    // of the set.
    return Build(entry.Mode, &rules);
}

bool CAclRuleSet::Holds(BYTE protocol, WORD port) const
{
    return std::binary_search(m_keys.begin(), m_keys.end(), (static_cast<DWORD>(protocol) << 16) | port);
}

HRESULT CUserACL::SetRuleSet(const GUID& user, DWORD address, std::shared_ptr<const CAclRuleSet> rules)
{
    // One line per peer whose user is set: a flood of new peers must not
    // write one each.
    BYTE mode = rules ? rules->GetMode() : ACL_MODE_RULES;
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "%s, 0x%x, %d", GuidToStdString(user).c_str(), address, mode);
    // A null set stores mode ACL_MODE_RULES with no rules, so IsAllowed refuses every frame, yet
    // the result is S_OK.
    HRESULT hr = rules ? rules->GetResult() : S_OK;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_user = user;
        m_address = address;
        m_rules = std::move(rules);
        // The mode is published inside the lock, after the rules, so IsAllowed's lock-free check
        // sees a mode that matches the stored set.
        m_mode.store(mode, std::memory_order_release);
    }
    return hr;
}

HRESULT CUserACL::SetRuleList(const GUID& user, DWORD address, ACLRULELIST* rules, BYTE mode)
{
    HRESULT hr = S_OK;
    std::shared_ptr<const CAclRuleSet> set = CAclRuleSet::Build(mode, rules, &hr);
    HRESULT stored = SetRuleSet(user, address, std::move(set));
    // A failure from Build (E_INVALIDARG or E_OUTOFMEMORY) takes precedence over the stored set's
    // result.
    return FAILED(hr) ? hr : stored;
}

BOOL CUserACL::IsAllowed(DWORD address, BYTE protocol, WORD port)
{
    // Mode ACL_MODE_ALLOW_ALL admits at once, with no address check and no lock.
    if (m_mode.load(std::memory_order_acquire) == ACL_MODE_ALLOW_ALL) return TRUE;
    std::lock_guard<std::mutex> g(m_lock);
    // Every condition must hold. Before the first SetRuleSet, m_rules is null, so every frame is
    // refused.
    bool held = address != 0 && address == m_address && m_rules && m_rules->GetMode() == ACL_MODE_RULES &&
                protocol != 0 && port != 0 && m_rules->Holds(protocol, port);
    return held ? TRUE : FALSE;
}

GUID CUserACL::GetUserId()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_user;
}

std::shared_ptr<const CAclRuleSet> CUserACL::GetRuleSet()
{
    std::lock_guard<std::mutex> g(m_lock);
    // The caller gets its own reference, which keeps the set alive even after a later SetRuleSet
    // replaces it.
    return m_rules;
}
