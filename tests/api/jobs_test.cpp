// "/api/download" and the job endpoints against the running application, with stand-ins
// for yt-dlp, ffmpeg and ffprobe (tests/fixtures/api-tools). The page address picks
// what the stand-in does: http://fake.test/<scenario>/<title>.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/harness.h"
#include "api/messages.h"

using qtest::App;
using qtest::TempDir;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using quorvel::api::msgFor;

const std::string kChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/136.0.0.0 Safari/537.36";

// A name no other test (nor another run of this one) uses at the same time; fake
// children are found in /proc by it.
std::string unique(const std::string& prefix) {
  static int n = 0;
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

std::string fakeURL(const std::string& scenario, const std::string& title) {
  return "http://fake.test/" + scenario + "/" + title;
}

bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::string> keysOf(const json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) names.insert(e.path().filename().string());
  }
  return names;
}

bool isLocalTime(const json& v) {
  static const std::regex re(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  return v.is_string() && std::regex_match(v.get<std::string>(), re);
}

// Threads of a running process, as /proc/PID/status counts them; -1 when unknown.
int threadsOf(pid_t pid) {
  std::istringstream in(qtest::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

std::string errorBody(std::string_view lang, std::string_view key) {
  return nlohmann::json{{"error", msgFor(lang, key)}}.dump() + "\n";
}

// One application with the stand-in tools, a log of their runs and a folder of markers.
class Jobs : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = {}) {
    fs::create_directories(stateDir());
    const std::string fixtures = qtest::fixturesDir();
    env["PATH"] = fixtures + "/api-tools:" + fixtures + "/bin:/usr/bin:/bin";
    env["QUORVEL_FAKE_LOG"] = logPath();
    env["QUORVEL_FAKE_STATE"] = stateDir();
    app = std::make_unique<App>(env);
    ASSERT_TRUE(app->started()) << app->log();
  }

  // Cancels whatever still runs, so that no stand-in outlives the test.
  void TearDown() override {
    if (!app || !app->started()) return;
    for (const auto& j : jobs()) {
      const std::string status = j["status"];
      if (status != "done" && status != "error" && status != "cancelled") cancel(j["id"]);
    }
    EXPECT_TRUE(eventually([&] {
      for (const auto& j : jobs()) {
        const std::string status = j["status"];
        if (status != "done" && status != "error" && status != "cancelled") return false;
      }
      return true;
    })) << app->request("GET", "/api/jobs").body;
  }

  std::string logPath() const { return scratch.path + "/fake.log"; }
  std::string stateDir() const { return scratch.path + "/state"; }
  void mark(const std::string& name) const { qtest::writeFile(stateDir() + "/" + name, ""); }
  std::string workDir(const std::string& id) const { return app->downloadDir() + "/.tmp/" + id; }

  // The logged runs of a stand-in (lines of shell-quoted arguments) that name `url`.
  std::vector<std::string> runs(const std::string& tool, const std::string& url) const {
    std::vector<std::string> found;
    std::istringstream in(qtest::readFile(logPath()));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(tool + " ") && line.find(" " + url + " ") != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  }
  std::vector<std::string> ytdlpRuns(const std::string& url) const { return runs("yt-dlp", url); }
  // ffmpeg runs are recognised by their input, the file in the job's working folder.
  std::vector<std::string> ffmpegRunsOn(const std::string& fileName) const {
    std::vector<std::string> found;
    std::istringstream in(qtest::readFile(logPath()));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("ffmpeg ") && line.find("/" + fileName + " ") != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  }

  // POSTs a download body; the new job's id, or "" (with a failure) when refused.
  std::string post(const json& body, std::map<std::string, std::string> headers = {}) {
    auto r = app->request("POST", "/api/download", headers, body.dump());
    auto doc = json::parse(r.body, nullptr, false);
    if (r.status != 200 || !doc.is_object() || !doc["job_id"].is_string()) {
      ADD_FAILURE() << body.dump() << " -> " << r.status << " " << r.body;
      return "";
    }
    EXPECT_EQ(keysOf(doc), std::vector<std::string>{"job_id"});
    return doc["job_id"];
  }
  std::string postURL(const std::string& url) { return post({{"url", url}}); }

  qtest::HttpResult cancel(const std::string& id, std::map<std::string, std::string> headers = {}) {
    return app->request("POST", "/api/jobs/" + id + "/cancel", headers);
  }

  json jobs() const {
    auto r = app->request("GET", "/api/jobs");
    EXPECT_EQ(r.status, 200);
    auto doc = json::parse(r.body, nullptr, false);
    return doc.is_object() && doc["jobs"].is_array() ? doc["jobs"] : json::array();
  }
  json job(const std::string& id) const {
    for (const auto& j : jobs()) {
      if (j["id"] == id) return j;
    }
    return nullptr;
  }
  // The job once `want` holds for it, or as last seen when the time runs out (with a
  // failure).
  json waitJob(const std::string& id, const std::function<bool(const json&)>& want,
               const std::string& what) const {
    json seen;
    if (!eventually([&] {
          seen = job(id);
          return seen.is_object() && want(seen);
        })) {
      ADD_FAILURE() << "job " << id << " never became " << what << "; last seen " << seen.dump()
                    << "\n" << app->log();
    }
    return seen;
  }
  json waitStatus(const std::string& id, const std::string& status) const {
    return waitJob(id, [&](const json& j) { return j["status"] == status; }, status);
  }

  TempDir scratch;
  std::unique_ptr<App> app;
};

// ---- the download body ----

TEST_F(Jobs, RefusedBodiesLeaveNoTrace) {
  start();
  struct Case {
    std::string body;
    std::string lang;
    std::string_view key;
  } const cases[] = {
      // The address first, then compression, bitrate, mode, cookies, User-Agent.
      {R"({"url":"","compression":"ultra"})", "en", quorvel::api::kEnterURL},
      {R"({"url":" \t ","mode":"video"})", "de", quorvel::api::kEnterURL},
      {R"({"mode":"audio"})", "en", quorvel::api::kEnterURL},
      {"null", "en", quorvel::api::kEnterURL},
      {R"({"url":"http://fake.test/ok/A","compression":"ultra","mp3_bitrate":"1k"})", "en",
       quorvel::api::kInvalidCompression},
      {R"({"url":"http://fake.test/ok/A","mode":"mp4","mp3_bitrate":"64k"})", "en",
       quorvel::api::kInvalidMP3},
      {R"({"url":"http://fake.test/ok/A","mp3_bitrate":"64k","mode":"video"})", "pl",
       quorvel::api::kInvalidMP3},
      {R"({"url":"http://fake.test/ok/A","mode":"video","cookie_profile":"chrome"})", "en",
       quorvel::api::kInvalidMode},
      {R"({"url":"http://fake.test/ok/A","cookie_profile":"chrome","user_agent_profile":"x"})",
       "en", quorvel::api::kInvalidCookieProfile},
      {R"({"url":"http://fake.test/ok/A","user_agent_profile":"Chrome_Windows"})", "es",
       quorvel::api::kInvalidUserAgent},
      // Bodies that cannot be read at all.
      {"", "en", quorvel::api::kInvalidForm},
      {R"([{"url":"http://fake.test/ok/A"}])", "en", quorvel::api::kInvalidForm},
      {R"({"url":"http://fake.test/ok/A")", "en", quorvel::api::kInvalidForm},
      {R"({"url":["http://fake.test/ok/A"]})", "en", quorvel::api::kInvalidForm},
      {R"({"url":"http://fake.test/ok/A","normalize_audio":"yes"})", "de",
       quorvel::api::kInvalidForm},
  };
  // Addresses over 8 KiB, checked right after the empty address.
  const std::string tooLong = "http://fake.test/ok/A?pad=" + std::string(9 * 1024, 'a');
  const Case overLimit[] = {
      {json{{"url", tooLong}}.dump(), "es", quorvel::api::kURLTooLong},
      {json{{"url", tooLong}, {"compression", "ultra"}}.dump(), "pl", quorvel::api::kURLTooLong},
      {json{{"url", " " + tooLong.substr(0, 8193) + "\t"}}.dump(), "de", quorvel::api::kURLTooLong},
  };
  for (const auto& list : {std::span<const Case>(cases), std::span<const Case>(overLimit)}) {
    for (const Case& c : list) {
      auto r = app->request("POST", "/api/download", {{"X-App-Language", c.lang}}, c.body);
      EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
      EXPECT_EQ(r.body, errorBody(c.lang, c.key)) << c.body.substr(0, 80);
    }
  }
  // No job, no working folder, no run.
  EXPECT_EQ(app->request("GET", "/api/jobs").body, "{\"jobs\":[]}\n");
  EXPECT_TRUE(fs::is_empty(app->downloadDir() + "/.tmp"));
  EXPECT_FALSE(fs::exists(logPath()));
}

TEST_F(Jobs, LongestAcceptedAddress) {
  start();
  // 8192 bytes once trimmed; the query is not part of the stand-in's title.
  std::string url = "http://fake.test/ok/Long?pad=";
  url += std::string(8192 - url.size(), 'a');
  const std::string id = post({{"url", " " + url + " "}});
  EXPECT_EQ(job(id)["url"], url);
  EXPECT_EQ(waitStatus(id, "done")["filename"], "Long.mp4");
}

TEST_F(Jobs, FullStorageAndMissingWorkingFolder) {
  start({{"MAX_DOWNLOAD_SIZE_MB", "1"}});
  const json body = {{"url", fakeURL("ok", "Later")}};

  // The downloads folder is at its limit: 507 with the limit's text.
  const std::string full = app->downloadDir() + "/full.bin";
  qtest::writeFile(full, std::string(1 << 20, 'x'));
  auto r = app->request("POST", "/api/download", {{"X-App-Language", "de"}}, body.dump());
  EXPECT_EQ(r.status, 507);
  const std::string text = msgFor("de", quorvel::api::kStorageLimitReached);
  auto doc = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.body;
  EXPECT_TRUE(doc["error"].get<std::string>().starts_with(text.substr(0, text.find("%s"))))
      << r.body;
  fs::remove(full);

  // The working folders cannot be made: 500, and the server goes on.
  const std::string tmp = app->downloadDir() + "/.tmp";
  fs::remove_all(tmp);
  qtest::writeFile(tmp, "in the way");
  r = app->request("POST", "/api/download", {}, body.dump());
  EXPECT_EQ(r.status, 500);
  doc = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc["error"].is_string()) << r.body;
  EXPECT_FALSE(doc["error"].get<std::string>().empty());
  EXPECT_EQ(app->request("GET", "/api/jobs").body, "{\"jobs\":[]}\n");
  EXPECT_TRUE(ytdlpRuns(body["url"].get<std::string>()).empty());

  fs::remove(tmp);
  const std::string id = post(body);
  EXPECT_EQ(waitStatus(id, "done")["filename"], "Later.mp4");
}

TEST_F(Jobs, WrongMethods) {
  start();
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "/api/download"},        {"PUT", "/api/download"},
      {"POST", "/api/jobs"},           {"DELETE", "/api/jobs"},
      {"GET", "/api/jobs/completed"},  {"POST", "/api/jobs/completed"},
      {"GET", "/api/jobs/123/cancel"}, {"DELETE", "/api/jobs/123/cancel"},
      {"GET", "/api/jobs/123"},  // the method is checked before the path
  };
  for (const auto& [method, target] : cases) {
    auto r = app->request(method, target);
    EXPECT_EQ(r.status, 405) << method << " " << target;
    EXPECT_EQ(r.body, "Method not allowed\n") << method << " " << target;
  }
}

TEST_F(Jobs, NewJobsCarryTheNormalisedRequest) {
  // One worker kept busy, so that every job below stays "queued" as it was created.
  start({{"MAX_CONCURRENT_JOBS", "1"}});
  const std::string busy = postURL(fakeURL("hang", unique("Busy")));
  waitStatus(busy, "downloading");

  struct Case {
    json body;
    json want;  // the job's request members, in the order the job lists them
    std::string title;
  } const cases[] = {
      {{{"url", "  http://fake.test/ok/Only  "}},
       {{"url", "http://fake.test/ok/Only"}, {"mode", "best"}, {"compression", "none"},
        {"normalize_audio", false}, {"mp3_bitrate", "192k"}, {"cookie_profile", "none"},
        {"user_agent_profile", "default"}},
       ""},
      {{{"url", "http://fake.test/ok/All"}, {"filename", "  My Clip "}, {"mode", " AUDIO "},
        {"compression", "Light"}, {"mp3_bitrate", "320K"}, {"cookie_profile", "DEFAULT"},
        {"user_agent_profile", " chrome_windows "}, {"user_agent", " ignored "},
        {"normalize_audio", true}, {"unknown", {{"nested", json::array({1, 2})}}}},
       {{"url", "http://fake.test/ok/All"}, {"mode", "audio"}, {"compression", "light"},
        {"normalize_audio", true}, {"mp3_bitrate", "320k"}, {"cookie_profile", "default"},
        {"user_agent_profile", "chrome_windows"}},
       "My Clip"},
      {{{"url", "http://fake.test/ok/Nulls"}, {"mode", nullptr}, {"compression", "  "},
        {"normalize_audio", nullptr}},
       {{"url", "http://fake.test/ok/Nulls"}, {"mode", "best"}, {"compression", "none"},
        {"normalize_audio", false}, {"mp3_bitrate", "192k"}, {"cookie_profile", "none"},
        {"user_agent_profile", "default"}},
       ""},
  };
  for (const Case& c : cases) {
    const std::string id = post(c.body);
    ASSERT_TRUE(std::regex_match(id, std::regex(R"(\d{10})"))) << id;
    EXPECT_TRUE(fs::is_directory(workDir(id)));
    json j = job(id);
    json want = json::object();
    want["id"] = id;
    for (auto it = c.want.begin(); it != c.want.end(); ++it) want[it.key()] = it.value();
    if (!c.title.empty()) want["title"] = c.title;
    want["status"] = "queued";
    want["progress"] = 0;
    want["created_at"] = j["created_at"];
    EXPECT_EQ(j.dump(), want.dump());
    EXPECT_TRUE(isLocalTime(j["created_at"])) << j.dump();
  }
  EXPECT_TRUE(ytdlpRuns("http://fake.test/ok/All").empty());
}

// ---- a job's life ----

TEST_F(Jobs, WholeLifeAsListed) {
  start({{"MAX_CONCURRENT_JOBS", "1"}});
  const std::string busy = postURL(fakeURL("hang", unique("Busy")));
  EXPECT_EQ(waitStatus(busy, "downloading")["progress"], 5);

  // Queued behind the busy worker.
  const std::string url = fakeURL("stepped", "gated-life");
  const std::string id = postURL(url);
  json j = job(id);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"id", "url", "mode", "compression",
                                                 "normalize_audio", "mp3_bitrate",
                                                 "cookie_profile", "user_agent_profile",
                                                 "status", "progress", "created_at"}));
  EXPECT_EQ(j["status"], "queued");
  EXPECT_EQ(j["progress"], 0);
  EXPECT_TRUE(ytdlpRuns(url).empty());

  ASSERT_EQ(cancel(busy).body, "{\"ok\":true}\n");

  // yt-dlp reports a percentage, then a line without one.
  j = waitJob(id, [](const json& x) { return x["status"] == "downloading"; }, "downloading");
  EXPECT_EQ(j["progress"], 25) << j.dump();
  mark("gated-life.step1");
  j = waitJob(id, [](const json& x) { return x["progress"].is_null(); }, "progress null");
  EXPECT_EQ(j["status"], "downloading");
  EXPECT_TRUE(j.contains("progress"));

  // The WebM download goes through ffmpeg, which reports half of the work and waits.
  mark("gated-life.step2");
  j = waitJob(id, [](const json& x) { return x["status"] == "processing" && x["progress"] == 50; },
              "processing at 50");
  EXPECT_EQ(j["title"], "gated-life");

  mark("gated-life.webm.go");
  j = waitStatus(id, "done");
  EXPECT_EQ(keysOf(j),
            (std::vector<std::string>{"id", "url", "mode", "compression", "normalize_audio",
                                      "mp3_bitrate", "cookie_profile", "user_agent_profile",
                                      "title", "filename", "output_count", "status", "progress",
                                      "created_at", "finished_at"}));
  EXPECT_EQ(j["progress"], 100);
  EXPECT_EQ(j["filename"], "gated-life.mp4");
  EXPECT_EQ(j["output_count"], 1);
  EXPECT_TRUE(isLocalTime(j["finished_at"])) << j.dump();
  EXPECT_EQ(qtest::readFile(app->downloadDir() + "/gated-life.mp4"), "media bytes of gated-life.webm\n");
  EXPECT_FALSE(fs::exists(workDir(id)));
  EXPECT_EQ(ytdlpRuns(url).size(), 1u);
}

