// The history's table: its schema, a job as its row and back, and what a failed
// SQLite call says. Shared by the files of the history, and by nothing else.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "history/history.h"
#include "history/sqlite_api.h"
#include "registry/registry.h"

namespace quorvel::historydb {

// Makes the table in a new database, in one transaction, and sets the schema version.
extern const char* const kCreateSchema;

// Stores a whole job's row, and reads the newest rows first (at most ?1 of them).
std::string upsertSQL();
std::string selectSQL();

// The text of the last failure on the connection (or of `rc` without one).
std::string sqliteError(sqlite3* db, int rc);

// A prepared statement, finalized at the end of the scope.
struct statement {
  sqlite3_stmt* s = nullptr;
  statement() = default;
  statement(const statement&) = delete;
  ~statement() { sq.finalize(s); }
  int prepare(sqlite3* db, const std::string& sql) {
    return sq.prepare_v3(db, sql.c_str(), static_cast<int>(sql.size() + 1),
                         SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  }
};

// Binds a text to parameter `col` + 1 without copying it.
int bindText(sqlite3_stmt* s, int col, std::string_view v);
// Binds every column of the job's row.
int bindJob(sqlite3_stmt* s, const job& j);
// One row as a job record.
std::shared_ptr<job> readJob(sqlite3_stmt* s);

// Runs SQL that takes no parameters and gives no rows (fixed text only).
int exec(sqlite3* db, const char* sql);
// The first value of a query without parameters, as text ("" when it gives none);
// SQLITE_OK, or the failed call's code.
int queryValue(sqlite3* db, const char* sql, std::string& out);

// A failure that says the file's content is no usable database.
bool isDamage(int rc);
// Why the file at `path`, not damaged, cannot be written now, as a catalogue key. A
// failed write often reaches SQLite as a bare I/O error: the free space decides then.
std::string_view unavailableKey(int rc, int sysErrno, const std::string& path);

// The history's state as the page is told it (see historyStatus).
void setHistoryState(historyState st);

}  // namespace quorvel::historydb
