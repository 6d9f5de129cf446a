#include "jobs/pipeline.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>

#include "api/classify.h"
#include "api/messages.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "jobs/ffmpeg_run.h"
#include "jobs/registry.h"
#include "jobs/ytdlp_args.h"
#include "jobs/ytdlp_run.h"
#include "storage/files.h"
#include "storage/placement.h"
#include "storage/retention.h"

namespace quorvel {

namespace {
std::string nowText() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return localTimeText(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

void removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

bool hasCompatibilityFallbackCandidate(const downloadRequest& r) {
  if (r.Mode != "audio" && r.Mode != "mp4") return true;
  if (r.Mode == "mp4" && (r.Compression != "none" || r.NormalizeAudio)) return true;
  return r.UserAgentProfile != "default" || !trimSpace(r.UserAgent).empty();
}

std::string jobErrorText(const std::string& lang, const jobError& err) {
  if (!isYTDLPFailure(err)) return err.Text;
  return api::humanizeYTDLPErrorFor(lang, err.Text, api::appFolderPaths());
}

bool shouldRetryWithCompatibilityFallback(const std::string& lang, const jobError& err,
                                          const downloadRequest& r) {
  if (isCancellation(err) || !isYTDLPFailure(err) || !hasCompatibilityFallbackCandidate(r)) {
    return false;
  }
  std::string classified = jobErrorText(lang, err);
  return classified == api::msgFor(lang, api::kSiteExtractorChanged) ||
         classified == api::msgFor(lang, api::kImpersonationMissing);
}

downloadRequest compatibilityFallback(downloadRequest r) {
  if (r.Mode != "audio") r.Mode = "mp4";
  r.Compression = "none";
  r.NormalizeAudio = false;
  r.UserAgentProfile = "default";
  r.UserAgent.clear();
  return r;
}

void finishWithError(server& s, const std::string& jobID, const std::string& jobDir,
                     const std::string& lang, const jobError& err) {
  // The working folder is gone before the final status shows.
  removeTree(jobDir);
  const bool cancelled = isCancellation(err);
  std::string text =
      cancelled ? api::msgFor(lang, api::kDownloadCancelled) : jobErrorText(lang, err);
  std::string finished = nowText();
  const bool hint = !cancelled && isYTDLPFailure(err) && api::updateMayFix(err.Text, api::appFolderPaths());
  s.updateJob(jobID, [&](job& j) {
    j.Status = cancelled ? statusCancelled : statusError;
    j.Error = text;
    j.UpdateHint = hint;
    j.FinishedAt = finished;
    j.process.reset();
    j.processName.clear();
  });
}

placedOutputs processDownloadedSources(server& s, std::stop_token stop, const std::string& jobID,
                                       const std::vector<std::string>& files,
                                       const downloadRequest& req, const std::string& lang) {
  placedOutputs out;
  const std::size_t n = files.size();
  for (std::size_t k = 1; k <= n; ++k) {
    if (stop.stop_requested()) {
      out.Err = cancellationError();
      return out;
    }
    std::string file = files[k - 1];
    const std::string stem = fileStem(file);
    pathResult dest = chooseDestination(n == 1 ? req.Filename : "", stem, req.Mode, file);
    if (!dest.ok()) {
      out.Err = errorText(dest.error);
      return out;
    }
    const std::string ext = asciiLower(fileExtension(file));
    const bool needsFFmpeg =
        req.NormalizeAudio || req.Compression != "none" || req.Mode == "audio" || ext != ".mp4";
    if (needsFFmpeg) {
      pathResult converted = uniquePath(joinPath(parentDir(file), baseName(dest.path)));
      if (!converted.ok()) {
        out.Err = errorText(converted.error);
        return out;
      }
      if (auto err = runFFmpeg(s, stop, jobID, file, converted.path, req.Mode, req.Compression,
                               req.NormalizeAudio, req.MP3Bitrate)) {
        out.Err = *err;
        return out;
      }
      file = converted.path;
    }
    pathResult placed = moveDownloadIntoPlace(s, file, dest.path, lang);
    if (!placed.ok()) {
      out.Err = errorText(placed.error);
      return out;
    }
    out.Names.push_back(baseName(placed.path));
    const double share = roundFloat(1, static_cast<double>(k) / static_cast<double>(n) * 100);
    s.updateJob(jobID, [share](job& j) { j.Progress = share; });
  }
  return out;
}

void runDownload(server& s, std::stop_token stop, std::shared_ptr<const job> j,
                 downloadRequest req) {
  const std::string id = j->ID;
  const std::string jobDir = j->JobDir;
  const std::string lang = j->Language;

  // The permit is held from the start; it goes back as the very last step on every way out.
  struct permit {
    server& s;
    ~permit() { s.releaseWorker(); }
  } held{s};

  if (stop.stop_requested()) {
    finishWithError(s, id, jobDir, lang, cancellationError());
    return;
  }
  // A job that is being cancelled stays "cancelling".
  s.updateJob(id, [](job& x) {
    if (x.Status == statusQueued) x.Status = statusStarting;
  });

  ytdlpResult run = runYTDLP(s, stop, id, jobDir, req, ytdlpOptionsForDownload(req));
  if (run.Err && shouldRetryWithCompatibilityFallback(lang, *run.Err, req)) {
    req = compatibilityFallback(std::move(req));
    clearDirContents(jobDir);
    s.updateJob(id, [&req](job& x) {
      x.Mode = req.Mode;
      x.Compression = req.Compression;
      x.NormalizeAudio = req.NormalizeAudio;
      x.UserAgentProfile = req.UserAgentProfile;
      x.Status = statusStarting;
      x.Progress = 0.0;
      x.Error.clear();
    });
    run = runYTDLP(s, stop, id, jobDir, req, ytdlpOptionsForDownload(req));
  }
  if (run.Err) {
    finishWithError(s, id, jobDir, lang, *run.Err);
    return;
  }

  std::string listErr;
  std::vector<std::string> files = listFilesInDir(jobDir, listErr);
  if (!listErr.empty() || files.empty()) {
    finishWithError(s, id, jobDir, lang, errorText(api::msgFor(lang, api::kDownloadedFileMissing)));
    return;
  }
  const std::string title = !run.Title.empty() ? run.Title : fileStem(files.front());
  s.updateJob(id, [&title](job& x) { x.Title = title; });

  placedOutputs placed = processDownloadedSources(s, stop, id, files, req, lang);
  if (placed.Err) {
    finishWithError(s, id, jobDir, lang, *placed.Err);
    return;
  }
  removeTree(jobDir);
  const std::string finished = nowText();
  s.updateJob(id, [&](job& x) {
    x.Status = statusDone;
    x.Progress = 100.0;
    x.Title = title;
    x.OutputCount = static_cast<std::int64_t>(placed.Names.size());
    if (placed.Names.size() == 1) x.Filename = placed.Names.front();
    x.FinishedAt = finished;
    x.process.reset();
    x.processName.clear();
  });
  runRetentionCleanup(s);
}

void startDownload(server& s, const std::shared_ptr<job>& j, downloadRequest req) {
  std::stop_token stop = j->cancel.get_token();
  std::shared_ptr<const job> fixed = j;
  // The place in line is taken here, before the caller answers; the job's thread is made
  // only when its permit comes.
  s.workers.enqueue(
      stop,
      [&s, stop, fixed, req = std::move(req)]() mutable {
        try {
          std::thread([&s, stop, fixed, req = std::move(req)]() mutable {
            runDownload(s, stop, fixed, std::move(req));
          }).detach();
        } catch (const std::system_error& e) {
          finishWithError(s, fixed->ID, fixed->JobDir, fixed->Language,
                          errorText("cannot start a thread for the job: " + e.code().message()));
          s.releaseWorker();
        }
      },
      [&s, fixed] {
        finishWithError(s, fixed->ID, fixed->JobDir, fixed->Language, cancellationError());
      });
}

}  // namespace quorvel
