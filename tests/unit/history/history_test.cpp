// The job history while it runs: what the registry hands over, the writer thread and
// its bursts, SQLite let go when idle, and the start-up load into the registry.
#include "history/history.h"

#include "history_fixture.h"

namespace quorvel {
namespace {

using namespace historytest;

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
