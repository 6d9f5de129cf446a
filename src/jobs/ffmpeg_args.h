// Argument lists handed to ffmpeg for one conversion, the compression levels and the
// allowed MP3 bitrates.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The x264/AAC settings of one compression level.
struct videoPreset {
  std::string_view CRF;
  std::string_view Preset;
  std::string_view AudioBitrate;
};

// The compression levels, in the order the options endpoint lists them.
inline constexpr std::array<std::string_view, 4> compressionLevels{"none", "light", "medium",
                                                                   "high"};
inline constexpr std::array<std::string_view, 5> mp3Bitrates{"96k", "128k", "192k", "256k", "320k"};

// Settings used when a level without settings meets a file that is not MP4.
inline constexpr videoPreset reencodeDefaults{"23", "fast", "160k"};

// EBU R128 loudness normalisation.
inline constexpr std::string_view kLoudnessFilter = "loudnorm=I=-16:LRA=11:TP=-1.5";

bool isCompressionLevel(std::string_view level);
// The settings of a level; nothing for "none" and for names outside the table.
std::optional<videoPreset> compressionPreset(std::string_view level);
bool isMP3Bitrate(std::string_view bitrate);

// "-y" "-nostdin" "-progress" "pipe:2" "-i" <in>, then for mode "audio" an MP3
// extraction, otherwise an MP4 encode, stream copy or re-encode; <out> last.
std::vector<std::string> buildFFmpegArgs(const std::string& inputPath,
                                         const std::string& outputPath, std::string_view mode,
                                         std::string_view compression, bool normalizeAudio,
                                         std::string_view mp3Bitrate);

}  // namespace quorvel
