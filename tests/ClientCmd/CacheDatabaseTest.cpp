// The cache on ":memory:": the statement layer's codes and the transaction
// lock, then the four tables through their functions.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ClientDBStructCache.h"
#include "GuidText.h"

namespace {

// Only the first field and the last byte vary with n, so Id(3) is {3, 0x1111, 0xAAAA, {BB, CC, 0,
// 0, 0, 0, 0, 3}}; because Data2 is never zero, no Id(n) equals GUID_NULL.
GUID Id(uint32_t n) { return GUID{n, 0x1111, 0xAAAA, {0xBB, 0xCC, 0, 0, 0, 0, 0, static_cast<BYTE>(n)}}; }

class CacheTest : public ::testing::Test {
protected:
    // ASSERT in SetUp skips the test body when the cache cannot be initialised.
    void SetUp() override { ASSERT_EQ(ClientDB::Initialize(FALSE), S_OK); }
    void TearDown() override { ClientDB::Uninitialize(); }

    // Runs sql in a transaction of this thread.
    static HRESULT Exec(const char* sql)
    {
        // Exec goes straight to SQL to plant rows, triggers and id spellings that the ClientDB
        // functions would not write.
        CMemoryDB* db = ClientDB::GetDatabase();
        HRESULT hr = db->BeginTransaction();
        if (FAILED(hr)) return hr;
        int rc = sqlite3_exec(db->GetHandle(), sql, nullptr, nullptr, nullptr);
        // The transaction is ended even when the SQL failed, so a failed Exec never leaves the
        // lock held for the next call.
        db->EndTransaction();
        return rc == SQLITE_OK ? S_OK : HRESULT_FROM_SQLITE(rc);
    }

