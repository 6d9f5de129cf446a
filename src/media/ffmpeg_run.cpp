#include "media/ffmpeg_run.h"

#include <cmath>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "base/config.h"
#include "base/settings.h"
#include "base/strings.h"
#include "media/ffmpeg_args.h"
#include "media/ytdlp_run.h"
#include "proc/process.h"
#include "tools/embedded_tools.h"

namespace quorvel {

namespace {

constexpr double kMicrosPerSecond = 1'000'000;

std::string downloadsFolder() {
  auto f = currentFolders();
  return f ? f->DownloadDir : std::string();
}

bool startsWithAny(std::string_view line, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (line.starts_with(p)) return true;
  }
  return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isWordChar(char c) { return isDigit(c) || isLower(c) || (c >= 'A' && c <= 'Z') || c == '_'; }

// The banner every run begins with: "ffmpeg version …", "built with …",
// "configuration: …" and one line per library ("libavutil      57. 28.100 / 57. 28.100").
bool isBanner(std::string_view line) {
  if (startsWithAny(line, {"ffmpeg version ", "built with ", "configuration:"})) return true;
  if (!line.starts_with("lib")) return false;
  std::size_t i = 3;
  while (i < line.size() && isLower(line[i])) ++i;
  if (i == 3 || i == line.size() || line[i] != ' ') return false;
  for (; i < line.size(); ++i) {
    if (!isDigit(line[i]) && line[i] != ' ' && line[i] != '.' && line[i] != '/') return false;
  }
  return line.find('/') != std::string_view::npos;
}

// Progress keys ("frame=250", "out_time=00:00:10.97"), the statistics line that
// begins with its first value ("size=     258kB time=…", "frame=  328 fps=0.0 …") and
// the summary after the last one ("video:63kB audio:111kB … muxing overhead: 0.2%").
bool isProgressOrStatistics(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && isWordChar(line[i])) ++i;
  if (i > 0 && i < line.size() && line[i] == '=') return true;
  return line.starts_with("video:") && line.find("muxing overhead") != std::string_view::npos;
}

// What ffmpeg tells of the input and output before it starts: their headers, streams,
// durations, side data and metadata entries (a key padded with spaces, then ": ").
bool isStreamDescription(std::string_view line) {
  if (startsWithAny(line, {"Input #", "Output #", "Stream mapping:", "Stream #",
                           "Metadata:", "Duration:", "Chapters:", "Chapter #",
                           "Side data:", "cpb: bitrate max/min/avg:", "Press [q] to stop"})) {
    return true;
  }
  std::size_t gap = line.find_first_of(" :");
  if (gap == 0 || gap == std::string_view::npos || line[gap] != ' ') return false;
  std::size_t colon = line.find_first_not_of(' ', gap);
  return colon != std::string_view::npos && line[colon] == ':' &&
         (colon + 1 == line.size() || line[colon + 1] == ' ');
}

// What libx264 and the aac encoder report when they open and close, whether the
// conversion worked or not ("[libx264 @ 0x55e8dd28ba80] frame I:2     Avg QP:16.19").
bool isEncoderReport(std::string_view line) {
  if (!startsWithAny(line, {"[libx264 @ ", "[aac @ "})) return false;
  std::size_t end = line.find("] ");
  if (end == std::string_view::npos) return false;
  return startsWithAny(line.substr(end + 2), {"using SAR=",
                                              "using cpu capabilities:",
                                              "profile ",
                                              "264 - core ",
                                              "frame I:",
                                              "frame P:",
                                              "frame B:",
                                              "consecutive B-frames:",
                                              "mb I ",
                                              "mb P ",
                                              "mb B ",
                                              "8x8 transform intra:",
                                              "coded y,u,v intra:",
                                              "i16 v,h,dc,p:",
                                              "i8 v,h,dc,",
                                              "i4 v,h,dc,",
                                              "i8c dc,h,v,p:",
                                              "Weighted P-Frames:",
                                              "ref P L0:",
                                              "ref B L0:",
                                              "ref B L1:",
                                              "kb/s:",
                                              "final ratefactor:",
                                              "Qavg:"});
}

// The end of `text` in at most `limit` bytes, starting on a whole UTF-8 character.
std::string_view tailBytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t from = text.size() - limit;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return text.substr(from);
}

}  // namespace

