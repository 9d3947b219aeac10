// The firewall's pieces: which entry applies to a user, the per-peer rule
// lists, the connection tables with their ageing and caps, and the tables
// under two threads at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include "Firewall.h"
#include "Result.h"

namespace {

// Two distinct arbitrary user GUIDs and one peer; inet_addr gives the peer address in network byte
// order, the same order the tables are keyed with below.
const GUID kAlice = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
const GUID kBob = {9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
const DWORD kPeer = inet_addr("10.0.0.2");

// Builds a parsed entry with a single custom service that opens one TCP port; "on" parses to mode
// 1 and "off" to mode 2. UserId is assigned after Parse because the document itself names no user.
CComputerACLEntry Entry(const GUID& user, const char* status, int tcpPort)
{
    CComputerACLEntry e;
    std::string doc = std::string("<ACLEntry><Entry type=\"firewall\" status=\"") + status +
                      "\"><ExceptionList><Service name=\"s\" type=\"custom\"><Port number=\"" +
                      std::to_string(tcpPort) + "\" protocol=\"TCP\" flag=\"0\"/></Service></ExceptionList></Entry>"
                      "</ACLEntry>";
    EXPECT_EQ(S_OK, e.Parse(doc));
    e.UserId = user;
    return e;
}

} // namespace

TEST(Firewall, GetUserACLPicksOwnThenEveryoneThenDefault)
{
    struct Case {
        const char* what;
        std::vector<CComputerACLEntry> stored;
        GUID user;
        HRESULT hr;
        BYTE mode;
        // Each stored rule key is read back as a port: a case storing TCP 8080 for its user
        // expects {8080}.
        std::vector<WORD> tcpPorts;
    } cases[] = {
        {"nothing stored: default, no rules", {}, kAlice, S_FALSE, 1, {}},
        {"unknown user: default", {Entry(kBob, "on", 22)}, kAlice, S_FALSE, 1, {}},
        {"Everyone applies", {Entry(ACL_USER_EVERYONE, "on", 80)}, kAlice, S_OK, 1, {80}},
        {"own entry wins over Everyone", {Entry(ACL_USER_EVERYONE, "on", 80), Entry(kAlice, "on", 8080)}, kAlice,
         S_OK, 1, {8080}},
        {"own entry wins, whatever the order", {Entry(kAlice, "off", 1), Entry(ACL_USER_EVERYONE, "on", 80)}, kAlice,
         S_OK, 2, {}},
        {"GUID_NULL gets Everyone", {Entry(ACL_USER_EVERYONE, "on", 80)}, GUID_NULL, S_OK, 1, {80}},
        {"the second entry of a user replaces the first", {Entry(kAlice, "on", 1), Entry(kAlice, "on", 2)}, kAlice,
         S_OK, 1, {2}},
    };
    // A fresh firewall per case, so entries stored by one case cannot answer for the next.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        CFirewall fw;
        ASSERT_EQ(S_OK, fw.Initialize());
        for (const CComputerACLEntry& e : c.stored) EXPECT_EQ(S_OK, fw.AddUserACL(e));
        std::shared_ptr<const CAclRuleSet> rules;
        // S_FALSE marks the built-in default (mode 1, no rules). Even then a rule set is handed
        // back, which is why it is asserted non-null before use.
        EXPECT_EQ(c.hr, fw.GetUserACL(c.user, rules));
        ASSERT_TRUE(rules);
        EXPECT_EQ(c.mode, rules->GetMode());
        std::vector<WORD> ports;
        // Keys are DWORDs; the cast keeps the low 16 bits, which these single-port entries expect
        // to be the TCP port.
        for (DWORD key : rules->Keys()) ports.push_back(static_cast<WORD>(key));
        EXPECT_EQ(c.tcpPorts, ports);
    }
    CFirewall fw;
    fw.Initialize();
    fw.AddUserACL(Entry(kAlice, "on", 1));
    fw.AddUserACL(Entry(kAlice, "on", 2));
    // A second entry for the same user replaces the first rather than adding to the count.
    EXPECT_EQ(1u, fw.GetEntryCount());
    fw.RemoveAll();
    EXPECT_EQ(0u, fw.GetEntryCount());
    std::shared_ptr<const CAclRuleSet> rules;
    // RemoveAll drops every stored entry, but lookups still fall back to the default rather than
    // failing.
    EXPECT_EQ(S_FALSE, fw.GetUserACL(kAlice, rules)); // the default stays
    ASSERT_TRUE(rules);
    EXPECT_EQ(1, rules->GetMode());
    EXPECT_TRUE(rules->Keys().empty());
}

