// "/api/settings" and the settings file against the running application.
#include "base/settings.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "api/harness.h"

using qtest::App;
using qtest::TempDir;

namespace {

namespace fs = std::filesystem;

// Drives the settings endpoint over HTTP and checks three things against each other: the answer,
// the folders on disk and the stored settings file. Small helpers build the request body, the
// expected answers and the expected file text, which are mostly compared byte for byte. Refusals
// share one application, and a check after each test proves that nothing changed. Tests that
// change the folder or prepare a file before start run an application of their own, usually with a
// private cache folder that can be inspected or reused by the next application.
std::string folderBody(const std::string& folder) {
  return nlohmann::json{{"download_dir", folder}}.dump();
}

// The answer that names a folder, exactly as the endpoint writes it.
std::string folderAnswer(const std::string& folder) { return folderBody(folder) + "\n"; }

// Building the text with dump() escapes it as JSON; the newline is part of the answer.
std::string errorAnswer(const std::string& text) {
  return nlohmann::json{{"error", text}}.dump() + "\n";
}

// Gives "" when the answer holds no folder. Parsing runs without exceptions, so a broken body
// yields a value that is no object. On an object without the member, the lookup inserts null,
// which fails the string test instead of throwing.
std::string currentFolder(const App& app) {
  auto r = app.request("GET", "/api/settings");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  return doc.is_object() && doc["download_dir"].is_string() ? doc["download_dir"].get<std::string>()
                                                            : "";
}

// Takes the cache home, either the value given as XDG_CACHE_HOME or the ".cache" folder below the
// application's home when that variable is not set by the test.
std::string settingsFileOf(const std::string& cacheHome) {
  return cacheHome + "/Quorvel/settings.json";
}

// The settings file as the application writes it.
std::string encodeFolder(const std::string& folder) {
  // Two-space indentation and no newline at the end, unlike the HTTP answers. dump() adds the
  // quotes and escapes, so a folder with a line break is written as \n and the file stays valid
  // JSON.
  return "{\n  \"download_dir\": " + nlohmann::json(folder).dump() + "\n}";
}

// An application whose cache folder (and so its settings file) lives in `cache`, so
// that a test can prepare the file before start or read it after.
std::map<std::string, std::string> withCache(const TempDir& cache,
                                             std::map<std::string, std::string> env = {}) {
  // The map is a copy, so the caller's case table stays unchanged; an XDG_CACHE_HOME already in it
  // is replaced. Declare the TempDir before the App, so that it is destroyed after it.
  env["XDG_CACHE_HOME"] = cache.path;
  return env;
}

// Requests that change nothing share one application.
class SettingsRefusals : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app = new App(); }
  static void TearDownTestSuite() { delete app; }
  // A failure here skips the test body, but googletest still runs TearDown.
  void SetUp() override { ASSERT_TRUE(app->started()) << app->log(); }
  // Runs after each test of this suite and holds the proof that a refusal left no trace: the
  // folder is still the one from the start and no settings file was written. A test that changes
  // the folder successfully would fail here and also disturb the tests after it, so it belongs
  // outside this fixture.
  void TearDown() override {
    EXPECT_EQ(currentFolder(*app), app->downloadDir());
    EXPECT_FALSE(fs::exists(settingsFileOf(app->home() + "/.cache")));
  }
  static App* app;
};
App* SettingsRefusals::app = nullptr;

// Two refusals are told apart. Text that is no complete JSON, or has the wrong type, is an invalid
// body. A readable body without a usable folder gets "required": the member is missing, null or
// blank, or cleans to the current folder, as "a/.." does. A bare null counts like an empty object.
TEST_F(SettingsRefusals, BadBodies) {
  struct Case {
    std::string body;
    std::string error;
  } const cases[] = {
      {"", "invalid request body"},
      {"not json", "invalid request body"},
      {"42", "invalid request body"},
      {"\"/tmp/x\"", "invalid request body"},
      {"[\"/tmp/x\"]", "invalid request body"},
      {"{\"download_dir\":5}", "invalid request body"},
      {"{\"download_dir\":[\"/tmp/x\"]}", "invalid request body"},
      {"{\"download_dir\":\"/tmp/x\"", "invalid request body"},
      {"{\"download_dir\":\"\"}", "download_dir is required"},
      {"{\"download_dir\":\"  \\t \"}", "download_dir is required"},
      {"{\"download_dir\":\".\"}", "download_dir is required"},
      {"{\"download_dir\":\" ./ \"}", "download_dir is required"},
      {"{\"download_dir\":\"a/..\"}", "download_dir is required"},
      {"{\"download_dir\":null}", "download_dir is required"},
      {"{\"folder\":\"/tmp/x\"}", "download_dir is required"},
      {"{}", "download_dir is required"},
      {"null", "download_dir is required"},
  };
  for (const auto& c : cases) {
    auto r = app->request("POST", "/api/settings", {}, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, errorAnswer(c.error)) << c.body;
  }
}

