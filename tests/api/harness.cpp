/*
 * Runs the real application as a child process in a throwaway home folder and talks to it over
 * plain loopback sockets, so tests see the exact bytes. App::spawn builds the environment, starts
 * the program, takes the port from its log and waits for a first answer; only then can
 * App::request open a RawConn for each request and pass the reply to parseResponse. An App made
 * from another one shares its home, which outlives both, so a restart finds the earlier data. The
 * helpers around this look up processes in /proc, clean up folders and cap the number of processes
 * through a cgroup.
 */
#include "api/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace qtest {

namespace fs = std::filesystem;

// The path comes from a macro that the build has to define.
std::string fixturesDir() { return QUORVEL_FIXTURES_DIR; }

namespace {
// Whether a process whose first argument passes `match` is running; with `count`, how many.
int processesWhere(const std::function<bool(const std::string&)>& match, bool count) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    // Only folders named by digits alone stand for processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // The arguments are separated by null characters, so the text up to the first one is argv[0].
    // It is "" for kernel threads and for a process that ended after the folder was listed.
    std::string cmdline = readFile(e.path().string() + "/cmdline");
    if (match(cmdline.substr(0, cmdline.find('\0')))) {
      ++n;
      if (!count) break;
    }
  }
  return n;
}
}  // namespace

bool processNamed(const std::string& argv0) {
  return processesWhere([&](const std::string& a) { return a == argv0; }, false) > 0;
}

int processesNamedLike(const std::string& prefix) {
  return processesWhere([&](const std::string& a) { return a.starts_with(prefix); }, true);
}

// Matches the start of argv[0] across the whole machine, so the prefix must be specific: an empty
// one would fit every process. It does not wait for the processes to be gone.
void killProcessesNamedLike(const std::string& prefix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = readFile(e.path().string() + "/cmdline");
    if (cmdline.substr(0, cmdline.find('\0')).starts_with(prefix)) {
      ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
  }
}

