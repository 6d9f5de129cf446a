// Small text helpers shared by every layer.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// White space removed from both ends (space, \t, \n, \v, \f, \r).
std::string trimSpace(std::string_view s);
// The same, as a view into `s`: for parsers that keep no copy.
std::string_view trimView(std::string_view s);

// ASCII letters in lower case; every other byte unchanged, whatever the locale.
std::string asciiLower(std::string s);

}  // namespace quorvel
