/*
 * Read and write loops that carry on after EINTR, and a file replacement built on the write loop.
 * Failures are reported through errno, so the replacement saves it before its clean-up calls.
 */
#include "base/fd_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/log.h"

namespace quorvel {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {  // no progress: never retried for ever
      errno = EIO;
      return false;
    }
    // If 4 of 10 bytes were taken, the next round offers the remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void readEach(int fd, const std::function<void(std::string_view data)>& onData) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The view points into `buf`, which the next read overwrites, so `onData` must copy what it
    // keeps.
    onData(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

std::string readAll(int fd) {
  std::string out;
  readEach(fd, [&out](std::string_view data) { out.append(data); });
  return out;
}

std::string writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string pattern = path + ".tmp-XXXXXX";
  // mkostemp fills in the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    const int createErr = errno;
    std::string text = "create " + pattern + ": " + errnoText(createErr);
    errno = createErr;
    return text;
  }
  // Stops at the first failing step, so errno still names its cause.
  bool ok = writeAll(fd, data) && ::fsync(fd) == 0 && ::fchmod(fd, mode) == 0;
  int err = errno;
  // Closes even after a failure, but an earlier error takes precedence.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(name.data());
    errno = err;
    return "write " + path + ": " + errnoText(err);
  }
  // The shared folder keeps both names on one file system, as rename requires.
  if (::rename(name.data(), path.c_str()) != 0) {
    err = errno;
    ::unlink(name.data());
    errno = err;
    return "rename " + path + ": " + errnoText(err);
  }
  return "";
}

}  // namespace quorvel
