#include "base/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/config.h"
#include "base/fd_io.h"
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
// Whether the lock file could be opened for writing. A lock file that cannot (one made
// by a run as another user) is locked all the same through a read-only descriptor, and
// the address then goes to a file of its own beside it.
bool lockWritable = false;

// The whole text of a small file, read from the start.
std::string readSmall(int fd) {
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

std::string readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return "";
  struct stat sb {};
  std::string text = ::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) ? readSmall(fd) : "";
  ::close(fd);
  return text;
}

std::string fileKind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// The start ends here: without the lock, a second server would share the folders of a
// running one (and empty its temporary folder). One line names the file and the way out.
[[noreturn]] void refuseOtherThanAFile(const std::string& path, mode_t mode) {
  fatal("cannot take the one-instance lock: " + quoteQ(path) + " is " + fileKind(mode) +
        ", not a lock file; remove it (" + (S_ISDIR(mode) ? "rm -r " : "rm ") + quoteQ(path) +
        ") and start again");
}

[[noreturn]] void refuseNoLock(const std::string& path, const std::string& why) {
  fatal("cannot take the one-instance lock on " + quoteQ(path) + " (" + why +
        "); remove the file (sudo rm " + quoteQ(path) + ") and start again");
}

// The folder of the lock: no lock file can be made in it.
[[noreturn]] void refuseFolder(const std::string& folder, const std::string& why) {
  fatal("cannot take the one-instance lock in " + quoteQ(folder) + " (" + why +
        "); make that folder yours (sudo chown -R \"$USER\" " + quoteQ(folder) +
        ") or set XDG_CACHE_HOME to a folder you can write, then start again");
}

// Opens the lock file, creating it, without following a symbolic link: for writing
// where possible, else for reading only. Ends the start when the path is anything but
// a regular file or cannot be opened at all.
int openLockFile(const std::string& path) {
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode))
    refuseOtherThanAFile(path, sb.st_mode);
  // O_NONBLOCK: a FIFO put there after the look above must not hold the open up.
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
  lockWritable = fd >= 0;
  if (fd < 0) {
    const int writeErr = errno;
    if (writeErr == ELOOP) refuseOtherThanAFile(path, S_IFLNK);
    fd = ::open(path.c_str(), O_RDONLY | kFlags);
    if (fd < 0 && errno == ENOENT) refuseFolder(parentDir(path), errnoText(writeErr));
    if (fd < 0) refuseNoLock(path, errnoText(errno));
  }
  if (::fstat(fd, &sb) != 0) refuseNoLock(path, errnoText(errno));
  if (!S_ISREG(sb.st_mode)) refuseOtherThanAFile(path, sb.st_mode);
  return fd;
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

std::string instanceAddressPath() {
  const std::string dir = instanceStateDir();
  return dir.empty() ? "" : joinPath(dir, "instance.address");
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
    fatal(
        "cannot take the one-instance lock: the user cache folder is unknown; set HOME or "
        "XDG_CACHE_HOME and start again");
  }
  if (std::string err = ensureDir(parentDir(path)); !err.empty())
    refuseFolder(parentDir(path), err);
  const int fd = openLockFile(path);
  const std::string addressFile = instanceAddressPath();

  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Ours now: whatever address is there was left by a process that has ended.
      if (lockWritable && ::ftruncate(fd, 0) != 0) {
        logLine("Warning: could not empty " + path + ": " + errnoText(errno));
      }
      ::unlink(addressFile.c_str());
      if (!lockWritable) {
        logLine("Warning: " + path + " cannot be written by this user (sudo rm " + quoteQ(path) +
                " mends that); it is locked as it is, and the address goes to " + addressFile);
      }
      lockFd = fd;
      return {};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) refuseNoLock(path, "lock: " + errnoText(errno));
    // Held by a running instance. Its address is written once its server listens (into
    // the lock file, or beside it when the holder cannot write that); an address left
    // by an earlier holder that was killed has no server behind it.
    for (const std::string& text : {readSmall(fd), readSmallFile(addressFile)}) {
      const std::string address = parseInstanceAddress(text);
      if (!address.empty() && answers(address)) {
        ::close(fd);
        return {true, address};
      }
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
  if (!lockWritable) {
    const std::string path = instanceAddressPath();
    if (std::string err = writeFileAtomic(path, line); !err.empty()) {
      logLine("Warning: could not write the instance address: " + err);
    }
    return;
  }
  // One write of a short line: a reader sees nothing or the whole line.
  if (::ftruncate(lockFd, 0) != 0 ||
      ::pwrite(lockFd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    logLine("Warning: could not write the instance address to " + instanceLockPath() + ": " +
            errnoText(errno));
  }
}

}  // namespace quorvel