std::string ffmpegFailureText(std::string_view messages, std::string_view exitDescription) {
  std::vector<std::string> kept;
  std::size_t pos = 0;
  while (pos < messages.size()) {
    std::size_t nl = messages.find('\n', pos);
    if (nl == std::string_view::npos) nl = messages.size();
    std::string line = trimSpace(messages.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || isBanner(line) || isProgressOrStatistics(line) ||
        isStreamDescription(line) || isEncoderReport(line)) {
      continue;
    }
    kept.push_back(std::move(line));
  }

  // The last lines, as many as fit.
  std::string text;
  std::size_t first = kept.size();
  std::size_t size = 0;
  while (first > 0) {
    const std::size_t more = kept[first - 1].size() + (first == kept.size() ? 0 : 1);
    if (size + more > kMaxFFmpegMessageBytes) break;
    size += more;
    --first;
  }
  if (first == kept.size() && !kept.empty()) {
    static constexpr std::string_view ellipsis = "\u2026";
    text = std::string(ellipsis) +
           std::string(tailBytes(kept.back(), kMaxFFmpegMessageBytes - ellipsis.size()));
  } else {
    for (std::size_t i = first; i < kept.size(); ++i) {
      if (!text.empty()) text.push_back('\n');
      text += kept[i];
    }
  }
  if (exitDescription.empty()) return text;
  if (text.empty()) return std::string(exitDescription);
  return text + "\n" + std::string(exitDescription);
}

double roundFloat(int places, double x) {
  const double scale = std::pow(10.0, places);
  return std::round(x * scale) / scale;
}

double positionPercent(double micros, double durationSeconds) {
  double pct = micros / kMicrosPerSecond / durationSeconds * 100;
  if (pct < 0) pct = 0;
  if (pct > kMaxRunningPercent) pct = kMaxRunningPercent;
  return roundFloat(1, pct);
}

bool ffmpegReadings::position(double micros) {
  std::lock_guard lk(mu_);
  if (!duration_) {
    held_ = micros;
    return true;
  }
  if (!(*duration_ > 0)) return false;
  onPercent_(positionPercent(micros, *duration_));
  return true;
}

void ffmpegReadings::setDuration(double seconds) {
  std::lock_guard lk(mu_);
  duration_ = seconds;
  if (held_ && seconds > 0) onPercent_(positionPercent(*held_, seconds));
  held_.reset();
}

void scanFFmpegOutput(childOutput in, ffmpegReadings& readings,
                      const std::function<void(std::string_view line)>& onLine) {
  scanLines(in, [&](std::string_view raw) {
    std::string line = trimSpace(raw);
    if (line.starts_with("out_time_ms=")) {
      std::optional<double> us = parseFloat64(std::string_view(line).substr(12));
      // Also false for not-a-number.
      if (us && *us >= 0 && readings.position(*us)) return;
    }
    if (line.empty() || line.starts_with("progress=")) return;
    onLine(line);
  });
}

void scanFFmpegOutput(childOutput in, const ffmpegOutputHandler& handler, double durationSeconds) {
  ffmpegReadings readings([&](double pct) { handler(pct, {}); }, durationSeconds);
  scanFFmpegOutput(in, readings, [&](std::string_view line) { handler(std::nullopt, line); });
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
  if (!d || !(*d > 0)) return 0;
  return *d;
}

