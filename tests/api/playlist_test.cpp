// Downloads of playlist items: one job per item, against the running application (see
// jobs_fixture.h; the stand-in's "playlist" scenario downloads the item it is asked for).
#include "api/jobs_fixture.h"

namespace {

class Playlist : public Jobs {};

// POSTs a body with playlist items; the ids of the jobs made, in order (empty, with a
// failure, when refused).
std::vector<std::string> postItems(App& app, const json& body) {
  auto r = app.request("POST", "/api/download", {}, body.dump());
  auto doc = json::parse(r.body, nullptr, false);
  if (r.status != 200 || !doc.is_object() || !doc["job_ids"].is_array()) {
    ADD_FAILURE() << body.dump() << " -> " << r.status << " " << r.body;
    return {};
  }
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{"job_id", "job_ids"}));
  std::vector<std::string> ids;
  for (const auto& id : doc["job_ids"]) ids.push_back(id);
  EXPECT_FALSE(ids.empty());
  if (!ids.empty()) {
    EXPECT_EQ(doc["job_id"], ids.front());
  }
  return ids;
}

TEST_F(Playlist, PlaylistItemsBecomeOneJobEachInPlaylistOrder) {
  // One worker kept busy, so that the batch is seen queued as it was made.
  start({{"MAX_CONCURRENT_JOBS", "1"}});
  const std::string busy = postURL(fakeURL("hang", unique("Busy")));
  waitStatus(busy, "downloading");

  const std::string url = fakeURL("playlist", "List");
  // A file name is not used for a playlist: each file is named after its item.
  const std::vector<std::string> ids = postItems(
      *app,
      {{"url", url}, {"playlist_items", " 2, 4-5 "}, {"filename", "Wanted"}, {"mode", "mp4"}});
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  const std::vector<int> items{2, 4, 5};

  // Listed newest first: the last item on top, each queued; the details name its item.
  const json list = jobs();
  const json details = jobDetails();
  ASSERT_GE(list.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const json& j = list[k];
    EXPECT_EQ(j["id"], ids[2 - k]);
    EXPECT_EQ(keysOf(j),
              (std::vector<std::string>{"id", "url", "mode", "compression", "normalize_audio",
                                        "mp3_bitrate", "cookie_profile", "user_agent_profile",
                                        "status", "progress", "created_at"}));
    EXPECT_EQ(details[ids[2 - k]].dump(),
              json({{"status", "queued"},
                    {"progress", 0},
                    {"playlist_item", items[2 - k]},
                    {"batch", ids[0]},  // the jobs of one download are one batch
                    {"choices", {{"playlist_items", std::to_string(items[2 - k])}}}})
                  .dump());
    EXPECT_EQ(j["url"], url);
    EXPECT_EQ(j["mode"], "mp4");
    EXPECT_EQ(j["status"], "queued");
    EXPECT_TRUE(isLocalTime(j["created_at"])) << j.dump();
    EXPECT_TRUE(fs::is_directory(workDir(j["id"])));
  }
  EXPECT_TRUE(ytdlpRuns(url).empty());

  // They run in playlist order, each yt-dlp run for its one item.
  ASSERT_EQ(cancel(busy).status, 200);
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string name = "List-" + std::to_string(items[k]);
    json j = waitStatus(ids[k], "done");
    EXPECT_EQ(j["title"], name);
    EXPECT_EQ(j["filename"], name + ".mp4");
    EXPECT_EQ(qtest::readFile(app->downloadDir() + "/" + name + ".mp4"),
              "media bytes of " + name + ".mp4\n");
  }
  const std::vector<std::string> runs = ytdlpRuns(url);
  ASSERT_EQ(runs.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NE(runs[k].find(" --playlist-items " + std::to_string(items[k]) + " "),
              std::string::npos)
        << runs[k];
    EXPECT_EQ(runs[k].find("--no-playlist"), std::string::npos) << runs[k];
  }

  // One item is a batch of one.
  const std::vector<std::string> one = postItems(*app, {{"url", url}, {"playlist_items", "3"}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(waitStatus(one[0], "done")["filename"], "List-3.mp4");
}

TEST_F(Playlist, FiveHundredItemsAtMost) {
  start({{"MAX_CONCURRENT_JOBS", "1"}});
  const std::string busy = postURL(fakeURL("hang", unique("Busy")));
  waitStatus(busy, "downloading");
  const std::string url = fakeURL("playlist", "Long");

  auto r = app->request("POST", "/api/download", {{"X-App-Language", "pl"}},
                        json{{"url", url}, {"playlist_items", "1-400,450-550"}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody("pl", quorvel::api::kTooManyPlaylistItems));
  EXPECT_EQ(jobs().size(), 1u);

  // 500 jobs from one request, each with an id of its own, queued in playlist order.
  const std::vector<std::string> ids = postItems(*app, {{"url", url}, {"playlist_items", "1-500"}});
  ASSERT_EQ(ids.size(), 500u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 500u);
  const json list = jobs();
  const json details = jobDetails();
  ASSERT_EQ(list.size(), 20u);
  ASSERT_EQ(details.size(), 20u);
  for (std::size_t k = 0; k < 20; ++k) {
    EXPECT_EQ(list[k]["id"], ids[499 - k]);
    EXPECT_EQ(details[ids[499 - k]]["playlist_item"], 500 - k);
  }
  for (const std::string& id : ids) EXPECT_EQ(cancel(id).status, 200) << id;
  cancel(busy);
  EXPECT_TRUE(eventually([&] { return fs::is_empty(app->downloadDir() + "/.tmp"); }));
  EXPECT_TRUE(ytdlpRuns(url).empty());
}

TEST_F(Playlist, PlaylistRequestsRefusedAsAWhole) {
  start({{"MAX_DOWNLOAD_SIZE_MB", "1"}});
  const std::string url = fakeURL("playlist", "Whole");
  struct Case {
    json playlistItems;
    std::string lang;
    std::string_view key;
  } const cases[] = {
      {"all", "de", quorvel::api::kInvalidPlaylistItems},
      {"5-1", "es", quorvel::api::kInvalidPlaylistItems},
      {"1,,2", "en", quorvel::api::kInvalidPlaylistItems},
      {"1-501", "pl", quorvel::api::kTooManyPlaylistItems},
      {3, "en", quorvel::api::kInvalidForm},
  };
  for (const Case& c : cases) {
    auto r = app->request("POST", "/api/download", {{"X-App-Language", c.lang}},
                          json{{"url", url}, {"playlist_items", c.playlistItems}}.dump());
    EXPECT_EQ(r.status, 400) << c.playlistItems.dump();
    EXPECT_EQ(r.body, errorBody(c.lang, c.key)) << c.playlistItems.dump();
  }

  // A full downloads folder refuses the batch once, with one answer.
  const std::string full = app->downloadDir() + "/full.bin";
  qtest::writeFile(full, std::string(1 << 20, 'x'));
  auto r = app->request("POST", "/api/download", {},
                        json{{"url", url}, {"playlist_items", "1-3"}}.dump());
  EXPECT_EQ(r.status, 507);
  const std::string text = msgFor("en", quorvel::api::kStorageLimitReached);
  EXPECT_NE(r.body.find(text.substr(0, text.find("%s"))), std::string::npos) << r.body;
  fs::remove(full);

  // Working folders that cannot be made: no job of the batch is left.
  const std::string tmp = app->downloadDir() + "/.tmp";
  fs::remove_all(tmp);
  qtest::writeFile(tmp, "in the way");
  r = app->request("POST", "/api/download", {},
                   json{{"url", url}, {"playlist_items", "1-3"}}.dump());
  EXPECT_EQ(r.status, 500);
  fs::remove(tmp);

  EXPECT_EQ(app->request("GET", "/api/jobs").body, "{\"jobs\":[]}\n");
  EXPECT_TRUE(ytdlpRuns(url).empty());

  // The folder has room again: the whole batch is admitted.
  for (const std::string& id : postItems(*app, {{"url", url}, {"playlist_items", "1-3"}})) {
    EXPECT_EQ(waitStatus(id, "done")["output_count"], 1);
  }
  EXPECT_EQ(filesIn(app->downloadDir()),
            (std::set<std::string>{"Whole-1.mp4", "Whole-2.mp4", "Whole-3.mp4"}));
}

}  // namespace
