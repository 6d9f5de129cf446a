// The fixture of the job endpoint tests: the running application with stand-ins for
// yt-dlp, ffmpeg and ffprobe (tests/fixtures/api-tools). The page address picks what the
// stand-in does: http://127.0.0.1:9/<scenario>/<title>.
#pragma once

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
  return "http://127.0.0.1:9/" + scenario + "/" + title;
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

inline std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) names.insert(e.path().filename().string());
  }
  return names;
}

inline bool isLocalTime(const json& v) {
  static const std::regex re(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  return v.is_string() && std::regex_match(v.get<std::string>(), re);
}

// Threads of a running process, as /proc/PID/status counts them; -1 when unknown.
inline int threadsOf(pid_t pid) {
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
  // {"<id>": {...}} of GET "/api/jobs/details".
  json jobDetails() const {
    auto r = app->request("GET", "/api/jobs/details");
    EXPECT_EQ(r.status, 200);
    auto doc = json::parse(r.body, nullptr, false);
    return doc.is_object() && doc["jobs"].is_object() ? doc["jobs"] : json::object();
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
                    << "\n"
                    << app->log();
    }
    return seen;
  }
  json waitStatus(const std::string& id, const std::string& status) const {
    return waitJob(
        id, [&](const json& j) { return j["status"] == status; }, status);
  }

  TempDir scratch;
  std::unique_ptr<App> app;
};

}  // namespace
