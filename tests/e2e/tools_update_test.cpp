// Tool updates against a local release server: a real yt-dlp built at test time as a
// zipimport release with a newer version, its SHA2-256SUMS signed with a key made at test
// time (QUORVEL_YTDLP_SIGNING_KEY points at its public half), and a stand-in Deno
// archive, and releases that must be refused for causes of their own
// (fixtures/releases/make_special.py, wrong or missing signatures). The server
// (fixtures/releases/serve.py) can redirect, cut a download short or stop sending, and logs every
// request.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/harness.h"
#include "e2e/e2e_util.h"
#include "e2e/loopback.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using e2e::eventually;
using qtest::App;
using qtest::TempDir;

const char kDenoScript[] =
    "#!/bin/sh\n"
    "echo 'deno 2.5.4 (stable, release, x86_64-unknown-linux-gnu)'\n";

class ToolUpdates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = new TempDir;
    const std::string make = qtest::fixturesDir() + "/releases/make_ytdlp.sh";
    const std::string r = root->path;
    // The releases' signing key, and another one.
    for (const char* home : {"gnupg", "gnupg-other"}) {
      fs::create_directories(r + "/" + home);
      fs::permissions(r + "/" + home, fs::perms::owner_all);
      ASSERT_EQ(shell("GNUPGHOME='" + r + "/" + home +
                      "' gpg --batch --quiet --passphrase '' --quick-gen-key 'Quorvel test "
                      "releases' ed25519 sign never 2>/dev/null"),
                0);
    }
    ASSERT_EQ(shell("GNUPGHOME='" + r + "/gnupg' gpg --batch --armor --export > '" + r +
                    "/signing-key.asc'"),
              0);
    ASSERT_EQ(e2e::runTool({make, r + "/good", "2026.12.01"}), 0);
    ASSERT_EQ(e2e::runTool({make, r + "/newer", "2026.12.02"}), 0);
    ASSERT_EQ(e2e::runTool({make, r + "/newest", "2026.12.03"}), 0);
    for (const char* kind : {"escape", "huge", "garbage", "fails", "sleeper"}) {
      ASSERT_EQ(
          e2e::runTool({qtest::fixturesDir() + "/releases/make_special.py", r + "/" + kind, kind}),
          0)
          << kind;
    }
    // The newer file, listed with another checksum.
    fs::create_directories(r + "/badsum");
    fs::copy_file(r + "/newer/yt-dlp", r + "/badsum/yt-dlp");
    qtest::writeFile(r + "/badsum/SHA2-256SUMS", std::string(64, 'a') + "  yt-dlp\n");
    // A list that names other files only, the Windows build with the file's very checksum.
    fs::create_directories(r + "/nosum");
    fs::copy_file(r + "/newer/yt-dlp", r + "/nosum/yt-dlp");
    ASSERT_EQ(shell("cd '" + r + "/nosum' && { echo " + std::string(64, 'b') +
                    "  yt-dlp_linux; sha256sum yt-dlp | sed 's/ yt-dlp$/ yt-dlp.exe/'; } > "
                    "SHA2-256SUMS"),
              0);
    // A correctly listed file that is no program.
    fs::create_directories(r + "/notprog");
    qtest::writeFile(r + "/notprog/yt-dlp", "this is not a program\n");
    ASSERT_EQ(shell("cd '" + r + "/notprog' && sha256sum yt-dlp > SHA2-256SUMS"), 0);
    for (const char* folder : {"good", "newer", "newest", "escape", "huge", "garbage", "fails",
                               "sleeper", "badsum", "nosum", "notprog"}) {
      ASSERT_EQ(sign("gnupg", r + "/" + folder), 0) << folder;
    }
    // The newer release signed with another key; without a signature; with the signature of
    // another release's list.
    for (const char* folder : {"othersig", "nosig", "swappedsig"}) {
      fs::create_directories(r + "/" + folder);
      for (const char* f : {"yt-dlp", "SHA2-256SUMS"})
        fs::copy_file(r + "/newer/" + f, r + "/" + folder + "/" + f);
    }
    ASSERT_EQ(sign("gnupg-other", r + "/othersig"), 0);
    fs::copy_file(r + "/good/SHA2-256SUMS.sig", r + "/swappedsig/SHA2-256SUMS.sig");
    // A release whose _update_spec pins this machine's Python to the tag 2026.12.01: the
    // newest at .../latest/download, the pinned one at .../download/2026.12.01.
    const std::string python = pythonVersion();
    ASSERT_FALSE(python.empty());
    for (const auto& [from, to] : {std::pair{"newest", "pinning/latest/download"},
                                   std::pair{"good", "pinning/download/2026.12.01"}}) {
      fs::create_directories(r + "/" + to);
      fs::copy_file(r + "/" + from + "/yt-dlp", r + "/" + to + "/yt-dlp");
    }
    std::string escaped = python;
    for (std::size_t i = 0; (i = escaped.find('.', i)) != std::string::npos; i += 2)
      escaped.replace(i, 1, "\\.");
    qtest::writeFile(r + "/pinning/latest/download/_update_spec",
                     "# This file is used for regulating self-update\n"
                     "lockV2 yt-dlp/yt-dlp 2020.01.01 zip Python 2\\.7\n"
                     "lockV2 yt-dlp/yt-dlp 2026.12.01 zip Python " +
                         escaped + "\\.\n");
    for (const char* to : {"pinning/latest/download", "pinning/download/2026.12.01"}) {
      ASSERT_EQ(shell("cd '" + r + "/" + to +
                      "' && sha256sum yt-dlp $(ls _update_spec 2>/dev/null) > SHA2-256SUMS"),
                0);
      ASSERT_EQ(sign("gnupg", r + "/" + to), 0) << to;
    }
    // Deno: an archive with a stand-in that prints a version, and its published checksum.
    fs::create_directories(r + "/deno");
    qtest::writeFile(r + "/deno-stage/deno", kDenoScript);
    ASSERT_EQ(
        shell("cd '" + r +
              "' && /usr/bin/python3 -c \"import zipfile; z = zipfile.ZipFile("
              "'deno/deno-x86_64-unknown-linux-gnu.zip', 'w'); z.write('deno-stage/deno', "
              "'deno'); z.close()\" && cd deno && sha256sum deno-x86_64-unknown-linux-gnu.zip "
              "> deno-x86_64-unknown-linux-gnu.zip.sha256sum"),
        0);
    // The same archive with its checksum in the form Get-FileHash writes on Windows.
    fs::create_directories(r + "/deno-win");
    fs::copy_file(r + "/deno/deno-x86_64-unknown-linux-gnu.zip",
                  r + "/deno-win/deno-x86_64-unknown-linux-gnu.zip");
    ASSERT_EQ(
        shell("cd '" + r +
              "/deno-win' && printf '\\r\\nAlgorithm : SHA256\\r\\nHash      : "
              "%s\\r\\nPath      : D:\\\\a\\\\deno\\\\deno-x86_64-unknown-linux-gnu.zip\\r\\n' "
              "$(sha256sum deno-x86_64-unknown-linux-gnu.zip | cut -c1-64 | tr a-f A-F) > "
              "deno-x86_64-unknown-linux-gnu.zip.sha256sum"),
        0);
    // A page with a short clip, for a real download by the managed copy.
    fs::create_directories(r + "/site");
    ASSERT_EQ(e2e::runTool({"ffmpeg",    "-v",
                            "error",     "-y",
                            "-f",        "lavfi",
                            "-i",        "testsrc=duration=1:size=160x120:rate=15",
                            "-f",        "lavfi",
                            "-i",        "sine=duration=1",
                            "-c:v",      "libx264",
                            "-preset",   "ultrafast",
                            "-pix_fmt",  "yuv420p",
                            "-c:a",      "aac",
                            "-shortest", r + "/site/clip.mp4"}),
              0);
    qtest::writeFile(r + "/site/page.html",
                     "<html><head><title>Managed Page</title></head><body><video "
                     "src=\"clip.mp4\"></video></body></html>");

    logPath = r + "/requests.log";
    serverPid = e2e::startLocalServer(
        [r](int p) {
          return std::vector<std::string>{"python3", qtest::fixturesDir() + "/releases/serve.py", r,
                                          std::to_string(p), logPath};
        },
        port);
    ASSERT_GT(serverPid, 0) << "no release server on 127.0.0.1";
  }

  static void TearDownTestSuite() {
    for (const char* home : {"gnupg", "gnupg-other"}) {
      shell("gpgconf --homedir '" + root->path + "/" + home + "' --kill gpg-agent 2>/dev/null");
    }
    if (serverPid > 0) {
      ::kill(serverPid, SIGTERM);
      ::waitpid(serverPid, nullptr, 0);
    }
    delete root;
  }

  void SetUp() override { ASSERT_GT(serverPid, 0); }

  static int shell(const std::string& cmd) { return e2e::runTool({"sh", "-c", cmd}); }

  // Signs the folder's SHA2-256SUMS with the key in `home` (below the suite's folder).
  static int sign(const std::string& home, const std::string& folder) {
    return shell("GNUPGHOME='" + root->path + "/" + home +
                 "' gpg --batch --yes --quiet --detach-sign -o '" + folder +
                 "/SHA2-256SUMS.sig' '" + folder + "/SHA2-256SUMS'");
  }

  // The Python the application finds (on its PATH, as env() sets it): "3.11".
  static std::string pythonVersion() {
    const std::string out = root->path + "/python-version";
    if (shell("PATH='" + env("")["PATH"] +
              "' python3 -c 'import sys; print(\"%d.%d\" % sys.version_info[:2])' > '" + out +
              "'") != 0)
      return "";
    std::string v = qtest::readFile(out);
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  static std::string base() { return "http://127.0.0.1:" + std::to_string(port); }

  // What /current/ serves from now on.
  static void use(const std::string& folder, const std::string& how) {
    ASSERT_EQ(
        shell("curl -sf '" + base() + "/_use?folder=" + folder + "&how=" + how + "' >/dev/null"),
        0);
  }

  static std::size_t requestsSoFar() {
    std::string log = fs::exists(logPath) ? qtest::readFile(logPath) : "";
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // The application with the real tools, pointed at the release server.
  static std::map<std::string, std::string> env(const std::string& home) {
    return {{"PATH", qtest::fixturesDir() + "/bin:/usr/local/bin:/usr/bin:/bin"},
            {"QUORVEL_YTDLP_RELEASES", base() + "/current"},
            {"QUORVEL_YTDLP_ASSET", "yt-dlp"},
            {"QUORVEL_DENO_RELEASES", base() + "/deno"},
            {"QUORVEL_YTDLP_SIGNING_KEY", root->path + "/signing-key.asc"},
            {"QUORVEL_TEST_YTDLP_LOG", home + "/ytdlp-args.log"}};
  }

  static json tools(const App& app) {
    return json::parse(app.request("GET", "/api/tools").body, nullptr, false);
  }

  static json tool(const json& doc, const std::string& name) {
    if (doc.is_object()) {
      for (const auto& t : doc["tools"]) {
        if (t["name"] == name) return t;
      }
    }
    return nullptr;
  }

  // Starts an update and waits for its end; the final update object.
  static json update(const App& app, std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto r = app.request("POST", "/api/tools/update");
    EXPECT_EQ(r.status, 202) << r.body;
    json u;
    eventually(
        [&] {
          u = tools(app)["update"];
          return u.is_object() && (u["status"] == "done" || u["status"] == "failed");
        },
        limit);
    return u;
  }

  // What updates left in the managed folder: hidden entries but the folder's lock.
  static std::vector<std::string> leftovers(const App& app) {
    std::vector<std::string> out;
    const std::string dir = app.home() + "/.cache/Quorvel/tools/managed";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      if (name.starts_with(".") && name != ".lock") out.push_back(name);
    }
    return out;
  }

  // The yt-dlp copies in a managed folder, by version ("2026.12.01": how many).
  static std::map<std::string, int> copies(const std::string& dir) {
    std::map<std::string, int> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      if (name.starts_with("yt-dlp-")) ++out[name.substr(7, 10)];
    }
    return out;
  }

  static inline TempDir* root = nullptr;
  static inline pid_t serverPid = 0;
  static inline int port = 0;
  static inline std::string logPath;
};

