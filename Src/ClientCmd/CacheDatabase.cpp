/*
 * Wraps SQLite in three layers. CDBConnection owns one handle and runs transaction statements as
 * plain SQL. CMemoryDB opens such a connection, either in memory or as a file under the data root,
 * and runs its setup scripts. It also pairs each transaction with a recursive mutex and a holder
 * thread id. CDBStatement prepares on whatever handle the connection's GetHandle returns, so on
 * CMemoryDB only the thread between BeginTransaction and EndTransaction or RollbackTransaction can
 * prepare. Step, Execute and the column reads then use the m_stmt and m_db that Prepare stored.
 */
#include "CacheDatabase.h"

#include <cstdarg>

#include "Folders.h"
#include "GuidText.h"
#include "TraceLog.h"

// ---- CDBConnection ----------------------------------------------------------------

CDBConnection::~CDBConnection()
{
    if (m_db) sqlite3_close(m_db);
}

HRESULT CDBConnection::Open(const char* path)
{
    int rc = sqlite3_open(path, &m_db);
    if (rc != SQLITE_OK) return HRESULT_FROM_SQLITE(rc);
    // A locked database is retried for up to 60000 ms before a call fails with SQLITE_BUSY.
    rc = sqlite3_busy_timeout(m_db, 60000);
    if (rc != SQLITE_OK) return HRESULT_FROM_SQLITE(rc);
    return S_OK;
}

HRESULT CDBConnection::_Exec(const char* sql)
{
    if (!m_db) return E_DB_BAD_ARGUMENT;
    int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? S_OK : HRESULT_FROM_SQLITE(rc);
}

// EXCLUSIVE takes the write lock at BEGIN, so a second connection waits in the busy time-out here
// rather than failing partway through its statements.
HRESULT CDBConnection::BeginTransaction() { return _Exec("BEGIN EXCLUSIVE TRANSACTION"); }

HRESULT CDBConnection::EndTransaction() { return _Exec("END TRANSACTION"); }

HRESULT CDBConnection::RollbackTransaction() { return _Exec("ROLLBACK TRANSACTION"); }

// ---- CMemoryDB --------------------------------------------------------------------

