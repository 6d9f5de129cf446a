/*
 * Turns the choices for one conversion into the argument list of an ffmpeg call. Two constant
 * tables drive it: one maps a compression level to x264/AAC settings, the other a codec name to
 * its extension, encoder and abilities. audioOutputFor decides between copying and encoding, and
 * its result can be passed to buildFFmpegArgs, which then hands audio jobs to audioArgs. Argument
 * order matters throughout, since ffmpeg numbers inputs as they appear and applies options to the
 * next file named. Nothing here runs a process or keeps state.
 */
#include "media/ffmpeg_args.h"

#include <algorithm>

#include "base/paths.h"
#include "base/strings.h"

namespace quorvel {

namespace {
// Empty Settings mark a level that is valid but has no encoder settings of its own.
struct levelRow {
  std::string_view Name;
  std::optional<videoPreset> Settings;
};

// The names repeat compressionLevels in the header, so a level added to one list must be added to
// the other. A higher CRF means stronger compression and lower quality.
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

// An empty result does not tell "none" from an unknown name; isCompressionLevel does.
std::optional<videoPreset> compressionPreset(std::string_view level) {
  for (const levelRow& r : levelTable) {
    if (r.Name == level) return r.Settings;
  }
  return std::nullopt;
}

// The match is exact: "128k" passes, "128" does not.
bool isMP3Bitrate(std::string_view bitrate) {
  return std::ranges::find(mp3Bitrates, bitrate) != mp3Bitrates.end();
}

namespace {
struct codecFamily {
  std::string_view Codec;  // ffprobe's name
  std::string_view Extension;
  std::string_view Encoder;
  bool Lossy;
  bool Cover;
};
// Each codec has one row, because audioOutputFor compares rows by address. Extensions may repeat,
// as .m4a does for AAC and ALAC.
const std::array<codecFamily, 6> codecFamilies{{
    {"aac", ".m4a", "aac", true, true},
    {"opus", ".opus", "libopus", true, false},
    {"vorbis", ".ogg", "libvorbis", true, false},
    {"mp3", ".mp3", "libmp3lame", true, true},
    {"flac", ".flac", "flac", false, true},
    {"alac", ".m4a", "alac", false, true},
}};

const codecFamily* familyOf(std::string_view codec) {
  for (const codecFamily& f : codecFamilies) {
    if (f.Codec == codec) return &f;
  }
  return nullptr;
}

// A bitrate applies only when a lossy encoder runs: encoding to Opus sets it, copying Opus or
// encoding to FLAC does not.
audioOutput outputOf(const codecFamily& f, bool copy) {
  return {std::string(f.Extension), copy ? "copy" : std::string(f.Encoder), !copy && f.Lossy,
          f.Cover};
}

// `args` must already hold the media file as its only input, so that the cover added here becomes
// input 1, which "1:v:0" refers to.
std::vector<std::string> audioArgs(std::vector<std::string> args, const std::string& outputPath,
                                   const audioOutput& out, bool normalizeAudio,
                                   std::string_view bitrate, const ffmpegKeep& keep) {
  const bool cover = !keep.Cover.empty() && out.Cover;
  if (cover) args.insert(args.end(), {"-i", keep.Cover});
  if (normalizeAudio) args.insert(args.end(), {"-af", std::string(kLoudnessFilter)});
  args.insert(args.end(), {"-map", "0:a:0"});
  if (cover) args.insert(args.end(), {"-map", "1:v:0"});
  args.insert(args.end(), {"-c:a", out.Codec});
  if (out.Bitrate) args.insert(args.end(), {"-b:a", std::string(bitrate)});
  if (cover) args.insert(args.end(), {"-c:v", "copy", "-disposition:v:0", "attached_pic"});
  if (keep.Metadata) {
    args.insert(args.end(), {"-map_metadata", "0"});
    // The test uses the extension because Codec may be just "copy".
    if (out.Extension == ".mp3") args.insert(args.end(), {"-id3v2_version", "3"});
  }
  args.push_back(outputPath);
  return args;
}
}  // namespace

std::string_view codecOfNaturalContainer(std::string_view extension) {
  if (extension == ".m4a") return "aac";
  if (extension == ".opus") return "opus";
  if (extension == ".mp3") return "mp3";
  if (extension == ".flac") return "flac";
  return "";
}

audioOutput audioOutputFor(std::string_view audioFormat, std::string_view sourceCodec,
                           bool normalizeAudio) {
  const codecFamily* source = familyOf(sourceCodec);
  if (audioFormat == "original") {
    if (!source) {
      // Matroska accepts nearly any codec, so an unrecognised stream can be copied into .mka.
      if (!normalizeAudio) return {".mka", "copy", false, false};
      source = familyOf("aac");
    }
    return outputOf(*source, !normalizeAudio);
  }
  const std::string_view wanted = audioFormat == "m4a" ? "aac" : audioFormat;
  const codecFamily* target = familyOf(wanted);
  if (!target) target = familyOf("aac");
  // `target` is never null here, so an unknown source never equals it and is encoded. For "m4a",
  // an "aac" source is copied, while an "mp3" source goes through the aac encoder.
  return outputOf(*target, !normalizeAudio && source == target);
}

std::vector<std::string> buildFFmpegArgs(const std::string& inputPath,
                                         const std::string& outputPath, std::string_view mode,
                                         std::string_view compression, bool normalizeAudio,
                                         std::string_view mp3Bitrate, const ffmpegKeep& keep,
                                         const std::optional<audioOutput>& audio) {
  // "-y" overwrites an existing output without asking. Progress goes to standard error, the stream
  // runFFmpeg reads.
  std::vector<std::string> args{"-y", "-nostdin", "-progress", "pipe:2", "-i", inputPath};
  if (mode == "audio" && audio) {
    return audioArgs(std::move(args), outputPath, *audio, normalizeAudio, mp3Bitrate, keep);
  }
  const bool cover = !keep.Cover.empty();
  if (cover) args.insert(args.end(), {"-i", keep.Cover});

  if (mode == "audio") {
    if (normalizeAudio) args.insert(args.end(), {"-af", std::string(kLoudnessFilter)});
    // "-vn" would drop the cover too: the input's first audio stream and the image
    // are chosen instead. The ID3 picture type comes from the stream's comment.
    if (cover) {
      args.insert(args.end(), {"-map", "0:a:0", "-map", "1:v:0"});
    } else {
      args.emplace_back("-vn");
    }
    args.insert(args.end(), {"-codec:a", "libmp3lame", "-b:a", std::string(mp3Bitrate)});
    if (cover) {
      args.insert(args.end(), {"-c:v", "copy", "-disposition:v:0", "attached_pic",
                               "-metadata:s:v:0", "comment=Cover (front)"});
    }
    // ID3v2.3: the version more players read tags and pictures from.
    if (keep.Metadata) args.insert(args.end(), {"-map_metadata", "0", "-id3v2_version", "3"});
    args.push_back(outputPath);
    return args;
  }

  // The default choice takes one video and one audio stream, and would take the cover
  // image as the video. Mapped by hand: the cover first (so that it is output stream 0
  // whatever else there is), then the first video that is not a picture ("V"), the
  // first audio and, when kept, every subtitle stream.
  if (cover || keep.Subtitles) {
    if (cover) args.insert(args.end(), {"-map", "1:v:0"});
    // The "?" lets a missing stream pass, so a silent video still converts.
    args.insert(args.end(), {"-map", "0:V:0?", "-map", "0:a:0?"});
    if (keep.Subtitles) args.insert(args.end(), {"-map", "0:s?"});
  }

  std::string videoCodec = "libx264";
  std::string audioCodec = "aac";
  std::vector<std::string> extras;
  // This replaces the whole of `extras`, so it must run before the loudness filter is appended.
  auto addPreset = [&](const videoPreset& p) {
    extras = {"-preset", std::string(p.Preset),      "-crf", std::string(p.CRF),
              "-b:a",    std::string(p.AudioBitrate)};
  };
  // A level with settings re-encodes even an MP4. With "none", "clip.MP4" is copied and
  // "clip.webm" is encoded at CRF 23.
  if (auto preset = compressionPreset(compression)) {
    addPreset(*preset);
  } else if (asciiLower(fileExtension(inputPath)) == ".mp4") {
    videoCodec = "copy";
    audioCodec = "copy";
  } else {
    addPreset(reencodeDefaults);
  }
  if (normalizeAudio) {
    extras.insert(extras.end(), {"-af", std::string(kLoudnessFilter)});
    // A filter needs decoded audio: a copied stream is re-encoded instead.
    if (audioCodec == "copy") {
      // Only the copy branch lacks a bitrate; the presets have already set one.
      extras.insert(extras.end(), {"-b:a", "160k"});
      audioCodec = "aac";
    }
  }
  args.insert(args.end(), {"-c:v", videoCodec, "-c:a", audioCodec});
  // MP4 holds text subtitles as mov_text, so they are converted even when video and audio are
  // copied.
  if (keep.Subtitles) args.insert(args.end(), {"-c:s", "mov_text"});
  args.insert(args.end(), extras.begin(), extras.end());
  // The cover is copied, not encoded as video; the last codec option for a stream wins.
  if (cover) args.insert(args.end(), {"-c:0", "copy", "-disposition:0", "attached_pic"});
  if (keep.Metadata) args.insert(args.end(), {"-map_metadata", "0"});
  args.push_back(outputPath);
  return args;
}

}  // namespace quorvel