std::string probeAudioCodec(std::stop_token stop, const std::string& mediaPath) {
  collectedRun r = runCollect(
      processSpec{ffprobePath(),
                  {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name",
                   "-of", "default=noprint_wrappers=1:nokey=1", mediaPath},
                  downloadsFolder(),
                  childStream::pipe,
                  childStream::discard},
      std::move(stop));
  if (!r.Failure.empty()) return "";
  const std::string codec = trimSpace(r.Stdout);
  // One name of letters, digits and '_'; anything else is no answer.
  for (char c : codec) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return "";
  }
  return codec;
}

std::optional<jobError> runFFmpeg(JobRegistry& s, std::stop_token stop, const std::string& jobID,
                                  const std::string& inputPath, const std::string& outputPath,
                                  std::string_view mode, std::string_view compression,
                                  bool normalizeAudio, std::string_view mp3Bitrate,
                                  const ffmpegKeep& keep, const std::optional<audioOutput>& audio) {
  auto proc = std::make_shared<childProcess>(
      processSpec{ffmpegPath(),
                  buildFFmpegArgs(inputPath, outputPath, mode, compression, normalizeAudio,
                                  mp3Bitrate, keep, audio),
                  downloadsFolder(), childStream::discard, childStream::pipe});
  if (std::string e = proc->openPipes(); !e.empty()) return ffmpegError(e);

  std::stop_callback onCancel(stop, [&proc] { proc->kill(); });
  s.updateJob(jobID, [&](job& j) {
    j.process = proc;
    j.processName = "ffmpeg";
  });
  auto clearProcess = [&] {
    s.updateJob(jobID, [](job& j) {
      j.process.reset();
      j.processName.clear();
    });
  };

  if (stop.stop_requested()) {
    clearProcess();
    return cancellationError();
  }
  if (std::string e = proc->start(); !e.empty()) {
    clearProcess();
    if (stop.stop_requested()) return cancellationError();
    return ffmpegError(e);
  }

  // Standard error is read as it comes, so that ffmpeg never blocks on a full pipe.
  // The buffer has this one writer and is read only after the reader has finished.
  ffmpegReadings readings([&](double pct) {
    s.updateJob(jobID, [pct](job& j) {
      j.Status = statusProcessing;
      j.Progress = pct;
    });
  });
  std::string errors;
  std::thread errReader;
  const std::string noThread = startThread(errReader, [&] {
    scanFFmpegOutput(proc->stderrStream(), readings, [&](std::string_view line) {
      errors.append(line);
      errors.push_back('\n');
      // The failure text is made from the last messages: the older ones go.
      if (errors.size() > 2 * kMaxCollectedBytes) {
        errors.erase(0, errors.find('\n', errors.size() - kMaxCollectedBytes) + 1);
      }
    });
  });
  // A stream that nobody reads could stop ffmpeg for good: it ends now.
  if (!noThread.empty()) proc->kill();

  // The duration is measured while ffmpeg works, and its positions wait for it. ffprobe
  // always runs to its end, even when ffmpeg is done first: the step ends when both have.
  // The job shows "processing" from 0 once the duration is known, as if it had been
  // measured first; the positions ffmpeg reported meanwhile follow.
  auto probe = [&] {
    const double seconds = probeMediaDuration(stop, inputPath);
    s.updateJob(jobID, [](job& j) {
      j.Status = statusProcessing;
      j.Progress = 0.0;
      j.Transfer = {};
    });
    readings.setDuration(seconds);
  };
  std::thread prober;
  if (noThread.empty() && !startThread(prober, probe).empty()) probe();
  const exitStatus st = proc->wait();
  if (prober.joinable()) prober.join();
  if (errReader.joinable()) errReader.join();

  clearProcess();
  if (stop.stop_requested()) return cancellationError();
  if (!noThread.empty()) {
    return ffmpegError("cannot start a thread to read the output of ffmpeg: " + noThread);
  }
  if (st.success()) {
    s.updateJob(jobID, [](job& j) { j.Progress = 100.0; });
    return std::nullopt;
  }
  return ffmpegError(ffmpegFailureText(errors, describeExit(st)));
}

}  // namespace quorvel
