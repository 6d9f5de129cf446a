// Failures that lead to a fix: each failure's cause and action in the job details, the
// retry's choices, and the yt-dlp update that follows a site change, against a local
// release server that offers a newer stand-in (see jobs_fixture.h).
#include <signal.h>
#include <sys/wait.h>

#include "api/jobs_fixture.h"
#include "e2e/e2e_util.h"

namespace {

using namespace quorvel::msg;

class Causes : public Jobs {
 protected:
  // Gives null for a job without details. The check comes first because operator[] on a const json
  // must not be used with a key that is absent.
  json detailsOf(const std::string& id) const {
    const json all = jobDetails();
    return all.contains(id) ? all[id] : json(nullptr);
  }
  qtest::HttpResult retry(const std::string& id, const std::string& body,
                          const std::string& lang = "en") const {
    return app->request("POST", "/api/jobs/" + id + "/retry", {{"X-App-Language", lang}}, body);
  }
  std::string retriedID(const qtest::HttpResult& r) const {
    // Parsing without exceptions turns a broken body into a value that is no object, so it ends in
    // the failure below. As doc is not const, a missing job_id reads as null instead of being
    // undefined behaviour. Callers get "" on failure and have to stop on it themselves.
    auto doc = json::parse(r.body, nullptr, false);
    if (r.status != 200 || !doc.is_object() || !doc["job_id"].is_string()) {
      ADD_FAILURE() << r.status << " " << r.body;
      return "";
    }
    return doc["job_id"];
  }
};

TEST_F(Causes, EachFailureTellsItsCauseAndAction) {
  start();
  struct Case {
    const char* kind;  // the stand-in's failure (fixtures/api-tools/yt-dlp, scenario "fail")
    const char* cause;
    const char* action;  // "" for none
    std::string_view key;
  } cases[] = {
      {"address", "address", "edit_address", kCauseAddress},
      {"site", "site_changed", "update_retry", kCauseSiteChanged},
      {"signin", "sign_in", "browser_cookies", kCauseSignIn},
      {"geo", "geo", "", kCauseGeo},
      {"format", "format", "retry_best", kCauseFormat},
      {"network", "network", "retry", kCauseNetwork},
      {"disk", "disk_full", "open_files", kCauseDiskFull},
      {"ffmpeg", "ffmpeg", "details", kCauseFFmpeg},
      {"unknown", "other", "details", kCauseOther},
  };
  // The pointers stay valid because the cases array outlives this list and is not changed.
  std::vector<std::pair<std::string, const Case*>> posted;
  for (const Case& c : cases) {
    posted.emplace_back(post({{"url", fakeURL("fail", std::string(c.kind) + "-" + unique("x"))}},
                             {{"X-App-Language", "es"}}),
                        &c);
  }
  for (const auto& [id, c] : posted) {
    const json listed = waitStatus(id, "error");
    const json d = detailsOf(id);
    ASSERT_TRUE(d.is_object()) << c->kind;
    const json& f = d["failure"];
    EXPECT_EQ(f["cause"], c->cause) << c->kind;
    EXPECT_EQ(f["text"], msgFor("es", c->key)) << c->kind;
    // An empty action means that the member has to be absent, not that it is an empty string.
    if (*c->action) {
      EXPECT_EQ(f["action"], c->action) << c->kind;
    } else {
      EXPECT_FALSE(f.contains("action")) << c->kind << f.dump();
    }
    // The tool's own words stay behind the sentence, in full.
    EXPECT_TRUE(f["details"].get<std::string>().starts_with("ERROR: ") ||
                f["details"].get<std::string>().starts_with("WARNING: "))
        << f.dump();
    // The job list's error is what it always was.
    EXPECT_FALSE(listed["error"].get<std::string>().empty());
    // The cause belongs to the job details alone and must not leak into the job list.
    EXPECT_FALSE(listed.contains("failure"));
  }
  // The 404 keeps yt-dlp's whole text behind "Details"; the list shows it as before.
  const json address = job(posted[0].first);
  // posted[0] is the "address" case, so the order of the cases array matters here.
  EXPECT_NE(address["error"].get<std::string>().find("HTTP Error 404"), std::string::npos);
  EXPECT_EQ(detailsOf(posted[0].first)["failure"]["details"], address["error"]);
}

TEST_F(Causes, RateLimitNamesTheTimeAndCancelledHasNoAction) {
  start();
  const std::string limited = postURL(fakeURL("fail", "ratelimit-" + unique("r")));
  const json j = waitStatus(limited, "error");
  EXPECT_EQ(j["error"], msgFor("en", kYTBlocked));  // the classified text, unchanged
  const json f = detailsOf(limited)["failure"];
  EXPECT_EQ(f["cause"], "rate_limited");
  EXPECT_EQ(f["action"], "retry_later");
  // This has to be fatal, as reading a null as a string on the next line would throw.
  ASSERT_TRUE(f["retry_at"].is_string()) << f.dump();
  // regex_match covers the whole string, so "09:05" passes while "9:05" or a time with seconds
  // does not.
  EXPECT_TRUE(std::regex_match(f["retry_at"].get<std::string>(), std::regex(R"(\d\d:\d\d)")));
  EXPECT_NE(f["text"].get<std::string>().find(f["retry_at"].get<std::string>()), std::string::npos);
  EXPECT_NE(f["details"].get<std::string>().find("HTTP Error 429"), std::string::npos);

  const std::string title = unique("Held");
  // The "hang" download does not finish by itself, and waiting for "downloading" makes sure that
  // the cancel meets a running job.
  const std::string held = postURL(fakeURL("hang", title));
  waitStatus(held, "downloading");
  ASSERT_EQ(cancel(held).status, 200);
  waitStatus(held, "cancelled");
  const json c = detailsOf(held)["failure"];
  EXPECT_EQ(c["cause"], "cancelled");
  EXPECT_FALSE(c.contains("action"));
  EXPECT_EQ(c["text"], msgFor("en", kCauseCancelled));
}

TEST_F(Causes, RetryWithTheBestFormatOrOtherCookies) {
  start();
  const std::string url = fakeURL("fail", "format-" + unique("f"));
  const std::string old = post({{"url", url}, {"mode", "mp4"}, {"max_height", 720}});
  waitStatus(old, "error");
  const std::string id = retriedID(retry(old, R"({"best": true})"));
  ASSERT_FALSE(id.empty());
  const json j = waitStatus(id, "error");
  EXPECT_EQ(j["mode"], "best");
  EXPECT_FALSE(detailsOf(id).contains("choices")) << detailsOf(id).dump();  // no max_height
  const auto runs = ytdlpRuns(url);
  // Fatal, because both runs are indexed below.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].find("720"), std::string::npos) << runs[0];
  EXPECT_EQ(runs[1].find("720"), std::string::npos) << runs[1];

  // An audio format of its own goes with "best" too: it is refused outside audio mode.
  const std::string audio = post({{"url", fakeURL("fail", "format-" + unique("a"))},
                                  {"mode", "audio"},
                                  {"audio_format", "original"}});
  waitStatus(audio, "error");
  const std::string best = retriedID(retry(audio, R"({"best": true})"));
  ASSERT_FALSE(best.empty());
  waitStatus(best, "error");
  EXPECT_FALSE(detailsOf(best).contains("choices")) << detailsOf(best).dump();

  // Another cookies profile, checked as a download's is.
  const std::string other = retriedID(retry(id, R"({"cookie_profile": "none"})"));
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(waitStatus(other, "error")["cookie_profile"], "none");
  // The refusal uses the language of the retry request, not that of the job.
  auto refused = retry(other, R"({"cookie_profile": "browser:netscape"})", "de");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, errorBody("de", kInvalidCookieBrowser));
  EXPECT_TRUE(job(other).is_object());  // a refused retry leaves the old job in place
}

