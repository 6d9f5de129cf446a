// The download choices through the running application with the real yt-dlp, ffmpeg
// and ffprobe: a time range, a height cap, subtitles and embedded metadata. ffmpeg
// makes the media at test time; a small server on 127.0.0.1 that answers byte ranges
// (ffmpeg seeks in the file it cuts a range from) serves it with a few pages.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/harness.h"
#include "e2e/e2e_util.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qtest::TempDir;

using e2e::makeMedia;

// What ffprobe reads from a file: its duration, title tag and streams.
json probe(const std::string& path) {
  const std::string cmd =
      "ffprobe -v error -show_entries "
      "format=duration:format_tags=title:stream=codec_type,codec_name,height:"
      "stream_disposition=attached_pic -of json '" +
      path + "'";
  auto doc = json::parse(e2e::commandOutput(cmd), nullptr, false);
  return doc.is_object() ? doc : json::object();
}

double durationOf(const json& info) { return std::stod(info["format"].value("duration", "0")); }

// The streams of one type ("video", "audio", "subtitle"), pictures apart.
std::vector<json> streamsOf(const json& info, const std::string& type, bool pictures = false) {
  std::vector<json> found;
  for (const auto& s : info.value("streams", json::array())) {
    const bool picture = s["disposition"].value("attached_pic", 0) == 1;
    if (s.value("codec_type", "") == type && picture == pictures) found.push_back(s);
  }
  return found;
}

class Choices : public e2e::SiteSuite<Choices> {
 protected:
  static void SetUpTestSuite() {
    site = new TempDir;
    const std::string d = site->path;
    // A 10-second clip with a single key frame at its start: a range that starts in
    // its middle is cut exactly only when ffmpeg re-encodes.
    ASSERT_TRUE(
        makeMedia({"-f",   "lavfi",   "-i",        "testsrc=duration=10:size=160x120:rate=15",
                   "-f",   "lavfi",   "-i",        "sine=duration=10",
                   "-c:v", "libx264", "-preset",   "ultrafast",
                   "-g",   "1000",    "-pix_fmt",  "yuv420p",
                   "-c:a", "aac",     "-shortest", d + "/clip.mp4"}));
    ASSERT_TRUE(makeMedia(
        {"-f", "lavfi", "-i", "testsrc=size=64x64", "-frames:v", "1", d + "/poster.jpg"}));
    // An HLS master playlist with a 720-line and a 360-line rendition, 2 s each.
    fs::create_directories(d + "/hls");
    for (const auto& [height, width] : {std::pair{720, 1280}, std::pair{360, 640}}) {
      const std::string h = std::to_string(height);
      ASSERT_TRUE(
          makeMedia({"-f",
                     "lavfi",
                     "-i",
                     "testsrc=duration=2:size=" + std::to_string(width) + "x" + h + ":rate=10",
                     "-f",
                     "lavfi",
                     "-i",
                     "sine=duration=2",
                     "-c:v",
                     "libx264",
                     "-preset",
                     "ultrafast",
                     "-b:v",
                     "100k",
                     "-pix_fmt",
                     "yuv420p",
                     "-c:a",
                     "aac",
                     "-b:a",
                     "32k",
                     "-shortest",
                     "-f",
                     "hls",
                     "-hls_time",
                     "2",
                     "-hls_playlist_type",
                     "vod",
                     "-hls_segment_filename",
                     d + "/hls/v" + h + "_%d.ts",
                     d + "/hls/v" + h + ".m3u8"}));
    }
    qtest::writeFile(d + "/hls/master.m3u8",
                     "#EXTM3U\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=1280x720\nv720.m3u8\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=150000,RESOLUTION=640x360\nv360.m3u8\n");
    qtest::writeFile(d + "/subs.vtt",
                     "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nHello there\n\n"
                     "00:00:01.000 --> 00:00:02.000\nSecond line\n");
    // yt-dlp's generic extractor reads the <track> as English subtitles and the
    // poster as the thumbnail.
    qtest::writeFile(d + "/page.html",
                     "<html><head><title>Choice Page</title></head><body>"
                     "<video src=\"clip.mp4\" poster=\"poster.jpg\">"
                     "<track kind=\"subtitles\" src=\"subs.vtt\" srclang=\"en\" label=\"English\">"
                     "</video></body></html>");

    startSite([](int p) {
      return std::vector<std::string>{"python3", qtest::fixturesDir() + "/media/range_server.py",
                                      site->path, std::to_string(p)};
    });
  }

  // Posts every body, then waits for each job to end; the finished jobs, in order.
  static std::vector<json> runAll(const std::vector<json>& bodies) {
    std::vector<std::string> ids;
    for (const json& body : bodies) ids.push_back(startJob(body));
    std::vector<json> done;
    for (const std::string& id : ids) {
      done.push_back(finished(id, std::chrono::seconds(180)));
      EXPECT_TRUE(e2e::ended(done.back())) << done.back().dump() << "\n" << app->log();
    }
    return done;
  }

