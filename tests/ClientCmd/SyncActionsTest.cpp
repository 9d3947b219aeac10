// The pull, push and event actions against the real cache: answers built by
// hand on the wire rules go through the synchronisation manager, and the
// tables are read back through the cache functions.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <fstream>
#include <sstream>

#include "ClientDBStructCache.h"
#include "CustomManager.h"
#include "GuidText.h"
#include "PrivateInstallRoot.h"
#include "SyncManager.h"
#include "WireBytes.h"

namespace {

// Braced GUID text for StringToGuid: kC1 and kC2 are computer ids, kCat a category id, and kZero
// fills the second column of view and presence entries and is the id that a row or event is
// dropped for.
const char* kC1 = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
const char* kC2 = "{11111111-2222-3333-4444-555555555555}";
const char* kCat = "{99999999-8888-7777-6666-555555555555}";
const char* kZero = "{00000000-0000-0000-0000-000000000000}";

// Parses a constant into a GUID so that the expected ids can be compared with those the cache
// functions return.
GUID G(const char* text)
{
    GUID g;
    StringToGuid(text, &g);
    return g;
}

// The message type of each request the manager hands on, in order; SetUp clears it after the
// sign-in status so that only a test's own requests are compared.
std::vector<int> g_sent;

// Set as the manager's server request sender, so each request ends here and always succeeds, with
// no server.
HRESULT CaptureSend(CNetData* request)
{
    g_sent.push_back(request->Mt);
    return S_OK;
}

// Keeps only the completion results and the computer statuses the manager reports; sign-in and
// service changes are dropped.
class CQuiet : public IClientSyncModuleCallback {
public:
    void OnSignInStatusChanged(BOOL, HRESULT) override {}
    void OnOperationComplete(HRESULT hr) override { completions.push_back(hr); }
    void OnComputerStatusChanged(const GUID&, BYTE status, DWORD) override { events.push_back(status); }
    void OnServiceStatusChanged(BOOL, HRESULT) override {}
    std::vector<HRESULT> completions;
    std::vector<int> events;
};

class SyncActionsTest : public ::testing::Test {
protected:
    // The cache must exist before the manager works on it. Releasing the singleton first gives
    // each test a fresh manager. The sign-in status TRUE makes it signed in, without which
    // Synchronize is refused.
    void SetUp() override
    {
        ASSERT_EQ(ClientDB::Initialize(FALSE), S_OK);
        CSyncManager::ReleaseInstance();
        m = CSyncManager::GetInstance();
        m->Initialize(&callback);
        m->SetServerRequestSender(CaptureSend);
        m->UIRPCClientSignInStatusCallback(TRUE, S_OK);
        g_sent.clear();
    }
    // Undoes SetUp in reverse order and also drops the UI-RPC client singleton, so that no state
    // carries into the next test.
    void TearDown() override
    {
        m->Uninitialize();
        CSyncManager::ReleaseInstance();
        CUIRPCClient::ReleaseInstance();
        ClientDB::Uninitialize();
    }

    // Wraps the payload as a user packet of type mt, parses it the way a received packet is
    // parsed, and hands it over as the completion of the request in flight; a failing hr is a
    // failure reported by the service for that step.
    void Answer(uint8_t mt, const std::vector<uint8_t>& payload, HRESULT hr = S_OK)
    {
        std::vector<uint8_t> wire = MakeWirePacket(PT_USER, mt, payload);
        CNetData p;
        ASSERT_EQ(p.SetWire(wire.data(), static_cast<DWORD>(wire.size())), S_OK);
        m->UIRPCClientRequestCompletionCallback(hr, &p);
    }
    // The same packet, delivered as an unsolicited event, so it goes to the event handling and not
    // to any running operation.
    void Event(uint8_t mt, const std::vector<uint8_t>& payload)
    {
        std::vector<uint8_t> wire = MakeWirePacket(PT_USER, mt, payload);
        CNetData p;
        ASSERT_EQ(p.SetWire(wire.data(), static_cast<DWORD>(wire.size())), S_OK);
        m->UIRPCClientEventCallback(&p);
    }
    // EXPECT rather than ASSERT, so a missing row fails the test but still returns the struct,
    // letting the later checks report too.
    static CLIENTDB_COMPUTER Computer(const char* id)
    {
        CLIENTDB_COMPUTER c;
        EXPECT_EQ(ClientDB::GetClientComputer(G(id), &c), S_OK);
        return c;
    }
    static std::vector<GUID> Ids(HRESULT (*list)(std::vector<GUID>*))
    {
        std::vector<GUID> ids;
        EXPECT_EQ(list(&ids), S_OK);
        return ids;
    }
    // Runs raw SQL inside the cache's own transaction. A SQLite error is mapped with
    // HRESULT_FROM_SQLITE, the same mapping the tests expect from the manager.
    static HRESULT Exec(const char* sql)
    {
        CMemoryDB* db = ClientDB::GetDatabase();
        db->BeginTransaction();
        int rc = sqlite3_exec(db->GetHandle(), sql, nullptr, nullptr, nullptr);
        db->EndTransaction();
        return rc == SQLITE_OK ? S_OK : HRESULT_FROM_SQLITE(rc);
    }

