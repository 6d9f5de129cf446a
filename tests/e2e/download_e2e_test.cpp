// Whole downloads through the running application with the real yt-dlp, ffmpeg and
// ffprobe. ffmpeg makes the media at test time; python's http.server serves it with
// two small pages on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "api/harness.h"
#include "e2e/e2e_util.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qtest::App;
using qtest::TempDir;

using e2e::enc;
using e2e::eventually;
using e2e::runTool;

// What ffprobe reads from a file: its container and the codec of each stream.
struct MediaInfo {
  std::string format;                  // e.g. "mov,mp4,m4a,3gp,3g2,mj2"
  std::set<std::string> video, audio;  // codec names
};

// Runs ffprobe through the shell and returns an empty MediaInfo when it cannot be started or
// prints no JSON object, so the caller's format and codec checks then fail. The path stands
// between single quotes in the command, so it must not hold a single quote itself.
MediaInfo probeMedia(const std::string& path) {
  MediaInfo info;
  std::string cmd =
      "ffprobe -v error -show_entries format=format_name:stream=codec_type,codec_name "
      "-of json '" +
      path + "'";
  // The deleter is pclose, which also waits for ffprobe to end. unique_ptr does not call it on a
  // null pointer, so the early return below is fine when popen fails.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  if (!p) return info;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and ends
  // in the return below.
  auto doc = json::parse(out, nullptr, false);
  if (!doc.is_object()) return info;
  info.format = doc["format"].value("format_name", "");
  // The codecs go into sets, so two streams with the same codec count once: the tests compare
  // which codecs are there, not how many streams.
  for (const auto& s : doc["streams"]) {
    const std::string type = s.value("codec_type", "");
    if (type == "video") info.video.insert(s.value("codec_name", ""));
    if (type == "audio") info.audio.insert(s.value("codec_name", ""));
  }
  return info;
}

