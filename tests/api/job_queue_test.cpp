// Cancelling, the job list and the worker line against the running application (see
// jobs_fixture.h).
#include "api/jobs_fixture.h"

namespace {

class JobQueue : public Jobs {};

// ---- cancelling ----

TEST_F(JobQueue, CancelQueuedAndRunningJobs) {
  start({{"MAX_CONCURRENT_JOBS", "1"}});
  const std::string runnerTitle = unique("Runner");
  const std::string runner = postURL(fakeURL("hang", runnerTitle));
  waitStatus(runner, "downloading");
  ASSERT_TRUE(eventually([&] { return qtest::processNamed("fake-hang-" + runnerTitle); }));

  const std::string waitingURL = fakeURL("ok", unique("Waiting"));
  const std::string waiting = postURL(waitingURL);
  EXPECT_EQ(job(waiting)["status"], "queued");

  // A queued job ends without ever starting yt-dlp.
  auto r = cancel(waiting);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  json j = waitStatus(waiting, "cancelled");
  EXPECT_EQ(j["error"], msgFor("en", quorvel::api::kDownloadCancelled));
  EXPECT_EQ(j["progress"], 0);
  EXPECT_TRUE(isLocalTime(j["finished_at"])) << j.dump();
  EXPECT_FALSE(fs::exists(workDir(waiting)));
  EXPECT_EQ(job(runner)["status"], "downloading");

  // The cancelled job gave back no permit it never held: the next job still waits.
  const std::string nextURL = fakeURL("hang", unique("Next"));
  const std::string next = postURL(nextURL);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(job(next)["status"], "queued");
  EXPECT_TRUE(ytdlpRuns(nextURL).empty());

  // A running job's child is killed at once.
  r = cancel(runner, {{"X-App-Language", "de"}});
  EXPECT_EQ(r.status, 200);
  j = waitStatus(runner, "cancelled");
  EXPECT_EQ(j["error"], msgFor("en", quorvel::api::kDownloadCancelled));  // the job's language
  EXPECT_EQ(j["progress"], 5);
  EXPECT_TRUE(eventually([&] { return !qtest::processNamed("fake-hang-" + runnerTitle); },
                         std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(workDir(runner)));

  // The freed permit goes to the next job, never to the cancelled one.
  waitStatus(next, "downloading");
  EXPECT_TRUE(ytdlpRuns(waitingURL).empty()) << qtest::readFile(logPath());
  EXPECT_EQ(job(waiting)["status"], "cancelled");

  // Finished jobs cannot be cancelled again.
  r = cancel(runner);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody("en", quorvel::api::kJobCannotCancel));
}

TEST_F(JobQueue, CancelPathRules) {
  start();
  const std::string done = postURL(fakeURL("ok", "Finished"));
  waitStatus(done, "done");
  struct Case {
    std::string target, lang;
    int status;
    std::string body;
  } const cases[] = {
      {"/api/jobs/" + done, "en", 404, "404 page not found\n"},
      {"/api/jobs/" + done + "/cancel/now", "en", 404, "404 page not found\n"},
      {"/api/jobs/cancel", "en", 404, errorBody("en", quorvel::api::kJobNotFound)},
      {"/api/jobs/0000000000/cancel", "es", 404, errorBody("es", quorvel::api::kJobNotFound)},
      {"/api/jobs/" + done + "/cancel", "en", 400, errorBody("en", quorvel::api::kJobCannotCancel)},
      {"/api/jobs/" + done + "/cancel", "de", 400, errorBody("de", quorvel::api::kJobCannotCancel)},
  };
  for (const Case& c : cases) {
    auto r = app->request("POST", c.target, {{"X-App-Language", c.lang}});
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("content-type"), c.body.starts_with("{") ? "application/json; charset=utf-8"
                                                                : "text/plain; charset=utf-8")
        << c.target;
  }
  EXPECT_EQ(job(done)["status"], "done");
}

// ---- the list ----

TEST_F(JobQueue, ClearHistoryKeepsActiveJobs) {
  start();
  const std::string done = postURL(fakeURL("ok", "Done"));
  const std::string failed = postURL(fakeURL("silent", "Failed"));
  const std::string cancelled = postURL(fakeURL("hang", unique("Cancelled")));
  const std::string active = postURL(fakeURL("hang", unique("Active")));
  waitStatus(done, "done");
  waitStatus(failed, "error");
  waitStatus(cancelled, "downloading");
  cancel(cancelled);
  waitStatus(cancelled, "cancelled");
  waitStatus(active, "downloading");

  for (int round = 0; round < 2; ++round) {  // the second time there is nothing to remove
    auto r = app->request("DELETE", "/api/jobs/completed");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    json list = jobs();
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["id"], active);
    EXPECT_EQ(list[0]["status"], "downloading");
  }
  // Placed files stay.
  EXPECT_EQ(filesIn(app->downloadDir()), std::set<std::string>{"Done.mp4"});
}

TEST_F(JobQueue, ListHoldsTheNewestTwenty) {
  start({{"MAX_CONCURRENT_JOBS", "1"}});
  std::vector<std::string> posted;
  for (int i = 0; i < 25; ++i) {
    posted.push_back(postURL(fakeURL("hang", unique("Many"))));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // distinct creation times
  }
  std::vector<std::string> want(posted.rbegin(), posted.rbegin() + 20);
  std::vector<std::string> got;
  for (const auto& j : jobs()) got.push_back(j["id"]);
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::set<std::string>(posted.begin(), posted.end()).size(), 25u);
}

