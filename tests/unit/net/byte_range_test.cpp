/*
 * Pins down how an HTTP Range header and a file size turn into byte ranges, and how a range is
 * written back as Content-Range text. A header ends as usable ranges, as invalid, or as
 * well-formed ranges none of which touches the file.
 */
#include "net/byte_range.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quorvel::net {
namespace {

// The header names first and last byte, both included, while a ByteRange holds start and length:
// 0-9 becomes {0, 10}. A suffix counts from the end, so -10 of 100 is {90, 10}, and 95-200 is cut
// to {95, 5}. Syntax outranks overlap: 200-300,x is invalid.
TEST(ParseRange, Table) {
  using R = std::vector<ByteRange>;
  struct Case {
    const char* header;
    std::uint64_t size;
    RangeError error;
    // Can be empty without an error too, when no range was asked for.
    R ranges;
  };
  const Case cases[] = {
      {"", 100, RangeError::none, {}},
      {"bytes=0-9", 100, RangeError::none, {{0, 10}}},
      {"bytes=90-", 100, RangeError::none, {{90, 10}}},
      {"bytes=-10", 100, RangeError::none, {{90, 10}}},
      {"bytes=-500", 100, RangeError::none, {{0, 100}}},
      {"bytes=95-200", 100, RangeError::none, {{95, 5}}},
      {"bytes=99-99", 100, RangeError::none, {{99, 1}}},
      {"bytes=0-0,-1", 100, RangeError::none, {{0, 1}, {99, 1}}},
      {"bytes= 0-4 , 10 - 14 ", 100, RangeError::none, {{0, 5}, {10, 5}}},
      {"bytes=0-49,25-74", 100, RangeError::none, {{0, 50}, {25, 50}}},  // kept as asked
      {"bytes=0-9,,", 100, RangeError::none, {{0, 10}}},
      {"bytes=", 100, RangeError::none, {}},
      {"bytes=100-,0-4", 100, RangeError::none, {{0, 5}}},  // one overlaps: enough
      {"bytes=0-4,200-300", 100, RangeError::none, {{0, 5}}},
      {"bytes=4294967296-4294967305", 5368709120, RangeError::none, {{4294967296, 10}}},
      {"bytes=100-", 100, RangeError::noOverlap, {}},
      {"bytes=200-300", 100, RangeError::noOverlap, {}},
      {"bytes=-0", 100, RangeError::noOverlap, {}},
      {"bytes=0-", 0, RangeError::noOverlap, {}},
      {"bytes=-5", 0, RangeError::noOverlap, {}},
      {"bytes=5", 100, RangeError::invalid, {}},
      {"bytes=10-5", 100, RangeError::invalid, {}},
      {"bytes=a-5", 100, RangeError::invalid, {}},
      {"bytes=5-x", 100, RangeError::invalid, {}},
      {"bytes=--5", 100, RangeError::invalid, {}},
      {"bytes=-", 100, RangeError::invalid, {}},
      {"bytes=0-4,oops", 100, RangeError::invalid, {}},  // one bad range spoils all
      {"bytes=200-300,x", 100, RangeError::invalid, {}},
      {"items=0-5", 100, RangeError::invalid, {}},
      {"Bytes=0-5", 100, RangeError::invalid, {}},
      {"bytes=99999999999999999999-", 100, RangeError::invalid, {}},
      {"bytes=0-99999999999999999999", 100, RangeError::invalid, {}},
  };
  for (const auto& c : cases) {
    RangeRequest got = parseRange(c.header, c.size);
    EXPECT_EQ(got.error, c.error) << c.header << " size " << c.size;
    EXPECT_EQ(got.ranges, c.ranges) << c.header << " size " << c.size;
  }
}

// The last byte is start + length - 1, here 0 + 10 - 1 = 9.
TEST(ParseRange, ContentRangeText) {
  EXPECT_EQ((ByteRange{0, 10}.contentRange(100)), "bytes 0-9/100");
  EXPECT_EQ((ByteRange{99, 1}.contentRange(100)), "bytes 99-99/100");
  // The start is 2^32, so offsets must not pass through a 32-bit type.
  EXPECT_EQ((ByteRange{4294967296, 1}.contentRange(5368709120)),
            "bytes 4294967296-4294967296/5368709120");
}

}  // namespace
}  // namespace quorvel::net
