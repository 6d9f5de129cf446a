// SQLite, loaded at run time: the executable does not link it, so that a process whose
// history is idle holds none of its code or memory. The history takes a hold on the
// library while it has a database open (see sqliteLibrary); the functions it calls are
// reached through sq, a table filled from the loaded library.
#pragma once

#include <sqlite3.h>

#include <string>

namespace quorvel {

// The library's file name, as the system installs it.
inline constexpr const char* kSQLiteLibrary = "libsqlite3.so.0";

// The functions in use, each under its name without the "sqlite3_" prefix.
#define QUORVEL_SQLITE_FUNCTIONS(X) \
  X(bind_double)                    \
  X(bind_int64)                     \
  X(bind_null)                      \
  X(bind_text64)                    \
  X(busy_timeout)                   \
  X(clear_bindings)                 \
  X(close_v2)                       \
  X(column_bytes)                   \
  X(column_double)                  \
  X(column_int64)                   \
  X(column_text)                    \
  X(column_type)                    \
  X(db_readonly)                    \
  X(db_release_memory)              \
  X(errmsg)                         \
  X(errstr)                         \
  X(exec)                           \
  X(finalize)                       \
  X(open_v2)                        \
  X(prepare_v3)                     \
  X(reset)                          \
  X(shutdown)                       \
  X(step)                           \
  X(system_errno)

struct sqliteAPI {
#define QUORVEL_SQLITE_MEMBER(name) decltype(&::sqlite3_##name) name = nullptr;
  QUORVEL_SQLITE_FUNCTIONS(QUORVEL_SQLITE_MEMBER)
#undef QUORVEL_SQLITE_MEMBER
};

// The table; its entries are valid only while a sqliteLibrary holds the library.
extern const sqliteAPI& sq;

// A hold on the library. The first hold loads it; when the last one ends, SQLite is
// shut down (unless something else had loaded the library before) and unloaded. The
// holds may be taken and ended on any thread.
class sqliteLibrary {
 public:
  sqliteLibrary();
  ~sqliteLibrary();
  sqliteLibrary(const sqliteLibrary&) = delete;
  sqliteLibrary& operator=(const sqliteLibrary&) = delete;

  bool loaded() const { return held_; }
  // Why the library could not be loaded ("" when it was).
  const std::string& error() const { return error_; }

 private:
  bool held_ = false;
  std::string error_;
};

}  // namespace quorvel
