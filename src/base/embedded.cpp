/*
 * Looks up files stored in the executable by full name, presents folders over that flat list, and
 * loads a stored shared library. Tree::sub makes a tree whose prefix ends in a slash; folders are
 * derived from names starting with it, so a folder exists only through the files below it.
 * loadModule copies the stored bytes into a memory file because dlopen takes a path, not a buffer.
 */
#include "base/embedded.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/c_locale.h"
#include "base/fd_io.h"
#include "base/log.h"

namespace quorvel::embedded {

std::optional<std::string_view> find(std::string_view name) {
  for (const File& f : files()) {
    if (f.name == name) return f.data;
  }
  return std::nullopt;
}

std::optional<Tree> Tree::sub(std::string_view folder) {
  std::string prefix(folder);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty()) return std::nullopt;
  // The closing slash keeps "web" from matching "website/a.txt".
  prefix += '/';
  for (const File& f : files()) {
    if (f.name.starts_with(prefix)) return Tree(prefix);
  }
  return std::nullopt;
}

std::optional<std::string_view> Tree::file(std::string_view rel) const {
  return find(prefix_ + std::string(rel));
}

bool Tree::isDir(std::string_view rel) const {
  std::string p = prefix_ + std::string(rel);
  if (!rel.empty() && p.back() != '/') p += '/';
  for (const File& f : files()) {
    if (f.name.starts_with(p)) return true;
  }
  return false;
}

std::vector<std::string> Tree::list(std::string_view rel) const {
  std::string p = prefix_ + std::string(rel);
  if (!rel.empty() && p.back() != '/') p += '/';
  std::set<std::string> names;
  for (const File& f : files()) {
    if (!f.name.starts_with(p)) continue;
    std::string_view rest = f.name.substr(p.size());
    auto slash = rest.find('/');
    // With p as "web/", "web/js/a.js" and "web/js/b.js" both give "js/", which the set keeps once;
    // "web/a.txt" gives "a.txt".
    names.insert(slash == std::string_view::npos ? std::string(rest)
                                                 : std::string(rest.substr(0, slash + 1)));
  }
  return {names.begin(), names.end()};
}

void* loadModule(std::string_view name, std::string& err) {
  const auto image = find(name);
  if (!image) {
    err = "no stored module " + std::string(name);
    return nullptr;
  }
  const int fd = ::memfd_create("quorvel-module", MFD_CLOEXEC);
  if (fd < 0) {
    err = errnoText(errno);
    return nullptr;
  }
  if (!writeAll(fd, *image)) {
    err = errnoText(errno);
    ::close(fd);
    return nullptr;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // RTLD_NOW makes unresolved functions fail here rather than at a later call. The descriptor must
  // still be open, since the path refers to it.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // the loader keeps its own mapping
  if (!handle) {
    CLocaleScope english;  // dlerror words its text in the thread's locale
    const char* why = ::dlerror();
    err = why ? why : "unknown error";
  }
  return handle;
}

}  // namespace quorvel::embedded
