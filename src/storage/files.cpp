/*
 * Lists folders and empties them, with each listing going through one sorted directory read that
 * fails as a whole or gives the complete set. Listings then take size and time per entry by a
 * separate lstat, so an entry that disappears between the two steps is skipped instead of failing
 * the call. Clearing reads the folder first and then removes entry by entry, ignoring single
 * failures. The code keeps no state of its own and takes no lock, so other threads may change the
 * folders at any point in between.
 */
#include "storage/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <unordered_set>

#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"

namespace quorvel {

namespace {

fileTime toFileTime(const struct timespec& ts) {
  return fileTime(std::chrono::duration_cast<fileTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

std::int64_t unixSeconds(fileTime t) {
  // Floor keeps times before 1970 in the right second: half a second before the epoch gives -1,
  // where a plain cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Removes the entries of `dir`; `spared`, when given, is asked once, after the folder
// was read, for the names to leave in place.
void clearDirExcept(const std::string& dir, const sparedEntries& spared) {
  std::vector<dirEntry> entries;
  int err = 0;
  // An unreadable folder is left as it is, and `spared` is not asked.
  if (!readDirSorted(dir, entries, err)) return;
  // `keepSet` holds views into these strings, so `keep` must stay alive and unchanged until the
  // loop ends.
  const std::vector<std::string> keep = spared ? spared() : std::vector<std::string>{};
  const std::unordered_set<std::string_view> keepSet(keep.begin(), keep.end());
  for (const auto& e : entries) {
    if (keepSet.contains(e.name)) continue;
    removeTree(joinPath(dir, e.name));
  }
}

}  // namespace

void removeTree(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports file system failures through `ec` instead of throwing; a path
  // that doesn't exist is no error. A symbolic link is removed itself, not its target.
  std::filesystem::remove_all(path, ec);
}

bool readDirSorted(const std::string& dir, std::vector<dirEntry>& out, int& err) {
  out.clear();
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    err = errno;
    return false;
  }
  const int readErr = readDirEntries(d, out);
  ::closedir(d);
  if (readErr != 0) {
    err = readErr;
    // Drops what was read before the error, so no caller takes part of a folder for all of it.
    out.clear();
    return false;
  }
  std::sort(out.begin(), out.end(),
            [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return true;
}

bool lstatEntry(const std::string& path, std::int64_t& size, fileTime& mod) {
  struct stat st {};
  // On failure `size` and `mod` keep their old values, so callers must check the result first.
  if (::lstat(path.c_str(), &st) != 0) return false;
  size = static_cast<std::int64_t>(st.st_size);
  mod = toFileTime(st.st_mtim);
  return true;
}

bool isDownloadedFileEntry(const dirEntry& e) { return !e.isDir && e.name != ".gitkeep"; }

double sizeMB(std::int64_t bytes) {
  // Scaling by 100 around the rounding keeps two decimals: 1,234,567 bytes are 1.1774 MiB, then
  // 118, then 1.18. Files below about 5,243 bytes come out as 0.
  return std::round(static_cast<double>(bytes) / 1024 / 1024 * 100) / 100;
}

std::vector<std::string> listFilesInDir(const std::string& dir, std::string& err) {
  std::vector<dirEntry> entries;
  int e = 0;
  if (!readDirSorted(dir, entries, e)) {
    err = "open " + dir + ": " + errnoText(e);
    return {};
  }
  std::vector<candidate> files;
  for (const auto& entry : entries) {
    if (entry.isDir) continue;
    candidate c{joinPath(dir, entry.name), {}};
    std::int64_t size = 0;
    if (!lstatEntry(c.path, size, c.mod)) continue;  // vanished meanwhile
    files.push_back(std::move(c));
  }
  // Files with equal times come in no fixed order, since std::sort does not keep the name order
  // from the read.
  std::sort(files.begin(), files.end(),
            [](const candidate& a, const candidate& b) { return a.mod > b.mod; });
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (auto& c : files) paths.push_back(std::move(c.path));
  return paths;
}

void clearDirContents(const std::string& dir) { clearDirExcept(dir, {}); }

void cleanupTempDir(const sparedEntries& spared) {
  clearDirExcept(currentFolders()->TempDir, spared);
}

void markResumable(const std::string& jobDir) {
  ::mkdir(joinPath(jobDir, kResumeMark).c_str(), 0755);
}

std::vector<std::string> foldersWithPartialDownloads() {
  const std::string tmp = currentFolders()->TempDir;
  std::vector<dirEntry> entries;
  int e = 0;
  std::vector<std::string> out;
  if (!readDirSorted(tmp, entries, e)) return out;
  struct stat st {};
  for (const auto& entry : entries) {
    const std::string mark = joinPath(joinPath(tmp, entry.name), kResumeMark);
    // The order of the tests matters: `st` is shared by all rounds and holds this entry's data
    // only once lstat has succeeded. A plain file or a symbolic link with the mark's name does not
    // count.
    if (entry.isDir && ::lstat(mark.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      out.push_back(entry.name);
    }
  }
  return out;
}

std::optional<std::vector<fileItem>> listFiles() {
  const std::string dir = currentFolders()->DownloadDir;
  std::vector<dirEntry> entries;
  int err = 0;
  if (!readDirSorted(dir, entries, err)) return std::nullopt;

  struct sortable {
    fileItem item;
    fileTime mod;
  };
  std::vector<sortable> items;
  for (const auto& e : entries) {
    if (!isDownloadedFileEntry(e)) continue;
    std::int64_t size = 0;
    fileTime mod;
    if (!lstatEntry(joinPath(dir, e.name), size, mod)) continue;
    items.push_back({{e.name, "", sizeMB(size), localTimeText(unixSeconds(mod))}, mod});
  }
  // Newest first by the shown time; within one second, by the exact time.
  std::sort(items.begin(), items.end(), [](const sortable& a, const sortable& b) {
    // Comparing text works because the fields run from year to second at fixed width. When local
    // clocks are set back, the shown time still decides, even against the exact one.
    if (a.item.Modified != b.item.Modified) return a.item.Modified > b.item.Modified;
    return a.mod > b.mod;
  });
  std::vector<fileItem> out;
  out.reserve(items.size());
  for (auto& s : items) out.push_back(std::move(s.item));
  return out;
}

std::int64_t clearFiles(const sparedEntries& spared) {
  const auto folders = currentFolders();
  std::vector<dirEntry> entries;
  int err = 0;
  // Ends before the temporary folder is touched, too.
  if (!readDirSorted(folders->DownloadDir, entries, err)) return 0;

  // Exactly what the list shows goes: folders stay, sub-folders and the cookies folder
  // included, and so does ".gitkeep".
  std::int64_t removed = 0;
  for (const auto& e : entries) {
    if (!isDownloadedFileEntry(e)) continue;
    // Only successful deletions count; a file that can't be removed does not stop the rest.
    if (::unlink(joinPath(folders->DownloadDir, e.name).c_str()) == 0) ++removed;
  }
  // Emptied in place rather than removed and made again, so the working folders of
  // running jobs can stay.
  clearDirExcept(folders->TempDir, spared);
  return removed;
}

}  // namespace quorvel
