// Final names, the move into the downloads folder, and the helpers that read and empty
// working folders.
#include "storage/placement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/failure_text.h"
#include "api/files_api.h"
#include "base/settings.h"
#include "fs_helpers.h"
#include "jobs/pipeline.h"
#include "registry/registry.h"
#include "storage/files.h"
#include "storage/retention.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace fstest;
// The shift gives 1,048,576 as an int, and the 64-bit type then carries products such as 600 *
// kMiB without overflow.
constexpr std::int64_t kMiB = 1 << 20;

// A scratch downloads folder (with ".tmp" and "cookies") that the process-wide folder
// settings point at while the test runs.
class StorageDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before setFolders replaces it, so that TearDown can hand the earlier settings back to
    // whatever test runs next in the process.
    saved_ = currentFolders();
    // mkdtemp writes the real name over the X's in place, so it needs a writable buffer, not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "quorvel-storage-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    dl = root_ + "/Downloads/Quorvel";
    tmp = dl + "/.tmp";
    fs::create_directories(tmp);
    fs::create_directories(dl + "/cookies");
    setFolders({dl, tmp, dl + "/cookies"});
  }
  void TearDown() override {
    if (saved_) setFolders(*saved_);
    // The error_code overload reports a failed removal through ec, so cleaning up cannot throw out
    // of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string dl, tmp;

 private:
  std::shared_ptr<const folderSettings> saved_;
  std::string root_;
};

// ---- names ----

TEST(SafeFilename, Cases) {
  const std::string long100(100, 'x');
  const struct {
    std::string in, want;
  } cases[] = {
      {"  Hello, World! (2024)  ", "Hello_World_2024"},
      {"my.video", "myvideo"},
      {"a  b", "a__b"},
      {"\t clip \n", "clip"},
      {"Café au lait", "Caf_au_lait"},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", ""},  // Cyrillic only
      {"\xff\xfe\x61\x62\xc3", "ab"},                            // "ab" between undecodable bytes
      {"- dash -", "-_dash_-"},
      {"tab\tinside", "tabinside"},
      {"", ""},
      {"   ", ""},
      {long100, std::string(80, 'x')},
      {std::string(79, 'y') + " z", std::string(79, 'y') + "_"},  // cut after spaces became '_'
  };
  // The last row pins the order of steps: outer blanks are trimmed first, then inner spaces become
  // underscores, then the name is cut to 80 characters. 79 y's, a space and a z become 81
  // characters; the cut drops the z and leaves the underscore at the end, where a later trim would
  // have removed it.
  for (const auto& c : cases) EXPECT_EQ(safeFilename(c.in), c.want) << "input: " << c.in;
}

class Destination : public StorageDir {};

// The stem is the cleaned preferred name, else the cleaned fallback, else "video". The extension
// follows the mode alone: exactly "audio" gives .mp3 and the other modes here, "Audio" included,
// give .mp4, whatever the source is called.
TEST_F(Destination, StemExtensionAndFallbacks) {
  const struct {
    const char *preferred, *fallback, *mode, *source, *want;
  } cases[] = {
      {"  Hello, World! (2024)  ", "ignored", "best", "/w/x.webm", "Hello_World_2024.mp4"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "Fallback title", "mp4", "/w/x.mp4", "Fallback_title.mp4"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5", "mp4", "/w/x.mp4", "video.mp4"},
      {"", "", "audio", "/w/x.m4a", "video.mp3"},
      {"song", "", "audio", "/w/x.webm", "song.mp3"},
      {"song", "", "Audio", "/w/x.webm", "song.mp4"},
      {"clip", "", "best", "/w/x.WEBM", "clip.mp4"},
      {"clip", "", "mp4", "/w/x.MP4", "clip.mp4"},
  };
  // Two rows expect the same clip.mp4 with no clean-up between them, which holds because choosing
  // a name creates no file and reserves nothing.
  for (const auto& c : cases) {
    auto r = chooseDestination(c.preferred, c.fallback, c.mode, c.source);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.path, dl + "/" + c.want) << c.preferred << " / " << c.mode;
  }
}

