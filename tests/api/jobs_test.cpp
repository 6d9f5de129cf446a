// "/api/download" and a job's life against the running application (see jobs_fixture.h).
#include "api/jobs_fixture.h"

namespace {

// ---- the download body ----

TEST_F(Jobs, RefusedBodiesLeaveNoTrace) {
  start();
  struct Case {
    std::string body;
    std::string lang;
    std::string_view key;
  } const cases[] = {
      // The address first, then compression, bitrate, mode, cookies, User-Agent.
      {R"({"url":"","compression":"ultra"})", "en", quorvel::api::kEnterURL},
      {R"({"url":" \t ","mode":"video"})", "de", quorvel::api::kEnterURL},
      {R"({"mode":"audio"})", "en", quorvel::api::kEnterURL},
      {"null", "en", quorvel::api::kEnterURL},
      {R"({"url":"http://127.0.0.1:9/ok/A","compression":"ultra","mp3_bitrate":"1k"})", "en",
       quorvel::api::kInvalidCompression},
      {R"({"url":"http://127.0.0.1:9/ok/A","mode":"mp4","mp3_bitrate":"64k"})", "en",
       quorvel::api::kInvalidMP3},
      {R"({"url":"http://127.0.0.1:9/ok/A","mp3_bitrate":"64k","mode":"video"})", "pl",
       quorvel::api::kInvalidMP3},
      {R"({"url":"http://127.0.0.1:9/ok/A","mode":"video","cookie_profile":"chrome"})", "en",
       quorvel::api::kInvalidMode},
      {R"({"url":"http://127.0.0.1:9/ok/A","cookie_profile":"chrome","user_agent_profile":"x"})",
       "en", quorvel::api::kInvalidCookieProfile},
      {R"({"url":"http://127.0.0.1:9/ok/A","user_agent_profile":"Chrome_Windows"})", "es",
       quorvel::api::kInvalidUserAgent},
      // Bodies that cannot be read at all.
      {"", "en", quorvel::api::kInvalidForm},
      {R"([{"url":"http://127.0.0.1:9/ok/A"}])", "en", quorvel::api::kInvalidForm},
      {R"({"url":"http://127.0.0.1:9/ok/A")", "en", quorvel::api::kInvalidForm},
      {R"({"url":["http://127.0.0.1:9/ok/A"]})", "en", quorvel::api::kInvalidForm},
      {R"({"url":"http://127.0.0.1:9/ok/A","normalize_audio":"yes"})", "de",
       quorvel::api::kInvalidForm},
      // The download choices: a wrong JSON type, then a value off the list.
      {R"({"url":"http://127.0.0.1:9/ok/A","max_height":"720"})", "en", quorvel::api::kInvalidForm},
      {R"({"url":"http://127.0.0.1:9/ok/A","embed_metadata":"yes"})", "en",
       quorvel::api::kInvalidForm},
      {R"({"url":"http://127.0.0.1:9/ok/A","max_height":1000})", "de",
       quorvel::api::kInvalidMaxHeight},
      {R"({"url":"http://127.0.0.1:9/ok/A","section_start":"1:2"})", "en",
       quorvel::api::kInvalidSectionStart},
      {R"({"url":"http://127.0.0.1:9/ok/A","section_end":"later"})", "es",
       quorvel::api::kInvalidSectionEnd},
      {R"({"url":"http://127.0.0.1:9/ok/A","section_start":"0:10","section_end":"9"})", "pl",
       quorvel::api::kSectionEndBeforeStart},
      {R"({"url":"http://127.0.0.1:9/ok/A","subtitles":"burn"})", "es",
       quorvel::api::kInvalidSubtitles},
      {R"({"url":"http://127.0.0.1:9/ok/A","subtitles":"file","subtitle_langs":"en;de"})", "de",
       quorvel::api::kInvalidSubtitleLangs},
  };
  // Addresses over 8 KiB, checked right after the empty address.
  const std::string tooLong = "http://127.0.0.1:9/ok/A?pad=" + std::string(9 * 1024, 'a');
  const Case overLimit[] = {
      {json{{"url", tooLong}}.dump(), "es", quorvel::api::kURLTooLong},
      {json{{"url", tooLong}, {"compression", "ultra"}}.dump(), "pl", quorvel::api::kURLTooLong},
      {json{{"url", " " + tooLong.substr(0, 8193) + "\t"}}.dump(), "de", quorvel::api::kURLTooLong},
  };
  for (const auto& list : {std::span<const Case>(cases), std::span<const Case>(overLimit)}) {
    for (const Case& c : list) {
      auto r = app->request("POST", "/api/download", {{"X-App-Language", c.lang}}, c.body);
      EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
      EXPECT_EQ(r.body, errorBody(c.lang, c.key)) << c.body.substr(0, 80);
    }
  }
  // No job, no working folder, no run.
  EXPECT_EQ(app->request("GET", "/api/jobs").body, "{\"jobs\":[]}\n");
  EXPECT_TRUE(fs::is_empty(app->downloadDir() + "/.tmp"));
  EXPECT_FALSE(fs::exists(logPath()));
}

TEST_F(Jobs, LongestAcceptedAddress) {
  start();
  // 8192 bytes once trimmed; the query is not part of the stand-in's title.
  std::string url = "http://127.0.0.1:9/ok/Long?pad=";
  url += std::string(8192 - url.size(), 'a');
  const std::string id = post({{"url", " " + url + " "}});
  EXPECT_EQ(job(id)["url"], url);
  EXPECT_EQ(waitStatus(id, "done")["filename"], "Long.mp4");
}

TEST_F(Jobs, FullStorageAndMissingWorkingFolder) {
  start({{"MAX_DOWNLOAD_SIZE_MB", "1"}});
  const json body = {{"url", fakeURL("ok", "Later")}};

  // The downloads folder is at its limit: 507 with the limit's text.
  const std::string full = app->downloadDir() + "/full.bin";
  qtest::writeFile(full, std::string(1 << 20, 'x'));
  auto r = app->request("POST", "/api/download", {{"X-App-Language", "de"}}, body.dump());
  EXPECT_EQ(r.status, 507);
  const std::string text = msgFor("de", quorvel::api::kStorageLimitReached);
  auto doc = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.body;
  EXPECT_TRUE(doc["error"].get<std::string>().starts_with(text.substr(0, text.find("%s"))))
      << r.body;
  fs::remove(full);

  // The working folders cannot be made: 500, and the server goes on.
  const std::string tmp = app->downloadDir() + "/.tmp";
  fs::remove_all(tmp);
  qtest::writeFile(tmp, "in the way");
  r = app->request("POST", "/api/download", {}, body.dump());
  EXPECT_EQ(r.status, 500);
  doc = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc["error"].is_string()) << r.body;
  EXPECT_FALSE(doc["error"].get<std::string>().empty());
  EXPECT_EQ(app->request("GET", "/api/jobs").body, "{\"jobs\":[]}\n");
  EXPECT_TRUE(ytdlpRuns(body["url"].get<std::string>()).empty());

  fs::remove(tmp);
  const std::string id = post(body);
  EXPECT_EQ(waitStatus(id, "done")["filename"], "Later.mp4");
}

TEST_F(Jobs, WrongMethods) {
  start();
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "/api/download"},        {"PUT", "/api/download"},
      {"POST", "/api/jobs"},           {"DELETE", "/api/jobs"},
      {"GET", "/api/jobs/completed"},  {"POST", "/api/jobs/completed"},
      {"GET", "/api/jobs/123/cancel"}, {"DELETE", "/api/jobs/123/cancel"},
      {"GET", "/api/jobs/123"},  // the method is checked before the path
  };
  for (const auto& [method, target] : cases) {
    auto r = app->request(method, target);
    EXPECT_EQ(r.status, 405) << method << " " << target;
    EXPECT_EQ(r.body, "Method not allowed\n") << method << " " << target;
  }
}

TEST_F(Jobs, NewJobsCarryTheNormalisedRequest) {
  // One worker kept busy, so that every job below stays "queued" as it was created.
  start({{"MAX_CONCURRENT_JOBS", "1"}});
  const std::string busy = postURL(fakeURL("hang", unique("Busy")));
  waitStatus(busy, "downloading");

  struct Case {
    json body;
    json want;  // the job's request members, in the order the job lists them
    std::string title;
  } const cases[] = {
      {{{"url", "  http://127.0.0.1:9/ok/Only  "}},
       {{"url", "http://127.0.0.1:9/ok/Only"},
        {"mode", "best"},
        {"compression", "none"},
        {"normalize_audio", false},
        {"mp3_bitrate", "192k"},
        {"cookie_profile", "none"},
        {"user_agent_profile", "default"}},
       ""},
      {{{"url", "http://127.0.0.1:9/ok/All"},
        {"filename", "  My Clip "},
        {"mode", " AUDIO "},
        {"compression", "Light"},
        {"mp3_bitrate", "320K"},
        {"cookie_profile", "DEFAULT"},
        {"user_agent_profile", " chrome_windows "},
        {"user_agent", " ignored "},
        {"normalize_audio", true},
        {"unknown", {{"nested", json::array({1, 2})}}}},
       {{"url", "http://127.0.0.1:9/ok/All"},
        {"mode", "audio"},
        {"compression", "light"},
        {"normalize_audio", true},
        {"mp3_bitrate", "320k"},
        {"cookie_profile", "default"},
        {"user_agent_profile", "chrome_windows"}},
       "My Clip"},
      {{{"url", "http://127.0.0.1:9/ok/Nulls"},
        {"mode", nullptr},
        {"compression", "  "},
        {"normalize_audio", nullptr}},
       {{"url", "http://127.0.0.1:9/ok/Nulls"},
        {"mode", "best"},
        {"compression", "none"},
        {"normalize_audio", false},
        {"mp3_bitrate", "192k"},
        {"cookie_profile", "none"},
        {"user_agent_profile", "default"}},
       ""},
  };
  for (const Case& c : cases) {
    const std::string id = post(c.body);
    ASSERT_TRUE(std::regex_match(id, std::regex(R"(\d{10})"))) << id;
    EXPECT_TRUE(fs::is_directory(workDir(id)));
    json j = job(id);
    json want = json::object();
    want["id"] = id;
    for (auto it = c.want.begin(); it != c.want.end(); ++it) want[it.key()] = it.value();
    if (!c.title.empty()) want["title"] = c.title;
    want["status"] = "queued";
    want["progress"] = 0;
    want["created_at"] = j["created_at"];
    EXPECT_EQ(j.dump(), want.dump());
    EXPECT_TRUE(isLocalTime(j["created_at"])) << j.dump();
  }
  EXPECT_TRUE(ytdlpRuns("http://127.0.0.1:9/ok/All").empty());
}

// ---- a job's life ----

TEST_F(Jobs, WholeLifeAsListed) {
  start({{"MAX_CONCURRENT_JOBS", "1"}});
  const std::string busy = postURL(fakeURL("hang", unique("Busy")));
  EXPECT_EQ(waitStatus(busy, "downloading")["progress"], 5);

  // Queued behind the busy worker.
  const std::string url = fakeURL("stepped", "gated-life");
  const std::string id = postURL(url);
  json j = job(id);
  EXPECT_EQ(keysOf(j),
            (std::vector<std::string>{"id", "url", "mode", "compression", "normalize_audio",
                                      "mp3_bitrate", "cookie_profile", "user_agent_profile",
                                      "status", "progress", "created_at"}));
  EXPECT_EQ(j["status"], "queued");
  EXPECT_EQ(j["progress"], 0);
  EXPECT_TRUE(ytdlpRuns(url).empty());

  ASSERT_EQ(cancel(busy).body, "{\"ok\":true}\n");

  // yt-dlp reports a percentage, then a line without one.
  j = waitJob(
      id, [](const json& x) { return x["status"] == "downloading"; }, "downloading");
  EXPECT_EQ(j["progress"], 25) << j.dump();
  mark("gated-life.step1");
  j = waitJob(
      id, [](const json& x) { return x["progress"].is_null(); }, "progress null");
  EXPECT_EQ(j["status"], "downloading");
  EXPECT_TRUE(j.contains("progress"));

  // The WebM download goes through ffmpeg, which reports half of the work and waits.
  mark("gated-life.step2");
  j = waitJob(
      id, [](const json& x) { return x["status"] == "processing" && x["progress"] == 50; },
      "processing at 50");
  EXPECT_EQ(j["title"], "gated-life");

  mark("gated-life.webm.go");
  j = waitStatus(id, "done");
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{
                           "id", "url", "mode", "compression", "normalize_audio", "mp3_bitrate",
                           "cookie_profile", "user_agent_profile", "title", "filename",
                           "output_count", "status", "progress", "created_at", "finished_at"}));
  EXPECT_EQ(j["progress"], 100);
  EXPECT_EQ(j["filename"], "gated-life.mp4");
  EXPECT_EQ(j["output_count"], 1);
  EXPECT_TRUE(isLocalTime(j["finished_at"])) << j.dump();
  EXPECT_EQ(qtest::readFile(app->downloadDir() + "/gated-life.mp4"),
            "media bytes of gated-life.webm\n");
  EXPECT_FALSE(fs::exists(workDir(id)));
  EXPECT_EQ(ytdlpRuns(url).size(), 1u);
}

