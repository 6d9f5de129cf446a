// Helpers for the tests of child processes and media-tool runs: temporary folders,
// environment settings that are undone, the fake tools in fixtures/tools, and
// checks that a process is gone.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/settings.h"
#include "registry/download_request.h"
#include "registry/registry.h"
#include "registry_access.h"
#include "scoped_env.h"

namespace quorvel::testutil {

using ::testutil::ScopedEnv;

inline std::string fixtureTool(std::string_view name) {
  return std::string(QUORVEL_FIXTURES_DIR) + "/tools/" + std::string(name);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes `content` to the file `name` and gives its path.
  std::string write(std::string_view name, std::string_view content) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// Points the downloads folder (every child's working folder) at `dir` for the life
// of the object.
class ScopedDownloads {
 public:
  explicit ScopedDownloads(const std::string& dir) : old_(currentFolders()) {
    setFolders({dir, dir + "/.tmp", dir + "/cookies"});
  }
  ~ScopedDownloads() {
    if (old_) setFolders(*old_);
  }
  ScopedDownloads(const ScopedDownloads&) = delete;
  ScopedDownloads& operator=(const ScopedDownloads&) = delete;

 private:
  std::shared_ptr<const folderSettings> old_;
};

// True when no process has the pid, or only a zombie that is waiting to be reaped.
inline bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() &&
         (line[paren + 2] == 'Z' || line[paren + 2] == 'X');
}

// Polls until `ready` holds; false when it still does not after `limit`.
template <class Pred>
bool eventually(Pred ready, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The two pids that the fake tool "hang" writes: its own and its grandchild's.
inline std::pair<pid_t, pid_t> readPids(const std::string& path) {
  std::istringstream in(readFile(path));
  pid_t child = -1, grandchild = -1;
  in >> child >> grandchild;
  return {child, grandchild};
}

// A job as the download endpoint registers it, kept so that tests can look at
// `process`, which copies of the job leave out.
inline std::shared_ptr<job> addJob(JobRegistry& s, const std::string& id, const std::string& dir) {
  auto j = std::make_shared<job>();
  j->ID = id;
  j->URL = "http://127.0.0.1/clip";
  j->Language = "en";
  j->Mode = "best";
  j->Compression = "none";
  j->MP3Bitrate = "192k";
  j->CookieProfile = "none";
  j->UserAgentProfile = "default";
  j->JobDir = dir;
  s.insertJob(j);
  return j;
}

inline bool hasProcess(const JobRegistry& s, const job& j) {
  return JobRegistryTestAccess::hasProcess(s, j);
}

// Requests stop on `source` when a run takes far longer than it ever should, so that
// a run that would hang ends and the test fails instead of blocking the suite.
class Watchdog {
 public:
  explicit Watchdog(std::stop_source source, std::chrono::seconds limit = std::chrono::seconds(60))
      : thread_([source, limit, this](std::stop_token own) mutable {
          auto deadline = std::chrono::steady_clock::now() + limit;
          while (!own.stop_requested()) {
            if (std::chrono::steady_clock::now() > deadline) {
              fired_ = true;
              source.request_stop();
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  bool fired() const { return fired_; }

 private:
  std::atomic<bool> fired_{false};
  std::jthread thread_;
};

// A download of `url` with every choice left at the download endpoint's default.
inline downloadRequest defaultRequest(std::string url) {
  downloadRequest r;
  r.URL = std::move(url);
  r.Mode = "best";
  r.Compression = "none";
  r.MP3Bitrate = "192k";
  r.CookieProfile = "none";
  r.UserAgentProfile = "default";
  return r;
}

}  // namespace quorvel::testutil
