// The storage limit on the downloads folder and the retention passes that keep the
// folder (and the job history) within the configured bounds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/config.h"

namespace quorvel {

struct server;

// "" when a new job may start; otherwise the text to refuse it with: the system's text
// when the downloads folder cannot be read, else the localised "storage_limit_reached"
// message. Takes the storage lock unless no limit is set.
std::string ensureStorageCapacityForNewJob(server& srv, std::string_view lang);

// The bytes taken by the downloaded files (top level only, folders and ".gitkeep" left
// out, symbolic links with their own size). On failure 0 and the system's text in `err`.
std::int64_t downloadsUsageBytes(std::string& err);

// "512 B", "1 MB", "1.5 MB", "1 GB", "1.2 GB" (powers of two).
std::string humanizeBytes(std::int64_t n);

// Removes downloaded files older than `maxAge` (when above 0), then the oldest of the
// rest beyond `maxFiles` (when above 0). Returns the number of files removed.
std::int64_t cleanupDownloads(std::int64_t maxFiles, Duration maxAge);

// One retention pass: old downloads, the temporary folder (sparing the working folders
// of active jobs), the job history; logs how many files it removed, if any.
void runRetentionCleanup(server& srv);

// Runs a retention pass every `CleanupInterval`, the first one interval from now.
// Returns at once when the interval is 0 or less; otherwise never returns.
void startCleanupLoop(server& srv);

}  // namespace quorvel
