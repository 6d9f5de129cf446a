// The downloads, temporary and cookies folders, and the settings file that remembers
// the downloads folder the user chose.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel {

// The three folders as one record: readers always see a whole, consistent set.
struct folderSettings {
  std::string DownloadDir;
  std::string TempDir;     // DownloadDir + "/.tmp": one working folder per job
  std::string CookiesDir;  // COOKIES_DIR, else DownloadDir + "/cookies"
  // The folder the settings file names when it could not be created at start; the
  // downloads folder is then the default one. Empty otherwise, and again once another
  // folder is chosen or the stored one is taken back.
  std::string UnavailableStoredDir{};  // "{}": {download, temp, cookies} stays a whole record
};

// The current folders (never null after initAppDirs).
std::shared_ptr<const folderSettings> currentFolders();
void setFolders(folderSettings f);

// $HOME, or an error text when it is not set.
bool userHomeDir(std::string& out, std::string& err);
// $XDG_CACHE_HOME, else $HOME/.cache; false when neither is known.
bool userCacheDir(std::string& out);
// $XDG_DATA_HOME, else $HOME/.local/share; false when neither is known.
bool userDataDir(std::string& out);

// The longest folder path accepted for the downloads or cookies folder, in bytes: the
// deepest path made below the downloads folder, a job's working folder (".tmp/" and a
// ten-digit job id) with one file name of NAME_MAX bytes in it, must stay within
// PATH_MAX.
extern const std::size_t kMaxFolderPathBytes;

// Why `path` cannot be a folder setting, as the end of a sentence ("must be an absolute
// path"); "" when it can. A folder path is absolute, holds no control character (C0,
// DEL, or C1 written as UTF-8) and is at most kMaxFolderPathBytes long.
std::string folderPathProblem(std::string_view path);

// The trimmed folder path of the variable; `def` when it is unset or blank, or when it
// is no usable folder path (with the warning line "Warning: invalid NAME "value":
// <problem>; using default" when `warn`).
std::string envFolderOr(const char* name, std::string_view def, bool warn);

std::string defaultDownloadDir();
// The folders at start: the stored downloads folder when it is valid and can be created
// with its temporary and cookies folders, else the default one (a warning line says
// why, and an unusable stored folder is kept in UnavailableStoredDir).
void initAppDirs();
// Creates the downloads folder, then the temporary folder, then the cookies folder; ""
// on success, else the failure of the first that cannot be made, with that folder's
// path in `failed`.
std::string ensureDownloadFolders(const folderSettings& f, std::string* failed = nullptr);
// Creates the folder with its parents (0755), or ends the process.
void mustEnsureDir(const std::string& path);
// Creates the folder with its parents (`mode`, 0755 unless told); "" on success, else the
// system's text.
std::string ensureDir(const std::string& path, unsigned mode = 0755);

// "settings.json" in the instance's state folder (see instance.h); "" when unknown.
std::string settingsFilePath();
std::string loadSettings();
// "" on success, else the error text. Written atomically: a temporary file in the
// same folder, then a rename over the old file.
std::string saveSettings(const std::string& downloadDir);
// The file's exact text for a folder.
std::string encodeSettings(const std::string& downloadDir);

// Whether COOKIES_DIR fixes the cookies folder (set and not blank).
bool cookiesDirFixed();

}  // namespace quorvel
