// A page with three videos, as the real yt-dlp sees it: probed as a playlist of three,
// and two of its items downloaded as two jobs. ffmpeg makes the clips at test time;
// python's http.server serves them with the pages on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/harness.h"
#include "e2e/e2e_util.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using qtest::App;
using qtest::TempDir;

std::string enc(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

class RealPlaylist : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site = new TempDir;
    // Three tiny clips that differ in picture and sound.
    const char* patterns[] = {"testsrc", "smptebars", "rgbtestsrc"};
    for (int i = 1; i <= 3; ++i) {
      ASSERT_EQ(e2e::runTool(
                    {"ffmpeg",    "-v",
                     "error",     "-y",
                     "-f",        "lavfi",
                     "-i",        std::string(patterns[i - 1]) + "=duration=1:size=64x48:rate=10",
                     "-f",        "lavfi",
                     "-i",        "sine=duration=1:frequency=" + std::to_string(300 * i),
                     "-c:v",      "libx264",
                     "-preset",   "ultrafast",
                     "-pix_fmt",  "yuv420p",
                     "-c:a",      "aac",
                     "-shortest", site->path + "/c" + std::to_string(i) + ".mp4"}),
                0)
          << "ffmpeg could not make clip " << i;
    }
    qtest::writeFile(site->path + "/three.html",
                     "<html><head><title>Three Clips</title></head><body>"
                     "<video src=\"c1.mp4\"></video><video src=\"c2.mp4\"></video>"
                     "<video src=\"c3.mp4\"></video></body></html>");
    qtest::writeFile(site->path + "/one.html",
                     "<html><head><title>One Clip</title></head><body>"
                     "<video src=\"c3.mp4\"></video></body></html>");
    webPid = e2e::startLocalServer(
        [](int p) {
          return std::vector<std::string>{
              "python3",   "-m",          "http.server", "--bind",
              "127.0.0.1", "--directory", site->path,    std::to_string(p)};
        },
        port);
    ASSERT_GT(webPid, 0) << "no web server on 127.0.0.1";
    app = new App({{"PATH", qtest::fixturesDir() + "/bin:/usr/local/bin:/usr/bin:/bin"}});
  }

  static void TearDownTestSuite() {
    delete app;
    if (webPid > 0) {
      ::kill(webPid, SIGTERM);
      ::waitpid(webPid, nullptr, 0);
    }
    delete site;
  }

  void SetUp() override {
    ASSERT_GT(webPid, 0);
    ASSERT_TRUE(app->started()) << app->log();
  }

  static std::string page(const std::string& name) {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
  }

  static json jobOf(const std::string& id) {
    auto doc = json::parse(app->request("GET", "/api/jobs").body, nullptr, false);
    if (doc.is_object()) {
      for (const auto& j : doc["jobs"]) {
        if (j["id"] == id) return j;
      }
    }
    return nullptr;
  }

  static inline TempDir* site = nullptr;
  static inline App* app = nullptr;
  static inline pid_t webPid = 0;
  static inline int port = 0;
};

TEST_F(RealPlaylist, ThreeVideosAreAPlaylistOfThree) {
  auto r = app->request("GET", "/api/probe?url=" + enc(page("three.html")));
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.body;
  EXPECT_EQ(doc["title"], "Three Clips") << r.body;
  EXPECT_FALSE(doc["extractor"].get<std::string>().empty()) << r.body;
  EXPECT_EQ(doc["playlist_count"], 3) << r.body;
  ASSERT_TRUE(doc["entries"].is_array() && doc["entries"].size() == 3) << r.body;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(doc["entries"][i]["index"], i + 1) << r.body;
    EXPECT_TRUE(doc["entries"][i]["title"].get<std::string>().starts_with("Three Clips")) << r.body;
  }

  // A page with one video answers as it always did.
  r = app->request("GET", "/api/probe?url=" + enc(page("one.html")));
  ASSERT_EQ(r.status, 200) << r.body;
  doc = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.body;
  EXPECT_EQ(doc.size(), 2u) << r.body;
  EXPECT_TRUE(doc["title"].get<std::string>().starts_with("One Clip")) << r.body;
}

TEST_F(RealPlaylist, TwoItemsBecomeTwoFiles) {
  auto r = app->request("POST", "/api/download", {},
                        json{{"url", page("three.html")}, {"playlist_items", "1-2"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc["job_ids"].is_array()) << r.body;
  ASSERT_EQ(doc["job_ids"].size(), 2u) << r.body;

  std::set<std::string> names;
  for (std::size_t k = 0; k < 2; ++k) {
    const std::string id = doc["job_ids"][k];
    json j;
    ASSERT_TRUE(e2e::eventually(
        [&] {
          j = jobOf(id);
          return j.is_object() &&
                 (j["status"] == "done" || j["status"] == "error" || j["status"] == "cancelled");
        },
        std::chrono::seconds(150)))
        << j.dump() << "\n"
        << app->log();
    ASSERT_EQ(j["status"], "done") << j.dump();
    EXPECT_EQ(j["playlist_item"], k + 1);
    const std::string name = j["filename"];
    names.insert(name);
    // Each item's own clip, placed as served.
    EXPECT_EQ(qtest::readFile(app->downloadDir() + "/" + name),
              qtest::readFile(site->path + "/c" + std::to_string(k + 1) + ".mp4"))
        << name;
  }
  EXPECT_EQ(names.size(), 2u);
  EXPECT_TRUE(fs::is_empty(app->downloadDir() + "/.tmp"));
}

}  // namespace
