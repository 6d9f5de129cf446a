// The steps that install a tool: run a program and prove its version, download and
// verify a release, unpack it and place it beside the copies of other instances, take
// back the previous copy, install Deno, and remove what nobody uses any more.
#include "tools/update_steps.h"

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
#include "tools/release_signature.h"

namespace quorvel::update_internal {

using namespace managed_internal;

namespace {

constexpr std::string_view kDefaultDenoReleases =
    "https://github.com/denoland/deno/releases/latest/download";
constexpr std::int64_t kMaxToolBytes = 512ll << 20;
constexpr std::chrono::seconds kRunTimeLimit{60};

bool isRegularFile(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

std::string defaultDenoAsset() {
  const std::string m = machine();
  if (m == "x86_64") return "deno-x86_64-unknown-linux-gnu.zip";
  if (m == "aarch64") return "deno-aarch64-unknown-linux-gnu.zip";
  return "";
}

}  // namespace

collectedRun runWithin(processSpec spec, const updateClock& clock) {
  std::stop_source stop;
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread timer;
  const auto limit = clock.left(kRunTimeLimit);
  try {
    timer = std::thread([&] {
      std::unique_lock lk(m);
      if (!cv.wait_for(lk, limit, [&] { return finished; })) stop.request_stop();
    });
  } catch (const std::system_error& e) {
    collectedRun none;
    none.Failure = errorCodeText(e.code());
    return none;
  }
  collectedRun run = runCollect(std::move(spec), stop.get_token());
  {
    std::lock_guard lk(m);
    finished = true;
  }
  cv.notify_all();
  timer.join();
  return run;
}

// The standard output of `program args...`, or nullopt when it did not answer with
// status 0 within a minute (or the time the update has left).
std::optional<std::string> runForOutput(const std::string& program, std::vector<std::string> args,
                                        const updateClock& clock) {
  processSpec spec;
  spec.Program = program;
  spec.Args = std::move(args);
  spec.Stdout = childStream::pipe;
  collectedRun run = runWithin(std::move(spec), clock);
  if (!run.Failure.empty()) return std::nullopt;
  return run.Stdout;
}

std::optional<std::string> runForOutput(const std::string& program, std::vector<std::string> args) {
  return runForOutput(program, std::move(args), updateClock::starting(kRunTimeLimit));
}

std::string machine() {
  struct utsname u {};
  return ::uname(&u) == 0 ? u.machine : "";
}

void setStatus(const char* status, std::optional<double> progress) {
  std::lock_guard lk(st().mu);
  st().update.Status = status;
  st().update.Progress = progress;
}

updateFailure failed(std::string_view key, const std::string& tool, std::string detail) {
  return {std::string(key), tool, std::move(detail)};
}

updateFailure timedOut(const std::string& tool, const updateClock& clock) {
  return failed(kUpdateTimedOut, tool, std::to_string(clock.limit.count()));
}

// A step that writes into the managed folder failed with the system's `err`.
updateFailure writeFailed(const std::string& tool, const std::string& dir, int err,
                          std::string detail) {
  if (err == ENOSPC || err == EDQUOT) return failed(kUpdateDiskFull, tool, dir);
  return failed(kUpdateInstallFailed, tool, std::move(detail));
}

// A download (or, with `unpacking`, the unpacking of a release) that failed.
updateFailure fetchFailed(const std::string& tool, const std::string& dir, const fetchOutcome& o,
                          const updateClock& clock, bool unpacking) {
  if (clock.expired()) return timedOut(tool, clock);
  switch (o.Cause) {
    case fetchCause::noSpace:
      return failed(kUpdateDiskFull, tool, dir);
    case fetchCause::unsafeEntry:
      return failed(kUpdateArchiveUnsafe, tool, o.Error);
    case fetchCause::tooLarge:
      if (unpacking)
        return failed(kUpdateArchiveTooLarge, tool, std::to_string(kMaxToolBytes >> 20) + " MB");
      break;
    default:
      if (unpacking) return failed(kUpdateArchiveInvalid, tool, o.Error);
      break;
  }
  return failed(kUpdateFetchFailed, tool, o.Error);
}

namespace {

// What the program printed instead of a version: its first line, shortened.
std::string shownOutput(std::string_view out) {
  std::string line(out.substr(0, out.find('\n')));
  if (line.size() > 80) line = line.substr(0, 80) + "...";
  return quoteQ(line);
}

// Proves that `program` runs and prints a version of `tool`: the version, or why not.
std::string provenVersion(const std::string& tool, const std::string& program,
                          const updateClock& clock, std::optional<updateFailure>& failure) {
  auto out = runForOutput(program, {"--version"}, clock);
  if (!out) {
    failure = clock.expired() ? timedOut(tool, clock) : failed(kUpdateNotAProgram, tool);
    return "";
  }
  std::string version = versionFromOutput(tool, *out);
  if (version.empty()) failure = failed(kUpdateBadVersion, tool, shownOutput(*out));
  return version;
}

// A temporary file in the managed folder that is removed unless kept. It is locked for
// as long as it exists here, so that no instance takes it for a leftover.
struct tempFile {
  std::string path;
  int fd = -1;
  int lockFD = -1;
  int err = 0;
  bool keep = false;
  explicit tempFile(const std::string& dir) {
    folderLock held(dir);
    std::string pattern = joinPath(dir, ".download-XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    err = errno;
    if (fd < 0) return;
    path = name.data();
    // A descriptor for reading holds the lock: one for writing would keep the file from
    // being run.
    lockFD = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (lockFD >= 0) ::flock(lockFD, LOCK_EX | LOCK_NB);
  }
  ~tempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
    if (lockFD >= 0) ::close(lockFD);
  }
  void closeFD() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string shortSum(const std::string& sha) { return sha.substr(0, 12); }

// A temporary folder in the managed folder that is removed unless kept, locked as a
// temporary file is.
struct tempFolder {
  std::string path;
  int lockFD = -1;
  int err = 0;
  bool keep = false;
  explicit tempFolder(const std::string& dir, std::string_view prefix = ".unpack-") {
    folderLock held(dir);
    std::string pattern = joinPath(dir, std::string(prefix) + "XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) {
      err = errno;
      return;
    }
    path = name.data();
    lockFD = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lockFD >= 0) ::flock(lockFD, LOCK_EX | LOCK_NB);
  }
  ~tempFolder() {
    if (!keep && !path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    if (lockFD >= 0) ::close(lockFD);
  }
};

// Moves `staged` into the managed folder as `name`, or, when an entry of that name is
// there already (kept by this or another instance), as `name-2`, `name-3`, ...: an
// entry is never replaced. The final entry name, or "" with `err` set.
std::string placeUnique(const std::string& dir, const std::string& staged, const std::string& name,
                        int& err) {
  for (int i = 1; i <= 100; ++i) {
    const std::string entry = i == 1 ? name : name + "-" + std::to_string(i);
    const std::string dest = joinPath(dir, entry);
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
      return entry;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace rename: look first (under the folder's lock,
      // so only an outside program could race with it).
      struct stat sb {};
      if (::lstat(dest.c_str(), &sb) == 0) continue;
      if (::rename(staged.c_str(), dest.c_str()) == 0) return entry;
    }
    if (errno != EEXIST) {
      err = errno;
      return "";
    }
  }
  err = EEXIST;
  return "";
}

// Downloads `url` into the temporary file `into` with the update's progress, and checks
// it against the release's checksum `sum`. A file whose checksum differs is never made
// executable, unpacked or run.
std::optional<updateFailure> downloadVerified(const tempFile& into, const std::string& dir,
                                              const std::string& url, const std::string& sum,
                                              const std::string& tool, const updateClock& clock) {
  if (into.fd < 0) {
    return writeFailed(tool, dir, into.err, "create file in " + dir + ": " + errnoText(into.err));
  }
  setStatus(updateDownloading, 0.0);
  fetchLimits limits;
  limits.MaxBytes = kMaxToolBytes;
  limits.Total = clock.leftSeconds(limits.Total);
  const fetchOutcome got =
      fetchToFD(url, into.fd, limits, [](std::int64_t received, std::int64_t total) {
        if (total <= 0) return;
        const double pct =
            std::round(1000.0 * static_cast<double>(received) / static_cast<double>(total)) / 10.0;
        std::lock_guard lk(st().mu);
        st().update.Progress = std::min(100.0, pct);
      });
  if (!got.Error.empty()) return fetchFailed(tool, dir, got, clock, false);
  if (got.SHA256 != sum) return failed(kUpdateChecksumMismatch, tool);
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

// Writes the launcher to `path`, a new file; 0 on success, else the system's error.
int writeLauncher(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return errno;
  int err = writeAll(fd, kLauncher) && ::fsync(fd) == 0 && ::fchmod(fd, 0755) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

// Takes back the copy of this very release that is kept as the previous one, once it
// has proved to run again. True when it is current now (`failure` may then be set by a
// failed save); false when there is none to take back and the release is downloaded.
bool takeBackPrevious(const std::string& dir, const std::string& sum, const updateClock& clock,
                      std::optional<updateFailure>& failure) {
  const std::string tool = "yt-dlp";
  state& s = st();
  std::shared_ptr<const ytdlpChoice> kept;
  std::string entry;
  {
    folderLock held(dir);
    std::lock_guard lk(s.mu);
    applyRecordLocked(s, dir);
    if (!s.ytdlpPrevious || s.ytdlpPrevious->SHA256 != sum) return false;
    kept = choiceFor(dir, s.ytdlpPrevious);
    if (!kept) return false;
    entry = s.ytdlpPrevious->File;
    // Named as in use meanwhile, so that no other instance removes it.
    s.pinned.push_back(entry);
    writeUsesLocked(s, dir);
  }
  setStatus(updateInstalling);
  std::optional<updateFailure> runFailure;
  const std::string version = provenVersion(tool, kept->Program, clock, runFailure);
  folderLock held(dir);
  std::lock_guard lk(s.mu);
  std::erase(s.pinned, entry);
  applyRecordLocked(s, dir);
  if (clock.expired()) {
    failure = timedOut(tool, clock);
    return true;
  }
  // A kept copy that no longer runs is replaced by a new download.
  if (version.empty()) return false;
  if (s.ytdlpCurrent && s.ytdlpCurrent->SHA256 == sum) return true;  // another instance did it
  if (!s.ytdlpPrevious || s.ytdlpPrevious->File != entry) return false;
  std::swap(s.ytdlpCurrent, s.ytdlpPrevious);
  if (std::string err = saveStateLocked(s, dir); !err.empty()) {
    std::swap(s.ytdlpCurrent, s.ytdlpPrevious);
    failure = writeFailed(tool, dir, errno, err);
    return true;
  }
  switchChoiceLocked(s, recordedChoiceLocked(s, dir, s.ytdlp));
  writeUsesLocked(s, dir);
  return true;
}

}  // namespace

bool notFound(const fetchOutcome& o) {
  return o.Error.starts_with("HTTP 404 ") || o.Error.starts_with("HTTP 410 ");
}

namespace {

// gpgv from Debian's package, else whichever is on PATH.
std::string gpgvProgram() {
  return ::access("/usr/bin/gpgv", X_OK) == 0 ? "/usr/bin/gpgv" : "gpgv";
}

int writeNewFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  int err = writeAll(fd, data) ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

std::optional<updateFailure> fetchSignedList(const std::string& dir, const std::string& base,
                                             std::string& list, const updateClock& clock) {
  const std::string tool = "yt-dlp";
  fetchOutcome got = fetchText(base + "/SHA2-256SUMS", kMaxChecksumListBytes, list,
                               clock.leftSeconds(kChecksumTimeLimit));
  if (!got.Error.empty()) return fetchFailed(tool, dir, got, clock, false);
  std::string signature;
  got = fetchText(base + "/SHA2-256SUMS.sig", kMaxChecksumListBytes, signature,
                  clock.leftSeconds(kChecksumTimeLimit));
  if (!got.Error.empty()) {
    if (notFound(got))
      return failed(kUpdateSignatureMissing, tool, "SHA2-256SUMS.sig: " + got.Error);
    return fetchFailed(tool, dir, got, clock, false);
  }
  if (signature.empty()) return failed(kUpdateSignatureMissing, tool, "SHA2-256SUMS.sig is empty");
  std::string keyErr;
  const std::optional<signingKey> key = ytdlpSigningKey(keyErr);
  if (!key) return failed(kUpdateSignatureUnchecked, tool, keyErr);

  tempFolder work(dir, ".verify-");
  if (work.path.empty()) return writeFailed(tool, dir, work.err, errnoText(work.err));
  const std::string keyring = joinPath(work.path, "signing-key.gpg");
  const std::string listPath = joinPath(work.path, "SHA2-256SUMS");
  const std::string sigPath = joinPath(work.path, "SHA2-256SUMS.sig");
  for (const auto& [path, data] :
       {std::pair<const std::string&, std::string_view>{keyring, key->Keyring},
        {listPath, list},
        {sigPath, signature}}) {
    if (int err = writeNewFile(path, data); err != 0) {
      return writeFailed(tool, dir, err, "write " + path + ": " + errnoText(err));
    }
  }
  processSpec spec;
  spec.Program = gpgvProgram();
  // Its own empty home: gpgv never reads the user's keyrings or options.
  spec.Args = {"--homedir", work.path, "--status-fd", "1",     "--keyring",
               keyring,     "--",      sigPath,       listPath};
  spec.Stdout = childStream::pipe;
  spec.Stderr = childStream::pipe;
  const collectedRun run = runWithin(std::move(spec), clock);
  if (clock.expired()) return timedOut(tool, clock);
  if (run.Stdout.empty() && !run.Exit.success() && run.Exit.Code != 1 && run.Exit.Code != 2) {
    // It never ran (gpgv is not installed), or it ended without a word.
    return failed(kUpdateSignatureUnchecked, tool, "gpgv: " + run.Failure);
  }
  const signatureCheck verdict = judgeSignature(run.Stdout, run.Exit.success(), key->Fingerprint);
  switch (verdict.Verdict) {
    case signatureVerdict::good:
      return std::nullopt;
    case signatureVerdict::missing:
      return failed(kUpdateSignatureMissing, tool, verdict.Detail);
    case signatureVerdict::bad:
      break;
  }
  logLine("Warning: the signature of " + base + "/SHA2-256SUMS is not valid: " + verdict.Detail);
  return failed(kUpdateSignatureBad, tool, verdict.Detail);
}

// Downloads a verified, runnable copy of `asset` into the managed folder and records
// it. The copy's entry is named by its version and checksum and never replaces another.
//
// The zipimport release is unpacked into a folder of its own and compiled once: run
// straight from the archive, Python compiles every module again at each start (about
// 1 s here, against 0.35 s unpacked), and every job and probe starts yt-dlp.
std::optional<updateFailure> installYTDLP(const std::string& dir, const std::string& base,
                                          const std::string& asset, const std::string& sum,
                                          const updateClock& clock) {
  const std::string tool = "yt-dlp";
  std::optional<updateFailure> failure;
  if (takeBackPrevious(dir, sum, clock, failure)) return failure;
  tempFile tmp(dir);
  if (auto f = downloadVerified(tmp, dir, base + "/" + asset, sum, tool, clock)) return f;
  setStatus(updateInstalling);
  if (::fsync(tmp.fd) != 0) return writeFailed(tool, dir, errno, "fsync: " + errnoText(errno));

  std::string program;  // to run, below the final entry
  std::string staged;   // the entry to move into place
  tempFolder unpacked(dir);
  if (isZipimportAsset(asset)) {
    if (unpacked.path.empty()) return writeFailed(tool, dir, unpacked.err, errnoText(unpacked.err));
    ::lseek(tmp.fd, 0, SEEK_SET);
    const fetchOutcome x =
        extractArchive(tmp.fd, unpacked.path, kMaxToolBytes, [&] { return clock.expired(); });
    if (!x.Error.empty()) return fetchFailed(tool, dir, x, clock, true);
    if (!isRegularFile(joinPath(unpacked.path, "__main__.py"))) {
      return failed(kUpdateArchiveInvalid, tool, "no __main__.py");
    }
    runForOutput("python3", {"-m", "compileall", "-q", unpacked.path}, clock);  // speeds up starts
    if (clock.expired()) return timedOut(tool, clock);
    const std::string launcher = joinPath(unpacked.path, "yt-dlp");
    if (int err = writeLauncher(launcher); err != 0) {
      return writeFailed(tool, dir, err, "write " + launcher + ": " + errnoText(err));
    }
    if (::chmod(unpacked.path.c_str(), 0755) != 0)
      return writeFailed(tool, dir, errno, errnoText(errno));
    program = launcher;
    staged = unpacked.path;
  } else {
    if (::fchmod(tmp.fd, 0755) != 0) return writeFailed(tool, dir, errno, errnoText(errno));
    program = tmp.path;
    staged = tmp.path;
  }
  tmp.closeFD();  // a file open for writing cannot be run
  const std::string version = provenVersion(tool, program, clock, failure);
  if (failure) return failure;
  if (clock.expired()) return timedOut(tool, clock);

  folderLock held(dir);
  if (!held.error().empty()) return failed(kUpdateInstallFailed, tool, held.error());
  state& s = st();
  std::lock_guard lk(s.mu);
  applyRecordLocked(s, dir);
  int err = 0;
  const std::string file = placeUnique(dir, staged, "yt-dlp-" + version + "-" + shortSum(sum), err);
  if (file.empty()) return writeFailed(tool, dir, err, "rename: " + errnoText(err));
  if (isZipimportAsset(asset))
    unpacked.keep = true;
  else
    tmp.keep = true;
  const std::string relProgram = isZipimportAsset(asset) ? file + "/yt-dlp" : file;
  auto previous = s.ytdlpPrevious;
  auto current = s.ytdlpCurrent;
  if (current) s.ytdlpPrevious = current;
  s.ytdlpCurrent = managedRecord{file, relProgram, sum, version, asset};
  if (std::string saveErr = saveStateLocked(s, dir); !saveErr.empty()) {
    const int saveErrno = errno;
    s.ytdlpCurrent = current;
    s.ytdlpPrevious = previous;
    std::error_code ec;
    std::filesystem::remove_all(joinPath(dir, file), ec);
    return writeFailed(tool, dir, saveErrno, saveErr);
  }
  switchChoiceLocked(s, std::make_shared<const ytdlpChoice>(
                            ytdlpChoice{joinPath(dir, relProgram), version, true}));
  writeUsesLocked(s, dir);
  return std::nullopt;
}

std::optional<updateFailure> installDeno(const std::string& dir, const updateClock& clock) {
  const std::string tool = "deno";
  const std::string asset = defaultDenoAsset();
  if (asset.empty()) return failed(kUpdateChecksumMissing, tool, "deno (" + machine() + ")");
  const std::string base = envOr("QUORVEL_DENO_RELEASES", kDefaultDenoReleases);
  if (std::string bad = checkReleaseSource(base); !bad.empty()) {
    return failed(kUpdateFetchFailed, tool, bad);
  }
  std::string sumText;
  fetchOutcome sums = fetchText(base + "/" + asset + ".sha256sum", kMaxChecksumListBytes, sumText,
                                clock.leftSeconds(kChecksumTimeLimit));
  if (!sums.Error.empty()) return fetchFailed(tool, dir, sums, clock, false);
  auto sum = denoChecksum(sumText, asset);
  if (!sum) return failed(kUpdateChecksumMissing, tool, asset);
  tempFile archive(dir);
  if (auto f = downloadVerified(archive, dir, base + "/" + asset, *sum, tool, clock)) return f;
  setStatus(updateInstalling);
  tempFile program(dir);
  if (program.fd < 0) return writeFailed(tool, dir, program.err, errnoText(program.err));
  ::lseek(archive.fd, 0, SEEK_SET);
  const fetchOutcome x = extractArchiveMember(archive.fd, "deno", program.fd, kMaxToolBytes,
                                              [&] { return clock.expired(); });
  if (!x.Error.empty()) return fetchFailed(tool, dir, x, clock, true);
  if (::fsync(program.fd) != 0 || ::fchmod(program.fd, 0755) != 0) {
    return writeFailed(tool, dir, errno, errnoText(errno));
  }
  program.closeFD();
  std::optional<updateFailure> failure;
  const std::string version = provenVersion(tool, program.path, clock, failure);
  if (failure) return failure;
  if (clock.expired()) return timedOut(tool, clock);

  folderLock held(dir);
  if (!held.error().empty()) return failed(kUpdateInstallFailed, tool, held.error());
  state& s = st();
  std::lock_guard lk(s.mu);
  applyRecordLocked(s, dir);
  // Another instance may have installed one meanwhile; that one stays.
  if (s.deno && ::access(joinPath(dir, s.deno->File).c_str(), X_OK) == 0) return std::nullopt;
  int err = 0;
  const std::string file =
      placeUnique(dir, program.path, "deno-" + version + "-" + shortSum(*sum), err);
  if (file.empty()) return writeFailed(tool, dir, err, "rename: " + errnoText(err));
  program.keep = true;
  auto before = s.deno;
  s.deno = managedRecord{file, file, *sum, version, asset};
  if (std::string saveErr = saveStateLocked(s, dir); !saveErr.empty()) {
    const int saveErrno = errno;
    s.deno = before;
    ::unlink(joinPath(dir, file).c_str());
    return writeFailed(tool, dir, saveErrno, saveErr);
  }
  s.denoVersion = version;
  writeUsesLocked(s, dir);
  return std::nullopt;
}

namespace {

// Whether nobody works with the temporary entry `path` (an update that was cut short
// left it): true once its lock could be taken here.
bool abandoned(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace

// Removes the managed copies that neither the record nor a running instance names, and
// what updates that were cut short left behind.
void removeStaleCopies(const std::string& dir) {
  folderLock held(dir);
  if (!held.error().empty()) return;  // without the lock, nothing is removed
  state& s = st();
  std::set<std::string> keep;
  {
    std::lock_guard lk(s.mu);
    applyRecordLocked(s, dir);
    writeUsesLocked(s, dir);
    for (const auto* r : {&s.ytdlpCurrent, &s.ytdlpPrevious, &s.deno}) {
      if (*r) keep.insert((*r)->File);
    }
  }
  for (std::string& entry : entriesInUseElsewhere(dir)) keep.insert(std::move(entry));
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    const std::string path = joinPath(dir, name);
    const bool copy = name.starts_with("yt-dlp-") || name.starts_with("deno-");
    const bool leftover = name.starts_with(".download-") || name.starts_with(".unpack-") ||
                          name.starts_with(".verify-");
    if (copy ? keep.contains(name) : !leftover || !abandoned(path)) continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ::closedir(d);
}

}  // namespace quorvel::update_internal
