// Inside the managed tools: the record of the managed copies, the yt-dlp that runs
// now, the tools' versions and the update's status, shared by the choice of what runs
// (managed_tools.cpp) and the updater (tools_update.cpp). For those two files only.
//
// Every instance (QUORVEL_INSTANCE) shares the managed folder. Its record of the
// copies ("state.json") is read again whenever another instance has changed it, and
// changed only under the folder's lock (".lock"), read, changed and written in one go.
// Each running instance keeps a file in "in-use/" naming the copies it may still run,
// locked for as long as it runs; a copy is removed only when neither the record nor
// any such file names it (a file that nobody holds locked was left by an instance that
// has ended).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/managed_tools.h"

namespace quorvel::managed_internal {

struct managedRecord {
  std::string File;     // the copy's entry (a file or a folder) inside the managed folder
  std::string Program;  // the program to run, relative to the managed folder
  std::string SHA256;
  std::string Version;
  std::string Asset;
};

// Which version of "state.json" was read last.
struct fileStamp {
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = -1;
  long long MTimeNanos = 0;
  bool operator==(const fileStamp&) const = default;
};

// Everything the managed tools know; `mu` guards every field. Whoever takes both the
// folder's lock and `mu` takes the folder's lock first.
struct state {
  std::mutex mu;
  std::shared_ptr<const ytdlpChoice> ytdlp;
  // Choices replaced by an update; a copy whose choice is still held is in use.
  std::vector<std::weak_ptr<const ytdlpChoice>> retired;
  std::optional<managedRecord> ytdlpCurrent, ytdlpPrevious, deno;
  std::optional<fileStamp> stamp;  // of the record last read or written here
  // Entries an update of ours is working with, named in our in-use file meanwhile.
  std::vector<std::string> pinned;
  int usesFD = -1;  // our in-use file, locked for the life of the process
  std::string systemYTDLPVersion, ffmpegVersion, ffprobeVersion, denoVersion;
  // The release "_update_spec" pinned this system to at the last check, and for what.
  std::string pinnedTag, pinnedRuntime;
  // The deno on PATH whose version was read last, the file as it was then, and its version.
  std::string pathDeno, pathDenoVersion;
  fileStamp pathDenoStamp;
  // What the yt-dlp in use lacks to read the keys of Chromium-family browsers' cookies.
  std::string cookieDesktop, cookieMissing;
  updateStatus update;
  bool updating = false;
};

// The one state of the process.
state& st();

// The managed folder's lock: taken (waiting for it) by the constructor, given back by
// the destructor. Held only for short steps, never while downloading or running.
class folderLock {
 public:
  explicit folderLock(const std::string& dir);
  ~folderLock();
  folderLock(const folderLock&) = delete;
  folderLock& operator=(const folderLock&) = delete;
  // "" when held; otherwise why not (the steps go on without it).
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// Reads the record of the managed copies in `dir` into `s` (mu held by the caller).
// Gives false, changing nothing, when there is no readable record.
bool loadStateLocked(state& s, const std::string& dir);

// Saves the record of the managed copies (mu held by the caller, and the folder's lock).
std::string saveStateLocked(state& s, const std::string& dir);

// Writes the names of the copies this instance may still run into its in-use file (mu
// held by the caller, and the folder's lock).
void writeUsesLocked(state& s, const std::string& dir);

// The entries of `dir` that a running instance names in its in-use file (the folder's
// lock held by the caller). In-use files left by ended instances are removed.
std::vector<std::string> entriesInUseElsewhere(const std::string& dir);

// The file at `path` as it is now; the default stamp when there is none.
fileStamp stampOf(const std::string& path);

// The deno on PATH and the version it names ("" for none), run for it again only when
// the file has changed; both "" when there is none.
std::pair<std::string, std::string> pathDeno();

// The managed copy `r` in `dir` as the yt-dlp to run; empty when it is not there.
std::shared_ptr<const ytdlpChoice> choiceFor(const std::string& dir,
                                             const std::optional<managedRecord>& r);

// The embedded or system yt-dlp with the version last read.
std::shared_ptr<const ytdlpChoice> systemChoice(const state& s);

// Makes `next` the choice of new runs; the one it replaces stays in use while held.
void switchChoiceLocked(state& s, std::shared_ptr<const ytdlpChoice> next);

// Reads the record again and follows it: the copy it names runs from now on (mu held
// by the caller, and the folder's lock).
void applyRecordLocked(state& s, const std::string& dir);

// The managed yt-dlp the record names as current (else as previous) when it is there,
// else `fallback` (mu held by the caller).
std::shared_ptr<const ytdlpChoice> recordedChoiceLocked(
    state& s, const std::string& dir, std::shared_ptr<const ytdlpChoice> fallback);

}  // namespace quorvel::managed_internal
