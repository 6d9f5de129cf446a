/*
 * Maps a failure to one cause through two tables: one ties each cause to its name, action and
 * message key, the other ties regular expressions to causes. A job's error is judged first by
 * cancellation, then by its message key, and by its text only when it has neither. Text goes
 * through path removal and lower-casing before the patterns are tried in order, so both the row
 * order and lower-case patterns matter. The two time helpers at the end work out how long to wait
 * after a rate limit and the clock time at which that wait is over.
 */
#include "media/failure_cause.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <memory>

#include "base/message_keys.h"
#include "media/failure_classify.h"

namespace quorvel {

namespace {

// One row per cause. An empty Action means that no action is offered.
struct causeRow {
  failureCause Cause;
  // Read in both directions, by causeName and causeFromName: after a change here, text holding the
  // old name reads back as `other`.
  std::string_view Name;
  std::string_view Action;
  std::string_view Key;
};

// The row for `other` has to stay last, because rowOf falls back to the final row. A cause added
// to the enum without a row here would take on the name, action and sentence of `other`.
constexpr std::array<causeRow, 11> kCauses{{
    {failureCause::address, "address", "edit_address", msg::kCauseAddress},
    {failureCause::siteChanged, "site_changed", "update_retry", msg::kCauseSiteChanged},
    {failureCause::signIn, "sign_in", "browser_cookies", msg::kCauseSignIn},
    {failureCause::geo, "geo", "", msg::kCauseGeo},
    {failureCause::format, "format", "retry_best", msg::kCauseFormat},
    {failureCause::rateLimited, "rate_limited", "retry_later", msg::kCauseRateLimited},
    {failureCause::network, "network", "retry", msg::kCauseNetwork},
    {failureCause::diskFull, "disk_full", "open_files", msg::kCauseDiskFull},
    {failureCause::ffmpeg, "ffmpeg", "details", msg::kCauseFFmpeg},
    {failureCause::cancelled, "cancelled", "", msg::kCauseCancelled},
    {failureCause::other, "other", "details", msg::kCauseOther},
}};

const causeRow& rowOf(failureCause c) {
  for (const causeRow& r : kCauses) {
    if (r.Cause == c) return r;
  }
  return kCauses.back();
}

// Patterns on the lower-cased text, tried in this order; the first that matches decides.
// A full disk is named by every layer alike; a rate limit and a sign-in are told before
// the geo and address rules, whose words ("video unavailable") they often carry too; the
// address rule comes before the site rule, because yt-dlp asks for a bug report (and an
// update) after a 404 as well.
struct patternRow {
  failureCause Cause;
  // Must be written in lower case, since it is matched against lower-cased text; a capital letter
  // here would never match.
  const char* Pattern;
};

// For example, "Video unavailable in your country" fits both the geo and the address rows, and geo
// wins because it stands first.
constexpr std::array<patternRow, 9> kPatterns{{
    {failureCause::diskFull,
     R"(no space left on device|errno 28\b|disk quota exceeded|not enough (free )?space)"},
    {failureCause::ffmpeg,
     R"(ffmpeg not found|ffprobe not found|ffprobe and ffmpeg not found|ffmpeg is not installed|)"
     R"(ffmpeg-location|postprocessing: |conversion failed!?)"},
    {failureCause::rateLimited,
     R"(http error 429|too many requests|rate[- ]?limit(ed)?\b|you are being rate limited)"},
    {failureCause::signIn,
     R"(sign in to confirm|not a bot|confirm your age|age[- ]restricted|age[- ]gated?\b|)"
     R"(inappropriate for some users|private video|video is private|members[- ]only|)"
     R"(join this channel|available (for|to) registered users|login required|)"
     R"(login details are needed|requires? (a )?(login|authentication|sign[- ]in)|)"
     R"(you need to log in|please log in|use --cookies|cookies database|cookie database|)"
     R"(failed to decrypt|dpapi|could not copy .*cookie|keyring|http error 401)"},
    {failureCause::geo,
     R"(in your country|from your location|geo[- ]?restrict|geo[- ]?block|in your region)"},
    {failureCause::format,
     R"(requested format (is )?not available|requested formats? (are|is) incompatible)"},
    {failureCause::address,
     R"(unsupported url|is not a valid url|http error 404|404: not found|http error 410|)"
     R"(video unavailable|this video (is no longer available|has been removed|does not exist)|)"
     R"(video does not exist|page not found|no such video)"},
    {failureCause::siteChanged,
     R"(unable to extract|nsig extraction failed|signature extraction failed|)"
     R"(unable to decode n-parameter|keyerror\(|http error 403|403: forbidden|)"
     R"(no video formats found|failed to parse json|could not find js function|)"
     R"(some formats may be missing|unable to download (player|api|js)|)"
     R"(an extractor error has occurred)"},
    {failureCause::network,
     R"(name or service not known|temporary failure in name resolution|)"
     R"(nodename nor servname|getaddrinfo|failed to resolve|network is unreachable|)"
     R"(no route to host|connection refused|connection reset|connection aborted|timed out|)"
     R"(\btimeout\b|remote end closed connection|urlopen error|incompleteread|)"
     R"(unable to connect|errno 10[14]\b|errno 11[013]\b|errno -[23]\b)"},
}};

// Built once; RE2 objects are safe to share between threads.
const std::array<std::unique_ptr<const RE2>, kPatterns.size()>& compiled() {
  // Allocated once and never deleted, so the patterns stay usable while other static objects are
  // destroyed at exit. Entry i belongs to row i of kPatterns, which is how the classifier gets
  // from a match back to its cause.
  static const auto* all = [] {
    auto* a = new std::array<std::unique_ptr<const RE2>, kPatterns.size()>();
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
      (*a)[i] = std::make_unique<const RE2>(kPatterns[i].Pattern);
    }
    return a;
  }();
  return *all;
}

// A key not listed here gives `other`; the error's text is not consulted as a second try.
failureCause causeOfKey(std::string_view key) {
  if (key == msg::kStorageLimitReached) return failureCause::diskFull;
  if (key == msg::kDownloadCancelled) return failureCause::cancelled;
  if (key == msg::kSiteExtractorChanged) return failureCause::siteChanged;
  if (key == msg::kYTBlocked || key == msg::kCookiesRequired ||
      key == msg::kBrowserCookiesNotFound) {
    return failureCause::signIn;
  }
  return failureCause::other;
}

}  // namespace