TEST_F(Jobs, SingleFileResults) {
  start();
  struct Case {
    json body;
    std::string title, filename, content;
    bool ffmpeg;
  } const cases[] = {
      // An MP4 download needs no conversion and is named after the title.
      {{{"url", "http://127.0.0.1:9/ok/Plain"}}, "Plain", "Plain.mp4", "Plain.mp4", false},
      // A requested file name wins over the title.
      {{{"url", "http://127.0.0.1:9/ok/Named"}, {"filename", "My Video"}},
       "Named",
       "My_Video.mp4",
       "Named.mp4",
       false},
      // Without a title from yt-dlp the file's stem is the title.
      {{{"url", "http://127.0.0.1:9/notitle/Stem"}}, "Stem", "Stem.mp4", "Stem.mp4", false},
      {{{"url", "http://127.0.0.1:9/webm/Conv"}}, "Conv", "Conv.mp4", "Conv.webm", true},
      {{{"url", "http://127.0.0.1:9/ok/Song"}, {"mode", "audio"}},
       "Song",
       "Song.mp3",
       "Song.mp4",
       true},
      {{{"url", "http://127.0.0.1:9/ok/Small"}, {"compression", "light"}},
       "Small",
       "Small.mp4",
       "Small.mp4",
       true},
      {{{"url", "http://127.0.0.1:9/ok/Loud"}, {"mode", "mp4"}, {"normalize_audio", true}},
       "Loud",
       "Loud.mp4",
       "Loud.mp4",
       true},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(post(c.body));
  std::set<std::string> placed;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    json j = waitStatus(ids[i], "done");
    EXPECT_EQ(j["title"], c.title);
    EXPECT_EQ(j["filename"], c.filename);
    EXPECT_EQ(j["output_count"], 1);
    EXPECT_EQ(j["progress"], 100);
    EXPECT_FALSE(j.contains("error")) << j.dump();
    EXPECT_EQ(qtest::readFile(app->downloadDir() + "/" + c.filename),
              "media bytes of " + c.content + "\n");
    EXPECT_EQ(ffmpegRunsOn(c.content).size(), c.ffmpeg ? 1u : 0u) << c.filename;
    EXPECT_FALSE(fs::exists(workDir(ids[i]))) << c.filename;
    placed.insert(c.filename);
  }
  EXPECT_EQ(filesIn(app->downloadDir()), placed);
}

