// The job history on disk: what the registry hands over, what a later start reads back,
// and what becomes of a database that cannot be used.
#include "jobs/history.h"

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
#include "jobs/sqlite_api.h"
#include "log_capture.h"
#include "registry_access.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using fstest::slurp;
using fstest::spit;

constexpr char kStart[] = "2031-02-03 04:05:06";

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
std::vector<std::string> kept(const job& j) {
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

std::shared_ptr<job> makeJob(const std::string& id, std::string status, std::int64_t sort) {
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
JobHistory::opened openAt(const std::string& path, std::int64_t limit = 0,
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
void store(const std::string& path, const std::vector<std::shared_ptr<job>>& jobs) {
  auto o = openAt(path);
  ASSERT_TRUE(o.history);
  JobRegistry reg(retentionPolicy{}, 2);
  reg.restoreJobs({}, o.history.get());
  o.history->start();
  for (const auto& j : jobs) reg.insertJob(j);
  o.history->close();
}

// Runs `sql` on the database at `path` (created if need be).
void execOn(const std::string& path, const char* sql) {
  sqliteLibrary lib;
  ASSERT_TRUE(lib.loaded()) << lib.error();
  sqlite3* db = nullptr;
  ASSERT_EQ(sq.open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  EXPECT_EQ(sq.exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sq.errmsg(db);
  sq.close_v2(db);
}

// Whether this process has SQLite's library mapped.
bool sqliteMapped() { return slurp("/proc/self/maps").find("/libsqlite3.so") != std::string::npos; }

std::vector<std::string> ids(const std::vector<std::shared_ptr<job>>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j->ID);
  return out;
}

TEST(HistoryPath, DataFolderAndInstance) {
  struct Case {
    std::optional<std::string> data, instance;
    std::string path;
  } const cases[] = {
      {"/d", std::nullopt, "/d/Quorvel/history.db"},
      {std::nullopt, std::nullopt, "/h/.local/share/Quorvel/history.db"},
      {"", std::nullopt, "/h/.local/share/Quorvel/history.db"},
      {"/d", "work", "/d/Quorvel/instances/work/history.db"},
      {std::nullopt, "work", "/h/.local/share/Quorvel/instances/work/history.db"},
      {"/d", "../x", ""},
  };
  ScopedEnv home("HOME", "/h");
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.data) + " " + show(c.instance));
    ScopedEnv data("XDG_DATA_HOME", c.data);
    ScopedEnv name("QUORVEL_INSTANCE", c.instance);
    EXPECT_EQ(historyFilePath(), c.path);
  }
}

TEST(History, EveryFieldComesBack) {
  const std::vector<std::function<void(job&)>> variants = {
      // a job done with one file, its texts with quotes and SQL in them
      [](job& j) {
        j.Status = statusDone;
        j.Title = R"(It's "quoted"'); DROP TABLE jobs; --)";
        j.Filename = "a'b\".mp4";
        j.OutputCount = 1;
        j.Progress = 100.0;
        j.Language = "pl";
      },
      // a failure with a catalogue key, its arguments and the update hint
      [](job& j) {
        j.Status = statusError;
        j.ErrorKey = msg::kStorageLimitReached;
        j.ErrorArgs = {"1.0 GB", "", "x:y 3:abc"};
        j.UpdateHint = true;
        j.Progress = 45.7;
        j.Language = "de";
      },
      // a failure in a tool's own words; progress never reported; no request
      [](job& j) {
        j.Status = statusError;
        j.Error = "ERROR: ' OR 1=1 --\nsecond line \xC3\xA9 \xFF";
        j.Progress.reset();
        j.Request.reset();
      },
      // after the compatibility fallback: the job's mode differs from its request's
      [](job& j) {
        j.Status = statusCancelled;
        j.ErrorKey = msg::kDownloadCancelled;
        j.Mode = "mp4";
        j.Compression = "none";
        j.NormalizeAudio = false;
        j.UserAgentProfile = "default";
        j.OutputCount = 2;
        downloadRequest r = *j.Request;
        r.Mode = "best";
        r.Compression = "high";
        r.NormalizeAudio = true;
        r.UserAgentProfile = "custom";
        r.UserAgent = "Mozilla/5.0 \"x\"";
        r.Filename = "wanted; name";
        r.MP3Bitrate = "320k";
        r.CookieProfile = "default";
        j.Request = std::make_shared<const downloadRequest>(r);
      },
      // every download choice away from its default, one item of a playlist
      [](job& j) {
        j.Status = statusError;
        downloadRequest r = *j.Request;
        r.CookieProfile = "browser:firefox:Profile \"1\"";
        r.MaxHeight = 720;
        r.SectionStart = "2.5";
        r.SectionEnd = "3723";
        r.Subtitles = "file";
        r.SubtitleLangs = "en,pt-BR";
        r.EmbedMetadata = true;
        r.PlaylistItems = "7";
        j.Request = std::make_shared<const downloadRequest>(r);
      },
  };
  Scratch s;
  std::vector<std::shared_ptr<job>> jobs;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    auto j = makeJob("10000000" + std::to_string(10 + i), statusQueued,
                     1741352709000 + static_cast<std::int64_t>(i));
    variants[i](*j);
    jobs.push_back(j);
  }
  store(s.db, jobs);
  auto o = openAt(s.db);
  ASSERT_TRUE(o.history);
  ASSERT_EQ(o.jobs.size(), jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // Newest first.
    const job& back = *o.jobs[jobs.size() - 1 - i];
    EXPECT_EQ(kept(back), kept(*jobs[i]));
    EXPECT_FALSE(back.cancel.stop_possible());
    EXPECT_FALSE(back.process);
  }
  // The job reads the same in every language after the restart.
  EXPECT_EQ(api::jobJSON(*o.jobs[jobs.size() - 2]).dump(), api::jobJSON(*jobs[1]).dump());
}

