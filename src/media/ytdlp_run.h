// One yt-dlp download run of a job: the child process, its progress lines turned into
// the job's status and percentage, the media's title picked out of its output, its
// error output kept for the failure text, and its end when the job is cancelled.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "media/ytdlp_args.h"
#include "media/ytdlp_progress.h"
#include "proc/cancel.h"
#include "proc/process.h"
#include "registry/download_request.h"
#include "registry/registry.h"

namespace quorvel {

// What a download run gives: the title (possibly empty), or an error.
struct ytdlpResult {
  std::string Title;
  std::optional<jobError> Err;
};

// Runs yt-dlp with the download list of `req` into `jobDir` (the job's working folder,
// where the output template goes) and the downloads folder as working folder. While it
// runs the job's `process` is the child and `processName` "yt-dlp"; both are emptied
// when it has ended. When `stop` is requested the child is killed and the result is
// the cancellation error, also if the child had already ended well. A failure (a
// yt-dlp failure, see ytdlpError) gives yt-dlp's standard error, trimmed, or when that
// is empty how the child ended.
ytdlpResult runYTDLP(JobRegistry& s, std::stop_token stop, const std::string& jobID,
                     const std::string& jobDir, const downloadRequest& req,
                     const ytdlpOptions& opts);

// Calls `onLine` with each line of the stream (lines as `scanLines` reads them).
void scanYTDLPOutput(childOutput in, const std::function<void(std::string_view)>& onLine);

// The first number directly followed by "%" in the line, as read (neither rounded nor
// clamped); nothing when there is none.
std::optional<double> parseProgress(std::string_view line);

// A time range is cut by an ffmpeg that yt-dlp runs quietly: no progress line comes
// until the range is done. For a request with a range, a job that is still "starting"
// shows "downloading" without a percentage as soon as yt-dlp runs.
void markSectionDownload(JobRegistry& s, const std::string& jobID, const downloadRequest& req);

// What the reader of standard output gathers over one run.
struct ytdlpOutput {
  std::string Title;  // the title found so far
  downloadProgress Progress;
};

// One line of yt-dlp's standard output. A line that begins with "download:" sets the
// job "downloading" with its percentage (none when the line has none) and its transfer
// figures (downloadProgress). Any other line, trimmed, becomes the title when it is not
// empty, does not begin with "[" and no title was found before.
void handleYTDLPLine(JobRegistry& s, const std::string& jobID, ytdlpOutput& out,
                     std::string_view line);

// Reads a whole text as a 64-bit floating-point number: an optional sign, decimal
// digits with an optional fraction and exponent, or inf/infinity/nan. No white space,
// nothing after the number; a value beyond the double range fails.
std::optional<double> parseFloat64(std::string_view s);

}  // namespace quorvel