  static std::string placed(const json& j) {
    return app->downloadDir() + "/" + j.value("filename", std::string());
  }
};

TEST_F(Choices, TimeRange) {
  struct Case {
    json body;
  } const cases[] = {
      {{{"url", page("page.html")}, {"section_start", "2"}, {"section_end", "5"}}},
      // To the end: yt-dlp gets a finite end, not "inf".
      {{{"url", page("page.html")}, {"section_start", "00:07"}}},
      // From the start, in mode audio.
      {{{"url", page("page.html")}, {"section_end", "0:03"}, {"mode", "audio"}}},
  };
  std::vector<json> bodies;
  for (const Case& c : cases) bodies.push_back(c.body);
  std::vector<json> jobs = runAll(bodies);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const json& j = jobs[i];
    ASSERT_EQ(j["status"], "done") << j.dump();
    EXPECT_EQ(j["output_count"], 1);
    EXPECT_NEAR(durationOf(probe(placed(j))), 3.0, 0.5) << cases[i].body.dump();
  }
}

TEST_F(Choices, HeightCap) {
  struct Case {
    int maxHeight;
    int height;
    std::string mode;
  } const cases[] = {
      {480, 360, "best"},
      {0, 720, "best"},
      {720, 720, "mp4"},
      {360, 360, "mp4"},
  };
  std::vector<json> bodies;
  for (const Case& c : cases) {
    bodies.push_back(
        {{"url", page("hls/master.m3u8")}, {"max_height", c.maxHeight}, {"mode", c.mode}});
  }
  std::vector<json> jobs = runAll(bodies);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    ASSERT_EQ(jobs[i]["status"], "done") << jobs[i].dump();
    auto video = streamsOf(probe(placed(jobs[i])), "video");
    ASSERT_EQ(video.size(), 1u) << jobs[i].dump();
    EXPECT_EQ(video[0]["height"], cases[i].height) << "cap " << cases[i].maxHeight;
  }
}

TEST_F(Choices, SubtitlesAndTags) {
  std::vector<json> jobs = runAll({
      {{"url", page("page.html")}, {"filename", "With File"}, {"subtitles", "file"}},
      {{"url", page("page.html")}, {"subtitles", "embed"}, {"compression", "light"}},
      {{"url", page("page.html")}, {"filename", "Tagged"}, {"embed_metadata", true}},
      {{"url", page("page.html")},
       {"mode", "audio"},
       {"filename", "Song"},
       {"embed_metadata", true},
       {"subtitles", "file"}},
  });
  for (const json& j : jobs) ASSERT_EQ(j["status"], "done") << j.dump();

  // A subtitle file beside the video, named after it.
  EXPECT_EQ(jobs[0]["filename"], "With_File.mp4");
  EXPECT_EQ(jobs[0]["output_count"], 2);
  const std::string srt = qtest::readFile(app->downloadDir() + "/With_File.en.srt");
  EXPECT_NE(srt.find("00:00:00,000 --> 00:00:01,000\nHello there"), std::string::npos) << srt;

  // Embedded, and kept through the compression.
  EXPECT_EQ(jobs[1]["output_count"], 1);
  json info = probe(placed(jobs[1]));
  EXPECT_EQ(streamsOf(info, "subtitle").size(), 1u) << info.dump();
  EXPECT_EQ(streamsOf(info, "video").size(), 1u) << info.dump();

  // Tags and the cover in an MP4.
  info = probe(placed(jobs[2]));
  EXPECT_EQ(jobs[2]["filename"], "Tagged.mp4");
  EXPECT_TRUE(info["format"]["tags"].value("title", "").starts_with("Choice Page")) << info.dump();
  EXPECT_EQ(streamsOf(info, "video", true).size(), 1u) << info.dump();
  EXPECT_EQ(streamsOf(info, "video").size(), 1u) << info.dump();

  // Tags and the cover in an MP3, with the subtitle file beside it.
  info = probe(placed(jobs[3]));
  EXPECT_EQ(jobs[3]["filename"], "Song.mp3");
  EXPECT_EQ(jobs[3]["output_count"], 2);
  EXPECT_TRUE(fs::is_regular_file(app->downloadDir() + "/Song.en.srt"));
  EXPECT_TRUE(info["format"]["tags"].value("title", "").starts_with("Choice Page")) << info.dump();
  EXPECT_EQ(streamsOf(info, "video", true).size(), 1u) << info.dump();
  EXPECT_EQ(streamsOf(info, "video").size(), 0u) << info.dump();
  EXPECT_EQ(streamsOf(info, "audio").size(), 1u) << info.dump();

  // No cover or working folder left behind.
  for (const auto& e : fs::directory_iterator(app->downloadDir())) {
    EXPECT_NE(e.path().extension(), ".jpg") << e.path();
  }
  EXPECT_TRUE(fs::is_empty(app->downloadDir() + "/.tmp"));
}

}  // namespace
