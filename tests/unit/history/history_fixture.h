// What the history's tests share: a scratch folder, jobs with every field set, and
// ways to open, fill and change a database from outside.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/job_json.h"
#include "base/message_keys.h"
#include "fs_helpers.h"
#include "history/history.h"
#include "history/sqlite_api.h"
#include "log_capture.h"
#include "registry_access.h"

namespace quorvel::historytest {

namespace fs = std::filesystem;
using fstest::slurp;
using fstest::spit;

inline constexpr char kStart[] = "2031-02-03 04:05:06";

// A scratch folder with the database path inside it.
struct Scratch {
  fs::path dir;
  std::string db;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "quorvel-history-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    db = (dir / "data" / "history.db").string();
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Every field the history keeps, as one text per field, for comparisons that name the
// field that differs.
inline std::vector<std::string> kept(const job& j) {
  std::vector<std::string> f = {
      "id=" + j.ID,
      "url=" + j.URL,
      "language=" + j.Language,
      "mode=" + j.Mode,
      "compression=" + j.Compression,
      "normalize=" + std::to_string(j.NormalizeAudio),
      "mp3=" + j.MP3Bitrate,
      "cookies=" + j.CookieProfile,
      "ua=" + j.UserAgentProfile,
      "title=" + j.Title,
      "filename=" + j.Filename,
      "outputs=" + std::to_string(j.OutputCount),
      "status=" + j.Status,
      "progress=" + (j.Progress ? std::to_string(*j.Progress) : "null"),
      "error=" + j.Error,
      "error_key=" + std::string(j.ErrorKey),
      "update_hint=" + std::to_string(j.UpdateHint),
      "created_at=" + j.CreatedAt,
      "finished_at=" + j.FinishedAt,
      "created_sort=" + std::to_string(j.CreatedSort),
  };
  for (const auto& a : j.ErrorArgs) f.push_back("arg=" + a);
  if (const auto& r = j.Request) {
    f.insert(f.end(), {"req.url=" + r->URL, "req.filename=" + r->Filename, "req.mode=" + r->Mode,
                       "req.compression=" + r->Compression, "req.mp3=" + r->MP3Bitrate,
                       "req.cookies=" + r->CookieProfile, "req.ua=" + r->UserAgentProfile,
                       "req.user_agent=" + r->UserAgent,
                       "req.normalize=" + std::to_string(r->NormalizeAudio),
                       "req.max_height=" + std::to_string(r->MaxHeight),
                       "req.section=" + r->SectionStart + "-" + r->SectionEnd,
                       "req.subtitles=" + r->Subtitles + ":" + r->SubtitleLangs,
                       "req.metadata=" + std::to_string(r->EmbedMetadata),
                       "req.playlist_items=" + r->PlaylistItems});
  } else {
    f.push_back("no request");
  }
  return f;
}

inline std::shared_ptr<job> makeJob(const std::string& id, std::string status, std::int64_t sort) {
  auto j = std::make_shared<job>();
  j->ID = id;
  j->URL = "https://example.com/" + id;
  j->Language = "en";
  j->Mode = "best";
  j->Compression = "none";
  j->MP3Bitrate = "192k";
  j->CookieProfile = "none";
  j->UserAgentProfile = "default";
  j->Status = std::move(status);
  j->CreatedSort = sort;
  j->CreatedAt = "2025-03-07 14:05:09";
  if (isFinishedStatus(j->Status)) j->FinishedAt = "2025-03-07 14:06:00";
  downloadRequest r;
  r.URL = j->URL;
  r.Mode = "best";
  r.Compression = "none";
  r.MP3Bitrate = "192k";
  r.CookieProfile = "none";
  r.UserAgentProfile = "default";
  j->Request = std::make_shared<const downloadRequest>(r);
  return j;
}

// Opens the history at `path`, with the log lines it wrote.
inline JobHistory::opened openAt(const std::string& path, std::int64_t limit = 0,
                                 std::vector<std::string>* log = nullptr,
                                 const std::string& finishedAt = kStart) {
  JobHistory::opened o;
  const auto lines = logTexts([&] { o = JobHistory::open(path, limit, finishedAt); });
  if (log) {
    *log = lines;
  } else {
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
  return o;
}

// Stores the jobs as a running application does: inserted into a registry whose
// journal is the history, then the history closed.
inline void store(const std::string& path, const std::vector<std::shared_ptr<job>>& jobs) {
  auto o = openAt(path);
  ASSERT_TRUE(o.history);
  JobRegistry reg(retentionPolicy{}, 2);
  reg.restoreJobs({}, o.history.get());
  o.history->start();
  for (const auto& j : jobs) reg.insertJob(j);
  o.history->close();
}

// Runs `sql` on the database at `path` (created if need be).
inline void execOn(const std::string& path, const char* sql) {
  sqliteLibrary lib;
  ASSERT_TRUE(lib.loaded()) << lib.error();
  sqlite3* db = nullptr;
  ASSERT_EQ(sq.open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  EXPECT_EQ(sq.exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sq.errmsg(db);
  sq.close_v2(db);
}

// Whether this process has SQLite's library mapped.
inline bool sqliteMapped() {
  return slurp("/proc/self/maps").find("/libsqlite3.so") != std::string::npos;
}

inline std::vector<std::string> ids(const std::vector<std::shared_ptr<job>>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j->ID);
  return out;
}

}  // namespace quorvel::historytest