class RealTools : public e2e::SiteSuite<RealTools> {
 protected:
  // The clips and pages are written before startSite, which must come last because it brings up
  // the server and then the application. A failed ASSERT returns from here early and leaves webPid
  // at 0, and the suite's SetUp then fails each test instead of using a null application.
  static void SetUpTestSuite() {
    site = new TempDir;
    // Both clips are encoded from the same two generated inputs, a test picture and a tone of 3
    // seconds each.
    const std::vector<std::string> sources{
        "-f", "lavfi", "-i", "testsrc=duration=3:size=160x120:rate=15",
        "-f", "lavfi", "-i", "sine=duration=3"};
    const std::vector<std::pair<std::string, std::vector<std::string>>> clips{
        {"clip.mp4",
         {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
        {"clip.webm",
         {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"}},
    };
    for (const auto& [name, codecs] : clips) {
      // The order matters to ffmpeg, which applies options to the next file named: the inputs come
      // first, then the codec options, then the output they belong to.
      std::vector<std::string> args{"ffmpeg", "-v", "error", "-y"};
      args.insert(args.end(), sources.begin(), sources.end());
      args.insert(args.end(), codecs.begin(), codecs.end());
      args.insert(args.end(), {"-shortest", site->path + "/" + name});
      ASSERT_EQ(runTool(args), 0) << "ffmpeg could not make " << name;
    }
    for (const auto& [page, title, clip] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"mp4.html", "Mp4 Page", "clip.mp4"}, {"webm.html", "WebM Page", "clip.webm"}}) {
      qtest::writeFile(site->path + "/" + page, "<html><head><title>" + title +
                                                    "</title></head><body><video src=\"" + clip +
                                                    "\"></video></body></html>");
    }

    // The lambda may be called up to three times, each time with another port. It needs no capture
    // because site is a static member.
    startSite([](int p) {
      return std::vector<std::string>{"python3",   "-m",          "http.server", "--bind",
                                      "127.0.0.1", "--directory", site->path,    std::to_string(p)};
    });
  }
};

// Posts all the jobs before waiting for the first, so they are in the application together, then
// checks them in the order they were posted.
TEST_F(RealTools, DownloadsInEveryMode) {
  struct Case {
    std::string page, mode, pageTitle, ext;
    std::string videoCodec, audioCodec;  // "" for none
    bool asServed;                       // placed without conversion
  } const cases[] = {
      {"mp4.html", "best", "Mp4 Page", ".mp4", "h264", "aac", true},
      {"webm.html", "best", "WebM Page", ".mp4", "h264", "aac", false},
      {"mp4.html", "audio", "Mp4 Page", ".mp3", "", "mp3", false},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    ids.push_back(startJob({{"url", page(c.page)}, {"mode", c.mode}}));
    ASSERT_FALSE(ids.back().empty());
  }

  std::set<std::string> placed;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    const std::string what = c.page + " in mode " + c.mode;
    // finished returns the last state seen even when the time runs out, so the next check tells a
    // job that is still running from one that ended badly.
    json j = finished(ids[i], std::chrono::seconds(150));
    ASSERT_TRUE(e2e::ended(j)) << what << ": " << j.dump() << "\n" << app->log();
    ASSERT_EQ(j["status"], "done") << what << ": " << j.dump();
    EXPECT_EQ(j["progress"], 100);
    EXPECT_EQ(j["output_count"], 1);
    // yt-dlp names the <video> of a page after the page's title.
    EXPECT_TRUE(j["title"].get<std::string>().starts_with(c.pageTitle)) << j.dump();

    const std::string name = j["filename"];
    ASSERT_TRUE(name.ends_with(c.ext)) << what << ": " << name;
    const std::string file = app->downloadDir() + "/" + name;
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    placed.insert(name);

    MediaInfo info = probeMedia(file);
    // ffprobe calls an MP3 container just "mp3" but gives an MP4 a list of names, so the latter is
    // searched for "mp4" rather than compared whole.
    if (c.ext == ".mp3") {
      EXPECT_EQ(info.format, "mp3") << what;
    } else {
      EXPECT_NE(info.format.find("mp4"), std::string::npos) << what << ": " << info.format;
    }
    // An empty videoCodec stands for an empty set, so the audio job fails here if its file holds
    // any video stream, a cover picture included.
    EXPECT_EQ(info.video,
              c.videoCodec.empty() ? std::set<std::string>{} : std::set<std::string>{c.videoCodec})
        << what;
    EXPECT_EQ(info.audio, std::set<std::string>{c.audioCodec}) << what;
    // Equal bytes prove that the file was neither converted nor remuxed. The comparison is fixed
    // to clip.mp4, so a new asServed case has to use that clip.
    if (c.asServed) {
      EXPECT_EQ(qtest::readFile(file), qtest::readFile(site->path + "/clip.mp4")) << what;
    }

    // Played from the downloads folder, in parts.
    const std::string bytes = qtest::readFile(file);
    // Both ends of a byte range are inclusive: 100-299 is 299 - 100 + 1 = 200 bytes, which is why
    // the body is compared with substr(100, 200).
    auto r = app->request("GET", "/media/" + enc(name), {{"Range", "bytes=100-299"}});
    EXPECT_EQ(r.status, 206) << what;
    EXPECT_EQ(r.header("content-range"), "bytes 100-299/" + std::to_string(bytes.size())) << what;
    EXPECT_EQ(r.header("content-type"), c.ext == ".mp3" ? "audio/mpeg" : "video/mp4") << what;
    EXPECT_EQ(r.body, bytes.substr(100, 200)) << what;
  }

  // Listed, and no working folder left behind.
  auto files = json::parse(app->request("GET", "/api/files").body, nullptr, false);
  std::set<std::string> listed;
  if (files.is_object() && files["files"].is_array()) {
    for (const auto& f : files["files"]) listed.insert(f.value("name", ""));
  }
  // Equality finds both missing and extra files. It holds because no other test of this suite
  // posts a download to the shared application.
  EXPECT_EQ(listed, placed) << files.dump();
  EXPECT_TRUE(fs::is_empty(app->downloadDir() + "/.tmp"));
}

// A real job done, the application stopped and started again: the job is listed as it
// was, with its file, title and times.
TEST_F(RealTools, DoneJobListedAfterRestart) {
  // This test stops its application, so it starts one of its own and leaves the shared one running
  // for the other tests.
  auto first = std::make_unique<App>(e2e::realToolsEnv());
  ASSERT_TRUE(first->started()) << first->log();
  const std::string id = startJob({{"url", page("mp4.html")}}, *first);
  ASSERT_FALSE(id.empty());
  std::string before;
  // Each poll overwrites `before`, so it ends up holding the list in which the job had finished;
  // that same text is compared after the restart.
  ASSERT_TRUE(eventually(
      [&] {
        before = first->request("GET", "/api/jobs").body;
        return before.find("\"status\":\"done\"") != std::string::npos ||
               before.find("\"status\":\"error\"") != std::string::npos;
      },
      std::chrono::seconds(150)))
      << before << "\n"
      << first->log();
  const json job = json::parse(before)["jobs"][0];
  ASSERT_EQ(job["id"], id) << before;
  ASSERT_EQ(job["status"], "done") << before;
  ASSERT_TRUE(job["title"].get<std::string>().starts_with("Mp4 Page")) << before;

  // The first process has to be gone before the second starts. The object `first` stays alive, as
  // `again` is built from it.
  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  ASSERT_TRUE(first->waitForExit());
  App again(*first, {});
  ASSERT_TRUE(again.started()) << again.log();
  // The whole body is compared as text, so a changed value, a lost field or a second job would all
  // fail here.
  EXPECT_EQ(again.request("GET", "/api/jobs").body, before);
  EXPECT_TRUE(fs::is_regular_file(again.downloadDir() + "/" + job["filename"].get<std::string>()));
}

TEST_F(RealTools, ProbeReadsThePageTitle) {
  auto r = app->request("GET", "/api/probe?url=" + enc(page("webm.html")));
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.body;
  EXPECT_TRUE(doc["title"].get<std::string>().starts_with("WebM Page")) << r.body;
  EXPECT_FALSE(doc["extractor"].get<std::string>().empty()) << r.body;

  // The web server has no such page and answers 404. The application turns that into its own
  // status 400 and must pass the 404 on in the body.
  auto missing = app->request("GET", "/api/probe?url=" + enc(page("missing.html")));
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("404"), std::string::npos) << missing.body;
}

}  // namespace
