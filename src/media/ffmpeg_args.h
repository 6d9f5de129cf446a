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

// What a conversion carries over besides the media itself, for the download choices.
// The defaults add nothing to the argument list.
struct ffmpegKeep {
  bool Metadata = false;   // the input's tags and chapters ("-map_metadata" "0"; ID3v2.3 in MP3)
  bool Subtitles = false;  // every subtitle stream of the input, as MP4 text (video modes)
  std::string Cover;       // an image to attach as the cover, second input; "" for none
};

// What an audio job in a format other than MP3 makes of its source.
struct audioOutput {
  std::string Extension;  // ".m4a", ".opus", ".flac", ".ogg", ".mp3" or ".mka"; ffmpeg
                          // takes the container from it
  std::string Codec;      // an encoder, or "copy": the source's stream as it is
  bool Bitrate = false;   // whether the request's bitrate applies ("-b:a")
  bool Cover = false;     // whether the container takes a cover picture
};

// The output for audio format `audioFormat` ("original", "m4a", "opus", "flac") of a
// source whose first audio stream has ffprobe's codec name `sourceCodec` ("" when
// unknown). A source already in the asked codec is copied; "original" copies always
// and takes the codec's natural container (AAC and ALAC .m4a, Opus .opus, Vorbis .ogg,
// MP3 .mp3, FLAC .flac, anything else .mka). Normalisation needs decoded audio: it
// takes the encoder of the same codec (AAC in .m4a for a codec without one here).
audioOutput audioOutputFor(std::string_view audioFormat, std::string_view sourceCodec,
                           bool normalizeAudio);

// The codec a file's extension already tells for audio format "original": ".m4a" (AAC,
// or ALAC, which keeps the same container), ".opus", ".mp3", ".flac"; "" for any other
// (lower-case extension, dot included).
std::string_view codecOfNaturalContainer(std::string_view extension);

// "-y" "-nostdin" "-progress" "pipe:2" "-i" <in>, then for mode "audio" an MP3
// extraction, otherwise an MP4 encode, stream copy or re-encode; <out> last. With
// `keep`, the streams are chosen with "-map" where the default choice (one video, one
// audio) would drop what is kept:
//   audio with a cover: "-i" <cover> after <in>; "-map" "0:a:0" "-map" "1:v:0" in place
//     of "-vn"; after the bitrate "-c:v" "copy" "-disposition:v:0" "attached_pic"
//     "-metadata:s:v:0" "comment=Cover (front)";
//   video with a cover or subtitles: ["-map" "1:v:0"] "-map" "0:V:0?" "-map" "0:a:0?"
//     ["-map" "0:s?"] before the codecs, "-c:s" "mov_text" after them, and for the
//     cover, after the extras, "-c:0" "copy" "-disposition:0" "attached_pic";
//   metadata: "-map_metadata" "0" (and "-id3v2_version" "3" for MP3) before <out>.
// Mode "audio" with `audio`: ["-i" <cover>] ["-af" filter] "-map" "0:a:0" ["-map"
// "1:v:0"] "-c:a" <codec> ["-b:a" <bitrate>] [cover: "-c:v" "copy" "-disposition:v:0"
// "attached_pic"] [metadata] <out>; the cover only where the container takes one.
std::vector<std::string> buildFFmpegArgs(const std::string& inputPath,
                                         const std::string& outputPath, std::string_view mode,
                                         std::string_view compression, bool normalizeAudio,
                                         std::string_view mp3Bitrate, const ffmpegKeep& keep = {},
                                         const std::optional<audioOutput>& audio = std::nullopt);

}  // namespace quorvel
