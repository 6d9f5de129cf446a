// Runs the real executable as a child process in a scratch home folder and talks
// HTTP to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qtest {

struct HttpResult {
  int status = 0;                              // 0 when no answer came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

// Splits one raw answer (status line, headers, body) as `App::request` does; status 0
// when `raw` holds no whole header block.
HttpResult parseResponse(const std::string& raw);

// A scratch folder removed at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

class App {
 public:
  // `env` is added to (or, with an empty value and `unset`, removed from) a clean
  // environment: HOME, XDG_CACHE_HOME and XDG_DATA_HOME point into a scratch folder,
  // PATH starts with the fixture tools.
  explicit App(std::map<std::string, std::string> env = {}, std::vector<std::string> unset = {});
  // The executable started again in `other`'s home folder, with `other`'s environment
  // changed further by `env` and `unset`, and a log of its own. The home folder lives
  // as long as either App.
  App(const App& other, std::map<std::string, std::string> env,
      std::vector<std::string> unset = {});
  ~App();
  App(const App&) = delete;

  bool started() const { return port_ != 0; }
  pid_t pid() const { return pid_; }
  unsigned short port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& home() const { return home_->path; }
  std::string downloadDir() const;
  std::string log() const;
  // Waits until the log holds `text` (or the time runs out).
  bool waitForLog(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Whether the child is still running; fills `status` with its exit status when it ended.
  bool running(int* status = nullptr);
  // Waits up to `limit` for the child to end: its exit status (as waitpid gives it), or
  // nothing when it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Ends the child at once (SIGKILL) and reaps it; the home folder stays.
  void kill();

  // One request on a fresh connection. Host defaults to this server.
  HttpResult request(const std::string& method, const std::string& target,
                     const std::map<std::string, std::string>& headers = {},
                     const std::string& body = "") const;

 private:
  void spawn();

  std::shared_ptr<TempDir> home_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> unset_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  unsigned short port_ = 0;
  std::string logPath_;
};

// A raw TCP connection for tests that send bytes by hand.
class RawConn {
 public:
  explicit RawConn(unsigned short port);
  ~RawConn();
  bool send(const std::string& bytes);
  // Reads until the peer closes or `limit` passes; returns what came.
  std::string readAll(std::chrono::milliseconds limit);
  // Reads one whole answer (headers + Content-Length body) or until `limit`.
  std::string readResponse(std::chrono::milliseconds limit);
  // Whether the peer has closed the connection (waits up to `limit`).
  bool closedWithin(std::chrono::milliseconds limit);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// A pids cgroup of its own for one process (and whatever it starts later), so that a
// test can stop it from making threads and processes. A process limit (RLIMIT_NPROC)
// would not bind the tests, which run as root; a cgroup's pids.max binds everyone.
class PidsLimit {
 public:
  explicit PidsLimit(pid_t pid);
  ~PidsLimit();  // lifts the limit and puts what still runs back where it was
  PidsLimit(const PidsLimit&) = delete;

  // Whether the group could be made here (else the test has nothing to limit with).
  bool usable() const { return !dir_.empty(); }
  // "max", or the most tasks (threads and processes) the group may hold.
  bool set(const std::string& max) const;
  // Tasks in the group now.
  int current() const;

 private:
  std::string parent_, dir_;
};

// Whether a process whose first argument is exactly `argv0` is running.
bool processNamed(const std::string& argv0);
// How many processes run whose first argument begins with `prefix`.
int processesNamedLike(const std::string& prefix);
// Kills (SIGKILL) every process whose first argument begins with `prefix`.
void killProcessesNamedLike(const std::string& prefix);

std::string fixturesDir();
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

}  // namespace qtest
