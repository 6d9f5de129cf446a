#include "storage/placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/fd_io.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "storage/retention.h"

namespace quorvel {

namespace {

constexpr std::size_t kMaxStemLength = 80;

bool keepInName(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '_';
}

std::string sysError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + errnoText(err);
}

std::string renameError(const std::string& from, const std::string& to, int err) {
  return "rename " + from + " " + to + ": " + errnoText(err);
}

// Renames `from` to `to` only when nothing exists at `to`; 0 or an errno value (EEXIST
// when `to` is taken, EXDEV across file systems).
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;

  // The file system cannot refuse a replacing rename: a hard link refuses just as well.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  err = errno;
  if (err != EPERM && err != ENOTSUP) return err;

  // Neither (no hard links either): every move into the downloads folder holds the
  // storage lock, so a look first keeps moves from replacing each other.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Renames `from` to `dest`, or to the next free "_N" name while the one tried is taken.
// `err` is the errno value of the last failed rename (0 on success, or when the search
// for a free name failed).
pathResult renameToFreeName(const std::string& from, const std::string& dest, int& err) {
  std::string target = dest;
  for (int tries = 0; tries < kMaxFailedLookups; ++tries) {
    err = renameNoReplace(from, target);
    if (err == 0) return {target, ""};
    if (err != EEXIST) return {"", renameError(from, target, err)};
    pathResult next = uniquePath(dest);
    if (!next.ok()) {
      err = 0;
      return next;
    }
    target = next.path;
  }
  return {"", renameError(from, target, EEXIST)};
}

// Copies the file's bytes, mode and times to `outFd`; "" or the error text.
std::string copyFileTo(const std::string& source, int outFd, const std::string& outPath) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysError("open", source, errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return sysError("stat", source, e);
  }
  std::string err;
  // The kernel copies without a trip through user space where it can.
  off_t left = st.st_size;
  while (left > 0) {
    ssize_t n = ::copy_file_range(in, nullptr, outFd, nullptr, static_cast<std::size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= n;
  }
  if (left > 0) {
    std::vector<char> buf(1 << 20);
    off_t done = st.st_size - left;
    while (err.empty()) {
      ssize_t n = ::pread(in, buf.data(), buf.size(), done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = sysError("read", source, errno);
      if (n <= 0) break;
      if (!writeAll(outFd, std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
        err = sysError("write", outPath, errno);
      }
      done += n;
    }
  }
  ::close(in);
  if (!err.empty()) return err;
  ::fchmod(outFd, st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(outFd, times);
  if (::fsync(outFd) != 0) return sysError("sync", outPath, errno);
  return "";
}

// The move when source and destination lie on different file systems (the downloads
// folder was changed while the job ran): copy to a hidden name beside the destination,
// then the same refusing rename as for a plain move.
pathResult moveAcross(const std::string& source, const std::string& dest) {
  std::string tmpl = joinPath(parentDir(dest), "." + baseName(dest) + ".part-XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int out = ::mkostemp(buf.data(), O_CLOEXEC);
  if (out < 0) return {"", sysError("open", tmpl, errno)};
  const std::string tmp(buf.data());
  std::string err = copyFileTo(source, out, tmp);
  if (::close(out) != 0 && err.empty()) err = sysError("close", tmp, errno);
  if (!err.empty()) {
    ::unlink(tmp.c_str());
    return {"", err};
  }
  int renameErr = 0;
  pathResult placed = renameToFreeName(tmp, dest, renameErr);
  if (!placed.ok()) {
    ::unlink(tmp.c_str());
    return placed;
  }
  ::unlink(source.c_str());
  return placed;
}

}  // namespace

std::string safeFilename(std::string_view text) {
  // Only ASCII letters, digits, '-', '_' and the space survive, and no byte of a
  // multi-byte UTF-8 sequence (or of an invalid one) is below 0x80: dropping bytes one
  // by one is the same as dropping decoded characters. White space other than the
  // space is dropped with the rest, so only spaces need trimming.
  std::string kept;
  kept.reserve(text.size());
  for (char ch : text) {
    if (keepInName(static_cast<unsigned char>(ch))) kept.push_back(ch);
  }
  auto b = kept.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  auto e = kept.find_last_not_of(' ');
  std::string out = kept.substr(b, e - b + 1);
  for (char& ch : out) {
    if (ch == ' ') ch = '_';
  }
  if (out.size() > kMaxStemLength) out.resize(kMaxStemLength);
  return out;
}

pathResult chooseDestination(std::string_view preferred, std::string_view fallback,
                             std::string_view mode, const std::string& /*source*/,
                             std::string_view extension) {
  std::string stem = safeFilename(preferred);
  if (stem.empty()) stem = safeFilename(fallback);
  if (stem.empty()) stem = "video";
  std::string ext(extension);
  if (ext.empty()) ext = mode == "audio" ? ".mp3" : ".mp4";
  return uniquePath(joinPath(currentFolders()->DownloadDir, stem + ext));
}

pathResult uniquePath(const std::string& path) {
  int failed = 0;
  int lastErr = 0;
  auto isFree = [&](const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return false;
    if (errno == ENOENT) return true;
    ++failed;
    lastErr = errno;
    return false;
  };
  if (isFree(path)) return {path, ""};

  const std::string ext = fileExtension(path);
  const std::string stem = path.substr(0, path.size() - ext.size());
  for (std::uint64_t n = 1;; ++n) {
    if (failed >= kMaxFailedLookups) {
      return {"", "no free name for " + path + ": " + errnoText(lastErr)};
    }
    std::string p = stem + "_" + std::to_string(n) + ext;
    if (isFree(p)) return {std::move(p), ""};
  }
}

pathResult moveDownloadIntoPlace(storageLimit& storage, const std::string& source,
                                 const std::string& dest) {
  std::lock_guard lock(storage.mu);

  if (const std::int64_t limit = storage.MaxBytes; limit > 0) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return {"", sysError("stat", source, errno)};
    std::string err;
    const std::int64_t usage = downloadsUsageBytes(err);
    if (!err.empty()) return {"", err};
    if (usage + static_cast<std::int64_t>(st.st_size) > limit) {
      return {"", "", limit};
    }
  }

  // Re-creates a downloads folder that was removed while the program ran.
  if (std::string err = ensureDir(parentDir(dest)); !err.empty()) return {"", err};

  int renameErr = 0;
  pathResult placed = renameToFreeName(source, dest, renameErr);
  if (!placed.ok() && renameErr == EXDEV) return moveAcross(source, dest);
  return placed;
}

}  // namespace quorvel
