/*
 * Trims white space and lowers ASCII letters by fixed byte tests, so the locale has no influence
 * and the bytes of multibyte UTF-8 characters stay intact.
 */
#include "base/strings.h"

namespace quorvel {

namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

// Text of white space alone is used up by the first loop and comes back empty.
std::string_view trimView(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string trimSpace(std::string_view s) { return std::string(trimView(s)); }

std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace quorvel
