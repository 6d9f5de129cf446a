// Which items of a playlist a download asks for: item numbers and ranges such as
// "1-5,8", each item becoming a job of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The most items one download request may ask for.
inline constexpr std::size_t kMaxPlaylistItems = 500;

// Reads a list of playlist items: item numbers from 1 and ranges "N-M" with N <= M,
// separated by commas, with blanks allowed around numbers, dashes and commas; every
// item must come after the ones before it, so that none is named twice. Gives "" with
// the items in ascending order in `items`, or the message key of the refusal
// (invalid_playlist_items, or too_many_playlist_items for more than kMaxPlaylistItems
// items) with `items` empty. An empty or blank text asks for no items.
std::string_view parsePlaylistItems(std::string_view text, std::vector<std::int64_t>& items);

}  // namespace quorvel