TEST(History, ActiveJobsComeBackInterrupted) {
  Scratch s;
  std::vector<std::shared_ptr<job>> jobs;
  std::int64_t t = 1000;
  for (const char* st : {statusQueued, statusStarting, statusDownloading, statusProcessing,
                         statusCancelling, statusDone, statusError, statusCancelled}) {
    auto j = makeJob(st, st, ++t);
    j->Progress = 12.5;
    jobs.push_back(j);
  }
  jobs[2]->Progress.reset();
  store(s.db, jobs);

  for (const char* finished : {kStart, "2040-01-01 00:00:00"}) {
    SCOPED_TRACE(finished);
    auto o = openAt(s.db, 0, nullptr, finished);
    ASSERT_EQ(o.jobs.size(), jobs.size());
    for (const auto& j : o.jobs) {
      SCOPED_TRACE(j->ID);
      const job& before = *jobs[static_cast<std::size_t>(j->CreatedSort - 1001)];
      EXPECT_EQ(j->Progress, before.Progress);
      if (isActiveStatus(j->ID)) {
        EXPECT_EQ(j->Status, statusError);
        EXPECT_EQ(j->ErrorKey, msg::kInterrupted);
        // Written back at the first start: a later start does not move the time.
        EXPECT_EQ(j->FinishedAt, kStart);
      } else {
        EXPECT_EQ(kept(*j), kept(before));
      }
    }
  }
}

