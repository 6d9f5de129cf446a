/*
 * Runs yt-dlp as the child process of one job and turns what it prints into the job's state.
 * runYTDLP starts the child and gives each output pipe its own thread: standard output passes line
 * by line through scanYTDLPOutput to handleYTDLPLine, which updates the registry or keeps a title,
 * while the tail of standard error is kept for a failure text. A stop request kills the child.
 * Once the child has ended and both readers are joined, cancellation is looked at first, then a
 * reader that could not start, then the exit status.
 */
#include "media/ytdlp_run.h"

#include <re2/re2.h>

#include <charconv>
#include <memory>
#include <thread>

#include "base/fd_io.h"
#include "base/settings.h"
#include "base/strings.h"
#include "media/browser_cookies.h"
#include "media/download_choices.h"
#include "proc/process.h"
#include "tools/embedded_tools.h"
#include "tools/managed_tools.h"

namespace quorvel {

namespace {

const RE2& progressPattern() {
  static const RE2 re(R"((?i)(\d+(?:\.\d+)?)%)");
  return re;
}

// The downloads folder right now; empty (the application's own folder) before the
// folders are settled.
std::string downloadsFolder() {
  auto f = currentFolders();
  return f ? f->DownloadDir : std::string();
}

}  // namespace

// std::from_chars takes a leading minus but no plus, so a plus is removed here and "+-5" is
// refused. It would also take the "nan(...)" form, which the test for "(" keeps out. For "1.5x" it
// stops at the "x", and the comparison with the text's end makes that a failure.
std::optional<double> parseFloat64(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty() || s.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parseProgress(std::string_view line) {
  re2::StringPiece number;
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), progressPattern(), &number)) {
    return std::nullopt;
  }
  return parseFloat64(trimSpace(std::string_view(number.data(), number.size())));
}

void scanYTDLPOutput(childOutput in, const std::function<void(std::string_view)>& onLine) {
  scanLines(in, onLine);
}

void markSectionDownload(JobRegistry& s, const std::string& jobID, const downloadRequest& req) {
  if (req.SectionStart.empty() && req.SectionEnd.empty()) return;
  s.updateJob(jobID, [](job& j) {
    // A job whose status has already moved on is left as it is.
    if (j.Status != statusStarting) return;
    j.Status = statusDownloading;
    j.Progress.reset();
  });
}

void handleYTDLPLine(JobRegistry& s, const std::string& jobID, ytdlpOutput& out,
                     std::string_view line) {
  if (line.starts_with("download:")) {
    const progressLine p = parseProgressLine(line);
    // The figures are worked out before the registry is updated, so the update itself only stores
    // them.
    const transferFigures figures = out.Progress.read(p);
    s.updateJob(jobID, [&](job& j) {
      j.Status = statusDownloading;
      j.Progress = p.Percent;
      j.Transfer = figures;
    });
    return;
  }
  if (!out.Title.empty()) return;
  std::string t = trimSpace(line);
  if (!t.empty() && t.front() != '[') out.Title = std::move(t);
}

ytdlpResult runYTDLP(JobRegistry& s, std::stop_token stop, const std::string& jobID,
                     const std::string& jobDir, const downloadRequest& req,
                     const ytdlpOptions& opts) {
  // The program chosen now runs to the end, even when an update replaces it meanwhile.
  const std::shared_ptr<const ytdlpChoice> program = currentYTDLP();
  ytdlpOptions runOpts = opts;
  runOpts.JSRuntimes = ytdlpTakesJSRuntimes(program->Version);
  auto proc = std::make_shared<childProcess>(
      processSpec{program->Program,
                  buildYTDLPDownloadArgs(jobDir, req.Mode, runOpts, req.URL, ytdlpChoiceArgs(req),
                                         req.PlaylistItems, req.FormatID),
                  downloadsFolder(), childStream::pipe, childStream::pipe});
  if (std::string e = proc->openPipes(); !e.empty()) return {"", ytdlpError(e)};

  // Registered before the start, so that no stop request is missed. One made earlier runs the
  // callback at once, which the next line then sees. Declared after `proc`, it is destroyed first,
  // so the reference it holds stays valid.
  std::stop_callback onCancel(stop, [&proc] { proc->kill(); });
  if (stop.stop_requested()) return {"", cancellationError()};
  if (std::string e = proc->start(); !e.empty()) {
    // A start that fails after a stop request is told as a cancellation, not as a yt-dlp failure.
    if (stop.stop_requested()) return {"", cancellationError()};
    return {"", ytdlpError(e)};
  }
  s.updateJob(jobID, [&](job& j) {
    j.process = proc;
    j.processName = "yt-dlp";
  });
  markSectionDownload(s, jobID, req);

  // Both streams are read as they come, so that yt-dlp never blocks on a full pipe.
  // Each buffer has one writer and is read only after its reader has finished.
  ytdlpOutput output;
  output.Progress = downloadProgress([&jobDir] { return filesWritten(jobDir); });
  std::string errors;
  std::thread outReader, errReader;
  std::string noThread = startThread(outReader, [&] {
    scanYTDLPOutput(proc->stdoutStream(),
                    [&](std::string_view line) { handleYTDLPLine(s, jobID, output, line); });
  });
  if (noThread.empty()) {
    noThread = startThread(errReader, [&] { errors = readTail(proc->stderrStream()); });
  }
  // A stream that nobody reads could stop yt-dlp for good: it ends now.
  if (!noThread.empty()) proc->kill();
  const exitStatus st = proc->wait();
  // A thread that never started is not joinable. `output` and `errors` may be read only after
  // these joins.
  if (outReader.joinable()) outReader.join();
  if (errReader.joinable()) errReader.join();

  s.updateJob(jobID, [](job& j) {
    j.process.reset();
    j.processName.clear();
  });
  if (stop.stop_requested()) return {"", cancellationError()};
  if (!noThread.empty()) {
    return {"", errorText("cannot start a thread to read the output of yt-dlp: " + noThread)};
  }
  if (st.success()) return {std::move(output.Title), std::nullopt};
  std::string text = trimSpace(withoutCookieValues(errors));
  if (text.empty()) text = describeExit(st);
  return {"", ytdlpError(std::move(text))};
}

}  // namespace quorvel
