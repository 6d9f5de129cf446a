// The size text, the storage check before a job, and the retention rules.
#include "storage/retention.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/failure_text.h"
#include "base/settings.h"
#include "fs_helpers.h"
#include "jobs/retention_pass.h"
#include "registry/registry.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace fstest;
using std::chrono::hours;
constexpr std::int64_t kMiB = 1 << 20;
// 1 << 30 still fits a 32-bit int; a larger unit would need a 64-bit operand before the shift.
constexpr std::int64_t kGiB = 1 << 30;

TEST(HumanizeBytes, Examples) {
  const struct {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {512, "512 B"},
      {1'048'575, "1048575 B"},
      {1'048'576, "1 MB"},
      {1'572'864, "1.5 MB"},
      {524'288'000, "500 MB"},
      {1'073'741'823, "1024.0 MB"},  // a hair under 1 GiB: a fraction that rounds away
      {1'073'741'824, "1 GB"},
      {1'610'612'736, "1.5 GB"},
      {1'153'433'600, "1.1 GB"},
      {1'127'219'200, "1.0 GB"},
      {kGiB + kGiB / 4, "1.2 GB"},  // an exact half goes to the even digit
      {kGiB + 3 * kGiB / 4, "1.8 GB"},
      {2 * kGiB, "2 GB"},
  };
  // Amounts under 1 MiB stay in bytes, and there is no KB step. Whole multiples show no decimals,
  // other amounts one digit: 1,127,219,200 bytes are 1075 MiB, or 1.0498 GiB, and show as "1.0
  // GB", while exactly 1 GiB shows as "1 GB".
  for (const auto& c : cases) EXPECT_EQ(humanizeBytes(c.n), c.want) << c.n;
}

// A scratch downloads folder that the folder settings point at while the test runs.
class Retention : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept so that TearDown can restore the process-wide settings for later tests.
    saved_ = currentFolders();
    std::string tmpl = (fs::temp_directory_path() / "quorvel-retention-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    dl = root_ + "/dl";
    fs::create_directories(dl + "/.tmp");
    fs::create_directories(dl + "/cookies");
    setFolders({dl, dl + "/.tmp", dl + "/cookies"});
  }
  void TearDown() override {
    if (saved_) setFolders(*saved_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Replaces the registry of an earlier call, so references to that one, or to its storage limit,
  // are no longer valid.
  JobRegistry& withPolicy(retentionPolicy p) {
    srv_ = std::make_unique<JobRegistry>(p, 2);
    return *srv_;
  }

  // The refusal text of the capacity check before a job, in `lang` ("" when admitted).
  std::string capacityText(retentionPolicy p, const char* lang) {
    // The registry stays in srv_ after this call, so the limit it hands out is still alive during
    // the check.
    storageLimit& limit = withPolicy(p).storage();
    return api::capacityRefusalText(lang, ensureStorageCapacityForNewJob(limit));
  }

  // A file in the downloads folder modified `age` ago.
  void aged(const std::string& name, hours age) {
    spit(dl + "/" + name, name);
    // Set after writing, because writing the file moves its modification time to now.
    setAge(dl + "/" + name, age);
  }

  std::string dl;

 private:
  std::shared_ptr<const folderSettings> saved_;
  std::string root_;
  std::unique_ptr<JobRegistry> srv_;
};

// Zero switches a rule off. In the combined row h30 goes by age, which leaves three files for a
// limit of two, so h5, the oldest of them, goes as well and the result is 2.
TEST_F(Retention, AgeAndCountRules) {
  const struct {
    const char* name;
    std::int64_t maxFiles;
    hours maxAge;
    std::vector<std::pair<const char*, int>> files;  // name, age in hours
    std::set<std::string> kept;
    std::int64_t removed;
  } cases[] = {
      {"count only: the oldest go",
       3,
       hours(0),
       {{"a", 5}, {"b", 4}, {"c", 3}, {"d", 2}, {"e", 1}},
       {"c", "d", "e"},
       2},
      {"age only", 0, hours(24), {{"old", 25}, {"young", 23}}, {"young"}, 1},
      {"age first, then count over what is left",
       2,
       hours(24),
       {{"h30", 30}, {"h5", 5}, {"h4", 4}, {"h3", 3}},
       {"h4", "h3"},
       2},
      {"within both limits", 5, hours(24), {{"x", 1}, {"y", 2}}, {"x", "y"}, 0},
      {"no limits", 0, hours(0), {{"x", 1000}}, {"x"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers of the previous row would change both the count and the files kept, but the two
    // sub-folders have to stay.
    for (const auto& n : namesIn(dl)) {
      if (n != ".tmp" && n != "cookies") fs::remove_all(dl + "/" + n);
    }
    for (const auto& [name, age] : c.files) aged(name, hours(age));
    EXPECT_EQ(cleanupDownloads(c.maxFiles, c.maxAge), c.removed);
    auto left = namesIn(dl);
    left.erase(".tmp");
    left.erase("cookies");
    EXPECT_EQ(left, c.kept);
  }
}

TEST_F(Retention, GitkeepAndFoldersAreNeverTouched) {
  aged(".gitkeep", hours(100));
  aged("old.mp4", hours(100));
  aged(".DS_Store", hours(100));  // hidden files are downloads like any other
  fs::create_directories(dl + "/old-folder");
  // Aged past the limit, so that the folder survives for being a folder and not for being new.
  setAge(dl + "/old-folder", hours(100));
  spit(dl + "/cookies/default.txt", "secret");
  setAge(dl + "/cookies/default.txt", hours(100));

  // The two removed are old.mp4 and .DS_Store. .gitkeep is as old as they are and is still spared,
  // by its name.
  EXPECT_EQ(cleanupDownloads(1, hours(1)), 2);
  EXPECT_EQ(namesIn(dl), (std::set<std::string>{".gitkeep", ".tmp", "cookies", "old-folder"}));
  EXPECT_TRUE(fs::exists(dl + "/cookies/default.txt"));
}

TEST_F(Retention, PassTrimsFilesWorkingFoldersAndHistory) {
  retentionPolicy p;
  p.MaxDownloadFiles = 1;
  p.MaxJobHistory = 1;
  auto& srv = withPolicy(p);
  // The running job has the lowest CreatedSort, so it would be the first to go if active jobs
  // counted as history. With room for one finished job, "new" (3) stays and "old" (2) is dropped.
  for (auto [id, status, sort] :
       {std::tuple{"run", statusDownloading, 1}, std::tuple{"old", statusDone, 2},
        std::tuple{"new", statusError, 3}}) {
    auto j = std::make_shared<job>();
    j->ID = id;
    j->Status = status;
    j->CreatedSort = sort;
    srv.insertJob(j);
  }
  aged("a.mp4", hours(2));
  aged("b.mp4", hours(1));
  spit(dl + "/.tmp/run/part", "x");
  spit(dl + "/.tmp/old/part", "x");

  runRetentionCleanup(srv);
  EXPECT_FALSE(fs::exists(dl + "/a.mp4"));
  EXPECT_TRUE(fs::exists(dl + "/b.mp4"));
  // The folder of "old" goes because that job is no longer active; "run" still needs its partial
  // files.
  EXPECT_EQ(namesIn(dl + "/.tmp"), std::set<std::string>{"run"});
  EXPECT_TRUE(srv.findJob("run"));
  EXPECT_TRUE(srv.findJob("new"));
  EXPECT_FALSE(srv.findJob("old"));
}

TEST_F(Retention, UsageCountsTopLevelFilesOnly) {
  sparse(dl + "/.tmp/job/huge.mp4", 3 * kGiB);
  sparse(dl + "/cookies/default.txt", kGiB);
  sparse(dl + "/.gitkeep", 1000);
  std::string err;
  // Over 4 GiB lie below the folder, yet usage is zero: sub-folders are not entered and .gitkeep
  // is left out.
  EXPECT_EQ(downloadsUsageBytes(err), 0);
  EXPECT_EQ(err, "");

  sparse(dl + "/a.mp4", 5 * kMiB);
  sparse(dl + "/.hidden", 3);
  sparse(fs::path(dl).parent_path().string() + "/outside.bin", kGiB);
  fs::create_symlink(fs::path(dl).parent_path().string() + "/outside.bin", dl + "/link");
  // A symbolic link's own size is the length of the path it stores. Counting that, and not the 1
  // GiB target, keeps files outside the folder out of the sum.
  const auto linkSize = static_cast<std::int64_t>(fs::read_symlink(dl + "/link").string().size());
  EXPECT_EQ(downloadsUsageBytes(err), 5 * kMiB + 3 + linkSize);
  EXPECT_EQ(err, "");
}

// Before a job, usage that equals the limit is already refused, unlike at placement, where a file
// may fill the limit exactly. With 100 MiB, 104,857,600 bytes are refused and 104,857,599
// admitted.
TEST_F(Retention, CapacityCheckBeforeAJob) {
  const struct {
    const char* name;
    std::int64_t limit, usage;
    const char* want;  // "" admitted, else a part of the refusal text
  } cases[] = {
      {"usage exactly at the limit", 100 * kMiB, 100 * kMiB,
       "The download storage limit (100 MB) has been reached."},
      {"one byte under", 100 * kMiB, 100 * kMiB - 1, ""},
      {"over, shown in GB", 2 * kGiB, 3 * kGiB, "(2 GB)"},
      {"no limit", 0, 100 * kGiB, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sparse(dl + "/usage.bin", c.usage);
    retentionPolicy p;
    p.MaxDownloadBytes = c.limit;
    const std::string got = capacityText(p, "en");
    // An empty want needs its own comparison, since find("") succeeds on any text and a refusal
    // would pass unnoticed.
    if (*c.want == '\0') {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
    }
  }
}

TEST_F(Retention, CapacityCheckWithoutAFolder) {
  fs::remove_all(dl);
  retentionPolicy p;
  EXPECT_EQ(capacityText(p, "en"), "");  // no limit: never looked at
  p.MaxDownloadBytes = 100 * kMiB;
  // With a limit set, a folder that cannot be read refuses the job. The system's text is shown as
  // it is, even for a Polish job.
  EXPECT_EQ(capacityText(p, "pl"), "open " + dl + ": no such file or directory");
}

}  // namespace
}  // namespace quorvel
