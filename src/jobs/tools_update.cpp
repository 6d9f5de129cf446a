// The update of the managed copies: fetch, check, prove and install a new yt-dlp or a
// missing Deno, remove copies no longer needed, and the background work at start-up.
#include <dirent.h>
#include <fcntl.h>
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
#include <thread>

#include "base/c_locale.h"
#include "base/config.h"
#include "base/fd_io.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/strings.h"
#include "base/tools.h"
#include "jobs/fetch.h"
#include "jobs/managed_tools.h"
#include "jobs/managed_tools_state.h"
#include "jobs/process.h"

namespace quorvel {

using namespace managed_internal;

namespace {

constexpr std::string_view kDefaultYTDLPReleases =
    "https://github.com/yt-dlp/yt-dlp/releases/latest/download";
constexpr std::string_view kDefaultDenoReleases =
    "https://github.com/denoland/deno/releases/latest/download";
constexpr std::int64_t kMaxToolBytes = 512ll << 20;
constexpr std::int64_t kMaxChecksumListBytes = 1 << 20;
constexpr std::int64_t kCheckEverySeconds = 24 * 3600;

std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isRegularFile(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

// The standard output of `program args...`, or nullopt when it did not answer with
// status 0 within a minute.
std::optional<std::string> runForOutput(const std::string& program, std::vector<std::string> args) {
  std::stop_source stop;
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread timer;
  try {
    timer = std::thread([&] {
      std::unique_lock lk(m);
      if (!cv.wait_for(lk, std::chrono::seconds(60), [&] { return finished; })) stop.request_stop();
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  processSpec spec;
  spec.Program = program;
  spec.Args = std::move(args);
  spec.Stdout = childStream::pipe;
  collectedRun run = runCollect(std::move(spec), stop.get_token());
  {
    std::lock_guard lk(m);
    finished = true;
  }
  cv.notify_all();
  timer.join();
  if (!run.Failure.empty()) return std::nullopt;
  return run.Stdout;
}

std::string toolVersion(std::string_view tool, const std::string& program) {
  const bool ff = tool == "ffmpeg" || tool == "ffprobe";
  auto out = runForOutput(program, {ff ? "-version" : "--version"});
  return out ? versionFromOutput(tool, *out) : "";
}

std::string machine() {
  struct utsname u {};
  return ::uname(&u) == 0 ? u.machine : "";
}

// The release file chosen for this machine. The platform-independent zipimport build
// runs on the system's Python and starts as fast as any Python program; a one-file
// standalone build unpacks itself into a temporary folder at every start, and every
// job and every probe starts yt-dlp. So the zipimport file is taken wherever a Python
// new enough for current yt-dlp (3.10) is present, and the standalone build only where
// none is.
std::string defaultYTDLPAsset() {
  if (auto out = runForOutput("python3", {"-c", "import sys; print(sys.version_info >= (3, 10))"});
      out && out->starts_with("True")) {
    return "yt-dlp";
  }
  const std::string m = machine();
  if (m == "x86_64") return "yt-dlp_linux";
  if (m == "aarch64") return "yt-dlp_linux_aarch64";
  return "yt-dlp";
}

std::string defaultDenoAsset() {
  const std::string m = machine();
  if (m == "x86_64") return "deno-x86_64-unknown-linux-gnu.zip";
  if (m == "aarch64") return "deno-aarch64-unknown-linux-gnu.zip";
  return "";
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

void setStatus(const char* status, std::optional<double> progress = std::nullopt) {
  std::lock_guard lk(st().mu);
  st().update.Status = status;
  st().update.Progress = progress;
}

struct updateFailure {
  std::string Key, Tool, Detail;
};

// A temporary file in the managed folder that is removed unless kept.
struct tempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  explicit tempFile(const std::string& dir) {
    std::string pattern = joinPath(dir, ".download-XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) path = name.data();
  }
  ~tempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
  void closeFD() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string shortSum(const std::string& sha) { return sha.substr(0, 12); }

// A temporary folder in the managed folder that is removed unless kept.
struct tempFolder {
  std::string path;
  bool keep = false;
  explicit tempFolder(const std::string& dir) {
    std::string pattern = joinPath(dir, ".unpack-XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data())) path = name.data();
  }
  ~tempFolder() {
    if (!keep && !path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};

// Downloads `url` into the temporary file `into` with the update's progress, and checks
// it against the release's checksum `sum`. A file whose checksum differs is never made
// executable, unpacked or run.
std::optional<updateFailure> downloadVerified(const tempFile& into, const std::string& dir,
                                              const std::string& url, const std::string& sum,
                                              const std::string& tool) {
  if (into.fd < 0) {
    return updateFailure{std::string(kUpdateInstallFailed), tool,
                         "create file in " + dir + ": " + errnoText(errno)};
  }
  setStatus(updateDownloading, 0.0);
  fetchLimits limits;
  limits.MaxBytes = kMaxToolBytes;
  const fetchOutcome got =
      fetchToFD(url, into.fd, limits, [](std::int64_t received, std::int64_t total) {
        if (total <= 0) return;
        const double pct =
            std::round(1000.0 * static_cast<double>(received) / static_cast<double>(total)) / 10.0;
        std::lock_guard lk(st().mu);
        st().update.Progress = std::min(100.0, pct);
      });
  if (!got.Error.empty()) return updateFailure{std::string(kUpdateFetchFailed), tool, got.Error};
  if (got.SHA256 != sum) return updateFailure{std::string(kUpdateChecksumMismatch), tool, ""};
  return std::nullopt;
}

// The launcher of an unpacked zipimport release: runs the release's own __main__.py
// from its folder, as the Python interpreter runs the archive itself.
constexpr std::string_view kLauncher =
    "#!/usr/bin/env python3\n"
    "import os, runpy, sys\n"
    "here = os.path.dirname(os.path.realpath(__file__))\n"
    "sys.path.insert(0, here)\n"
    "runpy.run_path(os.path.join(here, '__main__.py'), run_name='__main__')\n";

bool isZipimportAsset(std::string_view asset) { return asset == "yt-dlp"; }

// Downloads a verified, runnable copy of `asset` into the managed folder and records
// it. The copy's final name holds its version and checksum and is never reused.
//
// The zipimport release is unpacked into a folder of its own and compiled once: run
// straight from the archive, Python compiles every module again at each start (about
// 1 s here, against 0.35 s unpacked), and every job and probe starts yt-dlp.
std::optional<updateFailure> installYTDLP(const std::string& dir, const std::string& base,
                                          const std::string& asset, const std::string& sum) {
  const std::string tool = "yt-dlp";
  auto failed = [&](std::string_view key, std::string detail = "") {
    return updateFailure{std::string(key), tool, std::move(detail)};
  };
  tempFile tmp(dir);
  if (auto failure = downloadVerified(tmp, dir, base + "/" + asset, sum, tool)) return failure;
  setStatus(updateInstalling);
  if (::fsync(tmp.fd) != 0) return failed(kUpdateInstallFailed, errnoText(errno));

  std::string program;  // to run, below the final entry
  std::string staged;   // the entry to rename into place
  tempFolder unpacked(dir);
  if (isZipimportAsset(asset)) {
    if (unpacked.path.empty()) return failed(kUpdateInstallFailed, errnoText(errno));
    ::lseek(tmp.fd, 0, SEEK_SET);
    if (!extractArchive(tmp.fd, unpacked.path, kMaxToolBytes).empty() ||
        !isRegularFile(joinPath(unpacked.path, "__main__.py"))) {
      return failed(kUpdateNotAProgram);
    }
    runForOutput("python3", {"-m", "compileall", "-q", unpacked.path});  // only speeds up starts
    const std::string launcher = joinPath(unpacked.path, "yt-dlp");
    if (std::string err = writeFileAtomic(launcher, std::string(kLauncher)); !err.empty()) {
      return failed(kUpdateInstallFailed, err);
    }
    if (::chmod(launcher.c_str(), 0755) != 0) return failed(kUpdateInstallFailed, errnoText(errno));
    if (::chmod(unpacked.path.c_str(), 0755) != 0)
      return failed(kUpdateInstallFailed, errnoText(errno));
    program = launcher;
    staged = unpacked.path;
  } else {
    if (::fchmod(tmp.fd, 0755) != 0) return failed(kUpdateInstallFailed, errnoText(errno));
    program = tmp.path;
    staged = tmp.path;
  }
  tmp.closeFD();  // a file open for writing cannot be run
  auto out = runForOutput(program, {"--version"});
  const std::string version = out ? versionFromOutput("yt-dlp", *out) : "";
  if (version.empty()) return failed(kUpdateNotAProgram);
  const std::string file = "yt-dlp-" + version + "-" + shortSum(sum);
  const std::string dest = joinPath(dir, file);
  if (::rename(staged.c_str(), dest.c_str()) != 0) {
    return failed(kUpdateInstallFailed, "rename: " + errnoText(errno));
  }
  const std::string relProgram = isZipimportAsset(asset) ? file + "/yt-dlp" : file;
  if (isZipimportAsset(asset))
    unpacked.keep = true;
  else
    tmp.keep = true;
  state& s = st();
  std::lock_guard lk(s.mu);
  auto previous = s.ytdlpPrevious;
  auto current = s.ytdlpCurrent;
  if (current) s.ytdlpPrevious = current;
  s.ytdlpCurrent = managedRecord{file, relProgram, sum, version, asset};
  if (std::string err = saveStateLocked(s, dir); !err.empty()) {
    s.ytdlpCurrent = current;
    s.ytdlpPrevious = previous;
    std::error_code ec;
    std::filesystem::remove_all(dest, ec);
    return failed(kUpdateInstallFailed, err);
  }
  switchChoiceLocked(s, std::make_shared<const ytdlpChoice>(
                            ytdlpChoice{joinPath(dir, relProgram), version, true}));
  return std::nullopt;
}

std::optional<updateFailure> installDeno(const std::string& dir) {
  const std::string tool = "deno";
  const std::string asset = defaultDenoAsset();
  if (asset.empty())
    return updateFailure{std::string(kUpdateChecksumMissing), tool, "deno (" + machine() + ")"};
  const std::string base = envOr("QUORVEL_DENO_RELEASES", kDefaultDenoReleases);
  if (std::string bad = checkReleaseSource(base); !bad.empty()) {
    return updateFailure{std::string(kUpdateFetchFailed), tool, bad};
  }
  std::string sumText;
  fetchOutcome sums = fetchText(base + "/" + asset + ".sha256sum", kMaxChecksumListBytes, sumText);
  if (!sums.Error.empty()) return updateFailure{std::string(kUpdateFetchFailed), tool, sums.Error};
  auto sum = firstChecksum(sumText);
  if (!sum) return updateFailure{std::string(kUpdateChecksumMissing), tool, asset};
  tempFile archive(dir);
  if (auto failure = downloadVerified(archive, dir, base + "/" + asset, *sum, tool)) return failure;
  setStatus(updateInstalling);
  tempFile program(dir);
  if (program.fd < 0)
    return updateFailure{std::string(kUpdateInstallFailed), tool, errnoText(errno)};
  ::lseek(archive.fd, 0, SEEK_SET);
  if (std::string err = extractArchiveMember(archive.fd, "deno", program.fd, kMaxToolBytes);
      !err.empty()) {
    return updateFailure{std::string(kUpdateInstallFailed), tool, err};
  }
  if (::fsync(program.fd) != 0 || ::fchmod(program.fd, 0755) != 0) {
    return updateFailure{std::string(kUpdateInstallFailed), tool, errnoText(errno)};
  }
  program.closeFD();
  auto out = runForOutput(program.path, {"--version"});
  const std::string version = out ? versionFromOutput("deno", *out) : "";
  if (version.empty()) return updateFailure{std::string(kUpdateNotAProgram), tool, ""};
  const std::string file = "deno-" + version + "-" + shortSum(*sum);
  const std::string dest = joinPath(dir, file);
  if (::rename(program.path.c_str(), dest.c_str()) != 0) {
    return updateFailure{std::string(kUpdateInstallFailed), tool, "rename: " + errnoText(errno)};
  }
  program.keep = true;
  state& s = st();
  std::lock_guard lk(s.mu);
  auto before = s.deno;
  s.deno = managedRecord{file, file, *sum, version, asset};
  if (std::string err = saveStateLocked(s, dir); !err.empty()) {
    s.deno = before;
    ::unlink(dest.c_str());
    return updateFailure{std::string(kUpdateInstallFailed), tool, err};
  }
  s.denoVersion = version;
  return std::nullopt;
}

// Removes managed copies that are neither current nor previous nor used by a run.
void removeStaleCopies(const std::string& dir) {
  state& s = st();
  std::vector<std::string> keep;
  {
    std::lock_guard lk(s.mu);
    for (const auto* r : {&s.ytdlpCurrent, &s.ytdlpPrevious, &s.deno}) {
      if (*r) keep.push_back((*r)->File);
    }
    for (const auto& w : s.retired) {
      if (auto held = w.lock(); held && held->Managed) {
        if (!held->Program.starts_with(dir + "/")) continue;
        std::string rel = held->Program.substr(dir.size() + 1);
        keep.push_back(rel.substr(0, rel.find('/')));
      }
    }
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Copies no longer needed, and what an interrupted update left behind.
    const bool copy = name.starts_with("yt-dlp-") || name.starts_with("deno-") ||
                      name.starts_with(".download-") || name.starts_with(".unpack-");
    if (!copy || std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    std::error_code ec;
    std::filesystem::remove_all(joinPath(dir, name), ec);
  }
  ::closedir(d);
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
  const std::string dir = managedToolsDir();
  if (dir.empty()) {
    finishUpdate(
        updateFailure{std::string(kUpdateInstallFailed), "yt-dlp", "the cache folder is unknown"});
    return;
  }
  if (std::string err = ensureDir(dir); !err.empty()) {
    finishUpdate(updateFailure{std::string(kUpdateInstallFailed), "yt-dlp", err});
    return;
  }
  std::optional<updateFailure> failure;
  const std::string base = envOr("QUORVEL_YTDLP_RELEASES", kDefaultYTDLPReleases);
  std::string asset = envOr("QUORVEL_YTDLP_ASSET", "");
  if (asset.empty()) asset = defaultYTDLPAsset();
  if (std::string bad = checkReleaseSource(base); !bad.empty()) {
    failure = updateFailure{std::string(kUpdateFetchFailed), "yt-dlp", bad};
  } else {
    std::string list;
    fetchOutcome sums = fetchText(base + "/SHA2-256SUMS", kMaxChecksumListBytes, list);
    std::optional<std::string> sum;
    if (!sums.Error.empty()) {
      failure = updateFailure{std::string(kUpdateFetchFailed), "yt-dlp", sums.Error};
    } else if (!(sum = checksumFromList(list, asset))) {
      failure = updateFailure{std::string(kUpdateChecksumMissing), "yt-dlp", asset};
    } else {
      std::string installed;
      {
        std::lock_guard lk(st().mu);
        if (st().ytdlpCurrent) installed = st().ytdlpCurrent->SHA256;
        st().update.YTDLPAvailable = installed != *sum;
      }
      if (installed != *sum && installYTDLPCopy) {
        failure = installYTDLP(dir, base, asset, *sum);
        if (!failure) {
          std::lock_guard lk(st().mu);
          st().update.YTDLPAvailable = false;
        }
      }
    }
  }
  // A yt-dlp installed above stays installed whatever happens to Deno.
  if (installDenoCopy && currentDeno().empty()) {
    if (auto denoFailure = installDeno(dir); denoFailure && !failure) failure = denoFailure;
  }
  removeStaleCopies(dir);
  // The versions shown are those of what runs now, before the update reports its end.
  const std::string deno = currentDeno();
  const std::string denoVersion = deno.empty() ? "" : toolVersion("deno", deno);
  {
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
