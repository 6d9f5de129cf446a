// Reading and emptying the downloads folder and the working folders: the listing of
// downloaded files, the files a job produced, and the clearing of folders.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/dir_entries.h"

namespace quorvel {

using fileTime = std::chrono::system_clock::time_point;

// One file with its modification time.
struct candidate {
  std::string path;
  fileTime mod;
};

// One downloaded file as the file list shows it.
struct fileItem {
  std::string Name;
  std::string Dir;  // never filled
  double SizeMB = 0;
  std::string Modified;  // local time, "YYYY-MM-DD HH:MM:SS"
};

// The entries of `dir` (one level, without "." and ".."), sorted by name. On failure
// returns false with the errno value in `err`.
bool readDirSorted(const std::string& dir, std::vector<dirEntry>& out, int& err);

// The entry's own information (a symbolic link is not followed).
bool lstatEntry(const std::string& path, std::int64_t& size, fileTime& mod);

// A downloaded file counts when it lies directly in the downloads folder, is not a
// folder and is not named ".gitkeep". The one rule for what is listed, counted against
// the storage limit, removed by retention and deleted by clearing.
bool isDownloadedFileEntry(const dirEntry& e);

// Size in MiB rounded to two decimals, halves away from zero.
double sizeMB(std::int64_t bytes);

// The files (not folders) directly in `dir`, newest first, as full paths. On failure
// returns an empty list and the system's text in `err`.
std::vector<std::string> listFilesInDir(const std::string& dir, std::string& err);

// Removes every entry of `dir`, folders with their contents; the folder stays.
// Failures are ignored.
void clearDirContents(const std::string& dir);
// Removes `path`, a folder with its contents; failures are ignored.
void removeTree(const std::string& path);

// The names of the entries of the temporary folder to leave in place: the working
// folders of active jobs. Asked once, after the folder has been read, so a job that
// registers before it creates its folder is never missed.
using sparedEntries = std::function<std::vector<std::string>()>;

// Empties the temporary folder, sparing what `spared` names (when given).
void cleanupTempDir(const sparedEntries& spared = {});

// The folder a job's working folder holds while its run may be cut off: the partial
// files beside it may be gone on from later. Never listed as a downloaded file.
inline constexpr std::string_view kResumeMark = ".resume";
// Marks the working folder (see kResumeMark); failures are ignored.
void markResumable(const std::string& jobDir);
// The entries of the temporary folder that are marked working folders: what an earlier
// run cut off may go on from them, so start-up keeps them until the job history has said
// which are wanted.
std::vector<std::string> foldersWithPartialDownloads();

// The downloaded files, newest first; nullopt when the downloads folder cannot be read.
std::optional<std::vector<fileItem>> listFiles();

// Deletes the downloaded files (what listFiles shows, and nothing else: no folder and
// no ".gitkeep"), and empties the temporary folder (sparing what `spared` names, when
// given). Returns the number of files removed.
std::int64_t clearFiles(const sparedEntries& spared = {});

}  // namespace quorvel
