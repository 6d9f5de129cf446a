// Opening the history: the checks of a file before anything in it is changed, the
// schema brought up to date, the stored jobs read back, and a damaged file set aside.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/log.h"
#include "base/message_keys.h"
#include "base/paths.h"
#include "base/settings.h"
#include "history/history.h"
#include "history/schema.h"
#include "proc/process.h"

namespace quorvel {

using namespace historydb;

namespace {

// Local time as YYYYMMDD-HHMMSS, for the name of a set-aside file.
std::string asideStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Renames the database and its -wal and -shm files to a name beside it that is not
// taken yet; "" on success (with the new name in `aside`), else why not.
std::string setAside(const std::string& path, std::string& aside) {
  const std::string base = path + ".damaged-" + asideStamp();
  aside = base;
  for (int n = 2; exists(aside) || exists(aside + "-wal"); ++n) {
    aside = base + "-" + std::to_string(n);
  }
  if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
    return "rename " + path + " " + aside + ": " + errnoText(errno);
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string from = path + suffix;
    if (::rename(from.c_str(), (aside + suffix).c_str()) != 0 && errno != ENOENT) {
      // A stale -wal or -shm beside a new database would be read as its own.
      if (::unlink(from.c_str()) != 0 && errno != ENOENT) {
        return "rename " + from + ": " + errnoText(errno);
      }
    }
  }
  return "";
}

// The database opened, checked, brought to the current schema and read; on a failure,
// what kind it is.
struct openAttempt {
  sqlite3* db = nullptr;
  std::vector<std::shared_ptr<job>> jobs;
  bool damaged = false;  // the content is no usable history: the file is set aside
  int rc = SQLITE_OK;    // otherwise the failed call's code and the system's errno
  int sysErrno = 0;
  ~openAttempt() { sq.close_v2(db); }

