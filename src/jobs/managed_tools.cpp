// Which yt-dlp and Deno run: the record of the managed copies and the choice made from
// it at start-up, and the versions every tool shows.
#include "jobs/managed_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "base/c_locale.h"
#include "base/config.h"
#include "base/fd_io.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/strings.h"
#include "base/tools.h"
#include "jobs/managed_tools_state.h"
#include "jobs/process.h"
#include "jobs/ytdlp_args.h"

namespace quorvel {

namespace managed_internal {

// The object is made on the first call, and the language lets only one thread build it. No
// destructor runs at exit, so a thread still running then can lock `mu` and read the fields.
state& st() {
  static state* s = new state();  // lives until the process ends
  return *s;
}

namespace {

// A missing or non-string field becomes an empty string. An empty hash, version or asset is
// accepted; only `File` and `Program` can reject an object.
std::optional<managedRecord> recordFrom(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  managedRecord r;
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.File = text("file");
  r.Program = text("program");
  // A record without "program" describes a copy that is one file, so the entry itself is what
  // runs.
  if (r.Program.empty()) r.Program = r.File;
  r.SHA256 = text("sha256");
  r.Version = text("version");
  r.Asset = text("asset");
  // A name that could leave the folder is never trusted.
  if (r.File.empty() || r.File.find('/') != std::string::npos || r.File[0] == '.' ||
      (r.Program != r.File && r.Program != r.File + "/yt-dlp")) {
    // With the file "a", the programs "a" and "a/yt-dlp" pass, while "a/other" drops the record.
    // The files "../a" and ".a" are dropped too, by the slash and the leading dot.
    return std::nullopt;
  }
  return r;
}

// An absent record is written as null. recordFrom turns that back into an empty optional because
// null is not an object, so saving and loading agree.
nlohmann::json recordJSON(const std::optional<managedRecord>& r) {
  if (!r) return nullptr;
  return {{"file", r->File},
          {"program", r->Program},
          {"sha256", r->SHA256},
          {"version", r->Version},
          {"asset", r->Asset}};
}

std::string statePath(const std::string& dir) { return joinPath(dir, "state.json"); }

// The regular-file test is needed because a folder can pass the X_OK check as well. stat follows
// symbolic links, so a link to a program counts.
bool isExecutableFile(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Saves the record of the managed copies (lock held by the caller).
std::string saveStateLocked(state& s, const std::string& dir) {
  // The document is built afresh from the state, so keys that the state does not hold are lost on
  // saving. Deno has no previous copy to fall back to.
  nlohmann::json doc = {
      {"yt-dlp",
       {{"current", recordJSON(s.ytdlpCurrent)}, {"previous", recordJSON(s.ytdlpPrevious)}}},
      {"deno", {{"current", recordJSON(s.deno)}}}};
  return writeFileAtomic(statePath(dir), doc.dump(2) + "\n");
}

// The result is null both without a record and when its program cannot be executed, which lets
// initManagedTools try the next candidate. The version comes from the record; the program is not
// run to ask for it.
std::shared_ptr<const ytdlpChoice> choiceFor(const std::string& dir,
                                             const std::optional<managedRecord>& r) {
  if (!r) return nullptr;
  const std::string path = joinPath(dir, r->Program);
  if (!isExecutableFile(path)) return nullptr;
  return std::make_shared<const ytdlpChoice>(ytdlpChoice{path, r->Version, true});
}

std::shared_ptr<const ytdlpChoice> systemChoice(const state& s) {
  // This reads a field guarded by `mu`, so the caller must hold the lock. Each call makes a new
  // object.
  return std::make_shared<const ytdlpChoice>(ytdlpChoice{ytdlpPath(), s.systemYTDLPVersion, false});
}

// Makes `next` the choice of new runs; the one it replaces stays in use while held.
void switchChoiceLocked(state& s, std::shared_ptr<const ytdlpChoice> next) {
  // Only a weak pointer is kept, so this list does not itself keep the old choice in use.
  if (s.ytdlp) s.retired.push_back(s.ytdlp);
  s.ytdlp = std::move(next);
  // This comes after the assignment above has dropped the state's own reference. A replaced choice
  // that no run holds has therefore expired by now and leaves the list at once.
  std::erase_if(s.retired, [](const auto& w) { return w.expired(); });
}

}  // namespace managed_internal

using namespace managed_internal;

// An empty result means there is no cache folder, and initManagedTools then skips reading the
// record.
std::string managedToolsDir() {
  std::string tools, err;
  if (!embeddedToolsCacheDir(tools, err)) return "";
  return joinPath(tools, "managed");
}

// A run should keep the returned pointer for as long as it uses the program: that reference is
// what keeps the entry in `retired` from expiring after a switch.
std::shared_ptr<const ytdlpChoice> currentYTDLP() {
  std::lock_guard lk(st().mu);
  // Before initManagedTools has run there is no stored choice, so a temporary one is built and the
  // state stays unchanged.
  if (!st().ytdlp) return systemChoice(st());
  return st().ytdlp;
}

std::string currentDeno() {
  {
    // The inner block releases the lock before the search of PATH. That search is also the
    // fallback when the recorded copy is gone or not executable.
    std::lock_guard lk(st().mu);
    if (st().deno) {
      const std::string path = joinPath(managedToolsDir(), st().deno->File);
      if (isExecutableFile(path)) return path;
    }
  }
  return findOnPath("deno");
}

autoUpdateMode loadAutoUpdateMode() {
  const std::string v = lowerOr(envOr("TOOLS_AUTO_UPDATE", ""), "auto");
  if (v == "auto") return autoUpdateMode::automatic;
  if (v == "notify") return autoUpdateMode::notify;
  if (v == "off") return autoUpdateMode::off;
  // An unknown value does not stop the start-up, but a misspelt "off" leaves automatic updates on.
  logLine("Warning: invalid TOOLS_AUTO_UPDATE " + quoteQ(v) + ", using auto");
  return autoUpdateMode::automatic;
}

void initManagedTools() {
  const std::string dir = managedToolsDir();
  state& s = st();
  // The mutex is not recursive, so nothing called below may lock it again; currentYTDLP and
  // currentDeno would.
  std::lock_guard lk(s.mu);
  if (!dir.empty()) {
    std::ifstream in(statePath(dir), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, a missing, empty or damaged file yields a discarded value that
    // is not an object. All three cases leave the records as they were, and start-up goes on.
    auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_object()) {
      auto part = [&](const char* tool, const char* which) -> std::optional<managedRecord> {
        auto t = doc.find(tool);
        if (t == doc.end() || !t->is_object()) return std::nullopt;
        auto w = t->find(which);
        return w == t->end() ? std::nullopt : recordFrom(*w);
      };
      s.ytdlpCurrent = part("yt-dlp", "current");
      s.ytdlpPrevious = part("yt-dlp", "previous");
      s.deno = part("deno", "current");
    }
  }
  // The newest managed copy that is still there runs; else the embedded or system one.
  s.ytdlp = choiceFor(dir, s.ytdlpCurrent);
  // The previous copy gets its turn when the current one has no record or its program is missing.
  // Without a managed folder no records were read, so the choice falls through to the system one.
  if (!s.ytdlp) s.ytdlp = choiceFor(dir, s.ytdlpPrevious);
  if (!s.ytdlp) s.ytdlp = systemChoice(s);
}

std::vector<toolInfo> toolVersions() {
  state& s = st();
  // Both calls lock `mu` themselves, so they must come before the lock below; the other way round
  // the thread would block on itself.
  std::shared_ptr<const ytdlpChoice> y = currentYTDLP();
  const std::string deno = currentDeno();
  std::lock_guard lk(s.mu);
  auto opt = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional(v); };
  // A path starting with a slash is tested where it stands, while a bare name such as "ffmpeg" is
  // looked up on PATH.
  auto resolved = [](const std::string& program) -> std::optional<std::string> {
    if (program.starts_with('/'))
      return isExecutableFile(program) ? std::optional(program) : std::nullopt;
    std::string p = findOnPath(program);
    return p.empty() ? std::nullopt : std::optional(p);
  };
  auto sourceOf = [](const std::string& program,
                     const std::optional<std::string>& path) -> std::optional<std::string> {
    if (!path) return std::nullopt;
    return program.starts_with('/') ? "embedded" : "system";
  };
  std::vector<toolInfo> out;
  {
    toolInfo t{"yt-dlp", opt(y->Version), std::nullopt, resolved(y->Program), std::nullopt};
    // The flag is tested first because a managed program with an absolute path would otherwise be
    // reported as "embedded".
    t.Source = y->Managed ? std::optional<std::string>("managed") : sourceOf(y->Program, t.Path);
    // A version remembered for a program that can no longer be found is not shown. The release
    // date is derived afterwards, so it stays empty too.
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
      // currentDeno may have fallen back to PATH although a record exists, so the path is compared
      // with the recorded copy before it is called managed.
      t.Source = s.deno && deno == joinPath(managedToolsDir(), s.deno->File) ? "managed" : "system";
    } else {
      t.Version = std::nullopt;
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The status is copied under the lock, so the caller can read it while the updater changes the
// original.
updateStatus currentUpdateStatus() {
  std::lock_guard lk(st().mu);
  return st().update;
}

}  // namespace quorvel
