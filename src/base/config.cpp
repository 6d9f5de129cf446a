/*
 * Turns environment variables into typed settings, with a default where a variable is unset, blank
 * or unreadable. Variables are trimmed by envValue; numbers then go through parseInt64, and hours,
 * seconds and megabytes are also scaled to nanoseconds or bytes by envScaledOr. A rejected number
 * is logged and replaced by the default, so a typing error does not stop the load.
 */
#include "base/config.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/log.h"
#include "base/strings.h"

namespace quorvel {

namespace {
// The trimmed value of the variable; "" when unset or blank.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? trimSpace(v) : std::string();
}

// Reads a whole number scaled by `unit`; non-positive numbers give 0, a bad value or a
// product that overflows gives the warning and `def`.
std::int64_t envScaledOr(const char* name, std::int64_t def, std::int64_t unit,
                         const char* warning) {
  std::string v = envValue(name);
  if (v.empty()) return def;
  std::int64_t n = 0;
  // Dividing the limit keeps the check itself from overflowing: for hours, 2562047 is accepted,
  // while 2562048 would exceed the range in nanoseconds and gives `def`.
  if (!parseInt64(v, n) || (n > 0 && n > std::numeric_limits<std::int64_t>::max() / unit)) {
    logLine(std::string(warning) + name + ": " + quoteQ(v));
    return def;
  }
  return n > 0 ? n * unit : 0;
}

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kMiB = 1 << 20;
}  // namespace

bool parseInt64(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // Accumulate as negative so that the most negative value parses too.
  std::int64_t v = 0;
  for (char c : s) {
    int d = c - '0';
    // The minimum is -9223372036854775808, so for a digit of 8 the bound is -922337203685477580
    // and that v still fits; for a 9 the bound is one higher, and the same v is refused before v *
    // 10 - d can overflow.
    if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!neg) {
    // Negating the minimum would overflow, so 9223372036854775808 is refused without a minus sign.
    if (v == std::numeric_limits<std::int64_t>::min()) return false;
    v = -v;
  }
  out = v;
  return true;
}

std::string envOr(const char* name, std::string_view def) {
  std::string v = envValue(name);
  return v.empty() ? std::string(def) : v;
}

std::int64_t envIntOr(const char* name, std::int64_t def) {
  std::string v = envValue(name);
  if (v.empty()) return def;
  std::int64_t n = 0;
  if (!parseInt64(v, n)) {
    logLine(std::string("Ignoring invalid integer for ") + name + ": " + quoteQ(v));
    return def;
  }
  return n;
}

Duration envDurationHoursOr(const char* name, Duration def) {
  return Duration(
      envScaledOr(name, def.count(), 3600 * kNanosPerSecond, "Ignoring invalid hour value for "));
}

Duration envDurationSecondsOr(const char* name, Duration def) {
  return Duration(
      envScaledOr(name, def.count(), kNanosPerSecond, "Ignoring invalid seconds value for "));
}

std::int64_t envSizeMBOr(const char* name, std::int64_t defMB) {
  // envScaledOr returns its default unscaled, so the megabytes must become bytes here.
  return envScaledOr(name, defMB > 0 ? defMB * kMiB : 0, kMiB, "Ignoring invalid size in MB for ");
}

retentionPolicy loadRetentionPolicy() {
  retentionPolicy p;
  p.MaxDownloadFiles = envIntOr("MAX_DOWNLOAD_FILES", 0);
  p.MaxDownloadAge = envDurationHoursOr("MAX_DOWNLOAD_AGE_HOURS", Duration(0));
  p.MaxDownloadBytes = envSizeMBOr("MAX_DOWNLOAD_SIZE_MB", 0);
  p.MaxJobHistory = envIntOr("MAX_JOB_HISTORY", 100);
  // An explicit 0 gives a zero interval; the 15 minutes apply when the variable is unset or
  // unreadable.
  p.CleanupInterval = envDurationHoursOr("CLEANUP_INTERVAL_HOURS", std::chrono::minutes(15));
  return p;
}

std::int64_t loadMaxConcurrentJobs() {
  std::int64_t n = envIntOr("MAX_CONCURRENT_JOBS", 2);
  return n <= 0 ? 2 : n;
}

std::string lowerOr(std::string_view s, std::string_view def) {
  std::string t = trimSpace(s);
  if (t.empty()) return std::string(def);
  return asciiLower(std::move(t));
}

}  // namespace quorvel
