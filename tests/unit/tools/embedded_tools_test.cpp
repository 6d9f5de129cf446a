// Tools set-up in both builds. unit_tests is the default build, which embeds no tools;
// tools_embed_tests compiles this file again with QUORVEL_TOOLS_EMBEDDED against an
// assets library that stores the stand-ins of tests/fixtures/embedded-tools.
#include "tools/embedded_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/settings.h"
#include "media/ytdlp_args.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Whether the captured log holds `text`; the log is shown when it does not.
::testing::AssertionResult logHas(const std::string& log, const std::string& text) {
  if (log.find(text) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "log lacks \"" << text << "\":\n" << log;
}

// A scratch cache folder in XDG_CACHE_HOME and bare tool paths; everything is put back
// afterwards.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = currentToolPaths();
    for (auto& [name, value] : env_) {
      if (const char* v = std::getenv(name)) value = v;
    }
    oldMask_ = ::umask(022);
    char tmpl[] = "/tmp/quorvel-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    ::setenv("XDG_CACHE_HOME", (scratch_ + "/cache").c_str(), 1);
    toolsDir_ = scratch_ + "/cache/Quorvel/tools";
    setToolPaths({});
  }
  void TearDown() override {
    setToolPaths(saved_);
    for (const auto& [name, value] : env_) {
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
    ::umask(oldMask_);
    fs::remove_all(scratch_);
  }

  // Runs the start-up step and gives what it logged.
  static std::string runSetup() {
    ::testing::internal::CaptureStderr();
    setupTools();
    return ::testing::internal::GetCapturedStderr();
  }

  static void expectBareNames() {
    EXPECT_EQ(ytdlpPath(), "yt-dlp");
    EXPECT_EQ(ffmpegPath(), "ffmpeg");
    EXPECT_EQ(ffprobePath(), "ffprobe");
  }

  std::string scratch_, toolsDir_;

 private:
  toolPaths saved_;
  std::pair<const char*, std::optional<std::string>> env_[2] = {{"XDG_CACHE_HOME", {}},
                                                                {"HOME", {}}};
  mode_t oldMask_ = 022;
};

TEST_F(ToolsTest, CacheDirComesFromXDGThenHome) {
  std::string dir, err;
  ASSERT_TRUE(embeddedToolsCacheDir(dir, err));
  EXPECT_EQ(dir, toolsDir_);

  ::setenv("XDG_CACHE_HOME", "", 1);
  ::setenv("HOME", "/home/someone", 1);
  ASSERT_TRUE(embeddedToolsCacheDir(dir, err));
  EXPECT_EQ(dir, "/home/someone/.cache/Quorvel/tools");

  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(embeddedToolsCacheDir(dir, err));
  EXPECT_EQ(err, "neither $XDG_CACHE_HOME nor $HOME are defined");
}

TEST_F(ToolsTest, UnusableCacheFolderWarnsAndKeepsBareNames) {
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  EXPECT_TRUE(logHas(runSetup(),
                     "Warning: cannot determine tools cache directory: neither "
                     "$XDG_CACHE_HOME nor $HOME are defined\n"));
  expectBareNames();

  // The cache "folder" is a plain file: nothing can be created below it.
  writeFile(scratch_ + "/file", "x");
  ::setenv("XDG_CACHE_HOME", (scratch_ + "/file").c_str(), 1);
  EXPECT_TRUE(logHas(runSetup(), "Warning: cannot create tools cache directory: mkdir " + scratch_ +
                                     "/file/Quorvel: not a directory\n"));
  expectBareNames();
  // A bare ffmpeg name gives yt-dlp no ffmpeg folder: it finds ffmpeg on PATH itself.
  EXPECT_TRUE(buildYTDLPArgs("none", "", false).empty());
}

#ifndef QUORVEL_TOOLS_EMBEDDED

TEST_F(ToolsTest, DefaultBuildWarnsAndRunsToolsFromPath) {
  const std::string log = runSetup();
  EXPECT_TRUE(logHas(log,
                     "Warning: embedded tools not found for linux: open tools/linux: "
                     "file does not exist\n"));
  EXPECT_FALSE(logHas(log, "Embedded tools ready"));
  expectBareNames();
  EXPECT_TRUE(fs::is_directory(toolsDir_));
  EXPECT_TRUE(fs::is_empty(toolsDir_));
}

