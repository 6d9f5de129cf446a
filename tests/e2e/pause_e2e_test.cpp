// Pause and resume with the real yt-dlp: a clip that a local server sends slowly is
// paused at about 40 %, or cut off by a kill -9 of the application, and resumed; the
// file is the server's byte for byte, and the server counts the bytes it sent, so a
// download that started over would show. ffmpeg makes the clip at test time;
// tests/fixtures/media-server/throttled.py serves it on 127.0.0.1 and keeps the count.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/harness.h"
#include "e2e/e2e_util.h"

namespace {

using json = nlohmann::json;
using qtest::App;
using qtest::TempDir;

class Pause : public e2e::SiteSuite<Pause> {
 protected:
  static void SetUpTestSuite() {
    site = new TempDir;
    counts = new TempDir;
    const std::string dir = site->path;
    ASSERT_TRUE(e2e::makeMedia(
        {"-f",        "lavfi",     "-i",         "testsrc=duration=3:size=320x240:rate=15",
         "-f",        "lavfi",     "-i",         "sine=duration=3",
         "-c:v",      "libx264",   "-preset",    "ultrafast",
         "-pix_fmt",  "yuv420p",   "-c:a",       "aac",
         "-shortest", "-movflags", "+faststart", dir + "/clip.mp4"}));
    qtest::writeFile(dir + "/clip.html",
                     "<html><head><title>Paused Clip</title></head><body><video "
                     "src=\"clip.mp4\"></video></body></html>");
    source = new std::string(qtest::readFile(dir + "/clip.mp4"));
    // A whole download takes about four seconds.
    const std::size_t rate = std::max<std::size_t>(20000, source->size() / 4);
    const std::string countFile = counts->path + "/sent.json";
    startSite([dir, rate, countFile](int p) {
      return std::vector<std::string>{"python3",
                                      qtest::fixturesDir() + "/media-server/throttled.py",
                                      dir,
                                      std::to_string(p),
                                      std::to_string(rate),
                                      countFile};
    });
  }

  static void TearDownTestSuite() {
    e2e::SiteSuite<Pause>::TearDownTestSuite();
    delete counts;
    counts = nullptr;
    delete source;
    source = nullptr;
  }

  // What the server has sent so far: {"bytes": N, "ranges": [...]}.
  static json sent() {
    const json j = json::parse(qtest::readFile(counts->path + "/sent.json"), nullptr, false);
    return j.is_object() ? j : json{{"bytes", 0}, {"ranges", json::array()}};
  }

  // Waits until the server has sent nothing more for a second: the last yt-dlp has let go.
  static json settled() {
    json last = sent();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const json now = sent();
      if (now == last) return now;
      last = now;
    }
    return last;
  }

  // Waits until the job's details show at least 40 % of the clip on disk.
  static bool reaches40Percent(const std::string& id, const App& a) {
    return e2e::eventually(
        [&] {
          const json d = detailsOf(id, a);
          return d.is_object() && d["status"] == "downloading" &&
                 d.value("downloaded_bytes", std::int64_t{0}) * 10 >=
                     static_cast<std::int64_t>(source->size()) * 4;
        },
        std::chrono::seconds(30));
  }

  // Resumes the job on `a` and checks the end: done, the file the server's own, and the
  // server's bytes since `before` well under what starting over would have cost.
  static void resumeAndCheck(const std::string& id, const App& a, const json& before,
                             const json& atStop) {
    const std::int64_t size = static_cast<std::int64_t>(source->size());
    const std::int64_t fetchedBefore =
        atStop["bytes"].get<std::int64_t>() - before["bytes"].get<std::int64_t>();
    ASSERT_GT(fetchedBefore, size / 3) << atStop.dump();
    ASSERT_LT(fetchedBefore, size) << atStop.dump();

    auto r = a.request("POST", "/api/jobs/" + id + "/resume");
    ASSERT_EQ(r.status, 200) << r.body;
    json j;
    e2e::eventually(
        [&] {
          j = jobOf(id, a);
          return e2e::ended(j);
        },
        std::chrono::seconds(60));
    ASSERT_EQ(j["status"], "done") << j.dump() << "\n" << a.log();
    const std::string file = a.downloadDir() + "/" + j["filename"].get<std::string>();
    ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file;
    EXPECT_TRUE(qtest::readFile(file) == *source) << "the file differs from the clip served";

    const json after = settled();
    const std::int64_t total =
        after["bytes"].get<std::int64_t>() - before["bytes"].get<std::int64_t>();
    EXPECT_LT(total, 2 * size) << after.dump();
    // Starting over would have sent the clip whole after what it had already: at least
    // 1.4 times it. What yt-dlp had read but not yet written when it was stopped comes
    // again, a few kilobytes.
    EXPECT_LT(total, size + size / 5) << "sent " << total << " of a clip of " << size;
    // The second run asked for the rest, from where the partial file ended.
    const json& ranges = after["ranges"];
    ASSERT_GE(ranges.size(), before["ranges"].size() + 2) << after.dump();
    const std::string last = ranges.back();
    ASSERT_TRUE(last.starts_with("bytes=")) << after.dump();
    EXPECT_GT(std::stoll(last.substr(6)), size / 3) << after.dump();
    std::cout << "clip " << size << " bytes; sent before the stop " << fetchedBefore << ", in all "
              << total << "\n";
  }

  static inline TempDir* counts = nullptr;
  static inline std::string* source = nullptr;
};

TEST_F(Pause, PausedAt40PercentResumesFromItsPartialFile) {
  const json before = settled();
  const std::string id = startJob({{"url", page("clip.html")}});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(reaches40Percent(id, *app)) << detailsOf(id).dump() << "\n" << app->log();

  auto r = app->request("POST", "/api/jobs/" + id + "/pause");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(e2e::eventually([&] { return detailsOf(id)["status"] == "paused"; },
                              std::chrono::seconds(10)))
      << detailsOf(id).dump();
  const json atPause = settled();
  // Nothing more is fetched while it is paused.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(sent(), atPause);
  EXPECT_EQ(detailsOf(id)["status"], "paused");
  resumeAndCheck(id, *app, before, atPause);
}

TEST_F(Pause, KilledMidDownloadComesBackInterruptedAndResumes) {
  const json before = settled();
  auto first = std::make_unique<App>(e2e::realToolsEnv());
  ASSERT_TRUE(first->started()) << first->log();
  const std::string id = startJob({{"url", page("clip.html")}}, *first);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(reaches40Percent(id, *first)) << detailsOf(id, *first).dump() << "\n" << first->log();
  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  ASSERT_TRUE(first->waitForExit());
  // yt-dlp, left behind, ends at its next write to the application that is gone.
  const json atKill = settled();

  App again(*first, {});
  json back;
  ASSERT_NO_FATAL_FAILURE(expectInterrupted(id, again, back));
  EXPECT_EQ(detailsOf(id, again)["resumable"], true) << detailsOf(id, again).dump();
  resumeAndCheck(id, again, before, atKill);
}

}  // namespace
