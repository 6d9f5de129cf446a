// Recognises yt-dlp failures the user can act on and replaces them with a catalogue
// text; any other failure text is passed on unchanged. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::api {

// The catalogue text (msgFor, in `lang`) of the first rule whose pattern occurs in the
// Unicode lower-cased text: impersonation_missing, site_extractor_changed, yt_blocked,
// cookies_required, js_runtime_missing. Otherwise the text itself, byte for byte.
std::string humanizeYTDLPErrorFor(std::string_view lang, std::string_view text);

// Full Unicode lower-casing of UTF-8 text; bytes that are not valid UTF-8 are kept.
std::string unicodeLower(std::string_view text);

}  // namespace quorvel::api