TEST(UserACL, SetRuleListByMode)
{
    struct Case {
        const char* what;
        BYTE mode;
        ACLRULELIST rules;
        HRESULT hr;
        BYTE storedMode;
        // The IsAllowed results each case expects for TCP 80, UDP 53 and TCP 22 on kPeer.
        bool tcp80, udp53, tcp22;
    } cases[] = {
        {"rules", 1, {{6, 80}, {17, 53}}, S_OK, 1, true, true, false},
        {"mode 0 is enforced as mode 1", 0, {{6, 80}}, S_OK, 1, true, false, false},
        {"allow all stores no rules, admits all", 2, {{6, 80}}, S_OK, 2, true, true, true},
        {"block all admits nothing", 3, {{6, 80}}, S_OK, 3, false, false, false},
        {"a refused last rule is the result; the valid one is kept", 1, {{6, 80}, {0, 53}}, E_INVALIDARG, 1, true,
         false, false},
        {"a refused earlier rule: later ones kept, S_OK", 1, {{0, 53}, {6, 80}}, S_OK, 1, true, false, false},
        {"port 0 refused", 1, {{17, 53}, {6, 0}}, E_INVALIDARG, 1, false, true, false},
        {"no rules at all", 1, {}, S_OK, 1, false, false, false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        CUserACL acl;
        ACLRULELIST earlier = {{6, 9999}};
        // A rule list for kBob that admits TCP 9999 is stored first. The call under test must
        // replace it, so 9999 stays allowed only in mode 2 (allow all), as the check below
        // expects.
        ASSERT_EQ(S_OK, acl.SetRuleList(kBob, kPeer, &earlier, 1)); // replaced below
        EXPECT_EQ(c.hr, acl.SetRuleList(kAlice, kPeer, &c.rules, c.mode));
        EXPECT_EQ(c.storedMode, acl.GetMode());
        EXPECT_EQ(c.tcp80, acl.IsAllowed(kPeer, 6, 80) == TRUE);
        EXPECT_EQ(c.udp53, acl.IsAllowed(kPeer, 17, 53) == TRUE);
        EXPECT_EQ(c.tcp22, acl.IsAllowed(kPeer, 6, 22) == TRUE);
        EXPECT_EQ(c.storedMode == 2, acl.IsAllowed(kPeer, 6, 9999) == TRUE);
        // Rules belong to one peer address: another address is admitted only in allow-all mode.
        EXPECT_EQ(c.storedMode == 2, acl.IsAllowed(inet_addr("10.0.0.9"), 6, 80) == TRUE); // keyed by the peer
        EXPECT_EQ(kAlice, acl.GetUserId());
    }
    CUserACL acl;
    // A null rule list in mode 1 is accepted and leaves nothing admitted.
    EXPECT_EQ(S_OK, acl.SetRuleList(kAlice, kPeer, nullptr, 1));
    EXPECT_FALSE(acl.IsAllowed(kPeer, 6, 80));
}

TEST(NatTable, KeysAndRefusals)
{
    CNatTable t;
    // A zero address, protocol or port is refused without changing the table.
    EXPECT_EQ(E_INVALIDARG, t.Add(0, 6, 80));
    EXPECT_EQ(E_INVALIDARG, t.Add(kPeer, 0, 80));
    EXPECT_EQ(E_INVALIDARG, t.Add(kPeer, 6, 0));
    EXPECT_EQ(0u, t.GetCount());
    EXPECT_EQ(S_OK, t.Add(kPeer, 6, 80));
    // Adding a key that is already there succeeds and does not grow the count.
    EXPECT_EQ(S_OK, t.Add(kPeer, 6, 80));
    EXPECT_EQ(1u, t.GetCount());
    EXPECT_TRUE(t.Contains(kPeer, 6, 80));
    EXPECT_FALSE(t.Contains(kPeer, 17, 80)); // protocol is part of the key
    EXPECT_FALSE(t.Contains(kPeer + 1, 6, 80));
    CNatTable other;
    other.Add(kPeer, 17, 53);
    // MoveFrom replaces this table's keys rather than merging, and leaves the source empty.
    t.MoveFrom(other);
    EXPECT_FALSE(t.Contains(kPeer, 6, 80));
    EXPECT_TRUE(t.Contains(kPeer, 17, 53));
    EXPECT_EQ(0u, other.GetCount());
    EXPECT_FALSE(other.Contains(kPeer, 17, 53));
}

TEST(Firewall, ClearNatTableAgesInboundAndForgetsOutbound)
{
    CFirewall fw;
    ASSERT_EQ(S_OK, fw.AddInboundConnection(kPeer, 6, 22));
    ASSERT_EQ(S_OK, fw.AddOutboundConnection(kPeer, 17, 5353));
    EXPECT_TRUE(fw.IsInboundConnection(kPeer, 6, 22));
    EXPECT_FALSE(fw.IsPreviousInboundConnection(kPeer, 6, 22));

    // The first clearing ages inbound keys into the previous table and drops outbound keys
    // outright. A second clearing then empties the previous table, since the inbound table it ages
    // from is empty.
    EXPECT_EQ(S_OK, fw.ClearNatTable());
    EXPECT_FALSE(fw.IsOutboundConnection(kPeer, 17, 5353));
    EXPECT_FALSE(fw.IsInboundConnection(kPeer, 6, 22));
    EXPECT_TRUE(fw.IsPreviousInboundConnection(kPeer, 6, 22));

    EXPECT_EQ(S_OK, fw.ClearNatTable());
    EXPECT_FALSE(fw.IsPreviousInboundConnection(kPeer, 6, 22));
}

TEST(Firewall, TablesAreCapped)
{
    CFirewall fw;
    // Keys over 256 addresses × 256 ports fill a table exactly.
    auto fill = [](auto add) {
        for (DWORD a = 1; a <= 256; a++)
            for (DWORD p = 1; p <= 256; p++) ASSERT_EQ(S_OK, add(htonl(0x0A000000 | a), static_cast<WORD>(p)));
    };
    fill([&](DWORD a, WORD p) { return fw.AddOutboundConnection(a, 6, p); });
    EXPECT_EQ(NAT_TABLE_MAX_KEYS, fw.OutboundTable().GetCount());
    // A full outbound table is emptied before the next key goes in.
    EXPECT_EQ(S_OK, fw.AddOutboundConnection(kPeer, 17, 9));
    EXPECT_EQ(1u, fw.OutboundTable().GetCount());
    EXPECT_TRUE(fw.IsOutboundConnection(kPeer, 17, 9));

    // A full inbound table ages into the previous one.
    fill([&](DWORD a, WORD p) { return fw.AddInboundConnection(a, 6, p); });
    EXPECT_EQ(NAT_TABLE_MAX_KEYS, fw.InboundTable().GetCount());
    EXPECT_EQ(S_OK, fw.AddInboundConnection(kPeer, 17, 9));
    EXPECT_EQ(1u, fw.InboundTable().GetCount());
    EXPECT_EQ(NAT_TABLE_MAX_KEYS, fw.PreviousInboundTable().GetCount());
    EXPECT_TRUE(fw.IsPreviousInboundConnection(htonl(0x0A000001), 6, 1));
    // A key already there adds nothing and ages nothing.
    EXPECT_EQ(S_OK, fw.AddInboundConnection(kPeer, 17, 9));
    EXPECT_EQ(1u, fw.InboundTable().GetCount());
}

// Frames of both roads against ACL reloads and clearings; run under TSan.
TEST(Firewall, TablesUnderTwoThreads)
{
    CFirewall fw;
    fw.Initialize();
    CUserACL acl;
    std::atomic<bool> stop{false};
    // The traffic thread keeps looking up and adding keys in both tables, and reads the ACL, while
    // the main thread rebuilds rules and clears tables.
    std::thread traffic([&] {
        for (DWORD i = 0; !stop; i++) {
            // Address and port both follow i, with periods of 512 and 60,000. That gives lcm(512,
            // 60000) = 960,000 distinct keys, far more than a table holds, so the caps are hit
            // while the thread runs.
            DWORD address = htonl(0x0A000000 | (i % 512 + 1));
            WORD port = static_cast<WORD>(i % 60000 + 1);
            if (!fw.IsOutboundConnection(address, 6, port) && !fw.IsPreviousInboundConnection(address, 6, port))
                fw.AddOutboundConnection(address, 6, port);
            if (acl.IsAllowed(kPeer, 17, port) && !fw.IsInboundConnection(address, 17, port))
                fw.AddInboundConnection(address, 17, port);
        }
    });
    // Each round stores an Everyone entry that alternates between on and off and opens port round
    // + 1. It hands the derived shared rule set to the ACL and then clears the connection tables.
    for (int round = 0; round < 300; round++) {
        fw.RemoveAll();
        fw.AddUserACL(Entry(ACL_USER_EVERYONE, round % 2 ? "off" : "on", round + 1));
        std::shared_ptr<const CAclRuleSet> rules;
        fw.GetUserACL(kAlice, rules);
        acl.SetRuleSet(kAlice, kPeer, rules);
        fw.ClearNatTable();
    }
    stop = true;
    traffic.join();
    // However the two threads interleave, neither table may end above its cap.
    EXPECT_LE(fw.OutboundTable().GetCount(), NAT_TABLE_MAX_KEYS);
    EXPECT_LE(fw.InboundTable().GetCount(), NAT_TABLE_MAX_KEYS);
}
