#include "jobs/history.h"

#include <malloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/config.h"
#include "base/instance.h"
#include "base/log.h"
#include "base/message_keys.h"
#include "base/paths.h"
#include "base/settings.h"
#include "jobs/process.h"
#include "jobs/sqlite_api.h"

namespace quorvel {

namespace {

// Version 1. Rows are kept in creation order (newest last), so that start-up reads
// them with one backward walk of the table; the id is unique on its own.
// `progress` is NULL while yt-dlp reported none; the req_ columns are NULL for a job
// that has no request. `req_choices` holds the request's download choices that differ
// from their defaults, as one JSON object ("{}" when none), so that a new choice needs
// no new column.
constexpr const char* kCreateSchema = R"sql(
BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS jobs (
  created_sort INTEGER NOT NULL,
  id TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  finished_at TEXT NOT NULL,
  language TEXT NOT NULL,
  status TEXT NOT NULL,
  progress REAL,
  title TEXT NOT NULL,
  filename TEXT NOT NULL,
  output_count INTEGER NOT NULL,
  error TEXT NOT NULL,
  error_key TEXT NOT NULL,
  error_args TEXT NOT NULL,
  update_hint INTEGER NOT NULL,
  url TEXT NOT NULL,
  mode TEXT NOT NULL,
  compression TEXT NOT NULL,
  normalize_audio INTEGER NOT NULL,
  mp3_bitrate TEXT NOT NULL,
  cookie_profile TEXT NOT NULL,
  user_agent_profile TEXT NOT NULL,
  req_url TEXT,
  req_filename TEXT,
  req_mode TEXT,
  req_compression TEXT,
  req_mp3_bitrate TEXT,
  req_cookie_profile TEXT,
  req_user_agent_profile TEXT,
  req_user_agent TEXT,
  req_normalize_audio INTEGER,
  req_choices TEXT,
  PRIMARY KEY (created_sort, id)
) WITHOUT ROWID;
PRAGMA user_version = 1;
COMMIT;
)sql";

// The columns in the order every statement below lists them.
constexpr const char* kColumns =
    "created_sort, id, created_at, finished_at, language, status, progress, title, filename, "
    "output_count, error, error_key, error_args, update_hint, url, mode, compression, "
    "normalize_audio, mp3_bitrate, cookie_profile, user_agent_profile, req_url, req_filename, "
    "req_mode, req_compression, req_mp3_bitrate, req_cookie_profile, req_user_agent_profile, "
    "req_user_agent, req_normalize_audio, req_choices";
constexpr int kColumnCount = 31;

enum column : int {
  cCreatedSort,
  cID,
  cCreatedAt,
  cFinishedAt,
  cLanguage,
  cStatus,
  cProgress,
  cTitle,
  cFilename,
  cOutputCount,
  cError,
  cErrorKey,
  cErrorArgs,
  cUpdateHint,
  cURL,
  cMode,
  cCompression,
  cNormalizeAudio,
  cMP3Bitrate,
  cCookieProfile,
  cUserAgentProfile,
  cReqURL,
  cReqFilename,
  cReqMode,
  cReqCompression,
  cReqMP3Bitrate,
  cReqCookieProfile,
  cReqUserAgentProfile,
  cReqUserAgent,
  cReqNormalizeAudio,
  cReqChoices,
};
static_assert(cReqChoices + 1 == kColumnCount);

// The request's download choices that differ from their defaults, as a JSON object.
std::string encodeChoices(const downloadRequest& r) {
  const downloadRequest none;
  nlohmann::ordered_json c = nlohmann::ordered_json::object();
  if (r.MaxHeight != none.MaxHeight) c["max_height"] = r.MaxHeight;
  if (r.SectionStart != none.SectionStart) c["section_start"] = r.SectionStart;
  if (r.SectionEnd != none.SectionEnd) c["section_end"] = r.SectionEnd;
  if (r.Subtitles != none.Subtitles) c["subtitles"] = r.Subtitles;
  if (r.SubtitleLangs != none.SubtitleLangs) c["subtitle_langs"] = r.SubtitleLangs;
  if (r.EmbedMetadata != none.EmbedMetadata) c["embed_metadata"] = r.EmbedMetadata;
  if (r.PlaylistItems != none.PlaylistItems) c["playlist_items"] = r.PlaylistItems;
  return c.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads back what encodeChoices wrote; a member that is missing or of another type keeps
// its default (a retry then checks the request again, as a new download would).
void decodeChoices(const std::string& text, downloadRequest& r) {
  const nlohmann::json c = nlohmann::json::parse(text, nullptr, false);
  if (!c.is_object()) return;
  auto str = [&c](const char* name, std::string& out) {
    if (auto it = c.find(name); it != c.end() && it->is_string()) out = it->get<std::string>();
  };
  if (auto it = c.find("max_height"); it != c.end() && it->is_number_integer()) {
    r.MaxHeight = it->get<int>();
  }
  str("section_start", r.SectionStart);
  str("section_end", r.SectionEnd);
  str("subtitles", r.Subtitles);
  str("subtitle_langs", r.SubtitleLangs);
  if (auto it = c.find("embed_metadata"); it != c.end() && it->is_boolean()) {
    r.EmbedMetadata = it->get<bool>();
  }
  str("playlist_items", r.PlaylistItems);
}

std::string upsertSQL() {
  std::string sql = std::string("INSERT OR REPLACE INTO jobs (") + kColumns + ") VALUES (";
  for (int i = 1; i <= kColumnCount; ++i) sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
  return sql + ")";
}

std::string selectSQL() {
  return std::string("SELECT ") + kColumns +
         " FROM jobs ORDER BY created_sort DESC, id DESC LIMIT ?1";
}

// The text of the last failure on the connection (or of `rc` without one).
std::string sqliteError(sqlite3* db, int rc) {
  const char* m = db ? sq.errmsg(db) : nullptr;
  return m && *m ? m : sq.errstr(rc);
}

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

std::string columnText(sqlite3_stmt* s, int col) {
  const auto* p = reinterpret_cast<const char*>(sq.column_text(s, col));
  return p ? std::string(p, static_cast<std::size_t>(sq.column_bytes(s, col))) : std::string();
}

int bindText(sqlite3_stmt* s, int col, std::string_view v) {
  // SQLITE_STATIC: every text outlives the statement's step. An empty view may have no
  // data at all, which would bind NULL.
  return sq.bind_text64(s, col + 1, v.empty() ? "" : v.data(), v.size(), SQLITE_STATIC,
                        SQLITE_UTF8);
}

// Error arguments as one text: each as its length in decimal, ':', then its bytes.
std::string encodeArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += std::to_string(a.size()) + ":" + a;
  return out;
}

std::vector<std::string> decodeArgs(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 9) break;
    std::size_t n = 0;
    for (char c : text.substr(0, colon)) {
      if (c < '0' || c > '9') return out;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    text.remove_prefix(colon + 1);
    if (n > text.size()) break;
    out.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// The catalogue key a stored text names ("" for none or one this build does not know).
std::string_view knownKey(std::string_view stored) {
  if (stored.empty()) return {};
  for (std::string_view k : msg::messageKeys) {
    if (k == stored) return k;
  }
  return {};
}

// Binds every column of the job's row.
int bindJob(sqlite3_stmt* s, const job& j) {
  int rc = sq.bind_int64(s, cCreatedSort + 1, j.CreatedSort);
  const auto text = [&](int col, std::string_view v) {
    if (rc == SQLITE_OK) rc = bindText(s, col, v);
  };
  // A text made here, which SQLite copies.
  const auto madeText = [&](int col, const std::string& v) {
    if (rc == SQLITE_OK) {
      rc = sq.bind_text64(s, col + 1, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  };
  const auto integer = [&](int col, std::int64_t v) {
    if (rc == SQLITE_OK) rc = sq.bind_int64(s, col + 1, v);
  };
  text(cID, j.ID);
  text(cCreatedAt, j.CreatedAt);
  text(cFinishedAt, j.FinishedAt);
  text(cLanguage, j.Language);
  text(cStatus, j.Status);
  if (rc == SQLITE_OK) {
    rc =
        j.Progress ? sq.bind_double(s, cProgress + 1, *j.Progress) : sq.bind_null(s, cProgress + 1);
  }
  text(cTitle, j.Title);
  text(cFilename, j.Filename);
  integer(cOutputCount, j.OutputCount);
  text(cError, j.Error);
  text(cErrorKey, j.ErrorKey);
  madeText(cErrorArgs, encodeArgs(j.ErrorArgs));
  integer(cUpdateHint, j.UpdateHint ? 1 : 0);
  text(cURL, j.URL);
  text(cMode, j.Mode);
  text(cCompression, j.Compression);
  integer(cNormalizeAudio, j.NormalizeAudio ? 1 : 0);
  text(cMP3Bitrate, j.MP3Bitrate);
  text(cCookieProfile, j.CookieProfile);
  text(cUserAgentProfile, j.UserAgentProfile);
  if (const auto& r = j.Request) {
    text(cReqURL, r->URL);
    text(cReqFilename, r->Filename);
    text(cReqMode, r->Mode);
    text(cReqCompression, r->Compression);
    text(cReqMP3Bitrate, r->MP3Bitrate);
    text(cReqCookieProfile, r->CookieProfile);
    text(cReqUserAgentProfile, r->UserAgentProfile);
    text(cReqUserAgent, r->UserAgent);
    integer(cReqNormalizeAudio, r->NormalizeAudio ? 1 : 0);
    madeText(cReqChoices, encodeChoices(*r));
  } else {
    for (int col = cReqURL; col <= cReqChoices && rc == SQLITE_OK; ++col) {
      rc = sq.bind_null(s, col + 1);
    }
  }
  return rc;
}

// One row as a job record.
std::shared_ptr<job> readJob(sqlite3_stmt* s) {
  auto j = std::make_shared<job>();
  j->cancel = std::stop_source(std::nostopstate);
  j->CreatedSort = sq.column_int64(s, cCreatedSort);
  j->ID = columnText(s, cID);
  j->CreatedAt = columnText(s, cCreatedAt);
  j->FinishedAt = columnText(s, cFinishedAt);
  j->Language = columnText(s, cLanguage);
  j->Status = columnText(s, cStatus);
  if (sq.column_type(s, cProgress) != SQLITE_NULL) {
    j->Progress = sq.column_double(s, cProgress);
  } else {
    j->Progress.reset();
  }
  j->Title = columnText(s, cTitle);
  j->Filename = columnText(s, cFilename);
  j->OutputCount = sq.column_int64(s, cOutputCount);
  j->Error = columnText(s, cError);
  if (sq.column_bytes(s, cErrorKey) > 0) {
    const std::string key = columnText(s, cErrorKey);
    j->ErrorKey = knownKey(key);
    // A key this build does not know still shows as something.
    if (j->ErrorKey.empty() && j->Error.empty()) j->Error = key;
  }
  if (sq.column_bytes(s, cErrorArgs) > 0) j->ErrorArgs = decodeArgs(columnText(s, cErrorArgs));
  j->UpdateHint = sq.column_int64(s, cUpdateHint) != 0;
  j->URL = columnText(s, cURL);
  j->Mode = columnText(s, cMode);
  j->Compression = columnText(s, cCompression);
  j->NormalizeAudio = sq.column_int64(s, cNormalizeAudio) != 0;
  j->MP3Bitrate = columnText(s, cMP3Bitrate);
  j->CookieProfile = columnText(s, cCookieProfile);
  j->UserAgentProfile = columnText(s, cUserAgentProfile);
  if (sq.column_type(s, cReqURL) != SQLITE_NULL) {
    auto r = std::make_shared<downloadRequest>();
    r->URL = columnText(s, cReqURL);
    r->Filename = columnText(s, cReqFilename);
    r->Mode = columnText(s, cReqMode);
    r->Compression = columnText(s, cReqCompression);
    r->MP3Bitrate = columnText(s, cReqMP3Bitrate);
    r->CookieProfile = columnText(s, cReqCookieProfile);
    r->UserAgentProfile = columnText(s, cReqUserAgentProfile);
    r->UserAgent = columnText(s, cReqUserAgent);
    r->NormalizeAudio = sq.column_int64(s, cReqNormalizeAudio) != 0;
    if (sq.column_type(s, cReqChoices) != SQLITE_NULL) {
      decodeChoices(columnText(s, cReqChoices), *r);
    }
    j->Request = std::move(r);
  }
  return j;
}

// Runs SQL that takes no parameters and gives no rows (fixed text only).
int exec(sqlite3* db, const char* sql) { return sq.exec(db, sql, nullptr, nullptr, nullptr); }

// The first value of a query without parameters, as text ("" when it gives none);
// SQLITE_OK, or the failed call's code.
int queryValue(sqlite3* db, const char* sql, std::string& out) {
  statement st;
  int rc = st.prepare(db, sql);
  if (rc == SQLITE_OK) rc = sq.step(st.s);
  if (rc == SQLITE_ROW) {
    out = columnText(st.s, 0);
    return SQLITE_OK;
  }
  if (rc == SQLITE_DONE) {
    out.clear();
    return SQLITE_OK;
  }
  return rc;
}

// A failure that says the file's content is no usable database.
bool isDamage(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Why the file at `path`, not damaged, cannot be written now, as a catalogue key. A
// failed write often reaches SQLite as a bare I/O error: the free space decides then.
std::string_view unavailableKey(int rc, int sysErrno, const std::string& path) {
  if (sysErrno == ENOSPC || sysErrno == EDQUOT || sysErrno == EFBIG) return msg::kHistoryDiskFull;
  if ((rc & 0xff) == SQLITE_IOERR) {
    struct statvfs fs {};
    if (::statvfs(parentDir(path).c_str(), &fs) == 0 &&
        static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < (1ull << 20)) {
      return msg::kHistoryDiskFull;
    }
  }
  switch (rc & 0xff) {
    case SQLITE_FULL:
      return msg::kHistoryDiskFull;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return msg::kHistoryBusy;
    case SQLITE_READONLY:
      return msg::kHistoryReadOnly;
    default:
      return msg::kHistoryNotWritable;
  }
}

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

std::mutex stateMu;
historyState state;  // guarded by stateMu

void setState(historyState st) {
  std::lock_guard lk(stateMu);
  state = std::move(st);
}

void warnNotKept(const std::string& why) {
  logLine("Warning: the job history is not kept: " + why);
  setState({false, msg::kHistoryNotWritable, why});
}

}  // namespace

historyState historyStatus() {
  std::lock_guard lk(stateMu);
  return state;
}

std::string historyFilePath() {
  const std::string dir = instanceDataDir();
  return dir.empty() ? "" : joinPath(dir, "history.db");
}

JobHistory::JobHistory(std::string path) : path_(std::move(path)) {}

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
    setState({});
    return {std::move(h), std::move(jobs)};
  }
  if (f.Unavailable.empty()) {
    warnNotKept(f.Text);
    return {};
  }
  logLine("Warning: the job history " + path + " is not written until the next start (" + f.Text +
          ")");
  setState({false, f.Unavailable, f.Text});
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

JobHistory::~JobHistory() { close(); }

void JobHistory::setIdleDelay(std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  idleDelay_ = delay;
}

void JobHistory::start() {
  std::string noThread;
  {
    std::lock_guard lk(mu_);
    if (writer_.joinable() || closed_ || notWriting_) return;
    noThread = startThread(writer_, [this] { writerLoop(); });
    if (noThread.empty()) return;
    // Without its writer nothing would ever leave the queue: nothing is queued at all.
    notWriting_ = true;
    pending_.clear();
    next_ = highest_ + 1;
  }
  cv_.notify_all();
  const std::string why = "cannot start a thread to write it: " + noThread;
  logLine("Warning: the job history " + path_ + " is not written until the next start (" + why +
          ")");
  setState({false, msg::kHistoryNotWritable, why});
}

void JobHistory::handOver(std::uint64_t seq, change c) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (seq > highest_) highest_ = seq;
    if (notWriting_) {
      // Nothing more is written: the change counts as done.
      next_ = std::max(next_, seq + 1);
    } else {
      pending_.emplace(seq, std::move(c));
    }
  }
  cv_.notify_all();
}

void JobHistory::jobSaved(std::uint64_t seq, job snapshot) { handOver(seq, std::move(snapshot)); }

void JobHistory::jobsRemoved(std::uint64_t seq, std::vector<std::string> ids) {
  handOver(seq, std::move(ids));
}

bool JobHistory::flush(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!writer_.joinable()) return pending_.empty() || notWriting_;
  const std::uint64_t target = highest_;
  urgent_ = std::max(urgent_, target);
  cv_.notify_all();
  return cv_.wait_for(lk, limit, [&] { return next_ > target || notWriting_; });
}