TEST_F(SettingsRefusals, OtherMethods) {
  for (const char* method : {"PUT", "DELETE", "PATCH", "get", "post"}) {
    // The body would be accepted with POST, so the method alone causes the refusal, and the
    // missing folder checked below shows that the body was not acted on.
    auto r = app->request(method, "/api/settings", {}, folderBody(app->home() + "/elsewhere"));
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "Method not allowed\n") << method;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << method;
  }
  EXPECT_FALSE(fs::exists(app->home() + "/elsewhere"));
}

TEST_F(SettingsRefusals, FolderThatCannotBeCreated) {
  const std::string home = app->home();
  qtest::writeFile(home + "/plain-file", "x");
  fs::create_directories(home + "/locked");
  // Without the write permission the owner can still enter the folder and look up names, but
  // creating "sub" in it fails.
  fs::permissions(home + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    std::string folder;
    // The operating system's reason, expected after a colon in the error.
    std::string systemText;
    bool needsNonRoot;
  } const cases[] = {
      {home + "/plain-file/sub", "not a directory", false},
      {home + "/plain-file", "not a directory", false},
      {home + "/locked/sub/deeper", "permission denied", true},
  };
  for (const auto& c : cases) {
    if (c.needsNonRoot && ::geteuid() == 0) continue;  // root writes into read-only folders
    auto r = app->request("POST", "/api/settings", {}, folderBody(c.folder));
    EXPECT_EQ(r.status, 400) << c.folder;
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    std::string error = doc.is_object() ? doc.value("error", "") : "";
    // The prefix stops at the home folder: which level of the path mkdir failed on is left open,
    // and only the reason is checked next.
    EXPECT_EQ(error.rfind("Cannot create directory: mkdir " + home + "/", 0), 0u) << r.body;
    EXPECT_NE(error.find(": " + c.systemText), std::string::npos) << r.body;
  }
}

TEST_F(SettingsRefusals, FolderPathsThatAreNoFolderSettings) {
  const std::string home = app->home();
  const std::string control = "download_dir must not contain control characters";
  const std::string relative = "download_dir must be an absolute path";
  const std::string tooLong = "download_dir must be at most " +
                              std::to_string(quorvel::kMaxFolderPathBytes) + " bytes long";
  // A path of `size` bytes below home + "/long", in names short enough to be made.
  auto longPath = [&](std::size_t size) {
    std::string p = home + "/long";
    while (p.size() < size) {
      // Each round adds a slash and up to 200 letters; the minus one accounts for the slash. With
      // 51 bytes left it adds the slash and 50 letters, which gives exactly the wanted size.
      // Single names stay below the usual 255-byte limit, so only the length of the whole path can
      // be the cause of the refusal.
      p += "/" + std::string(std::min<std::size_t>(200, size - p.size() - 1), 'd');
    }
    return p;
  };
  struct Case {
    // A std::string, because the first case contains a NUL byte that would end a C string early.
    // In JSON it travels as an escape.
    std::string folder;
    std::string error;
    // The topmost folder that would appear, so that a partly created path is noticed too.
    std::string mustNotExist;  // what a change would have made
  } const cases[] = {
      {home + "/nul/x" + std::string(1, '\0') + "y", control, home + "/nul"},
      {home + "/tab/a\tb", control, home + "/tab"},
      {home + "/nl/a\nb", control, home + "/nl"},
      {home + "/del/a\x7f", control, home + "/del"},
      {home + "/c1/a\u0085b", control, home + "/c1"},
      {"rel/dir", relative, home + "/rel"},
      {"./rel//dir/", relative, home + "/rel"},
      {"~/x", relative, home + "/~"},
      {longPath(quorvel::kMaxFolderPathBytes + 1), tooLong, home + "/long"},
      {longPath(PATH_MAX - 1), tooLong, home + "/long"},
  };
  for (const auto& c : cases) {
    // Cuts the paths of thousands of bytes down for failure messages.
    const std::string shown = c.folder.substr(0, 60);
    auto r = app->request("POST", "/api/settings", {}, folderBody(c.folder));
    EXPECT_EQ(r.status, 400) << shown;
    EXPECT_EQ(r.body, errorAnswer(c.error)) << shown;
    EXPECT_FALSE(fs::exists(c.mustNotExist)) << shown;
  }
  // Refused before the count of work in progress: the request itself is wrong.
  EXPECT_TRUE(app->running());
}