HRESULT CMemoryDB::Open(const char* const scripts[], unsigned count, BOOL onDisk, const char* name)
{
    std::string path = ":memory:";
    if (onDisk) {
        try {
            // A null name gives the data root followed by a bare "/".
            path = std::string(GetDataRoot()) + "/" + (name ? name : "");
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    HRESULT hr = m_connection.Open(path.c_str());
    if (FAILED(hr)) return hr;
    for (unsigned i = 0; i < count; i++) {
        char* error = nullptr;
        int rc = sqlite3_exec(m_connection.GetHandle(), scripts[i], nullptr, nullptr, &error);
        // Only the result code is returned, so SQLite's error text is freed unread.
        if (error) sqlite3_free(error);
        // Scripts that already ran keep their effects, and the connection stays open.
        if (rc != SQLITE_OK) return HRESULT_FROM_SQLITE(rc);
    }
    return S_OK;
}

HRESULT CMemoryDB::BeginTransaction()
{
    // On a failed BEGIN the lock is released at once, so a failed start never leaves the mutex
    // held.
    m_lock.lock();
    HRESULT hr = m_connection.BeginTransaction();
    if (FAILED(hr)) {
        m_lock.unlock();
        return hr;
    }
    // The holder is set only after BEGIN succeeds, so GetHandle returns NULL to every thread until
    // the transaction exists.
    m_holder = std::this_thread::get_id();
    return S_OK;
}

HRESULT CMemoryDB::_End(bool commit)
{
    // A thread that is not the holder leaves the transaction, the holder and the lock untouched.
    if (m_holder.load() != std::this_thread::get_id()) return E_DB_NO_STATEMENT;
    HRESULT hr = commit ? m_connection.EndTransaction() : m_connection.RollbackTransaction();
    // The holder is cleared before unlocking, so the next thread to lock never sees a stale
    // holder.
    m_holder = std::thread::id();
    m_lock.unlock();
    return hr;
}

HRESULT CMemoryDB::EndTransaction() { return _End(true); }

HRESULT CMemoryDB::RollbackTransaction() { return _End(false); }

sqlite3* CMemoryDB::GetHandle()
{
    return m_holder.load() == std::this_thread::get_id() ? m_connection.GetHandle() : nullptr;
}

// ---- CDBStatement -----------------------------------------------------------------

CDBStatement::~CDBStatement()
{
    if (m_stmt) sqlite3_finalize(m_stmt);
}

HRESULT CDBStatement::Prepare(IDBConnection* connection, const char* sql)
{
    if (!connection || !sql) return E_DB_BAD_ARGUMENT;
    sqlite3* db = connection->GetHandle();
    if (!db) return E_DB_BAD_ARGUMENT;
    // Kept so that Step and Execute can refuse when no handle is set and Execute can read
    // sqlite3_changes.
    m_db = db;
    int rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
    if (rc != SQLITE_OK) return HRESULT_FROM_SQLITE(rc);
    // The column count bounds _CheckColumn; for example, with 3 columns, column 3 is rejected.
    m_columns = sqlite3_column_count(m_stmt);
    return S_OK;
}

HRESULT CDBStatement::PrepareFormat(IDBConnection* connection, const char* format, ...)
{
    if (!connection || !format) return E_DB_BAD_ARGUMENT;
    va_list ap;
    va_start(ap, format);
    char* sql = sqlite3_vmprintf(format, ap);
    va_end(ap);
    if (!sql) return E_OUTOFMEMORY;
    HRESULT hr = Prepare(connection, sql);
    sqlite3_free(sql);
    return hr;
}

HRESULT CDBStatement::BindText(int index, const std::string& value)
{
    if (!m_stmt) return E_DB_NO_STATEMENT;
    // SQLITE_TRANSIENT makes SQLite copy the text, and the explicit length keeps embedded NUL
    // bytes.
    int rc = sqlite3_bind_text(m_stmt, index, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return rc == SQLITE_OK ? S_OK : HRESULT_FROM_SQLITE(rc);
}

HRESULT CDBStatement::BindInt(int index, int value)
{
    if (!m_stmt) return E_DB_NO_STATEMENT;
    int rc = sqlite3_bind_int(m_stmt, index, value);
    return rc == SQLITE_OK ? S_OK : HRESULT_FROM_SQLITE(rc);
}

// A failed step: the reset's code, or the step's own when the reset gives 0.
HRESULT CDBStatement::_FailedStep(int rc)
{
    int reset = sqlite3_reset(m_stmt);
    return HRESULT_FROM_SQLITE(reset != SQLITE_OK ? reset : rc);
}

HRESULT CDBStatement::Step()
{
    if (!m_stmt || !m_db) return E_DB_NO_STATEMENT;
    int rc = sqlite3_step(m_stmt);
    // 0 and 1 both pass SUCCEEDED, so callers must compare the value itself to tell a row from the
    // end.
    if (rc == SQLITE_ROW) return 0;
    if (rc == SQLITE_DONE) return 1;
    return _FailedStep(rc);
}

HRESULT CDBStatement::Execute(int* changes)
{
    if (!m_stmt || !m_db) return E_DB_NO_STATEMENT;
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_DONE) {
        if (changes) *changes = sqlite3_changes(m_db);
        return S_OK;
    }
    if (rc == SQLITE_ROW) {
        // The reset discards the remaining rows, and *changes is left unset in this case.
        sqlite3_reset(m_stmt);
        return S_OK;
    }
    return _FailedStep(rc);
}

HRESULT CDBStatement::_CheckColumn(int column, const void* out) const
{
    if (column < 0 || column >= m_columns || !out) return E_DB_BAD_ARGUMENT;
    if (!m_stmt || !m_db) return E_DB_NO_STATEMENT;
    return S_OK;
}

HRESULT CDBStatement::GetColumnText(int column, std::string* text)
{
    HRESULT hr = _CheckColumn(column, text);
    if (FAILED(hr)) return hr;
    const unsigned char* value = sqlite3_column_text(m_stmt, column);
    text->assign(value ? reinterpret_cast<const char*>(value) : "");
    return S_OK;
}

HRESULT CDBStatement::GetColumnInt(int column, int* value)
{
    HRESULT hr = _CheckColumn(column, value);
    if (FAILED(hr)) return hr;
    *value = sqlite3_column_int(m_stmt, column);
    return S_OK;
}

HRESULT CDBStatement::GetColumnGuid(int column, GUID* guid)
{
    HRESULT hr = _CheckColumn(column, guid);
    if (FAILED(hr)) return hr;
    std::string text;
    // Its result is ignored because _CheckColumn already passed with the same column.
    GetColumnText(column, &text);
    if (text.empty()) {
        *guid = GUID_NULL;
        return S_OK;
    }
    return StringToGuid(text.c_str(), guid);
}