TEST_F(Jobs, SingleFileResults) {
  start();
  struct Case {
    json body;
    std::string title, filename, content;
    bool ffmpeg;
  } const cases[] = {
      // An MP4 download needs no conversion and is named after the title.
      {{{"url", "http://fake.test/ok/Plain"}}, "Plain", "Plain.mp4", "Plain.mp4", false},
      // A requested file name wins over the title.
      {{{"url", "http://fake.test/ok/Named"}, {"filename", "My Video"}},
       "Named", "My_Video.mp4", "Named.mp4", false},
      // Without a title from yt-dlp the file's stem is the title.
      {{{"url", "http://fake.test/notitle/Stem"}}, "Stem", "Stem.mp4", "Stem.mp4", false},
      {{{"url", "http://fake.test/webm/Conv"}}, "Conv", "Conv.mp4", "Conv.webm", true},
      {{{"url", "http://fake.test/ok/Song"}, {"mode", "audio"}}, "Song", "Song.mp3", "Song.mp4",
       true},
      {{{"url", "http://fake.test/ok/Small"}, {"compression", "light"}}, "Small", "Small.mp4",
       "Small.mp4", true},
      {{{"url", "http://fake.test/ok/Loud"}, {"mode", "mp4"}, {"normalize_audio", true}}, "Loud",
       "Loud.mp4", "Loud.mp4", true},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(post(c.body));
  std::set<std::string> placed;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    json j = waitStatus(ids[i], "done");
    EXPECT_EQ(j["title"], c.title);
    EXPECT_EQ(j["filename"], c.filename);
    EXPECT_EQ(j["output_count"], 1);
    EXPECT_EQ(j["progress"], 100);
    EXPECT_FALSE(j.contains("error")) << j.dump();
    EXPECT_EQ(qtest::readFile(app->downloadDir() + "/" + c.filename), "media bytes of " + c.content + "\n");
    EXPECT_EQ(ffmpegRunsOn(c.content).size(), c.ffmpeg ? 1u : 0u) << c.filename;
    EXPECT_FALSE(fs::exists(workDir(ids[i]))) << c.filename;
    placed.insert(c.filename);
  }
  EXPECT_EQ(filesIn(app->downloadDir()), placed);
}

