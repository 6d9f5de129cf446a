// The folder settings, the settings file and the settings endpoint's job count.
#include "base/settings.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/settings_api.h"
#include "base/log.h"
#include "registry/registry.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that can't be opened gives "", so a comparison with
// expected text fails instead of stopping the test.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders first, because an output stream doesn't make them. The stream is a
// temporary that closes at the end of the statement, so the bytes are in the file before the
// caller reads it back.
void spit(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A scratch HOME and cache folder, COOKIES_DIR unset, and the folders pointing at
// "old" inside the scratch folder; everything is put back afterwards.
class SettingsEnv : public ::testing::Test {
 protected:
  // The order matters: the old environment values and folders are recorded before anything is
  // replaced, since TearDown can only restore what was saved here.
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so it needs this writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "quorvel-settings-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (const char* name : {"HOME", "XDG_CACHE_HOME", "COOKIES_DIR"}) {
      const char* v = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to an empty string, so that
      // TearDown can unset it again rather than leave it empty.
      saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    ::unsetenv("COOKIES_DIR");
    // Copies the settings themselves, because setFolders below replaces the current ones.
    oldFolders = *currentFolders();
    old = root + "/old";
    setFolders({old, old + "/.tmp", old + "/cookies"});
    settingsFile = root + "/cache/Quorvel/settings.json";
  }

  // Undoes SetUp for the process-wide state, so tests that run later in the same binary see the
  // folders and environment they would have seen without this fixture.
  void TearDown() override {
    setFolders(oldFolders);
    for (const auto& [name, value] : saved) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // The error_code form reports a failed removal here instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // `old` is the download folder in force before each change, so a refused change must leave it
  // current. `settingsFile` is where the code under test is expected to write, given the
  // XDG_CACHE_HOME set above.
  std::string root, old, settingsFile;
  folderSettings oldFolders;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// Only the id and the status are filled in; the status is what decides whether a job blocks a
// folder change.
std::shared_ptr<job> jobWithStatus(const std::string& id, const char* status) {
  auto j = std::make_shared<job>();
  j->ID = id;
  j->Status = status;
  return j;
}

// The JSON answer with one member, as the endpoint writes it.
std::string answer(const std::string& name, const std::string& value) {
  // The line break belongs to the answer: bodies are compared byte for byte, so an endpoint that
  // left it out would fail.
  return nlohmann::json{{name, value}}.dump() + "\n";
}

using SettingsHandler = SettingsEnv;

// Posts a new download folder against registries holding different mixes of job states.
// Downloading, queued, starting and processing jobs block the change with 409; done, failed,
// cancelled and cancelling ones don't. In the second case six jobs are registered but only two
// count, so the message must say 2.
TEST_F(SettingsHandler, OnlyWorkInProgressBlocksAFolderChange) {
  const std::string busy =
      "Cannot change folder while 2 download(s) are in progress. Wait for them to finish.";
  struct Case {
    const char* name;
    std::vector<const char*> statuses;
    unsigned status;
    std::string error;  // "" for a change that succeeds
  } const cases[] = {
      {"downloading and queued", {statusDownloading, statusQueued}, 409, busy},
      {"starting and processing among finished jobs",
       {statusStarting, statusProcessing, statusDone, statusError, statusCancelled,
        statusCancelling},
       409,
       busy},
      {"one queued",
       {statusQueued},
       409,
       "Cannot change folder while 1 download(s) are in progress. Wait for them to finish."},
      {"only cancelling", {statusCancelling}, 200, ""},
      {"only finished", {statusDone, statusError, statusCancelled}, 200, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted case leaves its target as the current folder, so each case starts again from
    // `old`.
    setFolders({old, old + "/.tmp", old + "/cookies"});
    JobRegistry srv(retentionPolicy{}, 2);
    int id = 0;
    // Ids run "1", "2" and so on, so the jobs of a case stay distinct and the final size check can
    // expect one entry per status.
    for (const char* s : c.statuses) srv.insertJob(jobWithStatus(std::to_string(++id), s));

    // A new target for each case keeps a folder created by an accepted change from upsetting the
    // check that a refused one creates nothing.
    const std::string target = root + "/new" + std::to_string(++n);
    net::Request req;
    req.method = "POST";
    req.body = nlohmann::json{{"download_dir", target}}.dump();
    net::Response res;
    api::handleSettings(srv, req, res);

    EXPECT_EQ(res.status, c.status);
    if (c.error.empty()) {
      // An accepted change must show in four places: the answer, the folders in memory, the new
      // .tmp folder on disk and the settings file.
      EXPECT_EQ(res.body, answer("download_dir", target));
      EXPECT_EQ(currentFolders()->DownloadDir, target);
      EXPECT_EQ(currentFolders()->CookiesDir, target + "/cookies");
      EXPECT_TRUE(fs::is_directory(target + "/.tmp"));
      EXPECT_EQ(slurp(settingsFile), encodeSettings(target));
    } else {
      EXPECT_EQ(res.body, answer("error", c.error));
      EXPECT_EQ(currentFolders()->DownloadDir, old);
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_EQ(srv.newestJobs(SIZE_MAX).size(), c.statuses.size());  // the count changes no job
  }
}

using SettingsFile = SettingsEnv;

TEST_F(SettingsFile, SavedWithItsLayoutAndReadBackWhateverTheLayout) {
  ASSERT_EQ(saveSettings("/srv/media"), "");  // creates the cache folder on the way
  EXPECT_EQ(slurp(settingsFile), "{\n  \"download_dir\": \"/srv/media\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(settingsFile.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(loadSettings(), "/srv/media");
  ASSERT_EQ(saveSettings("/srv/other"), "");  // replaces, never appends
  EXPECT_EQ(slurp(settingsFile), "{\n  \"download_dir\": \"/srv/other\"\n}");
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(fs::path(settingsFile).parent_path()))
    beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"settings.json"})
      << "no temporary file is left behind";

  // Content that is not one complete JSON object with a string under "download_dir" reads as "",
  // the same result as a missing file. Broken settings therefore never surface as an error from
  // loadSettings.
  struct Case {
    const char* content;
    const char* folder;
  } const cases[] = {
      {R"({"download_dir":"/a/b"})", "/a/b"},
      {R"({ "other": [1, 2], "download_dir" : " /a/./b/ " , "x": null })",
       " /a/./b/ "},  // kept as stored
      {R"({"download_dir":5})", ""},
      {R"({"download_dir":null})", ""},
      {R"(["/a/b"])", ""},
      {R"("/a/b")", ""},
      {R"({"download_dir":"/a/b")", ""},
      {R"({"download_dir":"/a/b"} trailing)", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    spit(settingsFile, c.content);
    EXPECT_EQ(loadSettings(), c.folder) << c.content;
  }
  fs::remove(settingsFile);
  EXPECT_EQ(loadSettings(), "");
}

TEST_F(SettingsFile, LivesInTheUserCacheFolder) {
  EXPECT_EQ(settingsFilePath(), root + "/cache/Quorvel/settings.json");
  ::unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(settingsFilePath(), root + "/.cache/Quorvel/settings.json");
  ::unsetenv("HOME");
  EXPECT_EQ(settingsFilePath(), "");
  EXPECT_EQ(loadSettings(), "");
  EXPECT_EQ(saveSettings("/x"), "");  // nowhere to save: nothing to report
}

// Quotes, backslashes and tabs are escaped, while letters outside ASCII stay as they are. An empty
// folder leaves the member out, which is why the parse back below skips that row.
TEST(EncodeSettings, Table) {
  struct Case {
    std::string folder;
    std::string text;
  } const cases[] = {
      {"/Users/a/Downloads/Quorvel", "{\n  \"download_dir\": \"/Users/a/Downloads/Quorvel\"\n}"},
      {"relative/dir", "{\n  \"download_dir\": \"relative/dir\"\n}"},
      {"/a \"b\"\\c", "{\n  \"download_dir\": \"/a \\\"b\\\"\\\\c\"\n}"},
      {"/tab\there", "{\n  \"download_dir\": \"/tab\\there\"\n}"},
      {"/Pobrane/żółw", "{\n  \"download_dir\": \"/Pobrane/żółw\"\n}"},
      {"", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeSettings(c.folder), c.text) << c.folder;
    if (!c.folder.empty()) {
      EXPECT_EQ(nlohmann::json::parse(c.text)["download_dir"], c.folder);
    }
  }
}

// The checks have an order: "\0/abs" is both relative and has a control character, and the control
// character is reported. Strings with a zero byte are built with an explicit length, or they would
// end at that byte. The limit is inclusive: "/" plus kMaxFolderPathBytes - 1 letters passes, and
// one more letter fails.
TEST(FolderPathProblem, Table) {
  const std::string control = "must not contain control characters";
  const std::string relative = "must be an absolute path";
  const std::string tooLong =
      "must be at most " + std::to_string(kMaxFolderPathBytes) + " bytes long";
  struct Case {
    std::string path;
    std::string problem;
  } const cases[] = {
      {"/home/me/Videos", ""},
      {"/", ""},
      {"/Pobrane/żółw ę", ""},  // continuation bytes 0x80-0x9F after other leads
      {"/no\xc2\xa0"
       "break",
       ""},  // U+00A0 is printable
      {std::string("/home/me/Videos/x\0y", 19), control},
      {std::string("\0/abs", 5), control},
      {"/a\tb", control},
      {"/a\nb", control},
      {"/a\x1f", control},
      {"/a\x7f"
       "b",
       control},
      {"/a\xc2\x85"
       "b",
       control},  // U+0085, C1
      {"/a\xc2\x80", control},
      {"/a\xc2\x9f", control},
      {"relative/dir", relative},
      {"./x", relative},
      {"~/x", relative},
      {"", relative},
      {"/" + std::string(kMaxFolderPathBytes - 1, 'a'), ""},
      {"/" + std::string(kMaxFolderPathBytes, 'a'), tooLong},
      {"/" + std::string(PATH_MAX - 2, 'a'), tooLong},
      {"/" + std::string(PATH_MAX, 'a'), tooLong},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folderPathProblem(c.path), c.problem) << quoteQ(c.path.substr(0, 40));
  }
}

// The longest accepted folder still holds a job's working folder with a file whose name
// is as long as a name can be.
TEST(FolderPathProblem, LongestFolderHoldsAWorkingFolderAndAnyFileName) {
  std::string tmpl = (fs::temp_directory_path() / "quorvel-long-XXXXXX").string();
  const std::string root = ::mkdtemp(tmpl.data());
  std::string dir = root;
  // Each round adds a slash and at most 200 letters, which keeps every segment within NAME_MAX.
  // With 150 bytes left it adds "/" and 149 letters, so the loop lands exactly on the limit and
  // never passes it.
  while (dir.size() < kMaxFolderPathBytes) {
    dir += "/" + std::string(std::min<std::size_t>(200, kMaxFolderPathBytes - dir.size() - 1), 'd');
  }
  ASSERT_EQ(dir.size(), kMaxFolderPathBytes);
  ASSERT_EQ(folderPathProblem(dir), "");
  const std::string work = dir + "/.tmp/1234567890";
  EXPECT_EQ(ensureDir(work), "");
  const std::string file = work + "/" + std::string(NAME_MAX, 'f');
  // The working folder adds 16 bytes, and the slash and the file name 1 + NAME_MAX. With Linux's
  // 4096 and 255 that makes the folder limit 4095 - 16 - 256 = 3823. PATH_MAX also counts the
  // closing zero byte, hence the - 1.
  EXPECT_EQ(file.size(), static_cast<std::size_t>(PATH_MAX - 1));
  std::ofstream(file) << "x";
  EXPECT_TRUE(fs::exists(file));
  EXPECT_NE(folderPathProblem(dir + "d"), "");
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace quorvel
