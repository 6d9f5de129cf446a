/*
 * Turns a Range header into start and length pairs, and writes the 200 or 206 answer for them.
 * parseRange leaves out ranges that cover no byte, and writeRanges relies on that, because
 * contentRange computes the last position as start + length - 1. A parseRange error has to be
 * handled before writeRanges is called: an empty list there means the whole content.
 */
#include "net/byte_range.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <random>
#include <utility>

#include "net/http_text.h"

namespace quorvel::net {

std::string ByteRange::contentRange(std::uint64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

namespace {

// A non-negative decimal number that fits a signed 64-bit offset; a leading '+' is
// allowed. A '-' sign fails, as does overflow.
std::optional<std::uint64_t> parseOffset(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v cannot wrap: v * 10 + d fits in kMax exactly when v is at
    // most (kMax - d) / 10, rounded down.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string randomBoundary() {
  std::array<unsigned char, 30> buf{};
  // A failed or short read refills the whole buffer from random_device, so the boundary has 60 hex
  // digits either way. It is not compared with the content; its length makes a clash practically
  // impossible.
  if (::getrandom(buf.data(), buf.size(), 0) != static_cast<ssize_t>(buf.size())) {
    std::random_device rd;
    for (auto& b : buf) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

RangeRequest parseRange(std::string_view header, std::uint64_t size) {
  RangeRequest out;
  if (header.empty()) return out;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) {
    out.error = RangeError::invalid;
    return out;
  }
  // Drops the ranges gathered so far too: one malformed range spoils the whole header.
  auto invalid = [] { return RangeRequest{RangeError::invalid, {}}; };
  bool noOverlap = false;
  std::string_view rest = header.substr(kUnit.size());
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view spec = trimFieldSpace(rest.substr(0, comma));
    if (!spec.empty()) {
      std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return invalid();
      std::string_view first = trimFieldSpace(spec.substr(0, dash));
      std::string_view last = trimFieldSpace(spec.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-N": the last N bytes.
        if (last.empty() || last.front() == '-') return invalid();
        auto n = parseOffset(last);
        if (!n) return invalid();
        // "-5000" of 1000 bytes becomes start 0, length 1000. Without the min, size - len would
        // wrap.
        std::uint64_t len = std::min(*n, size);
        r.start = size - len;
        r.length = len;
      } else {
        auto start = parseOffset(first);
        if (!start) return invalid();
        if (*start >= size) {
          noOverlap = true;  // starts after the end
        } else {
          r.start = *start;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto end = parseOffset(last);
            if (!end || r.start > *end) return invalid();
            // Both ends are inclusive, hence the + 1, and an end past the file is cut: "900-5000"
            // of 1000 bytes gives 999 - 900 + 1 = 100.
            r.length = std::min(*end, size - 1) - r.start + 1;
          }
        }
      }
      if (r.length == 0) {
        noOverlap = true;  // "-0", or anything on an empty file
      } else {
        out.ranges.push_back(r);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Ranges past the end are forgiven as long as one usable range remains.
  if (noOverlap && out.ranges.empty()) out.error = RangeError::noOverlap;
  return out;
}

void writeRanges(Response& res, std::vector<ByteRange> ranges, std::uint64_t size,
                 std::string_view contentType, const RangePart& part) {
  std::uint64_t total = 0;
  for (const auto& r : ranges) total += r.length;
  // "0-,0-" of 1000 bytes totals 2000, so it is answered with 200 and the content once.
  if (total > size) ranges.clear();  // more than the whole file: not worth honouring

  if (ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    res.status = 206;
    res.set("Content-Range", r.contentRange(size));
    res.parts.push_back(part(r.start, r.length));
  } else if (ranges.size() > 1) {
    std::string boundary = randomBoundary();
    res.status = 206;
    res.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    std::string lead = "--" + boundary + "\r\n";
    for (const auto& r : ranges) {
      lead += "Content-Range: " + r.contentRange(size) + "\r\nContent-Type: ";
      lead.append(contentType);
      lead += "\r\n\r\n";
      res.parts.push_back(BodyPart::literal(std::move(lead)));
      res.parts.push_back(part(r.start, r.length));
      // From the second part on, the delimiter needs a line break before it to end the previous
      // part's data. The assignment also gives `lead` a known value again after the move.
      lead = "\r\n--" + boundary + "\r\n";
    }
    res.parts.push_back(BodyPart::literal("\r\n--" + boundary + "--\r\n"));
  } else {
    res.status = 200;
    res.parts.push_back(part(0, size));
  }
  res.set("Accept-Ranges", "bytes");
}

}  // namespace quorvel::net
