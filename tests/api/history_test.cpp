// The job history across restarts of the application (see jobs_fixture.h): a normal
// stop, kill -9 at any moment, and a history file that cannot be read.
#include "history/history.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <random>

#include "api/jobs_fixture.h"

namespace {

using quorvel::api::kInterrupted;

class History : public Jobs {
 protected:
  std::string historyFile() const { return app->home() + "/.local/share/Quorvel/history.db"; }

  // Ends the application (a normal stop with SIGTERM, or kill -9) and starts it again in
  // the same home folder.
  void restart(bool hard) {
    std::unique_ptr<App> old = std::move(app);
    if (hard) {
      old->kill();
    } else {
      ASSERT_EQ(::kill(old->pid(), SIGTERM), 0);
      const auto status = old->waitForExit();
      ASSERT_TRUE(status) << old->log();
      // The signal ends the process as it always did.
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    }
    app = std::make_unique<App>(*old, std::map<std::string, std::string>{});
    ASSERT_TRUE(app->started()) << app->log();
    EXPECT_EQ(app->log().find("Warning: the job history"), std::string::npos) << app->log();
  }

  // The history as written so far (id to status), read beside the running application.
  std::map<std::string, std::string> stored() const {
    std::map<std::string, std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(historyFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT id, status FROM jobs", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
          out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
              reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
  // Waits until the history holds exactly these jobs in these statuses.
  void waitStored(const std::map<std::string, std::string>& want) const {
    EXPECT_TRUE(eventually([&] { return stored() == want; }))
        << "history never held what the list shows";
  }

  json waitFinished(const std::string& id) const {
    return waitJob(
        id,
        [](const json& j) {
          return j["status"] == "done" || j["status"] == "error" || j["status"] == "cancelled";
        },
        "finished");
  }
};

TEST_F(History, FinishedJobsAreListedAfterAStop) {
  start();
  // One after another: jobs made in the same millisecond have no order of their own.
  const auto apart = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); };
  const std::string done = post({{"url", fakeURL("ok", unique("Clip"))}, {"mode", "mp4"}});
  apart();
  const std::string failed =
      post({{"url", fakeURL("blocked", unique("No"))}}, {{"X-App-Language", "de"}});
  apart();
  const std::string two = postURL(fakeURL("two", unique("Pair")));
  for (const auto& id : {done, failed, two}) waitFinished(id);
  const json before = jobs();
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(job(done)["status"], "done") << before.dump();
  ASSERT_TRUE(job(done).contains("filename")) << before.dump();
  const auto files = filesIn(app->downloadDir());
  EXPECT_EQ(files.size(), 3u);

