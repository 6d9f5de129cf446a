// One running instance per user: a later start in the same home folder hands over to the
// running one and changes nothing; QUORVEL_INSTANCE runs separate, named instances.
// These starts have no display, so the hand-over is xdg-open with the running address
// (the stand-in in fixtures/bin records it in the home folder's xdg-open.log).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>

#include "api/harness.h"

using qtest::App;
using qtest::TempDir;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Env = std::map<std::string, std::string>;

bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string baseOf(const App& app) { return "http://" + app.host(); }
std::string lockFile(const std::string& home) { return home + "/.cache/Quorvel/instance.lock"; }
std::string xdgOpened(const App& app) { return qtest::readFile(app.home() + "/xdg-open.log"); }

// Every entry under `root` with its kind, size and modification time; the logs the
// tests themselves collect (top-level *.log) are left out.
using Tree = std::map<std::string, std::tuple<int, std::uintmax_t, fs::file_time_type>>;
Tree treeOf(const std::string& root) {
  Tree t;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.parent_path() == root && p.extension() == ".log") continue;
    const bool dir = it->is_directory(ec);
    t[p.string()] = {dir ? 1 : 0, dir ? 0 : it->file_size(ec), it->last_write_time(ec)};
  }
  return t;
}

// The tree once the running instance has stopped changing it by itself (its job history
// is written a moment after each change of a job, and read in the background at start).
Tree settledTreeOf(const std::string& root) {
  Tree t = treeOf(root);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Tree again = treeOf(root);
    if (again == t) break;
    t = std::move(again);
  }
  return t;
}

// A later start that hands over: it ends by itself with status 0, with the line naming
// the running address and without a server of its own.
void expectHandedOver(App& later, const std::string& base) {
  const auto status = later.waitForExit(std::chrono::seconds(15));
  ASSERT_TRUE(status.has_value()) << "the later start still runs\n" << later.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << later.log();
  EXPECT_FALSE(later.started());
  EXPECT_NE(later.log().find(" Quorvel is already running at " + base + "\n"), std::string::npos)
      << later.log();
  EXPECT_EQ(later.log().find("HTTP server listening"), std::string::npos) << later.log();
}

// The stand-in tools on PATH, with a folder of markers for the "stepped" yt-dlp.
std::map<std::string, std::string> toolsEnv(const TempDir& scratch) {
  const std::string fx = qtest::fixturesDir();
  return {{"PATH", fx + "/api-tools:" + fx + "/bin:/usr/bin:/bin"},
          {"QUORVEL_FAKE_STATE", scratch.path}};
}

json jobOf(const App& app, const std::string& id) {
  auto doc = json::parse(app.request("GET", "/api/jobs").body, nullptr, false);
  if (!doc.is_object() || !doc["jobs"].is_array()) return nullptr;
  for (const auto& j : doc["jobs"]) {
    if (j["id"] == id) return j;
  }
  return nullptr;
}

