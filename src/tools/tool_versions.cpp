// Reading release checksums and tool versions: pure functions, no state.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "base/strings.h"
#include "tools/managed_tools.h"

namespace quorvel {

namespace {
// Extracts checksums, release tags, dates and version numbers from text that other programs and
// release files supply. Both checksum readers rely on isHex64 and give the sum in lower case, so
// callers can compare it with plain equality. The version functions split on dots and read fields
// through fieldValue; versionAtLeast gives the ordering that lockedReleaseTag uses to choose
// between tags. Text that does not fit comes back as an empty optional or an empty string, not as
// an exception.
bool isHex64(std::string_view w) {
  return w.size() == 64 && std::all_of(w.begin(), w.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}
}  // namespace

std::optional<std::string> checksumFromList(std::string_view list, std::string_view asset) {
  while (!list.empty()) {
    auto nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view{} : list.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // 66 is the shortest usable line: 64 hex digits, the separating space and one more character.
    if (line.size() < 66 || !isHex64(line.substr(0, 64)) || line[64] != ' ') continue;
    std::string_view name = line.substr(65);
    // Removes one mark at most, so "SUM  yt-dlp", "SUM *yt-dlp" and "SUM yt-dlp" all name yt-dlp.
    // The whole name must then match: "yt-dlp_linux" is not taken for "yt-dlp".
    if (!name.empty() && (name[0] == ' ' || name[0] == '*')) name.remove_prefix(1);
    if (name == asset) return asciiLower(std::string(line.substr(0, 64)));
  }
  return std::nullopt;
}

namespace {
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
}  // namespace

// Finds the single sum first, then checks the file name beside it if there is one. A bare sum with
// no name is accepted for `asset`.
std::optional<std::string> denoChecksum(std::string_view text, std::string_view asset) {
  const auto w = words(text);
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!isHex64(w[i])) continue;
    if (at) return std::nullopt;  // two sums: which one is meant is anybody's guess
    at = i;
  }
  if (!at) return std::nullopt;
  // The file it names: the word after the sum (sha256sum's form, "*" marking binary
  // mode), or the value of a "Path" field (Get-FileHash's form).
  std::optional<std::string_view> named;
  // A separate ":" before the sum marks the "Hash : SUM" form, where the name stands on a line of
  // its own.
  if (*at > 0 && w[*at - 1] == ":") {
    for (std::string_view rest = text; !rest.empty();) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      // Splitting at the first colon keeps the drive letter's colon in a value such as
      // "C:\out\deno.zip", which baseName then cuts to "deno.zip".
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const auto key = words(line.substr(0, colon));
      if (key.size() != 1 || asciiLower(std::string(key[0])) != "path") continue;
      named = trimView(line.substr(colon + 1));
    }
  } else if (*at + 1 < w.size()) {
    std::string_view n = w[*at + 1];
    if (n.starts_with('*')) n.remove_prefix(1);
    named = n;
  }
  if (named && baseName(*named) != asset) return std::nullopt;
  return asciiLower(std::string(w[*at]));
}

bool denoVersionUsable(std::string_view version) {
  return !version.empty() && versionAtLeast(version, kDenoAtLeast);
}

// Reads the spec line by line and gives the oldest tag whose expression matches `identifier`,
// whatever the order of the lines. The tag is returned as written, so the caller must check it
// before building an address from it.
std::optional<std::string> lockedReleaseTag(std::string_view spec, std::string_view identifier) {
  std::optional<std::string> tag;
  const re2::StringPiece subject(identifier.data(), identifier.size());
  while (!spec.empty()) {
    const auto nl = spec.find('\n');
    std::string_view line = spec.substr(0, nl);
    spec = nl == std::string_view::npos ? std::string_view{} : spec.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "lockV2 REPOSITORY TAG REGEX": the expression is the rest of the line.
    std::string_view rest = line;
    std::string_view field[3];
    bool whole = true;
    for (auto& f : field) {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      const auto end = rest.find_first_of(" \t");
      // A field must be followed by a blank; a line that ends sooner has no expression and is
      // skipped.
      if (end == std::string_view::npos) {
        whole = false;
        break;
      }
      f = rest.substr(0, end);
      rest.remove_prefix(end);
    }
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    if (!whole || field[0] != "lockV2" || field[1] != "yt-dlp/yt-dlp" || rest.empty()) continue;
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re(re2::StringPiece(rest.data(), rest.size()), options);
    // RE2 has no lookaheads or backreferences; an expression using them does not compile, and only
    // its own line is passed over.
    if (!re.ok()) continue;
    // The match must begin at the start of the identifier but may end before its end.
    if (!re.Match(subject, 0, subject.size(), RE2::ANCHOR_START, nullptr, 0)) continue;
    // With 2024.10.22 held, a matching 2022.07.18 replaces it because it is not at least
    // 2024.10.22, while 2025.01.01 would be ignored.
    if (!tag || !versionAtLeast(field[2], *tag)) tag = std::string(field[2]);
  }
  return tag;
}