TEST_F(Causes, RetryBodiesThatCannotBeRead) {
  start();
  const std::string old = postURL(fakeURL("fail", "network-" + unique("n")));
  waitStatus(old, "error");
  // An array, three members of the wrong type and text that is no JSON all get the same refusal.
  // None of them may use up the old job, since the last retry below still needs it.
  for (const char* body : {R"([1])", R"({"best": "yes"})", R"({"update_tools": 1})",
                           R"({"cookie_profile": 3})", "{not json"}) {
    auto r = retry(old, body, "pl");
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, errorBody("pl", kInvalidRetryChoices)) << body;
  }
  // An empty body, null and unknown members retry as before.
  const std::string id = retriedID(retry(old, R"({"something": 1, "best": null})"));
  EXPECT_FALSE(id.empty());
}

// A local release server with a newer stand-in yt-dlp, which reads the "changed" site.
class SiteChange : public Causes {
 protected:
  // One release folder and one server serve the whole suite. The order is fixed: the version is
  // changed first, then the checksum is taken over the changed file, then the list is signed. A
  // later change to the file or the list would no longer match its checksum or signature. A fatal
  // failure on the way leaves serverPid at 0.
  static void SetUpTestSuite() {
    root = new TempDir;
    const std::string dir = root->path + "/newer";
    fs::create_directories(dir);
    const std::string standIn = qtest::readFile(qtest::fixturesDir() + "/api-tools/yt-dlp");
    const std::string oldLine = "version=2023.03.04\n";
    std::string newer = standIn;
    // The fixture has to contain exactly this version line. If find gave npos, replace would throw
    // std::out_of_range and the suite would not start.
    newer.replace(newer.find(oldLine), oldLine.size(), "version=2026.12.10\n");
    qtest::writeFile(dir + "/yt-dlp_linux", newer);
    // Running sha256sum inside the folder puts the bare name "yt-dlp_linux" into the list, the
    // same name that the tests pass as the asset.
    ASSERT_EQ(
        e2e::runTool({"sh", "-c", "cd '" + dir + "' && sha256sum yt-dlp_linux > SHA2-256SUMS"}), 0);
    // Signed as the real releases are, with a key of the test's own.
    ASSERT_EQ(e2e::runTool(
                  {qtest::fixturesDir() + "/releases/sign_release.sh", root->path + "/keys", dir}),
              0);
    // The server's root is the folder above "newer", which is why the release address ends in
    // "/newer".
    serverPid = e2e::startLocalServer(
        [](int p) {
          return std::vector<std::string>{"python3", qtest::fixturesDir() + "/releases/serve.py",
                                          root->path, std::to_string(p),
                                          root->path + "/requests.log"};
        },
        port);
  }
  static void TearDownTestSuite() {
    // The check matters because kill with 0 or -1 would signal the whole process group or every
    // process within reach. The server is stopped and reaped before the folder it serves is
    // removed.
    if (serverPid > 0) {
      ::kill(serverPid, SIGTERM);
      ::waitpid(serverPid, nullptr, 0);
    }
    delete root;
  }
  // Stops each test with a plain message when the suite's set-up did not get as far as a running
  // server.
  void SetUp() override { ASSERT_GT(serverPid, 0) << "no release server on 127.0.0.1"; }

