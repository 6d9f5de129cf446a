#include "media/failure_classify.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>

#include "base/paths.h"
#include "base/settings.h"
#include "proc/process.h"

namespace quorvel {

namespace {

// The UTF-8 locale whose case tables cover all of Unicode (glibc's C.UTF-8). Made
// once and only read afterwards; towlower_l never touches the global locale.
locale_t unicodeLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Decodes the UTF-8 sequence at s[i]; its length, or 0 when the bytes are not valid.
std::size_t decodeUTF8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  if (n == 1) {
    cp = c;
    return 1;
  }
  cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void encodeUTF8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

struct rule {
  std::array<std::string_view, 3> patterns;  // lower case; empty entries unused
  std::string_view key;
};

// In order: the first rule with a pattern in the text decides.
constexpr std::array<rule, 7> rules{{
    // Not yt-dlp's words: the run was ended because it printed more than is read.
    {{kOutputCappedText.substr(1)}, msg::kOutputTooLarge},
    {{"no impersonate target is available", "attempting impersonation"},
     msg::kImpersonationMissing},
    {{"keyerror('title')", "keyerror(\"title\")"}, msg::kSiteExtractorChanged},
    {{"too many requests", "sign in to confirm you're not a bot",
      "sign in to confirm you\u2019re not a bot"},
     msg::kYTBlocked},
    // yt-dlp found no cookie database where a browser's cookies were to be read.
    {{"cookies database"}, msg::kBrowserCookiesNotFound},
    {{"cookies"}, msg::kCookiesRequired},
    {{"no supported javascript runtime"}, msg::kJSRuntimeMissing},
}};

}  // namespace

std::string unicodeLower(std::string_view text) {
  locale_t loc = unicodeLocale();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = decodeUTF8(text, i, cp);
    if (n == 0) {
      out += static_cast<char>(c);  // not UTF-8: kept as it is
      ++i;
      continue;
    }
    if (loc) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    encodeUTF8(cp, out);
    i += n;
  }
  return out;
}

namespace {
// The key of the first rule with a pattern in the text; empty when none has one.
std::string_view matchingRule(std::string_view text) {
  const std::string lower = unicodeLower(text);
  for (const rule& r : rules) {
    for (std::string_view p : r.patterns) {
      if (!p.empty() && lower.find(p) != std::string::npos) return r.key;
    }
  }
  return {};
}
}  // namespace

std::string_view classifyYTDLPFailure(std::string_view text,
                                      const std::vector<std::string>& ownPaths) {
  return ownPaths.empty() ? matchingRule(text) : matchingRule(withoutPaths(text, ownPaths));
}

bool updateMayFix(std::string_view text, const std::vector<std::string>& ownPaths) {
  const std::string clean = withoutPaths(text, ownPaths);
  const std::string_view key = matchingRule(clean);
  if (key == msg::kImpersonationMissing || key == msg::kSiteExtractorChanged ||
      key == msg::kJSRuntimeMissing) {
    return true;
  }
  static constexpr std::array<std::string_view, 5> signs{
      "unable to extract", "nsig extraction failed", "http error 403",
      "requested format is not available", "signature extraction failed"};
  const std::string lower = unicodeLower(clean);
  return std::ranges::any_of(
      signs, [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

std::vector<std::string> appFolderPaths() {
  auto f = currentFolders();
  if (!f) return {};
  return {f->DownloadDir, f->TempDir, f->CookiesDir};
}

std::string withoutPaths(std::string_view text, std::vector<std::string> paths) {
  const std::size_t given = paths.size();
  for (std::size_t i = 0; i < given; ++i) {
    if (!paths[i].empty()) paths.push_back(cleanPath(paths[i]));
  }
  // A folder inside another (the temporary folder in the downloads folder) goes whole.
  std::ranges::sort(paths,
                    [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const std::string& p : paths) {
    if (p.empty() || p == "/" || p == ".") continue;
    std::string kept;
    kept.reserve(out.size());
    std::size_t from = 0;
    for (std::size_t at; (at = out.find(p, from)) != std::string::npos; from = at + p.size()) {
      kept.append(out, from, at - from);
    }
    kept.append(out, from);
    out = std::move(kept);
  }
  return out;
}

userMessage failureMessage(const jobError& err) {
  if (isCancellation(err)) return {msg::kDownloadCancelled, {}, {}};
  if (!err.Key.empty()) return {err.Key, err.Args, {}};
  if (isYTDLPFailure(err)) {
    if (std::string_view key = classifyYTDLPFailure(err.Text, appFolderPaths()); !key.empty()) {
      return {key, {}, {}};
    }
  }
  return {{}, {}, err.Text};
}

}  // namespace quorvel
