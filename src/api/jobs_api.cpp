#include "api/jobs_api.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "api/failure_text.h"
#include "api/job_json.h"
#include "api/messages.h"
#include "api/respond.h"
#include "base/config.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/strings.h"
#include "history/history.h"
#include "jobs/pipeline.h"
#include "media/browser_cookies.h"
#include "media/download_choices.h"
#include "media/ffmpeg_args.h"
#include "media/format_list.h"
#include "media/playlist_items.h"
#include "media/ytdlp_args.h"
#include "registry/registry.h"
#include "storage/retention.h"
#include "tools/managed_tools.h"

namespace quorvel::api {

namespace {
constexpr std::size_t kJobListLimit = 20;

// A text member: missing or null reads as empty; any other JSON type is a bad body.
bool textMember(const nlohmann::json& doc, std::string_view name, std::string& out) {
  const nlohmann::json* m = jsonMember(doc, name);
  if (!m || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

// The members of the download choices. max_height must be a JSON integer (a value
// outside the list is refused later, with its own text), embed_metadata a boolean; the
// others are text. Missing or null keeps the record's value.
bool decodeChoiceMembers(const nlohmann::json& doc, downloadRequest& raw) {
  if (const nlohmann::json* m = jsonMember(doc, "max_height"); m && !m->is_null()) {
    if (!m->is_number_integer()) return false;
    // A number far outside the list is kept as -1, which no list holds.
    const std::int64_t v =
        m->is_number_unsigned() && m->get<std::uint64_t>() > 100000 ? -1 : m->get<std::int64_t>();
    raw.MaxHeight = v < 0 || v > 100000 ? -1 : static_cast<int>(v);
  }
  if (const nlohmann::json* m = jsonMember(doc, "embed_metadata"); m && !m->is_null()) {
    if (!m->is_boolean()) return false;
    raw.EmbedMetadata = m->get<bool>();
  }
  return textMember(doc, "section_start", raw.SectionStart) &&
         textMember(doc, "section_end", raw.SectionEnd) &&
         textMember(doc, "subtitles", raw.Subtitles) &&
         textMember(doc, "subtitle_langs", raw.SubtitleLangs) &&
         textMember(doc, "format_id", raw.FormatID) &&
         textMember(doc, "audio_format", raw.AudioFormat);
}
}  // namespace

namespace {
// A new "queued" job of the request, without id and working folder, created now, or
// one millisecond after `createdAfter` if that is later.
std::shared_ptr<job> queuedJob(const downloadRequest& r, const std::string& lang,
                               std::int64_t createdAfter) {
  auto j = std::make_shared<job>();
  const auto now = std::chrono::system_clock::now();
  j->Request = std::make_shared<const downloadRequest>(r);
  j->URL = r.URL;
  j->Language = lang;
  j->Mode = r.Mode;
  j->Compression = r.Compression;
  j->NormalizeAudio = r.NormalizeAudio;
  j->MP3Bitrate = r.MP3Bitrate;
  j->CookieProfile = r.CookieProfile;
  j->UserAgentProfile = r.UserAgentProfile;
  j->Title = r.Filename;
  j->Status = statusQueued;
  j->Progress = 0.0;
  j->CreatedSort = std::max(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count(),
      createdAfter + 1);
  j->CreatedAt = localTimeText(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  return j;
}
}  // namespace

std::string shortIDFromNanos(long long nanos) {
  std::string digits = std::to_string(nanos);
  if (!digits.empty() && digits[0] == '-') digits.erase(0, 1);
  if (digits.size() < 18) return "";
  return digits.substr(8, 10);
}

std::string shortID() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return shortIDFromNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::optional<downloadRequest> decodeDownloadRequest(const net::Request& req) {
  nlohmann::json doc;
  if (req.bodyError || !readFirstJSONValue(req.body, doc)) return std::nullopt;
  downloadRequest raw;
  if (!doc.is_null()) {
    if (!doc.is_object()) return std::nullopt;
    if (!textMember(doc, "url", raw.URL) || !textMember(doc, "filename", raw.Filename) ||
        !textMember(doc, "mode", raw.Mode) || !textMember(doc, "compression", raw.Compression) ||
        !textMember(doc, "mp3_bitrate", raw.MP3Bitrate) ||
        !textMember(doc, "cookie_profile", raw.CookieProfile) ||
        !textMember(doc, "user_agent_profile", raw.UserAgentProfile) ||
        !textMember(doc, "user_agent", raw.UserAgent))
      return std::nullopt;
    if (!textMember(doc, "playlist_items", raw.PlaylistItems)) return std::nullopt;
    if (const nlohmann::json* m = jsonMember(doc, "normalize_audio"); m && !m->is_null()) {
      if (!m->is_boolean()) return std::nullopt;
      raw.NormalizeAudio = m->get<bool>();
    }
    if (!decodeChoiceMembers(doc, raw)) return std::nullopt;
  }
  downloadRequest r;
  r.URL = trimSpace(raw.URL);
  r.Filename = trimSpace(raw.Filename);
  r.Mode = lowerOr(raw.Mode, "best");
  r.Compression = lowerOr(raw.Compression, "none");
  r.MP3Bitrate = lowerOr(raw.MP3Bitrate, "192k");
  r.CookieProfile = normalizeCookieProfile(raw.CookieProfile);
  r.UserAgentProfile = trimSpace(raw.UserAgentProfile);
  if (r.UserAgentProfile.empty()) r.UserAgentProfile = "default";
  r.UserAgent = raw.UserAgent;
  r.NormalizeAudio = raw.NormalizeAudio;
  // Download choices; a text that is not a valid value stays as sent, for the refusal.
  r.MaxHeight = raw.MaxHeight;
  r.SectionStart = normalizeSectionTime(raw.SectionStart);
  r.SectionEnd = normalizeSectionTime(raw.SectionEnd);
  r.Subtitles = lowerOr(raw.Subtitles, "none");
  r.SubtitleLangs = trimSpace(raw.SubtitleLangs).empty()
                        ? "en"
                        : normalizeSubtitleLangs(raw.SubtitleLangs).value_or(raw.SubtitleLangs);
  r.EmbedMetadata = raw.EmbedMetadata;
  r.PlaylistItems = trimSpace(raw.PlaylistItems);
  // yt-dlp's format ids tell capitals apart.
  r.FormatID = trimSpace(raw.FormatID);
  r.AudioFormat = asciiLower(trimSpace(raw.AudioFormat));
  return r;
}

std::string validateDownloadRequest(const downloadRequest& r) {
  if (r.URL.empty()) return std::string(kEnterURL);
  if (r.URL.size() > kMaxURLBytes) return std::string(kURLTooLong);
  if (!isCompressionLevel(r.Compression)) return std::string(kInvalidCompression);
  if (!isMP3Bitrate(r.MP3Bitrate)) return std::string(kInvalidMP3);
  if (r.Mode != "best" && r.Mode != "mp4" && r.Mode != "audio") return std::string(kInvalidMode);
  if (isBrowserCookieProfile(r.CookieProfile)) {
    std::string_view refusal = checkBrowserCookieProfile(r.CookieProfile, currentBrowserHome());
    if (!refusal.empty()) return std::string(refusal);
  } else if (r.CookieProfile != "none" && r.CookieProfile != "default") {
    return std::string(kInvalidCookieProfile);
  }
  if (!isUserAgentProfile(r.UserAgentProfile)) return std::string(kInvalidUserAgent);
  if (std::string_view key = validateDownloadChoices(r); !key.empty()) return std::string(key);
  if (!r.FormatID.empty()) {
    if (std::string_view key = probedFormatIDs::instance().check(r.URL, r.FormatID); !key.empty()) {
      return std::string(key);
    }
  }
  if (std::vector<std::int64_t> items; !r.PlaylistItems.empty()) {
    if (std::string_view key = parsePlaylistItems(r.PlaylistItems, items); !key.empty()) {
      return std::string(key);
    }
  }
  return "";
}

namespace {

// The one way a job comes to be, for a new download and for a retry alike: the
// request's checks and the storage check, then the job made in `lang`, registered and
// started; answers {"job_id"} or the refusal. `claim`, when given, runs once the checks
// have passed and before anything is made; when it refuses it has answered itself, and
// nothing is made.
void createJob(JobRegistry& srv, const downloadRequest& r, const std::string& lang,
               net::Response& res, const std::function<bool(net::Response&)>& claim = {},
               const std::string& batch = {}) {
  if (std::string key = validateDownloadRequest(r); !key.empty()) {
    writeError(res, 400, msgFor(lang, key));
    return;
  }
  if (capacityCheck room = ensureStorageCapacityForNewJob(srv.storage()); !room.ok()) {
    writeError(res, 507, capacityRefusalText(lang, room));
    return;
  }
  if (claim && !claim(res)) return;

  // A request with playlist items makes one job per item, in playlist order, each
  // with a request of its own that names its one item; the files are named after the
  // items' own titles. Without items, one job for the address as it is.
  std::vector<std::int64_t> items;
  parsePlaylistItems(r.PlaylistItems, items);
  std::vector<downloadRequest> requests;
  if (items.empty()) {
    requests.push_back(r);
  } else {
    for (std::int64_t item : items) {
      downloadRequest one = r;
      one.Filename.clear();
      one.PlaylistItems = std::to_string(item);
      requests.push_back(std::move(one));
    }
  }

  std::vector<std::shared_ptr<job>> made;
  // Ids are made one request at a time, and an id that names a job still in the
  // registry is made again, so no job ever replaces another. A batch's jobs are
  // registered as they are made, so their ids differ too, and they are created one
  // millisecond apart at least, so that the job list shows them in playlist order.
  {
    static std::mutex idMu;
    std::lock_guard idLock(idMu);
    std::int64_t lastSort = 0;
    for (const downloadRequest& one : requests) {
      std::shared_ptr<job> j = queuedJob(one, lang, lastSort);
      lastSort = j->CreatedSort;
      for (int tries = 0; j->ID.empty(); ++tries) {
        std::string id = shortID();
        if (id.empty() || tries > 100000) {
          for (const auto& m : made) srv.removeJob(m->ID);
          writeError(res, 500, "cannot make a job id from the clock");
          return;
        }
        if (!srv.findJob(id)) j->ID = id;
      }
      if (!one.PlaylistItems.empty()) {
        j->Batch = !batch.empty() ? batch : made.empty() ? j->ID : made.front()->ID;
      }
      j->JobDir = joinPath(currentFolders()->TempDir, j->ID);
      // Registered before its folder exists: a retention pass running meanwhile sees an
      // active job and spares the folder.
      srv.insertJob(j);
      made.push_back(std::move(j));
    }
  }
  // A working folder that cannot be made refuses the request; the server goes on.
  for (std::size_t k = 0; k < made.size(); ++k) {
    if (std::string err = ensureDir(made[k]->JobDir); !err.empty()) {
      for (std::size_t m = 0; m < made.size(); ++m) {
        srv.removeJob(made[m]->ID);
        std::error_code ignored;
        if (m < k) std::filesystem::remove_all(made[m]->JobDir, ignored);
      }
      writeError(res, 500, err);
      return;
    }
  }
  for (const auto& j : made) startDownload(srv, j, *j->Request);
  // An accepted job is on disk before it is answered, so that no end of the process
  // loses it; a disk that takes longer delays the answer no further.
  srv.awaitJournal(std::chrono::seconds(2));
  if (r.PlaylistItems.empty()) {
    writeJSON(res, 200, nlohmann::json{{"job_id", made.front()->ID}});
    return;
  }
  nlohmann::ordered_json ids = nlohmann::ordered_json::array();
  for (const auto& j : made) ids.push_back(j->ID);
  writeJSON(res, 200, nlohmann::ordered_json{{"job_id", made.front()->ID}, {"job_ids", ids}});
}

// What a retry may change: the best format instead of the one asked for, another
// cookies profile, a yt-dlp update before it starts. Missing or null members change
// nothing; an empty body is a retry as the job was made.
struct retryChoices {
  bool Best = false;
  std::optional<std::string> CookieProfile;
  bool UpdateTools = false;
};

bool decodeRetryChoices(const net::Request& req, retryChoices& out) {
  if (req.bodyError) return false;
  if (trimSpace(req.body).empty()) return true;
  nlohmann::json doc;
  if (!readFirstJSONValue(req.body, doc)) return false;
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  const std::pair<const char*, bool*> flags[] = {{"best", &out.Best},
                                                 {"update_tools", &out.UpdateTools}};
  for (auto [name, flag] : flags) {
    if (const nlohmann::json* m = jsonMember(doc, name); m && !m->is_null()) {
      if (!m->is_boolean()) return false;
      *flag = m->get<bool>();
    }
  }
  if (const nlohmann::json* m = jsonMember(doc, "cookie_profile"); m && !m->is_null()) {
    if (!m->is_string()) return false;
    out.CookieProfile = normalizeCookieProfile(m->get<std::string>());
  }
  return true;
}

// Installs a newer yt-dlp now, after any update already under way (one that began
// meanwhile is the one waited for); the update's failure in `lang`, or "" when it ended
// well (a yt-dlp that is current already too). False when the client went away first.
bool updateYTDLPBeforeRetry(const net::Request& req, const std::string& lang, std::string& failed) {
  if (!awaitNoToolsUpdate(req.clientGone)) return false;
  runToolsUpdate(true, false);
  if (!awaitNoToolsUpdate(req.clientGone)) return false;
  const updateStatus u = currentUpdateStatus();
  if (u.Status == updateFailed && !u.ErrorKey.empty()) {
    failed = msgfFor(lang, u.ErrorKey, u.ErrorTool, u.ErrorDetail);
  }
  return true;
}

// A failed or cancelled job started again from the request it was made from, changed
// by `choices`, as a new job in `lang`; the old entry gives way to it, and stays when
// the new one is refused. A job of a playlist stays in its batch.
void retryJob(JobRegistry& srv, const net::Request& req, const std::string& id,
              const std::string& lang, const retryChoices& choices, net::Response& res) {
  const std::optional<job> old = srv.findJob(id);
  if (!old) {
    writeError(res, 404, msgFor(lang, kJobNotFound));
    return;
  }
  if ((old->Status != statusError && old->Status != statusCancelled) || !old->Request) {
    writeError(res, 409, msgFor(lang, kJobNotRetryable));
    return;
  }
  downloadRequest r = *old->Request;
  if (choices.Best) {
    // The best there is: no cap, no exact format and no audio format of its own.
    r.Mode = "best";
    r.MaxHeight = 0;
    r.FormatID.clear();
    r.AudioFormat.clear();
  }
  if (choices.CookieProfile) r.CookieProfile = *choices.CookieProfile;
  if (choices.UpdateTools) {
    // Refused choices are told before anything is fetched.
    if (std::string key = validateDownloadRequest(r); !key.empty()) {
      writeError(res, 400, msgFor(lang, key));
      return;
    }
    std::string failed;
    if (!updateYTDLPBeforeRetry(req, lang, failed)) {
      writeError(res, 400, cancellationError().Text);  // no one is left to read it
      return;
    }
    if (!failed.empty()) {
      writeError(res, 502, failed);
      return;
    }
  }
  // A finished status is final, so the job is still retryable when it is taken over;
  // a retry that lost the race to another finds it gone.
  createJob(
      srv, r, lang, res,
      [&](net::Response& refused) {
        if (srv.removeFinishedJob(id)) return true;
        writeError(refused, 404, msgFor(lang, kJobNotFound));
        return false;
      },
      old->Batch);
}

// What a job action answers when it is not taken: the status and the catalogue key, or
// (no key) a system error's own text. Status 0: the action was taken.
struct refusal {
  int Status = 0;
  std::string_view Key;
  std::string Text;
  refusal() = default;
  refusal(int status, std::string_view key, std::string text = {})
      : Status(status), Key(key), Text(std::move(text)) {}
};

refusal cancelAction(JobRegistry& srv, const std::string& id) {
  bool paused = false;
  switch (srv.cancelJob(id, &paused)) {
    case cancelOutcome::notFound:
      return {404, kJobNotFound};
    case cancelOutcome::finished:
      return {400, kJobCannotCancel};
    case cancelOutcome::requested:
      break;
  }
  // A paused job has no run that could end it: it ends here, its folder removed first.
  if (paused) {
    if (std::optional<job> j = srv.findJob(id)) {
      finishWithError(srv, j->ID, j->JobDir, cancellationError());
    }
  }
  return {};
}

refusal pauseAction(JobRegistry& srv, const std::string& id) {
  switch (srv.pauseJob(id)) {
    case pauseOutcome::notFound:
      return {404, kJobNotFound};
    case pauseOutcome::processing:
      return {409, kJobPauseProcessing};
    case pauseOutcome::notPausable:
      return {409, kJobCannotPause};
    case pauseOutcome::requested:
      break;
  }
  return {};
}

refusal resumeAction(JobRegistry& srv, const std::string& id) {
  std::shared_ptr<job> j;
  switch (srv.resumeJob(id, j)) {
    case resumeOutcome::notFound:
      return {404, kJobNotFound};
    case resumeOutcome::notResumable:
      return {409, kJobCannotResume};
    case resumeOutcome::resumed:
      break;
  }
  // The same arguments as before, with what a compatibility fallback changed: yt-dlp
  // then goes on from the partial files in the kept working folder.
  downloadRequest r = *j->Request;
  r.Mode = j->Mode;
  r.Compression = j->Compression;
  r.NormalizeAudio = j->NormalizeAudio;
  if (r.UserAgentProfile != j->UserAgentProfile) {
    r.UserAgentProfile = j->UserAgentProfile;
    r.UserAgent.clear();
  }
  if (std::string err = ensureDir(j->JobDir); !err.empty()) {
    finishWithError(srv, j->ID, j->JobDir, errorText(err));
    return {500, {}, err};
  }
  startDownload(srv, j, std::move(r));
  srv.awaitJournal(std::chrono::seconds(2));
  return {};
}

// Moves a queued job to the front of the queue.
refusal frontAction(JobRegistry& srv, const std::string& id) {
  const std::optional<job> j = srv.findJob(id);
  if (!j) return {404, kJobNotFound};
  if (j->Status != statusQueued || !srv.moveToFront(id)) return {409, kJobNotQueued};
  return {};
}

// One finished job taken out of the list (and the history); a job still under way stays.
refusal removeAction(JobRegistry& srv, const std::string& id) {
  if (srv.removeFinishedJob(id)) return {};
  if (srv.findJob(id)) return {409, kJobStillActive};
  return {404, kJobNotFound};
}

// The job actions beside retry (which answers with the new job): each answers
// {"ok": true} once taken.
struct jobAction {
  std::string_view Suffix;
  refusal (*Run)(JobRegistry&, const std::string&);
};
constexpr jobAction kJobActions[] = {{"/cancel", cancelAction},
                                     {"/remove", removeAction},
                                     {"/pause", pauseAction},
                                     {"/resume", resumeAction},
                                     {"/front", frontAction}};
constexpr std::string_view kRetrySuffix = "/retry";

}  // namespace

void handleDownload(JobRegistry& srv, net::Request& req, net::Response& res) {
  if (req.method != "POST") {
    methodNotAllowed(res);
    return;
  }
  const std::string lang = requestLanguage(req);
  auto decoded = decodeDownloadRequest(req);
  if (!decoded) {
    writeError(res, 400, msgFor(lang, kInvalidForm));
    return;
  }
  createJob(srv, *decoded, lang, res);
}

void handleJobs(JobRegistry& srv, net::Request& req, net::Response& res) {
  if (req.method != "GET") {
    methodNotAllowed(res);
    return;
  }
  writeEncodedJSON(res, 200, *encodedJobList(srv, kJobListLimit));
}

void handleJobDetails(JobRegistry& srv, net::Request& req, net::Response& res) {
  if (req.method != "GET") {
    methodNotAllowed(res);
    return;
  }
  writeEncodedJSON(res, 200, encodedJobDetails(srv, kJobListLimit));
}

void handleJobsCompleted(JobRegistry& srv, net::Request& req, net::Response& res) {
  if (req.method != "DELETE") {
    methodNotAllowed(res);
    return;
  }
  srv.pruneFinishedJobs();
  writeJSON(res, 200, nlohmann::json{{"ok", true}});
}

void handleJobsInProgress(JobRegistry& srv, net::Request& req, net::Response& res) {
  if (req.method != "GET") {
    methodNotAllowed(res);
    return;
  }
  writeJSON(res, 200, nlohmann::json{{"in_progress", srv.countInProgress()}});
}

void handleHistoryStatus(JobRegistry& srv, net::Request& req, net::Response& res) {
  if (req.method != "GET") {
    methodNotAllowed(res);
    return;
  }
  // Known once the history has been opened, as the job list is.
  srv.awaitRestoredJobs();
  const historyState st = historyStatus();
  const std::string reason =
      st.Writable ? "" : msgfFor(requestLanguage(req), st.ReasonKey, st.Detail);
  writeJSON(res, 200, nlohmann::ordered_json{{"writable", st.Writable}, {"reason", reason}});
}

void handleJobAction(JobRegistry& srv, net::Request& req, net::Response& res) {
  if (req.method != "POST") {
    methodNotAllowed(res);
    return;
  }
  const std::string lang = requestLanguage(req);
  std::string_view path = req.path;
  std::string_view action = path.ends_with(kRetrySuffix) ? kRetrySuffix : std::string_view();
  const jobAction* taken = nullptr;
  for (const jobAction& a : kJobActions) {
    if (path.ends_with(a.Suffix)) {
      action = a.Suffix;
      taken = &a;
    }
  }
  if (action.empty()) {
    net::plainError(res, 404, "404 page not found");
    return;
  }
  std::string_view id = path;
  if (id.starts_with("/api/jobs/")) id.remove_prefix(10);
  if (id.ends_with(action)) id.remove_suffix(action.size());
  if (id.empty()) {
    net::plainError(res, 404, "404 page not found");
    return;
  }
  if (!taken) {
    retryChoices choices;
    if (!decodeRetryChoices(req, choices)) {
      writeError(res, 400, msgFor(lang, kInvalidRetryChoices));
      return;
    }
    retryJob(srv, req, std::string(id), lang, choices, res);
    return;
  }
  if (const refusal r = taken->Run(srv, std::string(id)); r.Status != 0) {
    writeError(res, r.Status, r.Key.empty() ? r.Text : msgFor(lang, r.Key));
    return;
  }
  writeJSON(res, 200, nlohmann::json{{"ok", true}});
}

}  // namespace quorvel::api
