// Configuration from the environment: read once at start, never changed afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

using Duration = std::chrono::nanoseconds;

struct retentionPolicy {
  std::int64_t MaxDownloadFiles = 0;
  Duration MaxDownloadAge{0};
  std::int64_t MaxDownloadBytes = 0;
  std::int64_t MaxJobHistory = 100;
  Duration CleanupInterval = std::chrono::minutes(15);
};

std::string envOr(const char* name, std::string_view def);
std::int64_t envIntOr(const char* name, std::int64_t def);
Duration envDurationHoursOr(const char* name, Duration def);
Duration envDurationSecondsOr(const char* name, Duration def);
std::int64_t envSizeMBOr(const char* name, std::int64_t defMB);

retentionPolicy loadRetentionPolicy();
std::int64_t loadMaxConcurrentJobs();

// The trimmed text in lower case, or `def` unchanged when nothing is left.
std::string lowerOr(std::string_view s, std::string_view def);

// Parses an optional sign and decimal digits within the signed 64-bit range.
bool parseInt64(std::string_view s, std::int64_t& out);

}  // namespace quorvel
