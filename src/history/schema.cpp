#include "history/schema.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/message_keys.h"
#include "base/paths.h"

namespace quorvel::historydb {

// Version 1. Rows are kept in creation order (newest last), so that start-up reads
// them with one backward walk of the table; the id is unique on its own.
// `progress` is NULL while yt-dlp reported none; the req_ columns are NULL for a job
// that has no request. `req_choices` holds the request's download choices that differ
// from their defaults, as one JSON object ("{}" when none), so that a new choice needs
// no new column.
const char* const kCreateSchema = R"sql(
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

namespace {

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
  if (r.FormatID != none.FormatID) c["format_id"] = r.FormatID;
  if (r.AudioFormat != none.AudioFormat) c["audio_format"] = r.AudioFormat;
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
  str("format_id", r.FormatID);
  str("audio_format", r.AudioFormat);
}

}  // namespace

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

namespace {

std::string columnText(sqlite3_stmt* s, int col) {
  const auto* p = reinterpret_cast<const char*>(sq.column_text(s, col));
  return p ? std::string(p, static_cast<std::size_t>(sq.column_bytes(s, col))) : std::string();
}

}  // namespace

int bindText(sqlite3_stmt* s, int col, std::string_view v) {
  // SQLITE_STATIC: every text outlives the statement's step. An empty view may have no
  // data at all, which would bind NULL.
  return sq.bind_text64(s, col + 1, v.empty() ? "" : v.data(), v.size(), SQLITE_STATIC,
                        SQLITE_UTF8);
}

namespace {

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

}  // namespace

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
  // The whole download's share where it is known: a job that comes back interrupted
  // shows where it stopped, not the start of the stream it was on (a done job's 100
  // stays as it is).
  const std::optional<double>& progress =
      j.Transfer.Overall && j.Status != statusDone ? j.Transfer.Overall : j.Progress;
  if (rc == SQLITE_OK) {
    rc = progress ? sq.bind_double(s, cProgress + 1, *progress) : sq.bind_null(s, cProgress + 1);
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

int exec(sqlite3* db, const char* sql) { return sq.exec(db, sql, nullptr, nullptr, nullptr); }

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

bool isDamage(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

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

}  // namespace quorvel::historydb
