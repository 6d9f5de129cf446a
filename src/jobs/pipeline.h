// The download pipeline: one job from "queued" to "done", "error" or "cancelled".
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "proc/cancel.h"
#include "registry/download_request.h"
#include "storage/placement.h"

namespace quorvel {
class JobRegistry;
struct job;

// Puts a registered job in line for a worker permit, with the job's cancellation and
// a private copy of the request. The job holds no thread while it waits: when its
// permit comes, `runDownload` starts on a thread of its own (a thread that cannot be
// made ends the job "error" and gives the permit back); when it is cancelled first, it
// ends "cancelled" at once, on the thread that cancelled it. Jobs get their permits
// in the order of their calls here.
void startDownload(JobRegistry& s, const std::shared_ptr<job>& j, downloadRequest req);

// Carries the job through yt-dlp (with at most one compatibility retry, and at most one
// more after a yt-dlp update when the site changed), ffmpeg where
// needed and placement, and records the outcome. The caller has taken a worker permit
// for the job; it is given back as the very last step. `j` is read only for its fixed
// fields (ID and JobDir).
void runDownload(JobRegistry& s, std::stop_token stop, std::shared_ptr<const job> j,
                 downloadRequest req);

// Removes the working folder, then ends the job "cancelled" (for the cancellation
// error or one that wraps it) or "error", with the message of failureMessage.
void finishWithError(JobRegistry& s, const std::string& jobID, const std::string& jobDir,
                     const jobError& err);

// Installs a newer yt-dlp now, for a job whose site changed under the program
// `ranProgram`: an update already under way is waited for first. The version that runs
// now when it is another program than `ranProgram`; nothing when no newer one came (or
// the job was cancelled meanwhile).
std::optional<std::string> installNewerYTDLPNow(std::stop_token stop,
                                                const std::string& ranProgram);
// Waits until no tool update runs (the daily check, another job's, the button's); false
// when `stop` was requested first.
bool awaitNoToolsUpdate(std::stop_token stop);
// TOOLS_AUTO_UPDATE is "auto": a job whose site changed updates yt-dlp and runs once more.
bool autoUpdateOnSiteChange();

bool hasCompatibilityFallbackCandidate(const downloadRequest& r);
// Whether a failed first yt-dlp run is worth one retry with safer settings: only a
// yt-dlp failure classified as a changed extractor or missing impersonation support.
bool shouldRetryWithCompatibilityFallback(const jobError& err, const downloadRequest& r);
// The request with the safer settings of the retry.
downloadRequest compatibilityFallback(downloadRequest r);

// The failure of a placement that did not succeed: the storage limit's refusal as the
// storage_limit_reached message (with the limit), any other error with its text.
jobError placementError(const pathResult& r);

// Converts where needed and places every downloaded file; the names placed, in order.
// Subtitle files that the request asked for are placed right after their media file
// ("<media stem>.<language>.srt"), without conversion; a cover image that it asked
// for goes into the media file's conversion and is not placed.
struct placedOutputs {
  std::vector<std::string> Names;
  std::size_t Media = 0;  // how many of them are media files
  std::optional<jobError> Err;
};
placedOutputs processDownloadedSources(JobRegistry& s, std::stop_token stop,
                                       const std::string& jobID,
                                       const std::vector<std::string>& files,
                                       const downloadRequest& req);

}  // namespace quorvel
