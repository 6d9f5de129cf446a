/*
 * Checks the job registry and the two JSON forms of a job. The JSON tests compare whole texts, so
 * key order, left-out members and the way numbers are written count as much as the values. The
 * registry tests put jobs in with insertJob, change them through updateJob, cancelJob or pruning,
 * and read copies back through newestJobs and findJob. The inserted record stays shared with the
 * test, which can therefore compare the live job with the copies. The list test goes through the
 * endpoint handler, where an encoding kept from an earlier answer must not outlive a change.
 */
#include "registry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/job_json.h"
#include "api/jobs_api.h"
#include "net/http.h"
#include "proc/process.h"
#include "registry_access.h"

namespace quorvel {
namespace {

// A job as the download endpoint creates it, with every never-sent field filled so
// that a leak into the JSON form would show.
job newJob() {
  job j;
  j.ID = "1234567890";
  j.URL = "https://example.com/v";
  j.Language = "pl";
  j.Mode = "best";
  j.Compression = "none";
  j.MP3Bitrate = "192k";
  j.CookieProfile = "none";
  j.UserAgentProfile = "default";
  j.CreatedAt = "2025-03-07 14:05:09";
  // Milliseconds since 1970: 13:05:09 UTC on that day, the same moment as the text above if that
  // is read one hour ahead of UTC.
  j.CreatedSort = 1741352709000;
  j.JobDir = "/tmp/q/.tmp/1234567890";
  return j;
}

struct JobJSONCase {
  const char* name;
  // Applied to a fresh newJob(), so no case sees the changes of another.
  std::function<void(job&)> change;
  const char* tail;  // the JSON text after "user_agent_profile"; the transfer figures
                     // are added as null unless it names them
};

TEST(JobJSON, KeysOrderAndOmissions) {
  // Language, CreatedSort and JobDir are set in newJob but have no key here or in the tails, so
  // one that appeared would break the comparison.
  const std::string head =
      R"({"id":"1234567890","url":"https://example.com/v","mode":"best","compression":"none",)"
      R"("normalize_audio":false,"mp3_bitrate":"192k","cookie_profile":"none",)"
      R"("user_agent_profile":"default",)";
  const JobJSONCase cases[] = {
      {"new job", [](job&) {},
       R"("status":"queued","progress":0,"created_at":"2025-03-07 14:05:09"})"},
      {"requested file name is the title", [](job& j) { j.Title = "My clip"; },
       R"("title":"My clip","status":"queued","progress":0,"created_at":"2025-03-07 14:05:09"})"},
      {"progress line without a percentage",
       [](job& j) {
         j.Status = statusDownloading;
         // An empty progress is sent as null and not left out, so a client can tell "unknown" from
         // 0.
         j.Progress.reset();
         j.process = nullptr;
         j.processName = "yt-dlp";
       },
       R"("status":"downloading","progress":null,"created_at":"2025-03-07 14:05:09"})"},
      {"fractional progress",
       [](job& j) {
         j.Status = statusProcessing;
         j.Progress = 33.3;
       },
       R"("status":"processing","progress":33.3,"created_at":"2025-03-07 14:05:09"})"},
      {"done with one output",
       [](job& j) {
         j.Status = statusDone;
         // A whole percentage is expected as 100. The JSON library writes a double of this value
         // as 100.0, so the text also fixes the conversion to an integer.
         j.Progress = 100.0;
         j.Title = "Clip";
         j.OutputCount = 1;
         j.Filename = "Clip.mp4";
         j.FinishedAt = "2025-03-07 14:06:00";
       },
       R"("title":"Clip","filename":"Clip.mp4","output_count":1,"status":"done","progress":100,)"
       R"("created_at":"2025-03-07 14:05:09","finished_at":"2025-03-07 14:06:00"})"},
      {"done with two outputs",
       [](job& j) {
         j.Status = statusDone;
         j.Progress = 100.0;
         j.Title = "List";
         // Filename stays empty with two outputs, and an empty name leaves its key out; the count
         // alone tells that there is more than one.
         j.OutputCount = 2;
         j.FinishedAt = "2025-03-07 14:06:00";
       },
       R"("title":"List","output_count":2,"status":"done","progress":100,)"
       R"("created_at":"2025-03-07 14:05:09","finished_at":"2025-03-07 14:06:00"})"},
      {"error keeps progress",
       [](job& j) {
         j.Status = statusError;
         j.Progress = 45.7;
         // The library leaves UTF-8 unescaped by default, so the letters appear in the text as
         // they are.
         j.Error = "Nie udało się";
         j.FinishedAt = "2025-03-07 14:06:00";
       },
       R"("status":"error","progress":45.7,"error":"Nie udało się",)"
       R"("created_at":"2025-03-07 14:05:09","finished_at":"2025-03-07 14:06:00"})"},
      {"cancelled keeps progress and a null one stays null",
       [](job& j) {
         j.Status = statusCancelled;
         j.Progress.reset();
         j.Error = "Download cancelled";
         j.FinishedAt = "2025-03-07 14:06:00";
       },
       R"("status":"cancelled","progress":null,"error":"Download cancelled",)"
       R"("created_at":"2025-03-07 14:05:09","finished_at":"2025-03-07 14:06:00"})"},
      {"transfer figures, hint and choices never show in the list",
       [](job& j) {
         j.Status = statusDownloading;
         j.Progress = 27.3;
         // In order: bytes done, total, speed, seconds left, overall percentage, and whether the
         // total is an estimate. The list must still show 27.3 from Progress, not the 40 given
         // here.
         j.Transfer = {12897485, 47185920, 2202010, 15, 40.0, true};
         j.UpdateHint = true;
         auto r = std::make_shared<downloadRequest>();
         r->PlaylistItems = "3";
         r->MaxHeight = 720;
         j.Request = r;
       },
       R"("status":"downloading","progress":27.3,"created_at":"2025-03-07 14:05:09"})"},
  };
  for (const auto& c : cases) {
    job j = newJob();
    c.change(j);
    // The expected text is the common head with the tail put straight behind it, compared as a
    // whole.
    EXPECT_EQ(api::jobJSON(j).dump(), head + c.tail) << c.name;
  }
}

// What the list leaves out comes by itself, each member only while it is known.
TEST(JobDetailsJSON, KnownMembersInOrder) {
  struct Case {
    const char* name;
    std::function<void(job&)> change;
    // The whole JSON text this time, not a tail.
    const char* want;
  };
  const Case cases[] = {
      {"a queued job: status and progress only", [](job&) {},
       R"({"status":"queued","progress":0})"},
      {"every figure, an estimated total, the hint, the item and the choices",
       [](job& j) {
         j.Status = statusDownloading;
         j.Progress = 27.3;
         // With no overall percentage the progress sent is j.Progress, 27.3. The case below sets
         // Overall to 55 and expects that in place of the 10 in Progress.
         j.Transfer = {12897485, 47185920, 2202010, 15, std::nullopt, true};
         j.UpdateHint = true;
         auto r = std::make_shared<downloadRequest>();
         // Shows up twice: as the number 3 in playlist_item and as the text "3" among the choices.
         r->PlaylistItems = "3";
         r->MaxHeight = 720;
         r->Subtitles = "file";
         r->SubtitleLangs = "en,de";
         r->EmbedMetadata = true;
         j.Request = r;
       },
       R"({"status":"downloading","progress":27.3,"downloaded_bytes":12897485,)"
       R"("total_bytes":47185920,"total_estimated":true,"speed":2202010,"eta":15,)"
       R"("update_hint":true,"playlist_item":3,"choices":{"max_height":720,)"
       R"("subtitles":"file","subtitle_langs":"en,de","embed_metadata":true,)"
       R"("playlist_items":"3"}})"},
      {"separate streams: the overall percentage; an exact total; default choices left out",
       [](job& j) {
         j.Status = statusDownloading;
         j.Progress = 10.0;
         j.Transfer.Overall = 55.0;
         // Zero is a known total and is sent; only a missing figure is left out. total_estimated
         // is absent because the flag is not set.
         j.Transfer.TotalBytes = 0;
         // A request in which every choice has its default gives no "choices" member at all, not
         // an empty object.
         j.Request = std::make_shared<downloadRequest>();
       },
       R"({"status":"downloading","progress":55,"total_bytes":0})"},
      {"null progress stays null", [](job& j) { j.Progress.reset(); },
       R"({"status":"queued","progress":null})"},
  };
  for (const auto& c : cases) {
    job j = newJob();
    c.change(j);
    EXPECT_EQ(api::jobDetailsJSON(j).dump(), c.want) << c.name;
  }
}

// Records whether it was killed; stands in for a running child program.
struct FakeProcess : ProcessHandle {
  bool killed = false;
  void kill() override { killed = true; }
};

class RegistryTest : public ::testing::Test {
 protected:
  // The returned pointer is the one a test hands to the registry, so a test that keeps it can look
  // at the live record.
  static std::shared_ptr<job> makeJob(const std::string& id, const char* status,
                                      std::int64_t createdSort) {
    auto j = std::make_shared<job>(newJob());
    j->ID = id;
    j->Status = status;
    j->CreatedSort = createdSort;
    return j;
  }

