// Choosing a format and an audio format through the running application with the real
// yt-dlp, ffmpeg and ffprobe. ffmpeg makes a DASH manifest at test time, with two video
// heights (H.264) and two audio codecs (AAC, Opus) as separate streams; a small server
// on 127.0.0.1 serves it. Streams are compared by the hash of their packets, which a
// re-encode would change.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/harness.h"
#include "e2e/e2e_util.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qtest::TempDir;

using e2e::commandOutput;
using e2e::makeMedia;

// The MD5 of the packets of the file's first stream of `type` ("v" or "a"), as they are.
std::string streamHash(const std::string& path, const std::string& type) {
  return commandOutput("ffmpeg -v error -i '" + path + "' -map 0:" + type +
                       ":0 -c copy -f streamhash -hash md5 - 2>/dev/null");
}

// ffprobe's codec names and heights of the file's streams, "codec:height" each.
std::vector<std::string> streams(const std::string& path) {
  auto doc = json::parse(
      commandOutput("ffprobe -v error -show_entries stream=codec_name,height -of json '" + path +
                    "'"),
      nullptr, false);
  std::vector<std::string> found;
  if (!doc.is_object()) return found;
  for (const auto& s : doc.value("streams", json::array())) {
    found.push_back(s.value("codec_name", "") + ":" + std::to_string(s.value("height", 0)));
  }
  return found;
}

class Formats : public e2e::SiteSuite<Formats> {
 protected:
  static void SetUpTestSuite() {
    site = new TempDir;
    const std::string d = site->path;
    const std::string src = d + "/src";
    fs::create_directories(src);
    fs::create_directories(d + "/dash");
    for (const auto& [h, w, rate] : {std::tuple{"720", "1280", "400k"}, {"360", "640", "150k"}}) {
      ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i",
                             std::string("testsrc=duration=6:rate=25:size=") + w + "x" + h, "-c:v",
                             "libx264", "-preset", "ultrafast", "-g", "50", "-b:v", rate,
                             "-pix_fmt", "yuv420p", src + "/v" + h + ".mp4"}));
    }
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "sine=duration=6:frequency=440", "-c:a", "aac",
                           "-b:a", "96k", src + "/aac.m4a"}));
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "sine=duration=6:frequency=660", "-c:a", "libopus",
                           "-b:a", "64k", src + "/opus.webm"}));
    // Each stream in an adaptation set of its own kind: H.264 and AAC in MP4 segments,
    // Opus in WebM ones.
    ASSERT_TRUE(makeMedia({"-i",
                           src + "/v720.mp4",
                           "-i",
                           src + "/v360.mp4",
                           "-i",
                           src + "/aac.m4a",
                           "-i",
                           src + "/opus.webm",
                           "-map",
                           "0:v",
                           "-map",
                           "1:v",
                           "-map",
                           "2:a",
                           "-map",
                           "3:a",
                           "-c",
                           "copy",
                           "-f",
                           "dash",
                           "-seg_duration",
                           "2",
                           "-adaptation_sets",
                           "id=0,streams=0,1 id=1,streams=2 id=2,streams=3",
                           d + "/dash/clip.mpd"}));
    startSite([](int p) {
      return std::vector<std::string>{"python3", qtest::fixturesDir() + "/media/range_server.py",
                                      site->path, std::to_string(p)};
    });
    // The probe, as the page makes it, and its formats.
    const std::string query = "?url=" + e2e::enc(page("dash/clip.mpd"));
    auto probed = app->request("GET", "/api/probe" + query);
    ASSERT_EQ(probed.status, 200) << probed.body << app->log();
    auto details = app->request("GET", "/api/probe/details" + query);
    ASSERT_EQ(details.status, 200) << details.body;
    formats = new json(json::parse(details.body).value("formats", json::array()));
  }

  static void TearDownTestSuite() {
    delete formats;
    formats = nullptr;
    SiteSuite<Formats>::TearDownTestSuite();
  }

  // The listed format with that height, or with that audio codec.
  static json formatWith(int height, const std::string& acodec = "") {
    for (const json& f : *formats) {
      if (height > 0 ? f["height"] == height : f["acodec"] == acodec) return f;
    }
    ADD_FAILURE() << "no such format in " << formats->dump();
    return json{{"id", ""}, {"size", 0}};
  }

  static std::vector<json> runAll(const std::vector<json>& bodies) {
    std::vector<std::string> ids;
    for (const json& body : bodies) ids.push_back(startJob(body));
    std::vector<json> done;
    for (const std::string& id : ids) {
      done.push_back(finished(id, std::chrono::seconds(180)));
      EXPECT_EQ(done.back().value("status", ""), "done") << done.back().dump() << "\n"
                                                         << app->log();
    }
    return done;
  }

  static std::string placed(const json& j) {
    return app->downloadDir() + "/" + j.value("filename", std::string());
  }

  static std::string source(const std::string& name) { return site->path + "/src/" + name; }

  // The stream as the site serves it: the initialisation segment of the manifest's
  // stream `n`, then its media segments, joined into one file.
  static std::string served(int n) {
    const std::string init = "init-stream" + std::to_string(n) + ".",
                      chunk = "chunk-stream" + std::to_string(n) + "-";
    std::vector<std::string> inits, chunks;
    for (const auto& e : fs::directory_iterator(site->path + "/dash")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(init)) inits.push_back(e.path().string());
      if (name.starts_with(chunk)) chunks.push_back(e.path().string());
    }
    std::sort(chunks.begin(), chunks.end());
    std::string bytes;
    for (const auto& v : {inits, chunks}) {
      for (const std::string& f : v) bytes += qtest::readFile(f);
    }
    const std::string out = site->path + "/served-" + std::to_string(n);
    qtest::writeFile(out, bytes);
    return out;
  }

  static inline json* formats = nullptr;
};