  restart(false);
  // The same list, byte for byte: files, titles, times, texts in the jobs' languages.
  EXPECT_EQ(jobs().dump(), before.dump());
  EXPECT_EQ(filesIn(app->downloadDir()), files);
  // The next job is listed with them.
  const std::string next = postURL(fakeURL("ok", unique("Next")));
  waitStatus(next, "done");
  EXPECT_EQ(jobs().size(), 4u);
}

TEST_F(History, RunningJobsComeBackInterruptedAfterKill) {
  start({{"MAX_CONCURRENT_JOBS", "1"}});
  const std::string title = unique("Hang");
  const std::string running = post({{"url", fakeURL("hang", title)}}, {{"X-App-Language", "pl"}});
  waitStatus(running, "downloading");
  const std::string queued = postURL(fakeURL("ok", unique("Waits")));
  EXPECT_EQ(job(queued)["status"], "queued");
  const json before = jobs();
  waitStored({{running, "downloading"}, {queued, "queued"}});

  restart(true);
  // The child did not outlive the application.
  EXPECT_TRUE(eventually([&] { return !qtest::processNamed("fake-hang-" + title); }));
  struct Case {
    std::string id, lang;
    int progress;
  } const cases[] = {{running, "pl", 5}, {queued, "en", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const json j = job(c.id);
    ASSERT_TRUE(j.is_object()) << jobs().dump();
    EXPECT_EQ(j["status"], "error");
    EXPECT_EQ(j["error"], msgFor(c.lang, kInterrupted));
    EXPECT_EQ(j["progress"], c.progress);
    EXPECT_TRUE(isLocalTime(j["finished_at"])) << j.dump();
    for (const auto& b : before) {
      if (b["id"] == c.id) {
        EXPECT_EQ(j["created_at"], b["created_at"]);
      }
    }
    // Finished now: it can no longer be cancelled.
    EXPECT_EQ(cancel(c.id).body, errorBody("en", quorvel::api::kJobCannotCancel));
  }
  EXPECT_NE(msgFor("pl", kInterrupted), msgFor("en", kInterrupted));
}

// What leaves the job list stays gone after a restart.
TEST_F(History, RemovalsSurviveARestart) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string method, path;  // the request that removes them, if any
    std::size_t left;          // of three finished jobs, besides the running one
  } const cases[] = {
      {"clear finished jobs", {}, "DELETE", "/api/jobs/completed", 0},
      {"delete all files", {}, "DELETE", "/api/files", 0},
      // After the restart the cut-off job is finished too, and counts.
      {"history limit", {{"MAX_JOB_HISTORY", "2"}}, "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.env);
    std::vector<std::string> finished;
    for (int i = 0; i < 3; ++i) {
      finished.push_back(postURL(fakeURL("ok", unique("Done"))));
      waitStatus(finished.back(), "done");
    }
    const std::string running = postURL(fakeURL("hang", unique("Runs")));
    waitStatus(running, "downloading");
    if (!c.method.empty()) {
      EXPECT_EQ(app->request(c.method, c.path).status, 200);
    }
    restart(false);
    std::vector<std::string> listed;
    for (const auto& j : jobs()) listed.push_back(j["id"]);
    std::vector<std::string> want = {running};
    want.insert(want.end(), finished.rbegin(), finished.rbegin() + static_cast<long>(c.left));
    EXPECT_EQ(listed, want);
    TearDown();
  }
}

TEST_F(History, UnreadableHistoryIsSetAside) {
  start();
  const std::string id = postURL(fakeURL("ok", unique("Lost")));
  waitStatus(id, "done");
  const std::string path = historyFile();
  std::unique_ptr<App> old = std::move(app);
  ASSERT_EQ(::kill(old->pid(), SIGTERM), 0);
  ASSERT_TRUE(old->waitForExit());
  qtest::writeFile(path, "this is no database\n" + std::string(5000, '\x7f'));
  app = std::make_unique<App>(*old, std::map<std::string, std::string>{});
  ASSERT_TRUE(app->started()) << app->log();
  // The application serves at once and reads its history beside that: the job list
  // waits for the reading, and the warning has been written by then.
  EXPECT_TRUE(jobs().empty());
  std::smatch m;
  const std::string log = app->log();
  ASSERT_TRUE(std::regex_search(
      log, m,
      std::regex("Warning: the job history " + path +
                 R"( cannot be used \(.*\); moved it to (\S+) and started a new one\n)")))
      << log;
  EXPECT_EQ(qtest::readFile(m[1]).substr(0, 19), "this is no database");
  EXPECT_EQ(fs::path(std::string(m[1])).parent_path(), fs::path(path).parent_path());
  // The application keeps a new history.
  const std::string next = postURL(fakeURL("ok", unique("New")));
  waitStatus(next, "done");
  restart(false);
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0]["id"], next);
}

