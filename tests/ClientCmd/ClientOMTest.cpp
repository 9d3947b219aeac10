// The object model's report path: every report of the synchronisation manager
// reaches the front end one window message later, in order, with failure
// codes intact through the 64-bit message parameters, and not at all once the
// layer is gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ClientDBStructCache.h"
#include "ClientOM.h"
#include "StringFormat.h"
#include "Window.h"

namespace {

// Each callback is turned into one string in `seen`, so one vector comparison checks both order
// and arguments. Formatting the HRESULT with %d makes a failure code show as a negative number;
// E_UNEXPECTED, for example, shows as -2147418113.
class CFrontEnd : public IClientOMCallback {
public:
    void OnSignInStatusChanged(BOOL signedIn, HRESULT hr) override
    {
        seen.push_back(StringPrintf("signin(%d,%d)", signedIn, hr));
    }
    void OnOperationComplete(HRESULT hr) override { seen.push_back(StringPrintf("complete(%d)", hr)); }
    void OnComputerStatusChanged(BYTE status) override { seen.push_back(StringPrintf("computer(%u)", status)); }
    void OnServiceStatusChanged(BOOL disconnected, HRESULT hr) override
    {
        seen.push_back(StringPrintf("service(%d,%d)", disconnected, hr));
    }
    std::vector<std::string> seen;
};

// Reports go in through the object model's synchronisation-callback side and come out through the
// IClientOMCallback side. Nothing crosses until the window message queue is pumped.
TEST(ClientOM, ReportsArriveOneMessageLaterInOrderWithTheirCodes)
{
    CFrontEnd front;
    CClientOM* om = CClientOM::GetInstance();
    ASSERT_EQ(om->Initialize(&front), S_OK);
    // The same object seen through the interface the synchronisation manager calls, so the test
    // drives the report path the way that manager does.
    IClientSyncModuleCallback* sync = om;

    sync->OnSignInStatusChanged(FALSE, CV_HR(0x80820105));
    sync->OnOperationComplete(E_UNEXPECTED);
    GUID computer = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    sync->OnComputerStatusChanged(computer, 2, 0x0500000A);
    sync->OnServiceStatusChanged(TRUE, S_OK);
    // Every report so far was only posted, so the front end must not have seen any of them yet.
    EXPECT_TRUE(front.seen.empty());

    PumpPendingMessages();
    // Failure codes keep their sign through the 64-bit message parameters.
    std::vector<std::string> expected = {"signin(0,-2138963707)", "complete(-2147418113)", "computer(2)",
                                         "service(1,0)"};
    // Delivery keeps the order of posting. Each report also keeps its arguments, including a
    // status byte of 2 and a TRUE flag.
    EXPECT_EQ(front.seen, expected);

    // Reports still queued when the layer goes are dropped.
    front.seen.clear();
    // This report is posted while the callback is still set but pumped only after ClearCallback.
    // The empty list checked at the end requires it to be dropped at delivery time.
    sync->OnOperationComplete(S_OK);
    om->ClearCallback();
    PumpPendingMessages();
    // A report posted after ClearCallback, and still queued across ReleaseInstance, must reach the
    // front end neither through the first pump nor through the one after release.
    sync->OnOperationComplete(S_OK);
    CClientOM::ReleaseInstance();
    PumpPendingMessages();
    EXPECT_TRUE(front.seen.empty());
}

// Each row leaves a different one of the three strings empty; any single empty value is refused
// with E_INVALIDARG.
TEST(ClientOM, SignInNeedsAllThreeValues)
{
    std::string empty, value = "x";
    EXPECT_EQ(ClientOMModule::SignIn(value, value, empty), E_INVALIDARG);
    EXPECT_EQ(ClientOMModule::SignIn(empty, value, value), E_INVALIDARG);
    EXPECT_EQ(ClientOMModule::SignIn(value, empty, value), E_INVALIDARG);
}

} // namespace

namespace {

TEST(ClientOM, QueriesGiveDefaultsForUnknownIdsAndCheckArguments)
{
    ASSERT_EQ(ClientDB::Initialize(FALSE), S_OK);
    const GUID unknown = {7, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}};
    OMComputerInfo computer;
    // Set beforehand so the expectations below prove that a query for an unknown id overwrites the
    // output instead of leaving it alone.
    computer.Name = "stale";
    // An unknown id is not an error. The call returns S_OK and fills in defaults: GUID_NULL, an
    // empty name, the address 0xFFFFFFFF and offline.
    ASSERT_EQ(ClientOMModule::GetComputerById(unknown, &computer), S_OK);
    EXPECT_EQ(computer.Id, GUID_NULL);
    EXPECT_EQ(computer.Name, "");
    EXPECT_EQ(computer.VirtualIP, 0xFFFFFFFFu);
    EXPECT_TRUE(computer.Offline);

    // Saving a row for the same id turns the next query into a hit. The real id comes back and the
    // computer is no longer reported offline.
    CLIENTDB_COMPUTER row;
    row.Id = unknown;
    row.Name = "pc";
    row.VirtualIP = 0x0500000A;
    ASSERT_EQ(ClientDB::SaveClientComputer(&row, FALSE), S_OK);
    ASSERT_EQ(ClientOMModule::GetComputerById(unknown, &computer), S_OK);
    EXPECT_EQ(computer.Id, unknown);
    EXPECT_FALSE(computer.Offline);

    std::vector<GUID> ids;
    OMCategoryInfo category;
    std::string empty, value = "x";
    // Argument checks: a GUID_NULL id, a null output or input pointer, or an empty first password
    // string each give E_INVALIDARG.
    EXPECT_EQ(ClientOMModule::GetComputerById(GUID_NULL, &computer), E_INVALIDARG);
    EXPECT_EQ(ClientOMModule::GetServerComputerById(unknown, nullptr), E_INVALIDARG);
    EXPECT_EQ(ClientOMModule::GetCategoryById(GUID_NULL, &category), E_INVALIDARG);
    EXPECT_EQ(ClientOMModule::GetCategoryComputers(GUID_NULL, &ids), E_INVALIDARG);
    EXPECT_EQ(ClientOMModule::GetComputerIds(nullptr), E_INVALIDARG);
    EXPECT_EQ(ClientOMModule::DeleteCategory(GUID_NULL), E_INVALIDARG);
    EXPECT_EQ(ClientOMModule::WakeOnLan(GUID_NULL), E_INVALIDARG);
    EXPECT_EQ(ClientOMModule::ChangePassword(empty, value), E_INVALIDARG);
    EXPECT_EQ(ClientOMModule::AddCategory(nullptr), E_INVALIDARG);
    EXPECT_EQ(ClientOMModule::SetComputerCategory(nullptr, unknown), E_INVALIDARG);
    ids.push_back(unknown);
    EXPECT_EQ(ClientOMModule::GetCategoryIds(&ids), E_DB_BAD_ARGUMENT); // the cache refuses a non-empty list
    ClientDB::Uninitialize();
}

} // namespace
