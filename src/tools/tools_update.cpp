// The course of a tool update: when to check, the release's checksum list, what is
// installed already (by this or another instance), the steps in turn under one time
// limit, and the background work at start-up.
#include <dirent.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// The version that `deno` (the one currentDeno() gave) names: for the deno on PATH, the
// one already read for that choice; "" for none.
std::string denoVersionOf(const std::string& deno, const updateClock& clock) {
  if (deno.empty()) return "";
  if (const auto [onPath, version] = pathDeno(); deno == onPath) return version;
  const auto out = runForOutput(deno, {"--version"}, clock);
  return out ? versionFromOutput("deno", *out) : "";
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

// The variant of a yt-dlp release file, as the release's own updater names it.
std::string variantOfAsset(std::string_view asset) {
  if (asset == "yt-dlp") return "zip";
  if (asset == "yt-dlp_linux") return "linux_exe";
  if (asset == "yt-dlp_linux_aarch64") return "linux_aarch64_exe";
  return "";
}

// This system as yt-dlp's "_update_spec" names one: the variant, then the runtime. The
// zipimport file runs on the system's Python, which names itself; a standalone build
// carries a Python of its own, so only the platform is known ("linux_exe
// Linux-6.1.0-18-amd64-x86_64-with-glibc2.36"). "" when it cannot be told; `runtime` says
// what a pin is for ("Python 3.9", or "" for the system).
std::string ytdlpIdentifier(const std::string& asset, const updateClock& clock,
                            std::string& runtime) {
  const std::string variant = variantOfAsset(asset);
  if (variant.empty()) return "";
  if (variant == "zip") {
    const auto out = runForOutput(
        "python3",
        {"-c",
         "import platform, ssl, sys\n"
         "libc = ' '.join(p for p in platform.libc_ver() if p)\n"
         "print('%d.%d' % sys.version_info[:2])\n"
         "print('Python %s (%s %s %s) - %s (%s%s)' % (platform.python_version(),\n"
         "      platform.python_implementation(), platform.machine(),\n"
         "      platform.architecture()[0], platform.platform(), ssl.OPENSSL_VERSION,\n"
         "      ', ' + libc if libc else ''))\n"},
        clock);
    if (!out) return "";
    const auto nl = out->find('\n');
    if (nl == std::string::npos) return "";
    std::string system = out->substr(nl + 1);
    while (!system.empty() && (system.back() == '\n' || system.back() == '\r')) system.pop_back();
    runtime = "Python " + out->substr(0, nl);
    return variant + " " + system;
  }
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  runtime.clear();
  return variant + " Linux-" + u.release + "-" + u.machine + "-with-glibc" +
         ::gnu_get_libc_version();
}

// The address of the files of release `tag` beside the latest release's: ".../latest/download"
// becomes ".../download/TAG". "" when `base` does not end that way.
std::string taggedReleaseBase(std::string_view base, std::string_view tag) {
  constexpr std::string_view latest = "/latest/download";
  if (!base.ends_with(latest)) return "";
  return std::string(base.substr(0, base.size() - latest.size())) + "/download/" + std::string(tag);
}

bool safeTag(std::string_view tag) {
  return !tag.empty() && tag.size() <= 64 && tag != "." && tag != ".." &&
         std::all_of(tag.begin(), tag.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' ||
                  c == '_';
         });
}

void recordPin(const std::string& tag, const std::string& runtime) {
  std::lock_guard lk(st().mu);
  st().pinnedTag = tag;
  st().pinnedRuntime = tag.empty() ? "" : runtime;
}

