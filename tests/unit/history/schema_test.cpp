// The history's rows: every field of a job stored and read back as it was.
#include "history/schema.h"

#include "history_fixture.h"

namespace quorvel {
namespace {

using namespace historytest;

TEST(History, EveryFieldComesBack) {
  const std::vector<std::function<void(job&)>> variants = {
      // a job done with one file, its texts with quotes and SQL in them
      [](job& j) {
        j.Status = statusDone;
        j.Title = R"(It's "quoted"'); DROP TABLE jobs; --)";
        j.Filename = "a'b\".mp4";
        j.OutputCount = 1;
        j.Progress = 100.0;
        j.Language = "pl";
      },
      // a failure with a catalogue key, its arguments and the update hint
      [](job& j) {
        j.Status = statusError;
        j.ErrorKey = msg::kStorageLimitReached;
        j.ErrorArgs = {"1.0 GB", "", "x:y 3:abc"};
        j.UpdateHint = true;
        j.Progress = 45.7;
        j.Language = "de";
      },
      // a failure in a tool's own words; progress never reported; no request
      [](job& j) {
        j.Status = statusError;
        j.Error = "ERROR: ' OR 1=1 --\nsecond line \xC3\xA9 \xFF";
        j.Progress.reset();
        j.Request.reset();
      },
      // after the compatibility fallback: the job's mode differs from its request's
      [](job& j) {
        j.Status = statusCancelled;
        j.ErrorKey = msg::kDownloadCancelled;
        j.Mode = "mp4";
        j.Compression = "none";
        j.NormalizeAudio = false;
        j.UserAgentProfile = "default";
        j.OutputCount = 2;
        downloadRequest r = *j.Request;
        r.Mode = "best";
        r.Compression = "high";
        r.NormalizeAudio = true;
        r.UserAgentProfile = "custom";
        r.UserAgent = "Mozilla/5.0 \"x\"";
        r.Filename = "wanted; name";
        r.MP3Bitrate = "320k";
        r.CookieProfile = "default";
        j.Request = std::make_shared<const downloadRequest>(r);
      },
      // every download choice away from its default, one item of a playlist
      [](job& j) {
        j.Status = statusError;
        downloadRequest r = *j.Request;
        r.CookieProfile = "browser:firefox:Profile \"1\"";
        r.MaxHeight = 720;
        r.SectionStart = "2.5";
        r.SectionEnd = "3723";
        r.Subtitles = "file";
        r.SubtitleLangs = "en,pt-BR";
        r.EmbedMetadata = true;
        r.PlaylistItems = "7";
        j.Request = std::make_shared<const downloadRequest>(r);
      },
  };
  Scratch s;
  std::vector<std::shared_ptr<job>> jobs;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    auto j = makeJob("10000000" + std::to_string(10 + i), statusQueued,
                     1741352709000 + static_cast<std::int64_t>(i));
    variants[i](*j);
    jobs.push_back(j);
  }
  store(s.db, jobs);
  auto o = openAt(s.db);
  ASSERT_TRUE(o.history);
  ASSERT_EQ(o.jobs.size(), jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // Newest first.
    const job& back = *o.jobs[jobs.size() - 1 - i];
    EXPECT_EQ(kept(back), kept(*jobs[i]));
    EXPECT_FALSE(back.cancel.stop_possible());
    EXPECT_FALSE(back.process);
  }
  // The job reads the same in every language after the restart.
  EXPECT_EQ(api::jobJSON(*o.jobs[jobs.size() - 2]).dump(), api::jobJSON(*jobs[1]).dump());
}

}  // namespace
}  // namespace quorvel
