// The process log: one line per call on standard error, prefixed with the local
// date and time ("2025/03/07 14:05:09 ").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

void logLine(std::string_view text);

// Writes the line and ends the process at once with exit status 1.
[[noreturn]] void fatal(std::string_view text);

// A text in double quotes with backslash escapes (the "%q" form of log texts):
// backslash before '"' and '\', \n \t \r \a \b \f \v for those control characters,
// \xNN for other control bytes and DEL, invalid UTF-8 bytes as \xNN.
std::string quoteQ(std::string_view s);

// The system's text for an errno value, in lower case ("permission denied").
std::string errnoText(int err);

// Local time as "YYYY-MM-DD HH:MM:SS" (the form shown to users).
std::string localTimeText(std::int64_t unixSeconds);

}  // namespace quorvel
