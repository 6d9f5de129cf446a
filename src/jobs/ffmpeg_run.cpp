/*
 * Runs ffmpeg as a child process for one job and reports its progress, outcome or cancellation.
 * runFFmpeg first asks ffprobe for the input's duration, then starts ffmpeg and reads its standard
 * error on a second thread, where scanFFmpegOutput splits the lines into percentages for the job
 * and text kept for a failure message. The stop token is checked again after each stage, so that a
 * cancelled run is not reported as a failure.
 */
#include "jobs/ffmpeg_run.h"

#include <cmath>
#include <memory>
#include <thread>

#include "app/config.h"
#include "app/settings.h"
#include "app/tools.h"
#include "jobs/ffmpeg_args.h"
#include "jobs/process.h"
#include "jobs/ytdlp_run.h"

namespace quorvel {

namespace {

// Despite its name, ffmpeg's out_time_ms counts microseconds.
constexpr double kMicrosPerSecond = 1'000'000;

std::string downloadsFolder() {
  auto f = currentFolders();
  return f ? f->DownloadDir : std::string();
}

}  // namespace

double roundFloat(int places, double x) {
  const double scale = std::pow(10.0, places);
  return std::round(x * scale) / scale;
}

void scanFFmpegOutput(int fd, const ffmpegOutputHandler& handler, double durationSeconds) {
  scanLines(fd, [&](std::string_view raw) {
    std::string line = trimSpace(raw);
    if (durationSeconds > 0 && line.starts_with("out_time_ms=")) {
      std::optional<double> us = parseFloat64(std::string_view(line).substr(12));
      if (us && *us >= 0) {  // also false for not-a-number
        // With a duration of 120, "out_time_ms=30000000" is 30 seconds and gives 25.
        double pct = *us / kMicrosPerSecond / durationSeconds * 100;
        if (pct < 0) pct = 0;
        if (pct > kMaxRunningPercent) pct = kMaxRunningPercent;
        handler(roundFloat(1, pct), {});
        return;
      }
    }
    if (line.empty() || line.starts_with("progress=")) return;
    handler(std::nullopt, line);
  });
}

double probeMediaDuration(std::stop_token stop, const std::string& mediaPath) {
  collectedRun r = runCollect(processSpec{ffprobePath(),
                                          {"-v", "error", "-show_entries", "format=duration", "-of",
                                           "default=noprint_wrappers=1:nokey=1", mediaPath},
                                          downloadsFolder(),
                                          childStream::pipe,
                                          childStream::discard},
                              std::move(stop));
  if (!r.Failure.empty()) return 0;
  std::optional<double> d = parseFloat64(trimSpace(r.Stdout));
  // Written as a negated comparison so that not-a-number is rejected too. The 0 returned turns
  // percentages off in scanFFmpegOutput.
  if (!d || !(*d > 0)) return 0;
  return *d;
}

std::optional<jobError> runFFmpeg(server& s, std::stop_token stop, const std::string& jobID,
                                  const std::string& inputPath, const std::string& outputPath,
                                  std::string_view mode, std::string_view compression,
                                  bool normalizeAudio, std::string_view mp3Bitrate) {
  // Shared with the job record from the update below until clearProcess; this function keeps its
  // own reference throughout.
  auto proc = std::make_shared<childProcess>(processSpec{
      ffmpegPath(),
      buildFFmpegArgs(inputPath, outputPath, mode, compression, normalizeAudio, mp3Bitrate),
      downloadsFolder(), childStream::discard, childStream::pipe});
  if (std::string e = proc->openPipes(); !e.empty()) return errorText(e);

  const double duration = probeMediaDuration(stop, inputPath);

  // If stop was already requested, the callback runs right here. It is declared after proc, so it
  // is destroyed first and its reference stays valid.
  std::stop_callback onCancel(stop, [&proc] { proc->kill(); });
  s.updateJob(jobID, [&](job& j) {
    j.Status = statusProcessing;
    j.Progress = 0.0;
    j.process = proc;
    j.processName = "ffmpeg";
  });
  auto clearProcess = [&] {
    s.updateJob(jobID, [](job& j) {
      j.process.reset();
      j.processName.clear();
    });
  };

  // Catches a stop requested during the probe or the update, before ffmpeg is started.
  if (stop.stop_requested()) {
    clearProcess();
    return cancellationError();
  }
  if (std::string e = proc->start(); !e.empty()) {
    clearProcess();
    // A start that failed after a stop request counts as a cancellation.
    if (stop.stop_requested()) return cancellationError();
    return errorText(e);
  }

  // Standard error is read as it comes, so that ffmpeg never blocks on a full pipe.
  // The buffer has this one writer and is read only after the reader has finished.
  std::string errors;
  std::thread errReader;
  const std::string noThread = startThread(errReader, [&] {
    scanFFmpegOutput(
        proc->stderrFD(),
        [&](std::optional<double> pct, std::string_view line) {
          if (pct) {
            s.updateJob(jobID, [&](job& j) {
              j.Status = statusProcessing;
              j.Progress = *pct;
            });
          } else {
            errors.append(line);
            errors.push_back('\n');
          }
        },
        duration);
  });
  // A stream that nobody reads could stop ffmpeg for good: it ends now.
  if (!noThread.empty()) proc->kill();
  const exitStatus st = proc->wait();
  // Joined before errors is read and before the final progress is set, so a late percentage cannot
  // overwrite the 100. Without a started thread there is nothing to join.
  if (errReader.joinable()) errReader.join();

  clearProcess();
  // Comes before the exit status, because a killed ffmpeg would otherwise look like a failed one.
  // A stop that arrives just as ffmpeg succeeds also ends as a cancellation.
  if (stop.stop_requested()) return cancellationError();
  if (!noThread.empty()) {
    return errorText("cannot start a thread to read the output of ffmpeg: " + noThread);
  }
  if (st.success()) {
    s.updateJob(jobID, [](job& j) { j.Progress = 100.0; });
    return std::nullopt;
  }
  std::string text = trimSpace(errors);
  // ffmpeg may end without any message, for example when a signal kills it.
  if (text.empty()) text = describeExit(st);
  return errorText(std::move(text));
}

}  // namespace quorvel
