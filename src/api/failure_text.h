// Failures in words: what the layers below report as message keys (or as texts of
// their own) turned into the text the user reads, in a given language.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "media/failure_cause.h"
#include "proc/cancel.h"
#include "storage/retention.h"

namespace quorvel::api {

// The catalogue text (msgFor, in `lang`) of the rule that classifyYTDLPFailure finds
// in a yt-dlp failure text (with the folder paths `ownPaths` left out of the
// matching); otherwise the text itself, byte for byte, paths included.
std::string humanizeYTDLPErrorFor(std::string_view lang, std::string_view text,
                                  const std::vector<std::string>& ownPaths = {});

// The text a job that failed with `err` shows, in `lang` (see failureMessage).
std::string jobErrorText(std::string_view lang, const jobError& err);

// What a failure's cause tells the user, in `lang`: {"cause", "text", "action",
// "retry_at", "details"}. "action" is left out for a cause that has none, "retry_at"
// ("HH:MM", the time the sentence names) for any but the rate limit; "details" is the
// failure's own text. `at` is the local time of the failure ("YYYY-MM-DD HH:MM:SS").
nlohmann::ordered_json causeJSON(std::string_view lang, failureCause cause,
                                 std::string_view details, std::string_view at);

// Why a new job is refused, in `lang`: "" when it may start, the system's text when
// the downloads folder cannot be read, else the storage_limit_reached text with the limit.
std::string capacityRefusalText(std::string_view lang, const capacityCheck& check);

}  // namespace quorvel::api
