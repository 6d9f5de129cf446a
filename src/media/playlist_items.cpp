#include "media/playlist_items.h"

#include <charconv>
#include <utility>

#include "base/message_keys.h"
#include "base/strings.h"

namespace quorvel {

namespace {
// A whole item number, 1 or more; false for anything else (signs, blanks inside,
// numbers beyond 64 bits).
bool itemNumber(std::string_view s, std::int64_t& out) {
  s = trimView(s);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 1;
}
}  // namespace

std::string_view parsePlaylistItems(std::string_view text, std::vector<std::int64_t>& items) {
  items.clear();
  if (trimView(text).empty()) return {};
  // Every part is checked before any is counted: a list that is wrong anywhere is
  // refused as wrong, however many items it names.
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  std::int64_t last = 0;
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view part = text.substr(pos, comma - pos);
    pos = comma + 1;
    const std::size_t dash = part.find('-');
    std::int64_t first = 0;
    std::int64_t end = 0;
    if (dash == std::string_view::npos) {
      if (!itemNumber(part, first)) return msg::kInvalidPlaylistItems;
      end = first;
    } else if (!itemNumber(part.substr(0, dash), first) ||
               !itemNumber(part.substr(dash + 1), end) || end < first) {
      return msg::kInvalidPlaylistItems;
    }
    if (first <= last) return msg::kInvalidPlaylistItems;
    last = end;
    ranges.emplace_back(first, end);
  }
  std::size_t count = 0;
  for (const auto& [first, end] : ranges) {
    // No overflow: end - first is below 2^63 as both are from 1 to 2^63 - 1.
    if (static_cast<std::uint64_t>(end - first) >= kMaxPlaylistItems - count) {
      return msg::kTooManyPlaylistItems;
    }
    count += static_cast<std::size_t>(end - first) + 1;
  }
  items.reserve(count);
  for (const auto& [first, end] : ranges) {
    for (std::int64_t n = first; n <= end; ++n) items.push_back(n);
  }
  return {};
}

}  // namespace quorvel
