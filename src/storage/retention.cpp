#include "storage/retention.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "api/messages.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "jobs/registry.h"
#include "storage/files.h"

namespace quorvel {

namespace {
constexpr std::int64_t kMiB = 1'048'576;
constexpr std::int64_t kGiB = 1'073'741'824;

std::string withUnit(double v, const char* unit) {
  char buf[64];
  if (v == std::trunc(v)) {
    std::snprintf(buf, sizeof buf, "%.0f %s", v, unit);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
  }
  return buf;
}
}  // namespace

std::string humanizeBytes(std::int64_t n) {
  if (n >= kGiB) return withUnit(static_cast<double>(n) / static_cast<double>(kGiB), "GB");
  if (n < kMiB) return std::to_string(n) + " B";
  return withUnit(static_cast<double>(n) / static_cast<double>(kMiB), "MB");
}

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

std::string ensureStorageCapacityForNewJob(server& srv, std::string_view lang) {
  const std::int64_t limit = srv.retention.MaxDownloadBytes;
  if (limit <= 0) return "";
  std::lock_guard lock(srv.storageMu);
  std::string err;
  const std::int64_t usage = downloadsUsageBytes(err);
  if (!err.empty()) return err;
  if (usage >= limit) return api::msgfFor(lang, api::kStorageLimitReached, humanizeBytes(limit));
  return "";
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
    if (maxAge > Duration::zero() && now - c.mod > maxAge) {
      if (::unlink(c.path.c_str()) == 0) ++removed;
      continue;
    }
    candidates.push_back(std::move(c));
  }

  if (maxFiles <= 0 || static_cast<std::int64_t>(candidates.size()) <= maxFiles) return removed;
  std::sort(candidates.begin(), candidates.end(),
            [](const candidate& a, const candidate& b) { return a.mod < b.mod; });
  const auto excess =
      static_cast<std::size_t>(static_cast<std::int64_t>(candidates.size()) - maxFiles);
  for (std::size_t i = 0; i < excess; ++i) {
    if (::unlink(candidates[i].path.c_str()) == 0) ++removed;
  }
  return removed;
}

void runRetentionCleanup(server& srv) {
  const std::int64_t removed =
      cleanupDownloads(srv.retention.MaxDownloadFiles, srv.retention.MaxDownloadAge);
  cleanupTempDir(&srv);
  srv.pruneHistoryToLimit();
  if (removed > 0) {
    logLine("Retention cleanup removed " + std::to_string(removed) + " old download(s)");
  }
}

void startCleanupLoop(server& srv) {
  if (srv.retention.CleanupInterval <= Duration::zero()) return;
  // A century is as good as never, and keeps the clock arithmetic from overflowing.
  const Duration interval =
      std::min<Duration>(srv.retention.CleanupInterval, std::chrono::hours(24 * 365 * 100));
  using clock = std::chrono::steady_clock;
  auto next = clock::now() + interval;
  while (true) {
    std::this_thread::sleep_until(next);
    runRetentionCleanup(srv);
    // Ticks missed during a long pass are dropped, not made up one by one.
    next += interval;
    if (const auto now = clock::now(); next <= now) next = now + interval;
  }
}

}  // namespace quorvel
