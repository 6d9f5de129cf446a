#include "net/file_response.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <random>
#include <utility>

#include "base/dir_entries.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quorvel::net {

namespace chr = std::chrono;

namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr",
                                                      "May", "Jun", "Jul", "Aug",
                                                      "Sep", "Oct", "Nov", "Dec"};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the date forms piece by piece. A space in the expected text matches a run of
// one or more spaces, so "Nov  6" and "Nov 6" both read.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  bool done() const { return s_.empty(); }

  bool literal(std::string_view text) {
    while (!text.empty()) {
      if (text.front() == ' ') {
        if (s_.empty() || s_.front() != ' ') return false;
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        while (!s_.empty() && s_.front() == ' ') s_.remove_prefix(1);
        continue;
      }
      if (s_.empty() || s_.front() != text.front()) return false;
      s_.remove_prefix(1);
      text.remove_prefix(1);
    }
    return true;
  }

  // A number of minDigits..maxDigits digits.
  std::optional<int> number(std::size_t minDigits, std::size_t maxDigits) {
    std::size_t n = 0;
    int v = 0;
    while (n < maxDigits && n < s_.size() && isDigit(s_[n])) v = v * 10 + (s_[n++] - '0');
    if (n < minDigits) return std::nullopt;
    s_.remove_prefix(n);
    return v;
  }

  // The index of the name (compared without regard to case) that the text starts with.
  template <std::size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      std::string_view n = names[i];
      if (s_.size() < n.size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < n.size() && same; ++k) same = lowerAscii(s_[k]) == lowerAscii(n[k]);
      if (same) {
        s_.remove_prefix(n.size());
        return static_cast<int>(i);
      }
    }
    return std::nullopt;
  }

  // A time-zone abbreviation ("GMT", "UTC", "PST"); read as UTC.
  bool zone() {
    std::size_t n = 0;
    while (n < s_.size() && s_[n] >= 'A' && s_[n] <= 'Z') ++n;
    if (n < 3 || n > 5) return false;
    s_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view s_;
};

struct DateParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool readClock(DateReader& r, DateParts& d) {
  auto h = r.number(1, 2);
  if (!h || !r.literal(":")) return false;
  auto m = r.number(2, 2);
  if (!m || !r.literal(":")) return false;
  auto s = r.number(2, 2);
  if (!s) return false;
  d.hour = *h;
  d.minute = *m;
  d.second = *s;
  return true;
}

std::optional<chr::sys_seconds> toTime(const DateParts& d) {
  if (d.hour > 23 || d.minute > 59 || d.second > 59) return std::nullopt;
  chr::year_month_day ymd{chr::year(d.year), chr::month(static_cast<unsigned>(d.month)),
                          chr::day(static_cast<unsigned>(d.day))};
  if (!ymd.ok()) return std::nullopt;
  return chr::sys_days(ymd) + chr::hours(d.hour) + chr::minutes(d.minute) +
         chr::seconds(d.second);
}

// "06 Nov 1994 " or "06-Nov-94 ": day, month name and year joined by `sep`, then a
// space. A two-digit year means 1969 to 2068.
bool readDayMonthYear(DateReader& r, std::string_view sep, std::size_t yearDigits, DateParts& d) {
  auto day = r.number(2, 2);
  if (!day || !r.literal(sep)) return false;
  auto mon = r.name(kMonths);
  if (!mon || !r.literal(sep)) return false;
  auto year = r.number(yearDigits, yearDigits);
  if (!year || !r.literal(" ")) return false;
  d.day = *day;
  d.month = *mon + 1;
  d.year = yearDigits == 2 ? (*year >= 69 ? 1900 + *year : 2000 + *year) : *year;
  return true;
}

std::optional<chr::sys_seconds> parseImfDate(std::string_view s) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  DateReader r(s);
  DateParts d;
  if (!r.name(kShortDays) || !r.literal(", ") || !readDayMonthYear(r, " ", 4, d) ||
      !readClock(r, d) || !r.literal(" GMT") || !r.done())
    return std::nullopt;
  return toTime(d);
}

