/*
 * Checks the parser that turns a list such as "1-5,8" into item numbers: which texts it takes, and
 * which message key it returns for the others. An empty key means that the list was accepted.
 * Numbers start from 1 and must rise without repeats, and at most 500 of them are allowed.
 */
#include "media/playlist_items.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "api/messages.h"
#include "base/message_keys.h"

namespace quorvel {
namespace {

using Items = std::vector<std::int64_t>;

// Both ends are included, so range(1, 500) has 500 - 1 + 1 = 500 items; last must not be below
// first.
Items range(std::int64_t first, std::int64_t last) {
  Items out(static_cast<std::size_t>(last - first + 1));
  std::iota(out.begin(), out.end(), first);
  return out;
}

TEST(PlaylistItemsTest, AcceptedLists) {
  struct Case {
    std::string text;
    Items want;
  } const cases[] = {
      {"", {}},
      {" \t ", {}},
      {"1", {1}},
      {"1-5,8", {1, 2, 3, 4, 5, 8}},
      {" 2 - 4 , 7,\t9 ", {2, 3, 4, 7, 9}},
      {"3-3", {3}},
      {"007", {7}},
      {"4,5-6", {4, 5, 6}},
      {"1-500", range(1, 500)},
      {"1-499,9000000000000000000",
       [] {
         // The limit is on how many items there are, not on how large they are: this list has
         // exactly 500, the last one near the top of a signed 64-bit number.
         Items v = range(1, 499);
         v.push_back(9000000000000000000);
         return v;
       }()},
  };
  for (const Case& c : cases) {
    Items got{42};  // what was there before goes
    EXPECT_EQ(parsePlaylistItems(c.text, got), "") << "[" << c.text << "]";
    EXPECT_EQ(got, c.want) << "[" << c.text << "]";
  }
}

TEST(PlaylistItemsTest, RefusedLists) {
  // "1-1000,5" breaks the rules for count and order and is reported as invalid, so a count over
  // the limit does not end the checking. "1-9223372036854775807" has to be refused by arithmetic,
  // since its items would not fit in memory.
  struct Case {
    std::string text;
    std::string_view key;
  } const cases[] = {
      // Not item numbers, or not from 1.
      {"all", msg::kInvalidPlaylistItems},
      {"0", msg::kInvalidPlaylistItems},
      {"0-3", msg::kInvalidPlaylistItems},
      {"-3", msg::kInvalidPlaylistItems},
      {"+3", msg::kInvalidPlaylistItems},
      {"1.5", msg::kInvalidPlaylistItems},
      {"1 2", msg::kInvalidPlaylistItems},
      {"3-", msg::kInvalidPlaylistItems},
      {"1-2-3", msg::kInvalidPlaylistItems},
      {"1:3", msg::kInvalidPlaylistItems},
      {"-1--3", msg::kInvalidPlaylistItems},
      {"\xd9\xa3", msg::kInvalidPlaylistItems},  // an Arabic-Indic three
      {"99999999999999999999", msg::kInvalidPlaylistItems},
      // Empty parts.
      {"1,,2", msg::kInvalidPlaylistItems},
      {"1,", msg::kInvalidPlaylistItems},
      {",1", msg::kInvalidPlaylistItems},
      {",", msg::kInvalidPlaylistItems},
      // Ranges backwards, items out of order or twice.
      {"5-1", msg::kInvalidPlaylistItems},
      {"8,1-5", msg::kInvalidPlaylistItems},
      {"1-5,5", msg::kInvalidPlaylistItems},
      {"1-5,3-9", msg::kInvalidPlaylistItems},
      {"2,2", msg::kInvalidPlaylistItems},
      // More than 500 items, however they are written; a wrong list is wrong first.
      {"1-501", msg::kTooManyPlaylistItems},
      {"1-500,600", msg::kTooManyPlaylistItems},
      {"1-9223372036854775807", msg::kTooManyPlaylistItems},
      {"1-1000,x", msg::kInvalidPlaylistItems},
      {"1-1000,5", msg::kInvalidPlaylistItems},
  };
  for (const Case& c : cases) {
    Items got{42};
    EXPECT_EQ(parsePlaylistItems(c.text, got), c.key) << "[" << c.text << "]";
    // A refused list leaves nothing behind, neither the 42 nor the items before the faulty part.
    EXPECT_TRUE(got.empty()) << "[" << c.text << "]";
  }
}

TEST(PlaylistItemsTest, RefusalTextNamesTheLimitInEveryLanguage) {
  for (std::string_view lang : api::supportedLanguages) {
    EXPECT_NE(api::msgFor(lang, msg::kTooManyPlaylistItems).find(std::to_string(kMaxPlaylistItems)),
              std::string::npos)
        << lang;
  }
}

}  // namespace
}  // namespace quorvel
