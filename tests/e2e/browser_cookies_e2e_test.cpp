// Cookies read by the real yt-dlp from a Firefox profile in the application's home
// folder: a local site serves its page and clip only to requests that carry the
// session cookie kept in that profile's cookies.sqlite.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/harness.h"
#include "e2e/e2e_util.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qtest::TempDir;

constexpr const char* kSecret = "s3cr3t-9f2c41d7";

// Serves the folder only to requests carrying the cookie quorvel_session=<secret>.
constexpr const char* kServer = R"py(import functools, http.server, sys
port, folder, secret = int(sys.argv[1]), sys.argv[2], sys.argv[3]
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if "quorvel_session=" + secret not in (self.headers.get("Cookie") or ""):
            self.send_error(403)
            return
        super().do_GET()
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(
    ("127.0.0.1", port), functools.partial(Handler, directory=folder)).serve_forever()
)py";

// A Firefox profile's cookies.sqlite (Firefox's moz_cookies table) with one cookie.
constexpr const char* kMakeCookies = R"py(import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("""CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY,
    originAttributes TEXT NOT NULL DEFAULT '', name TEXT, value TEXT, host TEXT, path TEXT,
    expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, isSecure INTEGER,
    isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0, sameSite INTEGER DEFAULT 0,
    rawSameSite INTEGER DEFAULT 0, schemeMap INTEGER DEFAULT 0,
    CONSTRAINT moz_uniqueid UNIQUE (name, host, path, originAttributes))""")
db.execute("INSERT INTO moz_cookies (name, value, host, path, expiry, lastAccessed, "
           "creationTime, isSecure, isHttpOnly) VALUES ('quorvel_session', ?, '127.0.0.1', '/', "
           "4102444800, 1700000000000000, 1700000000000000, 0, 1)", (sys.argv[2],))
db.commit()
)py";

class BrowserCookiesE2E : public e2e::SiteSuite<BrowserCookiesE2E> {
 protected:
  static void SetUpTestSuite() {
    site = new TempDir;
    ASSERT_EQ(e2e::runTool({"ffmpeg",    "-v",
                            "error",     "-y",
                            "-f",        "lavfi",
                            "-i",        "testsrc=duration=2:size=160x120:rate=15",
                            "-f",        "lavfi",
                            "-i",        "sine=duration=2",
                            "-c:v",      "libx264",
                            "-preset",   "ultrafast",
                            "-pix_fmt",  "yuv420p",
                            "-c:a",      "aac",
                            "-shortest", site->path + "/clip.mp4"}),
              0);
    qtest::writeFile(site->path + "/page.html",
                     "<html><head><title>Members Page</title></head><body>"
                     "<video src=\"clip.mp4\"></video></body></html>");
    qtest::writeFile(site->path + "/server.py", kServer);
    ASSERT_NO_FATAL_FAILURE(startSite([](int p) {
      return std::vector<std::string>{"python3", site->path + "/server.py", std::to_string(p),
                                      site->path, kSecret};
    }));
    ASSERT_TRUE(app->started()) << app->log();

    // Firefox in its usual place and as a snap, each with the session cookie; a flatpak
    // one with a stale cookie.
    const std::string h = app->home();
    firefox(h + "/.mozilla/firefox", "ab12.default-release", kSecret);
    firefox(h + "/snap/firefox/common/.mozilla/firefox", "cd34.default", kSecret);
    firefox(h + "/.var/app/org.mozilla.firefox/.mozilla/firefox", "ef56.default", "stale");
  }

  static void firefox(const std::string& root, const std::string& folder,
                      const std::string& value) {
    fs::create_directories(root + "/" + folder);
    qtest::writeFile(root + "/profiles.ini",
                     "[Profile0]\nName=default\nIsRelative=1\nPath=" + folder + "\nDefault=1\n");
    qtest::writeFile(site->path + "/make_cookies.py", kMakeCookies);
    ASSERT_EQ(e2e::runTool({"python3", site->path + "/make_cookies.py",
                            root + "/" + folder + "/cookies.sqlite", value}),
              0);
  }
};

TEST_F(BrowserCookiesE2E, DownloadsWithTheCookiesOfTheBrowserOnly) {
  const std::string snap = app->home() + "/snap/firefox/common/.mozilla/firefox/cd34.default";
  const std::string flatpak =
      app->home() + "/.var/app/org.mozilla.firefox/.mozilla/firefox/ef56.default";

  // The choices list the profiles as a request sends them.
  auto options = json::parse(app->request("GET", "/api/choices").body);
  EXPECT_EQ(options["browsers"],
            json::parse(R"([{"default":true,"label":"Firefox","name":"firefox","profiles":)"
                        R"(["ab12.default-release",")" +
                        snap + R"(",")" + flatpak + R"("]}])"))
      << options.dump();

  struct Case {
    std::string profile;
    std::string status;
  } const cases[] = {
      {"browser:firefox", "done"},
      {"browser:firefox:" + snap, "done"},
      {"none", "error"},
      {"browser:firefox:" + flatpak, "error"},  // the stale cookie: yt-dlp read that profile
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    ids.push_back(startJob({{"url", page("page.html")}, {"cookie_profile", c.profile}}));
    ASSERT_FALSE(ids.back().empty());
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const json j = finished(ids[i], std::chrono::seconds(150));
    EXPECT_EQ(j.value("status", ""), cases[i].status) << cases[i].profile << ": " << j.dump();
    EXPECT_EQ(j.dump().find(kSecret), std::string::npos) << j.dump();
    if (cases[i].status == "done") {
      EXPECT_EQ(j.value("output_count", 0), 1) << j.dump();
    } else {
      EXPECT_NE(j.value("error", "").find("403"), std::string::npos) << j.dump();
    }
  }

  // The probe reads the page with the same cookies.
  auto probe = app->request(
      "GET", "/api/probe?url=" + page("page.html") + "&cookie_profile=browser:firefox");
  EXPECT_EQ(probe.status, 200) << probe.body;
  EXPECT_NE(probe.body.find("Members Page"), std::string::npos) << probe.body;
  auto refused = app->request("GET", "/api/probe?url=" + page("page.html"));
  EXPECT_EQ(refused.status, 400) << refused.body;

  // The cookies stayed in the browser's store: nothing of them in the downloads folder
  // (with its working and cookies folders) nor in the log.
  for (const auto& e : fs::recursive_directory_iterator(app->downloadDir())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(qtest::readFile(e.path().string()).find(kSecret), std::string::npos) << e.path();
    EXPECT_NE(e.path().filename(), "cookies.sqlite") << e.path();
  }
  EXPECT_EQ(app->log().find(kSecret), std::string::npos) << app->log();
}

}  // namespace
