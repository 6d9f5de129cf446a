#include "jobs/retention_pass.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "base/log.h"
#include "registry/registry.h"
#include "storage/files.h"
#include "storage/retention.h"

namespace quorvel {

void runRetentionCleanup(JobRegistry& jobs,
                         const std::function<std::vector<std::string>()>& sparedTemp) {
  const retentionPolicy& policy = jobs.retention();
  const std::int64_t removed = cleanupDownloads(policy.MaxDownloadFiles, policy.MaxDownloadAge);
  if (sparedTemp) {
    cleanupTempDir(sparedTemp);
  } else {
    cleanupTempDir([&jobs] { return jobs.keptFolderIDs(); });
  }
  jobs.pruneHistoryToLimit();
  if (removed > 0) {
    logLine("Retention cleanup removed " + std::to_string(removed) + " old download(s)");
  }
}

void startCleanupLoop(JobRegistry& jobs) {
  cleanupTempDir([&jobs] { return jobs.keptFolderIDs(); });
  if (jobs.retention().CleanupInterval <= Duration::zero()) return;
  // A century is as good as never, and keeps the clock arithmetic from overflowing.
  const Duration interval =
      std::min<Duration>(jobs.retention().CleanupInterval, std::chrono::hours(24 * 365 * 100));
  using clock = std::chrono::steady_clock;
  auto next = clock::now() + interval;
  while (true) {
    std::this_thread::sleep_until(next);
    runRetentionCleanup(jobs);
    // Ticks missed during a long pass are dropped, not made up one by one.
    next += interval;
    if (const auto now = clock::now(); next <= now) next = now + interval;
  }
}

}  // namespace quorvel