  // `mode` is the application's update mode, "auto" or "notify" here. The signing key is the
  // test's own, since the list was signed with it and would not pass under another key.
  void startWith(const std::string& mode) {
    start({{"TOOLS_AUTO_UPDATE", mode},
           {"QUORVEL_YTDLP_RELEASES", "http://127.0.0.1:" + std::to_string(port) + "/newer"},
           {"QUORVEL_YTDLP_ASSET", "yt-dlp_linux"},
           {"QUORVEL_YTDLP_SIGNING_KEY", root->path + "/keys/signing-key.asc"}});
  }
  // Gives "" when yt-dlp is not listed or has no version.
  std::string ytdlpVersion() const {
    auto doc = json::parse(app->request("GET", "/api/tools").body, nullptr, false);
    for (const auto& t : doc["tools"]) {
      if (t["name"] == "yt-dlp" && t["version"].is_string()) return t["version"];
    }
    return "";
  }

  static TempDir* root;
  static pid_t serverPid;
  static int port;
};
TempDir* SiteChange::root = nullptr;
pid_t SiteChange::serverPid = 0;
int SiteChange::port = 0;

// The run with version 2023.03.04 fails on the changed site, the update brings 2026.12.10, and the
// second run succeeds. All of this happens under one job id, so the client that posted the job has
// nothing to do.
TEST_F(SiteChange, AutoModeUpdatesAndRetriesOnce) {
  startWith("auto");
  const std::string title = unique("Changed");
  const std::string url = fakeURL("changed", title);
  const std::string id = post({{"url", url}}, {{"X-App-Language", "de"}});
  const json done = waitStatus(id, "done");
  EXPECT_FALSE(done.contains("error")) << done.dump();
  EXPECT_EQ(ytdlpVersion(), "2026.12.10");
  const json d = detailsOf(id);
  ASSERT_TRUE(d["auto_retry"].is_object()) << d.dump();
  EXPECT_EQ(d["auto_retry"]["tool"], "yt-dlp");
  EXPECT_EQ(d["auto_retry"]["version"], "2026.12.10");
  EXPECT_EQ(d["auto_retry"]["text"], quorvel::api::msgfFor("de", kAutoRetried, "2026.12.10"));
  EXPECT_FALSE(d.contains("failure"));
  // One failed run and one retry.
  EXPECT_EQ(ytdlpRuns(url).size(), 2u);
  // The failed first run must leave no file of its own behind.
  EXPECT_EQ(filesIn(app->downloadDir()), std::set<std::string>{title + ".mp4"});
}