TEST_F(Formats, TheProbeListsTheManifestsStreams) {
  ASSERT_EQ(formats->size(), 4u) << formats->dump();
  const json v720 = formatWith(720), v360 = formatWith(360), aac = formatWith(0, "mp4a.40.2"),
             opus = formatWith(0, "opus");
  EXPECT_EQ(v720["acodec"], nullptr);
  EXPECT_TRUE(v720["vcodec"].get<std::string>().starts_with("avc1")) << v720.dump();
  EXPECT_EQ(v720["compat"], "everywhere");
  EXPECT_EQ(aac["compat"], "everywhere");
  EXPECT_EQ(opus["compat"], "modern");
  for (const json& f : {v720, v360, aac, opus}) {
    EXPECT_TRUE(f["size"].is_number()) << f.dump();
    EXPECT_EQ(f["size_approx"], true) << f.dump();
  }
}

TEST_F(Formats, AChosenPairDownloadsExactlyThoseStreams) {
  const json v360 = formatWith(360), aac = formatWith(0, "mp4a.40.2");
  const std::string pair = v360["id"].get<std::string>() + "+" + aac["id"].get<std::string>();
  const auto done = runAll({{{"url", page("dash/clip.mpd")},
                             {"mode", "mp4"},
                             {"format_id", pair},
                             {"filename", "pair"}}});
  const std::string file = placed(done[0]);
  EXPECT_EQ(done[0].value("filename", ""), "pair.mp4");
  EXPECT_EQ(streams(file), (std::vector<std::string>{"h264:360", "aac:0"}));
  // Nothing was re-encoded: the packets are the sources' own.
  EXPECT_EQ(streamHash(file, "v"), streamHash(source("v360.mp4"), "v"));
  EXPECT_EQ(streamHash(file, "a"), streamHash(source("aac.m4a"), "a"));
  // The estimate the page shows for the pair is within 10% of the file.
  const double estimate = v360["size"].get<double>() + aac["size"].get<double>();
  const double actual = static_cast<double>(fs::file_size(file));
  EXPECT_NEAR(estimate / actual, 1.0, 0.10) << estimate << " for " << actual;
}

TEST_F(Formats, AudioFormats) {
  const std::string url = page("dash/clip.mpd");
  const std::string aac = formatWith(0, "mp4a.40.2")["id"], opus = formatWith(0, "opus")["id"];
  const auto done = runAll({
      {{"url", url},
       {"mode", "audio"},
       {"audio_format", "original"},
       {"format_id", aac},
       {"filename", "orig-aac"}},
      {{"url", url},
       {"mode", "audio"},
       {"audio_format", "original"},
       {"format_id", opus},
       {"filename", "orig-opus"}},
      {{"url", url},
       {"mode", "audio"},
       {"audio_format", "opus"},
       {"format_id", aac},
       {"filename", "to-opus"}},
      {{"url", url}, {"mode", "audio"}, {"audio_format", "flac"}, {"filename", "to-flac"}},
      {{"url", url},
       {"mode", "audio"},
       {"audio_format", "original"},
       {"format_id", aac},
       {"normalize_audio", true},
       {"filename", "loud"}},
  });
  ASSERT_EQ(done.size(), 5u);
  // The source's audio, untouched, in its natural container.
  EXPECT_EQ(done[0].value("filename", ""), "orig-aac.m4a");
  EXPECT_EQ(streams(placed(done[0])), (std::vector<std::string>{"aac:0"}));
  EXPECT_EQ(streamHash(placed(done[0]), "a"), streamHash(source("aac.m4a"), "a"));
  EXPECT_EQ(done[1].value("filename", ""), "orig-opus.opus");
  EXPECT_EQ(streams(placed(done[1])), (std::vector<std::string>{"opus:0"}));
  EXPECT_EQ(streamHash(placed(done[1]), "a"), streamHash(served(3), "a"));
  // Encoded into the codec asked for.
  EXPECT_EQ(done[2].value("filename", ""), "to-opus.opus");
  EXPECT_EQ(streams(placed(done[2])), (std::vector<std::string>{"opus:0"}));
  EXPECT_EQ(done[3].value("filename", ""), "to-flac.flac");
  EXPECT_EQ(streams(placed(done[3])), (std::vector<std::string>{"flac:0"}));
  // Loudness normalisation encodes, in the same codec.
  EXPECT_EQ(done[4].value("filename", ""), "loud.m4a");
  EXPECT_EQ(streams(placed(done[4])), (std::vector<std::string>{"aac:0"}));
  EXPECT_NE(streamHash(placed(done[4]), "a"), streamHash(source("aac.m4a"), "a"));
}

}  // namespace
