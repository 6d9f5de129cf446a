// A page with three videos, as the real yt-dlp sees it: probed as a playlist of three,
// and two of its items downloaded as two jobs. ffmpeg makes the clips at test time;
// python's http.server serves them with the pages on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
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
using qtest::TempDir;

using e2e::enc;

// Builds a small site of generated clips once for the suite, then drives the application's HTTP
// API against it. Suite setup fills the static site folder and hands startSite a command for
// serving it; both tests take their addresses from page(). One test reads the same page through
// the probe, details and playlist calls, with a page of one video as the contrast. The other
// starts a download, follows each returned job to its end and compares the results with the clips
// in the site folder.
class RealPlaylist : public e2e::SiteSuite<RealPlaylist> {
 protected:
  static void SetUpTestSuite() {
    site = new TempDir;
    // Three tiny clips that differ in picture and sound.
    const char* patterns[] = {"testsrc", "smptebars", "rgbtestsrc"};
    // Counts from 1 so that clip names match playlist positions: i = 2 takes patterns[1], a 600 Hz
    // tone and c2.mp4. A failed ASSERT leaves the function, so no server is started without its
    // clips.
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
    // The lambda needs no capture because site is static; the port comes in as p.
    startSite([](int p) {
      return std::vector<std::string>{"python3",   "-m",          "http.server", "--bind",
                                      "127.0.0.1", "--directory", site->path,    std::to_string(p)};
    });
  }
};

TEST_F(RealPlaylist, ThreeVideosAreAPlaylistOfThree) {
  const std::string query = "?url=" + enc(page("three.html"));
  auto r = app->request("GET", "/api/probe" + query);
  ASSERT_EQ(r.status, 200) << r.body;
  // With exceptions off, a body that is not JSON gives a discarded value, which the is_object
  // check then reports.
  auto doc = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.body;
  // Must come before the lookups below: operator[] on a non-const object adds a missing key as
  // null. Size 2 plus both reads means title and extractor are the only keys.
  EXPECT_EQ(doc.size(), 2u) << r.body;
  EXPECT_TRUE(doc["title"].get<std::string>().starts_with("Three Clips")) << r.body;
  EXPECT_FALSE(doc["extractor"].get<std::string>().empty()) << r.body;

  // The probe's run told that the page is a playlist; its entries come from a run of
  // their own.
  r = app->request("GET", "/api/probe/details" + query);
  ASSERT_EQ(r.status, 200) << r.body;
  doc = json::parse(r.body, nullptr, false);
  EXPECT_EQ(doc["playlist"], true) << r.body;
  EXPECT_EQ(doc["playlist_count"], 3) << r.body;
  r = app->request("GET", "/api/playlist" + query);
  ASSERT_EQ(r.status, 200) << r.body;
  doc = json::parse(r.body, nullptr, false);
  EXPECT_EQ(doc["title"], "Three Clips") << r.body;
  EXPECT_EQ(doc["playlist_count"], 3) << r.body;
  // Fatal, since the loop below indexes three entries.
  ASSERT_TRUE(doc["entries"].is_array() && doc["entries"].size() == 3) << r.body;
  for (int i = 0; i < 3; ++i) {
    // Positions count from 1: entries[0] carries index 1.
    EXPECT_EQ(doc["entries"][i]["index"], i + 1) << r.body;
    EXPECT_TRUE(doc["entries"][i]["title"].get<std::string>().starts_with("Three Clips")) << r.body;
  }

  // A page with one video answers as it always did, and is no playlist.
  r = app->request("GET", "/api/probe?url=" + enc(page("one.html")));
  ASSERT_EQ(r.status, 200) << r.body;
  doc = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.body;
  EXPECT_EQ(doc.size(), 2u) << r.body;
  EXPECT_TRUE(doc["title"].get<std::string>().starts_with("One Clip")) << r.body;
  r = app->request("GET", "/api/probe/details?url=" + enc(page("one.html")));
  EXPECT_EQ(json::parse(r.body, nullptr, false)["playlist"], false) << r.body;
}

TEST_F(RealPlaylist, TwoItemsBecomeTwoFiles) {
  auto r = app->request("POST", "/api/download", {},
                        json{{"url", page("three.html")}, {"playlist_items", "1-2"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc["job_ids"].is_array()) << r.body;
  ASSERT_EQ(doc["job_ids"].size(), 2u) << r.body;

  std::set<std::string> names;
  // Relies on job_ids being in playlist order: k = 0 must be item 1 and match c1.mp4, k = 1 item 2
  // and c2.mp4.
  for (std::size_t k = 0; k < 2; ++k) {
    const std::string id = doc["job_ids"][k];
    auto j = finished(id, std::chrono::seconds(150));
    ASSERT_TRUE(e2e::ended(j)) << j.dump() << "\n" << app->log();
    ASSERT_EQ(j["status"], "done") << j.dump();
    EXPECT_EQ(detailsOf(id)["playlist_item"], k + 1);
    const std::string name = j["filename"];
    names.insert(name);
    // Each item's own clip, placed as served.
    EXPECT_EQ(qtest::readFile(app->downloadDir() + "/" + name),
              qtest::readFile(site->path + "/c" + std::to_string(k + 1) + ".mp4"))
        << name;
  }
  // A set drops duplicates, so two jobs that reported the same filename would leave 1.
  EXPECT_EQ(names.size(), 2u);
  // is_empty throws on a missing path, so the folder has to exist as well as hold nothing.
  EXPECT_TRUE(fs::is_empty(app->downloadDir() + "/.tmp"));
}

}  // namespace