void JobHistory::close() {
  flush();
  std::thread writer;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    stopping_ = true;
    writer = std::move(writer_);
  }
  cv_.notify_all();
  if (writer.joinable()) writer.join();
  disconnect();
}

void JobHistory::writerLoop() {
  // A number that never comes (its hand-over failed) holds the later ones back for at
  // most this long.
  constexpr auto kGapWait = std::chrono::seconds(2);
  std::unique_lock lk(mu_);
  const auto ready = [&] { return !pending_.empty() && pending_.begin()->first <= next_; };
  for (;;) {
    if (ready()) {
      // A burst is gathered for a moment and written in one transaction, unless someone
      // waits for it or the history closes.
      cv_.wait_for(lk, kHistoryBatchWindow, [&] { return stopping_ || urgent_ >= next_; });
      std::vector<std::map<std::uint64_t, change>::node_type> taken;
      std::uint64_t expected = next_;
      while (!pending_.empty() && pending_.begin()->first <= expected) {
        expected = pending_.begin()->first + 1;
        taken.push_back(pending_.extract(pending_.begin()));
      }
      std::vector<const change*> batch;
      batch.reserve(taken.size());
      for (auto& n : taken) batch.push_back(&n.mapped());
      lk.unlock();
      write(batch);
      lk.lock();
      next_ = std::max(next_, expected);
      cv_.notify_all();
      continue;
    }
    if (stopping_) return;
    if (pending_.empty() && db_ == nullptr) {
      cv_.wait(lk);
    } else if (pending_.empty()) {
      // Idle for a while: the database is closed and SQLite unloaded until the next write.
      if (!cv_.wait_for(lk, idleDelay_, [&] { return stopping_ || !pending_.empty(); })) {
        lk.unlock();
        disconnect();
        lk.lock();
      }
    } else if (!cv_.wait_for(lk, kGapWait,
                             [&] { return stopping_ || pending_.begin()->first <= next_; })) {
      next_ = pending_.begin()->first;
    }
  }
}

