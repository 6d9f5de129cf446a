// HTTP's own text is ASCII: names compare without regard to ASCII case, numbers are
// ASCII digits, and lists allow white space around their items. These read it the
// same way whatever the process locale is (the <cctype> functions follow the locale).
#pragma once

#include <string_view>

namespace quorvel::net {

constexpr char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// `s` without spaces, tabs, carriage returns and line feeds at either end.
constexpr std::string_view trimFieldSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace quorvel::net
