// The user's preferences for how downloads run: a proxy, a speed limit and how many jobs
// run at once. Kept in "preferences.json" beside settings.json, written atomically, and
// read once, when first asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel {

struct preferences {
  std::string Proxy;      // "" for none; http://, https:// or socks5://, maybe with user:pass@
  std::string RateLimit;  // "" for none; yt-dlp's form: a number with K, M or G
  std::int64_t MaxConcurrentJobs = 0;  // 0: not stored, MAX_CONCURRENT_JOBS decides
  bool operator==(const preferences&) const = default;
};

// "preferences.json" in the instance's state folder; "" when unknown.
std::string preferencesFilePath();

// The preferences now (read from the file at the first call; a file that cannot be read
// or holds values that do not pass the checks below gives those members their defaults,
// with one warning line).
std::shared_ptr<const preferences> currentPreferences();
// Stores `p` in the file and makes it current; "" on success, else why not (and nothing
// changes).
std::string savePreferences(const preferences& p);
// Forgets what was read, so that the next currentPreferences() reads the file again.
void resetPreferencesForTest();

// The checks of each member: "" when acceptable (an empty text is "none"), else the
// message key of the refusal.
std::string_view checkProxy(std::string_view proxy);
std::string_view checkRateLimit(std::string_view limit);
std::string_view checkMaxConcurrentJobs(std::int64_t n);  // 1 to 8
inline constexpr std::int64_t kMaxConcurrentJobsLimit = 8;

// The proxy as it may be shown: its password replaced by "***"
// ("http://user:***@host:port"); a proxy without a password as it is.
std::string maskedProxy(std::string_view proxy);
// `text` with the current proxy's password, wherever it appears (as written and
// percent-decoded), replaced by "***": for failure texts of tools that echo the proxy.
std::string maskProxyPassword(std::string text);

}  // namespace quorvel
