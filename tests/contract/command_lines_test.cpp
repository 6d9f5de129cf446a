// The command lines of a download: yt-dlp's for every mode, browser identity and cookies
// choice; ffprobe's; ffmpeg's for every mode, compression level, loudness choice and MP3
// bitrate. Each list is compared whole, so an argument too many fails as well as one
// missing.
#include <filesystem>
#include <string>
#include <vector>

#include "contract/contract.h"

namespace {

using contract::Args;
using contract::joined;
using contract::json;
using contract::show;
using contract::Stand;

class ContractCommandLines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stand = new Stand(contract::Env{{"MAX_CONCURRENT_JOBS", "4"}}); }
  static void TearDownTestSuite() {
    delete stand;
    stand = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(stand->app().started()) << stand->app().log(); }

  static Stand* stand;
};
Stand* ContractCommandLines::stand = nullptr;

// What every download run begins with. yt-dlp takes a leading "download:" of the progress
// template as the template's kind, so the template carries it twice; and it prints no
// progress once "--print" is given unless "--progress" asks for it.
Args downloadHead(const std::string& workDir) {
  return {"--newline",
          "--progress",
          "--output",
          workDir + "/%(title).180B.%(ext)s",
          "--progress-template",
          "download:download:%(progress._percent_str)s|%(progress.eta)s|%(progress.speed)s",
          "--print",
          "after_video:title",
          "--no-playlist"};
}

TEST_F(ContractCommandLines, YtdlpDownload) {
  Stand& s = *stand;
  const Args best{"--format", "bestvideo*+bestaudio/best", "--merge-output-format", "mp4"};
  const Args mp4{"--format", "bv*+ba/b", "--merge-output-format", "mp4"};
  const Args audio{"--format", "bestaudio/best"};
  const std::string cookies = s.downloadDir() + "/cookies/default.txt";
  struct Case {
    json body;  // the address is added: http://127.0.0.1:9/ok/<title>
    std::string title;
    Args format, tail;
  } const cases[] = {
      {{}, "y-default", best, {}},
      {{{"mode", "best"}}, "y-best", best, {}},
      {{{"mode", "mp4"}}, "y-mp4", mp4, {}},
      {{{"mode", "audio"}}, "y-audio", audio, {}},
      {{{"user_agent_profile", "default"}, {"user_agent", "Ignored/1.0"}},
       "y-ua-default",
       best,
       {}},
      {{{"user_agent_profile", "chrome_windows"}},
       "y-chrome",
       best,
       {"--user-agent", contract::kChromeWindows}},
      {{{"user_agent_profile", "edge_windows"}, {"mode", "mp4"}},
       "y-edge",
       mp4,
       {"--user-agent", contract::kEdgeWindows}},
      {{{"user_agent_profile", "firefox_windows"}, {"mode", "audio"}},
       "y-firefox",
       audio,
       {"--user-agent", contract::kFirefoxWindows}},
      // A table profile wins over a custom text.
      {{{"user_agent_profile", "safari_mac"}, {"user_agent", "Mine/2.0"}},
       "y-safari",
       best,
       {"--user-agent", contract::kSafariMac}},
      {{{"user_agent_profile", "android_chrome"}},
       "y-android",
       best,
       {"--user-agent", contract::kAndroidChrome}},
      {{{"user_agent_profile", "iphone_safari"}},
       "y-iphone",
       best,
       {"--user-agent", contract::kIphoneSafari}},
      {{{"user_agent_profile", "custom"}, {"user_agent", "  My Agent/1.0 (x; y)  "}},
       "y-custom",
       best,
       {"--user-agent", "My Agent/1.0 (x; y)"}},
      {{{"user_agent_profile", "custom"}, {"user_agent", "   "}}, "y-custom-blank", best, {}},
      {{{"cookie_profile", "none"}}, "y-cookies-none", best, {}},
      {{{"cookie_profile", "default"}, {"mode", "mp4"}}, "y-cookies", mp4, {"--cookies", cookies}},
      // The cookies file comes before the User-Agent.
      {{{"cookie_profile", " Default "}, {"user_agent_profile", "chrome_windows"}},
       "y-cookies-chrome",
       best,
       {"--cookies", cookies, "--user-agent", contract::kChromeWindows}},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    json body = c.body;
    body["url"] = "http://127.0.0.1:9/ok/" + c.title;
    ids.push_back(s.download(body));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.title);
    const std::string url = "http://127.0.0.1:9/ok/" + c.title;
    EXPECT_EQ(json::parse(s.waitFinished(ids[i]), nullptr, false)["status"], "done");
    const auto runs = s.runsFor("yt-dlp", url);
    ASSERT_EQ(runs.size(), 1u);
    const Args want = joined({downloadHead(s.workDir(ids[i])), c.format, c.tail, {"--", url}});
    EXPECT_EQ(runs[0], want);
  }
}

