// The course of a tool update: when to check, the release's checksum list, what is
// installed already (by this or another instance), the steps in turn under one time
// limit, and the background work at start-up.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/c_locale.h"
#include "base/config.h"
#include "base/fd_io.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/strings.h"
#include "proc/process.h"
#include "tools/embedded_tools.h"
#include "tools/fetch.h"
#include "tools/managed_tools.h"
#include "tools/managed_tools_state.h"
#include "tools/update_steps.h"

namespace quorvel {

using namespace managed_internal;
using namespace update_internal;

namespace {

constexpr std::string_view kDefaultYTDLPReleases =
    "https://github.com/yt-dlp/yt-dlp/releases/latest/download";
constexpr std::int64_t kCheckEverySeconds = 24 * 3600;
constexpr std::chrono::seconds kDefaultUpdateTimeLimit{1800};

std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How long one whole update may take, from the first request to the last version
// check: TOOLS_UPDATE_TIMEOUT_SECONDS, 30 minutes by default. Read once.
std::chrono::seconds updateTimeLimit() {
  static const std::chrono::seconds limit = [] {
    const Duration d =
        envDurationSecondsOr("TOOLS_UPDATE_TIMEOUT_SECONDS", kDefaultUpdateTimeLimit);
    if (d <= Duration(0)) {
      logLine("Warning: TOOLS_UPDATE_TIMEOUT_SECONDS must be above 0; using " +
              std::to_string(kDefaultUpdateTimeLimit.count()));
      return kDefaultUpdateTimeLimit;
    }
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(d));
  }();
  return limit;
}

std::string toolVersion(std::string_view tool, const std::string& program) {
  const bool ff = tool == "ffmpeg" || tool == "ffprobe";
  auto out = runForOutput(program, {ff ? "-version" : "--version"});
  return out ? versionFromOutput(tool, *out) : "";
}

// The release file chosen for this machine. The platform-independent zipimport build
// runs on the system's Python and starts as fast as any Python program; a one-file
// standalone build unpacks itself into a temporary folder at every start, and every
// job and every probe starts yt-dlp. So the zipimport file is taken wherever a Python
// new enough for current yt-dlp (3.10) is present, and the standalone build only where
// none is.
std::string defaultYTDLPAsset(const updateClock& clock) {
  if (auto out =
          runForOutput("python3", {"-c", "import sys; print(sys.version_info >= (3, 10))"}, clock);
      out && out->starts_with("True")) {
    return "yt-dlp";
  }
  const std::string m = machine();
  if (m == "x86_64") return "yt-dlp_linux";
  if (m == "aarch64") return "yt-dlp_linux_aarch64";
  return "yt-dlp";
}

std::string lastCheckPath() {
  const std::string settings = settingsFilePath();
  if (settings.empty()) return "";
  return joinPath(settings.substr(0, settings.rfind('/')), "tools-checked");
}

std::int64_t lastCheckTime() {
  const std::string path = lastCheckPath();
  if (path.empty()) return 0;
  std::ifstream in(path);
  std::int64_t t = 0;
  in >> t;
  return in ? t : 0;
}

void recordCheckTime() {
  const std::string path = lastCheckPath();
  if (path.empty()) return;
  if (!ensureDir(path.substr(0, path.rfind('/'))).empty()) return;
  writeFileAtomic(path, std::to_string(nowUnix()) + "\n");
}

bool beginUpdate() {
  std::lock_guard lk(st().mu);
  if (st().updating) return false;
  st().updating = true;
  st().update.Status = updateChecking;
  st().update.Progress = std::nullopt;
  st().update.ErrorKey.clear();
  st().update.ErrorTool.clear();
  st().update.ErrorDetail.clear();
  return true;
}

void finishUpdate(const std::optional<updateFailure>& failure) {
  {
    std::lock_guard lk(st().mu);
    auto& u = st().update;
    u.Status = failure ? updateFailed : updateDone;
    u.Progress = failure ? std::nullopt : std::optional<double>(100.0);
    if (failure) {
      u.ErrorKey = failure->Key;
      u.ErrorTool = failure->Tool;
      u.ErrorDetail = failure->Detail;
    }
    u.CheckedAt = localTimeText(nowUnix());
    st().updating = false;
  }
  recordCheckTime();
}

void updateBody(bool installYTDLPCopy, bool installDenoCopy) {
  // One time limit for the whole update: every step takes from what is left of it.
  const updateClock clock = updateClock::starting(updateTimeLimit());
  const std::string dir = managedToolsDir();
  if (dir.empty()) {
    finishUpdate(failed(kUpdateInstallFailed, "yt-dlp", "the cache folder is unknown"));
    return;
  }
  if (std::string err = ensureDir(dir); !err.empty()) {
    finishUpdate(writeFailed("yt-dlp", dir, errno, err));
    return;
  }
  std::optional<updateFailure> failure;
  const std::string base = envOr("QUORVEL_YTDLP_RELEASES", kDefaultYTDLPReleases);
  std::string asset = envOr("QUORVEL_YTDLP_ASSET", "");
  if (asset.empty()) asset = defaultYTDLPAsset(clock);
  if (std::string bad = checkReleaseSource(base); !bad.empty()) {
    failure = failed(kUpdateFetchFailed, "yt-dlp", bad);
  } else {
    std::string list;
    fetchOutcome sums = fetchText(base + "/SHA2-256SUMS", kMaxChecksumListBytes, list,
                                  clock.leftSeconds(kChecksumTimeLimit));
    std::optional<std::string> sum;
    if (!sums.Error.empty()) {
      failure = fetchFailed("yt-dlp", dir, sums, clock, false);
    } else if (!(sum = checksumFromList(list, asset))) {
      failure = failed(kUpdateChecksumMissing, "yt-dlp", asset);
    } else {
      // What is installed now, another instance's update included.
      std::string installed;
      {
        folderLock held(dir);
        std::lock_guard lk(st().mu);
        applyRecordLocked(st(), dir);
        writeUsesLocked(st(), dir);
        if (st().ytdlpCurrent) installed = st().ytdlpCurrent->SHA256;
        st().update.YTDLPAvailable = installed != *sum;
      }
      if (installed != *sum && installYTDLPCopy) {
        failure = installYTDLP(dir, base, asset, *sum, clock);
        if (!failure) {
          std::lock_guard lk(st().mu);
          st().update.YTDLPAvailable = false;
        }
      }
    }
  }
  // A yt-dlp installed above stays installed whatever happens to Deno.
  if (installDenoCopy && currentDeno().empty()) {
    std::optional<updateFailure> denoFailure =
        clock.expired() ? timedOut("deno", clock) : installDeno(dir, clock);
    if (denoFailure && !failure) failure = denoFailure;
  }
  removeStaleCopies(dir);
  // The versions shown are those of what runs now, before the update reports its end.
  const std::string deno = currentDeno();
  if (deno.empty() || !clock.expired()) {
    const auto out = deno.empty() ? std::nullopt : runForOutput(deno, {"--version"}, clock);
    const std::string denoVersion = out ? versionFromOutput("deno", *out) : "";
    std::lock_guard lk(st().mu);
    st().denoVersion = denoVersion;
  }
  finishUpdate(failure);
}

}  // namespace

