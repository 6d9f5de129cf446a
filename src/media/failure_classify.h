// Recognises yt-dlp failures the user can act on: each rule maps words of yt-dlp's
// failure text to a message key; any other failure text is passed on unchanged.
// Also the message a failed job shows. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/message_keys.h"
#include "proc/cancel.h"

namespace quorvel {

// The key of the first rule whose pattern occurs in the Unicode lower-cased text:
// output_too_large (the application's own words for a run that printed more than its
// cap, see runCollect), impersonation_missing, site_extractor_changed, yt_blocked,
// browser_cookies_not_found, cookies_required, js_runtime_missing; empty when no rule matches. The
// rules are tried on a copy of the text from which the folder paths `ownPaths` have been taken out
// (see withoutPaths): a folder of the application named "mycookies-dl" says nothing about the site.
std::string_view classifyYTDLPFailure(std::string_view text,
                                      const std::vector<std::string>& ownPaths = {});

// Whether a newer yt-dlp often mends this failure: a site whose pages changed
// (extraction, signature or format failures, refused media requests), missing
// impersonation or a missing JavaScript runtime. Tried on the text without `ownPaths`.
bool updateMayFix(std::string_view text, const std::vector<std::string>& ownPaths);

// The application's downloads, temporary and cookies folders as they are now: the
// paths taken out of yt-dlp's failure texts before they are classified.
std::vector<std::string> appFolderPaths();

// `text` with every occurrence of each path taken out, longest paths first, each also
// in its cleaned form (no doubled or final separator). Empty paths, "/" and "." are ignored.
std::string withoutPaths(std::string_view text, std::vector<std::string> paths);

// Full Unicode lower-casing of UTF-8 text; bytes that are not valid UTF-8 are kept.
std::string unicodeLower(std::string_view text);

// The message a job that failed with `err` shows: download_cancelled for the
// cancellation; for a yt-dlp failure its rule's key (with the application's folder
// paths left out of the matching), else its own text; for any other failure its key
// with its places, else its own text.
userMessage failureMessage(const jobError& err);

}  // namespace quorvel