// A missing or unreadable file gives "". The stream is copied to its end without asking for a
// size, because files in /proc and /sys do not report their real length.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the content and creates missing parent folders. The stream closes on return, so the
// application then finds the complete file.
void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "quorvel-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a buffer of its own that is writable
  // and ends in a null.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  path = ::mkdtemp(buf.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again first (tests take permissions away).
  for (auto it = fs::recursive_directory_iterator(
           path, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Done before the iterator moves on, so a folder is readable again by the time it is entered.
    // Errors go into `ec`, since a destructor must not throw.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // A helper the application started (the browser opener) may still write a file
  // while the folder is being removed: try again briefly.
  for (int i = 0; i < 10; ++i) {
    fs::remove_all(path, ec);
    if (!fs::exists(path, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {
bool writeValue(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  // The flush makes the kernel take or refuse the value now. Without it the refusal would come
  // when the stream closes, after the result was computed.
  out << value << std::flush;
  return static_cast<bool>(out);
}
}  // namespace

// Puts the process into a cgroup of its own that can limit the number of processes; children it
// starts later join it too. Where this is not possible, dir_ stays empty and no limit is in force.
PidsLimit::PidsLimit(pid_t pid) {
  std::string base;
  if (fs::exists("/sys/fs/cgroup/pids/cgroup.procs")) {
    base = "/sys/fs/cgroup/pids";  // version 1
  } else if (readFile("/sys/fs/cgroup/cgroup.controllers").find("pids") != std::string::npos) {
    base = "/sys/fs/cgroup";  // version 2: its children need the controller turned on
    writeValue(base + "/cgroup.subtree_control", "+pids");
  }
  if (base.empty()) return;
  parent_ = base;
  dir_ = base + "/quorvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(pid);
  // "pids.max" appears only when the controller is active in the new folder. The process is moved
  // last, so a failure at any step leaves an empty folder that can simply be removed.
  if (::mkdir(dir_.c_str(), 0755) != 0 || !fs::exists(dir_ + "/pids.max") ||
      !writeValue(dir_ + "/cgroup.procs", std::to_string(pid))) {
    ::rmdir(dir_.c_str());
    dir_.clear();
  }
}

PidsLimit::~PidsLimit() {
  if (dir_.empty()) return;
  set("max");
  // A cgroup can be removed only when it holds no process, so its members go back to the parent,
  // one id per write. Processes may start or end meanwhile, hence up to 100 rounds 20 ms apart.
  for (int i = 0; i < 100; ++i) {
    std::istringstream procs(readFile(dir_ + "/cgroup.procs"));
    for (std::string pid; std::getline(procs, pid);) writeValue(parent_ + "/cgroup.procs", pid);
    if (::rmdir(dir_.c_str()) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool PidsLimit::set(const std::string& max) const { return writeValue(dir_ + "/pids.max", max); }

// The number of processes in the group now, or -1 when it cannot be read, for example without a
// cgroup.
int PidsLimit::current() const {
  const std::string n = readFile(dir_ + "/pids.current");
  return n.empty() ? -1 : std::stoi(n);
}

App::App(std::map<std::string, std::string> env, std::vector<std::string> unset)
    : home_(std::make_shared<TempDir>()), env_(std::move(env)), unset_(std::move(unset)) {
  logPath_ = home_->path + "/app.log";
  spawn();
}

// Starts the application again in the home of `other`, with its settings changed. A variable given
// in `env` is struck from the earlier unset list, since spawn removes those names last and would
// drop it again. A name in both arguments ends up unset.
App::App(const App& other, std::map<std::string, std::string> env, std::vector<std::string> unset)
    : home_(other.home_), env_(other.env_), unset_(other.unset_) {
  for (auto& [k, v] : env) {
    env_[k] = v;
    std::erase(unset_, k);
  }
  for (auto& k : unset) {
    env_.erase(k);
    unset_.push_back(k);
  }
  // Every restart logs to a new file. In a shared log, spawn would find the listening line of the
  // earlier process and take its port.
  static int starts = 0;
  logPath_ = home_->path + "/app-" + std::to_string(++starts) + ".log";
  spawn();
}

void App::spawn() {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    // Settings of the outer run must not leak into the application under test.
    if (k.starts_with("MAX_") || k.starts_with("HTTP_") || k == "APP_LANGUAGE" ||
        k == "DOWNLOAD_DIR" || k == "COOKIES_DIR" || k == "CLEANUP_INTERVAL_HOURS" ||
        k == "DISPLAY" || k == "WAYLAND_DISPLAY" || k == "QUORVEL_INSTANCE" ||
        k.starts_with("TOOLS_") || k.starts_with("QUORVEL_YTDLP") || k.starts_with("QUORVEL_DENO"))
      continue;
    vars[k] = kv.substr(eq + 1);
  }
  vars["HOME"] = home_->path;
  vars["XDG_CACHE_HOME"] = home_->path + "/.cache";
  // The job history too: never the real one.
  vars["XDG_DATA_HOME"] = home_->path + "/.local/share";
  // The fixtures' programs come first and hide installed ones of the same name.
  vars["PATH"] = fixturesDir() + "/bin:" + (vars.count("PATH") ? vars["PATH"] : "/usr/bin:/bin");
  vars["QUORVEL_TEST_XDG_LOG"] = home_->path + "/xdg-open.log";
  // No test reaches out for tool updates unless it asks to.
  vars["TOOLS_AUTO_UPDATE"] = "off";
  // The order decides: the test's settings override the defaults above, PATH as a whole included,
  // and the unset list wins over everything.
  for (auto& [k, v] : env_) vars[k] = v;
  for (auto& k : unset_) vars.erase(k);

  // All strings are stored before pointers to them are taken, because a growing vector moves its
  // strings and would leave earlier pointers dangling.
  std::vector<std::string> envStrings;
  for (auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Output and errors open the same file separately. O_APPEND sends each write to the current end;
  // with separate offsets they would overwrite each other.
  posix_spawn_file_actions_addopen(&fa, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, home_->path.c_str());
  std::string bin = QUORVEL_BINARY;
  char* argv[] = {bin.data(), nullptr};
  if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid_ < 0) return;

  // The port is known only from this line. The space after the digits matters: it keeps a
  // half-written line from giving a shortened port number.
  static const std::regex re(R"(HTTP server listening on 127\.0\.0\.1:(\d+) )");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    std::smatch m;
    std::string text = log();
    if (std::regex_search(text, m, re)) {
      port_ = static_cast<unsigned short>(std::stoi(m[1]));
      break;
    }
    // The application has ended, so waiting is pointless; running() has kept its exit status for
    // the test.
    if (!running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The listener exists once the line is out; wait for the first answer too.
  for (int i = 0; i < 200 && port_; ++i) {
    // Any HTTP status will do; 0 means that no answer could be read.
    if (request("GET", "/healthz").status != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

App::~App() { kill(); }

// May be called repeatedly. The check matters because -1, the value for no process, would make the
// system call signal every process it may reach. Waiting afterwards collects the child and its
// status.
void App::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) exitStatus_ = st;
    pid_ = -1;
  }
}

bool App::running(int* status) {
  if (pid_ > 0) {
    int st = 0;
    // The system hands out a child's status only once, so it is kept in exitStatus_ and later
    // calls answer from there.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) exitStatus_ = st;
    pid_ = -1;
  }
  // This is the raw wait status, to be read with WIFEXITED and the like. It is left untouched when
  // none was collected.
  if (status && exitStatus_) *status = *exitStatus_;
  return false;
}

// Returns the raw wait status, or nullopt when the time runs out, in which case the process is
// left running.
std::optional<int> App::waitForExit(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exitStatus_;
}

std::string App::log() const { return readFile(logPath_); }

bool App::waitForLog(const std::string& text, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  // Looks at least once, even with a limit of zero. The whole log is read each time, so a line
  // written before the call counts too.
  do {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// The default place, which does not follow a DOWNLOAD_DIR given by the test.
std::string App::downloadDir() const { return home_->path + "/Downloads/Quorvel"; }

// Opens a new connection for each call and writes target and headers unchanged, so the caller does
// the encoding and can send malformed requests on purpose.
HttpResult App::request(const std::string& method, const std::string& target,
                        const std::map<std::string, std::string>& headers,
                        const std::string& body) const {
  RawConn c(port_);
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (auto& [k, v] : headers) {
    // Header names ignore case, so a test's own "host" in any spelling replaces the default.
    if (strcasecmp(k.c_str(), "host") == 0) hasHost = true;
    req += k + ": " + v + "\r\n";
  }
  if (!hasHost) req += "Host: " + host() + "\r\n";
  // A POST without a body still states a length of 0, while a GET without one sends no such
  // header.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // Makes the server close after its answer, which is how readAll knows the end without waiting
  // out its 20 seconds.
  req += "Connection: close\r\n\r\n";
  req += body;
  if (!c.send(req)) return {};
  return parseResponse(c.readAll(std::chrono::seconds(20)));
}

HttpResult parseResponse(const std::string& raw) {
  HttpResult r;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 200" has twelve characters, with the status at positions 9 to 11. A shorter line
  // leaves the result as it was created.
  if (line.size() < 12) return r;
  r.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string k = line.substr(0, colon);
    // Stored in lower case, so lookups must use names such as "content-type".
    for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    // Of a repeated header the first value is kept.
    if (!r.headers.count(k)) r.headers[k] = v;
  }
  // Everything after the blank line, as it was sent; no transfer encoding is undone.
  r.body = raw.substr(end + 4);
  return r;
}

RawConn::RawConn(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connection is not reported here: fd_ becomes -1, and send then returns false.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::send(const std::string& bytes) {
  if (fd_ < 0) return false;
  std::size_t off = 0;
  while (off < bytes.size()) {
    // The system may take only part of the data, hence the loop. MSG_NOSIGNAL turns writing to a
    // closed connection into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the server closes, an error occurs or the time is up, and returns what came, without
// telling these cases apart. It begins with bytes that readResponse had left over.
std::string RawConn::readAll(std::chrono::milliseconds limit) {
  std::string out = std::move(pending_);
  pending_.clear();
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (fd_ >= 0) {
    // Worked out anew in each round, so the limit covers the whole call and not each wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Reads one response from a connection that stays open, so several can follow each other. On a
// timeout, an error or an early close it returns the incomplete text.
std::string RawConn::readResponse(std::chrono::milliseconds limit) {
  std::string out = std::move(pending_);
  pending_.clear();
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Without a Content-Length header the body counts as empty, and whatever follows the head is
      // kept for the next call.
      std::size_t len = 0;
      static const std::regex re(R"(\r\n[Cc]ontent-[Ll]ength: *(\d+))");
      std::smatch m;
      std::string head = out.substr(0, end + 2);
      if (std::regex_search(head, m, re)) len = std::stoul(m[1]);
      // With the blank line found at 60 and a length of 10, the response is 60 + 4 + 10 = 74
      // bytes. If 80 have arrived, the last 6 go to pending_.
      if (out.size() >= end + 4 + len) {
        pending_ = out.substr(end + 4 + len);
        return out.substr(0, end + 4 + len);
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) return out;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Whether the server ends the connection within the limit. Data that arrives first is read and
// thrown away, so collect expected responses before calling this.
bool RawConn::closedWithin(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Nothing happened in the time left, so the connection counts as open. poll ignores a negative
    // descriptor, so a connection that was never made also ends here.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // 0 is an orderly close, and a negative result is an error such as a reset; both count as
    // closed.
    if (n <= 0) return true;
  }
}

}  // namespace qtest
