// One ffmpeg conversion of a job's downloaded file, the duration probe that turns
// ffmpeg's position reports into a percentage, and the rounding of percentages.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "jobs/cancel.h"
#include "jobs/ffmpeg_args.h"
#include "jobs/registry.h"

namespace quorvel {

// The highest percentage a running conversion shows; 100 comes only with success.
inline constexpr double kMaxRunningPercent = 99;

// Converts `inputPath` into `outputPath` with the ffmpeg arguments of the mode,
// compression level, normalisation flag and MP3 bitrate (and what `keep` carries
// over), with the downloads folder as
// working folder. The job shows "processing" from 0, then ffmpeg's position as a
// percentage of the input's duration (at most 99), and 100 after a successful exit.
// While it runs the job's `process` is the child and `processName` "ffmpeg". When
// `stop` is requested, ffprobe or ffmpeg is killed and the result is the cancellation
// error. A failure gives ffmpegFailureText of ffmpeg's messages and how it ended.
std::optional<jobError> runFFmpeg(JobRegistry& s, std::stop_token stop, const std::string& jobID,
                                  const std::string& inputPath, const std::string& outputPath,
                                  std::string_view mode, std::string_view compression,
                                  bool normalizeAudio, std::string_view mp3Bitrate,
                                  const ffmpegKeep& keep = {});

// The media's duration in seconds as ffprobe reports it; 0 when ffprobe cannot be run,
// fails, is killed through `stop`, or prints no positive number.
double probeMediaDuration(std::stop_token stop, const std::string& mediaPath);

// Called with a percentage (and an empty line) or with a line (and no percentage).
using ffmpegOutputHandler =
    std::function<void(std::optional<double> percent, std::string_view line)>;

// Reads ffmpeg's standard error. For each line, trimmed: "out_time_ms=" with a number
// of 0 or more gives, when `durationSeconds` is above 0, the position as a percentage
// of the duration, kept within 0..99 and rounded to one place; "progress=" lines and
// empty lines are dropped; every other line goes to the handler as it is.
void scanFFmpegOutput(int fd, const ffmpegOutputHandler& handler, double durationSeconds);

// The most a failure text keeps of ffmpeg's messages, in bytes.
inline constexpr std::size_t kMaxFFmpegMessageBytes = 1000;

// The failure text of a conversion: the last of ffmpeg's messages (`messages`, the lines
// that scanFFmpegOutput passed on), at most kMaxFFmpegMessageBytes of whole lines,
// without the version banner and its library versions, the descriptions of the input
// and output streams, progress and statistics lines, or the encoders' closing
// statistics; then a line with `exitDescription` ("exit status 1", "signal: killed").
// Only the description when no message is left; a last message longer than the limit
// keeps its end, after "…".
std::string ffmpegFailureText(std::string_view messages, std::string_view exitDescription);

// `x` rounded to `places` decimal places, halves away from zero (0.05 -> 0.1).
double roundFloat(int places, double x);

}  // namespace quorvel
