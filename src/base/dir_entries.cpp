/*
 * Drains an open folder stream into a list of names and folder flags.
 */
#include "base/dir_entries.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

namespace quorvel {

int readDirEntries(DIR* d, std::vector<dirEntry>& out) {
  for (;;) {
    // readdir returns null both at the end and on failure; errno, cleared before each call, tells
    // them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) return errno;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), isDir});
  }
}

}  // namespace quorvel
