// The list screen's cost and how often it is painted: its work grows with its
// rows, not with categories x rows, and a burst of presence reports costs one
// paint once the burst is read. Work is counted in the cache's statement steps
// and paints in the screen's header lines, never in time.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "ClientCmdInstance.h"
#include "ClientDBStructCache.h"
#include "ClientOM.h"
#include "Window.h"

namespace {

const GUID kComputer = {0xA1, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
const char kHeader[] = "Corvantis Network Explorer - ";

GUID Category(uint32_t n) { return GUID{n + 1, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}}; }

size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
    return count;
}

// The cache after a synchronisation: this computer, online, in each of
// `categories` categories.
class ListScreenTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ClientDB::Initialize(FALSE), S_OK); }
    void TearDown() override { ClientDB::Uninitialize(); }

    static void Fill(int categories)
    {
        CMemoryDB* db = ClientDB::GetDatabase();
        ASSERT_EQ(db->BeginTransaction(), S_OK);
        ClientDB::DeleteAllClientCategories();
        ClientDB::DeleteAllUserViews();
        CLIENTDB_COMPUTER computer;
        computer.Id = kComputer;
        computer.Name = "this-pc";
        computer.VirtualIP = 0x0100000A;
        ASSERT_EQ(ClientDB::SaveClientComputer(&computer, TRUE), S_OK);
        for (int i = 0; i < categories; i++) {
            CLIENTDB_CATEGORY category;
            category.Id = Category(i);
            category.Name = "category " + std::to_string(i);
            ASSERT_EQ(ClientDB::SaveClientCategory(&category, TRUE), S_OK);
            ASSERT_EQ(ClientDB::AddUserView(kComputer, category.Id), S_OK);
        }
        ASSERT_EQ(db->EndTransaction(), S_OK);
        ClientDB::SetLocalComputerId(kComputer);
    }

    // Statement steps the cache runs for one paint of the list.
    static unsigned long StepsOfOnePaint(CClientCmdInstance& console)
    {
        unsigned long steps = 0;
        CMemoryDB* db = ClientDB::GetDatabase();
        EXPECT_EQ(db->BeginTransaction(), S_OK);
        sqlite3_progress_handler(
            db->GetHandle(), 1, [](void* count) { return ++*static_cast<unsigned long*>(count), 0; }, &steps);
        EXPECT_EQ(db->EndTransaction(), S_OK);
        testing::internal::CaptureStdout();
        console.PaintComputerListScreen();
        const std::string screen = testing::internal::GetCapturedStdout();
        EXPECT_EQ(db->BeginTransaction(), S_OK);
        sqlite3_progress_handler(db->GetHandle(), 0, nullptr, nullptr);
        EXPECT_EQ(db->EndTransaction(), S_OK);
        EXPECT_NE(screen.find("\n> category 0\n  10.0.0.1        this-pc\n"), std::string::npos);
        EXPECT_NE(screen.find("Enter command: "), std::string::npos); // every query succeeded
        return steps;
    }
};

TEST_F(ListScreenTest, PaintingGrowsWithTheRowsNotWithCategoriesTimesRows)
{
    CClientCmdInstance console;
    Fill(256);
    const unsigned long small = StepsOfOnePaint(console);
    Fill(1024);
    const unsigned long large = StepsOfOnePaint(console);
    // Four times the rows: about four times the work (a scan of the view per
    // category made it sixteen).
    EXPECT_LT(large, 6 * small) << "steps for 256 categories " << small << ", for 1024 " << large;
}

TEST_F(ListScreenTest, ABurstOfPresenceReportsPaintsOnceItIsRead)
{
    Fill(3);
    CClientCmdInstance console;
    ASSERT_EQ(console.CreateMsgrWindow("UnnamedWindow", HWND_MESSAGE), S_OK);
    CClientOM* om = CClientOM::GetInstance();
    ASSERT_EQ(om->Initialize(&console), S_OK);
    IClientSyncModuleCallback* sync = om;

    // What the synchronisation manager reports while it reads one batch of
    // events from the service: each report is queued as one window message.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 1000; i++) sync->OnComputerStatusChanged(kComputer, static_cast<BYTE>(i % 2), 0x0100000A);
    PumpPendingMessages();
    EXPECT_EQ(Count(testing::internal::GetCapturedStdout(), kHeader), 1u);

    // The next burst paints again; one that another screen follows does not
    // paint over it.
    testing::internal::CaptureStdout();
    sync->OnComputerStatusChanged(kComputer, 1, 0xFFFFFFFF);
    PumpPendingMessages();
    for (int i = 0; i < 10; i++) sync->OnComputerStatusChanged(kComputer, 0, 0x0100000A);
    sync->OnServiceStatusChanged(TRUE, S_OK);
    PumpPendingMessages();
    const std::string screens = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(screens, kHeader), 1u);
    EXPECT_EQ(screens.substr(screens.rfind("\033[H\033[J")),
              "\033[H\033[JCorvantis Network Explorer (Professional)\n\nConnecting to Corvantis Client Service.\n");

    om->ClearCallback();
    CClientOM::ReleaseInstance();
    PumpPendingMessages();
}

} // namespace