  // The text of a failed call, its kind noted.
  std::string failed(int code) {
    rc = code;
    sysErrno = db ? sq.system_errno(db) : 0;
    if (isDamage(code)) damaged = true;
    return sqliteError(db, code);
  }
  // The text of a file whose content is no usable history.
  std::string damage(std::string why) {
    damaged = true;
    return why;
  }
};

// Reads the stored jobs (see JobHistory::open); with `writeBack`, also deletes the rows
// past the limit and stores the cut-off jobs as interrupted.
std::string readStoredJobs(openAttempt& a, std::int64_t limit, const std::string& finishedAt,
                           bool writeBack) {
  sqlite3* db = a.db;
  std::vector<std::shared_ptr<job>>& out = a.jobs;
  statement select;
  if (int rc = select.prepare(db, selectSQL()); rc != SQLITE_OK) return a.failed(rc);
  // One row past the limit tells whether there are rows to delete.
  sq.bind_int64(select.s, 1, limit > 0 ? limit + 1 : -1);
  if (int rc = exec(db, "BEGIN"); rc != SQLITE_OK) return a.failed(rc);
  int rc;
  while ((rc = sq.step(select.s)) == SQLITE_ROW) out.push_back(readJob(select.s));
  sq.reset(select.s);
  exec(db, "COMMIT");
  if (rc != SQLITE_DONE) return a.failed(rc);

  std::shared_ptr<job> firstDropped;
  if (limit > 0 && static_cast<std::int64_t>(out.size()) > limit) {
    firstDropped = out.back();
    out.pop_back();
  }
  std::vector<const job*> interrupted;
  for (auto& j : out) {
    if (!isActiveStatus(j->Status)) continue;
    j->Status = statusError;
    j->Error.clear();
    j->ErrorKey = msg::kInterrupted;
    j->ErrorArgs.clear();
    j->UpdateHint = false;
    j->FinishedAt = finishedAt;
    interrupted.push_back(j.get());
  }
  if (!writeBack || (!firstDropped && interrupted.empty())) return "";

  statement upsert, trim;
  if (rc = upsert.prepare(db, upsertSQL()); rc != SQLITE_OK) return a.failed(rc);
  if (rc = trim.prepare(db, "DELETE FROM jobs WHERE (created_sort, id) <= (?1, ?2)");
      rc != SQLITE_OK) {
    return a.failed(rc);
  }
  if (rc = exec(db, "BEGIN IMMEDIATE"); rc != SQLITE_OK) return a.failed(rc);
  if (firstDropped) {
    sq.bind_int64(trim.s, 1, firstDropped->CreatedSort);
    bindText(trim.s, 1, firstDropped->ID);
    rc = sq.step(trim.s);
  } else {
    rc = SQLITE_DONE;
  }
  for (const job* j : interrupted) {
    if (rc != SQLITE_DONE) break;
    rc = bindJob(upsert.s, *j);
    if (rc == SQLITE_OK) rc = sq.step(upsert.s);
    sq.reset(upsert.s);
  }
  if (rc != SQLITE_DONE) {
    std::string err = a.failed(rc);
    exec(db, "ROLLBACK");
    return err;
  }
  if (rc = exec(db, "COMMIT"); rc != SQLITE_OK) {
    std::string err = a.failed(rc);
    exec(db, "ROLLBACK");
    return err;
  }
  return "";
}

// What start-up reads back: at most `limit` jobs (0 or less: all), the cut-off ones
// finished at `finishedAt`.
struct readBack {
  std::int64_t limit;
  const std::string& finishedAt;
};

// Opens the database at `path` with every check, brings it to the current schema and,
// given `rb`, checks its integrity and reads the stored jobs; "" on success, else why
// the file cannot be used, with the kind of failure in `a`. `readOnly` only reads: it
// neither makes nor changes anything.
std::string tryOpen(const std::string& path, const readBack* rb, openAttempt& a,
                    bool readOnly = false) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return a.damage("not a file");
  const int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int rc = sq.open_v2(path.c_str(), &a.db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return a.failed(rc);
  if (!readOnly && sq.db_readonly(a.db, "main") == 1) {
    a.rc = SQLITE_READONLY;
    return "the file is read-only";
  }
  sq.busy_timeout(a.db, 2000);
  std::string value;
  // The first read of the file: where a file that is no database shows. Nothing is
  // changed in a file before it is known to be ours.
  if (rc = queryValue(a.db, "PRAGMA user_version", value); rc != SQLITE_OK) return a.failed(rc);
  std::int64_t version = 0;
  if (!parseInt64(value, version)) return a.damage("unreadable schema version " + quoteQ(value));
  if (version > kHistorySchemaVersion) {
    return a.damage("schema version " + value + " is newer than this build knows (" +
                    std::to_string(kHistorySchemaVersion) + ")");
  }
  if (version == 0) {
    // A new database has no tables; one with tables but no version is not ours.
    if (rc = queryValue(a.db, "SELECT count(*) FROM sqlite_schema", value); rc != SQLITE_OK) {
      return a.failed(rc);
    }
    if (value != "0") return a.damage("it holds tables but no schema version");
    if (readOnly) return "";  // nothing stored yet
  }
  if (!readOnly) {
    if (rc = queryValue(a.db, "PRAGMA journal_mode = WAL", value); rc != SQLITE_OK) {
      return a.failed(rc);
    }
    if (value != "wal") {
      a.rc = SQLITE_CANTOPEN;
      return "cannot use WAL journalling (journal mode " + value + ")";
    }
    if (rc = exec(a.db, "PRAGMA synchronous = FULL"); rc != SQLITE_OK) return a.failed(rc);
  }
  // Start-up reads the whole table once; afterwards only single rows are written.
  exec(a.db, "PRAGMA cache_size = -512");
  if (!readOnly && version < kHistorySchemaVersion) {
    if (rc = exec(a.db, kCreateSchema); rc != SQLITE_OK) {
      std::string err = a.failed(rc);
      exec(a.db, "ROLLBACK");
      return err;
    }
  }
  if (rb == nullptr) return "";
  if (!readOnly) {
    // Damage that the rows read below would not show.
    if (rc = queryValue(a.db, "PRAGMA quick_check", value); rc != SQLITE_OK) return a.failed(rc);
    if (value != "ok") return a.damage("integrity check: " + value);
  }
  if (std::string err = readStoredJobs(a, rb->limit, rb->finishedAt, !readOnly); !err.empty()) {
    return err;
  }
  // The pages read for start-up are not needed again.
  sq.db_release_memory(a.db);
  return "";
}

// tryOpen, and when the file's content cannot be used, sets it aside (with one warning
// line) and starts a new one; "" on success, else why no history can be written, with
// `attempt` kept for the kind of failure.
std::string openOrSetAside(const std::string& path, const readBack* rb,
                           std::unique_ptr<openAttempt>& attempt) {
  attempt = std::make_unique<openAttempt>();
  std::string err = tryOpen(path, rb, *attempt);
  if (err.empty()) return "";
  // Kept as it is: the cause may be gone at the next start.
  if (!attempt->damaged) return err;
  attempt.reset();
  std::string aside;
  if (std::string moveErr = setAside(path, aside); !moveErr.empty()) {
    attempt = std::make_unique<openAttempt>();
    return path + ": " + err + "; " + moveErr;
  }
  logLine("Warning: the job history " + path + " cannot be used (" + err + "); moved it to " +
          aside + " and started a new one");
  attempt = std::make_unique<openAttempt>();
  if (err = tryOpen(path, rb, *attempt); !err.empty()) return path + ": " + err;
  return "";
}

void warnNotKept(const std::string& why) {
  logLine("Warning: the job history is not kept: " + why);
  setHistoryState({false, msg::kHistoryNotWritable, why});
}

}  // namespace