// The download choices reach yt-dlp's command line; the subtitle files it writes are
// placed beside the media, and the cover goes into the media's conversion.
TEST_F(Jobs, DownloadChoicesAndTheirSideFiles) {
  start();
  struct Case {
    json body;
    std::string filename;
    std::vector<std::string> subtitles;  // placed beside it
    std::vector<std::string> ytdlpHas;   // arguments in this order (as the log quotes them)
  } const cases[] = {
      {{{"url", fakeURL("sidecars", "Clip")},
        {"filename", "Wanted"},
        {"max_height", 720},
        {"section_start", "1:00"},
        {"subtitles", "FILE"},
        {"subtitle_langs", "en, pt-BR"},
        {"embed_metadata", true}},
       "Wanted.mp4",
       {"Wanted.en.srt", "Wanted.pt-BR.srt"},
       {"--format-sort", "res:720", "--download-sections", "\\*60-99999999",
        "--force-keyframes-at-cuts", "--write-subs", "--sub-langs", "en\\,pt-BR", "--convert-subs",
        "srt", "--embed-metadata", "--write-thumbnail", "--convert-thumbnails", "jpg", "--"}},
      // An MP3 gets its subtitle files beside it too.
      {{{"url", fakeURL("sidecars", "Song")},
        {"mode", "audio"},
        {"max_height", 360},
        {"subtitles", "file"},
        {"embed_metadata", true}},
       "Song.mp3",
       {"Song.en.srt", "Song.pt-BR.srt"},
       {"--format", "bestaudio/best", "--write-subs", "--sub-langs", "en", "--convert-subs", "srt",
        "--embed-metadata", "--write-thumbnail", "--convert-thumbnails", "jpg", "--"}},
  };
  std::set<std::string> placed;
  for (const Case& c : cases) {
    const std::string id = post(c.body);
    json j = waitStatus(id, "done");
    EXPECT_EQ(j["filename"], c.filename) << j.dump();
    EXPECT_EQ(j["output_count"], 1 + c.subtitles.size()) << j.dump();
    placed.insert(c.filename);
    for (const std::string& sub : c.subtitles) {
      placed.insert(sub);
      // Placed as written, never through ffmpeg.
      const std::string lang = sub.substr(sub.find('.') + 1, sub.rfind('.') - sub.find('.') - 1);
      const std::string stem =
          c.body["url"].get<std::string>().substr(c.body["url"].get<std::string>().rfind('/') + 1);
      EXPECT_EQ(qtest::readFile(app->downloadDir() + "/" + sub),
                "media bytes of " + stem + "." + lang + ".srt\n");
      EXPECT_TRUE(ffmpegRunsOn(stem + "." + lang + ".srt").empty()) << sub;
    }
    auto runs = ytdlpRuns(c.body["url"]);
    ASSERT_EQ(runs.size(), 1u);
    std::string expected;
    for (const std::string& a : c.ytdlpHas) expected += " " + a;
    EXPECT_NE(runs[0].find(expected + " "), std::string::npos) << runs[0];
  }
  // The cover went into each conversion as its second input.
  for (const auto& [media, maps] : {std::pair<std::string, std::string>{"Clip.mp4", "-map 1:v:0"},
                                    {"Song.mp4", "-map 0:a:0 -map 1:v:0"}}) {
    auto convs = ffmpegRunsOn(media);
    ASSERT_EQ(convs.size(), 1u) << media;
    const std::string cover = media.substr(0, media.find('.')) + ".jpg";
    EXPECT_NE(convs[0].find("/" + cover + " " + maps + " "), std::string::npos) << convs[0];
    EXPECT_NE(convs[0].find(" -map_metadata 0 "), std::string::npos) << convs[0];
  }
  EXPECT_EQ(filesIn(app->downloadDir()), placed);
}

