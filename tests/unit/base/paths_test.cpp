/*
 * Checks the path helpers, which work on text alone, and then the program search, which needs real
 * files. The text tests are tables of a path and its expected parts, joined form or cleaned form.
 * The search test builds a scratch folder with good and bad candidates, makes it the working
 * folder and runs findOnPath under different PATH values.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "fake_tools.h"

namespace quorvel {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

TEST(PathParts, Table) {
  // The extension starts at the last dot of the final name, so "a.tar.gz" gives ".gz" and
  // ".hidden" is all extension. An empty path gives "." for both name and folder, and the root is
  // its own folder.
  struct Case {
    const char* path;
    const char* base;
    const char* parent;
    const char* ext;
  } const cases[] = {
      {"/usr/bin/ffmpeg", "ffmpeg", "/usr/bin", ""},
      {"/ffmpeg", "ffmpeg", "/", ""},
      {"ffmpeg", "ffmpeg", ".", ""},
      {"/tmp/job/Clip.MP4", "Clip.MP4", "/tmp/job", ".MP4"},  // case kept
      {"/tmp/job/a.tar.gz", "a.tar.gz", "/tmp/job", ".gz"},
      {"/tmp/job/.hidden", ".hidden", "/tmp/job", ".hidden"},
      {"/tmp/job/trailing.", "trailing.", "/tmp/job", "."},
      {"dir.mp4/README", "README", "dir.mp4", ""},  // a dot in a folder is no extension
      {"/a//b", "b", "/a/", ""},                    // the folder part is not cleaned
      {"/a/b/", "b", "/a/b", ""},                   // a final separator ends no name
      {"/", "/", "/", ""},
      {"//", "/", "/", ""},
      {"", ".", ".", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.path), c.base) << '"' << c.path << '"';
    EXPECT_EQ(parentDir(c.path), c.parent) << '"' << c.path << '"';
    EXPECT_EQ(fileExtension(c.path), c.ext) << '"' << c.path << '"';
  }
}

TEST(PathParts, FileStem) {
  // The stem is the final name without its extension. "a.b.webm" therefore keeps "a.b", and
  // ".hidden", being all extension, leaves an empty stem.
  const std::map<std::string, std::string> cases{
      {"/tmp/job/Clip.mp4", "Clip"},      {"/tmp/job/a.b.webm", "a.b"},
      {"/tmp/job/Clip.MP4", "Clip"},      {"/tmp/job/no extension", "no extension"},
      {"/tmp/job.d/plain", "plain"},      {"/tmp/job/.hidden", ""},
      {"/tmp/job/trailing.", "trailing"}, {"Clip.mp4", "Clip"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(fileStem(path), stem) << path;
}

TEST(JoinPath, Table) {
  struct Case {
    const char* a;
    const char* b;
    const char* out;
  } const cases[] = {
      {"a/b", "c", "a/b/c"}, {"a/b/", "c", "a/b/c"},                              // one separator
      {"/", "c", "/c"},      {"", "c", "c"},         {"a//", "../c", "a//../c"},  // nothing cleaned
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinPath(c.a, c.b), c.out) << '"' << c.a << "\" + \"" << c.b << '"';
  }
}

TEST(CleanPath, Table) {
  // Cleaning removes repeated separators, "." parts and a final separator, and lets ".." cancel
  // the name before it. In "../a/../.." the second ".." cancels "a", and the last has no name left
  // to cancel, so "../.." remains. Below the root such a ".." is dropped instead: "/../a" gives
  // "/a". "..." is an ordinary name, and an empty result is written as ".".
  struct Case {
    const char* in;
    const char* out;
  } const cases[] = {
      {"/Volumes/Media/", "/Volumes/Media"},
      {"/a/b/../c", "/a/c"},
      {"/x/y/../z/", "/x/z"},
      {"//a///b//", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/..", "/"},
      {"a/b", "a/b"},
      {"./a/", "a"},
      {"a/..", "."},
      {".", "."},
      {"./", "."},
      {"", "."},
      {"..", ".."},
      {"../a/../..", "../.."},
      {"a/../../b", "../b"},
      {"a/...", "a/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << '"' << c.in << '"';
}

// A PATH of folders below a scratch folder, which is also the working folder, so that a
// relative entry would find a program if it were looked at.
TEST(FindOnPath, OnlyExecutableFilesInAbsoluteFolders) {
  TempDir scratch;
  const std::string s = scratch.path();
  // "folder/tool" creates a folder that is itself called "tool", so that a search that looks only
  // at the name would wrongly stop there.
  for (const char* dir : {"bin", "bin2", "plain", "folder/tool", "empty"}) {
    std::filesystem::create_directories(s + "/" + dir);
  }
  const std::string tool = scratch.write("bin/tool", "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0755);
  ::chmod(scratch.write("bin2/tool", "#!/bin/sh\n").c_str(), 0755);
  ::chmod(scratch.write("plain/tool", "#!/bin/sh\n").c_str(), 0644);

  // The member initializer saves the old working folder before the constructor body changes it.
  // The object is declared after scratch and so destroyed before it, which means the process has
  // left the folder by the time scratch itself goes.
  struct InFolder {
    std::filesystem::path before = std::filesystem::current_path();
    explicit InFolder(const std::string& dir) { std::filesystem::current_path(dir); }
    ~InFolder() { std::filesystem::current_path(before); }
  } const inScratch(s);
  // Where a later entry holds a usable tool, the unusable one comes first, so the search must go
  // on and not give up. In "relative before absolute", bin/tool does exist below the working
  // folder, yet the answer must be the one in bin2. A final separator in an entry must not double
  // up in the result.
  struct Case {
    const char* what;
    std::optional<std::string> path;
    const char* name;
    std::string want;
  } const cases[] = {
      {"first match wins", s + "/bin:" + s + "/bin2", "tool", tool},
      {"relative entries passed over", "bin:empty:" + s + "/empty", "tool", ""},
      {"relative before absolute", "bin:" + s + "/bin2", "tool", s + "/bin2/tool"},
      {"not executable passed over", s + "/plain:" + s + "/bin", "tool", tool},
      {"a folder of that name passed over", s + "/folder:" + s + "/bin", "tool", tool},
      {"empty entries", "::" + s + "/bin:", "tool", tool},
      {"final separator in the entry", s + "/bin/", "tool", tool},
      {"nowhere", s + "/empty", "tool", ""},
      {"empty name", s + "/bin", "", ""},
      {"PATH unset", std::nullopt, "tool", ""},
      {"PATH empty", "", "tool", ""},
  };
  for (const auto& c : cases) {
    // An unset PATH and an empty one are separate cases, and both must give an empty result.
    ScopedEnv env("PATH", c.path);
    EXPECT_EQ(findOnPath(c.name), c.want) << c.what;
  }
}

}  // namespace
}  // namespace quorvel
