/*
 * Turns one conversion request into the ffmpeg argument list and answers which compression levels
 * and MP3 bitrates are accepted. One table maps a level name to encoder settings or to nothing,
 * and buildFFmpegArgs uses that result and the input's extension to choose between preset, stream
 * copy and default re-encode. It does not check its strings: an unknown level is handled like
 * "none".
 */
#include "jobs/ffmpeg_args.h"

#include <algorithm>

#include "base/paths.h"
#include "base/strings.h"

namespace quorvel {

namespace {
struct levelRow {
  std::string_view Name;
  std::optional<videoPreset> Settings;
};

// "none" has a row without settings, so isCompressionLevel accepts it while compressionPreset
// returns nothing for it. A higher CRF means stronger compression.
const std::array<levelRow, 4> levelTable{{
    {"none", std::nullopt},
    {"light", videoPreset{"25", "fast", "160k"}},
    {"medium", videoPreset{"29", "medium", "128k"}},
    {"high", videoPreset{"32", "medium", "96k"}},
}};
}  // namespace

bool isCompressionLevel(std::string_view level) {
  return std::ranges::any_of(levelTable, [&](const levelRow& r) { return r.Name == level; });
}

std::optional<videoPreset> compressionPreset(std::string_view level) {
  for (const levelRow& r : levelTable) {
    if (r.Name == level) return r.Settings;
  }
  return std::nullopt;
}

bool isMP3Bitrate(std::string_view bitrate) {
  return std::ranges::find(mp3Bitrates, bitrate) != mp3Bitrates.end();
}

std::vector<std::string> buildFFmpegArgs(const std::string& inputPath,
                                         const std::string& outputPath, std::string_view mode,
                                         std::string_view compression, bool normalizeAudio,
                                         std::string_view mp3Bitrate) {
  // The progress reports go to standard error, the stream that scanFFmpegOutput reads.
  std::vector<std::string> args{"-y", "-nostdin", "-progress", "pipe:2", "-i", inputPath};

  if (mode == "audio") {
    if (normalizeAudio) args.insert(args.end(), {"-af", std::string(kLoudnessFilter)});
    args.insert(args.end(), {"-vn", "-codec:a", "libmp3lame", "-b:a", std::string(mp3Bitrate)});
    args.push_back(outputPath);
    return args;
  }

  std::string videoCodec = "libx264";
  std::string audioCodec = "aac";
  std::vector<std::string> extras;
  auto addPreset = [&](const videoPreset& p) {
    extras = {"-preset", std::string(p.Preset),      "-crf", std::string(p.CRF),
              "-b:a",    std::string(p.AudioBitrate)};
  };
  if (auto preset = compressionPreset(compression)) {
    addPreset(*preset);
  } else if (asciiLower(fileExtension(inputPath)) == ".mp4") {
    // For "clip.MP4" with "none" both streams are copied, and extras stays empty because encoder
    // settings have no use here.
    videoCodec = "copy";
    audioCodec = "copy";
  } else {
    addPreset(reencodeDefaults);
  }
  if (normalizeAudio) {
    extras.insert(extras.end(), {"-af", std::string(kLoudnessFilter)});
    // A filter needs decoded audio: a copied stream is re-encoded instead.
    if (audioCodec == "copy") {
      // The copy branch set no bitrate, so one is added here; the video is still copied.
      extras.insert(extras.end(), {"-b:a", "160k"});
      audioCodec = "aac";
    }
  }
  args.insert(args.end(), {"-c:v", videoCodec, "-c:a", audioCodec});
  args.insert(args.end(), extras.begin(), extras.end());
  args.push_back(outputPath);
  return args;
}

}  // namespace quorvel