// A broken extractor: the one retry runs with the safer choices, in MP4 and without the
// User-Agent, and the job lists them.
TEST_F(ContractCommandLines, YtdlpRetry) {
  Stand& s = *stand;
  const std::string url = "http://127.0.0.1:9/extractor-once/y-retry";
  const std::string id = s.download(
      {{"url", url}, {"compression", "medium"}, {"user_agent_profile", "chrome_windows"}});
  const json j = json::parse(s.waitFinished(id), nullptr, false);
  EXPECT_EQ(j["status"], "done") << j.dump();
  EXPECT_EQ(j["mode"], "mp4") << j.dump();
  EXPECT_EQ(j["compression"], "none") << j.dump();
  EXPECT_EQ(j["user_agent_profile"], "default") << j.dump();
  const auto runs = s.runsFor("yt-dlp", url);
  ASSERT_EQ(runs.size(), 2u);
  const Args head = downloadHead(s.workDir(id));
  EXPECT_EQ(runs[0], joined({head,
                             {"--format", "bestvideo*+bestaudio/best", "--merge-output-format",
                              "mp4", "--user-agent", contract::kChromeWindows, "--", url}}));
  EXPECT_EQ(runs[1],
            joined({head, {"--format", "bv*+ba/b", "--merge-output-format", "mp4", "--", url}}));
  // The retry's MP4 needs no conversion.
  EXPECT_TRUE(s.runsOfJob("ffmpeg", id).empty());
}