TEST_F(ToolUpdates, InstallsTheReleaseAndJobsRunIt) {
  use("good", "redirect");
  TempDir scratch;
  App app(env(scratch.path));
  ASSERT_TRUE(app.started()) << app.log();
  ASSERT_TRUE(eventually([&] { return tool(tools(app), "yt-dlp")["version"] == "2023.03.04"; },
                         std::chrono::seconds(30)))
      << tools(app).dump();
  EXPECT_EQ(tool(tools(app), "yt-dlp")["source"], "system");

  json u = update(app);
  ASSERT_EQ(u["status"], "done") << u.dump() << "\n" << app.log();
  EXPECT_EQ(u["progress"], 100);
  EXPECT_FALSE(u["checked_at"].is_null());
  const json doc = tools(app);
  const json y = tool(doc, "yt-dlp");
  EXPECT_EQ(y["source"], "managed") << doc.dump();
  EXPECT_EQ(y["version"], "2026.12.01");
  EXPECT_EQ(y["release_date"], "2026-12-01");
  EXPECT_TRUE(y["age_days"].is_number());
  const json d = tool(doc, "deno");
  EXPECT_EQ(d["source"], "managed") << doc.dump();
  EXPECT_EQ(d["version"], "2.5.4");
  EXPECT_TRUE(leftovers(app).empty());

  // A real download, run by the managed copy.
  const std::string pageURL = base() + "/site/page.html";
  auto r =
      app.request("POST", "/api/download", {}, json{{"url", pageURL}, {"mode", "best"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = json::parse(r.body)["job_id"];
  json job;
  ASSERT_TRUE(eventually(
      [&] {
        auto list = json::parse(app.request("GET", "/api/jobs").body, nullptr, false);
        for (const auto& j : list["jobs"]) {
          if (j["id"] == id) job = j;
        }
        return job.is_object() && (job["status"] == "done" || job["status"] == "error");
      },
      std::chrono::seconds(120)));
  ASSERT_EQ(job["status"], "done") << job.dump();
  const std::string runs = qtest::readFile(scratch.path + "/ytdlp-args.log");
  EXPECT_NE(runs.find(pageURL), std::string::npos) << runs;

  // A YouTube address names the managed Deno, as the new yt-dlp takes the option.
  app.request("GET", "/api/probe?url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3DaaaaaaaaaaA");
  const std::string probes = qtest::readFile(scratch.path + "/ytdlp-args.log");
  EXPECT_NE(
      probes.find("--js-runtimes deno:" + app.home() + "/.cache/Quorvel/tools/managed/deno-2.5.4-"),
      std::string::npos)
      << probes;

  // Nothing newer: three small requests (the list, its signature, _update_spec), nothing
  // installed again.
  const std::size_t before = requestsSoFar();
  u = update(app);
  EXPECT_EQ(u["status"], "done") << u.dump();
  EXPECT_EQ(requestsSoFar() - before, 3u);
  EXPECT_EQ(tool(tools(app), "yt-dlp")["version"], "2026.12.01");
}

TEST_F(ToolUpdates, EveryFailureKeepsTheInstalledCopy) {
  use("good", "plain");
  TempDir scratch;
  App app(env(scratch.path));
  ASSERT_TRUE(app.started()) << app.log();
  ASSERT_EQ(update(app)["status"], "done") << app.log();
  ASSERT_EQ(tool(tools(app), "yt-dlp")["version"], "2026.12.01");

  struct Case {
    const char* name;
    const char* folder;
    const char* how;
    const char* text;  // part of the English error
  } const cases[] = {
      {"checksum differs", "badsum", "plain", "does not match the release's checksum"},
      {"only yt-dlp.exe listed", "nosum", "plain", "lists no checksum for yt-dlp."},
      // The signature, before any line of the list is used.
      {"signed by another key", "othersig", "plain",
       "the signature of the release's checksum list is not valid (signed by key "},
      {"no signature", "nosig", "plain",
       "the release's checksum list is not signed (SHA2-256SUMS.sig: HTTP 404 "},
      {"the signature of another list", "swappedsig", "plain",
       "the signature of the release's checksum list is not valid (the signature of key "},
      {"answer cut short", "newer", "truncate", "the download did not complete"},
      {"server stops sending", "newer", "stall", "the download did not complete"},
      // Each cause in its own words.
      {"not an archive", "notprog", "plain",
       "the downloaded file is not a usable release archive ("},
      {"a member that escapes", "escape", "plain",
       "the release archive holds a file that would land outside its folder (refused archive "
       "entry: ../escaped.py)"},
      {"too large unpacked", "huge", "plain", "the release unpacks to more than 512 MB."},
      {"a version that is none", "garbage", "plain",
       "the downloaded program did not give a valid version (it printed \"hello-garbage\")"},
      {"does not run", "fails", "plain", "the downloaded file does not run"},
  };
  for (const Case& c : cases) {
    use(c.folder, c.how);
    auto r = app.request("POST", "/api/tools/update");
    ASSERT_EQ(r.status, 202) << c.name << ": " << r.body;
    // One update at a time.
    auto again = app.request("POST", "/api/tools/update", {{"X-App-Language", "de"}});
    if (again.status == 409) {
      EXPECT_EQ(again.body, "{\"error\":\"Eine Aktualisierung der Werkzeuge laeuft bereits.\"}\n");
    }
    json u;
    ASSERT_TRUE(eventually(
        [&] {
          u = tools(app)["update"];
          return u["status"] == "done" || u["status"] == "failed";
        },
        std::chrono::seconds(90)))
        << c.name;
    EXPECT_EQ(u["status"], "failed") << c.name << ": " << u.dump();
    const std::string error = u.value("error", "");
    EXPECT_TRUE(error.starts_with("Updating yt-dlp failed")) << c.name << ": " << error;
    EXPECT_NE(error.find(c.text), std::string::npos) << c.name << ": " << error;
    const json y = tool(tools(app), "yt-dlp");
    EXPECT_EQ(y["source"], "managed") << c.name;
    EXPECT_EQ(y["version"], "2026.12.01") << c.name;
    EXPECT_TRUE(leftovers(app).empty()) << c.name;
    EXPECT_EQ(app.request("GET", "/healthz").status, 200) << c.name;
  }
}

TEST_F(ToolUpdates, AutomaticChecksFollowTheMode) {
  use("good", "plain");
  {
    // "off": nothing is ever asked of the network.
    const std::size_t before = requestsSoFar();
    TempDir scratch;
    auto e = env(scratch.path);
    e["TOOLS_AUTO_UPDATE"] = "off";
    App app(e);
    ASSERT_TRUE(app.started()) << app.log();
    ASSERT_TRUE(eventually([&] { return !tool(tools(app), "ffmpeg")["version"].is_null(); },
                           std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(requestsSoFar(), before);
    EXPECT_EQ(tools(app)["update"]["status"], "idle");
  }
  {
    // "notify": one check, nothing installed, the newer release offered.
    TempDir scratch;
    auto e = env(scratch.path);
    e["TOOLS_AUTO_UPDATE"] = "notify";
    App app(e);
    ASSERT_TRUE(app.started()) << app.log();
    json u;
    ASSERT_TRUE(eventually(
        [&] {
          u = tools(app)["update"];
          return u["status"] == "done" || u["status"] == "failed";
        },
        std::chrono::seconds(60)))
        << app.log();
    EXPECT_EQ(u["status"], "done") << u.dump();
    EXPECT_EQ(u["available"], true);
    EXPECT_EQ(tool(tools(app), "yt-dlp")["source"], "system");
    EXPECT_TRUE(fs::exists(app.home() + "/.cache/Quorvel/tools-checked"));
  }
}

// Going back to the release before: the copy kept as the previous one is taken back,
// with nothing downloaded again, and the way forward works the same.
TEST_F(ToolUpdates, GoingBackTakesTheKeptCopy) {
  TempDir scratch;
  App app(env(scratch.path));
  ASSERT_TRUE(app.started()) << app.log();
  const std::string managed = app.home() + "/.cache/Quorvel/tools/managed";
  use("good", "plain");
  ASSERT_EQ(update(app)["status"], "done") << app.log();
  use("newer", "plain");
  ASSERT_EQ(update(app)["status"], "done") << app.log();
  ASSERT_EQ(tool(tools(app), "yt-dlp")["version"], "2026.12.02");

  for (const auto& [folder, version] :
       {std::pair{"good", "2026.12.01"}, std::pair{"newer", "2026.12.02"}}) {
    SCOPED_TRACE(folder);
    use(folder, "plain");
    const std::size_t before = requestsSoFar();
    const json u = update(app);
    ASSERT_EQ(u["status"], "done") << u.dump() << "\n" << app.log();
    const json y = tool(tools(app), "yt-dlp");
    EXPECT_EQ(y["version"], version);
    EXPECT_EQ(y["source"], "managed");
    EXPECT_EQ(requestsSoFar() - before, 3u) << "only the signed list and _update_spec";
    EXPECT_EQ(copies(managed), (std::map<std::string, int>{{"2026.12.01", 1}, {"2026.12.02", 1}}));
    EXPECT_TRUE(leftovers(app).empty());
  }
  // The copy taken back runs the jobs.
  auto probe = app.request("GET", "/api/probe?url=" + base() + "/site/page.html");
  EXPECT_EQ(probe.status, 200) << probe.body;
  EXPECT_NE(probe.body.find("Managed Page"), std::string::npos) << probe.body;
}

// Named instances share the managed folder. An update of one never removes a copy that
// another still names as its own, and each runs the newest copy that any of them installed.
TEST_F(ToolUpdates, InstancesShareTheManagedCopies) {
  TempDir scratch;
  auto e = env(scratch.path);
  e["QUORVEL_INSTANCE"] = "a";
  App a(e);
  ASSERT_TRUE(a.started()) << a.log();
  App b(a, {{"QUORVEL_INSTANCE", "b"}});
  ASSERT_TRUE(b.started()) << b.log();
  const std::string managed = a.home() + "/.cache/Quorvel/tools/managed";

  use("good", "plain");
  ASSERT_EQ(update(a)["status"], "done") << a.log();
  // b installs two newer releases; a has not looked since, and still names its copy.
  for (const char* folder : {"newer", "newest"}) {
    use(folder, "plain");
    ASSERT_EQ(update(b)["status"], "done") << folder << "\n" << b.log();
  }
  EXPECT_EQ(copies(managed),
            (std::map<std::string, int>{{"2026.12.01", 1}, {"2026.12.02", 1}, {"2026.12.03", 1}}));

  // a follows: it shows and runs the newest copy.
  EXPECT_EQ(tool(tools(a), "yt-dlp")["version"], "2026.12.03") << tools(a).dump();
  auto probe = a.request("GET", "/api/probe?url=" + base() + "/site/page.html");
  EXPECT_EQ(probe.status, 200) << probe.body << "\n" << a.log();
  EXPECT_NE(probe.body.find("Managed Page"), std::string::npos) << probe.body;

  // Once no instance names the oldest copy, the next update removes it.
  ASSERT_EQ(update(b)["status"], "done") << b.log();
  EXPECT_EQ(copies(managed), (std::map<std::string, int>{{"2026.12.02", 1}, {"2026.12.03", 1}}));
  EXPECT_EQ(tool(tools(a), "yt-dlp")["version"], "2026.12.03");
  EXPECT_EQ(tool(tools(b), "yt-dlp")["version"], "2026.12.03");
}

// A release whose _update_spec names this machine's Python: the pinned tag is installed
// from .../download/TAG, and the Tools area says why.
TEST_F(ToolUpdates, APinnedPythonGetsThePinnedTag) {
  use("pinning", "plain");
  TempDir scratch;
  auto e = env(scratch.path);
  e["QUORVEL_YTDLP_RELEASES"] = base() + "/current/latest/download";
  App app(e);
  ASSERT_TRUE(app.started()) << app.log();
  const std::size_t before = requestsSoFar();
  const json u = update(app);
  ASSERT_EQ(u["status"], "done") << u.dump() << "\n" << app.log();
  EXPECT_EQ(tool(tools(app), "yt-dlp")["version"], "2026.12.01");
  const std::string log = qtest::readFile(logPath);
  std::vector<std::string> asked;
  std::size_t n = 0;
  for (std::size_t i = 0; i < log.size(); i = log.find('\n', i) + 1, ++n) {
    if (n >= before && log.compare(i, 9, "/current/") == 0)
      asked.push_back(log.substr(i, log.find('\n', i) - i));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "/current/latest/download/SHA2-256SUMS",
                       "/current/latest/download/SHA2-256SUMS.sig",
                       "/current/latest/download/_update_spec",
                       "/current/download/2026.12.01/SHA2-256SUMS",
                       "/current/download/2026.12.01/SHA2-256SUMS.sig",
                       "/current/download/2026.12.01/yt-dlp",
                   }));
  const json notes = json::parse(app.request("GET", "/api/tools/notes").body, nullptr, false);
  const std::string python = pythonVersion();
  EXPECT_EQ(notes["ytdlp"]["pinned_tag"], "2026.12.01") << notes.dump();
  EXPECT_EQ(notes["ytdlp"]["pinned_for"], "Python " + python) << notes.dump();
  EXPECT_TRUE(leftovers(app).empty());
}

// A deno on PATH counts only from 2.3.0: an older one leads to the managed copy (its
// checksum published in the Windows form here), a recent one is used as it is.
TEST_F(ToolUpdates, AnOldDenoOnPathGivesWayToTheManagedOne) {
  use("good", "plain");
  for (const auto& [version, managed] : {std::pair{"1.46.3", true}, std::pair{"2.3.1", false}}) {
    SCOPED_TRACE(version);
    TempDir scratch;
    const std::string bin = scratch.path + "/bin";
    fs::create_directories(bin);
    qtest::writeFile(bin + "/deno", std::string("#!/bin/sh\necho 'deno ") + version +
                                        " (stable, release, x86_64-unknown-linux-gnu)'\n");
    fs::permissions(bin + "/deno", fs::perms::owner_all);
    auto e = env(scratch.path);
    e["PATH"] = bin + ":" + e["PATH"];
    e["QUORVEL_DENO_RELEASES"] = base() + "/deno-win";
    App app(e);
    ASSERT_TRUE(app.started()) << app.log();
    json notes = json::parse(app.request("GET", "/api/tools/notes").body, nullptr, false);
    EXPECT_EQ(notes["deno"]["path"], bin + "/deno") << notes.dump();
    EXPECT_EQ(notes["deno"]["path_version"], version);
    EXPECT_EQ(notes["deno"]["at_least"], "2.3.0");
    EXPECT_EQ(notes["deno"]["in_use"], managed ? json(nullptr) : json("path")) << notes.dump();

    const json u = update(app);
    ASSERT_EQ(u["status"], "done") << u.dump() << "\n" << app.log();
    const json d = tool(tools(app), "deno");
    if (managed) {
      EXPECT_EQ(d["source"], "managed") << d.dump();
      EXPECT_EQ(d["version"], "2.5.4");
    } else {
      EXPECT_EQ(d["source"], "system") << d.dump();
      EXPECT_EQ(d["path"], bin + "/deno");
      EXPECT_EQ(d["version"], version);
    }
    notes = json::parse(app.request("GET", "/api/tools/notes").body, nullptr, false);
    EXPECT_EQ(notes["deno"]["in_use"], managed ? "managed" : "path") << notes.dump();
    // The YouTube runs name the Deno that counts.
    app.request("GET", "/api/probe?url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3DaaaaaaaaaaA");
    const std::string probes = qtest::readFile(scratch.path + "/ytdlp-args.log");
    EXPECT_NE(probes.find("--js-runtimes deno:" +
                          (managed ? app.home() + "/.cache/Quorvel/tools/managed/deno-2.5.4-"
                                   : bin + "/deno")),
              std::string::npos)
        << probes;
  }
}

// The time limit covers the whole update, the version check of the new copy included:
// an update never stays under way, and the next one is taken.
TEST_F(ToolUpdates, TheTimeLimitCoversTheWholeUpdate) {
  use("sleeper", "plain");
  TempDir scratch;
  auto e = env(scratch.path);
  e["TOOLS_UPDATE_TIMEOUT_SECONDS"] = "3";
  App app(e);
  ASSERT_TRUE(app.started()) << app.log();
  const json u = update(app);
  EXPECT_EQ(u["status"], "failed") << u.dump();
  EXPECT_EQ(u.value("error", ""), "Updating yt-dlp failed: the update took longer than 3 seconds.")
      << u.dump();
  EXPECT_EQ(tool(tools(app), "yt-dlp")["source"], "system");
  EXPECT_TRUE(leftovers(app).empty());
  use("good", "plain");
  EXPECT_EQ(app.request("POST", "/api/tools/update").status, 202);
}

// A full disk is named as such, and nothing is left behind.
TEST_F(ToolUpdates, AFullDiskIsSaidSo) {
  TempDir scratch;
  const std::string cache = scratch.path + "/small-cache";
  fs::create_directories(cache);
  // Room for the download, none for its unpacked files.
  const auto room = (fs::file_size(root->path + "/good/yt-dlp") >> 10) + 256;
  if (shell("mount -t tmpfs -o size=" + std::to_string(room) + "k quorvel-full '" + cache +
            "' 2>/dev/null") != 0) {
    GTEST_SKIP() << "no small file system can be mounted here";
  }
  {
    use("good", "plain");
    auto e = env(scratch.path);
    e["XDG_CACHE_HOME"] = cache;
    App app(e);
    ASSERT_TRUE(app.started()) << app.log();
    const json u = update(app);
    EXPECT_EQ(u["status"], "failed") << u.dump();
    EXPECT_EQ(u.value("error", ""), "Updating yt-dlp failed: the disk that holds " + cache +
                                        "/Quorvel/tools/managed is full.")
        << u.dump();
    EXPECT_EQ(tool(tools(app), "yt-dlp")["source"], "system");
    for (const auto& entry : fs::directory_iterator(cache + "/Quorvel/tools/managed")) {
      const std::string name = entry.path().filename();
      EXPECT_FALSE(name.starts_with(".download-") || name.starts_with(".unpack-") ||
                   name.starts_with("yt-dlp-"))
          << name;
    }
  }
  shell("umount -l '" + cache + "'");
}

}  // namespace