JobHistory::opened JobHistory::open(const std::string& path, std::int64_t limit,
                                    const std::string& finishedAt) {
  if (path.empty()) {
    warnNotKept("the user data folder is unknown");
    return {};
  }
  if (std::string err = ensureDir(parentDir(path), 0700); !err.empty()) {
    warnNotKept(err);
    return {};
  }
  std::unique_ptr<JobHistory> h(new JobHistory(path));
  std::vector<std::shared_ptr<job>> jobs;
  const failure f = h->connect(&jobs, limit, finishedAt);
  if (f.Text.empty()) {
    // The writer opens it again when there is something to write.
    h->disconnect();
    setHistoryState({});
    return {std::move(h), std::move(jobs)};
  }
  if (f.Unavailable.empty()) {
    warnNotKept(f.Text);
    return {};
  }
  logLine("Warning: the job history " + path + " is not written until the next start (" + f.Text +
          ")");
  setHistoryState({false, f.Unavailable, f.Text});
  // What it holds is still listed, where it can be read.
  sqliteLibrary lib;
  if (lib.loaded()) {
    openAttempt a;
    const readBack rb{limit, finishedAt};
    if (tryOpen(path, &rb, a, true).empty()) jobs = std::move(a.jobs);
  }
  return {nullptr, std::move(jobs)};
}

JobHistory::failure JobHistory::connect(std::vector<std::shared_ptr<job>>* jobs, std::int64_t limit,
                                        const std::string& finishedAt) {
  auto lib = std::make_unique<sqliteLibrary>();
  if (!lib->loaded()) return {lib->error(), {}};
  lib_ = std::move(lib);
  const readBack rb{limit, finishedAt};
  std::unique_ptr<openAttempt> attempt;
  std::string err = openOrSetAside(path_, jobs ? &rb : nullptr, attempt);
  std::string_view unavailable;
  if (!err.empty() && attempt && !attempt->damaged) {
    unavailable = unavailableKey(attempt->rc, attempt->sysErrno, path_);
  }
  if (err.empty()) {
    std::swap(db_, attempt->db);
    statement upsert, remove;
    int rc = upsert.prepare(db_, upsertSQL());
    if (rc == SQLITE_OK) rc = remove.prepare(db_, "DELETE FROM jobs WHERE id = ?1");
    if (rc == SQLITE_OK) {
      std::swap(upsert_, upsert.s);
      std::swap(remove_, remove.s);
      if (jobs) *jobs = std::move(attempt->jobs);
      return {};
    }
    unavailable =
        isDamage(rc) ? std::string_view() : unavailableKey(rc, sq.system_errno(db_), path_);
    err = path_ + ": " + sqliteError(db_, rc);
  }
  attempt.reset();
  disconnect();
  return {err, unavailable};
}

void JobHistory::disconnect() {
  if (!lib_) return;
  sq.finalize(upsert_);
  sq.finalize(remove_);
  upsert_ = remove_ = nullptr;
  // The last connection to close checkpoints the log into the database.
  sq.close_v2(db_);
  db_ = nullptr;
  lib_.reset();
  // What SQLite and the statements had on the heap goes back to the system.
  ::malloc_trim(0);
}

}  // namespace quorvel
