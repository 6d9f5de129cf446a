#include "jobs/pipeline.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>

#include "base/c_locale.h"
#include "base/config.h"
#include "base/log.h"
#include "base/message_keys.h"
#include "base/paths.h"
#include "base/preferences.h"
#include "base/settings.h"
#include "base/strings.h"
#include "jobs/retention_pass.h"
#include "media/download_choices.h"
#include "media/failure_cause.h"
#include "media/failure_classify.h"
#include "media/ffmpeg_run.h"
#include "media/ytdlp_args.h"
#include "media/ytdlp_run.h"
#include "registry/registry.h"
#include "storage/files.h"
#include "storage/placement.h"
#include "storage/retention.h"
#include "tools/managed_tools.h"

namespace quorvel {

namespace {
std::string nowText() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return localTimeText(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Empties the working folder for a run that starts over, marked again as one a cut-off
// run may go on from.
void startOverIn(const std::string& jobDir) {
  clearDirContents(jobDir);
  markResumable(jobDir);
}

}  // namespace

// Tells whether a retry would differ enough to be worth running. A plain mp4 request with the
// default profile and a blank user agent gives false. For audio only the profile and user agent
// count, so normalization alone does not earn a retry.
bool hasCompatibilityFallbackCandidate(const downloadRequest& r) {
  if (r.Mode != "audio" && r.Mode != "mp4") return true;
  if (r.Mode == "mp4" && (r.Compression != "none" || r.NormalizeAudio)) return true;
  return r.UserAgentProfile != "default" || !trimSpace(r.UserAgent).empty();
}

// The cheap tests come first, and the error text is classified only for a yt-dlp failure that was
// not a cancellation. Of the classified causes, just the two below lead to a second run.
bool shouldRetryWithCompatibilityFallback(const jobError& err, const downloadRequest& r) {
  if (isCancellation(err) || !isYTDLPFailure(err) || !hasCompatibilityFallbackCandidate(r)) {
    return false;
  }
  const std::string_view key = classifyYTDLPFailure(err.Text, appFolderPaths());
  return key == msg::kSiteExtractorChanged || key == msg::kImpersonationMissing;
}

// The result no longer passes hasCompatibilityFallbackCandidate, so keep the two in step when
// adding a field. Audio stays audio and any other mode becomes mp4; fields not reset here, such as
// the MP3 bitrate, carry over.
downloadRequest compatibilityFallback(downloadRequest r) {
  if (r.Mode != "audio") r.Mode = "mp4";
  r.Compression = "none";
  r.NormalizeAudio = false;
  r.UserAgentProfile = "default";
  r.UserAgent.clear();
  return r;
}

jobError placementError(const pathResult& r) {
  // A positive `refusedAtLimit` is a byte count and marks a refusal by the storage limit, which
  // gets its own message with the size in readable form. Other failures pass on their text.
  if (r.refusedAtLimit > 0) {
    return errorKey(msg::kStorageLimitReached, {humanizeBytes(r.refusedAtLimit)});
  }
  return errorText(r.error);
}

void finishWithError(JobRegistry& s, const std::string& jobID, const std::string& jobDir,
                     const jobError& failed) {
  // yt-dlp may echo the proxy it was given: its password is never kept or shown.
  jobError err = failed;
  err.Text = maskProxyPassword(std::move(err.Text));
  const bool cancelled = isCancellation(err);
  if (cancelled) {
    // Stopped to pause: the working folder and its partial files stay for the resume.
    // A cancel that came meanwhile wins.
    bool paused = false;
    s.updateJob(jobID, [&paused](job& j) {
      if (!j.PauseRequested) return;
      j.PauseRequested = false;
      if (j.Status == statusCancelling) return;
      paused = true;
      j.Status = statusPaused;
      j.Transfer = {};
      j.process.reset();
      j.processName.clear();
    });
    if (paused) return;
  }
  // The working folder is gone before the final status shows.
  removeTree(jobDir);
  userMessage message = failureMessage(err);
  std::string finished = nowText();
  const bool hint = !cancelled && isYTDLPFailure(err) && updateMayFix(err.Text, appFolderPaths());
  const std::string_view cause = causeName(jobFailureCause(err));
  s.updateJob(jobID, [&](job& j) {
    j.Status = cancelled ? statusCancelled : statusError;
    j.Error = std::move(message.Text);
    j.ErrorKey = message.Key;
    j.ErrorArgs = std::move(message.Args);
    j.UpdateHint = hint;
    j.Cause = cause;
    j.FailureText = err.Text;
    j.FinishedAt = finished;
    j.Transfer = {};
    j.process.reset();
    j.processName.clear();
  });
}

bool awaitNoToolsUpdate(std::stop_token stop) {
  auto underWay = [] {
    const std::string st = currentUpdateStatus().Status;
    return st == updateChecking || st == updateDownloading || st == updateInstalling;
  };
  while (underWay()) {
    if (stop.stop_requested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return !stop.stop_requested();
}

std::optional<std::string> installNewerYTDLPNow(std::stop_token stop,
                                                const std::string& ranProgram) {
  // An update under way (the daily check, another job's) is waited for and looked at
  // first; one more of this job's own follows when it installed nothing.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!awaitNoToolsUpdate(stop)) return std::nullopt;
    if (auto now = currentYTDLP(); now->Program != ranProgram) return now->Version;
    if (attempt == 0) runToolsUpdate(true, false);
  }
  return std::nullopt;
}

bool autoUpdateOnSiteChange() {
  static const bool on = loadAutoUpdateMode() == autoUpdateMode::automatic;
  return on;
}

namespace {

// What yt-dlp writes beside the media for the download choices: subtitles as SRT and
// the cover image. Files of these kinds are media of their own only when the request
// did not ask for them.
bool isSubtitleFile(const std::string& path) { return asciiLower(fileExtension(path)) == ".srt"; }
// WebP counts as an image here, so a requested cover in that format is kept out of the media even
// though coverFor will not use it.
bool isImageFile(const std::string& path) {
  const std::string ext = asciiLower(fileExtension(path));
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp";
}

// The cover of a media file: the image of the same stem, else the only image; never a
// WebP, which neither MP3 nor MP4 takes as a cover.
std::string coverFor(const std::string& media, const std::vector<std::string>& images) {
  // For "a.mp4" with "a.jpg" and "b.png" this gives "a.jpg"; if several stems match, the last in
  // the list wins. With two images and no match there is no cover, since a guess could be wrong.
  // The WebP test comes last and does not look for a substitute.
  std::string found;
  for (const std::string& image : images) {
    if (fileStem(image) == fileStem(media)) found = image;
  }
  if (found.empty() && images.size() == 1) found = images.front();
  return asciiLower(fileExtension(found)) == ".webp" ? "" : found;
}

// Whether a subtitle file belongs to the media file: yt-dlp names it
// "<media stem>.<language>.srt".
bool subtitleOf(const std::string& subtitle, const std::string& media) {
  // The dot matters: "clip.en.srt" belongs to "clip.mp4", but "clip2.en.srt" does not.
  return baseName(subtitle).starts_with(fileStem(media) + ".");
}

// Places a subtitle file beside the placed media `mediaDest`: "<its stem>.<language>.srt".
pathResult placeSubtitle(storageLimit& storage, const std::string& subtitle,
                         const std::string& mediaDest) {
  // The language is the stem's own extension; its dot goes with the unsafe characters.
  const std::string lang = safeFilename(fileExtension(fileStem(subtitle)));
  // "clip.en.srt" beside a placed "Movie.mp4" becomes "Movie.en.srt"; without a language part it
  // becomes "Movie.srt".
  std::string name = fileStem(mediaDest) + (lang.empty() ? "" : "." + lang) + ".srt";
  pathResult dest = uniquePath(joinPath(parentDir(mediaDest), name));
  if (!dest.ok()) return dest;
  return moveDownloadIntoPlace(storage, subtitle, dest.path);
}

// What an audio job in a format other than MP3 makes of the downloaded `file` (its
// lower-case extension `ext`), which depends on what the file holds; nothing for MP3
// and the other modes. The original audio of a file already in its codec's own
// container needs no look inside.
std::optional<audioOutput> chosenAudioOutput(std::stop_token stop, const downloadRequest& req,
                                             const std::string& file, const std::string& ext) {
  const std::string_view format = audioFormatOf(req);
  if (req.Mode != "audio" || format == "mp3") return std::nullopt;
  std::string codec(format == "original" && !req.NormalizeAudio ? codecOfNaturalContainer(ext)
                                                                : "");
  if (codec.empty()) codec = probeAudioCodec(std::move(stop), file);
  return audioOutputFor(format, codec, req.NormalizeAudio);
}

}  // namespace

placedOutputs processDownloadedSources(JobRegistry& s, std::stop_token stop,
                                       const std::string& jobID,
                                       const std::vector<std::string>& files,
                                       const downloadRequest& req) {
  placedOutputs out;
  std::vector<std::string> media, subtitles, images;
  for (const std::string& f : files) {
    if (wantsSubtitles(req) && isSubtitleFile(f)) {
      subtitles.push_back(f);
    } else if (req.EmbedMetadata && isImageFile(f)) {
      images.push_back(f);
    } else {
      media.push_back(f);
    }
  }
  if (media.empty()) {
    out.Err = errorKey(msg::kDownloadedFileMissing);
    return out;
  }
  const std::size_t n = media.size();
  // Each subtitle file goes beside the media file it names, else beside the first.
  std::vector<std::size_t> subtitleOwner(subtitles.size(), 0);
  for (std::size_t i = 0; i < subtitles.size(); ++i) {
    for (std::size_t m = 0; m < n; ++m) {
      if (subtitleOf(subtitles[i], media[m])) {
        subtitleOwner[i] = m;
        break;
      }
    }
  }
  for (std::size_t k = 1; k <= n; ++k) {
    if (stop.stop_requested()) {
      out.Err = cancellationError();
      return out;
    }
    std::string file = media[k - 1];
    const std::string stem = fileStem(file);
    const std::string ext = asciiLower(fileExtension(file));
    const std::optional<audioOutput> audio = chosenAudioOutput(stop, req, file, ext);
    pathResult dest = chooseDestination(n == 1 ? req.Filename : "", stem, req.Mode, file,
                                        audio ? std::string_view(audio->Extension) : "");
    if (!dest.ok()) {
      out.Err = errorText(dest.error);
      return out;
    }
    const ffmpegKeep keep{req.EmbedMetadata, embedsSubtitles(req), coverFor(file, images)};
    // A source that already is the stream asked for, in its container, is placed as it
    // came (yt-dlp has written the tags into it where asked; a copy is never normalised).
    const bool asItCame = audio && audio->Codec == "copy" && ext == audio->Extension &&
                          (keep.Cover.empty() || !audio->Cover);
    const bool needsFFmpeg =
        !asItCame && (req.NormalizeAudio || req.Compression != "none" || req.Mode == "audio" ||
                      ext != ".mp4" || !keep.Cover.empty());
    if (needsFFmpeg) {
      pathResult converted = uniquePath(joinPath(parentDir(file), baseName(dest.path)));
      if (!converted.ok()) {
        out.Err = errorText(converted.error);
        return out;
      }
      if (auto err = runFFmpeg(s, stop, jobID, file, converted.path, req.Mode, req.Compression,
                               req.NormalizeAudio, req.MP3Bitrate, keep, audio)) {
        out.Err = *err;
        return out;
      }
      file = converted.path;
    }
    pathResult placed = moveDownloadIntoPlace(s.storage(), file, dest.path);
    if (!placed.ok()) {
      out.Err = placementError(placed);
      return out;
    }
    out.Names.push_back(baseName(placed.path));
    ++out.Media;
    for (std::size_t i = 0; i < subtitles.size(); ++i) {
      if (subtitleOwner[i] != k - 1) continue;
      pathResult side = placeSubtitle(s.storage(), subtitles[i], placed.path);
      if (!side.ok()) {
        out.Err = placementError(side);
        return out;
      }
      out.Names.push_back(baseName(side.path));
    }
    const double share = roundFloat(1, static_cast<double>(k) / static_cast<double>(n) * 100);
    s.updateJob(jobID, [share](job& j) { j.Progress = share; });
  }
  return out;
}

void runDownload(JobRegistry& s, std::stop_token stop, std::shared_ptr<const job> j,
                 downloadRequest req) {
  const std::string id = j->ID;
  const std::string jobDir = j->JobDir;

  // The permit is held from the start; it goes back as the very last step on every way out.
  struct permit {
    JobRegistry& s;
    ~permit() { s.releaseWorker(); }
  } held{s};

  if (stop.stop_requested()) {
    finishWithError(s, id, jobDir, cancellationError());
    return;
  }
  // A job that is being cancelled stays "cancelling".
  s.updateJob(id, [](job& x) {
    if (x.Status == statusQueued) x.Status = statusStarting;
  });

  markResumable(jobDir);
  std::string ran = currentYTDLP()->Program;
  ytdlpResult run = runYTDLP(s, stop, id, jobDir, req, ytdlpOptionsForDownload(req));
  if (run.Err && shouldRetryWithCompatibilityFallback(*run.Err, req)) {
    req = compatibilityFallback(std::move(req));
    startOverIn(jobDir);
    s.updateJob(id, [&req](job& x) {
      x.Mode = req.Mode;
      x.Compression = req.Compression;
      x.NormalizeAudio = req.NormalizeAudio;
      x.UserAgentProfile = req.UserAgentProfile;
      x.Status = statusStarting;
      x.Progress = 0.0;
      x.Transfer = {};
      x.Error.clear();
      x.ErrorKey = {};
      x.ErrorArgs.clear();
    });
    ran = currentYTDLP()->Program;
    run = runYTDLP(s, stop, id, jobDir, req, ytdlpOptionsForDownload(req));
  }
  // A site that changed under this yt-dlp: a newer one is looked for at once and, when
  // one comes, the job runs once more with it. Never twice: the second failure ends it.
  if (run.Err && !isCancellation(*run.Err) && autoUpdateOnSiteChange() &&
      jobFailureCause(*run.Err) == failureCause::siteChanged) {
    if (std::optional<std::string> version = installNewerYTDLPNow(stop, ran)) {
      startOverIn(jobDir);
      s.updateJob(id, [&version](job& x) {
        if (x.Status != statusCancelling) x.Status = statusStarting;
        x.Progress = 0.0;
        x.Transfer = {};
        x.AutoRetried = true;
        x.AutoRetryVersion = *version;
      });
      run = runYTDLP(s, stop, id, jobDir, req, ytdlpOptionsForDownload(req));
    } else if (stop.stop_requested()) {
      run.Err = cancellationError();  // cancelled while the update was awaited
    }
  }
  if (run.Err) {
    finishWithError(s, id, jobDir, *run.Err);
    return;
  }

  std::string listErr;
  std::vector<std::string> files = listFilesInDir(jobDir, listErr);
  if (!listErr.empty() || files.empty()) {
    finishWithError(s, id, jobDir, errorKey(msg::kDownloadedFileMissing));
    return;
  }
  const std::string title = !run.Title.empty() ? run.Title : fileStem(files.front());
  s.updateJob(id, [&title](job& x) { x.Title = title; });

  placedOutputs placed = processDownloadedSources(s, stop, id, files, req);
  if (placed.Err) {
    finishWithError(s, id, jobDir, *placed.Err);
    return;
  }
  removeTree(jobDir);
  const std::string finished = nowText();
  s.updateJob(id, [&](job& x) {
    x.Status = statusDone;
    x.Progress = 100.0;
    x.Title = title;
    x.OutputCount = static_cast<std::int64_t>(placed.Names.size());
    // A subtitle file beside the one media file leaves it the job's file.
    if (placed.Media == 1) x.Filename = placed.Names.front();
    x.FinishedAt = finished;
    x.Transfer = {};
    x.process.reset();
    x.processName.clear();
  });
  runRetentionCleanup(s);
}

void startDownload(JobRegistry& s, const std::shared_ptr<job>& j, downloadRequest req) {
  std::stop_token stop = j->cancel.get_token();
  std::shared_ptr<const job> fixed = j;
  // The place in line is taken here, before the caller answers; the job's thread is made
  // only when its permit comes.
  s.workers().enqueue(
      stop,
      [&s, stop, fixed, req = std::move(req)]() mutable {
        try {
          std::thread([&s, stop, fixed, req = std::move(req)]() mutable {
            runDownload(s, stop, fixed, std::move(req));
          }).detach();
        } catch (const std::system_error& e) {
          finishWithError(
              s, fixed->ID, fixed->JobDir,
              errorText("cannot start a thread for the job: " + errorCodeText(e.code())));
          s.releaseWorker();
        }
      },
      [&s, fixed] { finishWithError(s, fixed->ID, fixed->JobDir, cancellationError()); },
      fixed->ID);
}

}  // namespace quorvel
