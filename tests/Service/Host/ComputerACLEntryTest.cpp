// Access-list documents read into entries and turned into rules: modes,
// services and ports in document order, the skipped elements, documents
// that are refused (not XML, no ACLEntry or Entry, too large, nested too deep,
// too many elements or attributes), and the budget the documents of one
// message share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ComputerACLEntry.h"
#include "Result.h"
#include "XmlDocumentLimits.h"

namespace {

std::string Doc(const std::string& entryAttributes, const std::string& services)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ACLEntry><Entry " + entryAttributes + "><ExceptionList>" +
           services + "</ExceptionList></Entry></ACLEntry>";
}

const std::string kWeb = "<Service name=\"Web\" type=\"standard\"><Port number=\"80\" protocol=\"TCP\" flag=\"1\"/>"
                         "<Port number=\"8080\" protocol=\"TCP\" flag=\"0\"/></Service>";
const std::string kDns = "<Service name=\"DNS\" type=\"custom\"><Port number=\"53\" protocol=\"UDP\" flag=\"0\"/></Service>";

typedef std::vector<std::pair<int, int>> Rules; // (protocol, port)

Rules RulesOf(const CComputerACLEntry& e)
{
    ACLRULELIST list;
    int n = e.GetRuleList(&list);
    EXPECT_EQ(static_cast<int>(list.size()), n);
    Rules r;
    for (const ACL_RULE& rule : list) r.emplace_back(rule.Protocol, rule.Port);
    return r;
}

} // namespace

