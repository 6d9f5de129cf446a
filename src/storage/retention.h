// The storage limit on the downloads folder and the retention rules that keep the
// folder within the configured bounds.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/config.h"

namespace quorvel {

// The storage limit on the downloads folder, and the lock under which capacity checks
// before a job and moves into the folder happen one at a time.
struct storageLimit {
  explicit storageLimit(std::int64_t maxBytes) : MaxBytes(maxBytes) {}
  storageLimit(const storageLimit&) = delete;
  storageLimit& operator=(const storageLimit&) = delete;

  const std::int64_t MaxBytes;  // 0 or less: no limit
  std::mutex mu;
};

// What a capacity check found: room, the limit reached (refused), or a downloads
// folder that could not be read (refused with the system's text).
struct capacityCheck {
  std::int64_t RefusedAtLimit = 0;  // above 0: refused, the limit in bytes has been reached
  std::string Error;                // the system's text when the folder could not be read
  bool ok() const { return RefusedAtLimit == 0 && Error.empty(); }
};

// Whether a new job may start: refused when the downloaded files take the limit or
// more. Takes the storage lock unless no limit is set.
capacityCheck ensureStorageCapacityForNewJob(storageLimit& limit);

// The bytes taken by the downloaded files (top level only, folders and ".gitkeep" left
// out, symbolic links with their own size). On failure 0 and the system's text in `err`.
std::int64_t downloadsUsageBytes(std::string& err);

// "512 B", "1 MB", "1.5 MB", "1 GB", "1.2 GB" (powers of two).
std::string humanizeBytes(std::int64_t n);

// Removes downloaded files older than `maxAge` (when above 0), then the oldest of the
// rest beyond `maxFiles` (when above 0). Returns the number of files removed.
std::int64_t cleanupDownloads(std::int64_t maxFiles, Duration maxAge);

}  // namespace quorvel