TEST_F(JobQueue, OneWorkerRunsJobsInOrder) {
  start({{"MAX_CONCURRENT_JOBS", "1"}});
  const std::vector<std::string> titles{"First", "Second", "Third"};
  std::vector<std::string> ids;
  for (const auto& t : titles) ids.push_back(postURL(fakeURL("serial", t)));
  for (const auto& id : ids) waitStatus(id, "done");

  // The runs started in the order of the posts and never overlapped.
  std::vector<std::string> order;
  std::istringstream in(qtest::readFile(logPath()));
  for (std::string line; std::getline(in, line);) {
    for (const auto& t : titles) {
      if (line.starts_with("yt-dlp ") && line.ends_with("/serial/" + t + " ")) order.push_back(t);
    }
  }
  EXPECT_EQ(order, titles);
  for (const auto& t : titles) EXPECT_FALSE(fs::exists(stateDir() + "/" + t + ".overlap")) << t;
}

// ---- threads ----

TEST_F(JobQueue, QueuedJobsHoldNoThread) {
  start({{"MAX_CONCURRENT_JOBS", "1"}});
  const std::string runnerTitle = unique("Runner");
  const std::string runner = postURL(fakeURL("hang", runnerTitle));
  waitStatus(runner, "downloading");

  std::vector<std::string> queued, queuedURLs;
  for (int i = 0; i < 200; ++i) {
    queuedURLs.push_back(fakeURL("ok", unique("Queued")));
    queued.push_back(postURL(queuedURLs.back()));
  }
  const int threads = threadsOf(app->pid());
  EXPECT_GT(threads, 0);
  EXPECT_LT(threads, 30) << "threads with 200 jobs queued";

  // Cancelled while they wait, they end at once, each without a run and a folder.
  for (const auto& id : queued) EXPECT_EQ(cancel(id).status, 200) << id;
  for (const auto& j : jobs()) {
    if (j["id"] != runner) {
      EXPECT_EQ(j["status"], "cancelled") << j.dump();
    }
  }
  for (const auto& id : queued) {
    EXPECT_TRUE(eventually([&] { return !fs::exists(workDir(id)); })) << id;
  }
  // Cleared away, they leave the runner alone in the list.
  EXPECT_EQ(app->request("DELETE", "/api/jobs/completed").status, 200);
  const json left = jobs();
  ASSERT_EQ(left.size(), 1u) << left.dump();
  EXPECT_EQ(left[0]["id"], runner);
  EXPECT_EQ(left[0]["status"], "downloading");

  // The line moves on: a job posted now runs as soon as the runner ends.
  const std::string next = postURL(fakeURL("ok", unique("Next")));
  EXPECT_EQ(job(next)["status"], "queued");
  cancel(runner);
  waitStatus(runner, "cancelled");
  waitStatus(next, "done");
  for (const auto& url : queuedURLs) EXPECT_TRUE(ytdlpRuns(url).empty()) << url;
}

TEST_F(JobQueue, JobWithoutAThreadEndsInErrorAndTheLineMovesOn) {
  start({{"MAX_CONCURRENT_JOBS", "1"}});
  qtest::PidsLimit limit(app->pid());
  if (!limit.usable()) GTEST_SKIP() << "no pids cgroup can be made here";
  const std::string runner = postURL(fakeURL("hang", unique("Runner")));
  waitStatus(runner, "downloading");

  // From here the application can make no thread and no process. Requests are served by
  // the handler thread that is already there (one that is busy for a moment gives 503).
  ASSERT_TRUE(limit.set("1"));
  auto request = [&](const std::string& method, const std::string& target,
                     const std::string& body = "") {
    qtest::HttpResult r;
    for (int i = 0; i < 50; ++i) {
      r = app->request(method, target, {}, body);
      if (r.status != 503) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return r;
  };
  std::vector<std::string> starved, starvedURLs;
  for (int i = 0; i < 2; ++i) {
    starvedURLs.push_back(fakeURL("ok", unique("Starved")));
    auto r = request("POST", "/api/download", json{{"url", starvedURLs.back()}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    starved.push_back(json::parse(r.body)["job_id"]);
    EXPECT_EQ(job(starved.back())["status"], "queued");
  }

  // The runner ends; each waiting job gets the permit in turn, cannot start, and gives it
  // back to the next.
  EXPECT_EQ(request("POST", "/api/jobs/" + runner + "/cancel").status, 200);
  waitStatus(runner, "cancelled");
  for (std::size_t i = 0; i < starved.size(); ++i) {
    json j = waitStatus(starved[i], "error");
    EXPECT_EQ(j["error"], "cannot start a thread for the job: Resource temporarily unavailable");
    EXPECT_TRUE(isLocalTime(j["finished_at"])) << j.dump();
    EXPECT_FALSE(fs::exists(workDir(starved[i])));
    EXPECT_TRUE(ytdlpRuns(starvedURLs[i]).empty());
  }
  EXPECT_TRUE(app->running());

  // With threads to be had again, the next job runs.
  ASSERT_TRUE(limit.set("max"));
  const std::string next = postURL(fakeURL("ok", unique("Next")));
  waitStatus(next, "done");
}

}  // namespace
