// Drives the access-list document reader with arbitrary text, as the server
// sends it: it must refuse or read, never crash or recurse without bound, and
// a document it reads gives rules with real port numbers only.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ComputerACLEntry.h"
#include "Result.h"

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
    return 0;
}
