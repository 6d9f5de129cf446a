// Inside the managed tools: the record of the managed copies, the yt-dlp that runs
// now, the tools' versions and the update's status, shared by the choice of what runs
// (managed_tools.cpp) and the updater (tools_update.cpp). For those two files only.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jobs/managed_tools.h"

namespace quorvel::managed_internal {

struct managedRecord {
  std::string File;     // the copy's entry (a file or a folder) inside the managed folder
  std::string Program;  // the program to run, relative to the managed folder
  std::string SHA256;
  std::string Version;
  std::string Asset;
};

// Everything the managed tools know; `mu` guards every field.
struct state {
  std::mutex mu;
  std::shared_ptr<const ytdlpChoice> ytdlp;
  // Choices replaced by an update; a copy whose choice is still held is in use.
  std::vector<std::weak_ptr<const ytdlpChoice>> retired;
  std::optional<managedRecord> ytdlpCurrent, ytdlpPrevious, deno;
  std::string systemYTDLPVersion, ffmpegVersion, ffprobeVersion, denoVersion;
  updateStatus update;
  bool updating = false;
};

// The one state of the process.
state& st();

// Saves the record of the managed copies (lock held by the caller).
std::string saveStateLocked(state& s, const std::string& dir);

// The managed copy `r` in `dir` as the yt-dlp to run; empty when it is not there.
std::shared_ptr<const ytdlpChoice> choiceFor(const std::string& dir,
                                             const std::optional<managedRecord>& r);

// The embedded or system yt-dlp with the version last read.
std::shared_ptr<const ytdlpChoice> systemChoice(const state& s);

// Makes `next` the choice of new runs; the one it replaces stays in use while held.
void switchChoiceLocked(state& s, std::shared_ptr<const ytdlpChoice> next);

}  // namespace quorvel::managed_internal
