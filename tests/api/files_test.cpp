// The downloaded files over HTTP ("/api/files", "/downloads/", "/media/"), the storage
// check before a job, and the retention pass at start-up, against the running application.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/harness.h"
#include "net/content_type.h"

using qtest::App;
using qtest::readFile;
using qtest::TempDir;
using qtest::writeFile;

namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

// Dates a file back by `age`, in whole seconds. A link gets the time itself, not its target. A
// failed ASSERT leaves only this helper, so the calling test goes on.
void setAge(const std::string& path, std::chrono::seconds age) {
  auto t = std::chrono::system_clock::now() - age;
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Extends an empty file with truncate, which writes no data: even the 100 MB file below takes next
// to no disk space while reporting its full size.
void sized(const std::string& path, std::int64_t size) {
  writeFile(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

// The modification time as the API should print it, in the local time zone, or "" when the path
// does not exist. lstat reads a link's own time, to match setAge.
std::string localText(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "";
  std::tm tm{};
  localtime_r(&st.st_mtime, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The names directly inside the folder, hidden ones and sub-folders included. A missing folder
// throws here.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Parses without exceptions: a body that is no JSON gives a discarded value, so the caller's own
// checks fail instead of the test ending in a throw.
nlohmann::json parsed(const qtest::HttpResult& r) {
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  return nlohmann::json::parse(r.body, nullptr, false);
}

// Empties the downloads folder but for ".tmp" and "cookies" (emptied too).
void resetDownloads(const std::string& dl) {
  // namesIn has collected all names before the first removal, so the folder does not change while
  // it is being read. Links are removed without touching their targets.
  for (const auto& n : namesIn(dl)) fs::remove_all(dl + "/" + n);
  fs::create_directories(dl + "/.tmp");
  fs::create_directories(dl + "/cookies");
}

// Tests that only look at a prepared downloads folder share one application.
class Files : public ::testing::Test {
 protected:
  // Runs once for each suite. DownloadAndMedia inherits it, so the two suites use the one static
  // pointer in turn, each with its own process.
  static void SetUpTestSuite() { app = new App(); }
  static void TearDownTestSuite() { delete app; }
  void SetUp() override {
    ASSERT_TRUE(app->started()) << app->log();
    dl = app->downloadDir();
    resetDownloads(dl);
  }
  static App* app;
  std::string dl;
};
App* Files::app = nullptr;

TEST_F(Files, ListSizesOrderAndWhatCounts) {
  // Sizes are chosen for the rounding to two decimals: 1,572,864 / 1,048,576 is exactly 1.5,
  // 10,000 bytes are about 0.0095 MB and give 0.01, and 5,000 bytes are about 0.0048 MB and give
  // 0.
  sized(dl + "/big.bin", 1'572'864);
  sized(dl + "/small.bin", 5'000);
  sized(dl + "/ten.bin", 10'000);
  writeFile(dl + "/.DS_Store", "x");
  writeFile(dl + "/.gitkeep", "");
  writeFile(dl + "/sub/clip.mp4", "in a sub-folder");
  writeFile(dl + "/.tmp/123/part.mp4", "work");
  // Ages an hour apart make the order certain although the times hold whole seconds. The newest
  // comes first: big, ten, small, .DS_Store.
  setAge(dl + "/big.bin", hours(1));
  setAge(dl + "/small.bin", hours(3));
  setAge(dl + "/ten.bin", hours(2));
  setAge(dl + "/.DS_Store", hours(4));

  auto r = app->request("GET", "/api/files");
  ASSERT_EQ(r.status, 200);
  auto doc = parsed(r);
  ASSERT_TRUE(doc["files"].is_array()) << r.body;
  const struct {
    const char* name;
    double sizeMB;
  } want[] = {{"big.bin", 1.5}, {"ten.bin", 0.01}, {"small.bin", 0}, {".DS_Store", 0}};
  // The equal count shows that ".gitkeep", the sub-folder and the work in ".tmp" are left out,
  // while another hidden file such as ".DS_Store" is listed.
  ASSERT_EQ(doc["files"].size(), std::size(want)) << r.body;
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& f = doc["files"][i];
    EXPECT_EQ(f["name"], want[i].name) << i;
    EXPECT_EQ(f["size_mb"].get<double>(), want[i].sizeMB) << i;
    EXPECT_EQ(f["modified"], localText(dl + "/" + want[i].name)) << i;
    EXPECT_FALSE(f.contains("dir"));
  }
  // Members in record order; whole sizes without a fraction.
  EXPECT_NE(r.body.find("{\"name\":\"big.bin\",\"size_mb\":1.5,\"modified\":\""),
            std::string::npos);
  // Only the raw text can show this: once parsed, 0 and 0.0 compare equal.
  EXPECT_NE(r.body.find("\"size_mb\":0,"), std::string::npos) << r.body;
}

TEST_F(Files, EmptyAndUnreadableFolder) {
  auto r = app->request("GET", "/api/files");
  EXPECT_EQ(r.body, "{\"files\":[]}\n");

  // A downloads folder that cannot be read lists as null and deletes nothing.
  fs::remove_all(dl);
  // A plain file in the folder's place makes reading fail for root too, which taking away
  // permissions would not.
  writeFile(dl, "not a folder");
  r = app->request("GET", "/api/files");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"files\":null}\n");
  r = app->request("DELETE", "/api/files");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"deleted\":0}\n");
  // Puts the folder back for the tests that share this application: resetDownloads lists it first
  // and would throw on a plain file.
  fs::remove(dl);
  fs::create_directories(dl);
}

TEST_F(Files, OtherMethodsAreRefused) {
  // Method names are case-sensitive in HTTP, so "get" is another method than GET. An answer to
  // HEAD carries no body, hence the exception below.
  for (const char* method : {"POST", "PUT", "HEAD", "get"}) {
    auto r = app->request(method, "/api/files");
    EXPECT_EQ(r.status, 405) << method;
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, "Method not allowed\n") << method;
    }
  }
}

TEST_F(Files, DeleteRemovesExactlyTheListedFiles) {
  for (const char* n : {"notes.txt", "b.mp3", ".hidden"}) writeFile(dl + "/" + n, n);
  writeFile(dl + "/.gitkeep", "");
  writeFile(dl + "/.tmp/4242424242/part.mp4", "left over");
  writeFile(dl + "/Documents/taxes/2025.txt", "taxes");
  writeFile(dl + "/Photos/a.jpg", "photo");
  writeFile(dl + "/.config/app.ini", "hidden folder");
  writeFile(dl + "/cookies/default.txt", "secret");
  fs::create_symlink(dl + "/Photos", dl + "/photos-link");  // a link is a file: only it goes

  // The listing is taken first, so the deletion is measured against what a user would have seen:
  // four names, and therefore a count of 4.
  const auto before = parsed(app->request("GET", "/api/files"));
  std::set<std::string> listed;
  for (const auto& f : before["files"]) listed.insert(f["name"]);
  EXPECT_EQ(listed, (std::set<std::string>{"notes.txt", "b.mp3", ".hidden", "photos-link"}));

  auto r = app->request("DELETE", "/api/files");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"deleted\":" + std::to_string(listed.size()) + "}\n");
  // Folders stay, hidden or not. "photos-link" is gone while Photos/a.jpg is still there, so the
  // link was removed and not followed.
  EXPECT_EQ(namesIn(dl), (std::set<std::string>{".gitkeep", ".tmp", "cookies", "Documents",
                                                "Photos", ".config"}));
  // The folder of a job that is not running is cleared along with the files, but does not add to
  // the reported count.
  EXPECT_TRUE(namesIn(dl + "/.tmp").empty());
  EXPECT_EQ(readFile(dl + "/Documents/taxes/2025.txt"), "taxes");
  EXPECT_EQ(readFile(dl + "/Photos/a.jpg"), "photo");
  EXPECT_EQ(readFile(dl + "/.config/app.ini"), "hidden folder");
  EXPECT_EQ(readFile(dl + "/cookies/default.txt"), "secret");
  EXPECT_EQ(app->request("GET", "/api/files").body, "{\"files\":[]}\n");
}

// Jobs run with the fake tools: "hang" keeps its yt-dlp running, "ok" places a file.
class FilesWithJobs : public ::testing::Test {
 protected:
  // Each test gets its own application. The PATH given here replaces the one the harness builds,
  // so "api-tools" is searched before the common "bin" folder.
  void SetUp() override {
    const std::string fx = qtest::fixturesDir();
    app = std::make_unique<App>(std::map<std::string, std::string>{
        {"PATH", fx + "/api-tools:" + fx + "/bin:/usr/bin:/bin"}});
    ASSERT_TRUE(app->started()) << app->log();
  }
  // Cancels while the application still runs. Its destructor ends it with SIGKILL, which leaves it
  // no chance to stop a "hang" tool itself.
  void TearDown() override {
    for (const auto& id : started) app->request("POST", "/api/jobs/" + id + "/cancel");
  }

  // Starts a download and remembers its id for TearDown. Without a job id in the answer it returns
  // "", and the EXPECT above reports a refused request without ending the test.
  std::string post(const std::string& url) {
    auto r = app->request("POST", "/api/download", {{"Content-Type", "application/json"}},
                          nlohmann::json{{"url", url}, {"mode", "best"}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    std::string id =
        doc.is_object() && doc["job_id"].is_string() ? doc["job_id"].get<std::string>() : "";
    started.push_back(id);
    return id;
  }

  // The job's status once it is `want`, or the last one seen when time runs out.
  std::string waitStatus(const std::string& id, const std::string& want) {
    // Polls up to 200 times with 50 ms between, about ten seconds plus the requests. A status that
    // comes and goes between two polls can be missed, so wait for one that lasts.
    std::string seen;
    for (int i = 0; i < 200 && seen != want; ++i) {
      auto doc = nlohmann::json::parse(app->request("GET", "/api/jobs").body, nullptr, false);
      for (const auto& j : doc["jobs"]) {
        if (j["id"] == id) seen = j["status"].get<std::string>();
      }
      if (seen != want) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seen;
  }

  std::unique_ptr<App> app;
  std::vector<std::string> started;
};

TEST_F(FilesWithJobs, RunningJobsKeepTheirWorkingFolders) {
  const std::string tmp = app->downloadDir() + "/.tmp";
  const std::string running = post("http://127.0.0.1:9/hang/Running");
  // The second job may start only once this one is at work, otherwise there would be no working
  // folder for the retention pass to spare.
  ASSERT_EQ(waitStatus(running, "downloading"), "downloading");
  ASSERT_TRUE(fs::is_directory(tmp + "/" + running));

  // A job that ends "done" runs a retention pass while the other one still works.
  const std::string finished = post("http://127.0.0.1:9/ok/Finished");
  ASSERT_EQ(waitStatus(finished, "done"), "done") << app->log();
  EXPECT_TRUE(fs::exists(app->downloadDir() + "/Finished.mp4"));
  // The finished job's own folder must be gone as soon as its status reads "done", since nothing
  // waits in between.
  EXPECT_EQ(namesIn(tmp), std::set<std::string>{running});

  // Deleting every file spares it too, and drops only the finished job.
  auto r = app->request("DELETE", "/api/files");
  // Only Finished.mp4 counts; the running job's folder is neither removed nor counted.
  EXPECT_EQ(r.body, "{\"deleted\":1}\n");
  EXPECT_EQ(namesIn(tmp), std::set<std::string>{running});
  auto jobs = nlohmann::json::parse(app->request("GET", "/api/jobs").body, nullptr, false);
  ASSERT_EQ(jobs["jobs"].size(), 1u);
  EXPECT_EQ(jobs["jobs"][0]["id"], running);
}

// ---- serving ----

class DownloadAndMedia : public Files {};

TEST_F(DownloadAndMedia, AttachmentWithQuotedName) {
  writeFile(dl + "/a b.mp4", "0123456789");
  writeFile(dl + "/say \"hi\".mp3", "mp3");
  writeFile(dl + "/sub/clip.mp4", "nested");
  // The targets are percent-encoded, the expected names decoded. A quote inside the name is
  // escaped with a backslash, and a file in a sub-folder is offered under its last component only.
  const struct {
    const char *target, *disposition, *body;
  } cases[] = {
      {"/downloads/a%20b.mp4", "attachment; filename=\"a b.mp4\"", "0123456789"},
      {"/downloads/say%20%22hi%22.mp3", "attachment; filename=\"say \\\"hi\\\".mp3\"", "mp3"},
      {"/downloads/sub/clip.mp4", "attachment; filename=\"clip.mp4\"", "nested"},
  };
  for (const auto& c : cases) {
    auto r = app->request("GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("content-disposition"), c.disposition) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // Any method is served.
  EXPECT_EQ(app->request("POST", "/downloads/a%20b.mp4").status, 200);
}

TEST_F(DownloadAndMedia, MediaTypes) {
  const std::string bytes = "not really media";
  // The table of types may not know ".mkv". The expectation then falls back to the type sniffed
  // from the same bytes that are served. The string must outlive `cases`, which keeps a pointer
  // into it.
  std::string mkvType(quorvel::net::contentTypeForName("talk.mkv"));
  if (mkvType.empty()) mkvType = quorvel::net::sniffContentType(bytes);
  const struct {
    const char *name, *type;
  } cases[] = {
      {"Clip.MP4", "video/mp4"},     {"song.mp3", "audio/mpeg"},    {"loop.WebM", "video/webm"},
      {"sub/deep.mp4", "video/mp4"}, {"talk.mkv", mkvType.c_str()},
  };
  // The content is the same for each file, so the differing types come from the names, with "MP4"
  // and "WebM" showing that case does not matter.
  for (const auto& c : cases) {
    writeFile(dl + "/" + c.name, bytes);
    auto r = app->request("GET", std::string("/media/") + c.name);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.header("content-type"), c.type) << c.name;
    // Unlike "/downloads/", this path sends no disposition, so a browser may play the file in
    // place.
    EXPECT_EQ(r.header("content-disposition"), "") << c.name;
  }
}

TEST_F(DownloadAndMedia, RangesAndConditionalRequests) {
  writeFile(dl + "/clip.mp4", "0123456789");
  for (const char* prefix : {"/downloads/", "/media/"}) {
    SCOPED_TRACE(prefix);
    const std::string target = std::string(prefix) + "clip.mp4";
    auto whole = app->request("GET", target);
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("accept-ranges"), "bytes");
    // Sent back unchanged below, so the test depends on neither the clock nor the date's format.
    const std::string lastModified = whole.header("last-modified");
    ASSERT_FALSE(lastModified.empty());

    // Both ends are inclusive: bytes 2 to 5 of the ten are the four characters "2345".
    auto part = app->request("GET", target, {{"Range", "bytes=2-5"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("content-range"), "bytes 2-5/10");
    EXPECT_EQ(part.body, "2345");

    auto unchanged = app->request("GET", target, {{"If-Modified-Since", lastModified}});
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.body, "");

    // The If-Range date differs from the file's, so the client's part belongs to another state of
    // the file. The range is then ignored and the whole file comes with 200, instead of one byte
    // with 206.
    auto stale = app->request(
        "GET", target, {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body, "0123456789");
  }
}

TEST_F(DownloadAndMedia, NamesThatAreNotServed) {
  const std::string home = app->home();
  // This file lies right beside the downloads folder, where "../settings.json" would lead.
  writeFile(home + "/Downloads/settings.json", "outside");
  writeFile(home + "/secret.txt", "outside");
  // A plain file name that merely begins with two dots; it is refused as well.
  writeFile(dl + "/..notes.mp4", "dot dot");
  writeFile(dl + "/cookies/default.txt", "session cookies");
  writeFile(dl + "/.tmp/1234567890/part.mp4", "work");
  writeFile(dl + "/sub/clip.mp4", "nested");
  // The first two links lead out of the folder. The next three stay inside it but end in "cookies"
  // or ".tmp", so looking at the requested name alone is not enough: the target decides.
  fs::create_symlink(home + "/secret.txt", dl + "/leak.txt");
  fs::create_symlink(home, dl + "/home-link");
  fs::create_symlink(dl + "/cookies", dl + "/jar");
  fs::create_symlink(dl + "/cookies/default.txt", dl + "/cookies.mp4");
  fs::create_symlink(dl + "/.tmp/1234567890/part.mp4", dl + "/work.mp4");
  // These two lead to ordinary files of the folder and must go on working.
  fs::create_symlink(dl + "/sub/clip.mp4", dl + "/inside.mp4");
  fs::create_symlink(dl + "/sub", dl + "/sub-link");

  for (const char* prefix : {"/downloads/", "/media/"}) {
    for (const char* name : {"", "..notes.mp4", "missing.mp4", "cookies/default.txt",
                             ".tmp/1234567890/part.mp4", "leak.txt", "home-link/secret.txt",
                             "jar/default.txt", "cookies.mp4", "work.mp4", "sub", "sub/"}) {
      const std::string target = std::string(prefix) + name;
      // The request writes the target as it stands, so the names reach the server uncleaned.
      auto r = app->request("GET", target);
      EXPECT_EQ(r.status, 404) << target;
      // Missing files, folders and refused names get the same answer, so it does not tell whether
      // the file exists.
      EXPECT_EQ(r.body, "404 page not found\n") << target;
    }
    // Names that leave the folder never reach the file: the router sends them to the
    // cleaned path, which is no file of the downloads folder.
    for (const char* name : {"../settings.json", "a/../../x", "..%2Fsettings.json"}) {
      const std::string target = std::string(prefix) + name;
      auto r = app->request("GET", target);
      EXPECT_NE(r.status, 200) << target;
      EXPECT_EQ(r.body.find("outside"), std::string::npos) << target;
    }
    // Links that stay inside the downloads folder still work.
    for (const char* name : {"inside.mp4", "sub-link/clip.mp4", "sub/clip.mp4"}) {
      auto r = app->request("GET", std::string(prefix) + name);
      EXPECT_EQ(r.status, 200) << prefix << name;
      EXPECT_EQ(r.body, "nested") << prefix << name;
    }
  }
}

// ---- the storage check before a job ----

TEST(DownloadCapacity, RefusedAtTheLimitWith507) {
  // Declared before the application, so it is destroyed after it and the folder is not removed
  // under a running process.
  TempDir dir;
  const std::string dl = dir.path + "/dl";
  App app({{"DOWNLOAD_DIR", dl}, {"MAX_DOWNLOAD_SIZE_MB", "100"}});
  ASSERT_TRUE(app.started()) << app.log();
  const std::string body = R"({"url":"http://127.0.0.1:9/hang/Clip","mode":"best"})";

  // 100 x 1,048,576 bytes, exactly the limit: reaching it is enough for a refusal. The file is
  // made after the start, so the check has to measure the folder at the time of the request.
  sized(dl + "/full.bin", 104'857'600);
  auto r = app.request("POST", "/api/download", {{"Content-Type", "application/json"}}, body);
  ASSERT_EQ(r.status, 507) << r.body;
  EXPECT_EQ(parsed(r)["error"],
            "The download storage limit (100 MB) has been reached. Delete some files from "
            "Downloaded files and try again.");
  EXPECT_TRUE(namesIn(dl + "/.tmp").empty());  // no job, no working folder

  auto jobs = app.request("GET", "/api/jobs");
  EXPECT_EQ(parsed(jobs)["jobs"].size(), 0u) << jobs.body;
}

// ---- start-up ----

TEST(RetentionAtStartup, AgeThenCountAndTheTemporaryFolder) {
  TempDir dir;
  const std::string dl = dir.path + "/dl";
  // The files are laid out before the application exists, because the pass under test runs while
  // it starts. The limit of 24 hours removes h30; three files are left, so the limit of two files
  // removes the oldest of them, h5.
  for (auto [name, age] : {std::pair{"h30.mp4", 30}, {"h5.mp4", 5}, {"h4.mp4", 4}, {"h3.mp4", 3}}) {
    writeFile(dl + "/" + name, name);
    setAge(dl + "/" + name, hours(age));
  }
  writeFile(dl + "/.gitkeep", "");
  // Older than the age limit, yet it stays and takes no place among the two files allowed.
  setAge(dl + "/.gitkeep", hours(100));
  // Goes although it is new: no job of this run owns it. It is not part of the count in the log
  // line.
  writeFile(dl + "/.tmp/9999999999/part.mp4", "from an earlier run");

  App app({{"DOWNLOAD_DIR", dl}, {"MAX_DOWNLOAD_AGE_HOURS", "24"}, {"MAX_DOWNLOAD_FILES", "2"}});
  ASSERT_TRUE(app.started()) << app.log();
  // Looked up without waiting, so the pass must have finished before the application gives its
  // first answer.
  EXPECT_NE(app.log().find("Retention cleanup removed 2 old download(s)\n"), std::string::npos)
      << app.log();
  // The test made no "cookies" folder; the application creates it.
  EXPECT_EQ(namesIn(dl),
            (std::set<std::string>{".gitkeep", ".tmp", "cookies", "h3.mp4", "h4.mp4"}));
  EXPECT_TRUE(namesIn(dl + "/.tmp").empty());
}

TEST(RetentionAtStartup, NothingRemovedNoLine) {
  TempDir dir;
  const std::string dl = dir.path + "/dl";
  writeFile(dl + "/keep.mp4", "x");
  setAge(dl + "/keep.mp4", hours(1000));
  // No limit is set here, and the harness drops the MAX_ variables of the outer run, so the
  // defaults apply and even a file 1000 hours old stays.
  App app({{"DOWNLOAD_DIR", dl}});
  ASSERT_TRUE(app.started()) << app.log();
  EXPECT_EQ(app.log().find("Retention cleanup"), std::string::npos) << app.log();
  EXPECT_TRUE(fs::exists(dl + "/keep.mp4"));
}

}  // namespace