// The release to take and its signed checksum list: the latest, unless the latest
// release's "_update_spec" pins this system to an older tag (a Python that newer
// releases no longer run on). `releaseBase` is where that release's files are.
std::optional<updateFailure> chooseRelease(const std::string& dir, const std::string& base,
                                           const std::string& asset, const updateClock& clock,
                                           std::string& releaseBase, std::string& list) {
  const std::string tool = "yt-dlp";
  if (auto f = fetchSignedList(dir, base, list, clock)) return f;
  releaseBase = base;
  std::string spec;
  const fetchOutcome got = fetchText(base + "/_update_spec", kMaxChecksumListBytes, spec,
                                     clock.leftSeconds(kChecksumTimeLimit));
  if (!got.Error.empty()) {
    if (!notFound(got)) return fetchFailed(tool, dir, got, clock, false);
    recordPin("", "");  // a release without one pins nobody
    return std::nullopt;
  }
  // The release's signed list names the file where it lists it: a changed one is refused.
  if (auto sum = checksumFromList(list, "_update_spec"); sum && *sum != got.SHA256) {
    return failed(kUpdateChecksumMismatch, tool);
  }
  std::string runtime;
  const std::string identifier = ytdlpIdentifier(asset, clock, runtime);
  const std::optional<std::string> tag =
      identifier.empty() ? std::nullopt : lockedReleaseTag(spec, identifier);
  if (!tag || !safeTag(*tag)) {
    recordPin("", "");
    return std::nullopt;
  }
  const std::string tagged = taggedReleaseBase(base, *tag);
  if (tagged.empty()) {
    logLine("Warning: yt-dlp " + *tag + " is the last release for this system, but " + base +
            " does not end in /latest/download, so its address is unknown; taking the latest");
    recordPin("", "");
    return std::nullopt;
  }
  if (auto f = fetchSignedList(dir, tagged, list, clock)) return f;
  releaseBase = tagged;
  recordPin(*tag, runtime);
  return std::nullopt;
}

// What the yt-dlp in use lacks to decrypt the cookies of Chromium-family browsers: their
// key is kept in the desktop's key store, which a yt-dlp run on the system's Python reads
// with the "secretstorage" module (GNOME and other Secret Service desktops) or with
// kwallet-query (KDE). A standalone build carries its own modules.
void checkCookieKeyStore(const updateClock& clock) {
  std::string desktop, missing;
  const std::string program = currentYTDLP()->Program;
  const std::string resolved =
      program.find('/') == std::string::npos ? findOnPath(program) : program;
  std::string head;
  if (std::ifstream in(resolved, std::ios::binary); in) {
    head.resize(128);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
  }
  const bool onSystemPython =
      head.starts_with("#!") && head.substr(0, head.find('\n')).find("python") != std::string::npos;
  const std::string desktops = asciiLower(envOr("XDG_CURRENT_DESKTOP", ""));
  if (onSystemPython && !desktops.empty()) {
    if (desktops.find("kde") != std::string::npos) {
      desktop = "kde";
      if (findOnPath("kwallet-query").empty()) missing = "kwallet-query";
    } else {
      desktop = "gnome";
      if (!runForOutput("python3", {"-c", "import secretstorage"}, clock)) {
        missing = "python3-secretstorage";
      }
    }
  }
  std::lock_guard lk(st().mu);
  st().cookieDesktop = missing.empty() ? "" : desktop;
  st().cookieMissing = missing;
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
    std::string list, releaseBase;
    std::optional<std::string> sum;
    if (auto f = chooseRelease(dir, base, asset, clock, releaseBase, list)) {
      failure = f;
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
        failure = installYTDLP(dir, releaseBase, asset, *sum, clock);
        if (!failure) {
          std::lock_guard lk(st().mu);
          st().update.YTDLPAvailable = false;
        }
      }
    }
  }
  // A yt-dlp installed above stays installed whatever happens to Deno.
  if (installDenoCopy && denoCopyWanted()) {
    std::optional<updateFailure> denoFailure =
        clock.expired() ? timedOut("deno", clock) : installDeno(dir, clock);
    if (denoFailure && !failure) failure = denoFailure;
  }
  removeStaleCopies(dir);
  // The versions shown are those of what runs now, before the update reports its end.
  const std::string deno = currentDeno();
  if (deno.empty() || !clock.expired()) {
    const std::string denoVersion = denoVersionOf(deno, clock);
    std::lock_guard lk(st().mu);
    st().denoVersion = denoVersion;
  }
  if (!clock.expired()) checkCookieKeyStore(clock);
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
    const std::string denoVersion =
        denoVersionOf(currentDeno(), updateClock::starting(std::chrono::seconds(60)));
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
    checkCookieKeyStore(updateClock::starting(std::chrono::seconds(60)));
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
