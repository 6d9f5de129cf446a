#include "api/files_api.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "api/messages.h"
#include "api/respond.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/strings.h"
#include "net/file_response.h"
#include "registry/registry.h"
#include "storage/files.h"

namespace quorvel::api {

namespace {

void notFound(net::Response& res) { net::plainError(res, 404, "404 page not found"); }

nlohmann::ordered_json fileItemJSON(const fileItem& f) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["name"] = f.Name;
  if (!f.Dir.empty()) o["dir"] = f.Dir;
  o["size_mb"] = jsonNumber(f.SizeMB);
  o["modified"] = f.Modified;
  return o;
}

// The folder's path with every symbolic link resolved, or its clean form when it
// cannot be resolved (a folder that does not exist holds nothing to serve anyway).
std::string realFolder(const std::string& dir) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf)) return buf;
  return cleanPath(dir);
}

bool within(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
}

// Whether the real location of a file may be served: inside the downloads folder, but
// not inside the temporary folder (jobs' work) or the cookies folder (the user's
// session cookies).
bool servable(const std::string& real) {
  const auto folders = currentFolders();
  return within(real, realFolder(folders->DownloadDir)) &&
         !within(real, realFolder(folders->TempDir)) &&
         !within(real, realFolder(folders->CookiesDir));
}

// Opens the entry at `path` for reading after checking where it really leads. The
// check and the open concern the same file: the path is resolved once into an O_PATH
// descriptor (which has no effect on the file), and that very descriptor is reopened
// for reading, so a link swapped in meanwhile changes nothing. nullptr with `err` set
// when the file cannot be opened; nullptr with `err` 0 when it must not be served.
std::shared_ptr<const net::OpenFile> openServable(const std::string& path, int& err) {
  err = 0;
  int pfd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (pfd < 0) {
    err = errno;
    return nullptr;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(pfd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(self.c_str(), buf, sizeof buf - 1);
  struct stat st {};
  if (n <= 0 || ::fstat(pfd, &st) != 0) {
    ::close(pfd);
    return nullptr;
  }
  const std::string real(buf, static_cast<std::size_t>(n));
  // Only regular files are opened: a folder, a device or a FIFO is never read.
  if (!S_ISREG(st.st_mode) || !servable(real)) {
    ::close(pfd);
    return nullptr;
  }
  int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) err = errno;
  ::close(pfd);
  if (fd < 0) return nullptr;
  return std::make_shared<const net::OpenFile>(fd);
}

// The part of "/downloads/..." and "/media/..." shared by both: resolve, check, open,
// and serve with the caller's headers.
void serveDownloaded(net::Request& req, net::Response& res, std::string_view prefix,
                     const net::BeforeServe& before) {
  std::string_view path = req.path;
  if (!path.starts_with(prefix)) {
    notFound(res);
    return;
  }
  auto target = resolveDownloadTarget(path.substr(prefix.size()));
  if (!target) {
    notFound(res);
    return;
  }
  int err = 0;
  auto file = openServable(*target, err);
  if (!file) {
    if (err != 0) {
      net::fileError(res, err);
    } else {
      notFound(res);
    }
    return;
  }
  net::serveOpenFile(req, res, std::move(file), baseName(*target), before);
}

}  // namespace

void handleFiles(JobRegistry& srv, net::Request& req, net::Response& res) {
  if (req.method == "GET") {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (auto files = listFiles()) {
      body["files"] = nlohmann::ordered_json::array();
      for (const auto& f : *files) body["files"].push_back(fileItemJSON(f));
    } else {
      body["files"] = nullptr;
    }
    writeJSON(res, 200, body);
    return;
  }
  if (req.method == "DELETE") {
    const std::int64_t deleted = clearFiles([&srv] { return srv.keptFolderIDs(); });
    srv.pruneFinishedJobs();
    writeJSON(res, 200, nlohmann::json{{"deleted", deleted}});
    return;
  }
  methodNotAllowed(res);
}

void handleFileDelete(JobRegistry&, net::Request& req, net::Response& res) {
  static constexpr std::string_view kPrefix = "/api/files/";
  std::string_view path = req.path;
  // Only DELETE lives below "/api/files/": anything else finds nothing, as before.
  if (req.method != "DELETE" || !path.starts_with(kPrefix)) {
    notFound(res);
    return;
  }
  const std::string lang = requestLanguage(req);
  // The same checks as a download of the file: inside the downloads folder, a regular
  // file, and neither a job's work nor the cookies.
  auto target = resolveDownloadTarget(path.substr(kPrefix.size()));
  int err = 0;
  if (target && openServable(*target, err)) {
    if (::unlink(target->c_str()) == 0) {
      writeJSON(res, 200, nlohmann::json{{"deleted", 1}});
      return;
    }
    err = errno;
  }
  if (!target || err == 0 || err == ENOENT) {
    writeError(res, 404, msgFor(lang, msg::kFileNotFound));
    return;
  }
  logLine("Warning: deleting " + *target + ": " + std::strerror(err));
  writeError(res, 500, msgFor(lang, msg::kFileDeleteFailed));
}

std::optional<std::string> resolveDownloadTarget(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string root = cleanPath(currentFolders()->DownloadDir);
  // The clean name joined to the folder, cleaned again (a rooted name stays inside).
  const std::string joined = cleanPath(root + "/" + cleanPath(std::string(name)));
  std::string rel;
  if (joined == root) {
    rel = ".";
  } else if (within(joined, root)) {
    rel = joined.substr(root == "/" ? 1 : root.size() + 1);
  } else {
    return std::nullopt;
  }
  if (rel.starts_with("..")) return std::nullopt;
  struct stat st {};
  if (::stat(joined.c_str(), &st) != 0) return std::nullopt;
  return joined;
}

void handleDownloadFile(JobRegistry&, net::Request& req, net::Response& res) {
  serveDownloaded(req, res, "/downloads/", [](const net::FileContent& c, net::Response& r) {
    r.set("Content-Disposition", "attachment; filename=" + quoteQ(c.name));
  });
}

void handleMediaFile(JobRegistry&, net::Request& req, net::Response& res) {
  serveDownloaded(req, res, "/media/", [](const net::FileContent& c, net::Response& r) {
    const std::string ext = asciiLower(fileExtension(c.name));
    if (ext == ".mp3") {
      r.set("Content-Type", "audio/mpeg");
    } else if (ext == ".mp4") {
      r.set("Content-Type", "video/mp4");
    } else if (ext == ".webm") {
      r.set("Content-Type", "video/webm");
    }
  });
}

}  // namespace quorvel::api