TEST_F(ContractCommandLines, FfprobeAndFfmpeg) {
  Stand& s = *stand;
  const std::string filter = contract::kLoudnorm;
  struct Case {
    json body;             // the address is added: http://127.0.0.1:9/<scenario>/<title>
    std::string scenario;  // "ok" downloads <title>.mp4, "webm" <title>.webm
    std::string title;     //
    Args middle;           // ffmpeg's arguments between the input and the output
    std::string output;    // ffmpeg's output, in the working folder
    std::string placed;    // the file in the downloads folder
  } const cases[] = {
      // MP3 at every bitrate; the compression level plays no part.
      {{{"mode", "audio"}, {"mp3_bitrate", "96k"}},
       "ok",
       "a-96k",
       {"-vn", "-codec:a", "libmp3lame", "-b:a", "96k"},
       "a-96k.mp3",
       "a-96k.mp3"},
      {{{"mode", "audio"}, {"mp3_bitrate", "128k"}, {"compression", "light"}},
       "ok",
       "a-128k",
       {"-vn", "-codec:a", "libmp3lame", "-b:a", "128k"},
       "a-128k.mp3",
       "a-128k.mp3"},
      {{{"mode", "audio"}},
       "ok",
       "a-192k",
       {"-vn", "-codec:a", "libmp3lame", "-b:a", "192k"},
       "a-192k.mp3",
       "a-192k.mp3"},
      {{{"mode", "audio"}, {"mp3_bitrate", "256k"}, {"compression", "medium"}},
       "webm",
       "a-256k",
       {"-vn", "-codec:a", "libmp3lame", "-b:a", "256k"},
       "a-256k.mp3",
       "a-256k.mp3"},
      {{{"mode", "audio"}, {"mp3_bitrate", "320k"}, {"compression", "high"}},
       "ok",
       "a-320k",
       {"-vn", "-codec:a", "libmp3lame", "-b:a", "320k"},
       "a-320k.mp3",
       "a-320k.mp3"},
      {{{"mode", "audio"}, {"mp3_bitrate", "128k"}, {"normalize_audio", true}},
       "ok",
       "a-loud",
       {"-af", filter, "-vn", "-codec:a", "libmp3lame", "-b:a", "128k"},
       "a-loud.mp3",
       "a-loud.mp3"},
      // Video at each level with settings, with and without loudness; the MP3 bitrate
      // plays no part. An MP4 input's output takes the next free name beside it.
      {{{"mode", "mp4"}, {"compression", "light"}, {"mp3_bitrate", "320k"}},
       "ok",
       "v-light",
       {"-c:v", "libx264", "-c:a", "aac", "-preset", "fast", "-crf", "25", "-b:a", "160k"},
       "v-light_1.mp4",
       "v-light.mp4"},
      {{{"mode", "best"}, {"compression", "medium"}},
       "ok",
       "v-medium",
       {"-c:v", "libx264", "-c:a", "aac", "-preset", "medium", "-crf", "29", "-b:a", "128k"},
       "v-medium_1.mp4",
       "v-medium.mp4"},
      {{{"mode", "mp4"}, {"compression", "high"}},
       "webm",
       "v-high",
       {"-c:v", "libx264", "-c:a", "aac", "-preset", "medium", "-crf", "32", "-b:a", "96k"},
       "v-high.mp4",
       "v-high.mp4"},
      {{{"mode", "best"}, {"compression", "light"}, {"normalize_audio", true}},
       "webm",
       "v-light-loud",
       {"-c:v", "libx264", "-c:a", "aac", "-preset", "fast", "-crf", "25", "-b:a", "160k", "-af",
        filter},
       "v-light-loud.mp4",
       "v-light-loud.mp4"},
      {{{"mode", "mp4"}, {"compression", "medium"}, {"normalize_audio", true}},
       "ok",
       "v-medium-loud",
       {"-c:v", "libx264", "-c:a", "aac", "-preset", "medium", "-crf", "29", "-b:a", "128k", "-af",
        filter},
       "v-medium-loud_1.mp4",
       "v-medium-loud.mp4"},
      {{{"mode", "mp4"}, {"compression", "high"}, {"normalize_audio", true}},
       "ok",
       "v-high-loud",
       {"-c:v", "libx264", "-c:a", "aac", "-preset", "medium", "-crf", "32", "-b:a", "96k", "-af",
        filter},
       "v-high-loud_1.mp4",
       "v-high-loud.mp4"},
      // No level: an MP4 is copied (its audio re-encoded for the filter), anything else
      // is encoded with the defaults.
      {{{"mode", "mp4"}, {"normalize_audio", true}},
       "ok",
       "n-copy-loud",
       {"-c:v", "copy", "-c:a", "aac", "-af", filter, "-b:a", "160k"},
       "n-copy-loud_1.mp4",
       "n-copy-loud.mp4"},
      {{{"mode", "best"}},
       "webm",
       "n-webm",
       {"-c:v", "libx264", "-c:a", "aac", "-preset", "fast", "-crf", "23", "-b:a", "160k"},
       "n-webm.mp4",
       "n-webm.mp4"},
      {{{"mode", "mp4"}, {"normalize_audio", true}},
       "webm",
       "n-webm-loud",
       {"-c:v", "libx264", "-c:a", "aac", "-preset", "fast", "-crf", "23", "-b:a", "160k", "-af",
        filter},
       "n-webm-loud.mp4",
       "n-webm-loud.mp4"},
      // An MP4 that needs nothing is placed as it is: no ffprobe, no ffmpeg.
      {{{"mode", "best"}, {"mp3_bitrate", "96k"}}, "ok", "n-as-is", {}, "", "n-as-is.mp4"},
      {{{"mode", "mp4"}}, "ok", "n-as-is-mp4", {}, "", "n-as-is-mp4.mp4"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    json body = c.body;
    body["url"] = "http://127.0.0.1:9/" + c.scenario + "/" + c.title;
    ids.push_back(s.download(body));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.title);
    const json j = json::parse(s.waitFinished(ids[i]), nullptr, false);
    EXPECT_EQ(j["status"], "done") << j.dump();
    EXPECT_EQ(j["filename"], c.placed) << j.dump();
    EXPECT_TRUE(std::filesystem::exists(s.downloadDir() + "/" + c.placed));

    const auto probes = s.runsOfJob("ffprobe", ids[i]);
    const auto converts = s.runsOfJob("ffmpeg", ids[i]);
    if (c.output.empty()) {
      EXPECT_TRUE(probes.empty()) << show(probes.at(0));
      EXPECT_TRUE(converts.empty()) << show(converts.at(0));
      continue;
    }
    const std::string wd = s.workDir(ids[i]);
    const std::string input = wd + "/" + c.title + (c.scenario == "ok" ? ".mp4" : ".webm");
    const Args probe{"-v",
                     "error",
                     "-show_entries",
                     "format=duration",
                     "-of",
                     "default=noprint_wrappers=1:nokey=1",
                     input};
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0], probe);
    const Args convert = joined(
        {{"-y", "-nostdin", "-progress", "pipe:2", "-i", input}, c.middle, {wd + "/" + c.output}});
    ASSERT_EQ(converts.size(), 1u);
    EXPECT_EQ(converts[0], convert);
  }
}

}  // namespace
