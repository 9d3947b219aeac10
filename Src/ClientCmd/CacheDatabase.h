// The thin layer over SQLite that the console's cache tables are written
// against: the connection interface, a plain connection, the process-wide
// cache database with its transaction lock, and the statement wrapper.
//
// Result codes: 0x8081DB00 | (rc & 0xFF) for an SQLite result rc,
// E_DB_BAD_ARGUMENT (0x8081DB81) for a bad argument or no database handle,
// E_DB_NO_STATEMENT (0x8081DB80) for no prepared statement or a transaction
// ended by a thread that does not hold it.
//
// Threads: CMemoryDB's recursive mutex is held by the thread that has a
// transaction open, from BeginTransaction to EndTransaction or
// RollbackTransaction; only that thread gets the database handle, so every
// statement on the cache runs inside a transaction of its own thread.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "Result.h"
#include "StaticSingleton.h"
#include "Types.h"

inline HRESULT HRESULT_FROM_SQLITE(int rc) { return CV_HR(0x8081DB00u | (static_cast<uint32_t>(rc) & 0xFFu)); }

class IDBConnection {
public:
    virtual HRESULT BeginTransaction() = 0;
    virtual HRESULT EndTransaction() = 0;
    virtual HRESULT RollbackTransaction() = 0;
    virtual sqlite3* GetHandle() = 0;

protected:
    ~IDBConnection() = default;
};

class CDBConnection : public IDBConnection {
public:
    CDBConnection() = default;
    virtual ~CDBConnection();
    CDBConnection(const CDBConnection&) = delete;
    CDBConnection& operator=(const CDBConnection&) = delete;

    // Opens the database file (or ":memory:") with a busy time-out of 60 s.
    HRESULT Open(const char* path);

    HRESULT BeginTransaction() override;   // "BEGIN EXCLUSIVE TRANSACTION"
    HRESULT EndTransaction() override;     // "END TRANSACTION"
    HRESULT RollbackTransaction() override; // "ROLLBACK TRANSACTION"
    sqlite3* GetHandle() override { return m_db; }

private:
    HRESULT _Exec(const char* sql);

    sqlite3* m_db = nullptr;
};

class CMemoryDB : public IDBConnection, public StaticSingleton<CMemoryDB> {
public:
    CMemoryDB() = default;
    virtual ~CMemoryDB() = default;

    // Opens ":memory:", or GetDataRoot() + "/" + name when onDisk, then runs
    // the scripts in order; the first failure stops the run.
    HRESULT Open(const char* const scripts[], unsigned count, BOOL onDisk, const char* name);

    // Blocks while another thread holds the transaction.
    HRESULT BeginTransaction() override;
    // E_DB_NO_STATEMENT, changing nothing, for a thread that is not the holder.
    // Otherwise the lock is given up even when the statement fails.
    HRESULT EndTransaction() override;
    HRESULT RollbackTransaction() override;
    // The handle for the holder, NULL for every other thread.
    sqlite3* GetHandle() override;

private:
    HRESULT _End(bool commit);

    CDBConnection m_connection;
    std::recursive_mutex m_lock;
    std::atomic<std::thread::id> m_holder{std::thread::id()};
};

class CDBStatement {
public:
    CDBStatement() = default;
    ~CDBStatement();
    CDBStatement(const CDBStatement&) = delete;
    CDBStatement& operator=(const CDBStatement&) = delete;

    // Prepares sql on the connection's handle (the calling thread must hold
    // the connection's transaction). Values go in through the Bind calls, never
    // into the text.
    HRESULT Prepare(IDBConnection* connection, const char* sql);
    // The text formatted by sqlite3_vmprintf ("%q" doubles single quotes).
    HRESULT PrepareFormat(IDBConnection* connection, const char* format, ...);

    // Binds the 1-based parameter of a prepared statement.
    HRESULT BindText(int index, const std::string& value);
    HRESULT BindInt(int index, int value);

    // 0 a row is ready, 1 no more rows, else 0x8081DBxx (never a row after a
    // failed step).
    HRESULT Step();
    // S_OK when the statement ran (a statement that produced a row included);
    // the number of changed rows goes to *changes when it finished.
    HRESULT Execute(int* changes);

    // A NULL column reads as the empty text.
    HRESULT GetColumnText(int column, std::string* text);
    HRESULT GetColumnInt(int column, int* value);
    // The empty text gives the all-zero GUID; other text must be a braced GUID.
    HRESULT GetColumnGuid(int column, GUID* guid);

private:
    HRESULT _CheckColumn(int column, const void* out) const;
    HRESULT _FailedStep(int rc);

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    int m_columns = 0;
};
