// The media tools (yt-dlp, ffmpeg, ffprobe) that a release build stores inside the
// executable, written out to the user's cache folder at start, and the three
// process-wide tool paths that every run starts.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// The embedded folder that holds the tools, and the system name used in its warnings.
inline constexpr std::string_view kEmbeddedToolsDir = "tools/linux";
inline constexpr std::string_view kToolsSystem = "linux";

// The program started for each tool: a bare name looked up on PATH, or an absolute
// path inside the tools cache folder after a successful extraction.
struct toolPaths {
  std::string YTDLP = "yt-dlp";
  std::string FFmpeg = "ffmpeg";
  std::string FFprobe = "ffprobe";
};

// The current tool paths. Set during start-up (setupTools) before any other thread
// exists and read without a lock afterwards.
const std::string& ytdlpPath();
const std::string& ffmpegPath();
const std::string& ffprobePath();
toolPaths currentToolPaths();
// Replaces all three paths. Only for start-up and tests, before other threads read them.
void setToolPaths(toolPaths paths);

// The user cache folder joined with "Quorvel" and "tools"; false with `err` set when
// the cache folder is unknown.
bool embeddedToolsCacheDir(std::string& out, std::string& err);

// Writes the embedded file `embeddedPath` to `dest` (created 0755, or truncated and
// overwritten) unless `dest` already has the same size. "" on success, otherwise
// "read embedded <path>: <cause>" or "write <dest>: <cause>".
std::string extractEmbeddedTool(std::string_view embeddedPath, const std::string& dest);

// Start-up step 1: extracts every embedded tool into the tools cache folder and, only
// when all succeed, points the three tool paths there and logs
// "Embedded tools ready in <dir>". Any failure logs a warning and leaves the bare
// names: either all three paths point into the cache or none does.
void setupTools();

}  // namespace quorvel