void startToolsBackgroundWork(autoUpdateMode mode) {
  auto work = [mode] {
    state& s = st();
    // Versions are read once here and again after an update, never per request.
    const std::string system = toolVersion("yt-dlp", ytdlpPath());
    const std::string ffmpeg = toolVersion("ffmpeg", ffmpegPath());
    const std::string ffprobe = toolVersion("ffprobe", ffprobePath());
    const std::string deno = currentDeno();
    const std::string denoVersion = deno.empty() ? "" : toolVersion("deno", deno);
    std::shared_ptr<const ytdlpChoice> chosen = currentYTDLP();
    // A managed copy that no longer runs gives way to the previous one, else the system's.
    if (chosen->Managed && toolVersion("yt-dlp", chosen->Program).empty()) {
      logLine("Warning: managed yt-dlp " + chosen->Program + " does not run; using another copy");
      std::lock_guard lk(s.mu);
      auto prev = choiceFor(managedToolsDir(), s.ytdlpPrevious);
      if (prev && prev->Program == chosen->Program) prev = nullptr;
      s.systemYTDLPVersion = system;
      switchChoiceLocked(s, prev ? prev : systemChoice(s));
    }
    {
      std::lock_guard lk(s.mu);
      s.systemYTDLPVersion = system;
      s.ffmpegVersion = ffmpeg;
      s.ffprobeVersion = ffprobe;
      s.denoVersion = denoVersion;
      if (s.ytdlp && !s.ytdlp->Managed && s.ytdlp->Version != system) {
        switchChoiceLocked(s, systemChoice(s));
      }
    }
    if (mode == autoUpdateMode::off) return;
    if (nowUnix() - lastCheckTime() < kCheckEverySeconds) return;
    bool managed;
    {
      std::lock_guard lk(s.mu);
      managed = s.ytdlpCurrent.has_value();
    }
    if (beginUpdate()) updateBody(mode == autoUpdateMode::automatic && managed, false);
  };
  try {
    std::thread(work).detach();
  } catch (const std::system_error& e) {
    logLine("Warning: cannot read the tools' versions: " + errorCodeText(e.code()));
  }
}

bool startToolsUpdate() {
  if (!beginUpdate()) return false;
  try {
    std::thread([] { updateBody(true, true); }).detach();
  } catch (const std::system_error& e) {
    finishUpdate(
        updateFailure{std::string(kUpdateInstallFailed), "yt-dlp", errorCodeText(e.code())});
  }
  return true;
}

void runToolsUpdate(bool installYTDLPCopy, bool installDenoCopy) {
  if (beginUpdate()) updateBody(installYTDLPCopy, installDenoCopy);
}

}  // namespace quorvel