TEST_F(Jobs, TwoDownloadedFiles) {
  start();
  // b.mp4 (the newer file) is placed first; held.webm then waits in its duration probe.
  const std::string id = post({{"url", fakeURL("two-held", "Pair")}, {"filename", "Ignored"}});
  json j = waitJob(id, [](const json& x) { return x["progress"] == 50; }, "half placed");
  EXPECT_EQ(j["status"], "downloading");
  EXPECT_FALSE(j.contains("output_count"));
  EXPECT_EQ(filesIn(app->downloadDir()), std::set<std::string>{"b.mp4"});

  mark("held.webm.go");
  j = waitStatus(id, "done");
  EXPECT_EQ(j["progress"], 100);
  EXPECT_EQ(j["output_count"], 2);
  EXPECT_FALSE(j.contains("filename")) << j.dump();
  EXPECT_EQ(j["title"], "Pair");
  EXPECT_EQ(filesIn(app->downloadDir()), (std::set<std::string>{"b.mp4", "held.mp4"}));
  EXPECT_FALSE(fs::exists(workDir(id)));
}

TEST_F(Jobs, FailuresWithoutRetry) {
  start();
  struct Case {
    json body;
    std::string lang;
    std::string error;
  } const cases[] = {
      // Nothing safer to fall back to.
      {{{"url", "http://fake.test/extractor/Mp4"}, {"mode", "mp4"}}, "en",
       msgFor("en", quorvel::api::kSiteExtractorChanged)},
      {{{"url", "http://fake.test/extractor/Audio"}, {"mode", "audio"}, {"compression", "high"},
        {"normalize_audio", true}},
       "en", msgFor("en", quorvel::api::kSiteExtractorChanged)},
      // A block is not retried, whatever could be changed.
      {{{"url", "http://fake.test/blocked/Best"}, {"user_agent_profile", "chrome_windows"},
        {"compression", "medium"}},
       "en", msgFor("en", quorvel::api::kYTBlocked)},
      {{{"url", "http://fake.test/blocked/Polish"}}, "pl", msgFor("pl", quorvel::api::kYTBlocked)},
      {{{"url", "http://fake.test/empty/Nothing"}}, "de",
       msgFor("de", quorvel::api::kDownloadedFileMissing)},
      // yt-dlp ends without a word: how it ended is the text.
      {{{"url", "http://fake.test/silent/Quiet"}}, "en", "exit status 3"},
      // ffmpeg's own text, passed on, and how ffmpeg ended.
      {{{"url", "http://fake.test/webm/ffail"}}, "en", "Conversion failed!\nexit status 1"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(post(c.body, {{"X-App-Language", c.lang}}));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    const std::string url = c.body["url"];
    json j = waitStatus(ids[i], "error");
    EXPECT_EQ(j["error"], c.error) << url;
    EXPECT_TRUE(isLocalTime(j["finished_at"])) << j.dump();
    EXPECT_FALSE(j.contains("filename")) << j.dump();
    EXPECT_EQ(j["mode"], c.body.value("mode", "best")) << url;
    EXPECT_EQ(ytdlpRuns(url).size(), 1u) << url;
    EXPECT_FALSE(fs::exists(workDir(ids[i]))) << url;
  }
  EXPECT_TRUE(filesIn(app->downloadDir()).empty());
}

// A downloads folder whose name holds "cookies": failures that name it are not taken
// for a site that wants cookies. A conversion failure keeps its own (short) text.
TEST_F(Jobs, FailureTextsInAFolderNamedLikeASiteFailure) {
  const std::string dl = scratch.path + "/mycookies-dl";
  start({{"DOWNLOAD_DIR", dl}});
  const std::string killed = post({{"url", fakeURL("webm", "Clip-fkilled")}});
  const std::string renamed = post({{"url", fakeURL("rename-fails", "Clip")}});

  const std::string killedText = waitStatus(killed, "error")["error"];
  EXPECT_EQ(killedText, "[matroska,webm @ 0x5] Read error at pos. 4096 in '" + dl + "/.tmp/" +
                            killed + "/Clip-fkilled.webm'\nsignal: killed");
  EXPECT_EQ(killedText.find("ffmpeg version"), std::string::npos);
  EXPECT_LT(killedText.size(), 1100u);

  const std::string part = dl + "/.tmp/" + renamed + "/Clip.f137.mp4";
  EXPECT_EQ(waitStatus(renamed, "error")["error"],
            "ERROR: Unable to rename file: [Errno 2] No such file or directory: '" + part +
                ".part' -> '" + part + "'");
  EXPECT_EQ(ytdlpRuns(fakeURL("rename-fails", "Clip")).size(), 1u);
}

TEST_F(Jobs, CompatibilityRetry) {
  start();
  struct Case {
    json body;
    std::string title, mode, filename;
    std::string firstUserAgent;
  } const cases[] = {
      {{{"url", "http://fake.test/extractor-held/Video"}, {"mode", "best"},
        {"compression", "medium"}, {"normalize_audio", true},
        {"user_agent_profile", "chrome_windows"}},
       "Video", "mp4", "Video.mp4", kChrome},
      // Audio stays audio; a custom User-Agent is dropped too.
      {{{"url", "http://fake.test/extractor-held/Tune"}, {"mode", "audio"},
        {"user_agent_profile", "custom"}, {"user_agent", "My Agent/1.0"}},
       "Tune", "audio", "Tune.mp3", "My Agent/1.0"},
  };
  for (const Case& c : cases) {
    const std::string url = c.body["url"];
    const std::string id = post(c.body);
    // The second run waits for the test: the job shows the retry's settings meanwhile.
    json j = waitJob(id, [](const json& x) { return x["user_agent_profile"] == "default"; },
                     "retried");
    EXPECT_EQ(j["status"], "starting") << j.dump();
    EXPECT_EQ(j["progress"], 0);
    EXPECT_FALSE(j.contains("error")) << j.dump();
    EXPECT_EQ(j["mode"], c.mode);
    EXPECT_EQ(j["compression"], "none");
    EXPECT_EQ(j["normalize_audio"], false);

    ASSERT_TRUE(eventually([&] { return ytdlpRuns(url).size() == 2; })) << qtest::readFile(logPath());
    auto both = ytdlpRuns(url);
    // printf %q writes spaces as "\ ".
    std::string quotedAgent = std::regex_replace(c.firstUserAgent, std::regex(R"([ ();,])"), R"(\$&)");
    EXPECT_NE(both[0].find("--user-agent " + quotedAgent + " "), std::string::npos) << both[0];
    EXPECT_EQ(both[1].find("--user-agent"), std::string::npos) << both[1];
    if (c.mode == "mp4") {
      EXPECT_NE(both[1].find("--merge-output-format mp4"), std::string::npos) << both[1];
    }

    mark(c.title + ".go");
    j = waitStatus(id, "done");
    EXPECT_EQ(j["filename"], c.filename);
    EXPECT_EQ(j["mode"], c.mode);
    EXPECT_EQ(j["user_agent_profile"], "default");
    EXPECT_EQ(ytdlpRuns(url).size(), 2u);
    EXPECT_FALSE(fs::exists(workDir(id)));
  }
}

// ---- cancelling ----

TEST_F(Jobs, CancelQueuedAndRunningJobs) {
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

TEST_F(Jobs, CancelPathRules) {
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

TEST_F(Jobs, ClearHistoryKeepsActiveJobs) {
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

TEST_F(Jobs, ListHoldsTheNewestTwenty) {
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

TEST_F(Jobs, OneWorkerRunsJobsInOrder) {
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

TEST_F(Jobs, QueuedJobsHoldNoThread) {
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

TEST_F(Jobs, JobWithoutAThreadEndsInErrorAndTheLineMovesOn) {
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
