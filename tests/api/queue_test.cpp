// Pausing, resuming and reordering jobs, and the preferences (proxy, speed limit, jobs
// at once) against the running application (see jobs_fixture.h).
#include <signal.h>
#include <sys/wait.h>

#include "api/jobs_fixture.h"
#include "e2e/e2e_util.h"

namespace {

using namespace quorvel::api;

class Queue : public Jobs {
 protected:
  qtest::HttpResult action(const std::string& id, const std::string& what,
                           std::map<std::string, std::string> headers = {}) {
    return app->request("POST", "/api/jobs/" + id + "/" + what, headers);
  }
  std::string detailStatus(const std::string& id) {
    const json d = jobDetails();
    return d.contains(id) ? d[id]["status"].get<std::string>() : "";
  }
  bool waitDetail(const std::string& id, const std::string& status) {
    return eventually([&] { return detailStatus(id) == status; });
  }
  qtest::HttpResult prefs(const json& body, std::map<std::string, std::string> headers = {}) {
    return app->request("POST", "/api/preferences", headers, body.dump());
  }
  // The preferences file somewhere in the home folder, "" when there is none.
  std::string preferencesFile() const {
    for (const auto& e : fs::recursive_directory_iterator(app->home())) {
      if (e.path().filename() == "preferences.json") return e.path().string();
    }
    return "";
  }
  json prefsNow() { return json::parse(app->request("GET", "/api/preferences").body); }
};

// Pause stops yt-dlp and keeps the folder with the partial file; the job holds no slot,
// shows "paused" in its details and "queued" in the documented list; resume runs yt-dlp
// again with the same arguments, and it goes on from the partial file.
TEST_F(Queue, PauseKeepsThePartialFileAndResumeGoesOnFromIt) {
  start({{"MAX_CONCURRENT_JOBS", "1"}});
  const std::string title = unique("Half");
  const std::string url = fakeURL("partial", title);
  const std::string id = postURL(url);
  waitStatus(id, "downloading");
  ASSERT_TRUE(eventually([&] { return qtest::processNamed("fake-partial-" + title); }));

  // A second job waits for the one slot.
  const std::string nextURL = fakeURL("ok", unique("Next"));
  const std::string next = postURL(nextURL);
  EXPECT_EQ(job(next)["status"], "queued");

  auto r = action(id, "pause");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  ASSERT_TRUE(waitDetail(id, "paused")) << jobDetails().dump();
  EXPECT_TRUE(eventually([&] { return !qtest::processNamed("fake-partial-" + title); }));
  EXPECT_EQ(job(id)["status"], "queued");  // the documented list knows no "paused"
  EXPECT_EQ(job(id)["progress"], 40);
  EXPECT_TRUE(fs::exists(workDir(id) + "/" + title + ".mp4.part"));

  // Its slot went to the waiting job.
  waitStatus(next, "done");

  // Paused twice, or resumed while running: refused.
  r = action(id, "pause", {{"X-App-Language", "de"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, errorBody("de", kJobCannotPause));

  r = action(id, "resume");
  EXPECT_EQ(r.status, 200) << r.body;
  waitStatus(id, "done");
  EXPECT_TRUE(fs::exists(stateDir() + "/" + title + ".resumed"));
  EXPECT_FALSE(fs::exists(workDir(id)));
  const std::vector<std::string> runs = ytdlpRuns(url);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], runs[1]);  // the same arguments
  EXPECT_TRUE(fs::exists(app->downloadDir() + "/" + title + ".mp4"));
}

// Which statuses may be paused and resumed, and what the refusals say.
TEST_F(Queue, PauseAndResumeInEveryStatus) {
  start({{"MAX_CONCURRENT_JOBS", "1"}});
  // processing: ffmpeg converts the WebM download and waits for a marker.
  const std::string heldTitle = unique("gated");
  const std::string held = postURL(fakeURL("webm", heldTitle));
  waitStatus(held, "processing");
  auto r = action(held, "pause", {{"X-App-Language", "pl"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, errorBody("pl", kJobPauseProcessing));
  r = action(held, "resume");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, errorBody("en", kJobCannotResume));
  mark(heldTitle + ".webm.go");
  waitStatus(held, "done");

  // done, and a job that does not exist.
  r = action(held, "pause");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, errorBody("en", kJobCannotPause));
  r = action(held, "resume");
  EXPECT_EQ(r.status, 409);
  r = action("4242424242", "pause");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, errorBody("en", kJobNotFound));
  r = action("4242424242", "resume", {{"X-App-Language", "es"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, errorBody("es", kJobNotFound));

  // queued: leaves the line at once, holding nothing; cancelled while paused it ends
  // cancelled, its folder gone.
  const std::string runnerTitle = unique("Runner");
  const std::string runner = postURL(fakeURL("hang", runnerTitle));
  waitStatus(runner, "downloading");
  const std::string waitingURL = fakeURL("ok", unique("Waiting"));
  const std::string waiting = postURL(waitingURL);
  r = action(waiting, "pause");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(detailStatus(waiting), "paused");
  EXPECT_TRUE(fs::exists(workDir(waiting)));
  r = cancel(waiting);
  EXPECT_EQ(r.status, 200);
  json j = waitStatus(waiting, "cancelled");
  EXPECT_EQ(j["error"], msgFor("en", kDownloadCancelled));
  EXPECT_FALSE(fs::exists(workDir(waiting)));
  EXPECT_TRUE(ytdlpRuns(waitingURL).empty());

  // cancelling and cancelled: refused.
  ASSERT_EQ(cancel(runner).status, 200);
  r = action(runner, "pause");
  EXPECT_EQ(r.status, 409);
  waitStatus(runner, "cancelled");
  r = action(runner, "resume");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, errorBody("en", kJobCannotResume));

  // The documented cancel still answers its own paths as before.
  EXPECT_EQ(app->request("POST", "/api/jobs/" + runner).body, "404 page not found\n");
  EXPECT_EQ(app->request("GET", "/api/jobs/" + runner + "/pause").status, 405);
}

// Paused jobs hold no slot; resumed ones queue again behind the others; a queued job
// moved to the front goes next.
TEST_F(Queue, SlotsAndTheFrontOfTheQueue) {
  start({{"MAX_CONCURRENT_JOBS", "1"}});
  const std::string a = postURL(fakeURL("hang", unique("A")));
  waitStatus(a, "downloading");
  const std::string bURL = fakeURL("hang", unique("B"));
  const std::string cURL = fakeURL("hang", unique("C"));
  const std::string b = postURL(bURL);
  const std::string c = postURL(cURL);

  auto r = action(c, "front");
  EXPECT_EQ(r.status, 200) << r.body;
  r = action(a, "front");  // not waiting
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, errorBody("en", kJobNotQueued));
  EXPECT_EQ(action("4242424242", "front").status, 404);

