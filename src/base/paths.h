// Slash-separated file paths taken apart and put together by their text alone, and the
// look-up of a program on PATH.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// "a/b" joined with "c" -> "a/b/c" (no cleaning beyond one separator).
std::string joinPath(std::string_view a, std::string_view b);
// Lexical clean of a file path: one separator, no ".", ".." folds, no final separator.
std::string cleanPath(std::string_view p);

// The last element of a path, final separators ignored ("/a/b/" gives "b", "/" gives
// "/", "" gives ".").
std::string baseName(std::string_view path);
// The folder part of a path: all before its last '/' ("/" for an entry of the root, "."
// when there is no '/'), not cleaned.
std::string parentDir(std::string_view path);
// The extension of the last path element, from its last '.' on, dot included and case
// kept ("" when it has no '.'; ".hidden" is all extension).
std::string fileExtension(std::string_view path);
// The last path element without its extension.
std::string fileStem(std::string_view path);

// The full path of the executable file `name` in an absolute folder of PATH, or ""
// when there is none. Relative entries are passed over: they would find a program
// relative to the working folder.
std::string findOnPath(std::string_view name);

}  // namespace quorvel