void JobHistory::write(const std::vector<const change*>& batch) {
  if (db_ == nullptr) {
    // Opened again with every check of start-up, a damaged file set aside the same way.
    if (failure f = connect(); !f.Text.empty()) {
      if (!f.Unavailable.empty()) {
        stopWriting(f);
      } else {
        writeFailed(f.Text);
      }
      return;
    }
  }
  // A job saved again later in the batch needs only its last record.
  std::map<std::string_view, std::size_t> lastSave;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (const job* j = std::get_if<job>(batch[i])) lastSave[j->ID] = i;
  }
  // A failure that leaves the file unwritable for now stops writing; any other loses
  // only its own change.
  int stopRC = SQLITE_OK;
  std::string stopText;
  const auto failed = [&](int rc, const std::string& what) {
    const std::string text = what + sqliteError(db_, rc);
    if (!isDamage(rc) && (rc & 0xff) != SQLITE_CONSTRAINT && (rc & 0xff) != SQLITE_TOOBIG &&
        (rc & 0xff) != SQLITE_MISMATCH && (rc & 0xff) != SQLITE_RANGE) {
      stopRC = rc;
      stopText = text;
    } else {
      writeFailed(text);
    }
  };
  int rc = exec(db_, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) failed(rc, "");
  for (std::size_t i = 0; i < batch.size() && stopRC == SQLITE_OK; ++i) {
    if (const job* j = std::get_if<job>(batch[i])) {
      if (lastSave[j->ID] != i) continue;
      rc = bindJob(upsert_, *j);
      if (rc == SQLITE_OK) rc = sq.step(upsert_);
      if (rc != SQLITE_DONE) failed(rc, "job " + j->ID + ": ");
      sq.clear_bindings(upsert_);
      sq.reset(upsert_);
      continue;
    }
    for (const auto& id : std::get<std::vector<std::string>>(*batch[i])) {
      rc = bindText(remove_, 0, id);
      if (rc == SQLITE_OK) rc = sq.step(remove_);
      if (rc != SQLITE_DONE) failed(rc, "removing job " + id + ": ");
      sq.clear_bindings(remove_);
      sq.reset(remove_);
      if (stopRC != SQLITE_OK) break;
    }
  }
  if (stopRC == SQLITE_OK && (rc = exec(db_, "COMMIT")) != SQLITE_OK) failed(rc, "");
  if (stopRC == SQLITE_OK) return;
  exec(db_, "ROLLBACK");
  const int sysErrno = sq.system_errno(db_);
  disconnect();
  stopWriting({stopText, unavailableKey(stopRC, sysErrno, path_)});
}

