#include "base/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/config.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"

namespace quorvel {

namespace {
constexpr std::size_t kMaxInstanceName = 64;
constexpr std::string_view kAddressPrefix = "http://127.0.0.1:";

// The lock file, open and locked for the life of the process once claimed; never
// inherited by a child (a child that outlived us would keep the lock).
int lockFd = -1;

void warnNoLock(const std::string& why) {
  logLine("Warning: running without the one-instance lock: " + why);
}

// The lock file's whole text (it is small), read from the start.
std::string readLockFile(int fd) {
  std::string text;
  char buf[128];
  for (off_t off = 0; text.size() < 4096;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return text;
}
}  // namespace

bool validInstanceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxInstanceName) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string instanceName() { return envOr("QUORVEL_INSTANCE", ""); }

namespace {
// `root` + "Quorvel", + "instances/NAME" for a named instance.
std::string instanceFolderIn(const std::string& root) {
  const std::string base = joinPath(root, "Quorvel");
  const std::string name = instanceName();
  if (name.empty()) return base;
  if (!validInstanceName(name)) return "";
  return joinPath(joinPath(base, "instances"), name);
}
}  // namespace

std::string instanceStateDir() {
  std::string cache;
  if (!userCacheDir(cache)) return "";
  return instanceFolderIn(cache);
}

std::string instanceDataDir() {
  std::string data;
  if (!userDataDir(data)) return "";
  return instanceFolderIn(data);
}

std::string instanceLockPath() {
  const std::string dir = instanceStateDir();
  return dir.empty() ? "" : joinPath(dir, "instance.lock");
}

std::string parseInstanceAddress(std::string_view text) {
  if (!text.starts_with(kAddressPrefix) || !text.ends_with('\n')) return "";
  const std::string_view port =
      text.substr(kAddressPrefix.size(), text.size() - kAddressPrefix.size() - 1);
  if (port.empty() || port.size() > 5 || port[0] == '0') return "";
  for (char c : port) {
    if (c < '0' || c > '9') return "";
  }
  if (std::stoi(std::string(port)) > 65535) return "";
  return std::string(text.substr(0, text.size() - 1));
}

instanceClaim claimInstance(const addressCheck& answers, std::chrono::milliseconds wait) {
  if (const std::string name = instanceName(); !name.empty() && !validInstanceName(name)) {
    fatal("invalid QUORVEL_INSTANCE " + quoteQ(name) +
          ": an instance name is 1 to 64 letters, digits, '-' or '_'");
  }
  if (lockFd >= 0) return {};  // already ours
  const std::string path = instanceLockPath();
  if (path.empty()) {
    warnNoLock("the user cache folder is unknown");
    return {};
  }
  if (std::string err = ensureDir(parentDir(path)); !err.empty()) {
    warnNoLock(err);
    return {};
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    warnNoLock("open " + path + ": " + errnoText(errno));
    return {};
  }

  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Ours now: whatever is in the file was left by a process that has ended.
      if (::ftruncate(fd, 0) != 0) warnNoLock("truncate " + path + ": " + errnoText(errno));
      lockFd = fd;
      return {};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      warnNoLock("lock " + path + ": " + errnoText(errno));
      ::close(fd);
      return {};
    }
    // Held by a running instance. Its address is written once its server listens; an
    // address left by an earlier holder that was killed is only there for the moment
    // between the new holder's lock and its emptying of the file, and has no server
    // behind it.
    const std::string address = parseInstanceAddress(readLockFile(fd));
    if (!address.empty() && answers(address)) {
      ::close(fd);
      return {true, address};
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::close(fd);
      return {true, ""};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void publishInstanceAddress(const std::string& baseURL) {
  if (lockFd < 0) return;
  const std::string line = baseURL + "\n";
  // One write of a short line: a reader sees nothing or the whole line.
  if (::ftruncate(lockFd, 0) != 0 ||
      ::pwrite(lockFd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    logLine("Warning: could not write the instance address to " + instanceLockPath() + ": " +
            errnoText(errno));
  }
}

}  // namespace quorvel
