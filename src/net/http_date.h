// HTTP dates: the one form that is sent ("Sun, 06 Nov 1994 08:49:37 GMT") and the three
// forms that are read. Day and month names are fixed English words: the text never
// follows the process locale.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::net {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::chrono::sys_seconds t);
// Accepts the three forms HTTP allows: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994" (all read as UTC).
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view s);

}  // namespace quorvel::net