void JobHistory::writeFailed(const std::string& what) {
  if (warned_) return;
  warned_ = true;
  logLine("Warning: could not write the job history " + path_ + " (" + what + ")");
}

void JobHistory::stopWriting(const failure& why) {
  {
    std::lock_guard lk(mu_);
    if (notWriting_) return;
    notWriting_ = true;
    // What waits is never written: it counts as done.
    if (!pending_.empty()) next_ = std::max(next_, pending_.rbegin()->first + 1);
    pending_.clear();
    next_ = std::max(next_, highest_ + 1);
    // Said before anyone waiting is let go, so that what they see next already says it.
    logLine("Warning: the job history " + path_ + " is not written until the next start (" +
            why.Text + ")");
    setState({false, why.Unavailable, why.Text});
  }
  cv_.notify_all();
}

namespace {
std::atomic<JobHistory*> startedHistory{nullptr};
}  // namespace

void startJobHistory(JobRegistry& jobs, std::int64_t nowUnixSeconds) {
  jobs.awaitRestore();
  const std::string path = historyFilePath();
  const std::int64_t limit = jobs.retention().MaxJobHistory;
  const std::string finishedAt = localTimeText(nowUnixSeconds);
  const auto load = [&jobs, path, limit, finishedAt] {
    JobHistory::opened o = JobHistory::open(path, limit, finishedAt);
    JobHistory* h = o.history.release();
    if (h) h->start();
    // Known to closeJobHistory before any change can be handed to it.
    startedHistory.store(h);
    jobs.restoreJobs(std::move(o.jobs), h);
  };
  try {
    std::thread(load).detach();
  } catch (const std::system_error&) {
    load();
  }
}

void closeJobHistory() {
  if (JobHistory* h = startedHistory.load()) h->close();
}

}  // namespace quorvel
