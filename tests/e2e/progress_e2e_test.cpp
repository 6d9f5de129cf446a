// What the job details tell while the real yt-dlp downloads: bytes, total, speed and time
// left of a clip that a local server sends slowly, and one percentage that never falls
// for a download that yt-dlp fetches as separate video and audio streams (an HLS
// master playlist with its audio as a rendition of its own). ffmpeg makes the media at
// test time; tests/fixtures/media-server/throttled.py serves it on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/harness.h"
#include "e2e/e2e_util.h"

namespace {

using json = nlohmann::json;
using qtest::App;
using qtest::TempDir;

// Sent at this many bytes a second: the clips take a few seconds each.
constexpr int kBytesPerSecond = 40000;

class Progress : public e2e::SiteSuite<Progress> {
 protected:
  static void SetUpTestSuite() {
    site = new TempDir;
    const std::string dir = site->path;
    const std::vector<std::string> sources{
        "ffmpeg", "-v",    "error", "-y",
        "-f",     "lavfi", "-i",    "testsrc=duration=3:size=320x240:rate=15",
        "-f",     "lavfi", "-i",    "sine=duration=3"};
    auto make = [&](std::vector<std::string> tail) {
      std::vector<std::string> args = sources;
      args.insert(args.end(), tail.begin(), tail.end());
      return e2e::runTool(args) == 0;
    };
    ASSERT_TRUE(make({"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
                      "aac", "-shortest", dir + "/clip.mp4"}));
    // Video and audio as separate renditions of one master playlist.
    ASSERT_TRUE(make({"-map",
                      "0:v",
                      "-map",
                      "1:a",
                      "-c:v",
                      "libx264",
                      "-preset",
                      "ultrafast",
                      "-g",
                      "15",
                      "-pix_fmt",
                      "yuv420p",
                      "-c:a",
                      "aac",
                      "-f",
                      "hls",
                      "-hls_time",
                      "1",
                      "-hls_playlist_type",
                      "vod",
                      "-master_pl_name",
                      "master.m3u8",
                      "-var_stream_map",
                      "v:0,agroup:aud a:0,agroup:aud",
                      "-hls_segment_filename",
                      dir + "/stream_%v_%03d.ts",
                      dir + "/stream_%v.m3u8"}));
    qtest::writeFile(dir + "/clip.html",
                     "<html><head><title>Slow Clip</title></head><body><video "
                     "src=\"clip.mp4\"></video></body></html>");

    startSite([dir](int p) {
      return std::vector<std::string>{"python3",
                                      qtest::fixturesDir() + "/media-server/throttled.py", dir,
                                      std::to_string(p), std::to_string(kBytesPerSecond)};
    });
  }

  // Starts a download and polls the job's details every 50 ms until it has ended; every
  // answer.
  static std::vector<json> follow(const std::string& url) {
    std::vector<json> seen;
    const std::string id = startJob({{"url", url}});
    if (id.empty()) return seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      if (json j = detailsOf(id); j.is_object()) seen.push_back(std::move(j));
      if (!seen.empty() && e2e::ended(seen.back())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seen;
  }
};

TEST_F(Progress, SlowDownloadTellsBytesSpeedAndTimeLeft) {
  const std::vector<json> seen = follow(page("clip.html"));
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back()["status"], "done") << seen.back().dump() << "\n" << app->log();

  const std::int64_t size =
      static_cast<std::int64_t>(qtest::readFile(site->path + "/clip.mp4").size());
  bool allFour = false, exact = false;
  for (const json& j : seen) {
    if (j["status"] != "downloading") continue;
    for (const char* key : {"downloaded_bytes", "total_bytes", "speed", "eta"}) {
      EXPECT_TRUE(!j.contains(key) || (j[key].is_number_integer() && j[key] >= 0)) << j.dump();
    }
    if (!j.contains("downloaded_bytes") || !j.contains("total_bytes")) continue;
    allFour = allFour || (j.contains("speed") && j.contains("eta"));
    EXPECT_LE(j["downloaded_bytes"], j["total_bytes"]) << j.dump();
    EXPECT_LE(j["downloaded_bytes"], size) << j.dump();
    if (!j.contains("total_estimated")) {
      exact = true;
      EXPECT_EQ(j["total_bytes"], size) << j.dump();
    } else {
      // Worked out from the bytes written, which lag behind what yt-dlp has fetched by
      // what it still buffers: never above the size, by more than rounding.
      EXPECT_LE(j["total_bytes"].get<double>(), size * 1.05) << j.dump();
    }
  }
  EXPECT_TRUE(allFour) << "no poll showed all four figures among " << seen.size();
  EXPECT_TRUE(exact || seen.size() < 3) << "no poll showed the exact total";
  // Once done, nothing is being transferred.
  for (const char* key : {"downloaded_bytes", "total_bytes", "speed", "eta"}) {
    EXPECT_FALSE(seen.back().contains(key)) << seen.back().dump();
  }
}

TEST_F(Progress, SeparateStreamsNeverGoBack) {
  const std::vector<json> seen = follow(page("master.m3u8"));
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back()["status"], "done") << seen.back().dump() << "\n" << app->log();

  std::vector<double> percentages;
  for (const json& j : seen) {
    if (j["progress"].is_number()) percentages.push_back(j["progress"]);
  }
  std::string trail;
  for (double p : percentages) trail += std::to_string(p) + " ";
  for (std::size_t i = 1; i < percentages.size(); ++i) {
    EXPECT_GE(percentages[i], percentages[i - 1]) << trail;
  }
  // The polls caught the download on its way, not only its ends.
  std::size_t between = 0;
  for (double p : percentages) between += p > 0 && p < 100;
  EXPECT_GE(between, 3u) << trail;
  EXPECT_EQ(percentages.back(), 100);
}

// Killed with SIGKILL while the real yt-dlp downloads: the next start lists the job as
// failed with the "interrupted" text, and a retry downloads it anew to the end.
TEST_F(Progress, KilledMidDownloadComesBackInterruptedAndRetryEndsDone) {
  auto first = std::make_unique<App>(e2e::realToolsEnv());
  ASSERT_TRUE(first->started()) << first->log();
  const std::string id = startJob({{"url", page("clip.html")}}, *first);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(e2e::eventually(
      [&] {
        const json j = detailsOf(id, *first);
        return j.is_object() && j["status"] == "downloading" && j.contains("downloaded_bytes");
      },
      std::chrono::seconds(60)))
      << jobOf(id, *first).dump() << "\n"
      << first->log();
  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  ASSERT_TRUE(first->waitForExit());

  App again(*first, {});
  json back;
  ASSERT_NO_FATAL_FAILURE(expectInterrupted(id, again, back));
  EXPECT_FALSE(back["finished_at"].get<std::string>().empty()) << back.dump();

  auto retried = again.request("POST", "/api/jobs/" + id + "/retry");
  ASSERT_EQ(retried.status, 200) << retried.body;
  const std::string newID = json::parse(retried.body)["job_id"];
  json done;
  ASSERT_TRUE(e2e::eventually(
      [&] {
        auto doc = json::parse(again.request("GET", "/api/jobs").body, nullptr, false);
        for (const json& j : doc.is_object() ? doc["jobs"] : json::array()) {
          if (j["id"] == newID) done = j;
          if (j["id"] == id) return false;  // the old entry has given way
        }
        return done.is_object() && (done["status"] == "done" || done["status"] == "error");
      },
      std::chrono::seconds(120)))
      << done.dump() << "\n"
      << again.log();
  EXPECT_EQ(done["status"], "done") << done.dump() << "\n" << again.log();
}

}  // namespace