std::string_view causeName(failureCause c) { return rowOf(c).Name; }
failureCause causeFromName(std::string_view name) {
  for (const causeRow& r : kCauses) {
    if (r.Name == name) return r.Cause;
  }
  return failureCause::other;
}
std::string_view causeAction(failureCause c) { return rowOf(c).Action; }
std::string_view causeMessageKey(failureCause c) { return rowOf(c).Key; }

failureCause classifyFailureCause(std::string_view text, bool fromYTDLP,
                                  const std::vector<std::string>& ownPaths) {
  // Paths are taken out before lower-casing, because withoutPaths compares them letter for letter
  // and would miss a folder with capitals in lower-cased text.
  const std::string lower =
      unicodeLower(ownPaths.empty() ? std::string(text) : withoutPaths(text, ownPaths));
  const auto& res = compiled();
  for (std::size_t i = 0; i < kPatterns.size(); ++i) {
    // The application's own steps name no site: only the disk and ffmpeg count there.
    if (!fromYTDLP && kPatterns[i].Cause != failureCause::diskFull &&
        kPatterns[i].Cause != failureCause::ffmpeg) {
      // So "connection refused" in one of the application's own steps ends as `other`, not
      // `network`.
      continue;
    }
    // An expression that RE2 could not compile is passed over, and the later rows still get their
    // turn.
    if (res[i]->ok() && RE2::PartialMatch(lower, *res[i])) return kPatterns[i].Cause;
  }
  return failureCause::other;
}

failureCause jobFailureCause(const jobError& err) {
  if (isCancellation(err)) return failureCause::cancelled;
  if (!err.Key.empty()) return causeOfKey(err.Key);
  if (err.Source == errorSource::ffmpeg) {
    const failureCause c = classifyFailureCause(err.Text, false, appFolderPaths());
    // A failure reported by ffmpeg stays `ffmpeg` even when no pattern matches; only a full disk
    // overrides it, as that calls for a different action.
    return c == failureCause::diskFull ? c : failureCause::ffmpeg;
  }
  return classifyFailureCause(err.Text, isYTDLPFailure(err), appFolderPaths());
}

// The flag outranks the key, and the key outranks the text, the same order as in jobFailureCause.
failureCause storedFailureCause(std::string_view errorKey, std::string_view errorText,
                                bool cancelled) {
  if (cancelled) return failureCause::cancelled;
  if (!errorKey.empty()) return causeOfKey(errorKey);
  return classifyFailureCause(errorText, true, appFolderPaths());
}

// The result lies between 1 and 86400 seconds, one day. "Retry-After: 120" gives 120, while a wait
// of 0 or no number at all gives the default of 900.
long long retryAfterSeconds(std::string_view text) {
  static const RE2 wait(R"(retry[- ]after:?\s*(\d{1,6}))");
  long long seconds = 0;
  if (RE2::PartialMatch(unicodeLower(text), wait, &seconds) && seconds > 0) {
    return seconds > 86400 ? 86400 : seconds;
  }
  return 15 * 60;
}

std::string clockAfter(std::string_view at, long long seconds) {
  int h = 0, m = 0, s = 0;
  // The time takes characters 11 to 18 of the text, so anything shorter than 19 is turned away
  // before substr could throw.
  if (at.size() < 19 ||
      std::sscanf(std::string(at.substr(11, 8)).c_str(), "%2d:%2d:%2d", &h, &m, &s) != 3) {
    return "";
  }
  // Rounded up to the next whole minute, so that the time shown is never too early.
  const long long total = h * 3600LL + m * 60LL + s + seconds;
  // The remainder wraps past midnight: 23:50:30 plus 900 seconds is 86730 seconds, rounded up to
  // 1446 minutes, which leaves 6 and prints "00:06".
  const long long minutes = ((total + 59) / 60) % (24 * 60);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", minutes / 60, minutes % 60);
  return buf;
}

}  // namespace quorvel