// An idle application holds none of SQLite: it is loaded for the start-up read and for
// writes, and let go a few seconds after the last one. What is written around that stays.
TEST_F(History, IdleApplicationHoldsNoSQLite) {
  start();
  const auto mapped = [&] {
    const std::string maps = qtest::readFile("/proc/" + std::to_string(app->pid()) + "/maps");
    EXPECT_FALSE(maps.empty());
    return maps.find("/libsqlite3.so") != std::string::npos;
  };
  const auto idle = quorvel::kHistoryIdleDelay + std::chrono::seconds(3);
  EXPECT_TRUE(eventually([&] { return !mapped(); }, std::chrono::seconds(3)))
      << "held after the start-up read";
  const std::string first = postURL(fakeURL("ok", unique("First")));
  EXPECT_TRUE(eventually(mapped, std::chrono::seconds(3))) << "not loaded for a write";
  waitStatus(first, "done");
  EXPECT_TRUE(eventually([&] { return !mapped(); }, idle)) << "held while idle";
  const std::string second = postURL(fakeURL("ok", unique("Second")));
  waitStatus(second, "done");
  EXPECT_TRUE(mapped()) << "let go before the idle time";
  restart(false);
  std::vector<std::string> listed;
  for (const auto& j : jobs()) listed.push_back(j["id"]);
  EXPECT_EQ(listed, (std::vector<std::string>{second, first}));
  EXPECT_EQ(job(first)["status"], "done");
  EXPECT_EQ(job(second)["status"], "done");
}

// kill -9 while jobs finish and their records are being written: the database always
// opens again, and no job whose finished record was written is lost.
TEST_F(History, KillAtAnyMomentLosesNoFinishedJob) {
  start({{"MAX_CONCURRENT_JOBS", "4"}});
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::size_t kept = 0;  // finished records written before a kill, over all rounds
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Jobs starting and finishing while the application is killed.
    for (int i = 0; i < 5; ++i) {
      postURL(fakeURL("ok", unique("Job")));
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 150));
    const json listed = jobs();
    const auto written = stored();
    restart(true);
    for (const auto& [id, status] : written) {
      if (status != "done") continue;
      ++kept;
      json before;
      for (const auto& j : listed) {
        if (j["id"] == id) before = j;
      }
      EXPECT_EQ(job(id), before) << id;
    }
    // Whatever else comes back is finished, the cut-off ones as interrupted.
    for (const auto& j : jobs()) {
      if (j["status"] == "error") {
        EXPECT_EQ(j["error"], msgFor("en", kInterrupted));
      } else {
        EXPECT_EQ(j["status"], "done") << j.dump();
      }
    }
  }
  EXPECT_GT(kept, 0u) << "no kill came after a finished record";
}