TEST(ComputerACLEntry, DocumentsToModeAndRules)
{
    const char* blockAll = "type=\"firewall\" status=\"blockall{8191E726-88C2-4c99-9F1C-19C982240477}\"";
    struct Case {
        const char* what;
        std::string doc;
        HRESULT hr;
        BYTE mode;
        Rules rules;
    } cases[] = {
        {"on, empty list", Doc("type=\"firewall\" status=\"on\"", ""), S_OK, 1, {}},
        {"on, services in order", Doc("type=\"firewall\" status=\"on\"", kWeb + kDns), S_OK, 1,
         {{6, 80}, {6, 8080}, {17, 53}}},
        {"off keeps services, gives no rules", Doc("type=\"firewall\" status=\"off\"", kWeb), S_OK, 2, {}},
        {"block all", Doc(blockAll, kWeb), S_OK, 3, {}},
        {"ON in capitals is mode 0 with rules", Doc("type=\"firewall\" status=\"ON\"", kDns), S_OK, 0, {{17, 53}}},
        {"Firewall with a capital", Doc("type=\"Firewall\" status=\"on\"", kDns), S_OK, 0, {{17, 53}}},
        {"no status", Doc("type=\"firewall\"", kDns), S_OK, 0, {{17, 53}}},
        {"no type", Doc("status=\"on\"", kDns), S_OK, 0, {{17, 53}}},
        {"port without flag skipped, siblings read",
         Doc("type=\"firewall\" status=\"on\"",
             "<Service name=\"a\" type=\"x\"><Port number=\"1\" protocol=\"TCP\"/><Port number=\"2\" protocol=\"TCP\" "
             "flag=\"0\"/></Service>"),
         S_OK, 1, {{6, 2}}},
        {"other protocol gives protocol 0",
         Doc("type=\"firewall\" status=\"on\"", "<Service name=\"a\" type=\"x\"><Port number=\"7\" protocol=\"tcp\" "
                                                "flag=\"0\"/></Service>"),
         S_OK, 1, {{0, 7}}},
        {"service without type skipped",
         Doc("type=\"firewall\" status=\"on\"", "<Service name=\"a\"><Port number=\"9\" protocol=\"TCP\" flag=\"0\"/>"
                                                "</Service>" + kDns),
         S_OK, 1, {{17, 53}}},
        {"siblings of any name are walked after the first Service",
         Doc("type=\"firewall\" status=\"on\"", "<Other name=\"o\" type=\"x\"/>" + kDns +
                                                    "<Other name=\"o\" type=\"x\"><Port number=\"5\" protocol=\"UDP\" "
                                                    "flag=\"0\"/></Other>"),
         S_OK, 1, {{17, 53}, {17, 5}}},
        {"identical ports both kept",
         Doc("type=\"firewall\" status=\"on\"", kDns + kDns), S_OK, 1, {{17, 53}, {17, 53}}},
        // Port numbers that are no port give no rule: 70000 must not open 4464.
        {"port numbers outside 1..65535 or not decimal",
         Doc("type=\"firewall\" status=\"on\"",
             "<Service name=\"a\" type=\"x\"><Port number=\"70000\" protocol=\"TCP\" flag=\"0\"/>"
             "<Port number=\"0\" protocol=\"TCP\" flag=\"0\"/><Port number=\"-1\" protocol=\"TCP\" flag=\"0\"/>"
             "<Port number=\"0x50\" protocol=\"TCP\" flag=\"0\"/><Port number=\"80a\" protocol=\"TCP\" flag=\"0\"/>"
             "<Port number=\" 80\" protocol=\"TCP\" flag=\"0\"/><Port number=\"\" protocol=\"TCP\" flag=\"0\"/>"
             "<Port number=\"65535\" protocol=\"TCP\" flag=\"0\"/><Port number=\"00022\" protocol=\"TCP\" flag=\"0\"/>"
             "</Service>"),
         S_OK, 1, {{6, 65535}, {6, 22}}},
        {"no ExceptionList", "<ACLEntry><Entry type=\"firewall\" status=\"on\"/></ACLEntry>", S_OK, 1, {}},
        // Refused: the caller skips the entry.
        {"not XML", "this is not a document", E_INVALIDARG, 0, {}},
        {"empty", "", E_INVALIDARG, 0, {}},
        {"unclosed", "<ACLEntry><Entry type=\"firewall\" status=\"off\">", E_INVALIDARG, 0, {}},
        {"other root", "<PacketFilter><Entry type=\"firewall\" status=\"off\"/></PacketFilter>", E_INVALIDARG, 0, {}},
        {"no Entry", "<ACLEntry><ExceptionList/></ACLEntry>", E_INVALIDARG, 0, {}},
        {"entry in lower case", "<ACLEntry><entry type=\"firewall\" status=\"off\"/></ACLEntry>", E_INVALIDARG, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CComputerACLEntry e;
        EXPECT_EQ(c.hr, e.Parse(c.doc));
        EXPECT_EQ(c.mode, e.Mode);
        EXPECT_EQ(c.rules, RulesOf(e));
    }
}

TEST(ComputerACLEntry, HostileDocumentsAreRefusedBeforeTheParser)
{
    auto nested = [](int depth, const std::string& attributes = "") {
        // ACLEntry is the first level, then depth - 1 nested elements.
        std::string inner = "<Entry type=\"firewall\" status=\"off\"/>";
        std::string open, close;
        for (int i = 0; i < depth - 1; i++) {
            open += "<a" + attributes + ">";
            close += "</a>";
        }
        return "<ACLEntry>" + inner + open + close + "</ACLEntry>";
    };
    auto withAttributes = [](int count) { // on the Entry element, its type and status included
        std::string entry = "<Entry type=\"firewall\" status=\"off\"";
        for (int i = 2; i < count; i++) entry += " a" + std::to_string(i) + "=\"\"";
        return "<ACLEntry>" + entry + "/></ACLEntry>";
    };
    auto withElements = [](int count) { // ACLEntry and Entry included
        std::string doc = "<ACLEntry><Entry type=\"firewall\" status=\"off\"/>";
        for (int i = 2; i < count; i++) doc += "<a/>";
        return doc + "</ACLEntry>";
    };
    struct Case {
        const char* what;
        std::string doc;
        HRESULT hr;
    } cases[] = {
        {"32 levels", nested(32), S_OK},
        {"33 levels", nested(33), E_INVALIDARG},
        {"33 levels with quoted '>' and '/>' in attributes", nested(33, " x=\"/>\" y='>'"), E_INVALIDARG},
        {"50 000 levels (350 KB)", nested(50000), E_INVALIDARG},
        // 64 KiB is small for TinyXML's recursion, however it is nested below the depth limit.
        {"20 000 levels within 64 KiB", [] {
             std::string d = "<ACLEntry>";
             for (int i = 0; i < 20000; i++) d += "<a>";
             return d;
         }(),
         E_INVALIDARG},
        {"comments and CDATA do not count", "<ACLEntry><!-- <a><a><a> --><![CDATA[<b><b>]]><?pi <c>?>"
                                            "<Entry type=\"firewall\" status=\"off\"/></ACLEntry>",
         S_OK},
        {"over 64 KiB", Doc("type=\"firewall\" status=\"off\"", "") + std::string(65536, ' '), E_INVALIDARG},
        // TinyXML checks each attribute against those before it: thousands on
        // one element would cost it a tenth of a second a document.
        {"32 attributes on one element", withAttributes(32), S_OK},
        {"33 attributes on one element", withAttributes(33), E_INVALIDARG},
        {"6500 attributes within 64 KiB", withAttributes(6500), E_INVALIDARG},
        // Every element the largest document can hold is read; only text
        // that is no document comes to more.
        {"as many elements as 64 KiB holds", withElements(16370), S_OK},
        {"a '<' for every byte of 64 KiB", "<ACLEntry>" + std::string(65000, '<'), E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CComputerACLEntry e;
        EXPECT_EQ(c.hr, e.Parse(c.doc));
        EXPECT_EQ(c.hr == S_OK ? 2 : 0, e.Mode);
    }
    std::string atLimit = Doc("type=\"firewall\" status=\"off\"", "");
    atLimit.insert(atLimit.size() - std::string("</ACLEntry>").size(), 65536 - atLimit.size(), ' ');
    ASSERT_EQ(65536u, atLimit.size());
    CComputerACLEntry e;
    EXPECT_EQ(S_OK, e.Parse(atLimit));
}

// A document lists as many ports as its 64 KiB hold: 1,400 of them (64,577
// bytes) were once refused whole, and that user's computers reached nothing.
TEST(ComputerACLEntry, EveryPortOfADocumentWithinTheLimit)
{
    std::string ports;
    for (int port = 20001; port <= 21400; port++)
        ports += "<Port number=\"" + std::to_string(port) + "\" protocol=\"TCP\" flag=\"0\"/>";
    std::string doc = Doc("type=\"firewall\" status=\"on\"",
                          "<Service name=\"Application ports\" type=\"custom\">" + ports + "</Service>");
    ASSERT_GT(doc.size(), 64000u);
    ASSERT_LT(doc.size(), 65536u);
    CComputerACLEntry e;
    EXPECT_EQ(S_OK, e.Parse(doc));
    EXPECT_EQ(1, e.Mode);
    Rules rules = RulesOf(e);
    ASSERT_EQ(1400u, rules.size());
    EXPECT_EQ(std::make_pair(6, 20001), rules.front());
    EXPECT_EQ(std::make_pair(6, 21400), rules.back());
}

// The documents of one message share a budget of reading work, charged
// before TinyXML reads each: a unit for every tag (opening, closing or other
// markup), attribute and run of text, one for every 8 levels above them but
// the closing tags (summed), one for every 32 pairs of attributes on one
// element and one for every 32 bytes, and at least one for every 16 bytes.
// One that does not fit is refused unread and spends the budget, so every
// later one is refused too.
TEST(ComputerACLEntry, DocumentsOfOneMessageShareABudget)
{
    // 58 bytes (1); ACLEntry, Entry, /ACLEntry and two attributes (5); 1 level (0): 6.
    const std::string six = "<ACLEntry><Entry type=\"firewall\" status=\"on\" /></ACLEntry>";
    // 69 bytes (2); 3 tags and 3 attributes, as '=' inside a value is none: 8.
    const std::string eight = "<ACLEntry v=\"a=b='c'\"><Entry type=\"firewall\" status=\"on\"/></ACLEntry>";
    // 220 bytes (6); a declaration and its 2 attributes, 8 tags, 8 attributes;
    // 0 + 1 + 2 + 3 + 4 levels (1): 26.
    const std::string dns = Doc("type=\"firewall\" status=\"on\"", kDns);
    // 98 bytes (3); ACLEntry, a comment, Entry and its 2 attributes, a run of
    // text, CDATA, a DTD, /ACLEntry (9): 12.
    const std::string markup = "<ACLEntry><!-- x --><Entry type=\"firewall\" status=\"on\"/> text <![CDATA[y]]>"
                               "<!DOCTYPE z></ACLEntry>";
    // 61 bytes (1); white space between tags is no text (5): 6.
    const std::string spaced = "<ACLEntry>\n  <Entry type=\"firewall\" status=\"on\"/>\n</ACLEntry>";
    // 103 bytes (3); 8 opening and 7 closing tags, 2 attributes (17); 0 + 1 + ...
    // + 7 levels (3): 23.
    const std::string nested = "<ACLEntry><Entry type=\"firewall\" status=\"on\">"
                               "<a><a><a><a><a><a/></a></a></a></a></a></Entry></ACLEntry>";
    // 1,662 bytes: 3 tags and 3 attributes and 51 for the bytes (57), but at
    // least a unit for every 16 bytes: 103.
    const std::string longValue = "<ACLEntry><Entry type=\"firewall\" status=\"on\" n=\"" + std::string(1600, 'x') +
                                  "\"/></ACLEntry>";
    // 130 bytes (4); refused at the 33rd level: ACLEntry and 32 <a> (33),
    // 1 + 2 + ... + 32 levels (66): 103 scanned.
    std::string tooDeep = "<ACLEntry>";
    for (int i = 0; i < 40; i++) tooDeep += "<a>";
    // 46 bytes (1); ACLEntry, Entry and its 2 attributes (4): 5, scanned, then
    // refused by TinyXML (unclosed).
    const std::string notXml = "<ACLEntry><Entry type=\"firewall\" status=\"off\">";
    struct Read {
        const std::string* doc;
        HRESULT hr;
        size_t left; // after it
        bool spent;
    };
    struct Case {
        const char* what;
        size_t budget;
        std::vector<Read> reads;
    } cases[] = {
        {"documents that fit exactly", 6 + 26, {{&six, S_OK, 26, false}, {&dns, S_OK, 0, false}}},
        {"quoted '=' are no attributes", 8, {{&eight, S_OK, 0, false}}},
        {"comments, CDATA, DTDs and text count, white space does not", 12 + 6,
         {{&markup, S_OK, 6, false}, {&spaced, S_OK, 0, false}}},
        {"the levels above the elements", 23, {{&nested, S_OK, 0, false}}},
        {"a long value costs its bytes", 103, {{&longValue, S_OK, 0, false}}},
        {"one unit short: refused unread, the rest too", 6 + 26 - 1,
         {{&six, S_OK, 25, false}, {&dns, E_INVALIDARG, 25, true}, {&six, E_INVALIDARG, 25, true}}},
        {"refused by its own limits: what was scanned is charged", 200,
         {{&tooDeep, E_INVALIDARG, 97, false}, {&six, S_OK, 91, false}}},
        {"refused by its limits past the budget: spent", 102, {{&tooDeep, E_INVALIDARG, 102, true}}},
        {"not XML once scanned: charged", 5 + 6, {{&notXml, E_INVALIDARG, 6, false}, {&six, S_OK, 0, false}}},
        {"an empty budget", 0, {{&six, E_INVALIDARG, 0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CXmlBudget budget(c.budget);
        for (size_t i = 0; i < c.reads.size(); i++) {
            SCOPED_TRACE(i);
            const Read& r = c.reads[i];
            CComputerACLEntry e;
            EXPECT_EQ(r.hr, e.Parse(*r.doc, &budget));
            EXPECT_EQ(r.hr == S_OK ? 1 : 0, e.Mode);
            EXPECT_EQ(r.left, budget.Left());
            EXPECT_EQ(r.spent, budget.Spent());
        }
    }
}

TEST(ComputerACLEntry, ReparseCopyAndCounters)
{
    CComputerACLEntry e;
    ASSERT_EQ(S_OK, e.Parse(Doc("type=\"firewall\" status=\"on\"", kWeb + kDns)));
    ASSERT_EQ(2u, e.Services.size());
    const ACL_SERVICE& web = e.Services.begin()->second;
    EXPECT_EQ("Web", web.Name);
    EXPECT_EQ(static_cast<DWORD>(ACL_SERVICE_STANDARD), web.Type);
    ASSERT_EQ(2u, web.Ports.size());
    EXPECT_EQ("TCP 80", web.Ports.begin()->second.Description);
    EXPECT_EQ(1, web.Ports.begin()->second.Flag);

    e.UserId = ACL_USER_EVERYONE;
    CComputerACLEntry copy;
    copy.CopyFrom(e);
    e.Services.clear();
    EXPECT_EQ(ACL_USER_EVERYONE, copy.UserId);
    EXPECT_EQ((Rules{{6, 80}, {6, 8080}, {17, 53}}), RulesOf(copy));

    // A new document replaces services and mode; ids keep counting.
    ASSERT_EQ(S_OK, copy.Parse(Doc("type=\"firewall\" status=\"off\"", kDns)));
    EXPECT_EQ(2, copy.Mode);
    ASSERT_EQ(1u, copy.Services.size());
    EXPECT_EQ(2u, copy.Services.begin()->first);
    EXPECT_EQ(E_INVALIDARG, copy.Parse("<x/>"));
    EXPECT_EQ(0, copy.Mode);
    EXPECT_TRUE(copy.Services.empty());

    ACLRULELIST list = {{6, 1}};
    EXPECT_EQ(0, e.GetRuleList(nullptr));
    EXPECT_EQ(1, e.GetRuleList(&list)); // appends: the list's count
}
