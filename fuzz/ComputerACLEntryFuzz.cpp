// Drives the access-list document reader with arbitrary text, as the server
// sends it: it must refuse or read, never crash or recurse without bound, and
// a document it reads gives rules with real port numbers only. The rule set
// peers share holds each valid rule once, in order, and no other. Read
// against a budget of reading work, a document costs the same whatever the
// budget, reads as it does without one while it fits, and is refused whole,
// spending the budget, when it does not; what it is charged covers every
// object TinyXML makes of it, the levels above them, the pairs of attributes
// on each element, its bytes and the characters TinyXML keeps of it; and
// TinyXML nests its elements no deeper, and makes no more elements or
// objects, than the scan that passed the document counted.
#include <tinyxml.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ComputerACLEntry.h"
#include "Result.h"
#include "Service/Host/TinyXmlWork.h"
#include "UserACL.h"
#include "XmlDocumentLimits.h"
#include "XmlValue.h"

namespace {

// A read against a budget of `items`: its result and mode, and what it cost.
struct BudgetedRead {
    HRESULT hr;
    BYTE mode;
    size_t cost;
    bool spent;
};

BudgetedRead ReadWithin(const std::string& text, size_t items)
{
    CComputerACLEntry entry;
    CXmlBudget budget(items);
    HRESULT hr = entry.Parse(text, &budget);
    return {hr, entry.Mode, items - budget.Left(), budget.Spent()};
}

void CheckBudget(const std::string& text, HRESULT hr, BYTE mode)
{
    BudgetedRead ample = ReadWithin(text, SIZE_MAX / 2);
    if (ample.spent || ample.hr != hr || ample.mode != mode) abort();
    if (ample.cost == 0) return; // nothing charged: no budget could refuse it
    BudgetedRead exact = ReadWithin(text, ample.cost);
    if (exact.spent || exact.hr != hr || exact.mode != mode || exact.cost != ample.cost) abort();
    BudgetedRead short1 = ReadWithin(text, ample.cost - 1);
    if (!short1.spent || SUCCEEDED(short1.hr) || short1.mode != ACL_MODE_NOT_SET || short1.cost != 0) abort();
}

void CheckChargeCoversTinyXml(const std::string& text)
{
    CXmlBudget budget(SIZE_MAX / 2);
    CXmlScanCount counted;
    if (FAILED(XmlCheckDocumentLimits(text, "fuzz", XML_DOCUMENT_MAX_BYTES, XML_DOCUMENT_MAX_DEPTH, &budget,
                                      &counted)))
        return; // TinyXML never reads it
    TiXmlDocument doc;
    XmlParseText(doc, text); // what it made before an error counts too
    CTinyXmlWork made;
    made.Count(&doc);
    if (!made.Within(counted)) abort();
    if (made.LeastCharge(text.size()) > SIZE_MAX / 2 - budget.Left()) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    CComputerACLEntry entry;
    HRESULT hr = entry.Parse(text);
    if (FAILED(hr) && (entry.Mode != ACL_MODE_NOT_SET || !entry.Services.empty())) abort();
    if (entry.Mode > ACL_MODE_BLOCK_ALL) abort();
    CheckBudget(text, hr, entry.Mode);
    CheckChargeCoversTinyXml(text);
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