TEST(Settings, ChangeCleansTheFolderCreatesItAndStoresIt) {
  TempDir cache;
  App app(withCache(cache));
  ASSERT_TRUE(app.started()) << app.log();
  EXPECT_EQ(currentFolder(app), app.downloadDir());
  // The request below sends this folder in an untidy form: blanks and the line break around it are
  // trimmed, "y/.." cancels out and the last slash goes, which leaves "/x/z" below home. The line
  // break passes only because it stands at the end; inside a path it is refused as a control
  // character.
  const std::string want = app.home() + "/x/z";

  auto r =
      app.request("POST", "/api/settings", {}, folderBody("  " + app.home() + "/x/y/../z/ \n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, folderAnswer(want));
  EXPECT_EQ(currentFolder(app), want);
  EXPECT_EQ(qtest::readFile(settingsFileOf(cache.path)),
            "{\n  \"download_dir\": \"" + want + "\"\n}");
  // The empty entry checks the folder itself, the others its two sub-folders.
  for (const char* sub : {"", "/.tmp", "/cookies"})
    EXPECT_TRUE(fs::is_directory(want + sub)) << sub;
  // "y" is removed from the text of the path before folders are made; creating the path as sent
  // would have left it behind.
  EXPECT_FALSE(fs::exists(app.home() + "/x/y"));
  // The old folder stays as it was.
  for (const char* sub : {"", "/.tmp", "/cookies"})
    EXPECT_TRUE(fs::is_directory(app.downloadDir() + sub)) << sub;

  // The folder that is already current goes through again.
  r = app.request("POST", "/api/settings", {}, folderBody(want));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, folderAnswer(want));
}

// A COOKIES_DIR with a real value pins the cookies folder, so a change of the download folder
// moves only ".tmp". A value of blanks counts as not set, and the cookies folder then follows the
// download folder.
TEST(Settings, CookiesFolderMovesUnlessFixed) {
  TempDir outside;
  struct Case {
    const char* name;
    std::string cookiesDir;  // the environment's COOKIES_DIR
    bool moves;
  } const cases[] = {
      {"fixed", outside.path + "/my-cookies", false},
      {"blank", "   ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app({{"COOKIES_DIR", c.cookiesDir}});
    ASSERT_TRUE(app.started()) << app.log();
    if (!c.moves) {
      // The pinned folder already exists after the start, before any change is requested.
      EXPECT_TRUE(fs::is_directory(c.cookiesDir));
    }
    const std::string next = app.home() + "/next";
    auto r = app.request("POST", "/api/settings", {}, folderBody(next));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(fs::is_directory(next + "/.tmp"));
    // Checks both directions: the sub-folder must exist when cookies move and must be absent when
    // they are pinned.
    EXPECT_EQ(fs::is_directory(next + "/cookies"), c.moves);
  }
}

// A change takes effect as a whole or not at all. The new folder itself is usable, but one of its
// sub-folders is blocked, so the application must keep the old folder and write no settings file.
TEST(Settings, SubfolderThatCannotBeCreatedKeepsTheOldFolders) {
  for (const char* blocker : {".tmp", "cookies"}) {
    SCOPED_TRACE(blocker);
    TempDir cache;
    App app(withCache(cache));
    ASSERT_TRUE(app.started()) << app.log();
    const std::string next = app.home() + "/blocked";
    // A plain file under the sub-folder's name makes creating that folder fail, even for root.
    qtest::writeFile(next + "/" + blocker, "not a folder");

    auto r = app.request("POST", "/api/settings", {}, folderBody(next));
    // A folder that cannot be created itself gets 400, but a failing sub-folder is answered with
    // 500.
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find(next + "/" + blocker), std::string::npos) << r.body;
    EXPECT_TRUE(app.running());
    EXPECT_EQ(currentFolder(app), app.downloadDir());
    EXPECT_FALSE(fs::exists(settingsFileOf(cache.path)));
  }
}

TEST(Settings, StoredFolderWinsOverTheEnvironmentAtStart) {
  TempDir cache, place;
  const std::string envDir = place.path + "/from-env";
  const std::string chosen = place.path + "/chosen";
  {
    // The inner block destroys this application before the second one starts on the same cache
    // folder. Both get the same DOWNLOAD_DIR, so only the stored file can explain the different
    // folder later.
    App first(withCache(cache, {{"DOWNLOAD_DIR", envDir}}));
    ASSERT_TRUE(first.started()) << first.log();
    EXPECT_EQ(currentFolder(first), envDir);
    EXPECT_EQ(first.request("POST", "/api/settings", {}, folderBody(chosen)).status, 200);
  }
  App second(withCache(cache, {{"DOWNLOAD_DIR", envDir}}));
  ASSERT_TRUE(second.started()) << second.log();
  EXPECT_EQ(currentFolder(second), chosen);
  // The start-up line must name the chosen folder too, not the one from the environment.
  EXPECT_NE(second.log().find("(downloads → " + chosen + ")"), std::string::npos) << second.log();
  second.kill();  // one instance per cache folder at a time

  // Any JSON layout is read, other members are ignored, and the folder is used as
  // stored; start-up creates it with its sub-folders.
  const std::string stored = place.path + "/hand/written";
  qtest::writeFile(settingsFileOf(cache.path),
                   "{\"theme\":\"dark\",\"download_dir\":\"" + stored + "\",\"n\":[1,2]}\n\n");
  App third(withCache(cache, {{"DOWNLOAD_DIR", envDir}}));
  ASSERT_TRUE(third.started()) << third.log();
  EXPECT_EQ(currentFolder(third), stored);
  for (const char* sub : {"/.tmp", "/cookies"}) EXPECT_TRUE(fs::is_directory(stored + sub)) << sub;
}

TEST(Settings, InvalidFolderFromTheEnvironmentOrTheFileGivesTheDefault) {
  // The slash plus the maximum number of letters makes the path exactly one byte too long.
  const std::string longDir = "/" + std::string(quorvel::kMaxFolderPathBytes, 'd');
  const std::string tooLong =
      "must be at most " + std::to_string(quorvel::kMaxFolderPathBytes) + " bytes long";
  struct Case {
    const char* name;
    // Merged with the private cache folder by withCache; cases about the stored folder leave it
    // empty.
    std::map<std::string, std::string> env;
    std::string stored;  // the settings file's folder, "" for no file
    // Expected word for word, with control characters shown as escapes such as \x01 and \n, so
    // that a value cannot break the log line.
    std::string warning;
  } const cases[] = {
      {"relative DOWNLOAD_DIR",
       {{"DOWNLOAD_DIR", "rel/dl"}},
       "",
       "Warning: invalid DOWNLOAD_DIR \"rel/dl\": must be an absolute path; using default\n"},
      {"DOWNLOAD_DIR with a control character",
       {{"DOWNLOAD_DIR", "/tmp/a\x01z"}},
       "",
       "Warning: invalid DOWNLOAD_DIR \"/tmp/a\\x01z\": must not contain control characters; "
       "using default\n"},
      {"DOWNLOAD_DIR too long",
       {{"DOWNLOAD_DIR", longDir}},
       "",
       "Warning: invalid DOWNLOAD_DIR \"" + longDir + "\": " + tooLong + "; using default\n"},
      {"relative COOKIES_DIR",
       {{"COOKIES_DIR", "my-cookies"}},
       "",
       "Warning: invalid COOKIES_DIR \"my-cookies\": must be an absolute path; using default\n"},
      {"relative stored folder",
       {},
       "rel/dir",
       "Warning: invalid download_dir \"rel/dir\" in SETTINGS: must be an absolute path; "
       "using default\n"},
      {"stored folder with a control character",
       {},
       "/tmp/a\nb",
       "Warning: invalid download_dir \"/tmp/a\\nb\" in SETTINGS: must not contain control "
       "characters; using default\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cache;
    const std::string file = settingsFileOf(cache.path);
    if (!c.stored.empty()) qtest::writeFile(file, encodeFolder(c.stored));
    App app(withCache(cache, c.env));
    ASSERT_TRUE(app.started()) << app.log();
    std::string warning = c.warning;
    // The cache folder is new for each case, so the table cannot know the file's path. The word
    // SETTINGS, 8 characters long, holds its place until here; warnings about environment
    // variables do not contain it.
    if (auto at = warning.find("SETTINGS"); at != std::string::npos) warning.replace(at, 8, file);
    EXPECT_NE(app.log().find(warning), std::string::npos) << app.log();
    // Comparing the whole body also shows that an invalid folder is not reported as stored but
    // unavailable; that extra member is for valid paths that cannot be used.
    EXPECT_EQ(app.request("GET", "/api/settings").body, folderAnswer(app.downloadDir()));
    for (const char* sub : {"/.tmp", "/cookies"}) {
      EXPECT_TRUE(fs::is_directory(app.downloadDir() + sub)) << sub;
    }
    // A relative value must not be resolved against the home folder and created there.
    EXPECT_FALSE(fs::exists(app.home() + "/rel"));
    EXPECT_FALSE(fs::exists(app.home() + "/my-cookies"));
    if (!c.stored.empty()) {
      // Falling back to the default does not rewrite the file: the invalid value stays as the user
      // left it.
      EXPECT_EQ(qtest::readFile(file), encodeFolder(c.stored));
    }
  }
}

// A stored folder can be a valid path and still not be usable. The application then runs on the
// default, reports the stored folder in an extra member and leaves the file alone until another
// folder is accepted.
TEST(Settings, UnavailableStoredFolderStartsOnTheDefaultAndStaysChosen) {
  TempDir cache;
  const std::string file = settingsFileOf(cache.path);
  // Folders cannot be made directly in /proc, not even by root, so this path fails on any Linux
  // account.
  qtest::writeFile(file, encodeFolder("/proc/nope"));
  App app(withCache(cache));
  ASSERT_TRUE(app.started()) << app.log();
  // The text stops before the system's reason, which is left open; the end of the warning is
  // checked separately.
  EXPECT_NE(app.log().find("Warning: cannot use download_dir \"/proc/nope\" from " + file +
                           ": mkdir /proc/nope: "),
            std::string::npos)
      << app.log();
  EXPECT_NE(app.log().find("; using default\n"), std::string::npos) << app.log();
  EXPECT_NE(app.log().find("(downloads → " + app.downloadDir() + ")"), std::string::npos);
  // The JSON library sorts the members of an object by name, so "download_dir" comes first and the
  // text can be compared as a whole.
  const std::string unavailable = nlohmann::json{{"download_dir", app.downloadDir()},
                                                 {"stored_download_dir_unavailable", "/proc/nope"}}
                                      .dump() +
                                  "\n";
  EXPECT_EQ(app.request("GET", "/api/settings").body, unavailable);
  EXPECT_EQ(app.request("GET", "/api/settings").body, unavailable);  // still not there
  EXPECT_EQ(qtest::readFile(file), encodeFolder("/proc/nope"));      // kept for the next start

  // A refused choice changes nothing; another folder ends the warning.
  EXPECT_EQ(app.request("POST", "/api/settings", {}, folderBody("relative")).status, 400);
  EXPECT_EQ(app.request("GET", "/api/settings").body, unavailable);
  const std::string other = app.home() + "/other";
  auto r = app.request("POST", "/api/settings", {}, folderBody(other));
  EXPECT_EQ(r.status, 200);
  // The extra member is gone from the answer to the change itself, not just from later ones.
  EXPECT_EQ(r.body, folderAnswer(other));
  EXPECT_EQ(app.request("GET", "/api/settings").body, folderAnswer(other));
  EXPECT_EQ(qtest::readFile(file), encodeFolder(other));
}

TEST(Settings, StoredFolderIsTakenBackOnceItCanBeUsedAndNothingRuns) {
  TempDir cache, drive;
  const std::string file = settingsFileOf(cache.path);
  const std::string stored = drive.path + "/mount/Videos";
  // "mount" is a plain file for now, so making "mount/Videos" fails as it would with the drive
  // missing.
  qtest::writeFile(drive.path + "/mount", "not mounted");  // no folder can be made below
  qtest::writeFile(file, encodeFolder(stored));
  const std::string fx = qtest::fixturesDir();
  // The fixture folders come first in PATH, so their programs are found before installed ones of
  // the same name.
  App app(withCache(cache, {{"PATH", fx + "/api-tools:" + fx + "/bin:/usr/bin:/bin"}}));
  ASSERT_TRUE(app.started()) << app.log();
  const std::string unavailable = nlohmann::json{{"download_dir", app.downloadDir()},
                                                 {"stored_download_dir_unavailable", stored}}
                                      .dump() +
                                  "\n";
  EXPECT_EQ(app.request("GET", "/api/settings").body, unavailable);

  // The drive comes back while a download runs: its folder stays until the work is done.
  fs::remove(drive.path + "/mount");
  auto started = app.request("POST", "/api/download", {{"Content-Type", "application/json"}},
                             R"({"url":"http://127.0.0.1:9/hang/Running","mode":"best"})");
  ASSERT_EQ(started.status, 200) << started.body;
  // Parsing may throw here, which fails the test; without an id there would be no job to cancel.
  const std::string id = nlohmann::json::parse(started.body)["job_id"];
  EXPECT_EQ(app.request("GET", "/api/settings").body, unavailable);
  // The path could be created by now, so its absence shows that the running job alone holds the
  // switch back.
  EXPECT_FALSE(fs::exists(stored));

  app.request("POST", "/api/jobs/" + id + "/cancel");
  std::string answer;
  // Cancelling need not end the job at once, so the test asks again every 50 ms, at most 200 times
  // or about 10 seconds, and stops at the first answer that names the stored folder without the
  // extra member.
  for (int i = 0; i < 200 && answer != folderAnswer(stored); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answer = app.request("GET", "/api/settings").body;
  }
  EXPECT_EQ(answer, folderAnswer(stored));
  for (const char* sub : {"", "/.tmp", "/cookies"}) {
    EXPECT_TRUE(fs::is_directory(stored + sub)) << sub;
  }
  // Taking the folder back leaves the same choice in the file.
  EXPECT_EQ(qtest::readFile(file), encodeFolder(stored));
}

TEST(Settings, DefaultFolderThatCannotBeCreatedStillEndsTheStart) {
  TempDir cache;
  qtest::writeFile(settingsFileOf(cache.path), encodeFolder("/proc/nope"));
  // Neither the stored folder nor the fallback can be made. The log must show both steps: the
  // stored folder gives only a warning, while the failing default ends the process.
  App app(withCache(cache, {{"DOWNLOAD_DIR", "/proc/nope-either"}}));
  EXPECT_FALSE(app.started());
  EXPECT_FALSE(app.running());
  EXPECT_NE(app.log().find("Warning: cannot use download_dir \"/proc/nope\""), std::string::npos);
  EXPECT_NE(app.log().find("failed to create directory /proc/nope-either: "), std::string::npos)
      << app.log();
}

TEST(Settings, UnusableSettingsFileGivesTheDefaultFolder) {
  // A member of the wrong type, JSON that breaks off, an empty file and a document that is no
  // object: none of them may stop the start.
  for (const char* content : {"{\"download_dir\": 5}", "{\"download_dir\": \"/tmp/x\"", "", "[]"}) {
    SCOPED_TRACE(content);
    TempDir cache;
    qtest::writeFile(settingsFileOf(cache.path), content);
    App app(withCache(cache));
    ASSERT_TRUE(app.started()) << app.log();
    EXPECT_EQ(currentFolder(app), app.downloadDir());
    EXPECT_TRUE(fs::is_directory(app.downloadDir() + "/.tmp"));
  }
}

}  // namespace