TEST_F(Destination, TakenNamesGetNumbers) {
  spit(dl + "/song.mp3", "1");
  auto first = chooseDestination("song", "", "audio", "/w/a.mp3");
  EXPECT_EQ(first.path, dl + "/song_1.mp3");
  // The chosen name has to exist on disk before the next call; without this file song_1.mp3 would
  // be offered again.
  spit(first.path, "2");
  EXPECT_EQ(chooseDestination("song", "", "audio", "/w/a.mp3").path, dl + "/song_2.mp3");
}

class UniquePath : public StorageDir {};

TEST_F(UniquePath, GapsFoldersAndNamesWithoutExtension) {
  spit(dl + "/name.mp4", "");
  spit(dl + "/name_2.mp4", "");
  // The lowest free number wins: with name.mp4 and name_2.mp4 taken, the result fills the gap at 1
  // and does not continue at 3.
  EXPECT_EQ(uniquePath(dl + "/name.mp4").path, dl + "/name_1.mp4");
  EXPECT_EQ(uniquePath(dl + "/free.mp4").path, dl + "/free.mp4");

  // A folder is taken too; a dot in a folder's name is not an extension.
  fs::create_directories(dl + "/dir.d/name");
  // The suffix goes at the end of the last path component. Splitting at the last dot of the whole
  // path would instead give "/dir_1.d/name", in a folder that does not exist.
  EXPECT_EQ(uniquePath(dl + "/dir.d/name").path, dl + "/dir.d/name_1");
  spit(dl + "/dir.d/name_1", "");
  EXPECT_EQ(uniquePath(dl + "/dir.d/name").path, dl + "/dir.d/name_2");

  // A dangling symbolic link is an entry: placing there would replace it.
  fs::create_symlink(dl + "/nowhere", dl + "/link.mp4");
  // A lookup that follows links would see the missing target and call the name free, so the link
  // itself has to be looked at.
  EXPECT_EQ(uniquePath(dl + "/link.mp4").path, dl + "/link_1.mp4");
}

TEST_F(UniquePath, EndsWithAnErrorWhenLookupsKeepFailing) {
  // Every name below a regular file fails with "not a directory", never with absence.
  spit(dl + "/file", "");
  // A failed lookup does not prove that a name is free, and trying more numbers cannot help here,
  // so the search has to give up and report the system's reason with an empty path.
  auto r = uniquePath(dl + "/file/name.mp4");
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.path.empty());
  EXPECT_NE(r.error.find("not a directory"), std::string::npos) << r.error;
}

// ---- moving into place ----

class Placement : public StorageDir {
 protected:
  // Each call destroys the limit made before it, so a reference from an earlier call must not be
  // used afterwards. Zero bytes means no limit.
  storageLimit& withLimit(std::int64_t bytes) {
    limit_ = std::make_unique<storageLimit>(bytes);
    return *limit_;
  }
  // The text a job shows for a placement that failed, in `lang`.
  static std::string failureText(const pathResult& r, const char* lang) {
    return api::jobErrorText(lang, placementError(r));
  }
  std::unique_ptr<storageLimit> limit_;
};

