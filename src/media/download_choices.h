// The download choices beyond mode and compression: a cap on the video height, a time
// range, subtitles and embedded metadata. Their accepted values and normal forms, and
// what they add to yt-dlp's command line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/download_request.h"

namespace quorvel {

// The accepted heights, in the order the options endpoint lists them; 0 is no cap.
inline constexpr std::array<int, 7> maxHeights{0, 2160, 1440, 1080, 720, 480, 360};
bool isMaxHeight(std::int64_t height);

// The latest time either end of a range may name: 1000 hours, in milliseconds.
inline constexpr std::int64_t kMaxSectionMillis = 1000LL * 3600 * 1000;
// The end handed to yt-dlp for a range that runs to the end of the media. yt-dlp takes
// an open end as "inf" and, when the site gives no duration, passes ffmpeg "-t inf",
// which ffmpeg refuses; a finite end beyond any accepted time reads to the end instead
// (where the duration is known, yt-dlp cuts the end down to it).
inline constexpr std::string_view kOpenSectionEnd = "99999999";

// A time of a range: "HH:MM:SS", "MM:SS" or seconds, each with an optional fraction
// ("." and 1 to 6 digits, kept to the millisecond, halves up). The first field has 1
// to 7 digits; later fields two, below 60. Nothing for any other text or a time after
// kMaxSectionMillis.
std::optional<std::int64_t> parseSectionTime(std::string_view text);
// Milliseconds as seconds with the fraction's trailing zeros dropped: "2", "90.5".
std::string sectionTimeText(std::int64_t millis);
// The normal form of a time; "" for blank text; the text itself, trimmed, when it is
// not a time (the validation then refuses it).
std::string normalizeSectionTime(std::string_view text);

inline constexpr std::array<std::string_view, 3> subtitleChoices{"none", "embed", "file"};
bool isSubtitlesChoice(std::string_view choice);

inline constexpr std::size_t kMaxSubtitleLangs = 10;
inline constexpr std::size_t kMaxSubtitleLangBytes = 20;
// Comma-separated language codes, each trimmed: 1 to kMaxSubtitleLangBytes ASCII
// letters, digits, '-' and '_', beginning with a letter or digit (yt-dlp reads a
// leading '-' as "leave out"), at most kMaxSubtitleLangs of them. Their normal form
// ("en,pt-BR"), or nothing.
std::optional<std::string> normalizeSubtitleLangs(std::string_view text);

inline constexpr std::array<std::string_view, 5> audioFormats{"mp3", "original", "m4a", "opus",
                                                              "flac"};
bool isAudioFormat(std::string_view format);
// The audio format a request asks for: "mp3" when it names none.
std::string_view audioFormatOf(const downloadRequest& r);

// The message key that refuses a request's choices, empty when they are all right.
// Checked in order: max_height, section_start, section_end, the end after the start,
// subtitles, subtitle_langs, the form of format_id, audio_format (a known one, and
// only in mode "audio"). Every other choice is checked whatever the mode. Whether the
// address offered the format is checked by probedFormatIDs (media/format_list.h).
std::string_view validateDownloadChoices(const downloadRequest& r);

// Whether the request asks for subtitles that yt-dlp is to fetch: "file" in any mode,
// "embed" in video modes (an MP3 has no place for them, so "embed" is passed over for
// mode "audio").
bool wantsSubtitles(const downloadRequest& r);
// Whether subtitles are to be carried inside the output.
bool embedsSubtitles(const downloadRequest& r);

// What the choices add to the download run, after the format options (empty for a
// request with the defaults):
//   a height cap (not in mode "audio"): "--format-sort" "res:N";
//   a time range: "--download-sections" "*START-END" "--force-keyframes-at-cuts";
//   subtitles: "--sub-langs" L "--convert-subs" "srt", with "--write-subs" for "file"
//     and "--embed-subs" for "embed";
//   metadata: "--embed-metadata" "--write-thumbnail" "--convert-thumbnails" "jpg".
std::vector<std::string> ytdlpChoiceArgs(const downloadRequest& r);

}  // namespace quorvel