TEST(History, LimitKeepsTheNewestAndDeletesTheRest) {
  struct Case {
    std::int64_t limit;
    std::vector<std::string> loaded;
  } const cases[] = {
      {0, {"e", "d2", "d1", "c", "b", "a"}},
      {-1, {"e", "d2", "d1", "c", "b", "a"}},
      {6, {"e", "d2", "d1", "c", "b", "a"}},
      {3, {"e", "d2", "d1"}},
      // Equal creation times: the id decides, the same way every time.
      {2, {"e", "d2"}},
      {1, {"e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Scratch s;
    store(s.db, {makeJob("a", statusDone, 1), makeJob("c", statusError, 3),
                 makeJob("b", statusDone, 2), makeJob("d1", statusDone, 4),
                 makeJob("d2", statusQueued, 4), makeJob("e", statusCancelled, 5)});
    EXPECT_EQ(ids(openAt(s.db, c.limit).jobs), c.loaded);
    // The rows beyond the limit are gone.
    EXPECT_EQ(ids(openAt(s.db, 0).jobs), c.loaded);
  }
}

// Removals of every kind reach the disk.
TEST(History, RemovalsWriteThrough) {
  struct Case {
    const char* name;
    std::int64_t limit;
    std::function<void(JobRegistry&)> remove;
    std::vector<std::string> left;
  } const cases[] = {
      {"clear finished jobs", 100, [](JobRegistry& r) { r.pruneFinishedJobs(); }, {"run"}},
      {"history limit",
       2,
       [](JobRegistry& r) { r.pruneHistoryToLimit(); },
       {"run", "fin3", "fin2"}},
      {"one job", 100, [](JobRegistry& r) { r.removeJob("fin2"); }, {"run", "fin3", "fin1"}},
      {"an unknown id",
       100,
       [](JobRegistry& r) { r.removeJob("nope"); },
       {"run", "fin3", "fin2", "fin1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    auto o = openAt(s.db);
    ASSERT_TRUE(o.history);
    retentionPolicy policy;
    policy.MaxJobHistory = c.limit;
    JobRegistry reg(policy, 2);
    reg.restoreJobs({}, o.history.get());
    o.history->start();
    reg.insertJob(makeJob("fin1", statusDone, 1));
    reg.insertJob(makeJob("fin2", statusError, 2));
    reg.insertJob(makeJob("fin3", statusCancelled, 3));
    reg.insertJob(makeJob("run", statusDownloading, 4));
    c.remove(reg);
    o.history->close();
    EXPECT_EQ(ids(openAt(s.db).jobs), c.left);
  }
}

// What the registry hands over: creation, every change of status or of what the job
// shows, removals; never a progress line.
TEST(History, RegistryHandsOverChangesNotProgress) {
  struct Recorder : JobJournal {
    std::vector<std::string> seen;
    std::uint64_t last = 0;
    void jobSaved(std::uint64_t seq, job j) override {
      EXPECT_EQ(seq, last + 1);
      last = seq;
      seen.push_back("save " + j.Status + " " + j.Mode + " " + j.Title);
    }
    void jobsRemoved(std::uint64_t seq, std::vector<std::string> ids) override {
      EXPECT_EQ(seq, last + 1);
      last = seq;
      std::string line = "remove";
      for (const auto& id : ids) line += " " + id;
      seen.push_back(line);
    }
  } rec;
  JobRegistry reg(retentionPolicy{}, 2);
  reg.restoreJobs({}, &rec);
  reg.insertJob(makeJob("a", statusQueued, 1));
  reg.updateJob("a", [](job& j) { j.Status = statusStarting; });
  for (double p : {1.0, 2.0, 3.0}) {
    reg.updateJob("a", [p](job& j) {
      j.Status = statusDownloading;
      j.Progress = p;
    });
  }
  reg.updateJob("a", [](job& j) { j.Title = "T"; });  // shown with the next status
  reg.updateJob("a", [](job& j) {                     // the compatibility fallback
    j.Status = statusDownloading;
    j.Mode = "mp4";
  });
  EXPECT_EQ(reg.cancelJob("a"), cancelOutcome::requested);
  EXPECT_EQ(reg.cancelJob("a"), cancelOutcome::requested);  // already "cancelling"
  reg.updateJob("a", [](job& j) { j.Status = statusCancelled; });
  reg.updateJob("gone", [](job& j) { j.Status = statusDone; });
  reg.pruneFinishedJobs();
  reg.pruneFinishedJobs();  // nothing left to remove
  EXPECT_EQ(rec.seen, (std::vector<std::string>{"save queued best ", "save starting best ",
                                                "save downloading best ", "save downloading mp4 T",
                                                "save cancelling mp4 T", "save cancelled mp4 T",
                                                "remove a"}));
}

// Changes arrive numbered but not always in order: the number decides.
TEST(History, WritesInTheOrderOfTheNumbers) {
  Scratch s;
  {
    auto o = openAt(s.db);
    ASSERT_TRUE(o.history);
    o.history->start();
    auto first = makeJob("x", statusQueued, 1);
    auto second = makeJob("x", statusDone, 1);
    second->Title = "second";
    o.history->jobsRemoved(3, {"gone"});
    o.history->jobSaved(2, *second);
    o.history->jobSaved(1, *first);
    o.history->jobSaved(4, *makeJob("gone", statusDone, 2));
    EXPECT_TRUE(o.history->flush());
    o.history->close();
  }
  auto o = openAt(s.db);
  ASSERT_EQ(o.jobs.size(), 2u);
  EXPECT_EQ(o.jobs[0]->ID, "gone");
  EXPECT_EQ(o.jobs[1]->Title, "second");
}

// Many threads change many jobs at once; the disk ends as the registry ends.
TEST(History, ConcurrentChangesEndAsTheRegistryEnds) {
  Scratch s;
  auto o = openAt(s.db);
  ASSERT_TRUE(o.history);
  JobRegistry reg(retentionPolicy{}, 2);
  reg.restoreJobs({}, o.history.get());
  o.history->start();
  constexpr int kThreads = 4, kJobs = 4, kSteps = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&reg, t] {
      for (int k = 0; k < kJobs; ++k) {
        const std::string id = std::to_string(t) + "-" + std::to_string(k);
        reg.insertJob(makeJob(id, statusQueued, t * 100 + k));
        for (int step = 0; step < kSteps; ++step) {
          reg.updateJob(id, [step](job& j) {
            j.Status = step % 2 ? statusDownloading : statusProcessing;
            j.Title = std::to_string(step);
          });
        }
        if (k == 0) reg.removeJob(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  o.history->close();
  const auto back = openAt(s.db).jobs;
  ASSERT_EQ(back.size(), static_cast<std::size_t>(kThreads * (kJobs - 1)));
  for (const auto& j : back) {
    EXPECT_EQ(j->Title, std::to_string(kSteps - 1)) << j->ID;
    EXPECT_EQ(j->ErrorKey, msg::kInterrupted) << j->ID;
  }
}

// An idle writer closes the database and unloads SQLite; the next write opens it again.
// Changes handed over around each close are all written, in their order, and a stop
// writes what is pending after one.
TEST(History, IdleWriterLetsSQLiteGoAndLosesNothing) {
  Scratch s;
  ASSERT_FALSE(sqliteMapped()) << "the tests must not link SQLite";
  auto o = openAt(s.db);
  ASSERT_TRUE(o.history);
  EXPECT_FALSE(sqliteMapped()) << "kept after the start-up read";
  constexpr auto kIdle = std::chrono::milliseconds(60);
  o.history->setIdleDelay(kIdle);
  JobRegistry reg(retentionPolicy{}, 2);
  reg.restoreJobs({}, o.history.get());
  o.history->start();
  const auto released = [] {
    for (int i = 0; i < 200 && sqliteMapped(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !sqliteMapped();
  };
  std::vector<std::shared_ptr<job>> made;
  // Each round's last change comes about when the writer closes.
  for (const int around : {-20, 0, 5, -5}) {
    SCOPED_TRACE(around);
    for (int i = 0; i < 3; ++i) {
      made.push_back(makeJob(std::to_string(made.size()), statusQueued,
                             static_cast<std::int64_t>(made.size())));
      reg.insertJob(made.back());
    }
    EXPECT_TRUE(o.history->flush());
    EXPECT_TRUE(sqliteMapped()) << "released while written to";
    std::this_thread::sleep_for(kIdle + std::chrono::milliseconds(around));
    reg.updateJob(made[made.size() - 3]->ID, [](job& j) { j.Status = statusDone; });
    EXPECT_TRUE(o.history->flush());
    EXPECT_TRUE(released());
  }
  // A stop writes what is pending, though the database was closed.
  reg.removeJob(made.front()->ID);
  o.history->close();
  EXPECT_FALSE(sqliteMapped());
  const auto back = openAt(s.db).jobs;
  ASSERT_EQ(back.size(), made.size() - 1);
  for (std::size_t i = 0; i < back.size(); ++i) {
    const job& want = *made[made.size() - 1 - i];
    EXPECT_EQ(back[i]->ID, want.ID);
    // The first of each round was finished; the others come back interrupted.
    EXPECT_EQ(back[i]->Status, std::string(i % 3 == 2 ? statusDone : statusError)) << want.ID;
  }
}

// A database that cannot be used is set aside with one warning line naming both
// paths, and a new one takes its place.
TEST(History, UnusableDatabaseIsSetAside) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool keepsBytes;  // the set-aside file is the old one unchanged
  } const cases[] = {
      {"garbage bytes",
       [](const std::string& p) {
         std::string junk(9000, '\0');
         for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 131 + 7);
         spit(p, junk);
       },
       true},
      {"a text file", [](const std::string& p) { spit(p, "download_dir=/home/x\n"); }, true},
      {"a database header on garbage",
       [](const std::string& p) {
         spit(p, std::string("SQLite format 3\0", 16) + "\x10\0" + std::string(4000, 'z'));
       },
       true},
      {"a database cut short",
       [](const std::string& p) {
         std::vector<std::shared_ptr<job>> many;
         for (int i = 0; i < 60; ++i) {
           auto j = makeJob("job" + std::to_string(i), statusDone, i);
           j->Title = std::string(600, 't');
           many.push_back(j);
         }
         store(p, many);
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(fs::file_size(p) / 2)), 0);
       },
       true},
      {"a newer schema",
       [](const std::string& p) {
         store(p, {makeJob("old", statusDone, 1)});
         execOn(p, "PRAGMA user_version = 2");
       },
       true},
      {"another program's database",
       [](const std::string& p) { execOn(p, "CREATE TABLE jobs (name TEXT)"); }, true},
      {"a folder in its place", [](const std::string& p) { fs::create_directories(p + "/x"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    fs::create_directories(fs::path(s.db).parent_path());
    c.make(s.db);
    const std::string before = fs::is_regular_file(s.db) ? slurp(s.db) : "";
    std::vector<std::string> log;
    auto o = openAt(s.db, 0, &log);
    ASSERT_TRUE(o.history);
    EXPECT_TRUE(o.jobs.empty());
    ASSERT_EQ(log.size(), 1u);
    std::smatch m;
    const std::regex line(
        "^Warning: the job history " + std::regex_replace(s.db, std::regex(R"([.])"), R"(\.)") +
        R"( cannot be used \(.+\); moved it to (\S+\.damaged-\d{8}-\d{6}) and started a new one$)");
    ASSERT_TRUE(std::regex_match(log[0], m, line)) << log[0];
    const std::string aside = m[1];
    EXPECT_EQ(fs::path(aside).parent_path(), fs::path(s.db).parent_path());
    ASSERT_TRUE(fs::exists(aside));
    if (c.keepsBytes) {
      EXPECT_TRUE(slurp(aside) == before);
    }
    // The new database works.
    JobRegistry reg(retentionPolicy{}, 2);
    reg.restoreJobs({}, o.history.get());
    o.history->start();
    reg.insertJob(makeJob("new", statusDone, 9));
    o.history->close();
    EXPECT_EQ(ids(openAt(s.db).jobs), std::vector<std::string>{"new"});
  }
}

// A file that cannot be written for now is kept as it is: its jobs are read without
// writing, nothing is written until the next start, one line says why, and the next
// start, with the cause gone, uses it as before.
TEST(History, UnavailableFileIsKeptAndTriedAgain) {
  // The cause is there from `make` until the returned undo is called.
  using cause = std::function<std::function<void()>(const std::string& path)>;
  struct Case {
    const char* name;
    cause make;
    std::string_view key;
    const char* text;  // in the log line
  } const cases[] = {
      {"writes fail",
       [](const std::string&) -> std::function<void()> {
         // Writes past this size fail, as on a full disk; the shared-memory index fits.
         ::signal(SIGXFSZ, SIG_IGN);
         rlimit old{};
         ::getrlimit(RLIMIT_FSIZE, &old);
         rlimit small = old;
         small.rlim_cur = 40000;
         ::setrlimit(RLIMIT_FSIZE, &small);
         return [old] {
           ::setrlimit(RLIMIT_FSIZE, &old);
           ::signal(SIGXFSZ, SIG_DFL);
         };
       },
       msg::kHistoryNotWritable, "disk I/O error"},
      {"another program holds a write transaction",
       [](const std::string& p) -> std::function<void()> {
         auto lib = std::make_shared<sqliteLibrary>();
         sqlite3* db = nullptr;
         EXPECT_EQ(sq.open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
         EXPECT_EQ(sq.exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
         return [lib, db] {
           sq.exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
           sq.close_v2(db);
         };
       },
       msg::kHistoryBusy, "database is locked"},
      {"the file is read-only",
       [](const std::string& p) -> std::function<void()> {
         // Even for root: the file is made immutable.
         const auto setImmutable = [p](bool on) {
           const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
           int flags = 0;
           bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
           flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
           ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
           if (fd >= 0) ::close(fd);
           return ok;
         };
         if (::geteuid() != 0) {
           ::chmod(p.c_str(), 0444);
           return [p] { ::chmod(p.c_str(), 0644); };
         }
         if (!setImmutable(true)) return nullptr;
         return [setImmutable] { setImmutable(false); };
       },
       msg::kHistoryReadOnly, "the file is read-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    // Cut-off jobs, with long titles: start-up has plenty to write back.
    std::vector<std::shared_ptr<job>> stored = {makeJob("done", statusDone, 1)};
    for (int i = 0; i < 30; ++i) {
      auto j = makeJob("cut" + std::to_string(i), statusDownloading, 10 + i);
      j->Title = std::string(2000, 't');
      stored.push_back(j);
    }
    store(s.db, stored);
    const std::string before = slurp(s.db);
    const std::function<void()> undo = c.make(s.db);
    if (!undo) {
      ADD_FAILURE() << "the cause cannot be made here";
      continue;
    }
    std::vector<std::string> log;
    auto o = openAt(s.db, 0, &log);
    undo();
    EXPECT_FALSE(o.history);
    EXPECT_EQ(o.jobs.size(), stored.size()) << "the stored jobs are listed all the same";
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Warning: the job history " + s.db +
                          " is not written until the next start (" + c.text + ")");
    const historyState st = historyStatus();
    EXPECT_FALSE(st.Writable);
    EXPECT_EQ(st.ReasonKey, c.key);
    // Kept as it was, and nothing set aside.
    EXPECT_TRUE(slurp(s.db) == before);
    for (const auto& e : fs::directory_iterator(fs::path(s.db).parent_path())) {
      EXPECT_EQ(e.path().filename().string().find("damaged"), std::string::npos) << e.path();
    }

    // The next start, with the cause gone.
    auto again = openAt(s.db);
    ASSERT_TRUE(again.history);
    EXPECT_EQ(again.jobs.size(), stored.size());
    EXPECT_TRUE(historyStatus().Writable);
    again.history->close();
    const auto read = openAt(s.db).jobs;
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.front()->ErrorKey, msg::kInterrupted) << "written back at last";
  }
}

// Writing stops at a write that fails for now: nothing more is queued or written until the
// next start, and whoever waits for the history is not kept waiting.
TEST(History, WriteThatFailsForNowStopsWriting) {
  Scratch s;
  store(s.db, {makeJob("old", statusDone, 1)});
  auto o = openAt(s.db);
  ASSERT_TRUE(o.history);
  JobRegistry reg(retentionPolicy{}, 2);
  reg.restoreJobs(std::move(o.jobs), o.history.get());
  o.history->start();
  sqliteLibrary lib;
  sqlite3* other = nullptr;
  ASSERT_EQ(sq.open_v2(s.db.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sq.exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto log = logTexts([&] {
    reg.insertJob(makeJob("lost", statusQueued, 2));
    EXPECT_TRUE(reg.awaitJournal(std::chrono::seconds(20)));
  });
  sq.exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sq.close_v2(other);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "Warning: the job history " + s.db +
                        " is not written until the next start (database is locked)");
  EXPECT_EQ(historyStatus().ReasonKey, msg::kHistoryBusy);
  // Later changes are dropped at once, without another line.
  const auto later = logTexts([&] {
    reg.insertJob(makeJob("later", statusQueued, 3));
    EXPECT_TRUE(o.history->flush(std::chrono::seconds(20)));
  });
  EXPECT_TRUE(later.empty());
  o.history->close();
  EXPECT_EQ(ids(openAt(s.db).jobs), std::vector<std::string>{"old"});
}

TEST(History, NoHistoryWhereNoneCanBeKept) {
  Scratch s;
  spit((s.dir / "file").string(), "x");
  const std::string path = (s.dir / "file" / "history.db").string();
  std::vector<std::string> log;
  auto o = openAt(path, 0, &log);
  EXPECT_FALSE(o.history);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("Warning: the job history is not kept: ")) << log[0];
  EXPECT_NE(log[0].find(path.substr(0, path.rfind('/'))), std::string::npos) << log[0];
}

// Start-up reads the history beside everything else; whoever asks for jobs meanwhile
// waits for them, and never sees the registry without them.
TEST(History, StartUpPutsTheJobsIntoTheRegistry) {
  Scratch s;
  ScopedEnv data("XDG_DATA_HOME", s.dir.string());
  ScopedEnv name("QUORVEL_INSTANCE", std::nullopt);
  std::vector<std::shared_ptr<job>> stored = {makeJob("cut", statusProcessing, 2000)};
  for (int i = 0; i < 150; ++i) stored.push_back(makeJob(std::to_string(i), statusDone, i));
  store(historyFilePath(), stored);
  retentionPolicy policy;
  policy.MaxJobHistory = 0;
  JobRegistry reg(policy, 2);
  startJobHistory(reg, 0);
  // Asked at once, from several threads.
  std::vector<std::thread> askers;
  std::vector<std::size_t> seen(4);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    askers.emplace_back([&, t] { seen[t] = reg.newestJobs(1000).size(); });
  }
  EXPECT_TRUE(reg.findJob("cut"));
  for (auto& a : askers) a.join();
  EXPECT_EQ(seen, std::vector<std::size_t>(4, 151));
  const auto cut = reg.findJob("cut");
  EXPECT_EQ(cut->Status, statusError);
  EXPECT_EQ(cut->FinishedAt, localTimeText(0));
  ASSERT_TRUE(cut->Request);
  EXPECT_EQ(cut->Request->URL, "https://example.com/cut");
  // Changes from now on are written through.
  reg.pruneFinishedJobs();
  closeJobHistory();
  EXPECT_TRUE(openAt(historyFilePath()).jobs.empty());
}

}  // namespace
}  // namespace quorvel