// Usage plus the source may reach the limit but not pass it: 60 MiB + 40 MiB = 100 MiB is placed,
// and one byte more is refused.
TEST_F(Placement, StorageLimit) {
  const struct {
    const char* name;
    std::int64_t limit, usage, source;
    bool placed;
  } cases[] = {
      {"exactly reaching the limit", 100 * kMiB, 60 * kMiB, 40 * kMiB, true},
      {"one byte over", 100 * kMiB, 60 * kMiB, 40 * kMiB + 1, false},
      {"no limit", 0, 600 * kMiB, 600 * kMiB, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the previous row would count as usage. The working folder lies inside the downloads
    // folder, so it goes too and is made again below.
    fs::remove_all(dl);
    fs::create_directories(tmp + "/job");
    sparse(dl + "/existing.mp4", c.usage);
    // If this file counted, the first row would come to 600 MiB against a limit of 100 MiB and be
    // refused.
    sparse(dl + "/cookies/big.txt", 500 * kMiB);  // sub-folders never count
    sparse(tmp + "/job/out.mp4", c.source);
    auto r = moveDownloadIntoPlace(withLimit(c.limit), tmp + "/job/out.mp4", dl + "/out.mp4");
    if (c.placed) {
      EXPECT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.path, dl + "/out.mp4");
      EXPECT_TRUE(fs::exists(dl + "/out.mp4"));
      EXPECT_FALSE(fs::exists(tmp + "/job/out.mp4"));
    } else {
      // The failure is checked through the text a user would read, which names the limit, not the
      // current usage.
      const std::string text = failureText(r, "en");
      EXPECT_NE(text.find("(100 MB)"), std::string::npos) << text;
      EXPECT_FALSE(fs::exists(dl + "/out.mp4"));
      EXPECT_TRUE(fs::exists(tmp + "/job/out.mp4"));  // the source stays
    }
  }
}

TEST_F(Placement, StorageLimitTextInTheJobsLanguage) {
  sparse(dl + "/existing.mp4", 2 * kMiB);
  spit(tmp + "/job/out.mp4", "x");
  // The folder already holds exactly 2 MiB, so even the one-byte source goes over the limit.
  auto r = moveDownloadIntoPlace(withLimit(2 * kMiB), tmp + "/job/out.mp4", dl + "/out.mp4");
  ASSERT_FALSE(r.ok());
  const std::string text = failureText(r, "de");
  EXPECT_NE(text.find("2 MB"), std::string::npos) << text;
  // Only the amount and the absence of the English opening are checked, so the German wording can
  // change without breaking the test.
  EXPECT_EQ(text.find("The download storage limit"), std::string::npos) << text;
}

TEST_F(Placement, NeverReplacesAndRecreatesTheFolder) {
  auto& srv = withLimit(0);
  spit(dl + "/clip.mp4", "first");
  spit(tmp + "/job/clip.mp4", "second");
  // The destination asked for is a wish: when it is taken, the move picks the next free name
  // itself, and callers must use the path in the result.
  auto r = moveDownloadIntoPlace(srv, tmp + "/job/clip.mp4", dl + "/clip.mp4");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.path, dl + "/clip_1.mp4");
  EXPECT_EQ(slurp(dl + "/clip.mp4"), "first");
  EXPECT_EQ(slurp(dl + "/clip_1.mp4"), "second");

  // The downloads folder was removed while a job ran in a working folder elsewhere.
  const std::string work = fs::path(dl).parent_path().string() + "/work";
  spit(work + "/a.mp3", "audio");
  fs::remove_all(dl);
  r = moveDownloadIntoPlace(srv, work + "/a.mp3", dl + "/a.mp3");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(slurp(dl + "/a.mp3"), "audio");
}

TEST_F(Placement, MissingSourceIsAnErrorWithTheSystemText) {
  // Both settings are tried because a limit brings the size of the source into play before
  // anything is moved, and the missing file has to give the same system text either way.
  for (std::int64_t limit : {std::int64_t{0}, 100 * kMiB}) {
    auto r = moveDownloadIntoPlace(withLimit(limit), tmp + "/job/none.mp4", dl + "/none.mp4");
    EXPECT_NE(r.error.find("no such file or directory"), std::string::npos) << r.error;
  }
}

