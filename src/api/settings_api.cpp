#include "api/settings_api.h"

#include <mutex>

#include "api/respond.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/strings.h"
#include "registry/registry.h"

namespace quorvel::api {

namespace {
enum class Decode { Ok, Invalid };

// Reads the first JSON value of the body into the folder text. Members with other
// names and anything after the first value are ignored; null, or an object without
// the member, gives an empty folder.
Decode decodeFolder(const net::Request& req, std::string& folder) {
  nlohmann::json doc;
  if (req.bodyError || !readFirstJSONValue(req.body, doc)) return Decode::Invalid;
  if (doc.is_null()) return Decode::Ok;
  if (!doc.is_object()) return Decode::Invalid;
  const nlohmann::json* m = jsonMember(doc, "download_dir");
  if (!m || m->is_null()) return Decode::Ok;
  if (!m->is_string()) return Decode::Invalid;
  folder = m->get<std::string>();
  return Decode::Ok;
}

// The current folder, and the stored one when it could not be used.
void answerFolders(net::Response& res, const folderSettings& f) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["download_dir"] = f.DownloadDir;
  if (!f.UnavailableStoredDir.empty()) {
    body["stored_download_dir_unavailable"] = f.UnavailableStoredDir;
  }
  writeJSON(res, 200, body);
}

// Folder changes (a POST, or the return to the stored folder) one at a time, so a return
// decided on the old state never undoes a folder the user has just chosen.
std::mutex changeMu;

struct failure {
  unsigned status = 0;  // 0: the change was made
  std::string text;
};

// Moves the downloads folder to `dir`, a clean and valid folder path: no work may be in
// progress, and the folder with its temporary and cookies folders must be made before
// the change takes hold. When one cannot be made, the old folders stay and the process
// goes on. With `store`, the choice is written to the settings file; a file that cannot
// be written leaves the change for this run only. Called with `changeMu` held.
failure moveDownloadDir(JobRegistry& srv, const std::string& dir, bool store) {
  if (auto busy = srv.countInProgress(); busy > 0) {
    return {409, "Cannot change folder while " + std::to_string(busy) +
                     " download(s) are in progress. Wait for them to finish."};
  }
  folderSettings next = *currentFolders();
  next.DownloadDir = dir;
  next.TempDir = joinPath(dir, ".tmp");
  if (!cookiesDirFixed()) next.CookiesDir = joinPath(dir, "cookies");
  next.UnavailableStoredDir.clear();
  std::string failed;
  if (std::string err = ensureDownloadFolders(next, &failed); !err.empty()) {
    if (failed == dir) return {400, "Cannot create directory: " + err};
    return {500, "failed to create directory " + failed + ": " + err};
  }
  setFolders(next);
  if (store) saveSettings(dir);
  return {};
}

// The stored folder that could not be used at start is taken back as soon as it can be
// made and no work is in progress: the drive is back, so the user's choice holds again.
// The settings file names it already and is left alone.
void retryStoredFolder(JobRegistry& srv) {
  if (currentFolders()->UnavailableStoredDir.empty()) return;
  std::lock_guard lock(changeMu);
  const std::string stored = currentFolders()->UnavailableStoredDir;
  if (stored.empty()) return;
  moveDownloadDir(srv, cleanPath(stored), false);
}
}  // namespace

void handleSettings(JobRegistry& srv, net::Request& req, net::Response& res) {
  if (req.method == "GET") {
    retryStoredFolder(srv);
    answerFolders(res, *currentFolders());
    return;
  }
  if (req.method != "POST") {
    methodNotAllowed(res);
    return;
  }
  std::string raw;
  if (decodeFolder(req, raw) == Decode::Invalid) {
    writeError(res, 400, "invalid request body");
    return;
  }
  std::string trimmed = trimSpace(raw);
  std::string dir = trimmed.empty() ? "" : cleanPath(trimmed);
  if (dir.empty() || dir == ".") {
    writeError(res, 400, "download_dir is required");
    return;
  }
  // Checked before anything is made: a path cut at a NUL byte, or taken relative to the
  // working folder, would name another folder than the one asked for.
  if (std::string problem = folderPathProblem(dir); !problem.empty()) {
    writeError(res, 400, "download_dir " + problem);
    return;
  }
  std::lock_guard lock(changeMu);
  if (failure f = moveDownloadDir(srv, dir, true); f.status != 0) {
    writeError(res, f.status, f.text);
    return;
  }
  answerFolders(res, *currentFolders());
}

}  // namespace quorvel::api