TEST_F(ToolsTest, ExtractingAFileThatIsNotEmbeddedFails) {
  EXPECT_EQ(extractEmbeddedTool("tools/linux/yt-dlp", scratch_ + "/yt-dlp"),
            "read embedded tools/linux/yt-dlp: open tools/linux/yt-dlp: file does not exist");
  EXPECT_FALSE(fs::exists(scratch_ + "/yt-dlp"));
}

#else  // QUORVEL_TOOLS_EMBEDDED

const std::string kFixtures = QUORVEL_FIXTURES_DIR "/embedded-tools/";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(ToolsTest, FirstStartWritesAllThreeAndSwitchesThePaths) {
  const std::string log = runSetup();
  EXPECT_TRUE(logHas(log, "Embedded tools ready in " + toolsDir_ + "\n"));
  EXPECT_FALSE(logHas(log, "Warning"));
  for (const char* name : {"yt-dlp", "ffmpeg", "ffprobe"}) {
    const std::string path = toolsDir_ + "/" + name;
    EXPECT_EQ(readFile(path), readFile(kFixtures + name)) << name;
    EXPECT_EQ(modeOf(path), 0755u) << name;
  }
  EXPECT_EQ(ytdlpPath(), toolsDir_ + "/yt-dlp");
  EXPECT_EQ(ffmpegPath(), toolsDir_ + "/ffmpeg");
  EXPECT_EQ(ffprobePath(), toolsDir_ + "/ffprobe");
  EXPECT_EQ(buildYTDLPArgs("none", "", false),
            (std::vector<std::string>{"--ffmpeg-location", toolsDir_}));
}

TEST_F(ToolsTest, LaterStartsRewriteOnlyFilesOfAnotherSize) {
  runSetup();
  // Same size, other content: taken as the same tool and kept.
  const std::string ytdlp = toolsDir_ + "/yt-dlp";
  const std::string replaced(readFile(ytdlp).size(), '#');
  writeFile(ytdlp, replaced);
  // Half the size: rewritten in full, keeping the permissions it has.
  const std::string ffprobe = toolsDir_ + "/ffprobe";
  const std::string full = readFile(kFixtures + "ffprobe");
  writeFile(ffprobe, full.substr(0, full.size() / 2));
  ::chmod(ffprobe.c_str(), 0700);

  setToolPaths({});
  EXPECT_TRUE(logHas(runSetup(), "Embedded tools ready in " + toolsDir_ + "\n"));
  EXPECT_EQ(readFile(ytdlp), replaced);
  EXPECT_EQ(readFile(ffprobe), full);
  EXPECT_EQ(modeOf(ffprobe), 0700u);
  EXPECT_EQ(ytdlpPath(), ytdlp);
  EXPECT_EQ(ffprobePath(), ffprobe);
}

TEST_F(ToolsTest, FailureOnTheSecondToolSwitchesNoPath) {
  // ffprobe (second in name order) cannot be written: a folder is in its place.
  fs::create_directories(toolsDir_ + "/ffprobe");
  const std::string log = runSetup();
  EXPECT_TRUE(logHas(log, "Warning: failed to extract ffprobe: write " + toolsDir_ +
                              "/ffprobe: open " + toolsDir_ + "/ffprobe: is a directory\n"));
  EXPECT_FALSE(logHas(log, "Embedded tools ready"));
  EXPECT_EQ(readFile(toolsDir_ + "/ffmpeg"), readFile(kFixtures + "ffmpeg"));
  EXPECT_FALSE(fs::exists(toolsDir_ + "/yt-dlp"));
  expectBareNames();
}

TEST_F(ToolsTest, ExtractReportsAWriteFailureWithTheDestination) {
  const std::string dest = scratch_ + "/missing/yt-dlp";
  EXPECT_EQ(extractEmbeddedTool("tools/linux/yt-dlp", dest),
            "write " + dest + ": open " + dest + ": no such file or directory");
  EXPECT_EQ(extractEmbeddedTool("tools/linux/deno", scratch_ + "/deno"),
            "read embedded tools/linux/deno: open tools/linux/deno: file does not exist");
}

#endif

}  // namespace
}  // namespace quorvel