// Every accepted job is on disk by the time it is answered: a burst of 500 playlist
// items, and kill -9 the moment the answer comes, loses none of them.
TEST_F(History, AcceptedBurstIsOnDiskWhenAnswered) {
  start({{"MAX_CONCURRENT_JOBS", "1"}, {"MAX_JOB_HISTORY", "1000"}});
  const std::string busy = postURL(fakeURL("hang", unique("Busy")));
  waitStatus(busy, "downloading");
  auto r = app->request(
      "POST", "/api/download", {},
      json{{"url", fakeURL("playlist", unique("List"))}, {"playlist_items", "1-500"}}.dump());
  app->kill();
  const auto written = stored();
  // Nothing is left to cancel.
  const std::unique_ptr<App> killed = std::move(app);
  ASSERT_EQ(r.status, 200) << r.body;
  const json doc = json::parse(r.body);
  ASSERT_EQ(doc["job_ids"].size(), 500u);
  std::size_t missing = 0;
  for (const auto& id : doc["job_ids"]) {
    if (!written.contains(id.get<std::string>())) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of 500 accepted jobs";
}

// A history that another program keeps locked is neither set aside nor written: its jobs
// are listed, the page is told why, and the next start writes it again.
TEST_F(History, LockedHistoryIsKeptAndTriedAgainAtTheNextStart) {
  start();
  const std::string done = postURL(fakeURL("ok", unique("Done")));
  waitStatus(done, "done");
  const std::string cut = postURL(fakeURL("hang", unique("Cut")));
  waitStatus(cut, "downloading");
  waitStored({{done, "done"}, {cut, "downloading"}});
  const std::string path = historyFile();
  std::unique_ptr<App> old = std::move(app);
  old->kill();

  // Another program holds a write transaction all the while the application starts.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(other);
  app = std::make_unique<App>(*old, std::map<std::string, std::string>{});
  ASSERT_TRUE(app->started()) << app->log();
  const json listed = jobs();
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(job(done)["status"], "done");
  EXPECT_EQ(job(cut)["status"], "error");
  const std::string log = app->log();
  EXPECT_EQ(log.find("cannot be used"), std::string::npos) << log;
  EXPECT_NE(log.find("Warning: the job history " + historyFile() +
                     " is not written until the next start (database is locked)"),
            std::string::npos)
      << log;
  for (const char* lang : {"en", "pl"}) {
    auto r = app->request("GET", "/api/history/status", {{"X-App-Language", lang}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(
        r.body,
        json({{"writable", false}, {"reason", msgFor(lang, quorvel::api::kHistoryBusy)}}).dump() +
            "\n");
  }
  // The application goes on; what it does now is not kept.
  const std::string lost = postURL(fakeURL("ok", unique("Lost")));
  waitStatus(lost, "done");
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  for (const auto& e : fs::directory_iterator(fs::path(historyFile()).parent_path())) {
    EXPECT_EQ(e.path().filename().string().find("damaged"), std::string::npos) << e.path();
  }

  restart(false);
  EXPECT_EQ(app->request("GET", "/api/history/status").body,
            "{\"writable\":true,\"reason\":\"\"}\n");
  std::vector<std::string> ids;
  for (const auto& j : jobs()) ids.push_back(j["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{cut, done}));
  EXPECT_EQ(job(cut)["error"], msgFor("en", kInterrupted));
  // Written again from now on.
  const std::string kept = postURL(fakeURL("ok", unique("Kept")));
  waitStatus(kept, "done");
  waitStored({{done, "done"}, {cut, "error"}, {kept, "done"}});
}

// No thread to be had while the history is being read at start ends nothing: the job
// list is answered, and the history is not written until the next start.
TEST_F(History, NoThreadForTheWriterEndsNothing) {
  start();
  const std::string first = postURL(fakeURL("ok", unique("First")));
  waitStatus(first, "done");
  const std::string path = historyFile();
  std::unique_ptr<App> old = std::move(app);
  ASSERT_EQ(::kill(old->pid(), SIGTERM), 0);
  ASSERT_TRUE(old->waitForExit());
  // A long history, every job cut off: start-up reads it and writes it back for a while.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < 100000) INSERT INTO jobs SELECT created_sort + i, id || i, "
                         "created_at, '', language, 'downloading', progress, title, filename, "
                         "output_count, error, error_key, error_args, update_hint, url, mode, "
                         "compression, normalize_audio, mp3_bitrate, cookie_profile, "
                         "user_agent_profile, req_url, req_filename, req_mode, req_compression, "
                         "req_mp3_bitrate, req_cookie_profile, req_user_agent_profile, "
                         "req_user_agent, req_normalize_audio, req_choices FROM jobs, n",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);

  app = std::make_unique<App>(*old, std::map<std::string, std::string>{});
  ASSERT_TRUE(app->started()) << app->log();
  qtest::PidsLimit limit(app->pid());
  if (!limit.usable()) GTEST_SKIP() << "no pids cgroup can be made here";
  ASSERT_TRUE(limit.set("1"));
  // Answered on the server's own thread once the history has been read.
  const auto r = app->request("GET", "/api/jobs");
  EXPECT_EQ(r.status, 200) << app->log();
  EXPECT_TRUE(app->running()) << app->log();
  ASSERT_TRUE(limit.set("max"));
  EXPECT_EQ(app->request("GET", "/healthz").status, 200) << app->log();
  const auto st = json::parse(app->request("GET", "/api/history/status").body, nullptr, false);
  EXPECT_EQ(st["writable"], false) << st.dump();
  EXPECT_NE(app->log().find("Warning: the job history " + path +
                            " is not written until the next start (cannot start a thread"),
            std::string::npos)
      << app->log();
}

}  // namespace