namespace {
// Empty fields are kept: "" gives one empty field and "1." gives two, so the result is never
// empty.
std::vector<std::string_view> dottedFields(std::string_view v) {
  std::vector<std::string_view> out;
  while (true) {
    auto dot = v.find('.');
    out.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
std::uint64_t fieldValue(std::string_view s) {
  // Eighteen digits always fit in 64 bits, so std::stoull cannot throw. A longer or non-numeric
  // field counts as 0.
  if (!allDigits(s) || s.size() > 18) return 0;
  return std::stoull(std::string(s));
}
}  // namespace

std::string releaseDateOfVersion(std::string_view version) {
  auto f = dottedFields(version);
  // Fields after the third are ignored, so "2025.01.15.232825" gives "2025-01-15".
  if (f.size() < 3 || f[0].size() != 4 || f[1].size() != 2 || f[2].size() != 2 ||
      !allDigits(f[0]) || !allDigits(f[1]) || !allDigits(f[2])) {
    return "";
  }
  const auto month = fieldValue(f[1]), day = fieldValue(f[2]);
  if (month < 1 || month > 12 || day < 1 || day > 31) return "";
  return std::string(f[0]) + "-" + std::string(f[1]) + "-" + std::string(f[2]);
}

// Compares field by field as numbers, so 2.10 is above 2.9. Missing fields count as 0, which makes
// "2.3" equal to "2.3.0".
bool versionAtLeast(std::string_view version, std::string_view minimum) {
  auto a = dottedFields(version), b = dottedFields(minimum);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? fieldValue(a[i]) : 0;
    const std::uint64_t y = i < b.size() ? fieldValue(b[i]) : 0;
    if (x != y) return x > y;
  }
  return true;
}

bool ytdlpTakesJSRuntimes(std::string_view version) {
  // Only a release known to be older goes without: an unknown version gets the option.
  return releaseDateOfVersion(version).empty() || versionAtLeast(version, kJSRuntimesSince);
}

namespace {
// A yt-dlp release: YYYY.MM.DD with a valid date, then at most one build number (.N).
bool looksLikeYTDLPVersion(std::string_view v) {
  if (releaseDateOfVersion(v).empty()) return false;
  const auto f = dottedFields(v);
  // The 18-digit limit is fieldValue's own: a longer build number would compare as 0.
  return f.size() == 3 || (f.size() == 4 && allDigits(f[3]) && f[3].size() <= 18);
}

// A Deno release: X.Y.Z, each a number.
bool looksLikeDenoVersion(std::string_view v) {
  const auto f = dottedFields(v);
  return f.size() == 3 && std::all_of(f.begin(), f.end(), [](std::string_view n) {
           return allDigits(n) && n.size() <= 9;
         });
}
}  // namespace

std::string versionFromOutput(std::string_view tool, std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  std::istringstream words{std::string(line)};
  std::vector<std::string> w;
  for (std::string s; words >> s;) w.push_back(s);
  if (tool == "ffmpeg" || tool == "ffprobe") {
    // The third word of "ffmpeg version 6.1.1 ..." is taken as it stands, with no check of its
    // form.
    return w.size() >= 3 && w[1] == "version" ? w[2] : "";
  }
  if (tool == "deno") {
    return w.size() >= 2 && w[0] == "deno" && looksLikeDenoVersion(w[1]) ? w[1] : "";
  }
  // Any other tool name is read as yt-dlp, whose version must be alone on the first line; an error
  // message there gives "".
  return w.size() == 1 && looksLikeYTDLPVersion(w[0]) ? w[0] : "";
}

std::optional<std::int64_t> ageDays(std::string_view releaseDate, std::int64_t now) {
  // Expects the "YYYY-MM-DD" that releaseDateOfVersion gives; its "" for an unknown date ends
  // here.
  if (releaseDate.size() != 10) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::atoi(std::string(releaseDate.substr(0, 4)).c_str()) - 1900;
  tm.tm_mon = std::atoi(std::string(releaseDate.substr(5, 2)).c_str()) - 1;
  tm.tm_mday = std::atoi(std::string(releaseDate.substr(8, 2)).c_str());
  // timegm reads the date as midnight UTC, so the age does not depend on the local time zone.
  const std::time_t t = ::timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  // Only whole days count: 36 hours after that midnight is 129600 / 86400 = 1. A release dated
  // ahead of the clock is 0 days old.
  const std::int64_t days = (now - static_cast<std::int64_t>(t)) / 86400;
  return days < 0 ? 0 : days;
}

}  // namespace quorvel