TEST_F(Jobs, TwoDownloadedFiles) {
  start();
  // b.mp4 (the newer file) is placed first: the job shows its share. held.webm's
  // conversion then waits for its duration, and the share stays.
  const std::string id = post({{"url", fakeURL("two-held", "Pair")}, {"filename", "Ignored"}});
  // The share is set just after the file is moved into place.
  json j = waitJob(
      id, [&](const json& job) { return job["progress"] == 50; }, "the first placed file's share");
  EXPECT_EQ(j["status"], "downloading") << j.dump();
  EXPECT_FALSE(j.contains("output_count"));
  EXPECT_EQ(filesIn(app->downloadDir()), std::set<std::string>{"b.mp4"});

  mark("held.webm.go");
  j = waitStatus(id, "done");
  EXPECT_EQ(j["progress"], 100);
  EXPECT_EQ(j["output_count"], 2);
  EXPECT_FALSE(j.contains("filename")) << j.dump();
  EXPECT_EQ(j["title"], "Pair");
  EXPECT_EQ(filesIn(app->downloadDir()), (std::set<std::string>{"b.mp4", "held.mp4"}));
  EXPECT_FALSE(fs::exists(workDir(id)));
}

TEST_F(Jobs, FailuresWithoutRetry) {
  start();
  struct Case {
    json body;
    std::string lang;
    std::string error;
  } const cases[] = {
      // Nothing safer to fall back to.
      {{{"url", "http://127.0.0.1:9/extractor/Mp4"}, {"mode", "mp4"}},
       "en",
       msgFor("en", quorvel::api::kSiteExtractorChanged)},
      {{{"url", "http://127.0.0.1:9/extractor/Audio"},
        {"mode", "audio"},
        {"compression", "high"},
        {"normalize_audio", true}},
       "en",
       msgFor("en", quorvel::api::kSiteExtractorChanged)},
      // A block is not retried, whatever could be changed.
      {{{"url", "http://127.0.0.1:9/blocked/Best"},
        {"user_agent_profile", "chrome_windows"},
        {"compression", "medium"}},
       "en",
       msgFor("en", quorvel::api::kYTBlocked)},
      {{{"url", "http://127.0.0.1:9/blocked/Polish"}},
       "pl",
       msgFor("pl", quorvel::api::kYTBlocked)},
      {{{"url", "http://127.0.0.1:9/empty/Nothing"}},
       "de",
       msgFor("de", quorvel::api::kDownloadedFileMissing)},
      // yt-dlp ends without a word: how it ended is the text.
      {{{"url", "http://127.0.0.1:9/silent/Quiet"}}, "en", "exit status 3"},
      // ffmpeg's own text, passed on, and how ffmpeg ended.
      {{{"url", "http://127.0.0.1:9/webm/ffail"}}, "en", "Conversion failed!\nexit status 1"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(post(c.body, {{"X-App-Language", c.lang}}));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    const std::string url = c.body["url"];
    json j = waitStatus(ids[i], "error");
    EXPECT_EQ(j["error"], c.error) << url;
    EXPECT_TRUE(isLocalTime(j["finished_at"])) << j.dump();
    EXPECT_FALSE(j.contains("filename")) << j.dump();
    EXPECT_EQ(j["mode"], c.body.value("mode", "best")) << url;
    EXPECT_EQ(ytdlpRuns(url).size(), 1u) << url;
    EXPECT_FALSE(fs::exists(workDir(ids[i]))) << url;
  }
  EXPECT_TRUE(filesIn(app->downloadDir()).empty());
}

// A downloads folder whose name holds "cookies": failures that name it are not taken
// for a site that wants cookies. A conversion failure keeps its own (short) text.
TEST_F(Jobs, FailureTextsInAFolderNamedLikeASiteFailure) {
  const std::string dl = scratch.path + "/mycookies-dl";
  start({{"DOWNLOAD_DIR", dl}});
  const std::string killed = post({{"url", fakeURL("webm", "Clip-fkilled")}});
  const std::string renamed = post({{"url", fakeURL("rename-fails", "Clip")}});

  const std::string killedText = waitStatus(killed, "error")["error"];
  EXPECT_EQ(killedText, "[matroska,webm @ 0x5] Read error at pos. 4096 in '" + dl + "/.tmp/" +
                            killed + "/Clip-fkilled.webm'\nsignal: killed");
  EXPECT_EQ(killedText.find("ffmpeg version"), std::string::npos);
  EXPECT_LT(killedText.size(), 1100u);

  const std::string part = dl + "/.tmp/" + renamed + "/Clip.f137.mp4";
  EXPECT_EQ(waitStatus(renamed, "error")["error"],
            "ERROR: Unable to rename file: [Errno 2] No such file or directory: '" + part +
                ".part' -> '" + part + "'");
  EXPECT_EQ(ytdlpRuns(fakeURL("rename-fails", "Clip")).size(), 1u);
}

TEST_F(Jobs, CompatibilityRetry) {
  start();
  struct Case {
    json body;
    std::string title, mode, filename;
    std::string firstUserAgent;
  } const cases[] = {
      {{{"url", "http://127.0.0.1:9/extractor-held/Video"},
        {"mode", "best"},
        {"compression", "medium"},
        {"normalize_audio", true},
        {"user_agent_profile", "chrome_windows"}},
       "Video",
       "mp4",
       "Video.mp4",
       kChrome},
      // Audio stays audio; a custom User-Agent is dropped too.
      {{{"url", "http://127.0.0.1:9/extractor-held/Tune"},
        {"mode", "audio"},
        {"user_agent_profile", "custom"},
        {"user_agent", "My Agent/1.0"}},
       "Tune",
       "audio",
       "Tune.mp3",
       "My Agent/1.0"},
  };
  for (const Case& c : cases) {
    const std::string url = c.body["url"];
    const std::string id = post(c.body);
    // The second run waits for the test: the job shows the retry's settings meanwhile.
    json j = waitJob(
        id, [](const json& x) { return x["user_agent_profile"] == "default"; }, "retried");
    EXPECT_EQ(j["status"], "starting") << j.dump();
    EXPECT_EQ(j["progress"], 0);
    EXPECT_FALSE(j.contains("error")) << j.dump();
    EXPECT_EQ(j["mode"], c.mode);
    EXPECT_EQ(j["compression"], "none");
    EXPECT_EQ(j["normalize_audio"], false);

    ASSERT_TRUE(eventually([&] { return ytdlpRuns(url).size() == 2; }))
        << qtest::readFile(logPath());
    auto both = ytdlpRuns(url);
    // printf %q writes spaces as "\ ".
    std::string quotedAgent =
        std::regex_replace(c.firstUserAgent, std::regex(R"([ ();,])"), R"(\$&)");
    EXPECT_NE(both[0].find("--user-agent " + quotedAgent + " "), std::string::npos) << both[0];
    EXPECT_EQ(both[1].find("--user-agent"), std::string::npos) << both[1];
    if (c.mode == "mp4") {
      EXPECT_NE(both[1].find("--merge-output-format mp4"), std::string::npos) << both[1];
    }

    mark(c.title + ".go");
    j = waitStatus(id, "done");
    EXPECT_EQ(j["filename"], c.filename);
    EXPECT_EQ(j["mode"], c.mode);
    EXPECT_EQ(j["user_agent_profile"], "default");
    EXPECT_EQ(ytdlpRuns(url).size(), 2u);
    EXPECT_FALSE(fs::exists(workDir(id)));
  }
}

// A job ends when its yt-dlp ends, though a grandchild of another session still holds
// yt-dlp's pipes: a yt-dlp that finishes leaves the job done, and a cancel ends a job
// whose yt-dlp waits without a word, and the queue goes on.
TEST_F(Jobs, GrandchildHoldingThePipesHoldsNoJob) {
  start({{"MAX_CONCURRENT_JOBS", "1"}});
  const std::string finished = unique("Orphan");
  const std::string held = unique("Held");
  const std::string doneID = postURL(fakeURL("orphan", finished));
  waitStatus(doneID, "done");
  EXPECT_TRUE(fs::exists(app->downloadDir() + "/" + finished + ".mp4"));

  const std::string heldID = postURL(fakeURL("orphan-hang", held));
  ASSERT_TRUE(eventually([&] { return qtest::processNamed("fake-orphan-hang-" + held); }));
  EXPECT_EQ(job(heldID)["status"], "starting");
  const std::string next = postURL(fakeURL("ok", unique("Next")));
  EXPECT_EQ(cancel(heldID).body, "{\"ok\":true}\n");
  waitStatus(heldID, "cancelled");
  waitStatus(next, "done");
  // The grandchildren outlived it all: nothing waited for them.
  EXPECT_TRUE(qtest::processNamed("fake-orphan-" + finished));
  EXPECT_TRUE(qtest::processNamed("fake-orphan-" + held));
  qtest::killProcessesNamedLike("fake-orphan-" + finished);
  qtest::killProcessesNamedLike("fake-orphan-" + held);
}

}  // namespace