    // Flags keeps the struct's default; callers set it when a test needs it.
    static CLIENTDB_COMPUTER Computer(uint32_t n, const char* name, const char* alias = "", DWORD ip = 0xFFFFFFFF)
    {
        CLIENTDB_COMPUTER c;
        c.Id = Id(n);
        c.Name = name;
        c.Alias = alias;
        c.SoftwareEdition = "LIN";
        c.VirtualIP = ip;
        return c;
    }
};

TEST_F(CacheTest, StatementCodes)
{
    CMemoryDB* db = ClientDB::GetDatabase();
    CDBStatement outside;
    // Outside a transaction GetHandle gives null, so Prepare has no handle to use.
    EXPECT_EQ(outside.Prepare(db, "SELECT 1;"), E_DB_BAD_ARGUMENT); // no transaction, no handle
    EXPECT_EQ(outside.Step(), E_DB_NO_STATEMENT);
    EXPECT_EQ(outside.Execute(nullptr), E_DB_NO_STATEMENT);
    EXPECT_EQ(outside.Prepare(nullptr, "SELECT 1;"), E_DB_BAD_ARGUMENT);

    ASSERT_EQ(db->BeginTransaction(), S_OK);
    {
        CDBStatement statement;
        EXPECT_EQ(statement.Prepare(db, nullptr), E_DB_BAD_ARGUMENT);
        // A prepare-time SQLite failure comes back as its code wrapped by HRESULT_FROM_SQLITE.
        EXPECT_EQ(statement.Prepare(db, "SELECT * FROM tblMissing;"), HRESULT_FROM_SQLITE(SQLITE_ERROR));
    }
    {
        // A quote travels intact through "%q"; a NULL column reads as empty text.
        CDBStatement statement;
        // "%q" doubles the quote in O'Brien, so the literal stays well formed.
        ASSERT_EQ(statement.PrepareFormat(db, "SELECT '%q', NULL, %d;", "O'Brien", -1), S_OK);
        // Step gives 0 while a row is ready and 1 once the rows are done, as the last Step of this
        // block shows.
        ASSERT_EQ(statement.Step(), 0);
        std::string text = "x";
        int value = 0;
        EXPECT_EQ(statement.GetColumnText(0, &text), S_OK);
        EXPECT_EQ(text, "O'Brien");
        EXPECT_EQ(statement.GetColumnText(1, &text), S_OK);
        EXPECT_EQ(text, "");
        EXPECT_EQ(statement.GetColumnInt(2, &value), S_OK);
        EXPECT_EQ(value, -1);
        GUID guid;
        // A NULL column reads as GUID_NULL; text that is not a GUID fails with CO_E_CLASSSTRING.
        EXPECT_EQ(statement.GetColumnGuid(1, &guid), S_OK);
        EXPECT_EQ(guid, GUID_NULL);
        EXPECT_EQ(statement.GetColumnGuid(0, &guid), CO_E_CLASSSTRING);
        // Valid columns here are 0 to 2, so -1 and 3 are both refused, as is a null output
        // pointer.
        EXPECT_EQ(statement.GetColumnText(-1, &text), E_DB_BAD_ARGUMENT);
        EXPECT_EQ(statement.GetColumnText(3, &text), E_DB_BAD_ARGUMENT);
        EXPECT_EQ(statement.GetColumnText(0, nullptr), E_DB_BAD_ARGUMENT);
        EXPECT_EQ(statement.GetColumnInt(3, &value), E_DB_BAD_ARGUMENT);
        EXPECT_EQ(statement.Step(), 1);
    }
    {
        // Execute of a query that returns rows succeeds and reports no changes.
        CDBStatement statement;
        ASSERT_EQ(statement.Prepare(db, "SELECT 1 UNION SELECT 2;"), S_OK);
        int changes = 42;
        // Because the query returns rows, Execute leaves the changes count as the caller set it.
        EXPECT_EQ(statement.Execute(&changes), S_OK);
        EXPECT_EQ(changes, 42);
    }
    {
        // A step that fails at run time reports the error, never a row.
        CDBStatement statement;
        ASSERT_EQ(statement.Prepare(db, "INSERT INTO tblClientUserView (colComputerId, colCategoryId) VALUES (NULL, 'x');"),
                  S_OK);
        // The NULL computer id violates a constraint only at step time, after Prepare has
        // succeeded.
        EXPECT_EQ(statement.Step(), HRESULT_FROM_SQLITE(SQLITE_CONSTRAINT));
        EXPECT_EQ(statement.Execute(nullptr), HRESULT_FROM_SQLITE(SQLITE_CONSTRAINT));
    }
    // A nested begin fails and leaves the outer transaction open.
    EXPECT_EQ(db->BeginTransaction(), HRESULT_FROM_SQLITE(SQLITE_ERROR));
    EXPECT_NE(db->GetHandle(), nullptr);
    EXPECT_EQ(db->EndTransaction(), S_OK);
    EXPECT_EQ(db->GetHandle(), nullptr);
    // A second end finds no transaction open.
    EXPECT_EQ(db->EndTransaction(), E_DB_NO_STATEMENT);
}

TEST_F(CacheTest, OnlyTheHolderEndsTheTransactionOrSeesTheHandle)
{
    CMemoryDB* db = ClientDB::GetDatabase();
    ASSERT_EQ(db->BeginTransaction(), S_OK);
    // get() waits for the other thread at once, so both checks run while this thread still holds
    // the transaction.
    auto other = std::async(std::launch::async, [db] {
        return std::make_pair(db->EndTransaction(), db->GetHandle() == nullptr);
    }).get();
    EXPECT_EQ(other.first, E_DB_NO_STATEMENT);
    EXPECT_TRUE(other.second);
    EXPECT_NE(db->GetHandle(), nullptr); // still open for this thread

    // A second thread's begin waits until the holder has ended.
    std::promise<void> started;
    // The promise only shows that the thread has started; its begin has to block behind this
    // thread's transaction.
    auto waiter = std::async(std::launch::async, [db, &started] {
        started.set_value();
        HRESULT hr = db->BeginTransaction();
        if (SUCCEEDED(hr)) hr = db->EndTransaction();
        return hr;
    });
    started.get_future().wait();
    // The 50 ms timeout stands in for proof that begin is still waiting.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(db->EndTransaction(), S_OK);
    // Once the holder ends, the waiter's begin and end both succeed.
    EXPECT_EQ(waiter.get(), S_OK);
}

TEST_F(CacheTest, SavesReplaceByIdInAnyCaseAndKeepQuotesAndAllOnes)
{
    CLIENTDB_COMPUTER first = Computer(1, "it's mine", "", 0xFFFFFFFF);
    // All-ones Flags and VirtualIP check that values with the top bit set round-trip unchanged.
    first.Flags = 0xFFFFFFFF;
    ASSERT_EQ(ClientDB::SaveClientComputer(&first, FALSE), S_OK);

    CLIENTDB_COMPUTER read;
    ASSERT_EQ(ClientDB::GetClientComputer(Id(1), &read), S_OK);
    EXPECT_EQ(read.Id, Id(1));
    EXPECT_EQ(read.Name, "it's mine");
    EXPECT_EQ(read.VirtualIP, 0xFFFFFFFFu);
    EXPECT_EQ(read.Flags, 0xFFFFFFFFu);

    // The same id written in lower case addresses the same row.
    std::string lower = GuidToStdString(Id(1));
    for (char& c : lower) c = static_cast<char>(tolower(c));
    // The stored id is rewritten in lower case; the following save of Id(1) must still find and
    // replace that row rather than add a second one.
    EXPECT_EQ(Exec(("UPDATE tblClientComputer SET colComputerId = '" + lower + "';").c_str()), S_OK);
    CLIENTDB_COMPUTER second = Computer(1, "renamed", "Alias", 0x0500000A);
    ASSERT_EQ(ClientDB::SaveClientComputer(&second, FALSE), S_OK);
    std::vector<GUID> ids;
    ASSERT_EQ(ClientDB::GetUserViewComputerIds(&ids), S_OK);
    // Saving a computer does not put it into the user's view.
    EXPECT_TRUE(ids.empty()); // not in the user's view
    ASSERT_EQ(ClientDB::GetClientComputer(Id(1), &read), S_OK);
    EXPECT_EQ(read.Name, "renamed");
    EXPECT_EQ(read.Alias, "Alias");
    EXPECT_EQ(read.VirtualIP, 0x0500000Au);

    CLIENTDB_CATEGORY category{Id(9), "Bob's"};
    ASSERT_EQ(ClientDB::SaveClientCategory(&category, FALSE), S_OK);
    CLIENTDB_CATEGORY readCategory;
    ASSERT_EQ(ClientDB::GetClientCategory(Id(9), &readCategory), S_OK);
    EXPECT_EQ(readCategory.Name, "Bob's");

    CLIENTDB_COMPUTER server = Computer(5, "srv");
    server.Flags = 1;
    ASSERT_EQ(ClientDB::SaveServerComputer(&server, FALSE), S_OK);
    CLIENTDB_COMPUTER readServer;
    ASSERT_EQ(ClientDB::GetServerComputer(Id(5), &readServer), S_OK);
    EXPECT_EQ(readServer.Name, "srv");
    EXPECT_EQ(readServer.Flags, 1u);
    // The server computer keeps Computer's default VirtualIP of 0xFFFFFFFF.
    EXPECT_EQ(readServer.VirtualIP, 0xFFFFFFFFu);
}

TEST_F(CacheTest, ArgumentCodes)
{
    CLIENTDB_COMPUTER zero;
    CLIENTDB_CATEGORY zeroCategory;
    std::vector<GUID> one = {Id(1)};
    std::vector<GUID> empty;
    // All the calls run while the array is initialised, in order, before any expectation is
    // checked.
    struct Case {
        const char* what;
        HRESULT got;
        HRESULT expected;
    } cases[] = {
        {"save NULL", ClientDB::SaveClientComputer(nullptr, FALSE), E_DB_BAD_ARGUMENT},
        {"save zero id", ClientDB::SaveClientComputer(&zero, FALSE), E_DB_BAD_ARGUMENT},
        {"save server zero id", ClientDB::SaveServerComputer(&zero, FALSE), E_DB_BAD_ARGUMENT},
        {"save category zero id", ClientDB::SaveClientCategory(&zeroCategory, FALSE), E_DB_BAD_ARGUMENT},
        {"user view zero id", ClientDB::AddUserView(GUID_NULL, Id(1)), E_DB_BAD_ARGUMENT},
        {"user view outside a transaction", ClientDB::AddUserView(Id(1), Id(2)), E_DB_BAD_ARGUMENT},
        {"delete-all outside a transaction", ClientDB::DeleteAllClientComputers(), E_DB_BAD_ARGUMENT},
        {"read zero id", ClientDB::GetClientComputer(GUID_NULL, &zero), E_DB_NO_STATEMENT},
        {"read NULL", ClientDB::GetClientCategory(Id(1), nullptr), E_DB_NO_STATEMENT},
        {"ids non-empty", ClientDB::GetClientCategoryIds(&one), E_DB_BAD_ARGUMENT},
        {"ids NULL", ClientDB::GetServerComputerIds(nullptr), E_DB_BAD_ARGUMENT},
        {"category computers NULL", ClientDB::GetCategoryComputerIds(Id(1), nullptr), E_DB_NO_STATEMENT},
        {"category computers zero id", ClientDB::GetCategoryComputerIds(GUID_NULL, &empty), E_DB_NO_STATEMENT},
        {"computer categories non-empty", ClientDB::GetComputerCategoryIds(Id(1), &one), E_DB_NO_STATEMENT},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    // The refused list call must leave a non-empty vector as it was, neither cleared nor appended
    // to.
    EXPECT_EQ(one.size(), 1u);

    // An absent id succeeds and leaves the record as the caller prepared it.
    CLIENTDB_COMPUTER untouched;
    untouched.Name = "kept";
    EXPECT_EQ(ClientDB::GetClientComputer(Id(77), &untouched), S_OK);
    // A default-constructed record has a GUID_NULL id, so this shows the lookup wrote nothing.
    EXPECT_EQ(untouched.Id, GUID_NULL);
    EXPECT_EQ(untouched.Name, "kept");
}

TEST_F(CacheTest, UserViewIsOrderedByAliasOrNameAndListsOnlyCachedComputers)
{
    // The sort keys are alpha (the alias of 1), Bravo (the name of 2) and charlie (the name of 3,
    // whose alias is empty); byte order would put Bravo first, so the order 1, 2, 3 that the test
    // expects is only reached by comparing without case.
    CLIENTDB_COMPUTER rows[] = {Computer(1, "zeta", "alpha"), Computer(2, "Bravo"), Computer(3, "charlie", ""),
                                Computer(4, "not in view")};
    for (const auto& row : rows) ASSERT_EQ(ClientDB::SaveClientComputer(&row, FALSE), S_OK);
    CMemoryDB* db = ClientDB::GetDatabase();
    ASSERT_EQ(db->BeginTransaction(), S_OK);
    // AddUserView needs an open transaction, unlike the save functions.
    EXPECT_EQ(ClientDB::AddUserView(Id(3), Id(10)), S_OK);
    EXPECT_EQ(ClientDB::AddUserView(Id(2), Id(10)), S_OK);
    EXPECT_EQ(ClientDB::AddUserView(Id(1), Id(11)), S_OK);
    EXPECT_EQ(ClientDB::AddUserView(Id(1), Id(10)), S_OK);
    // Id(8) has no computer row: the user view leaves it out, but category 10 still counts it
    // among its four computers.
    EXPECT_EQ(ClientDB::AddUserView(Id(8), Id(10)), S_OK); // no computer row
    ASSERT_EQ(db->EndTransaction(), S_OK);

    std::vector<GUID> ids;
    ASSERT_EQ(ClientDB::GetUserViewComputerIds(&ids), S_OK);
    EXPECT_EQ(ids, (std::vector<GUID>{Id(1), Id(2), Id(3)}));

    std::vector<GUID> inCategory;
    ASSERT_EQ(ClientDB::GetCategoryComputerIds(Id(10), &inCategory), S_OK);
    EXPECT_EQ(inCategory.size(), 4u);
    std::vector<GUID> categories;
    ASSERT_EQ(ClientDB::GetComputerCategoryIds(Id(1), &categories), S_OK);
    // Id(1) was added under both 10 and 11.
    EXPECT_EQ(categories.size(), 2u);

    // Rows that hold no GUID are skipped in id lists.
    EXPECT_EQ(Exec("INSERT INTO tblClientCategory VALUES ('garbage', 'x');"), S_OK);
    CLIENTDB_CATEGORY category{Id(10), "Home"};
    ASSERT_EQ(ClientDB::SaveClientCategory(&category, FALSE), S_OK);
    std::vector<GUID> categoryIds;
    ASSERT_EQ(ClientDB::GetClientCategoryIds(&categoryIds), S_OK);
    EXPECT_EQ(categoryIds, std::vector<GUID>{Id(10)});
}

TEST_F(CacheTest, AFailedOwnSaveRollsBackItsDelete)
{
    CLIENTDB_CATEGORY category{Id(3), "before"};
    ASSERT_EQ(ClientDB::SaveClientCategory(&category, FALSE), S_OK);
    // The trigger makes every later insert into the category table fail.
    ASSERT_EQ(Exec("CREATE TRIGGER refuse BEFORE INSERT ON tblClientCategory BEGIN SELECT RAISE(ABORT, 'no'); END;"),
              S_OK);
    category.Name = "after";
    EXPECT_EQ(ClientDB::SaveClientCategory(&category, FALSE), HRESULT_FROM_SQLITE(SQLITE_CONSTRAINT));
    CLIENTDB_CATEGORY read;
    ASSERT_EQ(ClientDB::GetClientCategory(Id(3), &read), S_OK);
    // The old name is still there, so nothing the failed save did was kept.
    EXPECT_EQ(read.Name, "before");
    EXPECT_EQ(ClientDB::GetDatabase()->GetHandle(), nullptr); // no transaction left open
}

} // namespace
