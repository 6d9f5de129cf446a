/*
 * Works out where downloads, temporary files and cookies live, and publishes the three paths as
 * one immutable record behind a mutex. At start, initAppDirs takes the folder from loadSettings,
 * checks it with folderPathProblem and tries to create it with ensureDownloadFolders; if either
 * step fails, it publishes the default set instead. Readers call currentFolders and keep their
 * snapshot for as long as they hold the pointer, even after setFolders swaps in another. Most
 * failures travel as text, where an empty string means success.
 */
#include "base/settings.h"

#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/config.h"
#include "base/fd_io.h"
#include "base/instance.h"
#include "base/log.h"
#include "base/paths.h"

namespace quorvel {

namespace {
std::mutex foldersMu;
// Starts as an empty record, not null, so a reader that comes before initAppDirs sees empty paths.
std::shared_ptr<const folderSettings> folders = std::make_shared<folderSettings>();
}  // namespace

std::shared_ptr<const folderSettings> currentFolders() {
  std::lock_guard lock(foldersMu);
  return folders;
}

void setFolders(folderSettings f) {
  // Built before the lock is taken, so readers never wait for the allocation.
  auto next = std::make_shared<const folderSettings>(std::move(f));
  std::lock_guard lock(foldersMu);
  folders = std::move(next);
}

bool userHomeDir(std::string& out, std::string& err) {
  const char* h = std::getenv("HOME");
  if (!h || !*h) {
    err = "$HOME is not defined";
    return false;
  }
  out = h;
  return true;
}

bool userCacheDir(std::string& out) {
  const char* x = std::getenv("XDG_CACHE_HOME");
  // A variable that is set but empty counts as unset.
  if (x && *x) {
    out = x;
    return true;
  }
  std::string home, err;
  if (!userHomeDir(home, err)) return false;
  out = joinPath(home, ".cache");
  return true;
}

bool userDataDir(std::string& out) {
  const char* x = std::getenv("XDG_DATA_HOME");
  if (x && *x) {
    out = x;
    return true;
  }
  std::string home, err;
  if (!userHomeDir(home, err)) return false;
  out = joinPath(home, ".local/share");
  return true;
}

// With PATH_MAX 4096 and NAME_MAX 255, as on Linux, this is 4095 - (6 + 10 + 1 + 255) = 3823. The
// first 1 is the closing NUL, the second the slash between job folder and file name.
const std::size_t kMaxFolderPathBytes =
    PATH_MAX - 1 - (std::string_view("/.tmp/").size() + 10 + 1 + NAME_MAX);

std::string folderPathProblem(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    // In UTF-8, U+0080 to U+009F are the byte pairs C2 80 to C2 9F. C2 alone proves nothing: C2
    // A0, a no-break space, is accepted.
    const bool c1 = c == 0xC2 && i + 1 < path.size() &&
                    static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(path[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return "must not contain control characters";
  }
  if (path.empty() || path[0] != '/') return "must be an absolute path";
  if (path.size() > kMaxFolderPathBytes) {
    return "must be at most " + std::to_string(kMaxFolderPathBytes) + " bytes long";
  }
  return "";
}

// The default is returned unchecked, so callers can pass "" to learn that no valid value was set.
std::string envFolderOr(const char* name, std::string_view def, bool warn) {
  const std::string v = envOr(name, "");
  if (v.empty()) return std::string(def);
  if (std::string problem = folderPathProblem(v); !problem.empty()) {
    if (warn) {
      logLine(std::string("Warning: invalid ") + name + " " + quoteQ(v) + ": " + problem +
              "; using default");
    }
    return std::string(def);
  }
  return v;
}

std::string defaultDownloadDir() {
  std::string home, err;
  if (!userHomeDir(home, err)) fatal("cannot determine home directory: " + err);
  // A named instance gets a downloads folder of its own: two instances sharing one would
  // empty each other's temporary folder at start.
  const std::string name = instanceName();
  const std::string folder = name.empty() ? "Quorvel" : "Quorvel-" + name;
  // A valid DOWNLOAD_DIR is taken whole; the instance name is not added to it.
  return envFolderOr("DOWNLOAD_DIR", joinPath(joinPath(home, "Downloads"), folder), true);
}

// A COOKIES_DIR that folderPathProblem rejects counts as not fixed, matching the folder
// initAppDirs picks. No warning here, since initAppDirs logs it.
bool cookiesDirFixed() { return !envFolderOr("COOKIES_DIR", "", false).empty(); }

std::string ensureDownloadFolders(const folderSettings& f, std::string* failed) {
  for (const std::string* dir : {&f.DownloadDir, &f.TempDir, &f.CookiesDir}) {
    if (std::string err = ensureDir(*dir); !err.empty()) {
      if (failed) *failed = *dir;
      return err;
    }
  }
  return "";
}

void initAppDirs() {
  const std::string fixedCookies = envFolderOr("COOKIES_DIR", "", true);
  auto foldersFor = [&fixedCookies](const std::string& dir) {
    return folderSettings{dir, joinPath(dir, ".tmp"),
                          fixedCookies.empty() ? joinPath(dir, "cookies") : fixedCookies, ""};
  };
  const std::string stored = loadSettings();
  std::string unavailable;
  if (!stored.empty()) {
    // A malformed path is only logged. It does not reach UnavailableStoredDir, which is kept for
    // valid paths that could not be created.
    if (std::string problem = folderPathProblem(stored); !problem.empty()) {
      logLine("Warning: invalid download_dir " + quoteQ(stored) + " in " + settingsFilePath() +
              ": " + problem + "; using default");
    } else if (std::string err = ensureDownloadFolders(foldersFor(stored)); err.empty()) {
      setFolders(foldersFor(stored));
      return;
    } else {
      // Most likely a drive that is not connected: the choice stays in the settings file
      // for the next start, and the page is told.
      logLine("Warning: cannot use download_dir " + quoteQ(stored) + " from " + settingsFilePath() +
              ": " + err + "; using default");
      unavailable = stored;
    }
  }
  folderSettings f = foldersFor(defaultDownloadDir());
  f.UnavailableStoredDir = unavailable;
  setFolders(std::move(f));
}

std::string ensureDir(const std::string& path, unsigned mode) {
  if (path.empty()) return "mkdir : no such file or directory";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "";
    return "mkdir " + path + ": not a directory";
  }
  // Create each missing parent in turn.
  std::size_t pos = 0;
  // Searching from pos + 1 skips the leading slash: "/a/b" makes "/a", then, when find returns
  // npos, the whole "/a/b", which ends the loop.
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return "mkdir " + part + ": " + errnoText(errno);
    }
  }
  // EEXIST is also what mkdir gives for a plain file, so the result is checked once more.
  if (::stat(path.c_str(), &st) != 0) return "mkdir " + path + ": " + errnoText(errno);
  if (!S_ISDIR(st.st_mode)) return "mkdir " + path + ": not a directory";
  return "";
}

void mustEnsureDir(const std::string& path) {
  std::string err = ensureDir(path);
  if (!err.empty()) fatal("failed to create directory " + path + ": " + err);
}

std::string settingsFilePath() {
  const std::string dir = instanceStateDir();
  return dir.empty() ? "" : joinPath(dir, "settings.json");
}

std::string loadSettings() {
  std::string path = settingsFilePath();
  if (path.empty()) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions off, bad JSON gives a discarded value, which fails the is_object test and
  // reads as nothing stored.
  auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!doc.is_object()) return "";
  auto it = doc.find("download_dir");
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string encodeSettings(const std::string& downloadDir) {
  if (downloadDir.empty()) return "{}";
  nlohmann::json v = downloadDir;
  return "{\n  \"download_dir\": " +
         v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n}";
}

std::string saveSettings(const std::string& downloadDir) {
  std::string path = settingsFilePath();
  if (path.empty()) return "";
  // The temporary file is written beside the target, so the folder must exist first.
  if (std::string err = ensureDir(parentDir(path)); !err.empty()) return err;
  return writeFileAtomic(path, encodeSettings(downloadDir));
}

}  // namespace quorvel