  ASSERT_EQ(action(a, "pause").status, 200);
  ASSERT_TRUE(waitDetail(a, "paused"));
  waitStatus(c, "downloading");  // moved ahead of b
  EXPECT_EQ(job(b)["status"], "queued");
  EXPECT_TRUE(ytdlpRuns(bURL).empty());

  // Resumed, a waits behind b.
  ASSERT_EQ(action(a, "resume").status, 200);
  EXPECT_EQ(detailStatus(a), "queued");
  ASSERT_EQ(cancel(c).status, 200);
  waitStatus(b, "downloading");
  EXPECT_EQ(job(a)["status"], "queued");
}

TEST_F(Queue, ConcurrencyChangesAtRunTime) {
  start({{"MAX_CONCURRENT_JOBS", "1"}});
  EXPECT_EQ(prefsNow()["max_concurrent_jobs"], 1);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(postURL(fakeURL("hang", unique("Many"))));
  waitStatus(ids[0], "downloading");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(job(ids[2])["status"], "queued");

  auto r = prefs({{"max_concurrent_jobs", 3}});
  EXPECT_EQ(r.status, 200) << r.body;
  waitStatus(ids[1], "downloading");
  waitStatus(ids[2], "downloading");

  // Back to the default: running jobs go on, the next waits.
  r = prefs({{"max_concurrent_jobs", nullptr}});
  EXPECT_EQ(json::parse(r.body)["max_concurrent_jobs"], 1);
  const std::string later = postURL(fakeURL("ok", unique("Later")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(job(later)["status"], "queued");
}

TEST_F(Queue, PreferencesAreCheckedAndKept) {
  start();
  EXPECT_EQ(app->request("GET", "/api/preferences").body,
            "{\"proxy\":\"\",\"rate_limit\":\"\",\"max_concurrent_jobs\":2}\n");
  struct Case {
    json body;
    int status;
    std::string_view key;
  };
  const std::vector<Case> refused{
      {json::array(), 400, kInvalidPreferences},
      {{{"proxy", 5}}, 400, kInvalidPreferences},
      {{{"max_concurrent_jobs", "3"}}, 400, kInvalidPreferences},
      {{{"proxy", "ftp://127.0.0.1:21"}}, 400, kInvalidProxy},
      {{{"proxy", "http:"}}, 400, kInvalidProxy},
      {{{"proxy", "127.0.0.1:8080"}}, 400, kInvalidProxy},
      {{{"proxy", "http://127.0.0.1:8080/path"}}, 400, kInvalidProxy},
      {{{"proxy", "http://127.0 .0.1:8080"}}, 400, kInvalidProxy},
      {{{"rate_limit", "fast"}}, 400, kInvalidRateLimit},
      {{{"rate_limit", "0"}}, 400, kInvalidRateLimit},
      {{{"rate_limit", "5T"}}, 400, kInvalidRateLimit},
      {{{"rate_limit", "-1M"}}, 400, kInvalidRateLimit},
      {{{"max_concurrent_jobs", 0}}, 400, kInvalidMaxConcurrentJobs},
      {{{"max_concurrent_jobs", 9}}, 400, kInvalidMaxConcurrentJobs},
      {{{"max_concurrent_jobs", -1}}, 400, kInvalidMaxConcurrentJobs},
      {{{"max_concurrent_jobs", 1e10}}, 400, kInvalidPreferences},
  };
  for (const Case& c : refused) {
    auto r = prefs(c.body, {{"X-App-Language", "de"}});
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.body, errorBody("de", c.key)) << c.body.dump();
  }
  EXPECT_EQ(preferencesFile(), "");  // nothing was stored

  // A POST changes only what it carries.
  auto r = prefs({{"proxy", " socks5://127.0.0.1:1080 "}, {"rate_limit", "1.5M"}});
  EXPECT_EQ(r.body,
            "{\"proxy\":\"socks5://127.0.0.1:1080\",\"rate_limit\":\"1.5M\","
            "\"max_concurrent_jobs\":2}\n");
  r = prefs({{"max_concurrent_jobs", 4}});
  EXPECT_EQ(r.body,
            "{\"proxy\":\"socks5://127.0.0.1:1080\",\"rate_limit\":\"1.5M\","
            "\"max_concurrent_jobs\":4}\n");
  r = prefs({{"rate_limit", ""}});
  EXPECT_EQ(json::parse(r.body)["rate_limit"], "");
  const std::string file = preferencesFile();
  ASSERT_NE(file, "");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_read, fs::perms::none);

  // Kept across a restart.
  app->kill();
  app = std::make_unique<App>(*app, std::map<std::string, std::string>{});
  ASSERT_TRUE(app->started()) << app->log();
  EXPECT_EQ(app->request("GET", "/api/preferences").body,
            "{\"proxy\":\"socks5://127.0.0.1:1080\",\"rate_limit\":\"\","
            "\"max_concurrent_jobs\":4}\n");
}

// The proxy and the speed limit reach yt-dlp, each one argument after its option; the
// proxy's password shows in no answer, no failure text and no log line.
TEST_F(Queue, TheProxyReachesYtdlpAndItsPasswordStaysHidden) {
  start();
  const std::string proxy = "http://alice:s3cr%40t@127.0.0.1:3128";
  auto r = prefs({{"proxy", proxy}, {"rate_limit", "500K"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["proxy"], "http://alice:***@127.0.0.1:3128");
  EXPECT_EQ(json::parse(app->request("GET", "/api/preferences").body)["proxy"],
            "http://alice:***@127.0.0.1:3128");
  // Sent back masked, the stored password stays.
  r = prefs({{"proxy", "http://alice:***@127.0.0.1:3128"}});
  EXPECT_EQ(r.status, 200);

  const std::string okURL = fakeURL("ok", unique("Proxied"));
  waitStatus(postURL(okURL), "done");
  const std::vector<std::string> runs = ytdlpRuns(okURL);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].find(" --proxy http://alice:s3cr%40t@127.0.0.1:3128 "), std::string::npos)
      << runs[0];
  EXPECT_NE(runs[0].find(" --limit-rate 500K "), std::string::npos) << runs[0];
  EXPECT_NE(runs[0].find(" -- " + okURL), std::string::npos) << runs[0];

  // The probe takes the proxy too (and no speed limit).
  const std::string probeURL = fakeURL("probe", unique("Probed"));
  ASSERT_EQ(app->request("GET", "/api/probe?url=" + probeURL).status, 200);
  const std::vector<std::string> probes = ytdlpRuns(probeURL);
  ASSERT_FALSE(probes.empty());
  EXPECT_NE(probes[0].find(" --proxy http://alice:s3cr%40t@127.0.0.1:3128 "), std::string::npos);
  EXPECT_EQ(probes[0].find("--limit-rate"), std::string::npos);

  // A failure that echoes the proxy.
  const std::string failed = postURL(fakeURL("proxy-fail", unique("Echo")));
  waitStatus(failed, "error");
  std::string everything = app->request("GET", "/api/jobs").body +
                           app->request("GET", "/api/jobs/details").body +
                           app->request("GET", "/api/preferences").body;
  EXPECT_NE(everything.find("alice:***@127.0.0.1:3128"), std::string::npos) << everything;
  everything += app->log();
  for (const char* secret : {"s3cr%40t", "s3cr@t"}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret << "\n" << everything;
  }
}

// The tool update's transfers go through the proxy, with its credentials, and its
// password stays out of the update's failure and the log. The releases' address is a
// port where nothing listens: only the proxy (a stand-in that answers 404 itself) can
// have been asked.
TEST_F(Queue, TheToolUpdateGoesThroughTheProxy) {
  TempDir scratch;
  const std::string proxyLog = scratch.path + "/proxy.log";
  int proxyPort = 0;
  const pid_t proxyPid = e2e::startLocalServer(
      [&](int p) {
        return std::vector<std::string>{"python3", qtest::fixturesDir() + "/proxy/proxy.py",
                                        std::to_string(p), proxyLog};
      },
      proxyPort);
  ASSERT_GT(proxyPid, 0) << "no proxy stand-in on 127.0.0.1";
  const int nowhere = e2e::freePort();
  const std::string releases = "http://127.0.0.1:" + std::to_string(nowhere) + "/releases";
  start({{"TOOLS_AUTO_UPDATE", "off"},
         {"QUORVEL_YTDLP_RELEASES", releases},
         {"QUORVEL_DENO_RELEASES", releases}});
  auto r = prefs({{"proxy", "http://bob:pa55@127.0.0.1:" + std::to_string(proxyPort)}});
  ASSERT_EQ(r.status, 200) << r.body;

  r = app->request("POST", "/api/tools/update");
  EXPECT_EQ(r.status, 202) << r.body;
  json update;
  EXPECT_TRUE(eventually([&] {
    update = json::parse(app->request("GET", "/api/tools").body, nullptr, false)["update"];
    return update.is_object() && update["status"] == "failed";
  })) << update.dump();

  // Asked for something under the releases' address, the credentials given as Basic.
  const std::string asked = qtest::readFile(proxyLog);
  EXPECT_NE(asked.find("GET " + releases + "/"), std::string::npos) << asked;
  EXPECT_NE(asked.find(" Basic Ym9iOnBhNTU=\n"), std::string::npos) << asked;
  const std::string shown = app->request("GET", "/api/tools").body + app->log();
  EXPECT_EQ(shown.find("pa55"), std::string::npos) << shown;

  ::kill(proxyPid, SIGTERM);
  ::waitpid(proxyPid, nullptr, 0);
}

}  // namespace
