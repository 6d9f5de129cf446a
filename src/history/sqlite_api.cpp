#include "history/sqlite_api.h"

#include <dlfcn.h>

#include <mutex>

namespace quorvel {

namespace {

std::mutex libraryMu;  // guards what follows
sqliteAPI table;
void* handle = nullptr;
int holds = 0;
bool loadedFirst = false;  // the library was not loaded before this module loaded it

// Loads the library and fills the table; "" on success, else why not.
std::string load() {
  // Loaded by someone else already (a test that links it): they may still be using it.
  if (void* before = ::dlopen(kSQLiteLibrary, RTLD_LAZY | RTLD_NOLOAD)) {
    ::dlclose(before);
    loadedFirst = false;
  } else {
    loadedFirst = true;
  }
  handle = ::dlopen(kSQLiteLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = ::dlerror();
    return e ? e : std::string("cannot load ") + kSQLiteLibrary;
  }
  std::string missing;
#define QUORVEL_SQLITE_LOAD(name)                                           \
  if (void* p = ::dlsym(handle, "sqlite3_" #name)) {                        \
    table.name = reinterpret_cast<decltype(table.name)>(p);                 \
  } else if (missing.empty()) {                                             \
    missing = std::string(kSQLiteLibrary) + ": no function sqlite3_" #name; \
  }
  QUORVEL_SQLITE_FUNCTIONS(QUORVEL_SQLITE_LOAD)
#undef QUORVEL_SQLITE_LOAD
  if (!missing.empty()) {
    table = {};
    ::dlclose(handle);
    handle = nullptr;
  }
  return missing;
}

}  // namespace

const sqliteAPI& sq = table;

sqliteLibrary::sqliteLibrary() {
  std::lock_guard lk(libraryMu);
  if (holds == 0) {
    error_ = load();
    if (!error_.empty()) return;
  }
  ++holds;
  held_ = true;
}

sqliteLibrary::~sqliteLibrary() {
  if (!held_) return;
  std::lock_guard lk(libraryMu);
  if (--holds > 0) return;
  // Frees what SQLite set up for itself; its next use after loading sets it up again.
  if (loadedFirst) table.shutdown();
  table = {};
  ::dlclose(handle);
  handle = nullptr;
}

}  // namespace quorvel
