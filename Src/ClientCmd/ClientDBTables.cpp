/*
 * Creates and queries the console client's cache tables in the shared CMemoryDB. Every public
 * ClientDB call goes through one of a few frames in the anonymous namespace: DeleteAll and
 * ExecuteBound run one statement inside the caller's transaction, SaveRow wraps a
 * delete-then-insert by id, ReadRow fetches one row by id, and ReadIds collects column 0 of every
 * row as GUIDs. Ids travel as the text GuidToStdString gives, and every value reaches the SQL
 * through PrepareBound as a bound parameter. ReadRow and ReadIds open their own transaction and
 * roll it back on any failure.
 */
#include <initializer_list>

#include "ClientDBStructCache.h"
#include "GuidText.h"
#include "TraceLog.h"

namespace {

// Each table's entry drops the table before creating it, so Open starts on empty tables. The
// primary keys compare without regard to case and replace a conflicting row. Only
// tblClientComputer has colVirtualIP, which is why ReadComputer takes withAddress.
const char* const kSchema[] = {
    "DROP TABLE IF EXISTS tblClientComputer;CREATE TABLE tblClientComputer ( colComputerId TEXT PRIMARY KEY NOT "
    "NULL COLLATE NOCASE UNIQUE ON CONFLICT REPLACE, colComputerName TEXT NOT NULL COLLATE NOCASE, "
    "colComputerAlias TEXT DEFAULT NULL, colSoftwareEdition TEXT DEFAULT NULL, colFlags INTEGER, colVirtualIP "
    "INTEGER );",
    "DROP TABLE IF EXISTS tblClientUserView;CREATE TABLE tblClientUserView ( colComputerId TEXT NOT NULL COLLATE "
    "NOCASE, colCategoryId TEXT NOT NULL COLLATE NOCASE );",
    "DROP TABLE IF EXISTS tblClientCategory;CREATE TABLE tblClientCategory ( colCategoryId TEXT PRIMARY KEY NOT "
    "NULL COLLATE NOCASE UNIQUE ON CONFLICT REPLACE, colCategoryName TEXT NOT NULL COLLATE NOCASE );",
    "DROP TABLE IF EXISTS tblComputer;CREATE TABLE tblComputer ( colComputerId TEXT PRIMARY KEY NOT NULL COLLATE "
    "NOCASE UNIQUE ON CONFLICT REPLACE, colComputerName TEXT NOT NULL COLLATE NOCASE, colComputerAlias TEXT "
    "DEFAULT NULL, colSoftwareEdition TEXT DEFAULT NULL, colFlags INTEGER);",
    // The list screen reads the view once per category: without this index
    // each read scans the whole view, and the screen costs categories x rows.
    "CREATE INDEX IF NOT EXISTS idxClientUserViewCategory ON tblClientUserView (colCategoryId);",
};

// One bound value of a statement: text, or a DWORD stored as a signed int.
struct BoundValue {
    // Only a pointer to the caller's string is kept, so the string must outlive the bind; building
    // each BoundValue in the braces of the call that binds it keeps it alive, as with the
    // temporaries in AddUserView, which last to the end of that call.
    BoundValue(const std::string& text) : text(&text) {}
    // The cast keeps the bits: an offline VirtualIP of 0xFFFFFFFF is stored as -1 and comes back
    // as 0xFFFFFFFF through the cast in ReadComputer.
    BoundValue(DWORD number) : number(static_cast<int>(number)) {}
    const std::string* text = nullptr;
    int number = 0;
};

// Prepares sql on the database and binds the values to its parameters in order.
HRESULT PrepareBound(CDBStatement& statement, CMemoryDB* db, const char* sql,
                     std::initializer_list<BoundValue> values)
{
    HRESULT hr = statement.Prepare(db, sql);
    // SQLite numbers parameters from 1, so the first value binds to index 1.
    int index = 1;
    for (const BoundValue& value : values) {
        // The first failed prepare or bind ends the loop and is returned; the values after it stay
        // unbound.
        if (FAILED(hr)) break;
        hr = value.text ? statement.BindText(index, *value.text) : statement.BindInt(index, value.number);
        index++;
    }
    return hr;
}

// Runs one statement with its bound values (inside the caller's transaction).
HRESULT ExecuteBound(CMemoryDB* db, const char* sql, std::initializer_list<BoundValue> values)
{
    CDBStatement statement;
    HRESULT hr = PrepareBound(statement, db, sql, values);
    if (SUCCEEDED(hr)) hr = statement.Execute(nullptr);
    return hr;
}

HRESULT DeleteAll(const char* sql)
{
    CMemoryDB* db = ClientDB::GetDatabase();
    if (!db) return E_UNEXPECTED;
    return ExecuteBound(db, sql, {});
}

// The save frame: the DELETE by id, then the INSERT, in the caller's or an own
// transaction (rolled back on failure).
template <class Write>
HRESULT SaveRow(const GUID* id, BOOL fInTransaction, Write write)
{
    // A NULL record or an all-zero id is refused before any transaction starts, so nothing is left
    // open on that path.
    if (!id || *id == GUID_NULL) return E_DB_BAD_ARGUMENT;
    CMemoryDB* db = ClientDB::GetDatabase();
    if (!db) return E_UNEXPECTED;
    // With fInTransaction the caller owns the transaction: the write's result goes back with no
    // commit or rollback, and a failure is for the caller to roll back.
    if (!fInTransaction) {
        HRESULT hr = db->BeginTransaction();
        if (FAILED(hr)) return hr;
    }
    // The id text is built once and handed to `write`, which binds the same text to its DELETE and
    // its INSERT.
    HRESULT hr = write(db, GuidToStdString(*id));
    if (fInTransaction) return hr;
    // In its own transaction a success returns the commit's result; a failure rolls back and
    // returns the write's error, not the rollback's.
    if (SUCCEEDED(hr)) return db->EndTransaction();
    db->RollbackTransaction();
    return hr;
}

// The one-row read frame: its own transaction, the SELECT by id, and `read`
// for a row. A failure rolls back.
template <class Read>
HRESULT ReadRow(const GUID& id, const void* out, const char* sql, Read read)
{
    // The same checks as SaveRow give E_DB_NO_STATEMENT here, not E_DB_BAD_ARGUMENT.
    if (!out || id == GUID_NULL) return E_DB_NO_STATEMENT;
    CMemoryDB* db = ClientDB::GetDatabase();
    if (!db) return E_UNEXPECTED;
    HRESULT hr = db->BeginTransaction();
    if (FAILED(hr)) return hr;
    std::string text = GuidToStdString(id);
    {
        CDBStatement statement;
        hr = PrepareBound(statement, db, sql, {text});
        if (SUCCEEDED(hr)) hr = statement.Step();
        // Step gives 0 for a row; any other result that is no failure (no row for the id) skips
        // `read`, so the record stays untouched and the transaction still commits.
        if (hr == 0) hr = read(statement);
    }
    if (FAILED(hr)) {
        db->RollbackTransaction();
        return hr;
    }
    return db->EndTransaction();
}

// The list frame: its own transaction, column 0 of each row appended as a
// GUID; rows that are no GUID are skipped.
HRESULT ReadIds(std::vector<GUID>* ids, const char* sql, const GUID* key)
{
    CMemoryDB* db = ClientDB::GetDatabase();
    if (!db) return E_UNEXPECTED;
    HRESULT hr = db->BeginTransaction();
    if (FAILED(hr)) return hr;
    {
        CDBStatement statement;
        std::string text;
        // A key is bound as the one parameter; without one the SQL is prepared with nothing to
        // bind.
        if (key) {
            text = GuidToStdString(*key);
            hr = PrepareBound(statement, db, sql, {text});
        } else {
            hr = statement.Prepare(db, sql);
        }
        // The loop runs while each Step gives 0; an end that is no failure leaves hr successful
        // and commits, while a failed Step rolls back and returns its error, with the ids appended
        // before it still in the vector.
        while (SUCCEEDED(hr)) {
            hr = statement.Step();
            if (hr != 0) break;
            GUID id;
            // A row whose column 0 is no GUID is skipped without failing the read.
            if (SUCCEEDED(statement.GetColumnGuid(0, &id))) ids->push_back(id);
        }
    }
    if (FAILED(hr)) {
        db->RollbackTransaction();
        return hr;
    }
    return db->EndTransaction();
}

HRESULT ReadIdList(std::vector<GUID>* ids, const char* sql)
{
    // The vector must arrive empty so that it ends holding this read's ids and nothing else.
    if (!ids || !ids->empty()) return E_DB_BAD_ARGUMENT;
    return ReadIds(ids, sql, nullptr);
}

HRESULT ReadKeyedIdList(const GUID& key, std::vector<GUID>* ids, const char* sql)
{
    // An all-zero key is refused, and the vector checks give E_DB_NO_STATEMENT here where
    // ReadIdList gives E_DB_BAD_ARGUMENT.
    if (!ids || !ids->empty() || key == GUID_NULL) return E_DB_NO_STATEMENT;
    return ReadIds(ids, sql, &key);
}

// Reads the computer columns (name, flags, [virtual IP,] alias, edition) in
// SELECT order; the id is copied only once all succeeded.
HRESULT ReadComputer(CDBStatement& statement, const GUID& id, CLIENTDB_COMPUTER* computer, bool withAddress)
{
    // `column` counts up with each read, so without the address the alias is column 2 and the
    // edition column 3, as in GetServerComputer's SELECT; with it they move to 3 and 4, as in
    // GetClientComputer's.
    int column = 0;
    int value = 0;
    HRESULT hr = statement.GetColumnText(column++, &computer->Name);
    if (SUCCEEDED(hr)) hr = statement.GetColumnInt(column++, &value);
    if (SUCCEEDED(hr)) computer->Flags = static_cast<DWORD>(value);
    if (SUCCEEDED(hr) && withAddress) {
        hr = statement.GetColumnInt(column++, &value);
        if (SUCCEEDED(hr)) computer->VirtualIP = static_cast<DWORD>(value);
    }
    if (SUCCEEDED(hr)) hr = statement.GetColumnText(column++, &computer->Alias);
    if (SUCCEEDED(hr)) hr = statement.GetColumnText(column++, &computer->SoftwareEdition);
    // Fields read before a failure keep their new values; only Id waits until every column was
    // read.
    if (SUCCEEDED(hr)) computer->Id = id;
    return hr;
}

} // namespace

