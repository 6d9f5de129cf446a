#include "tools/embedded_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/embedded.h"
#include "base/fd_io.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"

namespace quorvel {

namespace {
toolPaths paths;
}  // namespace

const std::string& ytdlpPath() { return paths.YTDLP; }
const std::string& ffmpegPath() { return paths.FFmpeg; }
const std::string& ffprobePath() { return paths.FFprobe; }
toolPaths currentToolPaths() { return paths; }
void setToolPaths(toolPaths p) { paths = std::move(p); }

bool embeddedToolsCacheDir(std::string& out, std::string& err) {
  std::string cache;
  if (!userCacheDir(cache)) {
    err = "neither $XDG_CACHE_HOME nor $HOME are defined";
    return false;
  }
  out = joinPath(joinPath(cache, "Quorvel"), "tools");
  return true;
}

std::string extractEmbeddedTool(std::string_view embeddedPath, const std::string& dest) {
  auto data = embedded::find(embeddedPath);
  if (!data) {
    const std::string path(embeddedPath);
    return "read embedded " + path + ": open " + path + ": file does not exist";
  }

  // Same size: taken as the same tool, neither compared nor rewritten.
  struct stat st {};
  if (::stat(dest.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == data->size()) {
    return "";
  }

  // Straight to the destination: a write that breaks off leaves a file of another
  // size, which the size check replaces at the next start.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return "write " + dest + ": open " + dest + ": " + errnoText(errno);
  bool ok = writeAll(fd, *data);
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return "write " + dest + ": write " + dest + ": " + errnoText(err);
  return "";
}

void setupTools() {
  std::string dir, err;
  if (!embeddedToolsCacheDir(dir, err)) {
    logLine("Warning: cannot determine tools cache directory: " + err);
    return;
  }
  if (err = ensureDir(dir); !err.empty()) {
    logLine("Warning: cannot create tools cache directory: " + err);
    return;
  }
  auto tree = embedded::Tree::sub(kEmbeddedToolsDir);
  if (!tree) {
    logLine("Warning: embedded tools not found for " + std::string(kToolsSystem) + ": open " +
            std::string(kEmbeddedToolsDir) + ": file does not exist");
    return;
  }
  // In name order; the first failure stops the rest and keeps the bare names.
  for (const std::string& name : tree->list("")) {
    if (name.ends_with('/')) continue;
    err = extractEmbeddedTool(tree->prefix() + name, joinPath(dir, name));
    if (!err.empty()) {
      logLine("Warning: failed to extract " + name + ": " + err);
      return;
    }
  }
  setToolPaths({joinPath(dir, "yt-dlp"), joinPath(dir, "ffmpeg"), joinPath(dir, "ffprobe")});
  logLine("Embedded tools ready in " + dir);
}

}  // namespace quorvel