TEST(Instance, SecondStartHandsOverAndLeavesTheRunningJobAlone) {
  TempDir scratch;
  App first(toolsEnv(scratch));
  ASSERT_TRUE(first.started()) << first.log();
  const std::string base = baseOf(first);
  EXPECT_EQ(qtest::readFile(lockFile(first.home())), base + "\n");
  // Without a display the first opened its own address in the browser.
  ASSERT_TRUE(eventually([&] { return xdgOpened(first) == base + "\n"; })) << xdgOpened(first);

  // A download held half-way, with a file in its working folder.
  auto r =
      first.request("POST", "/api/download", {}, R"({"url":"http://127.0.0.1:9/stepped/kept"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = json::parse(r.body)["job_id"];
  ASSERT_TRUE(eventually([&] { return jobOf(first, id)["status"] == "downloading"; }))
      << jobOf(first, id).dump();
  const std::string part = first.downloadDir() + "/.tmp/" + id + "/kept.part";
  qtest::writeFile(part, "half a download");
  const Tree before = settledTreeOf(first.home());

  App second(first, {});
  expectHandedOver(second, base);
  EXPECT_TRUE(eventually([&] { return xdgOpened(first) == base + "\n" + base + "\n"; }))
      << xdgOpened(first);
  EXPECT_EQ(treeOf(first.home()), before);
  EXPECT_EQ(qtest::readFile(part), "half a download");

  // The first serves on, and its job finishes.
  EXPECT_EQ(first.request("GET", "/healthz").status, 200);
  qtest::writeFile(scratch.path + "/kept.step1", "");
  qtest::writeFile(scratch.path + "/kept.step2", "");
  ASSERT_TRUE(eventually([&] { return jobOf(first, id)["status"] == "done"; }))
      << jobOf(first, id).dump() << "\n"
      << first.log();
  EXPECT_TRUE(fs::exists(first.downloadDir() + "/kept.mp4"));
}

TEST(Instance, KilledInstanceNeverBlocksAStart) {
  App first;
  ASSERT_TRUE(first.started()) << first.log();
  first.kill();
  // Its address stays in the file; the next start takes over all the same.
  ASSERT_EQ(qtest::readFile(lockFile(first.home())), baseOf(first) + "\n");

  App again(first, {});
  ASSERT_TRUE(again.started()) << again.log();
  EXPECT_EQ(qtest::readFile(lockFile(again.home())), baseOf(again) + "\n");
  App third(again, {});
  expectHandedOver(third, baseOf(again));
}

// A port with nothing listening on it.
unsigned short deadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The lock is held here, as by an instance that is still starting: a start waits a few
// seconds for an address that answers, and hands over only to that.
TEST(Instance, StartWaitsForTheAddressOfAStartingInstance) {
  // A serving instance of another name lends its address.
  App lender(Env{{"QUORVEL_INSTANCE", "lender"}});
  ASSERT_TRUE(lender.started()) << lender.log();
  const std::string lock = lockFile(lender.home());
  fs::create_directories(fs::path(lock).parent_path());
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto put = [&](const std::string& text) {
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  };

  struct Case {
    std::string name;
    std::string content;  // in the file at the start
  } const giveUp[] = {
      {"no address yet", ""},
      {"the address a killed holder left", "http://127.0.0.1:" + std::to_string(deadPort()) + "\n"},
      {"half an address", "http://127.0.0.1:" + std::to_string(lender.port())},
  };
  for (const Case& c : giveUp) {
    SCOPED_TRACE(c.name);
    put(c.content);
    const Tree before = settledTreeOf(lender.home());
    App later(lender, {}, {"QUORVEL_INSTANCE"});
    const auto status = later.waitForExit(std::chrono::seconds(15));
    ASSERT_TRUE(status.has_value()) << later.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << later.log();
    EXPECT_NE(later.log().find(" Quorvel is already running and still starting"), std::string::npos)
        << later.log();
    EXPECT_EQ(later.log().find("HTTP server listening"), std::string::npos) << later.log();
    EXPECT_EQ(treeOf(lender.home()), before);
    EXPECT_EQ(qtest::readFile(lock), c.content);
  }
  // Only the lender's own start opened the browser.
  EXPECT_EQ(xdgOpened(lender), baseOf(lender) + "\n");

  // The address arrives a moment after the start (which would have given up at once
  // had it not waited).
  put("");
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const std::string line = baseOf(lender) + "\n";
    (void)!::pwrite(fd, line.data(), line.size(), 0);
  });
  App later(lender, {}, {"QUORVEL_INSTANCE"});
  writer.join();
  expectHandedOver(later, baseOf(lender));
  // The opener may still be writing when the later start has ended.
  const std::string twice = baseOf(lender) + "\n" + baseOf(lender) + "\n";
  EXPECT_TRUE(eventually([&] { return xdgOpened(lender) == twice; })) << xdgOpened(lender);
  ::close(fd);
}

std::string folderOf(const App& app) {
  auto doc = json::parse(app.request("GET", "/api/settings").body, nullptr, false);
  return doc.is_object() ? doc.value("download_dir", "") : "";
}

