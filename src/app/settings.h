// The downloads, temporary and cookies folders, and the settings file that remembers
// the downloads folder the user chose.
#pragma once

#include <memory>
#include <string>
#include <system_error>

namespace quorvel {

// The three folders as one record: readers always see a whole, consistent set.
struct folderSettings {
  std::string DownloadDir;
  std::string TempDir;     // DownloadDir + "/.tmp": one working folder per job
  std::string CookiesDir;  // COOKIES_DIR, else DownloadDir + "/cookies"
};

// The current folders (never null after initAppDirs).
std::shared_ptr<const folderSettings> currentFolders();
void setFolders(folderSettings f);

// "a/b" joined with "c" -> "a/b/c" (no cleaning beyond one separator).
std::string joinPath(const std::string& a, const std::string& b);
// Lexical clean of a file path: one separator, no ".", ".." folds, no final separator.
std::string cleanPath(const std::string& p);

// $HOME, or an error text when it is not set.
bool userHomeDir(std::string& out, std::string& err);
// $XDG_CACHE_HOME, else $HOME/.cache; false when neither is known.
bool userCacheDir(std::string& out);

std::string defaultDownloadDir();
void initAppDirs();
// Creates the folder with its parents (0755), or ends the process.
void mustEnsureDir(const std::string& path);
// Creates the folder with its parents (0755); "" on success, else the system's text.
std::string ensureDir(const std::string& path);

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