TEST_F(SiteChange, ASecondFailureIsNotRetriedAgain) {
  startWith("auto");
  // Unlike "changed", the "fail" scenario also fails with the newer version, so the automatic
  // retry fails with the same cause.
  const std::string url = fakeURL("fail", "site-" + unique("s"));
  const std::string id = postURL(url);
  waitStatus(id, "error");
  const json d = detailsOf(id);
  EXPECT_EQ(d["failure"]["cause"], "site_changed");
  EXPECT_EQ(d["auto_retry"]["version"], "2026.12.10") << d.dump();
  // A third run would start only after the error shows, so counting at once could miss it. The
  // pause gives it time to reach the log.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ytdlpRuns(url).size(), 2u);  // the first run and the one retry
}

TEST_F(SiteChange, NotifyModeWaitsForTheClick) {
  startWith("notify");
  const std::string title = unique("Changed");
  const std::string url = fakeURL("changed", title);
  const std::string old = postURL(url);
  waitStatus(old, "error");
  const json d = detailsOf(old);
  EXPECT_EQ(d["failure"]["cause"], "site_changed");
  EXPECT_EQ(d["failure"]["action"], "update_retry");
  EXPECT_FALSE(d.contains("auto_retry"));
  // As above, the pause gives an unwanted retry time to show before the runs are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ytdlpRuns(url).size(), 1u);
  EXPECT_EQ(ytdlpVersion(), "2023.03.04");

  // The click: update, then retry.
  const std::string id = retriedID(retry(old, R"({"update_tools": true})"));
  ASSERT_FALSE(id.empty());
  waitStatus(id, "done");
  EXPECT_EQ(ytdlpVersion(), "2026.12.10");
  // The member marks retries that the application started itself, and this one was asked for.
  EXPECT_FALSE(detailsOf(id).contains("auto_retry"));
  EXPECT_EQ(ytdlpRuns(url).size(), 2u);
}

TEST_F(SiteChange, AnUpdateThatFailsRefusesTheRetry) {
  // The server has no "/missing" folder, so the update fails at its download. startWith is not
  // used because it always points to "/newer".
  start({{"TOOLS_AUTO_UPDATE", "notify"},
         {"QUORVEL_YTDLP_RELEASES", "http://127.0.0.1:" + std::to_string(port) + "/missing"},
         {"QUORVEL_YTDLP_ASSET", "yt-dlp_linux"},
         {"QUORVEL_YTDLP_SIGNING_KEY", root->path + "/keys/signing-key.asc"}});
  const std::string old = postURL(fakeURL("changed", unique("Changed")));
  waitStatus(old, "error");
  auto r = retry(old, R"({"update_tools": true})");
  EXPECT_EQ(r.status, 502) << r.body;
  // The refused retry leaves the old job in place, so the user can try again.
  EXPECT_TRUE(job(old).is_object());
}

}  // namespace