namespace ClientDB {

CMemoryDB* GetDatabase() { return CMemoryDB::GetInstance(); }

HRESULT Initialize(BOOL onDisk)
{
    // The table count comes from the array itself, so an entry added to kSchema is run too; the
    // file name is used only when onDisk.
    return GetDatabase()->Open(kSchema, sizeof kSchema / sizeof kSchema[0], onDisk, "ClientMemory.db");
}

void Uninitialize() { CMemoryDB::ReleaseInstance(); }

HRESULT DeleteAllClientCategories() { return DeleteAll("DELETE FROM tblClientCategory;"); }

HRESULT DeleteAllClientComputers() { return DeleteAll("DELETE FROM tblClientComputer;"); }

HRESULT DeleteAllServerComputers() { return DeleteAll("DELETE FROM tblComputer;"); }

HRESULT DeleteAllUserViews() { return DeleteAll("DELETE FROM tblClientUserView;"); }

HRESULT AddUserView(const GUID& computer, const GUID& category)
{
    // tblClientUserView has no key, so each call adds a row, even for a pair already stored.
    if (computer == GUID_NULL || category == GUID_NULL) return E_DB_BAD_ARGUMENT;
    CMemoryDB* db = GetDatabase();
    if (!db) return E_UNEXPECTED;
    return ExecuteBound(db, "INSERT INTO tblClientUserView (colComputerId, colCategoryId) VALUES (?, ?);",
                        {GuidToStdString(computer), GuidToStdString(category)});
}

HRESULT SaveClientCategory(const CLIENTDB_CATEGORY* category, BOOL fInTransaction)
{
    // `category` is checked for NULL before SaveRow calls the lambda, which reads category->Name
    // through the captured pointer.
    return SaveRow(category ? &category->Id : nullptr, fInTransaction, [&](CMemoryDB* db, const std::string& id) {
        HRESULT hr = ExecuteBound(db, "DELETE FROM tblClientCategory WHERE colCategoryId = ?;", {id});
        if (FAILED(hr)) return hr;
        return ExecuteBound(db, "INSERT INTO tblClientCategory (colCategoryId, colCategoryName)  VALUES (?, ?);",
                            {id, category->Name});
    });
}

HRESULT SaveClientComputer(const CLIENTDB_COMPUTER* computer, BOOL fInTransaction)
{
    return SaveRow(computer ? &computer->Id : nullptr, fInTransaction, [&](CMemoryDB* db, const std::string& id) {
        HRESULT hr = ExecuteBound(db, "DELETE FROM tblClientComputer WHERE colComputerId = ?;", {id});
        if (FAILED(hr)) return hr;
        // The values follow the column list in order; Flags and VirtualIP bind as ints through
        // BoundValue's DWORD constructor.
        return ExecuteBound(db,
                            "INSERT INTO tblClientComputer (colComputerId, colComputerName, colFlags, colVirtualIP, "
                            "colComputerAlias, colSoftwareEdition) VALUES (?, ?, ?, ?, ?, ?);",
                            {id, computer->Name, computer->Flags, computer->VirtualIP, computer->Alias,
                             computer->SoftwareEdition});
    });
}

HRESULT SaveServerComputer(const CLIENTDB_COMPUTER* computer, BOOL fInTransaction)
{
    return SaveRow(computer ? &computer->Id : nullptr, fInTransaction, [&](CMemoryDB* db, const std::string& id) {
        HRESULT hr = ExecuteBound(db, "DELETE FROM tblComputer WHERE colComputerId = ?;", {id});
        if (FAILED(hr)) return hr;
        return ExecuteBound(db,
                            "INSERT INTO tblComputer (colComputerId, colComputerName, colFlags, colComputerAlias, "
                            "colSoftwareEdition) VALUES (?, ?, ?, ?, ?);",
                            {id, computer->Name, computer->Flags, computer->Alias, computer->SoftwareEdition});
    });
}

HRESULT GetClientCategory(const GUID& id, CLIENTDB_CATEGORY* category)
{
    return ReadRow(id, category, "SELECT colCategoryName FROM tblClientCategory WHERE colCategoryId = ?;",
                   [&](CDBStatement& statement) {
                       category->Id = id;
                       // Id is set before the name is read, so a failed read still leaves the id
                       // written, unlike ReadComputer.
                       return statement.GetColumnText(0, &category->Name);
                   });
}

HRESULT GetClientComputer(const GUID& id, CLIENTDB_COMPUTER* computer)
{
    return ReadRow(id, computer,
                   "SELECT colComputerName, colFlags, colVirtualIP, colComputerAlias, colSoftwareEdition FROM "
                   "tblClientComputer WHERE colComputerId = ?;",
                   [&](CDBStatement& statement) { return ReadComputer(statement, id, computer, true); });
}

HRESULT GetServerComputer(const GUID& id, CLIENTDB_COMPUTER* computer)
{
    return ReadRow(id, computer,
                   "SELECT colComputerName, colFlags, colComputerAlias, colSoftwareEdition FROM tblComputer WHERE "
                   "colComputerId = ?;",
                   [&](CDBStatement& statement) { return ReadComputer(statement, id, computer, false); });
}

HRESULT GetClientCategoryIds(std::vector<GUID>* ids)
{
    return ReadIdList(ids, "SELECT DISTINCT colCategoryId FROM tblClientCategory;");
}

HRESULT GetServerComputerIds(std::vector<GUID>* ids)
{
    return ReadIdList(ids, "SELECT DISTINCT colComputerId FROM tblComputer;");
}

HRESULT GetUserViewComputerIds(std::vector<GUID>* ids)
{
    // Only computers that are both in tblClientComputer and in the view are listed, each once; an
    // empty alias sorts by the name, so alias "" with name "beta" comes before alias "Gamma", case
    // ignored.
    return ReadIdList(ids, "Select distinct colComputerId from (Select colComputerId, Case When colComputerAlias = "
                           "'' Then colComputerName Else colComputerAlias End as computer From tblClientComputer "
                           "Where colComputerId IN (SELECT colComputerId FROM tblClientUserView)) Order By "
                           "computer Collate NoCase;");
}

HRESULT GetCategoryComputerIds(const GUID& category, std::vector<GUID>* ids)
{
    // No DISTINCT here: a pair stored twice gives its computer's id twice.
    return ReadKeyedIdList(category, ids, "SELECT colComputerId FROM tblClientUserView WHERE colCategoryId = ?;");
}

HRESULT GetComputerCategoryIds(const GUID& computer, std::vector<GUID>* ids)
{
    return ReadKeyedIdList(computer, ids, "SELECT colCategoryId FROM tblClientUserView WHERE colComputerId = ?;");
}

} // namespace ClientDB