  // Sorted by text, because these tests ask which jobs are left and not in which order. SIZE_MAX
  // asks for all of them.
  static std::vector<std::string> ids(const JobRegistry& s) {
    std::vector<std::string> out;
    for (const auto& j : s.newestJobs(SIZE_MAX)) out.push_back(j.ID);
    std::sort(out.begin(), out.end());
    return out;
  }

  // One job in each of the eight statuses.
  static void addEveryStatus(JobRegistry& s) {
    const char* statuses[] = {statusQueued,     statusStarting, statusDownloading, statusProcessing,
                              statusCancelling, statusDone,     statusError,       statusCancelled};
    // Each job has its status as ID, so expected lists can be written with the status constants.
    // The rising t gives each job a creation time of its own.
    std::int64_t t = 0;
    for (const char* st : statuses) s.insertJob(makeJob(st, st, ++t));
  }
};

TEST_F(RegistryTest, PruneHistoryKeepsNewestFinishedByCreation) {
  // Minutes since midnight stand for the creation times; the active job is the oldest.
  const std::int64_t min = 60'000;
  struct Case {
    std::int64_t limit;
    std::vector<std::string> left;
  };
  // Only finished jobs count against the limit. A limit of 2 drops fin-1000, the oldest of the
  // three finished ones, and keeps the still older active job. Zero and negative limits remove
  // nothing.
  const Case cases[] = {
      {2, {"active-0900", "fin-1001", "fin-1002"}},
      {1, {"active-0900", "fin-1002"}},
      {3, {"active-0900", "fin-1000", "fin-1001", "fin-1002"}},
      {0, {"active-0900", "fin-1000", "fin-1001", "fin-1002"}},
      {-1, {"active-0900", "fin-1000", "fin-1001", "fin-1002"}},
  };
  for (const auto& c : cases) {
    retentionPolicy r;
    r.MaxJobHistory = c.limit;
    JobRegistry s(r, 2);
    // Finished in the reverse order of creation: the age that counts is the creation.
    s.insertJob(makeJob("fin-1001", statusError, 601 * min));
    s.insertJob(makeJob("fin-1000", statusDone, 600 * min));
    s.insertJob(makeJob("active-0900", statusDownloading, 540 * min));
    s.insertJob(makeJob("fin-1002", statusCancelled, 602 * min));
    s.pruneHistoryToLimit();
    EXPECT_EQ(ids(s), c.left) << "MaxJobHistory " << c.limit;
  }
}

TEST_F(RegistryTest, PruneFinishedLeavesEveryActiveJob) {
  JobRegistry s(retentionPolicy{}, 2);
  addEveryStatus(s);
  s.pruneFinishedJobs();
  // In alphabetical order, as ids() returns them. A job that is being cancelled still counts as
  // active and must survive.
  EXPECT_EQ(ids(s), (std::vector<std::string>{statusCancelling, statusDownloading, statusProcessing,
                                              statusQueued, statusStarting}));
}

// What a retry takes over: a finished job, once.
TEST_F(RegistryTest, RemoveFinishedJobTakesOnlyFinishedJobsOnce) {
  JobRegistry s(retentionPolicy{}, 2);
  addEveryStatus(s);
  const char* statuses[] = {statusQueued,     statusStarting, statusDownloading, statusProcessing,
                            statusCancelling, statusDone,     statusError,       statusCancelled};
  for (const char* st : statuses) {
    // isFinishedStatus gives the expected answer, so registry and status helper must agree on all
    // eight statuses. The second call fails for either kind, so two retries of one job cannot both
    // take it over.
    EXPECT_EQ(s.removeFinishedJob(st), isFinishedStatus(st)) << st;
    EXPECT_FALSE(s.removeFinishedJob(st)) << st;  // gone, or still active
  }
  EXPECT_FALSE(s.removeFinishedJob("never-there"));
  EXPECT_EQ(ids(s), (std::vector<std::string>{statusCancelling, statusDownloading, statusProcessing,
                                              statusQueued, statusStarting}));
}

TEST_F(RegistryTest, CountsAndActiveIDs) {
  JobRegistry s(retentionPolicy{}, 2);
  addEveryStatus(s);
  // Queued, starting, downloading and processing make the 4. The list of active IDs below has five
  // entries, because it includes the job being cancelled.
  EXPECT_EQ(s.countInProgress(), 4u);  // "cancelling" is not work in progress
  auto active = s.activeJobIDs();
  std::sort(active.begin(), active.end());
  EXPECT_EQ(active, (std::vector<std::string>{statusCancelling, statusDownloading, statusProcessing,
                                              statusQueued, statusStarting}));
}

TEST_F(RegistryTest, UpdateJobChangesTheLiveRecordAndDropsUnknownIDs) {
  JobRegistry s(retentionPolicy{}, 2);
  auto live = makeJob("a", statusQueued, 1);
  s.insertJob(live);

  s.updateJob("a", [](job& j) {
    j.Status = statusDownloading;
    j.Progress = 12.5;
  });
  // The change shows through the test's own pointer, so the registry holds this very record and
  // not a copy.
  EXPECT_EQ(live->Status, statusDownloading);
  EXPECT_EQ(live->Progress, 12.5);

  s.updateJob("a", [](job& j) { j.Status = statusDone; });
  s.pruneFinishedJobs();
  bool ran = false;
  // The job was pruned just before. A late report about a removed job must be dropped without
  // running the change, just as for an ID that never existed.
  s.updateJob("a", [&](job&) { ran = true; });
  s.updateJob("never-there", [&](job&) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(s.newestJobs(SIZE_MAX).empty());
}

TEST_F(RegistryTest, UpdateJobReleasesTheLockWhenTheChangeThrows) {
  JobRegistry s(retentionPolicy{}, 2);
  s.insertJob(makeJob("a", statusQueued, 1));
  EXPECT_THROW(s.updateJob("a", [](job&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // Reaches the registry's own mutex through the test access class. Trying, rather than locking,
  // lets the test report a lock left behind instead of waiting for it.
  std::unique_lock lk(JobRegistryTestAccess::lock(s), std::try_to_lock);
  EXPECT_TRUE(lk.owns_lock());
}

TEST_F(RegistryTest, CopiesCarryNoHandles) {
  JobRegistry s(retentionPolicy{}, 2);
  auto live = makeJob("a", statusDownloading, 1);
  live->process = std::make_shared<FakeProcess>();
  live->processName = "yt-dlp";
  s.insertJob(live);

  const auto snap = s.newestJobs(SIZE_MAX);
  ASSERT_EQ(snap.size(), 1u);
  const auto found = s.findJob("a");
  ASSERT_TRUE(found.has_value());
  // Both ways of reading are checked, the list and the single lookup.
  for (const job& c : {snap[0], *found}) {
    // Copying a std::stop_source normally shares its stop state, so a plain copy of the record
    // could cancel the job. No stop state at all shows that the copy was cut off from it.
    EXPECT_FALSE(c.cancel.stop_possible());
    EXPECT_EQ(c.process, nullptr);
    EXPECT_EQ(c.Status, statusDownloading);
  }
  // The registered record keeps its handles, and cancelling it is not blocked by the copies.
  EXPECT_NE(live->process, nullptr);
  // request_stop returns true only for the first request, so this also shows that nothing has
  // stopped the live job before.
  EXPECT_TRUE(live->cancel.request_stop());
  EXPECT_FALSE(s.findJob("b").has_value());
}

TEST_F(RegistryTest, InsertReplacesTheSameID) {
  JobRegistry s(retentionPolicy{}, 2);
  s.insertJob(makeJob("a", statusDone, 1));
  s.insertJob(makeJob("a", statusQueued, 2));
  // One entry, with the status of the second insert: the earlier record is replaced, not kept
  // beside the new one.
  ASSERT_EQ(s.newestJobs(SIZE_MAX).size(), 1u);
  EXPECT_EQ(s.findJob("a")->Status, statusQueued);
}

// GET /api/jobs: the newest 20 jobs, newest first. The encoded list is kept while the
// registry is unchanged, so every kind of change must show in the next answer.
TEST_F(RegistryTest, JobListShowsEveryChange) {
  JobRegistry s(retentionPolicy{}, 2);
  // The newest job runs, so that it can be cancelled; the others are done.
  for (int i = 1; i <= 25; ++i) {
    s.insertJob(makeJob("job" + std::to_string(i), i == 25 ? statusDownloading : statusDone, i));
  }
  // Asks through the handler with a new request each time, so the answer passes through the kept
  // encoding as it would for a client.
  auto list = [&s] {
    net::Request req;
    req.method = "GET";
    net::Response res;
    api::handleJobs(s, req, res);
    EXPECT_EQ(res.status, 200u);
    return nlohmann::json::parse(res.body).at("jobs");
  };
  auto first = [&list] { return list().at(0); };

  const auto jobs = list();
  ASSERT_EQ(jobs.size(), 20u);
  EXPECT_EQ(jobs.front().at("id"), "job25");
  // 25 jobs with a limit of 20 leave job25 down to job6.
  EXPECT_EQ(jobs.back().at("id"), "job6");
  EXPECT_EQ(list(), jobs);  // asked again without a change

  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void(const nlohmann::json&)> check;
  };
  // The cases run in this order on one registry and build on each other: job25 is first in the
  // list only until job26 arrives, and the last case leaves 2 jobs, job25 being cancelled and
  // job26 queued.
  const Case cases[] = {
      {"progress through updateJob",
       [&s] { s.updateJob("job25", [](job& j) { j.Progress = 42.5; }); },
       [](const nlohmann::json& l) { EXPECT_EQ(l.at(0).at("progress"), 42.5); }},
      {"cancelled, as the cancel endpoint does",
       [&s] { EXPECT_EQ(s.cancelJob("job25"), cancelOutcome::requested); },
       [](const nlohmann::json& l) { EXPECT_EQ(l.at(0).at("status"), statusCancelling); }},
      {"a new job", [&s] { s.insertJob(makeJob("job26", statusQueued, 26)); },
       [](const nlohmann::json& l) { EXPECT_EQ(l.at(0).at("id"), "job26"); }},
      {"finished jobs removed", [&s] { s.pruneFinishedJobs(); },
       [](const nlohmann::json& l) { EXPECT_EQ(l.size(), 2u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this request there might be no kept list for the change to make stale, and the check
    // would pass without testing anything.
    first();  // the list before the change is the one kept
    c.change();
    c.check(list());
  }
}

TEST(Registry, WorkerPermitsDefaultToTwo) {
  struct Case {
    std::int64_t setting, permits;
  };
  // Zero and negative settings fall back to 2 permits, while 1 and 5 are taken as given. A new
  // registry has all of its permits free.
  for (const Case c : {Case{0, 2}, Case{-3, 2}, Case{1, 1}, Case{5, 5}}) {
    JobRegistry s(retentionPolicy{}, c.setting);
    EXPECT_EQ(s.workers().permits(), c.permits) << c.setting;
    EXPECT_EQ(s.workers().available(), c.permits) << c.setting;
  }
}

}  // namespace
}  // namespace quorvel
