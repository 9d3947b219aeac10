// The bridge registrar's table and live list, and the choice of a bridge kind
// and of the listening side, with stub scenario predicates that record what
// they were asked.
#include "BridgeRegistrar.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "EchoClient.h"
#include "LocalIPv6.h"
#include "Result.h"
#include "TransportBridge.h"

namespace {

// What a scenario predicate was asked, minus the four UPnP/ICF flags, which Run expects to be
// FALSE.
struct Call {
    BOOL fV1;
    EConnectionType listener, connector;
    BOOL fSameNetwork, fUsingIPv6;
};

// What a stub kind answers for one role assignment: accepted, and its modifier.
typedef std::function<BOOL(const Call&, int*)> Rule;

// The rules the stubs consult; SetUp clears them, and Run rejects whenever a rule is null.
Rule g_rule302, g_rule303;
std::vector<Call> g_calls;

// Records every call in g_calls before answering, so a case can check the types each role
// assignment passed even when the rule rejects.
BOOL Run(const Rule& rule, BOOL fV1, EConnectionType listener, BOOL fUPnPListener, BOOL fICFListener,
         EConnectionType connector, BOOL fUPnPConnector, BOOL fICFConnector, BOOL fSameNetwork, BOOL fUsingIPv6,
         int* modifier)
{
    EXPECT_FALSE(fUPnPListener || fICFListener || fUPnPConnector || fICFConnector);
    const Call call{fV1, listener, connector, fSameNetwork, fUsingIPv6};
    g_calls.push_back(call);
    return rule ? rule(call, modifier) : FALSE;
}

BOOL Stub302(BOOL a, EConnectionType b, BOOL c, BOOL d, EConnectionType e, BOOL f, BOOL g, BOOL h, BOOL i, int* m)
{
    return Run(g_rule302, a, b, c, d, e, f, g, h, i, m);
}
BOOL Stub303(BOOL a, EConnectionType b, BOOL c, BOOL d, EConnectionType e, BOOL f, BOOL g, BOOL h, BOOL i, int* m)
{
    return Run(g_rule303, a, b, c, d, e, f, g, h, i, m);
}

// Never builds a bridge: these tests use only the registrar's table and selection.
HRESULT NoFactory(CP2PTransportBridge**, DWORD, CP2PTransportBridgeEventSink*, EConnectionType, EConnectionType,
                  IPeerInfo*, const GUID*)
{
    return E_NOTIMPL;
}

Rule Accept(int modifier)
{
    return [modifier](const Call&, int* m) {
        *m = modifier;
        return TRUE;
    };
}

// Accepts only when the given side is the listener.
Rule AcceptWhenListener(EConnectionType listener, int modifier)
{
    return [listener, modifier](const Call& call, int* m) {
        if (call.listener != listener) return FALSE;
        *m = modifier;
        return TRUE;
    };
}

class BridgeRegistrarTest : public ::testing::Test {
protected:
    // Releasing the singleton first gives each test an empty registrar.
    void SetUp() override
    {
        CP2PBridgeRegistrar::ReleaseInstance();
        g_rule302 = nullptr;
        g_rule303 = nullptr;
        g_calls.clear();
    }
    void TearDown() override
    {
        // Also resets the echo client and the IPv6 override that cases set, so nothing carries
        // into the next test.
        CP2PBridgeRegistrar::ReleaseInstance();
        CEchoClient::ReleaseInstance();
        SetLocalIPv6AddressForTest(nullptr);
    }
    static CP2PBridgeRegistrar* Registrar() { return CP2PBridgeRegistrar::GetInstance(); }
    static void RegisterBoth()
    {
        // r303 goes in first, so the list's order can be seen not to follow registration order.
        ASSERT_EQ(Registrar()->RegisterBridge("r303", NoFactory, Stub303, 20), S_OK);
        ASSERT_EQ(Registrar()->RegisterBridge("r302", NoFactory, Stub302, 75), S_OK);
    }
};

TEST_F(BridgeRegistrarTest, TableOfKinds)
{
    // Right after SetUp's release, nothing is registered.
    EXPECT_EQ(Registrar()->GetBridgeList(), "");
    RegisterBoth();
    EXPECT_EQ(Registrar()->GetBridgeList(), "r302 r303");
    EXPECT_EQ(Registrar()->GetBridgeFactory("r302"), NoFactory);
    EXPECT_EQ(Registrar()->GetBridgeFactory(std::string("r303")), NoFactory);
    EXPECT_EQ(Registrar()->GetScenarioPredicate("r303"), Stub303);
    EXPECT_EQ(Registrar()->GetBaseCoolness("r302"), 75);
    EXPECT_EQ(Registrar()->GetBaseCoolness("r303"), 20);

    // Unknown names find nothing and add nothing.
    EXPECT_EQ(Registrar()->GetBaseCoolness("r304"), -1);
    // Lookups match the whole name and its case: a prefix, R302 or a null name finds nothing.
    EXPECT_EQ(Registrar()->GetBridgeFactory("r30"), nullptr);
    EXPECT_EQ(Registrar()->GetBridgeFactory(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(Registrar()->GetScenarioPredicate("R302"), nullptr);
    EXPECT_EQ(Registrar()->GetBridgeList(), "r302 r303");

    // A second registration drops the name.
    EXPECT_EQ(Registrar()->RegisterBridge("r302", NoFactory, Stub302, 75), E_FAIL);
    EXPECT_EQ(Registrar()->GetBridgeFactory("r302"), nullptr);
    EXPECT_EQ(Registrar()->GetBaseCoolness("r302"), -1);
    EXPECT_EQ(Registrar()->GetBridgeList(), "r303");
}

// Records its id on Close and leaves the registrar's live list, so release order can be checked
// without a real bridge.
class CFakeBridge : public CP2PTransportBridge {
public:
    CFakeBridge(DWORD id, std::vector<DWORD>* closed) : CP2PTransportBridge(id, nullptr), m_closed(closed) {}
    HRESULT Construct() override { return S_OK; }
    HRESULT Start() override { return S_OK; }
    void Close() override
    {
        m_closed->push_back(GetBridgeId());
        // A closing bridge leaves the list as its destructor would.
        CP2PBridgeRegistrar::GetInstance()->RemoveBridgeInstance(this);
    }
    HRESULT Send(const BYTE*, size_t, DWORD) override { return S_OK; }
    HRESULT GetBridgeInfo(P2PBRIDGEINFO*) override { return E_NOTIMPL; }
    BOOL IsReadyToSend() override { return FALSE; }

private:
    std::vector<DWORD>* m_closed;
};

// The live list keeps duplicates, and RemoveBridgeInstance drops only the first match, so 1 2 3 2
// becomes 1 3 2. Removing a bridge that was never added changes nothing, and ReleaseInstance
// closes what is left in list order.
TEST_F(BridgeRegistrarTest, LiveBridgesClosedInOrderWhenReleased)
{
    std::vector<DWORD> closed;
    CFakeBridge b1(1, &closed), b2(2, &closed), b3(3, &closed);
    Registrar()->AddBridgeInstance(&b1);
    Registrar()->AddBridgeInstance(&b2);
    Registrar()->AddBridgeInstance(&b3);
    Registrar()->AddBridgeInstance(&b2);
    Registrar()->RemoveBridgeInstance(&b2); // the first entry only
    CFakeBridge stranger(9, &closed);
    Registrar()->RemoveBridgeInstance(&stranger);
    CP2PBridgeRegistrar::ReleaseInstance();
    EXPECT_EQ(closed, (std::vector<DWORD>{1, 3, 2}));
}

// A kind's total is its base plus its predicate's modifier, and only a total above 0 is chosen:
// r302 with -75 totals 0 and is refused, while with -74 it totals 1 and wins. Equal totals (75+5
// and 20+60 both make 80) go to the name offered first. Within one kind, the role with the higher
// modifier decides who listens; equal roles let this side listen.
TEST_F(BridgeRegistrarTest, SelectBestBridgeChoices)
{
    struct Case {
        const char* name;
        Rule rule302, rule303;
        const char* offered;
        HRESULT hr;
        const char* bridge = "";
        BOOL fListener = FALSE;
    };
    // Local UDP type r405, the peer's r406.
    const Case cases[] = {
        {"higher base wins", Accept(0), Accept(0), "r303 r302", S_OK, "r302", TRUE},
        {"tie between names: first offered", Accept(5), Accept(60), "r303 r302", S_OK, "r303", TRUE},
        {"tie between names, other order", Accept(5), Accept(60), "r302 r303", S_OK, "r302", TRUE},
        {"one name, tied roles: this side listens", nullptr, Accept(0), "r303", S_OK, "r303", TRUE},
        {"peer listens when only that role fits", nullptr, AcceptWhenListener(eSymmetric, 0), "r303", S_OK, "r303",
         FALSE},
        {"the better role wins",
         [](const Call& call, int* m) {
             *m = call.listener == eSymmetric ? 10 : 0;
             // Scores 10 only when the peer, whose type is eSymmetric, listens, so fListener comes
             // back FALSE.
             return TRUE;
         },
         nullptr, "r302", S_OK, "r302", FALSE},
        {"unknown names skipped", Accept(0), Accept(0), "r999 r303", S_OK, "r303", TRUE},
        {"runs of blanks", Accept(-74), Accept(0), "  r302   r303 ", S_OK, "r303", TRUE},
        {"total 0 never chosen", Accept(-75), nullptr, "r302", P2P_E_NO_BRIDGE},
        {"negative total never chosen", Accept(-100), Accept(-21), "r302 r303", P2P_E_NO_BRIDGE},
        {"total 1 chosen", Accept(-74), nullptr, "r302", S_OK, "r302", TRUE},
        {"nothing accepts", nullptr, nullptr, "r302 r303", P2P_E_NO_BRIDGE},
        {"empty offer", Accept(0), Accept(0), "", P2P_E_NO_BRIDGE},
        {"blank offer", Accept(0), Accept(0), "   ", P2P_E_NO_BRIDGE},
        {"only unknown names", Accept(0), Accept(0), "r301 r3020", P2P_E_NO_BRIDGE},
    };
    RegisterBoth();
    CEchoClient::GetInstance()->SetResultsForTest(ePortRestricted, eFirewall, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_rule302 = c.rule302;
        g_rule303 = c.rule303;
        g_calls.clear();
        std::string bridge;
        // 7 is neither TRUE nor FALSE, so the failing cases show that fListener was never written.
        BOOL fListener = 7;
        EXPECT_EQ(SelectBestBridge(TRUE, &bridge, &fListener, eSymmetric, eDirect, "", c.offered, "0"), c.hr);
        if (c.hr != S_OK) {
            EXPECT_EQ(bridge, "");
            EXPECT_EQ(fListener, 7);
            continue;
        }
        EXPECT_EQ(bridge, c.bridge);
        EXPECT_EQ(fListener, c.fListener);
        // Scored with the UDP types only: this side r405, the peer r406.
        for (const Call& call : g_calls) {
            EXPECT_TRUE(call.fV1);
            EXPECT_TRUE((call.listener == ePortRestricted && call.connector == eSymmetric) ||
                        (call.listener == eSymmetric && call.connector == ePortRestricted));
        }
    }
}

TEST_F(BridgeRegistrarTest, SameNetworkAndIPv6AsThePredicatesSeeThem)
{
    struct Case {
        const char* name;
        DWORD localAddress;
        const char* remoteNetId;
        const char* localIPv6;
        const char* remoteIPv6;
        BOOL fSameNetwork, fUsingIPv6;
    };
    // The peer's Net ID text must equal the local address written as a signed decimal: 0x04030201
    // is 67305985, and 0xC80101C8 read as a signed 32-bit value is -939458104. A zero address
    // never matches, a prefix does not match, and IPv6 counts only when both sides have an
    // address.
    const Case cases[] = {
        {"equal Net IDs", 0x04030201, "67305985", "", "", TRUE, FALSE},
        {"both 0", 0, "0", "", "", FALSE, FALSE},
        {"different", 0x04030201, "67305986", "", "", FALSE, FALSE},
        {"prefix only", 0x04030201, "6730598", "", "", FALSE, FALSE},
        {"negative and equal", 0xC80101C8, "-939458104", "", "", TRUE, FALSE},
        {"IPv6 on both sides", 0, "0", "2001:db8::5", "2001:db8::9", FALSE, TRUE},
        {"IPv6 here only", 0, "0", "2001:db8::5", "", FALSE, FALSE},
        {"IPv6 there only", 0, "0", "", "2001:db8::9", FALSE, FALSE},
    };
    RegisterBoth();
    g_rule303 = Accept(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CEchoClient::GetInstance()->SetResultsForTest(eDirect, eDirect, c.localAddress);
        SetLocalIPv6AddressForTest(c.localIPv6);
        g_calls.clear();
        std::string bridge;
        BOOL fListener = FALSE;
        ASSERT_EQ(SelectBestBridge(FALSE, &bridge, &fListener, eDirect, eDirect, c.remoteIPv6, "r303", c.remoteNetId),
                  S_OK);
        // r303 is the only kind offered, and its predicate is asked once for each role assignment.
        ASSERT_EQ(g_calls.size(), 2u);
        for (const Call& call : g_calls) {
            // fV1 follows SelectBestBridge's first argument, which is FALSE here.
            EXPECT_FALSE(call.fV1);
            EXPECT_EQ(call.fSameNetwork, c.fSameNetwork);
            EXPECT_EQ(call.fUsingIPv6, c.fUsingIPv6);
        }
    }
}

} // namespace