TEST(Instance, NamedInstancesRunSideBySide) {
  App alpha(Env{{"QUORVEL_INSTANCE", "alpha"}});
  ASSERT_TRUE(alpha.started()) << alpha.log();
  App beta(alpha, Env{{"QUORVEL_INSTANCE", "beta_2"}});
  ASSERT_TRUE(beta.started()) << beta.log();
  App plain(alpha, {}, {"QUORVEL_INSTANCE"});
  ASSERT_TRUE(plain.started()) << plain.log();

  // Each has a downloads folder, a lock and a settings file of its own.
  const std::string home = alpha.home(), cache = home + "/.cache/Quorvel";
  EXPECT_EQ(folderOf(alpha), home + "/Downloads/Quorvel-alpha");
  EXPECT_EQ(folderOf(beta), home + "/Downloads/Quorvel-beta_2");
  EXPECT_EQ(folderOf(plain), home + "/Downloads/Quorvel");
  EXPECT_EQ(qtest::readFile(cache + "/instances/alpha/instance.lock"), baseOf(alpha) + "\n");
  EXPECT_EQ(qtest::readFile(cache + "/instances/beta_2/instance.lock"), baseOf(beta) + "\n");
  EXPECT_EQ(qtest::readFile(cache + "/instance.lock"), baseOf(plain) + "\n");
  const std::string chosen = home + "/alpha files";
  auto r = alpha.request("POST", "/api/settings", {}, json{{"download_dir", chosen}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(qtest::readFile(cache + "/instances/alpha/settings.json"))["download_dir"],
            chosen);
  EXPECT_FALSE(fs::exists(cache + "/settings.json"));
  EXPECT_EQ(folderOf(plain), home + "/Downloads/Quorvel");

  // A second start of a named instance hands over to that one.
  App alphaAgain(plain, Env{{"QUORVEL_INSTANCE", "alpha"}});
  expectHandedOver(alphaAgain, baseOf(alpha));
}

TEST(Instance, InvalidInstanceNameRefusesToStart) {
  for (const std::string& name :
       {std::string("../up"), std::string("a/b"), std::string("two words"), std::string("ünï"),
        std::string(65, 'a')}) {
    SCOPED_TRACE(name);
    App app(Env{{"QUORVEL_INSTANCE", name}});
    const auto status = app.waitForExit();
    ASSERT_TRUE(status.has_value()) << app.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << app.log();
    EXPECT_NE(app.log().find(" invalid QUORVEL_INSTANCE \""), std::string::npos) << app.log();
    EXPECT_FALSE(fs::exists(app.home() + "/.cache")) << app.log();
    EXPECT_FALSE(fs::exists(app.home() + "/Downloads")) << app.log();
  }
  // 64 characters are fine.
  App longest(Env{{"QUORVEL_INSTANCE", std::string(64, 'z')}});
  EXPECT_TRUE(longest.started()) << longest.log();
}

// A start that must not run: it ends by itself with status 1 and the one line that starts
// with `line`, before any server, and leaves the temporary folder's `leftover` alone.
void expectRefused(App& later, const std::string& line, const std::string& leftover) {
  const auto status = later.waitForExit(std::chrono::seconds(15));
  ASSERT_TRUE(status.has_value()) << "the later start still runs\n" << later.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << "\n" << later.log();
  EXPECT_NE(later.log().find(" " + line), std::string::npos) << later.log();
  EXPECT_EQ(later.log().find("HTTP server listening"), std::string::npos) << later.log();
  EXPECT_EQ(later.log().find("without the one-instance lock"), std::string::npos) << later.log();
  EXPECT_EQ(qtest::readFile(leftover), "half a download");
}

// A file a running job left in the temporary folder, which only the holder of the lock
// may clear.
std::string leaveWork(const App& app) {
  const std::string part = app.downloadDir() + "/.tmp/4711/kept.part";
  fs::create_directories(fs::path(part).parent_path());
  qtest::writeFile(part, "half a download");
  return part;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(Instance, ALockPathThatIsNoFileRefusesTheStart) {
  App first;
  ASSERT_TRUE(first.started()) << first.log();
  first.kill();
  const std::string home = first.home(), lock = lockFile(home);
  const std::string target = home + "/precious.txt", nowhere = home + "/nowhere";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string kind;
  } const cases[] = {
      {"a link to a file",
       [&] {
         qtest::writeFile(target, "precious\n");
         fs::create_symlink(target, lock);
       },
       "a symbolic link"},
      {"a link to nothing", [&] { fs::create_symlink(nowhere, lock); }, "a symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }, "a FIFO"},
      {"a folder", [&] { fs::create_directory(lock); }, "a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lock);
    c.make();
    const std::string leftover = leaveWork(first);
    App later(first, {});
    expectRefused(later,
                  "cannot take the one-instance lock: " + quoted(lock) + " is " + c.kind +
                      ", not a lock file; remove it",
                  leftover);
    // A link is never followed: its target keeps its text, and nothing is made for it.
    if (fs::exists(target)) {
      EXPECT_EQ(qtest::readFile(target), "precious\n");
    }
    EXPECT_FALSE(fs::exists(nowhere));
  }
}

// `chattr +i` on a path for as long as the guard lives: a file or folder that even root
// cannot write, as a lock file left by a run as another user is for the user.
struct Immutable {
  std::string path;
  bool made = false;
  explicit Immutable(std::string p) : path(std::move(p)) {
    made = std::system(("chattr +i '" + path + "' 2>/dev/null").c_str()) == 0;
  }
  ~Immutable() {
    if (made) (void)!std::system(("chattr -i '" + path + "'").c_str());
  }
};

TEST(Instance, ALockFileThatCannotBeWrittenIsLockedAllTheSame) {
  App first;
  ASSERT_TRUE(first.started()) << first.log();
  first.kill();
  const std::string lock = lockFile(first.home());
  ASSERT_TRUE(fs::exists(lock));
  Immutable frozen(lock);
  if (!frozen.made) GTEST_SKIP() << "chattr +i is not possible here";

  App one(first, {});
  ASSERT_TRUE(one.started()) << one.log();
  EXPECT_NE(one.log().find(" Warning: " + lock + " cannot be written by this user"),
            std::string::npos)
      << one.log();
  const std::string leftover = leaveWork(one);
  // A later start finds the lock held, and the running address beside it.
  App two(one, {});
  expectHandedOver(two, baseOf(one));
  EXPECT_EQ(qtest::readFile(leftover), "half a download");
  EXPECT_EQ(one.request("GET", "/healthz").status, 200);
}

TEST(Instance, NoLockAtAllRefusesTheStart) {
  App first;
  ASSERT_TRUE(first.started()) << first.log();
  first.kill();
  const std::string lock = lockFile(first.home());
  const std::string folder = fs::path(lock).parent_path();
  fs::remove(lock);
  const std::string leftover = leaveWork(first);
  Immutable frozen(folder);
  if (!frozen.made) GTEST_SKIP() << "chattr +i is not possible here";

  App later(first, {});
  expectRefused(later,
                "cannot take the one-instance lock in " + quoted(folder) +
                    " (operation not permitted); make that folder yours",
                leftover);
  EXPECT_FALSE(fs::exists(lock));
}

// Without a window (the browser fallback) the raise request finds none.
TEST(Instance, WindowRaiseRouteWithoutAWindow) {
  App app;
  ASSERT_TRUE(app.started()) << app.log();
  auto r = app.request("POST", "/api/window/raise", {}, R"({"startup_id":"x_TIME1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"raised\":false}\n");
  EXPECT_EQ(app.request("POST", "/api/window/raise").body, "{\"raised\":false}\n");
  EXPECT_EQ(app.request("GET", "/api/window/raise").status, 405);
  EXPECT_EQ(app.request("POST", "/api/window/raise", {{"Origin", "http://evil.test"}}).status, 403);
}

}  // namespace
