// The content type of a served file: by its name's extension, else guessed from its
// first bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel::net {

// How many leading bytes sniffContentType looks at.
inline constexpr std::size_t kSniffLen = 512;

// The type for a file name's extension (case-insensitive), "" when unknown.
std::string_view contentTypeForName(std::string_view name);
// The type guessed from the first bytes of a file (only the first 512 are looked at):
// "text/plain; charset=utf-8" for bytes without binary control bytes, else
// "application/octet-stream" unless a known signature matches.
std::string_view sniffContentType(std::string_view data);

}  // namespace quorvel::net
