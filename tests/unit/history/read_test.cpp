// Opening the history at start: jobs read back, cut off at the limit, interrupted ones
// marked, and what becomes of a database that cannot be used or written.
#include <map>
#include <optional>

#include "history/history.h"
#include "history_fixture.h"

namespace quorvel {
namespace {

using namespace historytest;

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

// A job on its second stream (the list's percentage back near 0) comes back where the
// whole download stopped; a done job keeps its 100.
TEST(History, AnInterruptedJobComesBackWhereTheWholeDownloadStopped) {
  Scratch s;
  auto running = makeJob("running", statusDownloading, 1001);
  running->Progress = 0.1;
  running->Transfer.Overall = 47.3;
  auto failed = makeJob("failed", statusError, 1002);
  failed->Progress = 2;
  failed->Transfer.Overall = 60;
  auto done = makeJob("done", statusDone, 1003);
  done->Progress = 100;
  done->Transfer.Overall = 99.8;
  auto plain = makeJob("plain", statusDownloading, 1004);
  plain->Progress = 12.5;
  store(s.db, {running, failed, done, plain});

  auto o = openAt(s.db, 0, nullptr, kStart);
  std::map<std::string, std::optional<double>> progress;
  for (const auto& j : o.jobs) progress[j->ID] = j->Progress;
  EXPECT_EQ(progress, (std::map<std::string, std::optional<double>>{
                          {"running", 47.3}, {"failed", 60}, {"done", 100}, {"plain", 12.5}}));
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

}  // namespace
}  // namespace quorvel