TEST_F(Placement, AcrossFileSystemsCopiesThenRenames) {
  const std::string shm = "/dev/shm";
  struct stat a {
  }, b{};
  // rename cannot cross file systems, so the copying path is reached only if the two device
  // numbers differ; on one device the test would pass without exercising it.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(dl.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at " << shm;
  }
  std::string tmpl = shm + "/quorvel-work-XXXXXX";
  const std::string work = ::mkdtemp(tmpl.data());
  // The odd 7 bytes make the size no multiple of a usual buffer size, so a copy that loses its
  // last partial block is caught.
  spit(work + "/clip.mp4", std::string(3 * kMiB + 7, 'v'));
  ::chmod((work + "/clip.mp4").c_str(), 0644);
  // A plain copy would carry the current time. Three hours, checked below as more than two, shows
  // that the modification time is carried over and leaves room for a slow run.
  setAge(work + "/clip.mp4", std::chrono::hours(3));
  spit(dl + "/clip.mp4", "taken");

  auto r = moveDownloadIntoPlace(withLimit(0), work + "/clip.mp4", dl + "/clip.mp4");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.path, dl + "/clip_1.mp4");
  EXPECT_EQ(slurp(r.path), std::string(3 * kMiB + 7, 'v'));
  EXPECT_EQ(slurp(dl + "/clip.mp4"), "taken");
  EXPECT_FALSE(fs::exists(work + "/clip.mp4"));
  struct stat st {};
  ASSERT_EQ(::stat(r.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_GT(std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime),
            std::chrono::hours(2));
  // No hidden part file is left behind.
  EXPECT_EQ(namesIn(dl), (std::set<std::string>{".tmp", "cookies", "clip.mp4", "clip_1.mp4"}));
  // This folder is outside root_, so TearDown does not remove it.
  fs::remove_all(work);
}

// Both threads can be given clip.mp4 by chooseDestination, since neither file exists yet. The move
// must settle the tie: one output gets clip.mp4, the other clip_1.mp4, and neither overwrites the
// other. The overlap depends on scheduling, hence the many rounds.
TEST_F(Placement, SameStemOutputsFinishingTogetherAreBothKept) {
  constexpr int kRounds = 300;
  auto& srv = withLimit(0);
  for (int round = 0; round < kRounds; ++round) {
    spit(tmp + "/a/clip.mp4", "a");
    spit(tmp + "/b/clip.mp4", "b");
    // A latch cannot be reset, so each round makes its own. It holds both threads until the second
    // arrives, which brings their name lookups close together.
    std::latch start(2);
    pathResult ra, rb;
    // Each job picks its name without a lock, as the pipeline does, then moves.
    auto finish = [&](const char* job, pathResult& out) {
      start.arrive_and_wait();
      auto dest = chooseDestination("clip", "", "best", "");
      out = moveDownloadIntoPlace(srv, tmp + "/" + job + "/clip.mp4", dest.path);
    };
    // std::thread copies its arguments, so std::ref is needed for the result to reach ra. Each
    // thread writes only its own result, and both are read after the joins, so no lock is needed.
    std::thread ta(finish, "a", std::ref(ra));
    std::thread tb(finish, "b", std::ref(rb));
    ta.join();
    tb.join();

    ASSERT_TRUE(ra.ok()) << ra.error;
    ASSERT_TRUE(rb.ok()) << rb.error;
    ASSERT_EQ(namesIn(dl), (std::set<std::string>{".tmp", "cookies", "clip.mp4", "clip_1.mp4"}))
        << "round " << round;
    // Either job may win the plain name, so the content is checked through the path each job was
    // given, which also shows that the results were not swapped.
    ASSERT_EQ(slurp(ra.path), "a");
    ASSERT_EQ(slurp(rb.path), "b");
    // Both names must be free again, or the next round would start at clip_1.mp4 and fail the
    // listing check.
    fs::remove(dl + "/clip.mp4");
    fs::remove(dl + "/clip_1.mp4");
  }
}

// ---- working folders ----

class PlacementWorkingFolder : public StorageDir {};

