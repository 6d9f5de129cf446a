// Reading the entries of a folder, shared by the downloads listing, the retention pass
// and the folder pages of the file server.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

namespace quorvel {

// One entry of a folder: its name and whether it is a folder (a symbolic link is not).
struct dirEntry {
  std::string name;
  bool isDir = false;
};

// Appends the entries that the open folder stream `d` still holds, without "." and
// "..". An entry whose type the file system does not report is looked up, without
// following a link. Returns 0, or the errno value of a failed read.
int readDirEntries(DIR* d, std::vector<dirEntry>& out);

}  // namespace quorvel
