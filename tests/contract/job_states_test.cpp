// A job in each of its states, as GET /api/jobs lists it: every key, in order, with its
// exact value and number form.
#include <filesystem>
#include <string>
#include <vector>

#include "contract/contract.h"

namespace {

using contract::json;
using contract::Stand;

// `text` with every {ID}, {CREATED} and {FINISHED} replaced.
std::string fill(std::string text, const std::string& id, const json& listed) {
  const std::vector<std::pair<std::string, std::string>> slots{
      {"{ID}", id},
      {"{CREATED}", listed.value("created_at", std::string("?"))},
      {"{FINISHED}", listed.value("finished_at", std::string("?"))}};
  for (const auto& [slot, value] : slots) {
    for (auto at = text.find(slot); at != std::string::npos; at = text.find(slot, at)) {
      text.replace(at, slot.size(), value);
    }
  }
  return text;
}

// Compares a listed job with its expected text and checks its times' form.
void expectJob(const std::string& listed, const std::string& id, const std::string& expected,
               const std::string& what) {
  SCOPED_TRACE(what);
  const json j = json::parse(listed, nullptr, false);
  ASSERT_TRUE(j.is_object()) << listed;
  EXPECT_TRUE(contract::isLocalTime(j.value("created_at", ""))) << listed;
  if (j.contains("finished_at")) {
    EXPECT_TRUE(contract::isLocalTime(j["finished_at"])) << listed;
  }
  EXPECT_EQ(listed, fill(expected, id, j));
}

// One worker slot, so that a job can be seen waiting for it.
class ContractJobStates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stand = new Stand(contract::Env{{"MAX_CONCURRENT_JOBS", "1"}}); }
  static void TearDownTestSuite() {
    delete stand;
    stand = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(stand->app().started()) << stand->app().log(); }

  static Stand* stand;
};
Stand* ContractJobStates::stand = nullptr;

const std::string kDefaults =
    R"("mode":"best","compression":"none","normalize_audio":false,"mp3_bitrate":"192k",)"
    R"("cookie_profile":"none","user_agent_profile":"default",)";

TEST_F(ContractJobStates, FromQueuedToDone) {
  Stand& s = *stand;
  // Holds the only slot, silent: "starting" until it is let go.
  const std::string first = s.download({{"url", "http://127.0.0.1:9/quiet/Alpha"}});
  expectJob(s.waitStatus(first, "starting"), first,
            R"({"id":"{ID}","url":"http://127.0.0.1:9/quiet/Alpha",)" + kDefaults +
                R"("status":"starting","progress":0,"created_at":"{CREATED}"})",
            "starting");

  // Waits for the slot; the requested name is its title meanwhile.
  const std::string second =
      s.download({{"url", "http://127.0.0.1:9/stepped/Beta-gated"}, {"filename", "  My Beta  "}});
  expectJob(s.jobText(second), second,
            R"({"id":"{ID}","url":"http://127.0.0.1:9/stepped/Beta-gated",)" + kDefaults +
                R"("title":"My Beta","status":"queued","progress":0,"created_at":"{CREATED}"})",
            "queued");

  s.mark("Alpha.go");
  expectJob(s.waitFinished(first), first,
            R"({"id":"{ID}","url":"http://127.0.0.1:9/quiet/Alpha",)" + kDefaults +
                R"("title":"Alpha","filename":"Alpha.mp4","output_count":1,"status":"done",)"
                R"("progress":100,"created_at":"{CREATED}","finished_at":"{FINISHED}"})",
            "done with one output");

  // yt-dlp reports 25%, then a progress line without a percentage.
  const std::string beta = R"({"id":"{ID}","url":"http://127.0.0.1:9/stepped/Beta-gated",)" +
                           kDefaults + R"("title":"My Beta","status":"downloading",)";
  expectJob(s.waitStatus(second, "downloading"), second,
            beta + R"("progress":25,"created_at":"{CREATED}"})", "downloading at 25");
  s.mark("Beta-gated.step1");
  expectJob(s.waitJob(
                second, [](const json& j) { return j["progress"].is_null(); }, "null"),
            second, beta + R"("progress":null,"created_at":"{CREATED}"})",
            "downloading without a percentage");

  // The WebM download is converted: half of its three seconds, then ffmpeg waits.
  s.mark("Beta-gated.step2");
  expectJob(
      s.waitJob(
          second, [](const json& j) { return j["status"] == "processing" && j["progress"] != 0; },
          "processing with a percentage"),
      second,
      R"({"id":"{ID}","url":"http://127.0.0.1:9/stepped/Beta-gated",)" + kDefaults +
          R"("title":"Beta-gated","status":"processing","progress":50,)"
          R"("created_at":"{CREATED}"})",
      "processing at 50");
  s.mark("Beta-gated.webm.go");
  expectJob(s.waitFinished(second), second,
            R"({"id":"{ID}","url":"http://127.0.0.1:9/stepped/Beta-gated",)" + kDefaults +
                R"("title":"Beta-gated","filename":"My_Beta.mp4","output_count":1,)"
                R"("status":"done","progress":100,"created_at":"{CREATED}",)"
                R"("finished_at":"{FINISHED}"})",
            "done under the requested name");
}

