#include "api/jobs_api.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "api/failure_text.h"
#include "api/job_json.h"
#include "api/messages.h"
#include "api/respond.h"
#include "base/config.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/strings.h"
#include "jobs/ffmpeg_args.h"
#include "jobs/pipeline.h"
#include "jobs/registry.h"
#include "jobs/ytdlp_args.h"
#include "storage/retention.h"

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
    if (const nlohmann::json* m = jsonMember(doc, "normalize_audio"); m && !m->is_null()) {
      if (!m->is_boolean()) return std::nullopt;
      raw.NormalizeAudio = m->get<bool>();
    }
  }
  downloadRequest r;
  r.URL = trimSpace(raw.URL);
  r.Filename = trimSpace(raw.Filename);
  r.Mode = lowerOr(raw.Mode, "best");
  r.Compression = lowerOr(raw.Compression, "none");
  r.MP3Bitrate = lowerOr(raw.MP3Bitrate, "192k");
  r.CookieProfile = lowerOr(raw.CookieProfile, "none");
  r.UserAgentProfile = trimSpace(raw.UserAgentProfile);
  if (r.UserAgentProfile.empty()) r.UserAgentProfile = "default";
  r.UserAgent = raw.UserAgent;
  r.NormalizeAudio = raw.NormalizeAudio;
  return r;
}

std::string validateDownloadRequest(const downloadRequest& r) {
  if (r.URL.empty()) return std::string(kEnterURL);
  if (r.URL.size() > kMaxURLBytes) return std::string(kURLTooLong);
  if (!isCompressionLevel(r.Compression)) return std::string(kInvalidCompression);
  if (!isMP3Bitrate(r.MP3Bitrate)) return std::string(kInvalidMP3);
  if (r.Mode != "best" && r.Mode != "mp4" && r.Mode != "audio") return std::string(kInvalidMode);
  if (r.CookieProfile != "none" && r.CookieProfile != "default") {
    return std::string(kInvalidCookieProfile);
  }
  if (!isUserAgentProfile(r.UserAgentProfile)) return std::string(kInvalidUserAgent);
  return "";
}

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
  const downloadRequest& r = *decoded;
  if (std::string key = validateDownloadRequest(r); !key.empty()) {
    writeError(res, 400, msgFor(lang, key));
    return;
  }
  if (capacityCheck room = ensureStorageCapacityForNewJob(srv.storage()); !room.ok()) {
    writeError(res, 507, capacityRefusalText(lang, room));
    return;
  }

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
  j->CreatedSort =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  j->CreatedAt = localTimeText(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());

  // Ids are made one request at a time, and an id that names a job still in the
  // registry is made again, so no job ever replaces another.
  {
    static std::mutex idMu;
    std::lock_guard idLock(idMu);
    for (int tries = 0; j->ID.empty(); ++tries) {
      std::string id = shortID();
      if (id.empty() || tries > 100000) {
        writeError(res, 500, "cannot make a job id from the clock");
        return;
      }
      if (!srv.findJob(id)) j->ID = id;
    }
    j->JobDir = joinPath(currentFolders()->TempDir, j->ID);
    // Registered before its folder exists: a retention pass running meanwhile sees an
    // active job and spares the folder.
    srv.insertJob(j);
  }
  // A working folder that cannot be made refuses this job; the server goes on.
  if (std::string err = ensureDir(j->JobDir); !err.empty()) {
    srv.removeJob(j->ID);
    writeError(res, 500, err);
    return;
  }
  startDownload(srv, j, r);
  writeJSON(res, 200, nlohmann::json{{"job_id", j->ID}});
}

void handleJobs(JobRegistry& srv, net::Request& req, net::Response& res) {
  if (req.method != "GET") {
    methodNotAllowed(res);
    return;
  }
  writeEncodedJSON(res, 200, *encodedJobList(srv, kJobListLimit));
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

void handleJobAction(JobRegistry& srv, net::Request& req, net::Response& res) {
  if (req.method != "POST") {
    methodNotAllowed(res);
    return;
  }
  const std::string lang = requestLanguage(req);
  std::string_view path = req.path;
  if (!path.ends_with("/cancel")) {
    net::plainError(res, 404, "404 page not found");
    return;
  }
  std::string_view id = path;
  if (id.starts_with("/api/jobs/")) id.remove_prefix(10);
  if (id.ends_with("/cancel")) id.remove_suffix(7);
  if (id.empty()) {
    net::plainError(res, 404, "404 page not found");
    return;
  }
  switch (srv.cancelJob(std::string(id))) {
    case cancelOutcome::notFound:
      writeError(res, 404, msgFor(lang, kJobNotFound));
      return;
    case cancelOutcome::finished:
      writeError(res, 400, msgFor(lang, kJobCannotCancel));
      return;
    case cancelOutcome::requested:
      break;
  }
  writeJSON(res, 200, nlohmann::json{{"ok", true}});
}

}  // namespace quorvel::api
