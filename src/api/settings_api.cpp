#include "api/settings_api.h"

#include "api/respond.h"
#include "app/config.h"
#include "app/settings.h"
#include "jobs/registry.h"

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

void answerFolder(net::Response& res, const std::string& dir) {
  writeJSON(res, 200, nlohmann::json{{"download_dir", dir}});
}
}  // namespace

void handleSettings(server& srv, net::Request& req, net::Response& res) {
  if (req.method == "GET") {
    answerFolder(res, currentFolders()->DownloadDir);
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
  if (auto busy = srv.countInProgress(); busy > 0) {
    writeError(res, 409, "Cannot change folder while " + std::to_string(busy) +
                             " download(s) are in progress. Wait for them to finish.");
    return;
  }
  if (std::string err = ensureDir(dir); !err.empty()) {
    writeError(res, 400, "Cannot create directory: " + err);
    return;
  }
  folderSettings next = *currentFolders();
  next.DownloadDir = dir;
  next.TempDir = joinPath(dir, ".tmp");
  if (!cookiesDirFixed()) next.CookiesDir = joinPath(dir, "cookies");
  // The working and cookies folders must exist before the change takes hold; when they
  // cannot be made the old folders stay and the request fails, the process goes on.
  for (const std::string& sub : {next.TempDir, next.CookiesDir}) {
    if (std::string err = ensureDir(sub); !err.empty()) {
      writeError(res, 500, "failed to create directory " + sub + ": " + err);
      return;
    }
  }
  setFolders(next);
  saveSettings(dir);  // a file that cannot be written leaves the change for this run only
  answerFolder(res, dir);
}

}  // namespace quorvel::api
