// Byte ranges: reading a Range header, and the 206 answer for one range or several
// (multipart/byteranges).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace quorvel::net {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  // "bytes 0-99/1000".
  std::string contentRange(std::uint64_t size) const;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeError { none, invalid, noOverlap };

struct RangeRequest {
  RangeError error = RangeError::none;
  std::vector<ByteRange> ranges;  // empty without error: serve the whole file
};

// Reads a Range header ("bytes=0-99,200-", "bytes=-500") against a file of `size`
// bytes. "" gives no ranges. A header that is not of the "bytes=" form, or a range that
// is not well formed, is `invalid`; when every range starts at or after the end of the
// file (or asks for zero bytes), the answer is `noOverlap`.
RangeRequest parseRange(std::string_view header, std::uint64_t size);

// The body piece for `length` bytes of the content from `offset`.
using RangePart = std::function<BodyPart(std::uint64_t offset, std::uint64_t length)>;

// Writes the status and body for `ranges` (parseRange's, without error) of a content
// of `size` bytes, then "Accept-Ranges: bytes". No range gives 200 and the whole
// content, and so do ranges that together ask for more than the whole content (not
// worth honouring); one range gives 206 and its Content-Range; several give 206
// "multipart/byteranges" with a random boundary, each part with its Content-Range and
// `contentType`.
void writeRanges(Response& res, std::vector<ByteRange> ranges, std::uint64_t size,
                 std::string_view contentType, const RangePart& part);

}  // namespace quorvel::net