TEST_F(PlacementWorkingFolder, ListFilesInDirNewestFirstWithoutFolders) {
  const std::string job = tmp + "/123";
  spit(job + "/older.webm", "");
  spit(job + "/.hidden.part", "");
  spit(job + "/newer.mp4", "");
  fs::create_directories(job + "/sub");
  spit(job + "/sub/inner.mp4", "");
  // Files written one after another can share a timestamp, so the ages are set explicitly. The
  // resulting order of 1, 5 and 10 minutes differs from name order, so sorting by name would fail.
  setAge(job + "/older.webm", std::chrono::minutes(10));
  setAge(job + "/.hidden.part", std::chrono::minutes(5));
  setAge(job + "/newer.mp4", std::chrono::minutes(1));

  std::string err;
  auto files = listFilesInDir(job, err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(files, (std::vector<std::string>{job + "/newer.mp4", job + "/.hidden.part",
                                             job + "/older.webm"}));

  fs::create_directories(tmp + "/empty");
  EXPECT_TRUE(listFilesInDir(tmp + "/empty", err).empty());
  EXPECT_EQ(err, "");
  // A missing folder gives the same empty list as an empty one; only err tells them apart.
  EXPECT_TRUE(listFilesInDir(tmp + "/missing", err).empty());
  EXPECT_NE(err.find("no such file or directory"), std::string::npos) << err;
}

TEST_F(PlacementWorkingFolder, ClearingKeepsTheFolderAndSparesActiveJobs) {
  JobRegistry srv(retentionPolicy{}, 2);
  const struct {
    const char* id;
    const char* status;
  } jobs[] = {{"running", statusDownloading}, {"stopping", statusCancelling}, {"done", statusDone}};
  for (const auto& j : jobs) {
    auto rec = std::make_shared<job>();
    rec->ID = j.id;
    rec->Status = j.status;
    srv.insertJob(rec);
    // The working folder is named after the job's ID, which is how the clean-up matches folders to
    // active jobs.
    spit(tmp + "/" + j.id + "/part.mp4", "x");
  }
  spit(tmp + "/left-over/a.mp4", "x");
  spit(tmp + "/stray.txt", "x");

  // The IDs are passed as a function, not a list, so they are read when the clean-up calls it. A
  // job being cancelled still counts as active and keeps its folder; a finished one does not.
  cleanupTempDir([&srv] { return srv.activeJobIDs(); });
  EXPECT_EQ(namesIn(tmp), (std::set<std::string>{"running", "stopping"}));
  EXPECT_TRUE(fs::exists(tmp + "/running/part.mp4"));

  // At start-up there is no job: everything goes, the folder stays.
  cleanupTempDir();
  EXPECT_TRUE(fs::is_directory(tmp));
  EXPECT_TRUE(namesIn(tmp).empty());

  spit(tmp + "/7/a", "x");
  spit(tmp + "/7/sub/b", "x");
  clearDirContents(tmp + "/7");
  EXPECT_TRUE(fs::is_directory(tmp + "/7"));
  EXPECT_TRUE(namesIn(tmp + "/7").empty());
  clearDirContents(tmp + "/missing");  // nothing to do, nothing reported
}

// ---- names from "/downloads/" and "/media/" paths ----

class DownloadTarget : public StorageDir {};

TEST_F(DownloadTarget, LexicalResolution) {
  spit(dl + "/clip.mp4", "");
  spit(dl + "/..notes.mp4", "");
  spit(dl + "/sub/clip.mp4", "");
  // This file really exists just outside the downloads folder, so the empty results for it below
  // come from refusing the path, not from a failed lookup.
  spit(fs::path(dl).parent_path().string() + "/settings.json", "");
  const struct {
    const char* name;
    std::optional<std::string> want;  // relative to the downloads folder
  } cases[] = {
      {"clip.mp4", "clip.mp4"},
      {"sub//./clip.mp4", "sub/clip.mp4"},
      {"sub/../clip.mp4", "clip.mp4"},
      {"/clip.mp4", "clip.mp4"},
      {"sub", "sub"},  // a folder is found; the handlers refuse to serve it
      {"", std::nullopt},
      {"missing.mp4", std::nullopt},
      {"../settings.json", std::nullopt},
      {"a/../../settings.json", std::nullopt},
      {"..notes.mp4", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& c : cases) {
    // Dots are resolved on the text before the folder check: "sub/../clip.mp4" stays inside, while
    // "a/../../settings.json" becomes "../settings.json" and is refused. "..notes.mp4" exists too,
    // but its two leading dots are enough to refuse it.
    auto got = api::resolveDownloadTarget(c.name);
    if (c.want) {
      EXPECT_EQ(got, dl + "/" + *c.want) << c.name;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvel
