// Retrying a failed or cancelled job against the running application (see
// jobs_fixture.h).
#include <latch>

#include "api/jobs_fixture.h"

namespace {

class Retry : public Jobs {
 protected:
  qtest::HttpResult retry(const std::string& id, const std::string& lang = "en") const {
    return app->request("POST", "/api/jobs/" + id + "/retry", {{"X-App-Language", lang}});
  }
  // The new job's id, or "" (with a failure) when the retry was refused.
  std::string retried(const std::string& id, const std::string& lang = "en") const {
    auto r = retry(id, lang);
    auto doc = json::parse(r.body, nullptr, false);
    if (r.status != 200 || !doc.is_object() || !doc["job_id"].is_string()) {
      ADD_FAILURE() << "retry of " << id << " -> " << r.status << " " << r.body;
      return "";
    }
    EXPECT_EQ(keysOf(doc), std::vector<std::string>{"job_id"});
    return doc["job_id"];
  }
  std::vector<std::string> listedIDs() const {
    std::vector<std::string> ids;
    for (const auto& j : jobs()) ids.push_back(j["id"]);
    return ids;
  }
};

TEST_F(Retry, AFailedJobRunsItsRequestAgainAsANewJob) {
  start();
  const std::string title = unique("Flaky");
  const std::string url = fakeURL("fail-once", title);
  // Every member away from its default, the custom User-Agent included.
  const json body = {{"url", url},
                     {"filename", "My Clip"},
                     {"mode", "audio"},
                     {"compression", "light"},
                     {"mp3_bitrate", "320k"},
                     {"cookie_profile", "default"},
                     {"user_agent_profile", "custom"},
                     {"user_agent", "My Agent/1.0"},
                     {"normalize_audio", true}};
  const std::string old = post(body, {{"X-App-Language", "pl"}});
  const json failed = waitStatus(old, "error");
  EXPECT_EQ(failed["error"],
            "ERROR: [generic] Unable to download webpage: HTTP Error 503: Service Unavailable");

  const std::string id = retried(old, "de");
  ASSERT_FALSE(id.empty());
  EXPECT_NE(id, old);
  EXPECT_EQ(listedIDs(), std::vector<std::string>{id});

  const json done = waitStatus(id, "done");
  for (const char* key : {"url", "mode", "compression", "normalize_audio", "mp3_bitrate",
                          "cookie_profile", "user_agent_profile"}) {
    EXPECT_EQ(done[key], failed[key]) << key;
  }
  EXPECT_EQ(done["filename"], "My_Clip.mp3");  // the requested file name
  EXPECT_EQ(filesIn(app->downloadDir()), std::set<std::string>{"My_Clip.mp3"});
  EXPECT_TRUE(isLocalTime(done["created_at"])) << done.dump();
  EXPECT_GE(done["created_at"], failed["created_at"]);
  EXPECT_FALSE(fs::exists(workDir(id)));
  // yt-dlp ran again as at first, only in the new job's working folder.
  const auto runs = ytdlpRuns(url);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].find("My\\ Agent/1.0"), std::string::npos) << runs[0];
  EXPECT_EQ(std::regex_replace(runs[0], std::regex("/" + old + "/"), "/" + id + "/"), runs[1]);
}

// The job's own settings were changed by the compatibility fallback; the retry starts
// from what the user asked for.
TEST_F(Retry, StartsFromTheRequestNotFromTheFallback) {
  start();
  const std::string url = fakeURL("extractor", unique("Changed"));
  const std::string old =
      post({{"url", url}, {"compression", "medium"}, {"user_agent_profile", "chrome_windows"}});
  json j = waitStatus(old, "error");
  EXPECT_EQ(j["mode"], "mp4");
  EXPECT_EQ(j["user_agent_profile"], "default");
  ASSERT_EQ(ytdlpRuns(url).size(), 2u);

  const std::string id = retried(old);
  j = waitStatus(id, "error");
  EXPECT_EQ(j["mode"], "mp4");
  const auto runs = ytdlpRuns(url);
  ASSERT_EQ(runs.size(), 4u);
  const std::regex oldDir("/" + old + "/");
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(std::regex_replace(runs[i], oldDir, "/" + id + "/"), runs[i + 2]) << i;
  }
}

TEST_F(Retry, ACancelledJobRunsAgainInTheRetrysLanguage) {
  start();
  const std::string url = fakeURL("hang", unique("Again"));
  const std::string old = post({{"url", url}, {"mode", "mp4"}, {"compression", "high"}});
  waitStatus(old, "downloading");
  ASSERT_EQ(cancel(old).status, 200);
  EXPECT_EQ(waitStatus(old, "cancelled")["error"], msgFor("en", quorvel::api::kDownloadCancelled));

  const std::string id = retried(old, "es");
  ASSERT_FALSE(id.empty());
  const json j = waitStatus(id, "downloading");
  EXPECT_EQ(j["mode"], "mp4");
  EXPECT_EQ(j["compression"], "high");
  EXPECT_TRUE(job(old).is_null());
  EXPECT_EQ(ytdlpRuns(url).size(), 2u);

  // The new job speaks the retry's language, and can itself be retried once cancelled.
  ASSERT_EQ(cancel(id).status, 200);
  EXPECT_EQ(waitStatus(id, "cancelled")["error"], msgFor("es", quorvel::api::kDownloadCancelled));
  const std::string third = retried(id);
  EXPECT_EQ(listedIDs(), std::vector<std::string>{third});
}

TEST_F(Retry, RefusalsChangeNothing) {
  // One worker: the running job keeps the next one queued.
  start({{"MAX_CONCURRENT_JOBS", "1"}});
  const std::string doneURL = fakeURL("ok", unique("Done"));
  const std::string done = postURL(doneURL);
  waitStatus(done, "done");
  const std::string running = postURL(fakeURL("hang", unique("Running")));
  waitStatus(running, "downloading");
  const std::string queued = postURL(fakeURL("ok", unique("Queued")));
  const json before = jobs();

  struct Case {
    std::string method, target, lang;
    int status;
    std::string body;
  } const cases[] = {
      {"POST", "/api/jobs/" + queued + "/retry", "en", 409,
       errorBody("en", quorvel::api::kJobNotRetryable)},
      {"POST", "/api/jobs/" + running + "/retry", "pl", 409,
       errorBody("pl", quorvel::api::kJobNotRetryable)},
      {"POST", "/api/jobs/" + done + "/retry", "de", 409,
       errorBody("de", quorvel::api::kJobNotRetryable)},
      {"POST", "/api/jobs/0000000000/retry", "es", 404,
       errorBody("es", quorvel::api::kJobNotFound)},
      // The word itself taken for an id, as the cancel action does.
      {"POST", "/api/jobs/retry", "en", 404, errorBody("en", quorvel::api::kJobNotFound)},
      {"POST", "/api/jobs/" + done + "/retry/now", "en", 404, "404 page not found\n"},
      {"GET", "/api/jobs/" + done + "/retry", "en", 405, "Method not allowed\n"},
      {"PUT", "/api/jobs/" + done + "/retry", "en", 405, "Method not allowed\n"},
  };
  for (const Case& c : cases) {
    auto r = app->request(c.method, c.target, {{"X-App-Language", c.lang}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // Nothing changed: the running job stays at its one progress line.
  EXPECT_EQ(jobs().dump(), before.dump());
  EXPECT_EQ(ytdlpRuns(doneURL).size(), 1u);
}

TEST_F(Retry, RetriesAtTheSameTimeMakeOneJob) {
  // Many files make the storage check (one at a time, under its lock) slow, so that the
  // racers have all found the failed job before the first of them takes it over.
  start({{"MAX_DOWNLOAD_SIZE_MB", "1024"}});
  for (int i = 0; i < 5000; ++i) {
    qtest::writeFile(app->downloadDir() + "/file" + std::to_string(i) + ".mp4", "");
  }
  const std::string url = fakeURL("silent", unique("Race"));
  const std::string old = postURL(url);
  waitStatus(old, "error");

  constexpr int kRacers = 8;
  std::latch ready(kRacers);
  std::vector<qtest::HttpResult> answers(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] {
      ready.arrive_and_wait();
      answers[i] = retry(old);
    });
  }
  for (auto& t : racers) t.join();

  std::vector<std::string> made;
  for (const auto& r : answers) {
    if (r.status == 200) {
      made.push_back(json::parse(r.body)["job_id"]);
    } else {
      EXPECT_EQ(r.status, 404) << r.body;
      EXPECT_EQ(r.body, errorBody("en", quorvel::api::kJobNotFound));
    }
  }
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(listedIDs(), made);
  waitStatus(made[0], "error");
  EXPECT_EQ(ytdlpRuns(url).size(), 2u);
}

TEST_F(Retry, ARetryRefusedForStorageKeepsTheOldJob) {
  start({{"MAX_DOWNLOAD_SIZE_MB", "1"}});
  const std::string title = unique("Full");
  const std::string url = fakeURL("fail-once", title);
  const json body = {{"url", url}, {"mode", "mp4"}};
  const std::string old = post(body);
  const json failed = waitStatus(old, "error");

  const std::string full = app->downloadDir() + "/full.bin";
  qtest::writeFile(full, std::string(1 << 20, 'x'));
  auto refused = retry(old, "pl");
  EXPECT_EQ(refused.status, 507);
  const std::string text = msgFor("pl", quorvel::api::kStorageLimitReached);
  EXPECT_TRUE(json::parse(refused.body, nullptr, false)["error"].get<std::string>().starts_with(
      text.substr(0, text.find("%s"))))
      << refused.body;
  // Answered as the same download posted anew would be.
  auto direct = app->request("POST", "/api/download", {{"X-App-Language", "pl"}}, body.dump());
  EXPECT_EQ(direct.status, 507);
  EXPECT_EQ(refused.body, direct.body);
  EXPECT_EQ(jobs().dump(), json::array({failed}).dump());
  EXPECT_EQ(ytdlpRuns(url).size(), 1u);

  // With room again the same job is retried.
  fs::remove(full);
  const std::string id = retried(old);
  EXPECT_EQ(waitStatus(id, "done")["filename"], title + ".mp4");
  EXPECT_TRUE(job(old).is_null());
}

}  // namespace
