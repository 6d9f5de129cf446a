#include "media/download_choices.h"

#include <algorithm>

#include "base/message_keys.h"
#include "base/strings.h"
#include "media/format_list.h"

namespace quorvel {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads 1 to `maxDigits` decimal digits at the front of `s`; nothing when there are
// none or more.
std::optional<std::int64_t> takeNumber(std::string_view& s, std::size_t maxDigits) {
  std::size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  if (n == 0 || n > maxDigits) return std::nullopt;
  std::int64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  s.remove_prefix(n);
  return v;
}

bool isLangChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '_';
}

}  // namespace

bool isMaxHeight(std::int64_t height) {
  return std::ranges::find(maxHeights, height) != maxHeights.end();
}

std::optional<std::int64_t> parseSectionTime(std::string_view text) {
  std::string_view s = text;
  // Up to three fields: the first of any size up to 7 digits, the later ones of two.
  std::optional<std::int64_t> first = takeNumber(s, 7);
  if (!first) return std::nullopt;
  std::int64_t seconds = *first;
  for (int fields = 1; !s.empty() && s.front() == ':'; ++fields) {
    s.remove_prefix(1);
    if (fields == 3 || s.size() < 2 || !isDigit(s[0]) || !isDigit(s[1])) return std::nullopt;
    std::int64_t part = (s[0] - '0') * 10 + (s[1] - '0');
    if (part >= 60) return std::nullopt;
    s.remove_prefix(2);
    seconds = seconds * 60 + part;
  }
  std::int64_t micros = 0;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && isDigit(s[n])) ++n;
    if (n == 0 || n > 6) return std::nullopt;
    for (std::size_t i = 0; i < 6; ++i) micros = micros * 10 + (i < n ? s[i] - '0' : 0);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  const std::int64_t millis = seconds * 1000 + (micros + 500) / 1000;
  if (millis > kMaxSectionMillis) return std::nullopt;
  return millis;
}

std::string sectionTimeText(std::int64_t millis) {
  std::string out = std::to_string(millis / 1000);
  if (std::int64_t frac = millis % 1000; frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 3 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

std::string normalizeSectionTime(std::string_view text) {
  std::string t = trimSpace(text);
  if (auto millis = parseSectionTime(t)) return sectionTimeText(*millis);
  return t;
}

bool isAudioFormat(std::string_view format) {
  return std::ranges::find(audioFormats, format) != audioFormats.end();
}

std::string_view audioFormatOf(const downloadRequest& r) {
  return r.AudioFormat.empty() ? std::string_view("mp3") : std::string_view(r.AudioFormat);
}

bool isSubtitlesChoice(std::string_view choice) {
  return std::ranges::find(subtitleChoices, choice) != subtitleChoices.end();
}

std::optional<std::string> normalizeSubtitleLangs(std::string_view text) {
  std::string out;
  std::size_t count = 0;
  for (std::string_view rest = text;;) {
    const std::size_t comma = rest.find(',');
    const std::string code = trimSpace(rest.substr(0, comma));
    if (code.empty() || code.size() > kMaxSubtitleLangBytes || code.front() == '-' ||
        code.front() == '_' || !std::ranges::all_of(code, isLangChar) ||
        ++count > kMaxSubtitleLangs) {
      return std::nullopt;
    }
    out += (out.empty() ? "" : ",") + code;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string_view validateDownloadChoices(const downloadRequest& r) {
  if (!isMaxHeight(r.MaxHeight)) return msg::kInvalidMaxHeight;
  std::optional<std::int64_t> start, end;
  if (!r.SectionStart.empty() && !(start = parseSectionTime(r.SectionStart))) {
    return msg::kInvalidSectionStart;
  }
  if (!r.SectionEnd.empty() && !(end = parseSectionTime(r.SectionEnd))) {
    return msg::kInvalidSectionEnd;
  }
  if (end && *end <= start.value_or(0)) return msg::kSectionEndBeforeStart;
  if (!isSubtitlesChoice(r.Subtitles)) return msg::kInvalidSubtitles;
  if (!normalizeSubtitleLangs(r.SubtitleLangs)) return msg::kInvalidSubtitleLangs;
  if (!r.FormatID.empty() && !splitFormatID(r.FormatID)) return msg::kInvalidFormatID;
  if (!r.AudioFormat.empty()) {
    if (!isAudioFormat(r.AudioFormat)) return msg::kInvalidAudioFormat;
    if (r.Mode != "audio") return msg::kAudioFormatNeedsAudio;
  }
  return {};
}

bool wantsSubtitles(const downloadRequest& r) {
  return r.Subtitles == "file" || embedsSubtitles(r);
}

bool embedsSubtitles(const downloadRequest& r) {
  return r.Subtitles == "embed" && r.Mode != "audio";
}

std::vector<std::string> ytdlpChoiceArgs(const downloadRequest& r) {
  std::vector<std::string> args;

  // The height cap sorts the formats rather than filtering them: "res:N" ranks the
  // formats of at most N lines first (the tallest of them best) and those above after
  // them (the smallest first). The mode's format expression stays as it is, so the cap
  // holds on sites with separate video and audio formats ("bv*+ba") as on sites that
  // only offer combined ones ("b"), and a page whose every format is taller than the
  // cap still downloads its smallest instead of failing, as "[height<=N]" would (that
  // filter also drops formats of unknown height).
  if (r.MaxHeight > 0 && r.Mode != "audio") {
    args.insert(args.end(), {"--format-sort", "res:" + std::to_string(r.MaxHeight)});
  }

  // A time range is cut by ffmpeg while downloading. Without key frames forced at the
  // cuts ffmpeg copies the streams and the range starts at the key frame before the
  // start, which in WebM or MPEG-TS can be seconds early; with them it re-encodes the
  // range and cuts where asked.
  if (!r.SectionStart.empty() || !r.SectionEnd.empty()) {
    const std::string start = r.SectionStart.empty() ? "0" : r.SectionStart;
    const std::string end = r.SectionEnd.empty() ? std::string(kOpenSectionEnd) : r.SectionEnd;
    args.insert(args.end(),
                {"--download-sections", "*" + start + "-" + end, "--force-keyframes-at-cuts"});
  }

  // Only the subtitles a site publishes: automatic captions ("--write-auto-subs") are
  // machine transcripts, offered by some sites in every language by machine
  // translation, and their rolling captions turn into repeated lines in SRT. Every
  // format is converted to SRT, which the pipeline places beside the media and
  // ffmpeg can carry into an MP4. For "embed", "--write-subs" is left out: with it
  // yt-dlp would keep the files after embedding them.
  if (wantsSubtitles(r)) {
    if (r.Subtitles == "file") args.emplace_back("--write-subs");
    args.insert(args.end(), {"--sub-langs", r.SubtitleLangs, "--convert-subs", "srt"});
    if (r.Subtitles == "embed") args.emplace_back("--embed-subs");
  }

  // Tags come from yt-dlp. The cover is written as a JPEG beside the media, and the
  // pipeline's ffmpeg puts it into the MP3 or MP4: yt-dlp's own "--embed-thumbnail"
  // fails the whole run for a download in a container it cannot embed into (WebM,
  // for one), and which container a download comes in is known only afterwards.
  if (r.EmbedMetadata) {
    args.insert(args.end(),
                {"--embed-metadata", "--write-thumbnail", "--convert-thumbnails", "jpg"});
  }
  return args;
}

}  // namespace quorvel
