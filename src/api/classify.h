// Recognises yt-dlp failures the user can act on and replaces them with a catalogue
// text; any other failure text is passed on unchanged. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::api {

// The catalogue text (msgFor, in `lang`) of the first rule whose pattern occurs in the
// Unicode lower-cased text: impersonation_missing, site_extractor_changed, yt_blocked,
// cookies_required, js_runtime_missing. Otherwise the text itself, byte for byte.
std::string humanizeYTDLPErrorFor(std::string_view lang, std::string_view text);

// The same, with the rules tried on a copy of the text from which the folder paths
// `ownPaths` have been taken out (see withoutPaths): a folder of the application named
// "mycookies-dl" says nothing about the site. When no rule matches, the text comes back
// as it came in, paths included.
std::string humanizeYTDLPErrorFor(std::string_view lang, std::string_view text,
                                  const std::vector<std::string>& ownPaths);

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

}  // namespace quorvel::api
