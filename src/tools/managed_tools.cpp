// Which yt-dlp and Deno run: the record of the managed copies and the choice made from
// it at start-up, and the versions every tool shows.
#include "tools/managed_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <tuple>

#include "base/c_locale.h"
#include "base/config.h"
#include "base/fd_io.h"
#include "base/instance.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/strings.h"
#include "proc/process.h"
#include "tools/embedded_tools.h"
#include "tools/managed_tools_state.h"
#include "tools/update_steps.h"

namespace quorvel {

namespace managed_internal {

// The object is never destroyed, so a thread still running while the process exits can go on using
// it. Its first creation is thread-safe, as for any function-local static.
state& st() {
  static state* s = new state();  // lives until the process ends
  return *s;
}

namespace {

// Fields that are missing or not strings become "", and only the file and program names can reject
// a record. "yt-dlp-V-S" with program "yt-dlp-V-S/yt-dlp" is accepted; "../x" fails on the slash
// and ".lock" on the leading dot.
std::optional<managedRecord> recordFrom(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  managedRecord r;
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.File = text("file");
  r.Program = text("program");
  // Without a program of its own, the entry is a single file that is itself the program.
  if (r.Program.empty()) r.Program = r.File;
  r.SHA256 = text("sha256");
  r.Version = text("version");
  r.Asset = text("asset");
  // A name that could leave the folder is never trusted.
  if (r.File.empty() || r.File.find('/') != std::string::npos || r.File[0] == '.' ||
      (r.Program != r.File && r.Program != r.File + "/yt-dlp")) {
    return std::nullopt;
  }
  return r;
}

nlohmann::json recordJSON(const std::optional<managedRecord>& r) {
  // An absent record is written as JSON null, which recordFrom reads back as absent because it is
  // not an object.
  if (!r) return nullptr;
  return {{"file", r->File},
          {"program", r->Program},
          {"sha256", r->SHA256},
          {"version", r->Version},
          {"asset", r->Asset}};
}

std::string statePath(const std::string& dir) { return joinPath(dir, "state.json"); }

bool isExecutableFile(const std::string& path) {
  struct stat sb {};
  // The regular-file test matters because access() with X_OK also succeeds on a directory that may
  // be searched.
  return ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// This instance's in-use file, inside the managed folder's "in-use".
std::string usesFileName() {
  const std::string name = instanceName();
  // The prefix keeps an instance that is itself called "default" apart from the unnamed one: its
  // file is "named-default".
  return name.empty() ? "default" : "named-" + name;
}

// The top entry of a managed program's path ("yt-dlp-V-S" of ".../yt-dlp-V-S/yt-dlp"),
// "" for a program outside `dir`.
std::string entryOf(const std::string& dir, const std::string& program) {
  // The slash is part of the prefix, so a sibling folder such as "managed2" does not pass for
  // "managed".
  if (!program.starts_with(dir + "/")) return "";
  const std::string rel = program.substr(dir.size() + 1);
  return rel.substr(0, rel.find('/'));
}

// Empty lines are skipped and a last line without a line break still counts: "a\n\nb" gives "a"
// and "b".
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (std::string_view line = text.substr(0, nl); !line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

// A file's stamp; the default (size -1) when there is none.
fileStamp stampOf(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return {};
  // Device and inode reveal a file replaced by another of the same size, and size and nanosecond
  // time reveal one rewritten in place. 5 s and 7 ns become 5000000007.
  return {sb.st_dev, sb.st_ino, sb.st_size,
          static_cast<long long>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec};
}

folderLock::folderLock(const std::string& dir) {
  const std::string path = joinPath(dir, ".lock");
  // O_NONBLOCK keeps the open from hanging if the name is a FIFO, and O_NOFOLLOW refuses a
  // symbolic link in the last part of the path.
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
  // flock needs no write access, so a user who may only read the lock file can still take the
  // lock.
  if (fd_ < 0) fd_ = ::open(path.c_str(), O_RDONLY | kFlags);
  if (fd_ < 0) {
    error_ = "open " + path + ": " + errnoText(errno);
    return;
  }
  // Waits as long as another holder keeps the lock; a signal only restarts the wait. On any other
  // error the descriptor is closed and set to -1, so the destructor does not close it again.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    error_ = "lock " + path + ": " + errnoText(errno);
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

folderLock::~folderLock() {
  if (fd_ >= 0) ::close(fd_);  // gives the lock back
}

// True only when a JSON object was read. A missing file clears the three records, while another
// open error or unparsable text leaves them as they were. The caller holds the state's mutex.
bool loadStateLocked(state& s, const std::string& dir) {
  const std::string path = statePath(dir);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      // No record (yet, or any more): no managed copy is known.
      s.ytdlpCurrent = s.ytdlpPrevious = s.deno = std::nullopt;
      s.stamp = fileStamp{};
    }
    return false;
  }
  struct stat sb {};
  fileStamp stamp;
  // The stamp comes from the open descriptor, not the path, so it belongs to the file whose text
  // is read below even if the path is replaced meanwhile.
  if (::fstat(fd, &sb) == 0) {
    stamp = {sb.st_dev, sb.st_ino, sb.st_size,
             static_cast<long long>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec};
  }
  const std::string text = readAll(fd);
  ::close(fd);
  // With exceptions turned off, bad text gives a discarded value, which fails the object test
  // below.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  s.stamp = stamp;  // an unreadable record is read again only once it has changed
  if (!doc.is_object()) return false;
  // A missing or rejected entry empties only its own slot; the others are still taken from the
  // document.
  auto part = [&](const char* tool, const char* which) -> std::optional<managedRecord> {
    auto t = doc.find(tool);
    if (t == doc.end() || !t->is_object()) return std::nullopt;
    auto w = t->find(which);
    return w == t->end() ? std::nullopt : recordFrom(*w);
  };
  s.ytdlpCurrent = part("yt-dlp", "current");
  s.ytdlpPrevious = part("yt-dlp", "previous");
  s.deno = part("deno", "current");
  return true;
}

// Saves the record of the managed copies (lock held by the caller).
std::string saveStateLocked(state& s, const std::string& dir) {
  nlohmann::json doc = {
      {"yt-dlp",
       {{"current", recordJSON(s.ytdlpCurrent)}, {"previous", recordJSON(s.ytdlpPrevious)}}},
      {"deno", {{"current", recordJSON(s.deno)}}}};
  std::string err = writeFileAtomic(statePath(dir), doc.dump(2) + "\n");
  // Remembering the stamp of our own save keeps followRecord from treating it as another
  // instance's change and reading it back.
  if (err.empty()) s.stamp = stampOf(statePath(dir));
  return err;
}

// Lists the folder entries this instance still needs: the current choice, replaced choices that a
// run still holds, the recorded Deno and the pinned names. Other instances read the list through
// entriesInUseElsewhere. The set removes duplicates.
void writeUsesLocked(state& s, const std::string& dir) {
  std::set<std::string> names;
  auto add = [&](const std::shared_ptr<const ytdlpChoice>& c) {
    if (!c || !c->Managed) return;
    if (std::string entry = entryOf(dir, c->Program); !entry.empty()) names.insert(entry);
  };
  add(s.ytdlp);
  std::erase_if(s.retired, [](const auto& w) { return w.expired(); });
  // The last holder may let go after the expiry check above; lock() then gives null, which `add`
  // passes over.
  for (const auto& w : s.retired) add(w.lock());
  if (s.deno) names.insert(s.deno->File);
  names.insert(s.pinned.begin(), s.pinned.end());
  if (s.usesFD < 0) {
    if (names.empty()) return;  // nothing of the folder in use: no file needed
    const std::string folder = joinPath(dir, "in-use");
    if (!ensureDir(folder).empty()) return;
    const std::string path = joinPath(folder, usesFileName());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    // The lock is the sign of life: it is held as long as usesFD stays open, and the kernel drops
    // it when the process ends, even after a crash. If another process holds it, nothing is
    // recorded on this call.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return;
    }
    s.usesFD = fd;
  }
  std::string text;
  for (const std::string& n : names) text += n + "\n";
  // The file is rewritten in place because the lock belongs to this open file. Replacing it by a
  // rename would leave the new file unlocked, and other instances would take it for abandoned.
  if (::ftruncate(s.usesFD, 0) != 0 ||
      ::pwrite(s.usesFD, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    logLine("Warning: could not record the managed tools in use: " + errnoText(errno));
  }
}

// Tries each in-use file's lock: success means its owner has ended and the file is removed,
// failure means its names count. flock belongs to the open file, not the process, so a file this
// process holds through usesFD is reported too. The result may contain duplicates.
std::vector<std::string> entriesInUseElsewhere(const std::string& dir) {
  std::vector<std::string> out;
  const std::string folder = joinPath(dir, "in-use");
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = joinPath(folder, name);
    // Read only: the file of an instance run by another user counts all the same.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct stat sb {};
    // Only regular files are considered; a folder or FIFO placed here is neither read nor removed.
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
      ::close(fd);
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Nobody holds it: its instance has ended.
      ::unlink(path.c_str());
    } else {
      for (std::string& entry : linesOf(readAll(fd))) out.push_back(std::move(entry));
    }
    ::close(fd);
  }
  ::closedir(d);
  return out;
}

// Null means there is no record or its program is no longer an executable file, which lets the
// caller try the next candidate.
std::shared_ptr<const ytdlpChoice> choiceFor(const std::string& dir,
                                             const std::optional<managedRecord>& r) {
  if (!r) return nullptr;
  const std::string path = joinPath(dir, r->Program);
  if (!isExecutableFile(path)) return nullptr;
  return std::make_shared<const ytdlpChoice>(ytdlpChoice{path, r->Version, true});
}

// Builds a new object on each call, so two system choices never compare equal as pointers. It
// reads the version from the state, so the caller holds the mutex.
std::shared_ptr<const ytdlpChoice> systemChoice(const state& s) {
  return std::make_shared<const ytdlpChoice>(ytdlpChoice{ytdlpPath(), s.systemYTDLPVersion, false});
}

// Makes `next` the choice of new runs; the one it replaces stays in use while held.
void switchChoiceLocked(state& s, std::shared_ptr<const ytdlpChoice> next) {
  if (s.ytdlp == next) return;
  // `retired` only watches the old choice and does not keep it alive. The expired entries are
  // swept after the assignment, since until then `s.ytdlp` itself still owns the old choice; one
  // that no run holds is dropped at once.
  if (s.ytdlp) s.retired.push_back(s.ytdlp);
  s.ytdlp = std::move(next);
  std::erase_if(s.retired, [](const auto& w) { return w.expired(); });
}

// Tries the current copy, then the previous one, then `fallback`. If the current file was deleted
// but the previous still runs, the previous is chosen. Returning the existing pointer for an
// unchanged program makes switchChoiceLocked do nothing.
std::shared_ptr<const ytdlpChoice> recordedChoiceLocked(
    state& s, const std::string& dir, std::shared_ptr<const ytdlpChoice> fallback) {
  auto chosen = choiceFor(dir, s.ytdlpCurrent);
  if (!chosen) chosen = choiceFor(dir, s.ytdlpPrevious);
  if (!chosen) return fallback;
  // The same program keeps the record it had.
  if (s.ytdlp && s.ytdlp->Program == chosen->Program) return s.ytdlp;
  return chosen;
}

void applyRecordLocked(state& s, const std::string& dir) {
  // Copied before loading overwrites it, for the comparison at the end.
  const std::optional<managedRecord> denoBefore = s.deno;
  loadStateLocked(s, dir);
  // The null fallback tells "no recorded copy is there" apart from a real choice. Only a managed
  // choice is then replaced; a system choice already in place stays the same object.
  if (auto chosen = recordedChoiceLocked(s, dir, nullptr)) {
    switchChoiceLocked(s, std::move(chosen));
  } else if (s.ytdlp && s.ytdlp->Managed) {
    switchChoiceLocked(s, systemChoice(s));  // the record names no copy that is there
  }
  // The recorded version is taken only for a newly named Deno file, so an unchanged copy keeps the
  // version already known.
  if (s.deno && (!denoBefore || denoBefore->File != s.deno->File)) s.denoVersion = s.deno->Version;
}

namespace {

// Follows a record that another instance has changed since it was read here: its new
// copies run from now on, and this instance's in-use file says so. Quick when nothing
// changed (one look at the record's stamp).
void followRecord() {
  const std::string dir = managedToolsDir();
  if (dir.empty()) return;
  state& s = st();
  // The file is looked at before the mutex is taken, so a slow disk does not hold up other
  // threads.
  const fileStamp now = stampOf(statePath(dir));
  {
    std::lock_guard lk(s.mu);
    if (s.stamp == now) return;
  }
  // The folder lock is taken before the mutex, as in initManagedTools; keep this order, since the
  // opposite one could deadlock. The mutex was released above because waiting for another instance
  // may take long. Holding the folder lock over both steps means no other holder can act between
  // our reading the record and our listing its copies as in use.
  folderLock held(dir);
  std::lock_guard lk(s.mu);
  applyRecordLocked(s, dir);
  writeUsesLocked(s, dir);
}

}  // namespace

}  // namespace managed_internal

using namespace managed_internal;

std::string managedToolsDir() {
  std::string tools, err;
  // With no cache folder the result is "", and followRecord and initManagedTools then skip the
  // record altogether.
  if (!embeddedToolsCacheDir(tools, err)) return "";
  return joinPath(tools, "managed");
}

std::shared_ptr<const ytdlpChoice> currentYTDLP() {
  // Must come before the lock below, because followRecord takes the same mutex itself.
  followRecord();
  std::lock_guard lk(st().mu);
  // Covers a call made before initManagedTools has set a choice.
  if (!st().ytdlp) return systemChoice(st());
  return st().ytdlp;
}

// Returns the path and version of the deno on PATH, both empty when there is none. The version is
// remembered for that path and stamp, so the program runs again only after the file or the path
// has changed.
std::pair<std::string, std::string> managed_internal::pathDeno() {
  const std::string path = findOnPath("deno");
  if (path.empty()) return {};
  const fileStamp now = stampOf(path);
  state& s = st();
  {
    std::lock_guard lk(s.mu);
    if (s.pathDeno == path && s.pathDenoStamp == now) return {path, s.pathDenoVersion};
  }
  // Runs without the mutex, so a slow program does not block the others. Two threads may both get
  // here; each stores its own finding and the later one stays.
  auto out = update_internal::runForOutput(path, {"--version"});
  std::string version = out ? versionFromOutput("deno", *out) : "";
  std::lock_guard lk(s.mu);
  s.pathDeno = path;
  s.pathDenoStamp = now;
  // An empty version is remembered too, so a deno that gives no readable version is not started on
  // every call.
  s.pathDenoVersion = version;
  return {path, version};
}

namespace {

// Takes the mutex itself, so callers must not hold it. A recorded copy that has been deleted or
// lost its execute permission gives "", and the callers then turn to PATH.
std::string managedDeno() {
  std::lock_guard lk(st().mu);
  if (st().deno) {
    const std::string path = joinPath(managedToolsDir(), st().deno->File);
    if (isExecutableFile(path)) return path;
  }
  return "";
}

}  // namespace

std::string currentDeno() {
  followRecord();
  if (std::string managed = managedDeno(); !managed.empty()) return managed;
  // yt-dlp passes over an older Deno, and YouTube downloads then fail: one that names an
  // older version does not count (the update installs a copy of its own). One that names
  // none is given to yt-dlp all the same.
  auto [path, version] = pathDeno();
  // A deno naming 2.2.0 gives "", one naming 2.3.0 gives its path, and so does one whose version
  // is unknown.
  return version.empty() || denoVersionUsable(version) ? path : "";
}

bool denoCopyWanted() {
  followRecord();
  // An unknown version gets no exception here, unlike in currentDeno. With a managed copy present
  // the right-hand side is not evaluated, so the deno on PATH is not run.
  return managedDeno().empty() && !denoVersionUsable(pathDeno().second);
}

toolsNotes currentToolsNotes() {
  toolsNotes n;
  // The comma operator brings the record up to date before the managed copy is looked up.
  const std::string managed = (followRecord(), managedDeno());
  // Looked up even when a managed copy runs, because the notes report the deno on PATH in any
  // case.
  auto [path, version] = pathDeno();
  n.PathDeno = path;
  n.PathDenoVersion = version;
  n.Deno = !managed.empty()                                                   ? "managed"
           : !path.empty() && (version.empty() || denoVersionUsable(version)) ? "path"
                                                                              : "";
  // Locked only now, since the helpers called above lock the same mutex.
  std::lock_guard lk(st().mu);
  n.PinnedTag = st().pinnedTag;
  n.PinnedRuntime = st().pinnedRuntime;
  n.CookieDesktop = st().cookieDesktop;
  n.CookieMissing = st().cookieMissing;
  return n;
}

autoUpdateMode loadAutoUpdateMode() {
  // Case does not matter: "OFF" is read as "off".
  const std::string v = lowerOr(envOr("TOOLS_AUTO_UPDATE", ""), "auto");
  if (v == "auto") return autoUpdateMode::automatic;
  if (v == "notify") return autoUpdateMode::notify;
  if (v == "off") return autoUpdateMode::off;
  logLine("Warning: invalid TOOLS_AUTO_UPDATE " + quoteQ(v) + ", using auto");
  return autoUpdateMode::automatic;
}

void initManagedTools() {
  const std::string dir = managedToolsDir();
  state& s = st();
  // An absent record has the default stamp, so a first start neither waits for the folder lock nor
  // creates its file.
  if (!dir.empty() && stampOf(statePath(dir)) != fileStamp{}) {
    folderLock held(dir);
    std::lock_guard lk(s.mu);
    loadStateLocked(s, dir);
    // The newest managed copy that is still there runs; else the embedded or system one.
    s.ytdlp = recordedChoiceLocked(s, dir, systemChoice(s));
    // Done under the same folder lock as the reading, so the chosen copy is listed before another
    // holder of the lock can act on the folder.
    writeUsesLocked(s, dir);
    return;
  }
  std::lock_guard lk(s.mu);
  s.ytdlp = systemChoice(s);
  // stampOf gives this same value for a missing file, so followRecord returns early until some
  // instance writes a record.
  s.stamp = fileStamp{};  // no record yet
}

std::vector<toolInfo> toolVersions() {
  state& s = st();
  // Both choices are fetched before the mutex is taken, because these calls lock it themselves.
  // Holding `y` also keeps its record alive while the list is built.
  std::shared_ptr<const ytdlpChoice> y = currentYTDLP();
  const std::string deno = currentDeno();
  std::lock_guard lk(s.mu);
  auto opt = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional(v); };
  // An absolute path is checked as it stands; a bare name is searched on PATH. Either gives
  // nullopt when no program is found.
  auto resolved = [](const std::string& program) -> std::optional<std::string> {
    if (program.starts_with('/'))
      return isExecutableFile(program) ? std::optional(program) : std::nullopt;
    std::string p = findOnPath(program);
    return p.empty() ? std::nullopt : std::optional(p);
  };
  auto sourceOf = [](const std::string& program,
                     const std::optional<std::string>& path) -> std::optional<std::string> {
    if (!path) return std::nullopt;
    // Judged by the form of the configured program: an absolute path counts as embedded, a bare
    // name as system.
    return program.starts_with('/') ? "embedded" : "system";
  };
  std::vector<toolInfo> out;
  {
    toolInfo t{"yt-dlp", opt(y->Version), std::nullopt, resolved(y->Program), std::nullopt};
    t.Source = y->Managed ? std::optional<std::string>("managed") : sourceOf(y->Program, t.Path);
    // A version remembered from earlier is not shown for a program that can no longer be found.
    if (!t.Path) t.Version = std::nullopt;
    if (t.Version) t.ReleaseDate = opt(releaseDateOfVersion(*t.Version));
    out.push_back(std::move(t));
  }
  for (auto [name, program, version] : {std::tuple{"ffmpeg", ffmpegPath(), s.ffmpegVersion},
                                        std::tuple{"ffprobe", ffprobePath(), s.ffprobeVersion}}) {
    toolInfo t{name, opt(version), std::nullopt, resolved(program), std::nullopt};
    t.Source = sourceOf(program, t.Path);
    if (!t.Path) t.Version = std::nullopt;
    out.push_back(std::move(t));
  }
  {
    toolInfo t{"deno", opt(s.denoVersion), std::nullopt, opt(deno), std::nullopt};
    if (t.Path) {
      // The source is decided by comparing paths, as a recorded managed copy may be unusable and
      // currentDeno may have returned the one on PATH instead.
      t.Source = s.deno && deno == joinPath(managedToolsDir(), s.deno->File) ? "managed" : "system";
    } else {
      t.Version = std::nullopt;
    }
    out.push_back(std::move(t));
  }
  return out;
}

updateStatus currentUpdateStatus() {
  std::lock_guard lk(st().mu);
  // The returned copy is made before the lock is released, so the caller gets one consistent
  // status even while an update is changing it.
  return st().update;
}

}  // namespace quorvel
