/*
 * Pins the exact ffmpeg argument list for each kind of conversion, and the accepted compression
 * levels and MP3 bitrates. The mode is looked at first: audio gives an MP3, anything else a video.
 * For video the level comes next, and without one the extension of the input decides between
 * copying the streams and encoding them again. Loudness normalisation is then worked into
 * whichever list results.
 */
#include "media/ffmpeg_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

using Args = std::vector<std::string>;

const std::string kFilter = "loudnorm=I=-16:LRA=11:TP=-1.5";

// Levels trade quality for size: light uses CRF 25 with 160k audio, medium 29 with 128k, high 32
// with 96k. Without a level an MP4 is copied and other inputs are encoded at CRF 23.
TEST(FFmpegArgsTest, EveryCaseOfTheConversionTable) {
  struct Case {
    const char* name;
    std::string in, mode, level;
    // A filter needs decoded audio, so it cannot go with a stream copy. For an MP4 without a level
    // the video is still copied, but the audio switches to AAC at 160k.
    bool normalize;
    // Counts for audio only. The video cases pass "192k" and still expect the bitrate of their
    // level or the 160k default.
    std::string bitrate;
    Args afterInput;  // the arguments after "-i" IN, OUT excluded
  } cases[] = {
      {"audio",
       "/w/a.webm",
       "audio",
       "none",
       false,
       "320k",
       {"-vn", "-codec:a", "libmp3lame", "-b:a", "320k"}},
      {"audio ignores the level",
       "/w/a.webm",
       "audio",
       "high",
       false,
       "320k",
       {"-vn", "-codec:a", "libmp3lame", "-b:a", "320k"}},
      {"audio, normalised",
       "/w/a.m4a",
       "audio",
       "light",
       true,
       "96k",
       {"-af", kFilter, "-vn", "-codec:a", "libmp3lame", "-b:a", "96k"}},
      {"light",
       "/w/a.mp4",
       "mp4",
       "light",
       false,
       "192k",
       {"-c:v", "libx264", "-c:a", "aac", "-preset", "fast", "-crf", "25", "-b:a", "160k"}},
      {"medium",
       "/w/a.webm",
       "best",
       "medium",
       false,
       "192k",
       {"-c:v", "libx264", "-c:a", "aac", "-preset", "medium", "-crf", "29", "-b:a", "128k"}},
      {"high",
       "/w/a.mkv",
       "best",
       "high",
       false,
       "192k",
       {"-c:v", "libx264", "-c:a", "aac", "-preset", "medium", "-crf", "32", "-b:a", "96k"}},
      {"high, normalised: no second bitrate",
       "/w/a.mp4",
       "mp4",
       "high",
       true,
       "192k",
       {"-c:v", "libx264", "-c:a", "aac", "-preset", "medium", "-crf", "32", "-b:a", "96k", "-af",
        kFilter}},
      {"none, mp4 input: stream copy",
       "/w/a.mp4",
       "best",
       "none",
       false,
       "192k",
       {"-c:v", "copy", "-c:a", "copy"}},
      {"none, MP4 in capitals",
       "/w/CLIP.MP4",
       "best",
       "none",
       false,
       "192k",
       {"-c:v", "copy", "-c:a", "copy"}},
      {"none, mp4 input, normalised: audio re-encoded",
       "/w/a.mp4",
       "mp4",
       "none",
       true,
       "192k",
       {"-c:v", "copy", "-c:a", "aac", "-af", kFilter, "-b:a", "160k"}},
      {"none, webm input: re-encode defaults",
       "/w/a.webm",
       "best",
       "none",
       false,
       "192k",
       {"-c:v", "libx264", "-c:a", "aac", "-preset", "fast", "-crf", "23", "-b:a", "160k"}},
      {"none, webm input, normalised",
       "/w/a.webm",
       "best",
       "none",
       true,
       "192k",
       {"-c:v", "libx264", "-c:a", "aac", "-preset", "fast", "-crf", "23", "-b:a", "160k", "-af",
        kFilter}},
      {"no extension: not MP4",
       "/w/clip",
       "best",
       "none",
       false,
       "192k",
       {"-c:v", "libx264", "-c:a", "aac", "-preset", "fast", "-crf", "23", "-b:a", "160k"}},
      {"dot only in a folder name: not MP4",
       "/w/x.mp4/clip",
       "best",
       "none",
       false,
       "192k",
       {"-c:v", "libx264", "-c:a", "aac", "-preset", "fast", "-crf", "23", "-b:a", "160k"}},
      {"unknown level counts as none",
       "/w/a.mp4",
       "best",
       "ultra",
       false,
       "192k",
       {"-c:v", "copy", "-c:a", "copy"}},
  };
  for (const Case& c : cases) {
    const std::string out = c.mode == "audio" ? "/dl/x.mp3" : "/dl/x.mp4";
    // The lists are compared in full, so the order and the absence of a second -b:a are checked
    // too.
    Args want{"-y", "-nostdin", "-progress", "pipe:2", "-i", c.in};
    want.insert(want.end(), c.afterInput.begin(), c.afterInput.end());
    want.push_back(out);
    EXPECT_EQ(buildFFmpegArgs(c.in, out, c.mode, c.level, c.normalize, c.bitrate), want) << c.name;
  }
}

// Both sets are matched exactly: "None" and "320K" fail on their case, "192" on the missing unit.
TEST(FFmpegArgsTest, LevelAndBitrateSets) {
  for (auto level : {"none", "light", "medium", "high"}) EXPECT_TRUE(isCompressionLevel(level));
  for (auto level : {"", "None", "ultra"}) EXPECT_FALSE(isCompressionLevel(level)) << level;
  // "none" is an accepted level but has no preset, so callers must check the optional before they
  // use it.
  EXPECT_FALSE(compressionPreset("none").has_value());
  for (auto rate : {"96k", "128k", "192k", "256k", "320k"}) EXPECT_TRUE(isMP3Bitrate(rate));
  for (auto rate : {"", "64k", "320K", "192"}) EXPECT_FALSE(isMP3Bitrate(rate)) << rate;
}

}  // namespace
}  // namespace quorvel