std::optional<chr::sys_seconds> parseRfc850Date(std::string_view s) {
  // Sunday, 06-Nov-94 08:49:37 GMT
  DateReader r(s);
  DateParts d;
  if (!r.name(kLongDays) || !r.literal(", ") || !readDayMonthYear(r, "-", 2, d) ||
      !readClock(r, d) || !r.literal(" ") || !r.zone() || !r.done())
    return std::nullopt;
  return toTime(d);
}

std::optional<chr::sys_seconds> parseAsctimeDate(std::string_view s) {
  // Sun Nov  6 08:49:37 1994
  DateReader r(s);
  DateParts d;
  if (!r.name(kShortDays) || !r.literal(" ")) return std::nullopt;
  auto mon = r.name(kMonths);
  if (!mon || !r.literal(" ")) return std::nullopt;
  auto day = r.number(1, 2);
  if (!day || !r.literal(" ") || !readClock(r, d) || !r.literal(" ")) return std::nullopt;
  auto year = r.number(4, 4);
  if (!year || !r.done()) return std::nullopt;
  d.day = *day;
  d.month = *mon + 1;
  d.year = *year;
  return toTime(d);
}

}  // namespace

std::string formatHttpDate(chr::sys_seconds t) {
  auto dp = chr::floor<chr::days>(t);
  chr::year_month_day ymd{dp};
  chr::hh_mm_ss hms{t - dp};
  chr::weekday wd{dp};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3s, %02u %.3s %04d %02d:%02d:%02d GMT",
                kShortDays[wd.c_encoding()].data(), unsigned(ymd.day()),
                kMonths[unsigned(ymd.month()) - 1].data(), int(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<chr::sys_seconds> parseHttpDate(std::string_view s) {
  if (auto t = parseImfDate(s)) return t;
  if (auto t = parseRfc850Date(s)) return t;
  return parseAsctimeDate(s);
}

// ---- content types ----

namespace {

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

constexpr TypeEntry kTypes[] = {
    // web
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain; charset=utf-8"},
    {"log", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"xml", "text/xml; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    // images
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},
    // audio and video
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"m4a", "audio/mp4"},
    {"mp3", "audio/mpeg"},
    {"webm", "video/webm"},
    {"weba", "audio/webm"},
    {"mkv", "video/x-matroska"},
    {"mka", "audio/x-matroska"},
    {"mov", "video/quicktime"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/ogg"},
    {"flac", "audio/flac"},
    {"wav", "audio/wav"},
    {"aac", "audio/aac"},
    {"ts", "video/mp2t"},
    {"3gp", "video/3gpp"},
    {"avi", "video/x-msvideo"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    // subtitles
    {"vtt", "text/vtt; charset=utf-8"},
    {"srt", "application/x-subrip"},
    {"ass", "text/x-ssa; charset=utf-8"},
    {"ssa", "text/x-ssa; charset=utf-8"},
    // fonts
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
};

}  // namespace

std::string_view contentTypeForName(std::string_view name) {
  std::string ext = asciiLower(fileExtension(name));
  if (ext.empty()) return {};
  ext.erase(0, 1);  // the dot
  for (const auto& e : kTypes) {
    if (e.ext == ext) return e.type;
  }
  return {};
}

namespace {

constexpr std::size_t kSniffLen = 512;

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// An HTML tag opening (compared without regard to case) followed by a space or '>'.
bool htmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(tag[i]);
    unsigned char got = static_cast<unsigned char>(data[i]);
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (got != want) return false;
  }
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// Each byte of the data, masked, equals the pattern.
bool masked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  }
  return true;
}

// An ISO base media file ("ftyp" box) naming an "mp4" brand.
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  std::uint32_t boxSize = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::uint32_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the version of the major brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

struct ExactSig {
  std::string_view prefix;
  std::string_view type;
};
struct MaskedSig {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV", "<FONT",  "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",   "<!--"};

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  std::string_view text = data.substr(firstNonWS);

  for (std::string_view tag : kHtmlTags) {
    if (htmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  static constexpr ExactSig kDocs[] = {{"%PDF-", "application/pdf"},
                                       {"%!PS-Adobe-", "application/postscript"}};
  for (const auto& s : kDocs) {
    if (data.starts_with(s.prefix)) return s.type;
  }

  static constexpr MaskedSig kBoms[] = {
      {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
  };
  for (const auto& s : kBoms) {
    if (masked(data, s.pattern, s.mask)) return s.type;
  }

  static constexpr ExactSig kImages[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"}, {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM", "image/bmp"},                    {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
  };
  for (const auto& s : kImages) {
    if (data.starts_with(s.prefix)) return s.type;
  }
  if (masked(data, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv))
    return "image/webp";
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";

  static constexpr MaskedSig kMedia[] = {
      {".snd", "\xFF\xFF\xFF\xFF"sv, "audio/basic"},
      {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
      {"ID3", "\xFF\xFF\xFF"sv, "audio/mpeg"},
      {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
      {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
      {"RIFF\x00\x00\x00\x00" "WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
  };
  for (const auto& s : kMedia) {
    if (masked(data, s.pattern, s.mask)) return s.type;
  }
  if (isMp4(data)) return "video/mp4";
  if (data.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";

  // An embedded OpenType font: "LP" after 34 bytes of header.
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  static constexpr ExactSig kOther[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& s : kOther) {
    if (data.starts_with(s.prefix)) return s.type;
  }

  // Text: no control bytes other than tab, line feed, form feed, carriage return, escape.
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// ---- byte ranges ----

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
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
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
  auto invalid = [] { return RangeRequest{RangeError::invalid, {}}; };
  bool noOverlap = false;
  std::string_view rest = header.substr(kUnit.size());
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view spec = trimView(rest.substr(0, comma));
    if (!spec.empty()) {
      std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return invalid();
      std::string_view first = trimView(spec.substr(0, dash));
      std::string_view last = trimView(spec.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-N": the last N bytes.
        if (last.empty() || last.front() == '-') return invalid();
        auto n = parseOffset(last);
        if (!n) return invalid();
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
  if (noOverlap && out.ranges.empty()) out.error = RangeError::noOverlap;
  return out;
}

// ---- conditional requests ----

namespace {

enum class Cond { none, yes, no };

std::string_view fieldValue(const boost::beast::http::fields& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return {};
  return {it->value().data(), it->value().size()};
}

// The entity tag at the start of `s` ("\"x\"" or "W/\"x\"") and the text after it;
// an empty tag when there is none.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimView(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool strongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

bool weakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags; `match` decides each. `star` is the answer for "*".
template <typename Match>
Cond tagList(std::string_view list, Cond onMatch, Cond otherwise, Match match) {
  while (true) {
    list = trimView(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return onMatch;
    auto [tag, remain] = scanETag(list);
    if (tag.empty()) break;
    if (match(tag)) return onMatch;
    list = remain;
  }
  return otherwise;
}

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

ConditionalResult evaluateConditionals(std::string_view method,
                                       const boost::beast::http::fields& headers,
                                       std::optional<chr::sys_seconds> modified,
                                       std::string_view etag) {
  ConditionalResult out;

  Cond ch = Cond::none;
  if (auto im = fieldValue(headers, "If-Match"); !im.empty()) {
    ch = tagList(im, Cond::yes, Cond::no, [&](std::string_view t) { return strongMatch(t, etag); });
  } else if (auto ius = fieldValue(headers, "If-Unmodified-Since"); !ius.empty() && modified) {
    if (auto t = parseHttpDate(ius)) ch = *modified <= *t ? Cond::yes : Cond::no;
  }
  if (ch == Cond::no) {
    out.outcome = Conditional::preconditionFailed;
    return out;
  }

  if (auto inm = fieldValue(headers, "If-None-Match"); !inm.empty()) {
    Cond c = tagList(inm, Cond::no, Cond::yes, [&](std::string_view t) { return weakMatch(t, etag); });
    if (c == Cond::no) {
      out.outcome = isGetOrHead(method) ? Conditional::notModified : Conditional::preconditionFailed;
      return out;
    }
  } else if (isGetOrHead(method) && modified) {
    if (auto ims = fieldValue(headers, "If-Modified-Since"); !ims.empty()) {
      if (auto t = parseHttpDate(ims); t && *modified <= *t) {
        out.outcome = Conditional::notModified;
        return out;
      }
    }
  }

  if (auto ir = fieldValue(headers, "If-Range"); !ir.empty() && isGetOrHead(method)) {
    if (auto [tag, rest] = scanETag(ir); !tag.empty()) {
      out.useRange = strongMatch(tag, etag);
    } else {
      auto t = parseHttpDate(ir);
      out.useRange = modified && t && *t == *modified;
    }
  }
  return out;
}

// ---- serving ----

namespace {

// Modification times at the epoch count as unknown, and comparisons use whole seconds.
std::optional<chr::sys_seconds> knownTime(std::optional<chr::sys_seconds> t) {
  if (!t || t->time_since_epoch().count() == 0) return std::nullopt;
  return t;
}

// An error in place of the content: headers that described the content go.
void serveError(Response& res, unsigned status, std::string_view text) {
  for (std::string_view h : {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified"})
    res.headers.erase(h);
  plainError(res, status, text);
}

void writeNotModified(Response& res) {
  res.headers.erase("Content-Type");
  res.headers.erase("Content-Length");
  res.headers.erase("Content-Encoding");
  if (res.headers.find("ETag") != res.headers.end()) res.headers.erase("Last-Modified");
  res.status = 304;
  res.body.clear();
  res.parts.clear();
}

BodyPart contentPart(const FileContent& c, std::uint64_t offset, std::uint64_t length) {
  if (c.file) return BodyPart::fileRange(c.file, offset, length);
  return BodyPart::bytes(c.memory.substr(offset, length));
}

std::string randomBoundary() {
  std::array<unsigned char, 30> buf{};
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

// The path escaped for use as a relative URL: everything but letters, digits and
// "-_.~$&+,/:;=@" is percent-encoded. A first segment with a colon gets a "./" in
// front so that it does not read as a scheme.
std::string escapePath(std::string_view p) {
  if (p == "*") return "*";
  std::string out = escapeURLPath(p);
  std::string_view firstSegment = std::string_view(out).substr(0, out.find('/'));
  if (firstSegment.find(':') != std::string_view::npos) out.insert(0, "./");
  return out;
}


// A redirect relative to the request's own path; the query goes along.
void localRedirect(const Request& req, Response& res, std::string location) {
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  res.status = 301;
  res.set("Location", location);
  res.body.clear();
  res.parts.clear();
}

// `rel` without empty and "." segments; nullopt when it has a ".." segment or a NUL.
std::optional<std::string> cleanName(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out;
  while (!rel.empty()) {
    std::size_t slash = rel.find('/');
    std::string_view seg = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out.append(seg);
  }
  return out;
}

void writeListing(Response& res, std::vector<dirEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  std::string html =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : entries) {
    std::string name = e.isDir ? e.name + "/" : e.name;
    html += "<a href=\"" + escapePath(name) + "\">" + escapeHtml(name) + "</a>\n";
  }
  html += "</pre>\n";
  res.status = 200;
  res.set("Content-Type", "text/html; charset=utf-8");
  res.parts.clear();
  res.body = std::move(html);
}

// One name looked up in a tree: a file ready to serve, a folder, or an errno value.
struct Node {
  int error = 0;
  bool dir = false;
  FileContent content;  // for a folder: its modification time, and on disk its fd
};

class Source {
 public:
  virtual ~Source() = default;
  // `name` is clean: "" for the root, else segments joined by '/'.
  virtual Node open(const std::string& name) const = 0;
  // The entries of a folder opened by `open`; false when it cannot be read.
  virtual bool list(const std::string& name, const Node& dir, std::vector<dirEntry>& out) const = 0;
};

std::optional<chr::sys_seconds> mtimeOf(const struct stat& st) {
  return chr::sys_seconds(chr::seconds(st.st_mtim.tv_sec));
}

// Fills a node from an open descriptor. Only folders and regular files are served.
Node nodeFromFd(std::shared_ptr<const OpenFile> file, std::string_view name) {
  Node n;
  struct stat st {};
  if (::fstat(file->fd, &st) != 0) {
    n.error = errno;
    return n;
  }
  if (S_ISDIR(st.st_mode)) {
    n.dir = true;
  } else if (!S_ISREG(st.st_mode)) {
    n.error = ENOENT;
    return n;
  }
  n.content.name = std::string(baseName(name));
  n.content.size = n.dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  n.content.modified = mtimeOf(st);
  n.content.file = std::move(file);
  return n;
}

Node openDisk(const std::string& path) {
  Node n;
  if (path.find('\0') != std::string::npos) {
    n.error = ENOENT;
    return n;
  }
  // O_NONBLOCK keeps a FIFO from blocking the open; it is cleared for regular files.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    n.error = errno;
    return n;
  }
  auto file = std::make_shared<OpenFile>(fd);
  n = nodeFromFd(file, path);
  if (n.error == 0 && !n.dir) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return n;
}

class DiskSource final : public Source {
 public:
  explicit DiskSource(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  }

  Node open(const std::string& name) const override {
    return openDisk(name.empty() ? root_ : root_ + "/" + name);
  }

  bool list(const std::string&, const Node& dir, std::vector<dirEntry>& out) const override {
    if (!dir.content.file) return false;
    int fd = ::fcntl(dir.content.file->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return false;
    }
    ::rewinddir(d);
    const bool ok = readDirEntries(d, out) == 0;
    ::closedir(d);
    return ok;
  }

 private:
  std::string root_;
};

class EmbeddedSource final : public Source {
 public:
  explicit EmbeddedSource(const embedded::Tree& tree) : tree_(tree) {}

  Node open(const std::string& name) const override {
    Node n;
    if (name.empty() || tree_.isDir(name)) {
      n.dir = true;
      return n;
    }
    auto data = tree_.file(name);
    if (!data) {
      n.error = ENOENT;
      return n;
    }
    n.content.name = std::string(baseName(name));
    n.content.size = data->size();
    n.content.memory = *data;
    return n;
  }

  bool list(const std::string& name, const Node&, std::vector<dirEntry>& out) const override {
    for (std::string e : tree_.list(name)) {
      bool dir = !e.empty() && e.back() == '/';
      if (dir) e.pop_back();
      out.push_back({std::move(e), dir});
    }
    return true;
  }

 private:
  const embedded::Tree& tree_;
};

void serveTree(const Request& req, Response& res, const Source& src, std::string_view rel,
               const BeforeServe& before) {
  std::string url = req.path.starts_with('/') ? req.path : "/" + req.path;

  // ".../index.html" is served as its folder.
  if (url.ends_with("/index.html")) {
    localRedirect(req, res, "./");
    return;
  }

  auto name = cleanName(rel);
  if (!name) {
    fileError(res, ENOENT);
    return;
  }
  Node node = src.open(*name);
  if (node.error != 0) {
    fileError(res, node.error);
    return;
  }

  // A folder's address ends with a slash, a file's does not.
  if (node.dir && url.back() != '/') {
    localRedirect(req, res, escapePath(baseName(url)) + "/");
    return;
  }
  if (!node.dir && url.back() == '/') {
    std::string base(baseName(url));
    if (base == "/" || base == ".") base = "./";
    localRedirect(req, res, "../" + escapePath(base));
    return;
  }

  if (node.dir) {
    Node index = src.open(name->empty() ? std::string("index.html") : *name + "/index.html");
    if (index.error == 0 && !index.dir) {
      if (before) before(index.content, res);
      serveContent(req, res, index.content);
      return;
    }
    auto modified = knownTime(node.content.modified);
    if (modified && isGetOrHead(req.method)) {
      if (auto t = parseHttpDate(req.header("If-Modified-Since")); t && *modified <= *t) {
        writeNotModified(res);
        return;
      }
    }
    std::vector<dirEntry> entries;
    if (!src.list(*name, node, entries)) {
      plainError(res, 500, "Error reading directory");
      return;
    }
    if (modified) res.set("Last-Modified", formatHttpDate(*modified));
    writeListing(res, std::move(entries));
    return;
  }

  if (before) before(node.content, res);
  serveContent(req, res, node.content);
}

}  // namespace

void fileError(Response& res, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      serveError(res, 404, "404 page not found");
      break;
    case EACCES:
    case EPERM:
      serveError(res, 403, "403 Forbidden");
      break;
    default:
      serveError(res, 500, "500 Internal Server Error");
  }
}

void serveContent(const Request& req, Response& res, const FileContent& c) {
  res.body.clear();
  res.parts.clear();
  auto modified = knownTime(c.modified);
  if (modified) res.set("Last-Modified", formatHttpDate(*modified));

  auto cond = evaluateConditionals(req.method, req.headers, modified, fieldValue(res.headers, "ETag"));
  if (cond.outcome == Conditional::preconditionFailed) {
    res.status = 412;
    return;
  }
  if (cond.outcome == Conditional::notModified) {
    writeNotModified(res);
    return;
  }

  std::string ctype;
  if (auto it = res.headers.find("Content-Type"); it != res.headers.end()) {
    ctype = std::string(it->value());
  } else {
    ctype = std::string(contentTypeForName(c.name));
    if (ctype.empty()) {
      std::string_view head;
      std::string buf;
      if (c.file) {
        buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(c.size, kSniffLen)));
        std::size_t got = 0;
        while (got < buf.size()) {
          ssize_t n = ::pread(c.file->fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        buf.resize(got);
        head = buf;
      } else {
        head = c.memory.substr(0, kSniffLen);
      }
      ctype = std::string(sniffContentType(head));
    }
    res.set("Content-Type", ctype);
  }

  RangeRequest rr = parseRange(cond.useRange ? req.header("Range") : std::string_view(), c.size);
  if (rr.error == RangeError::noOverlap && c.size == 0) {
    // An empty file: some clients send a Range with every request; answer 200.
    rr = {};
  } else if (rr.error == RangeError::noOverlap) {
    res.set("Content-Range", "bytes */" + std::to_string(c.size));
    serveError(res, 416, "invalid range: failed to overlap");
    return;
  } else if (rr.error == RangeError::invalid) {
    serveError(res, 416, "invalid range");
    return;
  }

  std::uint64_t total = 0;
  for (const auto& r : rr.ranges) total += r.length;
  if (total > c.size) rr.ranges.clear();  // more than the whole file: not worth honouring

  if (rr.ranges.size() == 1) {
    const ByteRange& r = rr.ranges.front();
    res.status = 206;
    res.set("Content-Range", r.contentRange(c.size));
    res.parts.push_back(contentPart(c, r.start, r.length));
  } else if (rr.ranges.size() > 1) {
    std::string boundary = randomBoundary();
    res.status = 206;
    res.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    std::string lead = "--" + boundary + "\r\n";
    for (const auto& r : rr.ranges) {
      lead += "Content-Range: " + r.contentRange(c.size) + "\r\nContent-Type: " + ctype + "\r\n\r\n";
      res.parts.push_back(BodyPart::literal(std::move(lead)));
      res.parts.push_back(contentPart(c, r.start, r.length));
      lead = "\r\n--" + boundary + "\r\n";
    }
    res.parts.push_back(BodyPart::literal("\r\n--" + boundary + "--\r\n"));
  } else {
    res.status = 200;
    res.parts.push_back(contentPart(c, 0, c.size));
  }
  res.set("Accept-Ranges", "bytes");
}

void serveEmbedded(const Request& req, Response& res, const embedded::Tree& tree,
                   std::string_view rel) {
  serveTree(req, res, EmbeddedSource(tree), rel, {});
}

void serveFolder(const Request& req, Response& res, const std::string& root,
                 std::string_view rel, const BeforeServe& before) {
  serveTree(req, res, DiskSource(root), rel, before);
}

void serveFilePath(const Request& req, Response& res, const std::string& path,
                   const BeforeServe& before) {
  Node node = openDisk(path);
  if (node.error == 0 && node.dir) node.error = ENOENT;
  if (node.error != 0) {
    fileError(res, node.error);
    return;
  }
  if (before) before(node.content, res);
  serveContent(req, res, node.content);
}

void serveOpenFile(const Request& req, Response& res, std::shared_ptr<const OpenFile> file,
                   std::string_view name, const BeforeServe& before) {
  Node node = file ? nodeFromFd(std::move(file), name) : Node{EBADF, false, {}};
  if (node.error == 0 && node.dir) node.error = ENOENT;
  if (node.error != 0) {
    fileError(res, node.error);
    return;
  }
  if (before) before(node.content, res);
  serveContent(req, res, node.content);
}

}  // namespace quorvel::net
