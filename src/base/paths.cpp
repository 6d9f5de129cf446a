/*
 * Paths are split and joined as plain text, so the results do not depend on what exists on disk.
 * The stem is built from the base name and the extension, which keeps the three in agreement. The
 * PATH search is the exception: it joins each absolute entry with the name and asks the file
 * system about the result.
 */
#include "base/paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

namespace quorvel {

std::string joinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(b);
  return out;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // Each pass takes one segment up to the next '/', or to the end. "/a/./b//../c/" pushes a and b,
  // pops b at "..", pushes c and skips the empty segments, giving "/a/c".
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." already kept cannot be folded by another, so "../../a" stays as it is; above the
      // root it is dropped, so "/../a" becomes "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r.append(out[k]);
  }
  return r.empty() ? "." : r;
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parentDir(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string fileExtension(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  // A dot before the last '/' belongs to a folder name: "v1.2/tool" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(path.substr(dot));
}

std::string fileStem(std::string_view path) {
  std::string name = baseName(path);
  name.resize(name.size() - fileExtension(name).size());
  return name;
}

std::string findOnPath(std::string_view name) {
  const char* pathEnv = std::getenv("PATH");
  if (!pathEnv || name.empty()) return "";
  std::string_view rest = pathEnv;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (dir.starts_with('/')) {
      std::string candidate = joinPath(dir, name);
      struct stat st {};
      // stat follows symbolic links, so a link to a program counts; one execute bit for owner,
      // group or others is enough.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace quorvel