    // A whole synchronisation with the three answers.
    void Synchronize(const std::vector<uint8_t>& view, const std::vector<uint8_t>& presence,
                     const std::vector<uint8_t>& categories)
    {
        // The answers follow the chain's order: 69 for the view, 71 for the presence, 65 for the
        // categories. Each one makes the manager send the next request, 70 and then 64.
        ASSERT_EQ(m->Synchronize(), S_OK);
        Answer(69, view);
        Answer(71, presence);
        Answer(65, categories);
    }

    // Outlives the manager's use of it, since the manager holds it from Initialize until TearDown.
    CQuiet callback;
    CSyncManager* m = nullptr;
};

// Status 0 and count 2, then three strings per entry: computer id, kZero and category id. Both
// computers are placed in kCat.
const std::vector<uint8_t> kView = WireBytes().u16(0).u16(2).str(kC1).str(kZero).str(kCat).str(kC2).str(kZero).str(kCat).b;
// Two computers, the first twice (the later entry wins), with alias and edition columns.
const std::vector<uint8_t> kPresence = WireBytes()
                                           .u16(0)
                                           .u16(3)
                                           .str(kC1).str(kZero).str("first").u32(0x0500000A)
                                           .str(kC2).str(kZero).str("it's two").u32(0xFFFFFFFF)
                                           .str(kC1).str(kZero).str("first again").u32(0x0600000A)
                                           .str("").str("Two").str("A1")
                                           .str("LIN").str("WIN").str("MAC")
                                           .b;
// Status 0, count 1, then one id and name pair.
const std::vector<uint8_t> kCategories = WireBytes().u16(0).u16(1).str(kCat).str("Work").b;

TEST_F(SyncActionsTest, TheChainRewritesTheTables)
{
    Synchronize(kView, kPresence, kCategories);
    // The requests 68, 70 and 64, one before each of the three answers, and a single completion
    // once the categories arrive.
    EXPECT_EQ(g_sent, (std::vector<int>{68, 70, 64}));
    EXPECT_EQ(callback.completions, std::vector<HRESULT>{S_OK});

    EXPECT_EQ(Ids(ClientDB::GetUserViewComputerIds), (std::vector<GUID>{G(kC1), G(kC2)})); // "first again" < "Two"
    // The third presence entry, kC1's later one, supplies the name and address, and the third
    // value of the last column supplies the edition.
    CLIENTDB_COMPUTER first = Computer(kC1);
    EXPECT_EQ(first.Name, "first again");
    EXPECT_EQ(first.VirtualIP, 0x0600000Au);
    EXPECT_EQ(first.SoftwareEdition, "MAC");
    EXPECT_EQ(first.Flags, 0u);
    CLIENTDB_COMPUTER second = Computer(kC2);
    EXPECT_EQ(second.Name, "it's two");
    EXPECT_EQ(second.Alias, "Two");
    // 0xFFFFFFFF from the presence entry is stored as it is.
    EXPECT_EQ(second.VirtualIP, 0xFFFFFFFFu);
    CLIENTDB_CATEGORY category;
    ASSERT_EQ(ClientDB::GetClientCategory(G(kCat), &category), S_OK);
    EXPECT_EQ(category.Name, "Work");

    // The server's computer list into tblComputer.
    ASSERT_EQ(m->GetServerComputers(), S_OK);
    // The answer 67 to the request 66. Here the u32 goes to Flags (1 below), not to VirtualIP as
    // in a presence entry, and tblComputer is written apart from the user's view.
    Answer(67, WireBytes().u16(0).u16(1).str(kC2).str("srv").str("").u32(1).str("Al").str("AND").str("").b);
    std::vector<GUID> servers = Ids(ClientDB::GetServerComputerIds);
    ASSERT_EQ(servers, std::vector<GUID>{G(kC2)});
    CLIENTDB_COMPUTER server;
    ASSERT_EQ(ClientDB::GetServerComputer(G(kC2), &server), S_OK);
    EXPECT_EQ(server.Flags, 1u);
    EXPECT_EQ(server.SoftwareEdition, "AND");
}

TEST_F(SyncActionsTest, UnacceptableAnswersLeaveTablesAndTheChainGoesOn)
{
    Synchronize(kView, kPresence, kCategories);
    // A well-formed view answer, used here as the payload that arrives with the wrong type.
    const std::vector<uint8_t> other = WireBytes().u16(0).u16(1).str(kC2).str(kZero).str(kC2).b;
    struct Case {
        const char* name;
        uint8_t mt;
        std::vector<uint8_t> payload;
    } cases[] = {
        {"non-zero status", 69, WireBytes().u16(2).u16(1).str(kC2).str(kZero).str(kC2).b},
        {"wrong type", 71, other},
        {"does not unpack", 69, WireBytes().u16(0).u16(5).b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_sent.clear();
        ASSERT_EQ(m->Synchronize(), S_OK);
        Answer(c.mt, c.payload);
        // In every case the 70 request still goes out, and the view keeps its two computers.
        EXPECT_EQ(g_sent, (std::vector<int>{68, 70}));
        EXPECT_EQ(Ids(ClientDB::GetUserViewComputerIds).size(), 2u);
        // A presence answer with status 4 is refused too, so tblClientComputer keeps the rows of
        // the first synchronisation.
        Answer(71, WireBytes().u16(4).u16(0).b); // status 4: tblClientComputer kept
        // The categories step fails at the service, so the whole synchronisation completes with
        // that hr and the category table is never rewritten; that is why "Work" is still there
        // after all the cases.
        Answer(65, WireBytes().u16(0).u16(0).b, CV_HR(0x80810005)); // the service failed the step
        EXPECT_EQ(callback.completions.back(), CV_HR(0x80810005));
        EXPECT_EQ(Computer(kC1).Name, "first again");
    }
    CLIENTDB_CATEGORY category;
    ASSERT_EQ(ClientDB::GetClientCategory(G(kCat), &category), S_OK);
    EXPECT_EQ(category.Name, "Work");
}

TEST_F(SyncActionsTest, AFailingRowRollsTheRewriteBackAndEndsTheSynchronisation)
{
    Synchronize(kView, kPresence, kCategories);
    // The trigger aborts the insert of any row named 'bad', so the rewrite of tblClientComputer
    // fails partway.
    ASSERT_EQ(Exec("CREATE TRIGGER refuse BEFORE INSERT ON tblClientComputer WHEN NEW.colComputerName = 'bad' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
              S_OK);
    g_sent.clear();
    ASSERT_EQ(m->Synchronize(), S_OK);
    Answer(69, kView);
    // "fine" for kC2 is inserted before kC1's 'bad' row aborts. Checking later that kC2 is still
    // named "it's two" shows that the whole rewrite was rolled back, and not just the failing row.
    Answer(71, WireBytes().u16(0).u16(2).str(kC2).str(kZero).str("fine").u32(0).str(kC1).str(kZero).str("bad").u32(0).b);
    // The failure ends the chain at the presence step: no 64 is sent, and the completion carries
    // SQLITE_CONSTRAINT.
    EXPECT_EQ(g_sent, (std::vector<int>{68, 70}));
    EXPECT_EQ(callback.completions.back(), HRESULT_FROM_SQLITE(SQLITE_CONSTRAINT));
    EXPECT_EQ(Computer(kC1).Name, "first again"); // the old table is whole
    EXPECT_EQ(Computer(kC2).Name, "it's two");

    // An entry with an all-zero id is only skipped.
    ASSERT_EQ(m->Synchronize(), S_OK);
    // The view holds a skipped entry and a kC1 entry, while the presence holds only a skipped one.
    // The computers therefore disappear, yet kC1 stays listed in kCat, because category membership
    // comes from the view answer and not from the presence rows.
    Answer(69, WireBytes().u16(0).u16(2).str(kZero).str(kZero).str(kCat).str(kC1).str(kZero).str(kCat).b);
    Answer(71, WireBytes().u16(0).u16(1).str(kZero).str(kZero).str("zero").u32(0).b);
    Answer(65, kCategories);
    EXPECT_EQ(callback.completions.back(), S_OK);
    EXPECT_TRUE(Ids(ClientDB::GetUserViewComputerIds).empty()); // the computers are gone
    std::vector<GUID> inCategory;
    ASSERT_EQ(ClientDB::GetCategoryComputerIds(G(kCat), &inCategory), S_OK);
    EXPECT_EQ(inCategory, std::vector<GUID>{G(kC1)});
}

TEST_F(SyncActionsTest, PresenceEventsRewriteOneRow)
{
    Synchronize(kView, kPresence, kCategories);
    // The event's strings are kZero, a computer id and an address. A disconnect (81) stores
    // 0xFFFFFFFF whatever address it carries.
    Event(81, WireBytes().str(kZero).str(kC1).str("10.0.0.9").b);
    EXPECT_EQ(Computer(kC1).VirtualIP, 0xFFFFFFFFu);
    Event(80, WireBytes().str(kZero).str(kC2).str("10.0.0.5").b);
    CLIENTDB_COMPUTER second = Computer(kC2);
    EXPECT_EQ(second.VirtualIP, 0x0500000Au);
    EXPECT_EQ(second.Alias, "Two"); // the other columns stay
    EXPECT_EQ(second.Name, "it's two");
    // An unknown computer is not written; the zero id is refused and not reported.
    Event(80, WireBytes().str(kZero).str("{12345678-0000-0000-0000-000000000000}").str("10.0.0.7").b);
    Event(80, WireBytes().str(kZero).str(kZero).str("10.0.0.7").b);
    // The statuses reported: 1 for the disconnect, 0 for the connect, and 0 for the unknown
    // computer, which is reported though not written. The zero id adds nothing.
    EXPECT_EQ(callback.events, (std::vector<int>{1, 0, 0}));
    // Neither event with a computer the view does not hold adds a row.
    EXPECT_EQ(Ids(ClientDB::GetUserViewComputerIds).size(), 2u);
}

TEST_F(SyncActionsTest, PushAnswers)
{
    struct Case {
        const char* name;
        uint8_t mt;
        std::vector<uint8_t> payload;
        HRESULT hr;
        HRESULT expected;
    } cases[] = {
        {"status 0", 73, WireBytes().u16(0).b, S_OK, S_OK},
        {"refused", 73, WireBytes().u16(3).b, S_OK, CV_HR(0x80820003)},
        {"wrong type", 75, WireBytes().u16(0).b, S_OK, E_UNEXPECTED},
        {"service failure", 73, {}, CV_HR(0x80810005), CV_HR(0x80810005)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLIENTDB_CATEGORY category;
        category.Name = "New";
        // Each case ends the push, leaving the manager idle, so the next AddCategory is accepted
        // again.
        ASSERT_EQ(m->AddCategory(&category), S_OK);
        Answer(c.mt, c.payload, c.hr);
        EXPECT_EQ(callback.completions.back(), c.expected);
    }
}

TEST_F(SyncActionsTest, SettingAnswerGoesToTheBrandingFile)
{
    // Works in a private install root, and drops the loaded custom module and its manager, so the
    // branding file is written and read afresh.
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    CustomModule::ResetLoaded();
    CCustomManager::ReleaseInstance();
    ASSERT_EQ(m->GetSettingList(), S_OK);
    // The answer 88 to the request 87: status 0, a u32 count of 4, then name and value pairs. The
    // second "Custom Logo 1" overrides the first, and no value is given for the other logo or the
    // link.
    Answer(88, WireBytes()
                   .u16(0)
                   .u32(4)
                   .str("Custom Logo 1").str("old.png")
                   .str("Custom Timestamp").str("123")
                   .str("Custom Logo 1").str("a.png")
                   .str("Other").str("x")
                   .b);
    EXPECT_EQ(callback.completions.back(), S_OK);
    std::string logo1 = "-", logo2 = "-", link = "-", stamp = "-";
    // Before any synchronisation the values are stored under the empty domain.
    ASSERT_EQ(CustomModule::GetCustomProperty("", logo1, logo2, link, stamp), S_OK);
    EXPECT_EQ(logo1, "a.png");
    EXPECT_EQ(logo2, "");
    EXPECT_EQ(link, "");
    EXPECT_EQ(stamp, "123");
    // Dropped again so that later tests do not read this branding.
    CCustomManager::ReleaseInstance();
    CustomModule::ResetLoaded();
}

} // namespace
