// One ffmpeg conversion of a job's downloaded file, the duration probe that turns
// ffmpeg's position reports into a percentage, and the rounding of percentages.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "media/ffmpeg_args.h"
#include "proc/cancel.h"
#include "proc/process.h"
#include "registry/registry.h"

namespace quorvel {

// The highest percentage a running conversion shows; 100 comes only with success.
inline constexpr double kMaxRunningPercent = 99;

// Converts `inputPath` into `outputPath` with the ffmpeg arguments of the mode,
// compression level, normalisation flag and MP3 bitrate (and what `keep` carries
// over), with the downloads folder as working folder. ffprobe measures the input's
// duration while ffmpeg already runs (and is ended when ffmpeg has ended first). The job
// shows "processing" without a percentage until the duration is known, then ffmpeg's
// position as a percentage of it (at most 99), and 100 after a successful exit. While it
// runs the job's `process` is ffmpeg and `processName` "ffmpeg". When `stop` is
// requested, ffprobe and ffmpeg are killed and the result is the cancellation error. A
// failure gives ffmpegFailureText of ffmpeg's messages and how it ended.
std::optional<jobError> runFFmpeg(JobRegistry& s, std::stop_token stop, const std::string& jobID,
                                  const std::string& inputPath, const std::string& outputPath,
                                  std::string_view mode, std::string_view compression,
                                  bool normalizeAudio, std::string_view mp3Bitrate,
                                  const ffmpegKeep& keep = {},
                                  const std::optional<audioOutput>& audio = std::nullopt);

// ffprobe's codec name of the media's first audio stream ("aac", "opus"); "" when
// ffprobe cannot be run, fails, is killed through `stop`, or finds no audio stream.
std::string probeAudioCodec(std::stop_token stop, const std::string& mediaPath);

// The media's duration in seconds as ffprobe reports it; 0 when ffprobe cannot be run,
// fails, is killed through `stop`, or prints no positive number.
double probeMediaDuration(std::stop_token stop, const std::string& mediaPath);

// Called with a percentage (and an empty line) or with a line (and no percentage).
using ffmpegOutputHandler =
    std::function<void(std::optional<double> percent, std::string_view line)>;

// ffmpeg's position, `micros` microseconds into an input of `durationSeconds` (above
// 0), as a percentage kept within 0..99 and rounded to one place.
double positionPercent(double micros, double durationSeconds);

// Turns ffmpeg's positions into percentages once the input's duration is known. A
// position that comes before is held back, only the latest one, and given as a
// percentage as soon as the duration arrives. Safe to use from the reader of ffmpeg's
// output and from the task that measures the duration at the same time; `onPercent`
// runs under the object's own lock, so percentages are given in the order of the
// positions.
class ffmpegReadings {
 public:
  explicit ffmpegReadings(std::function<void(double percent)> onPercent)
      : onPercent_(std::move(onPercent)) {}
  // Known from the start (0: no percentages at all).
  ffmpegReadings(std::function<void(double percent)> onPercent, double durationSeconds)
      : onPercent_(std::move(onPercent)), duration_(durationSeconds) {}

  // A position report. False when it can never become a percentage (the duration is
  // known to be unknown): the line is then a message like any other.
  bool position(double micros);
  // The measured duration; 0 or less when there is none.
  void setDuration(double seconds);

 private:
  std::mutex mu_;
  std::function<void(double)> onPercent_;
  std::optional<double> duration_;  // empty until measured
  std::optional<double> held_;      // the latest position while the duration is awaited
};

// Reads ffmpeg's standard error. For each line, trimmed: "out_time_ms=" with a number
// of 0 or more goes to `readings`; "progress=" lines and empty lines are dropped;
// every other line, and a position that `readings` refuses, goes to `onLine`.
void scanFFmpegOutput(childOutput in, ffmpegReadings& readings,
                      const std::function<void(std::string_view line)>& onLine);

// The same with the duration known from the start. For each line, trimmed:
// "out_time_ms=" with a number of 0 or more gives, when `durationSeconds` is above 0,
// the position as a percentage of the duration, kept within 0..99 and rounded to one
// place; "progress=" lines and empty lines are dropped; every other line goes to the
// handler as it is.
void scanFFmpegOutput(childOutput in, const ffmpegOutputHandler& handler, double durationSeconds);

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
