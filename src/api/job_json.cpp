#include "api/job_json.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "api/failure_text.h"
#include "api/messages.h"
#include "api/respond.h"
#include "registry/download_request.h"
#include "registry/registry.h"

namespace quorvel::api {

namespace {

// The last job list encoded, and the registry and change count it shows.
struct encodedList {
  // Guards the fields below; it is held to compare or store them, not while a list is encoded.
  std::mutex mu;
  std::uint64_t registry = 0;  // the registry's serial; 0 until the first list
  std::uint64_t version = 0;
  std::size_t limit = 0;
  std::shared_ptr<const std::string> body;
};

encodedList& lastList() {
  static encodedList* last = new encodedList();  // lives until the process ends
  return *last;
}

}  // namespace

nlohmann::ordered_json jobJSON(const job& j) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = j.ID;
  o["url"] = j.URL;
  o["mode"] = j.Mode;
  o["compression"] = j.Compression;
  o["normalize_audio"] = j.NormalizeAudio;
  o["mp3_bitrate"] = j.MP3Bitrate;
  o["cookie_profile"] = j.CookieProfile;
  o["user_agent_profile"] = j.UserAgentProfile;
  if (!j.Title.empty()) o["title"] = j.Title;
  if (!j.Filename.empty()) o["filename"] = j.Filename;
  if (j.OutputCount != 0) o["output_count"] = j.OutputCount;
  // A client that knows only the eight statuses sees a paused job as waiting, which it
  // is: it may still be cancelled, and the job details tell "paused".
  o["status"] = j.Status == statusPaused ? statusQueued : j.Status;
  o["progress"] = progressJSON(j);
  if (!j.ErrorKey.empty()) {
    o["error"] = messageText(j.Language, {j.ErrorKey, j.ErrorArgs, {}});
  } else if (!j.Error.empty()) {
    o["error"] = j.Error;
  }
  o["created_at"] = j.CreatedAt;
  if (!j.FinishedAt.empty()) o["finished_at"] = j.FinishedAt;
  return o;
}

nlohmann::ordered_json progressJSON(const job& j) {
  // Absent and zero differ: a job just queued holds 0.0 and sends a number, not null.
  return j.Progress ? nlohmann::ordered_json(jsonNumber(*j.Progress))
                    : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json jobChoicesJSON(const downloadRequest& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (r.MaxHeight != 0) o["max_height"] = r.MaxHeight;
  if (!r.SectionStart.empty()) o["section_start"] = r.SectionStart;
  if (!r.SectionEnd.empty()) o["section_end"] = r.SectionEnd;
  if (r.Subtitles != "none" && !r.Subtitles.empty()) {
    o["subtitles"] = r.Subtitles;
    o["subtitle_langs"] = r.SubtitleLangs;
  }
  if (r.EmbedMetadata) o["embed_metadata"] = true;
  if (!r.CookieProfile.empty() && r.CookieProfile != "none") o["cookie_profile"] = r.CookieProfile;
  if (!r.PlaylistItems.empty()) o["playlist_items"] = r.PlaylistItems;
  if (!r.FormatID.empty()) o["format_id"] = r.FormatID;
  if (!r.AudioFormat.empty()) o["audio_format"] = r.AudioFormat;
  return o;
}

nlohmann::ordered_json jobDetailsJSON(const job& j) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  const transferFigures& t = j.Transfer;
  o["status"] = j.Status;
  o["progress"] = t.Overall ? nlohmann::ordered_json(jsonNumber(*t.Overall)) : progressJSON(j);
  if (t.DownloadedBytes) o["downloaded_bytes"] = *t.DownloadedBytes;
  if (t.TotalBytes) {
    o["total_bytes"] = *t.TotalBytes;
    if (t.TotalEstimated) o["total_estimated"] = true;
  }
  if (t.Speed) o["speed"] = *t.Speed;
  if (t.ETA) o["eta"] = *t.ETA;
  if (j.UpdateHint) o["update_hint"] = true;
  // Cut off by the end of an earlier run: it may go on from its partial files.
  if (isInterruptedJob(j) && j.Request) o["resumable"] = true;
  if (j.Status == statusError || j.Status == statusCancelled) {
    // A job of an earlier run keeps only what it showed: the cause is read from that.
    const failureCause cause =
        !j.Cause.empty() ? causeFromName(j.Cause)
                         : storedFailureCause(j.ErrorKey, j.Error, j.Status == statusCancelled);
    const std::string shown =
        j.ErrorKey.empty() ? j.Error : messageText(j.Language, {j.ErrorKey, j.ErrorArgs, {}});
    o["failure"] =
        causeJSON(j.Language, cause, j.FailureText.empty() ? shown : j.FailureText, j.FinishedAt);
  }
  if (j.AutoRetried) {
    o["auto_retry"] =
        nlohmann::ordered_json{{"tool", "yt-dlp"},
                               {"version", j.AutoRetryVersion},
                               {"text", msgfFor(j.Language, kAutoRetried, j.AutoRetryVersion)}};
  }
  if (j.Request) {
    // A job of a playlist names its item; its request holds that one number.
    if (!j.Request->PlaylistItems.empty()) {
      o["playlist_item"] = std::strtoll(j.Request->PlaylistItems.c_str(), nullptr, 10);
      if (!j.Batch.empty()) o["batch"] = j.Batch;
    }
    nlohmann::ordered_json choices = jobChoicesJSON(*j.Request);
    if (!choices.empty()) o["choices"] = std::move(choices);
  }
  return o;
}

std::string encodedJobDetails(const JobRegistry& jobs, std::size_t limit) {
  const std::vector<job> copies = jobs.newestJobs(limit, nullptr);
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const job& j : copies) all[j.ID] = jobDetailsJSON(j);
  return encodeJSON(nlohmann::ordered_json{{"jobs", std::move(all)}});
}

std::shared_ptr<const std::string> encodedJobList(const JobRegistry& jobs, std::size_t limit) {
  encodedList& last = lastList();
  {
    std::lock_guard lk(last.mu);
    if (last.body && last.registry == jobs.serial() && last.limit == limit &&
        last.version == jobs.changeCount()) {
      // The caller shares ownership, so the body outlives a replacement of the cache entry by
      // another thread.
      return last.body;
    }
  }
  // The count is the one newestJobs hands back, not one read after encoding: a change made
  // meanwhile leaves the stored count behind, and the next request encodes again.
  std::uint64_t version = 0;
  const std::vector<job> copies = jobs.newestJobs(limit, &version);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const job& j : copies) list.push_back(jobJSON(j));
  auto body = std::make_shared<const std::string>(
      encodeJSON(nlohmann::ordered_json{{"jobs", std::move(list)}}));
  // Two callers may encode at once. If the one with count 8 stores first, the one with count 7
  // leaves the entry alone but still returns its own body. Counts compare only within one registry
  // and limit, so a difference in either replaces the entry.
  std::lock_guard lk(last.mu);
  // A list made from an older state never replaces one made from a newer.
  if (!last.body || last.registry != jobs.serial() || last.limit != limit ||
      version >= last.version) {
    last.registry = jobs.serial();
    last.version = version;
    last.limit = limit;
    last.body = body;
  }
  return body;
}

}  // namespace quorvel::api
