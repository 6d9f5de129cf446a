/*
 * Log lines are stamped, built whole in memory and written straight to standard error under one
 * lock. The ending of the process goes through the same path before it exits. The other functions
 * make text fit for such lines: quoting keeps valid UTF-8 readable and turns control bytes and
 * broken sequences into escapes, so a quoted value cannot break a line in two.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/c_locale.h"
#include "base/fd_io.h"

namespace quorvel {

namespace {
std::string stamp(const char* fmt) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return formatTimeC(fmt, tm);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8Len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xE2 >> 4 is 14, so three bytes. A lone
  // continuation byte such as 0x80 matches no pattern and gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || c == 0xC0 || c == 0xC1 || c > 0xF4 || i + n > s.size()) return 0;
  if (n == 1) return 1;
  // The second byte rules out overlong forms, surrogate halves and code points past U+10FFFF.
  auto c1 = static_cast<unsigned char>(s[i + 1]);
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 > 0x8F)) {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}
}  // namespace

void logLine(std::string_view text) {
  static std::mutex mu;
  std::string line = stamp("%Y/%m/%d %H:%M:%S ");
  line.append(text);
  line.push_back('\n');
  // Held over the whole write: writeAll may need several write calls, and another thread's line
  // could land between them.
  std::lock_guard lock(mu);
  writeAll(STDERR_FILENO, line);
}

void fatal(std::string_view text) {
  logLine(text);
  // _Exit runs no destructors or atexit handlers. The line is already out by then, since logLine
  // uses no stdio buffer that would need a flush.
  std::_Exit(1);
}

std::string quoteQ(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8Len(s, i);
      if (n == 0) {
        // Only this one byte is consumed and the next is judged afresh: 0xC3 followed by '(' gives
        // \xc3 and then a plain '('.
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
        ++i;
      } else if (auto c1 = static_cast<unsigned char>(s[i + 1]); c == 0xC2 && c1 < 0xA0) {
        // C1 control characters (U+0080 to U+009F).
        out += "\\u00";
        out += hex[c1 >> 4];
        out += hex[c1 & 15];
        i += n;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string errnoText(int err) {
  std::string t = systemErrorText(err);
  // Two capitals at the start are taken for an abbreviation and kept; otherwise the first letter
  // is lowered, as in "Permission denied" to "permission denied".
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z')) {
    t[0] = static_cast<char>(t[0] - 'A' + 'a');
  }
  return t;
}

std::string localTimeText(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return formatTimeC("%Y-%m-%d %H:%M:%S", tm);
}

}  // namespace quorvel
