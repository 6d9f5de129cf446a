/*
 * Measures the downloads folder and deletes from it by age and count. downloadsUsageBytes sums the
 * files afresh on each call and takes no lock, because moveDownloadIntoPlace calls it while
 * already holding storageLimit::mu, which is not recursive. ensureStorageCapacityForNewJob takes
 * that mutex itself; cleanupDownloads works without it.
 */
#include "storage/retention.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "storage/files.h"

namespace quorvel {

namespace {
constexpr std::int64_t kMiB = 1'048'576;
constexpr std::int64_t kGiB = 1'073'741'824;

// One decimal place unless the value is whole ("1.5 GB", "2 GB"); always with a point,
// whatever the process locale (std::to_chars never follows it).
std::string withUnit(double v, const char* unit) {
  char buf[64];  // a 64-bit byte count in MB has at most 13 digits before the point
  const int places = v == std::trunc(v) ? 0 : 1;
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, places).ptr;
  return std::string(buf, end) + " " + unit;
}
}  // namespace

// There is no KB step: 1,048,575 prints as "1048575 B". The unit is chosen before rounding, so one
// byte less than a GiB gives "1024.0 MB".
std::string humanizeBytes(std::int64_t n) {
  if (n >= kGiB) return withUnit(static_cast<double>(n) / static_cast<double>(kGiB), "GB");
  if (n < kMiB) return std::to_string(n) + " B";
  return withUnit(static_cast<double>(n) / static_cast<double>(kMiB), "MB");
}

// An entry that vanishes after the listing adds nothing. `err` is left alone on success, so
// callers pass an empty string and test it before using the sum.
std::int64_t downloadsUsageBytes(std::string& err) {
  const std::string dir = currentFolders()->DownloadDir;
  std::vector<dirEntry> entries;
  int e = 0;
  if (!readDirSorted(dir, entries, e)) {
    err = "open " + dir + ": " + errnoText(e);
    return 0;
  }
  std::int64_t total = 0;
  for (const auto& entry : entries) {
    if (!isDownloadedFileEntry(entry)) continue;
    std::int64_t size = 0;
    fileTime mod;
    if (lstatEntry(joinPath(dir, entry.name), size, mod)) total += size;
  }
  return total;
}

capacityCheck ensureStorageCapacityForNewJob(storageLimit& limit) {
  if (limit.MaxBytes <= 0) return {};
  std::lock_guard lock(limit.mu);
  capacityCheck out;
  const std::int64_t usage = downloadsUsageBytes(out.Error);
  // Reaching the limit already refuses, while moveDownloadIntoPlace refuses only above it: with a
  // limit of 100 bytes and 90 used, an output of 10 still moves in, and the next job is refused.
  if (out.Error.empty() && usage >= limit.MaxBytes) out.RefusedAtLimit = limit.MaxBytes;
  return out;
}

std::int64_t cleanupDownloads(std::int64_t maxFiles, Duration maxAge) {
  const std::string dir = currentFolders()->DownloadDir;
  std::vector<dirEntry> entries;
  int err = 0;
  if (!readDirSorted(dir, entries, err)) return 0;

  const fileTime now = std::chrono::system_clock::now();
  std::int64_t removed = 0;
  std::vector<candidate> candidates;
  for (const auto& e : entries) {
    if (!isDownloadedFileEntry(e)) continue;
    candidate c{joinPath(dir, e.name), {}};
    std::int64_t size = 0;
    if (!lstatEntry(c.path, size, c.mod)) continue;
    // A file exactly `maxAge` old stays, and so does one dated in the future, whose age is
    // negative.
    if (maxAge > Duration::zero() && now - c.mod > maxAge) {
      if (::unlink(c.path.c_str()) == 0) ++removed;
      continue;
    }
    candidates.push_back(std::move(c));
  }

  if (maxFiles <= 0 || static_cast<std::int64_t>(candidates.size()) <= maxFiles) return removed;
  std::sort(candidates.begin(), candidates.end(),
            [](const candidate& a, const candidate& b) { return a.mod < b.mod; });
  // Positive because of the return above. With files 1, 2, 3 and 10 days old, `maxAge` 7 days and
  // `maxFiles` 2, the 10-day file has left the list by now, and 3 - 2 = 1 takes the 3-day one.
  const auto excess =
      static_cast<std::size_t>(static_cast<std::int64_t>(candidates.size()) - maxFiles);
  for (std::size_t i = 0; i < excess; ++i) {
    if (::unlink(candidates[i].path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace quorvel
