// Small helpers of the end-to-end tests: starting outside programs and waiting, and
// the suites that download from a local site with the real tools.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/harness.h"
#include "e2e/loopback.h"

extern char** environ;

namespace e2e {

// Starts a program found on PATH with its output discarded; its pid, or -1.
inline pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs a program to its end; its exit code, or -1.
inline int runTool(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes a media file with ffmpeg: "ffmpeg -v error -y" and `args`; whether it succeeded.
inline bool makeMedia(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
  return runTool(args) == 0;
}

// What a shell command writes to its standard output ("" when it cannot be run).
inline std::string commandOutput(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  return out;
}

// Checks `cond` every 100 ms until it holds or `limit` passes.
template <class Cond>
bool eventually(Cond cond, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Starts a local server, `argsFor(port)` being its command line for a free port, and
// waits until it accepts on 127.0.0.1; three tries. Its pid (0 when none came up).
template <class ArgsFor>
pid_t startLocalServer(ArgsFor argsFor, int& port) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = freePort();
    const pid_t pid = spawn(argsFor(port));
    if (pid < 0) return 0;
    // Something accepting there may be another test's server that took the port first;
    // ours failed to bind then, and has ended a moment later.
    if (eventually([&] { return accepts(port); }, std::chrono::seconds(20))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (::waitpid(pid, nullptr, WNOHANG) == 0) return pid;
      continue;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}

// `s` percent-encoded for a query string.
inline std::string enc(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

// The environment of an application that runs the real tools from the system, with the
// stand-in opener in front.
inline std::map<std::string, std::string> realToolsEnv() {
  return {{"PATH", qtest::fixturesDir() + "/bin:/usr/local/bin:/usr/bin:/bin"}};
}

// Whether a job (as the job list shows it) has ended.
inline bool ended(const nlohmann::json& job) {
  if (!job.is_object()) return false;
  const auto s = job.find("status");
  return s != job.end() && (*s == "done" || *s == "error" || *s == "cancelled");
}

// A suite with a local site on 127.0.0.1 and one application for all its tests that uses
// the real tools. `Suite` is the suite's own class, so each suite has its own site,
// server and application: its SetUpTestSuite makes the media into `site` and ends with
// startSite.
template <class Suite>
class SiteSuite : public ::testing::Test {
 protected:
  // Starts the server, `argsFor(port)` being its command line, then the application.
  template <class ArgsFor>
  static void startSite(ArgsFor argsFor) {
    webPid = startLocalServer(argsFor, port);
    ASSERT_GT(webPid, 0) << "no web server on 127.0.0.1";
    app = new qtest::App(realToolsEnv());
  }

  static void TearDownTestSuite() {
    delete app;
    app = nullptr;
    if (webPid > 0) {
      ::kill(webPid, SIGTERM);
      ::waitpid(webPid, nullptr, 0);
    }
    delete site;
    site = nullptr;
  }

  void SetUp() override {
    ASSERT_GT(webPid, 0);
    ASSERT_TRUE(app->started()) << app->log();
  }

  static std::string page(const std::string& name) {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
  }

  // Posts a download to `a`; its job id, or "" (a failure noted) when it was refused.
  static std::string startJob(const nlohmann::json& body, const qtest::App& a = *app) {
    auto r = a.request("POST", "/api/download", {}, body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? nlohmann::json::parse(r.body)["job_id"].get<std::string>() : "";
  }

  // The job `id` as `a`'s job list shows it; null when it is not listed.
  static nlohmann::json jobOf(const std::string& id, const qtest::App& a = *app) {
    auto doc = nlohmann::json::parse(a.request("GET", "/api/jobs").body, nullptr, false);
    if (doc.is_object()) {
      for (const auto& j : doc["jobs"]) {
        if (j["id"] == id) return j;
      }
    }
    return nullptr;
  }

  // The job's entry in GET "/api/jobs/details"; null when it has none.
  static nlohmann::json detailsOf(const std::string& id, const qtest::App& a = *app) {
    auto doc = nlohmann::json::parse(a.request("GET", "/api/jobs/details").body, nullptr, false);
    if (doc.is_object() && doc["jobs"].is_object() && doc["jobs"].contains(id)) {
      return doc["jobs"][id];
    }
    return nullptr;
  }

  // Checks that `a`, started on the data of an application killed while job `id` ran,
  // lists the job as failed by that interruption; its entry in the list goes into `back`.
  static void expectInterrupted(const std::string& id, const qtest::App& a, nlohmann::json& back) {
    ASSERT_TRUE(a.started()) << a.log();
    back = jobOf(id, a);
    ASSERT_TRUE(back.is_object()) << a.request("GET", "/api/jobs").body;
    EXPECT_EQ(back["status"], "error") << back.dump();
    EXPECT_EQ(back["error"], "The download was interrupted when Quorvel stopped.") << back.dump();
  }

  // Polls the job until it has ended or `limit` passes; its last state (see `ended`).
  static nlohmann::json finished(const std::string& id, std::chrono::seconds limit) {
    nlohmann::json j;
    eventually(
        [&] {
          j = jobOf(id);
          return ended(j);
        },
        limit);
    return j;
  }

  static inline qtest::TempDir* site = nullptr;
  static inline qtest::App* app = nullptr;
  static inline pid_t webPid = 0;
  static inline int port = 0;
};

}  // namespace e2e
