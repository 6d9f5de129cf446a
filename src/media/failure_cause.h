// Why a job or a probe failed, in terms of what the user can do next: each failure
// falls into one cause, and each cause offers at most one action. The cause is read
// from yt-dlp's and ffmpeg's failure texts and from the application's own message keys;
// its sentence is a catalogue text (api/ turns the key into words). Stateless and
// thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "proc/cancel.h"

namespace quorvel {

enum class failureCause {
  address,      // the address leads nowhere, or to nothing yt-dlp supports
  siteChanged,  // the site's pages changed under this yt-dlp
  signIn,       // a bot check, a sign-in, an age gate, a private or members-only video
  geo,          // not available in the user's country
  format,       // the format asked for is not offered
  rateLimited,  // too many requests
  network,      // unreachable, unknown name, timed out
  diskFull,     // the disk or the storage limit is full
  ffmpeg,       // ffmpeg is missing or failed
  cancelled,    // the user cancelled the job
  other,        // anything else
};

// The cause's name as the API sends it: "address", "site_changed", "sign_in", "geo",
// "format", "rate_limited", "network", "disk_full", "ffmpeg", "cancelled", "other".
std::string_view causeName(failureCause c);

// The cause of that name; `other` for a name that is none.
failureCause causeFromName(std::string_view name);

// The one action that mends the cause, as the API sends it: "edit_address",
// "update_retry", "browser_cookies", "retry_best", "retry_later", "retry", "open_files",
// "details"; empty when nothing the user does helps (geo, cancelled).
std::string_view causeAction(failureCause c);

// The catalogue key of the cause's sentence.
std::string_view causeMessageKey(failureCause c);

// The cause of a failure text. `fromYTDLP` tells a yt-dlp run's text from one of the
// application's own steps (conversion, placement): only yt-dlp's texts name sites. The
// folder paths `ownPaths` are taken out first: a folder named "private" says nothing.
failureCause classifyFailureCause(std::string_view text, bool fromYTDLP,
                                  const std::vector<std::string>& ownPaths = {});

// The cause of a job's failure as it was reported (the cancellation, a message key of
// the application's own, or a tool's text), with the application's folders left out.
failureCause jobFailureCause(const jobError& err);

// The cause of a failure that only its shown parts are left of (a job of an earlier
// run): its message key, else its text as yt-dlp's.
failureCause storedFailureCause(std::string_view errorKey, std::string_view errorText,
                                bool cancelled);

// How many seconds to wait after "too many requests" before trying again: the wait the
// text names ("retry after 120", "Retry-After: 120"), else 15 minutes.
long long retryAfterSeconds(std::string_view text);

// "HH:MM" `seconds` after the local time text `at` ("YYYY-MM-DD HH:MM:SS"), on a
// 24-hour clock; "" when `at` holds no time.
std::string clockAfter(std::string_view at, long long seconds);

}  // namespace quorvel
