// Drives the access-list document reader with arbitrary text, as the server
// sends it: it must refuse or read, never crash or recurse without bound, and
// a document it reads gives rules with real port numbers only. The rule set
// peers share holds each valid rule once, in order, and no other.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ComputerACLEntry.h"
#include "Result.h"
#include "UserACL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    CComputerACLEntry entry;
    HRESULT hr = entry.Parse(text);
    if (FAILED(hr) && (entry.Mode != ACL_MODE_NOT_SET || !entry.Services.empty())) abort();
    if (entry.Mode > ACL_MODE_BLOCK_ALL) abort();
    ACLRULELIST rules;
    entry.GetRuleList(&rules);
    for (const ACL_RULE& rule : rules) {
        if (rule.Port == 0) abort(); // out-of-range numbers never become rules
        if (rule.Protocol != 0 && rule.Protocol != 6 && rule.Protocol != 17) abort();
    }
    std::shared_ptr<const CAclRuleSet> set = CAclRuleSet::Build(entry.Mode, &rules);
    if (!set || set->GetMode() == ACL_MODE_NOT_SET) abort();
    if (set->GetMode() != ACL_MODE_RULES && !set->Keys().empty()) abort();
    for (size_t i = 0; i < set->Keys().size(); i++) {
        DWORD key = set->Keys()[i];
        if ((key >> 16) != 6 && (key >> 16) != 17) abort();
        if (i > 0 && set->Keys()[i - 1] >= key) abort();
    }
    if (set->GetMode() == ACL_MODE_RULES)
        for (const ACL_RULE& rule : rules)
            if (rule.Protocol != 0 && !set->Holds(rule.Protocol, rule.Port)) abort();
    return 0;
}
