// "/api/settings" and the settings file against the running application.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api/harness.h"

using qtest::App;
using qtest::TempDir;

namespace {

namespace fs = std::filesystem;

std::string folderBody(const std::string& folder) {
  return nlohmann::json{{"download_dir", folder}}.dump();
}

// The answer that names a folder, exactly as the endpoint writes it.
std::string folderAnswer(const std::string& folder) { return folderBody(folder) + "\n"; }

std::string errorAnswer(const std::string& text) {
  return nlohmann::json{{"error", text}}.dump() + "\n";
}

std::string currentFolder(const App& app) {
  auto r = app.request("GET", "/api/settings");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  return doc.is_object() && doc["download_dir"].is_string() ? doc["download_dir"].get<std::string>() : "";
}

std::string settingsFileOf(const std::string& cacheHome) { return cacheHome + "/Quorvel/settings.json"; }

// An application whose cache folder (and so its settings file) lives in `cache`, so
// that a test can prepare the file before start or read it after.
std::map<std::string, std::string> withCache(const TempDir& cache,
                                             std::map<std::string, std::string> env = {}) {
  env["XDG_CACHE_HOME"] = cache.path;
  return env;
}

// Requests that change nothing share one application.
class SettingsRefusals : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app = new App(); }
  static void TearDownTestSuite() { delete app; }
  void SetUp() override { ASSERT_TRUE(app->started()) << app->log(); }
  void TearDown() override {
    EXPECT_EQ(currentFolder(*app), app->downloadDir());
    EXPECT_FALSE(fs::exists(settingsFileOf(app->home() + "/.cache")));
  }
  static App* app;
};
App* SettingsRefusals::app = nullptr;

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
  fs::permissions(home + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    std::string folder;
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
    EXPECT_EQ(error.rfind("Cannot create directory: mkdir " + home + "/", 0), 0u) << r.body;
    EXPECT_NE(error.find(": " + c.systemText), std::string::npos) << r.body;
  }
}

TEST(Settings, ChangeCleansTheFolderCreatesItAndStoresIt) {
  TempDir cache;
  App app(withCache(cache));
  ASSERT_TRUE(app.started()) << app.log();
  EXPECT_EQ(currentFolder(app), app.downloadDir());
  const std::string want = app.home() + "/x/z";

  auto r = app.request("POST", "/api/settings", {}, folderBody("  " + app.home() + "/x/y/../z/ \n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, folderAnswer(want));
  EXPECT_EQ(currentFolder(app), want);
  EXPECT_EQ(qtest::readFile(settingsFileOf(cache.path)), "{\n  \"download_dir\": \"" + want + "\"\n}");
  for (const char* sub : {"", "/.tmp", "/cookies"}) EXPECT_TRUE(fs::is_directory(want + sub)) << sub;
  EXPECT_FALSE(fs::exists(app.home() + "/x/y"));
  // The old folder stays as it was.
  for (const char* sub : {"", "/.tmp", "/cookies"}) EXPECT_TRUE(fs::is_directory(app.downloadDir() + sub)) << sub;

  // The folder that is already current goes through again.
  r = app.request("POST", "/api/settings", {}, folderBody(want));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, folderAnswer(want));

  // A relative folder lies inside the working folder and is stored relative.
  r = app.request("POST", "/api/settings", {}, folderBody("./rel//dir/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, folderAnswer("rel/dir"));
  EXPECT_TRUE(fs::is_directory(app.home() + "/rel/dir/.tmp"));
  EXPECT_EQ(qtest::readFile(settingsFileOf(cache.path)), "{\n  \"download_dir\": \"rel/dir\"\n}");
}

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
      EXPECT_TRUE(fs::is_directory(c.cookiesDir));
    }
    const std::string next = app.home() + "/next";
    auto r = app.request("POST", "/api/settings", {}, folderBody(next));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(fs::is_directory(next + "/.tmp"));
    EXPECT_EQ(fs::is_directory(next + "/cookies"), c.moves);
  }
}

TEST(Settings, SubfolderThatCannotBeCreatedKeepsTheOldFolders) {
  for (const char* blocker : {".tmp", "cookies"}) {
    SCOPED_TRACE(blocker);
    TempDir cache;
    App app(withCache(cache));
    ASSERT_TRUE(app.started()) << app.log();
    const std::string next = app.home() + "/blocked";
    qtest::writeFile(next + "/" + blocker, "not a folder");

    auto r = app.request("POST", "/api/settings", {}, folderBody(next));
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
    App first(withCache(cache, {{"DOWNLOAD_DIR", envDir}}));
    ASSERT_TRUE(first.started()) << first.log();
    EXPECT_EQ(currentFolder(first), envDir);
    EXPECT_EQ(first.request("POST", "/api/settings", {}, folderBody(chosen)).status, 200);
  }
  App second(withCache(cache, {{"DOWNLOAD_DIR", envDir}}));
  ASSERT_TRUE(second.started()) << second.log();
  EXPECT_EQ(currentFolder(second), chosen);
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

TEST(Settings, UnusableSettingsFileGivesTheDefaultFolder) {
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