// A conversion whose input has no known duration shows 0 until ffmpeg has ended,
// whatever positions ffmpeg reports meanwhile.
TEST_F(ContractJobStates, ProcessingWithoutDuration) {
  Stand& s = *stand;
  const std::string id = s.download({{"url", "http://127.0.0.1:9/webm/nodur-gated"}});
  const std::string processing =
      R"({"id":"{ID}","url":"http://127.0.0.1:9/webm/nodur-gated",)" + kDefaults +
      R"("title":"nodur-gated","status":"processing","progress":0,"created_at":"{CREATED}"})";
  expectJob(s.waitStatus(id, "processing"), id, processing, "processing at 0");
  // Once ffprobe has answered and ffmpeg has reported a position, still 0.
  ASSERT_TRUE(contract::eventually([&] {
    return s.runsOfJob("ffprobe", id).size() == 1 && s.runsOfJob("ffmpeg", id).size() == 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  expectJob(s.jobText(id), id, processing, "still at 0");

  s.mark("nodur-gated.webm.go");
  expectJob(s.waitFinished(id), id,
            R"({"id":"{ID}","url":"http://127.0.0.1:9/webm/nodur-gated",)" + kDefaults +
                R"("title":"nodur-gated","filename":"nodur-gated.mp4","output_count":1,)"
                R"("status":"done","progress":100,"created_at":"{CREATED}",)"
                R"("finished_at":"{FINISHED}"})",
            "done");
}

// Two outputs; every choice away from its default, written as a client might.
TEST_F(ContractJobStates, DoneWithTwoOutputs) {
  Stand& s = *stand;
  const std::string id = s.download({{"url", "http://127.0.0.1:9/two/Pair"},
                                     {"filename", "Ignored"},
                                     {"mode", " MP4 "},
                                     {"compression", "Light"},
                                     {"normalize_audio", true},
                                     {"mp3_bitrate", "320K"},
                                     {"cookie_profile", "DEFAULT"},
                                     {"user_agent_profile", " firefox_windows "}});
  expectJob(s.waitFinished(id), id,
            R"({"id":"{ID}","url":"http://127.0.0.1:9/two/Pair","mode":"mp4",)"
            R"("compression":"light","normalize_audio":true,"mp3_bitrate":"320k",)"
            R"("cookie_profile":"default","user_agent_profile":"firefox_windows",)"
            R"("title":"Pair","output_count":2,"status":"done","progress":100,)"
            R"("created_at":"{CREATED}","finished_at":"{FINISHED}"})",
            "done with two outputs");
  EXPECT_TRUE(std::filesystem::exists(s.downloadDir() + "/a.mp4"));
  EXPECT_TRUE(std::filesystem::exists(s.downloadDir() + "/b.mp4"));
}

// A failure and a cancellation, each in the language of the request that made the job.
TEST_F(ContractJobStates, ErrorAndCancelled) {
  Stand& s = *stand;
  const std::string failed =
      s.download({{"url", "http://127.0.0.1:9/blocked/Blocked"}}, {{"X-App-Language", "de"}});
  expectJob(s.waitFinished(failed), failed,
            R"({"id":"{ID}","url":"http://127.0.0.1:9/blocked/Blocked",)" + kDefaults +
                R"("status":"error","progress":0,"error":"YouTube hat diese Verbindung als )"
                R"(verdaechtig markiert. Versuche es direkt oder verwende cookies/default.txt )"
                R"(aus einer angemeldeten Browser-Sitzung.","created_at":"{CREATED}",)"
                R"("finished_at":"{FINISHED}"})",
            "error");

  const std::string hung =
      s.download({{"url", "http://127.0.0.1:9/hang/Hung"}}, {{"X-App-Language", "es"}});
  const std::string downloading = s.waitStatus(hung, "downloading");
  ASSERT_EQ(json::parse(downloading, nullptr, false).value("progress", json()), 5) << downloading;
  auto r = s.post("/api/jobs/" + hung + "/cancel", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // The progress reached stays.
  expectJob(s.waitFinished(hung), hung,
            R"({"id":"{ID}","url":"http://127.0.0.1:9/hang/Hung",)" + kDefaults +
                R"("status":"cancelled","progress":5,"error":"Descarga cancelada.",)"
                R"("created_at":"{CREATED}","finished_at":"{FINISHED}"})",
            "cancelled");
}

}  // namespace
