// "/api/probe" with a stand-in yt-dlp (tests/fixtures/api-tools) and "/api/options",
// against the running application.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/harness.h"
#include "api/messages.h"

using qtest::App;
using qtest::TempDir;

namespace {

namespace fs = std::filesystem;
using quorvel::api::msgFor;

std::string errorBody(const std::string& text) {
  return nlohmann::json{{"error", text}}.dump() + "\n";
}

std::string probeAnswer(const std::string& title, const std::string& extractor) {
  return "{\"title\":" + nlohmann::json(title).dump() +
         ",\"extractor\":" + nlohmann::json(extractor).dump() + "}\n";
}

// Query-string form of a text.
std::string enc(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// ---- probe ----

class Probe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch = new TempDir;
    const std::string fixtures = qtest::fixturesDir();
    app = new App({{"PATH", fixtures + "/api-tools:" + fixtures + "/bin:/usr/bin:/bin"},
                   {"QUORVEL_FAKE_LOG", scratch->path + "/fake.log"},
                   {"QUORVEL_FAKE_STATE", scratch->path}});
  }
  static void TearDownTestSuite() {
    delete app;
    delete scratch;
  }
  void SetUp() override { ASSERT_TRUE(app->started()) << app->log(); }

  // The logged yt-dlp runs whose last argument is `url` (written as printf %q does).
  static std::vector<std::string> runsFor(const std::string& url) {
    std::string quoted;
    for (char c : url) {
      if (c == ' ') quoted += '\\';
      quoted += c;
    }
    std::vector<std::string> found;
    std::istringstream in(qtest::readFile(scratch->path + "/fake.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("yt-dlp ") && line.ends_with(" -- " + quoted + " "))
        found.push_back(line);
    }
    return found;
  }

  static TempDir* scratch;
  static App* app;
};
TempDir* Probe::scratch = nullptr;
App* Probe::app = nullptr;

TEST_F(Probe, AnswersAndRetries) {
  const std::string extractorChanged = msgFor("en", quorvel::api::kSiteExtractorChanged);
  const std::string longestURL = "http://127.0.0.1:9/plain/" + std::string(8192 - 25, 'L');
  struct Case {
    std::string url;    // as sent, before trimming
    std::string extra;  // more query parameters
    int status;
    std::string body;
    std::vector<bool> withUserAgent;  // one entry per yt-dlp run
  } const cases[] = {
      // The address is trimmed before yt-dlp sees it.
      {"  http://127.0.0.1:9/plain/Clip One \t",
       "",
       200,
       probeAnswer("Clip One", "Generic"),
       {false}},
      {"http://127.0.0.1:9/probe-na-json/x", "", 200, probeAnswer("From JSON", "Generic"), {false}},
      {"http://127.0.0.1:9/probe-two-titles/x", "", 200, probeAnswer("First", "Generic"), {false}},
      {"http://127.0.0.1:9/probe-extractor-only/x", "", 200, probeAnswer("", "generic"), {false}},
      {"http://127.0.0.1:9/probe-nothing/x",
       "",
       400,
       errorBody("could not parse yt-dlp metadata: empty probe response"),
       {false}},
      // A broken extractor is tried once more without the User-Agent.
      {"http://127.0.0.1:9/probe-extractor-changed/a",
       "&user_agent_profile=chrome_windows",
       200,
       probeAnswer("Second try", "Generic"),
       {true, false}},
      {"http://127.0.0.1:9/probe-extractor-changed/b",
       "&user_agent_profile=custom&user_agent=" + enc("My Agent/1.0"),
       200,
       probeAnswer("Second try", "Generic"),
       {true, false}},
      {"http://127.0.0.1:9/probe-broken/c",
       "&user_agent_profile=safari_mac",
       400,
       errorBody(extractorChanged),
       {true, false}},
      // Without a User-Agent there is nothing to leave out.
      {"http://127.0.0.1:9/probe-broken/d", "", 400, errorBody(extractorChanged), {false}},
      {"http://127.0.0.1:9/probe-broken/e",
       "&user_agent_profile=custom&user_agent=%20",
       400,
       errorBody(extractorChanged),
       {false}},
      {"http://127.0.0.1:9/probe-broken/f",
       "&lang=pl",
       400,
       errorBody(msgFor("pl", quorvel::api::kSiteExtractorChanged)),
       {false}},
      // A playlist: the answer of its first entry, without waiting for the others.
      {"http://127.0.0.1:9/probe-playlist/3", "", 200, probeAnswer("Part 1", "Generic"), {false}},
      // The longest address taken: 8192 bytes once trimmed.
      {" " + longestURL + " ", "", 200, probeAnswer(longestURL.substr(25), "Generic"), {false}},
  };
  for (const Case& c : cases) {
    auto r = app->request("GET", "/api/probe?url=" + enc(c.url) + c.extra);
    EXPECT_EQ(r.status, c.status) << c.url.substr(0, 80) << c.extra;
    EXPECT_EQ(r.body, c.body) << c.url.substr(0, 80) << c.extra;
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");

    std::string trimmed = c.url.substr(c.url.find_first_not_of(" \t"));
    trimmed = trimmed.substr(0, trimmed.find_last_not_of(" \t") + 1);
    auto runs = runsFor(trimmed);
    ASSERT_EQ(runs.size(), c.withUserAgent.size()) << c.url.substr(0, 80) << c.extra;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].find("--user-agent") != std::string::npos, c.withUserAgent[i])
          << "run " << i << ": " << runs[i];
      EXPECT_NE(runs[i].find("yt-dlp -j --skip-download --no-playlist --print "),
                std::string::npos);
    }
  }
}

TEST_F(Probe, RefusalsStartNothing) {
  struct Case {
    std::string query, lang;
    std::string_view key;
  } const cases[] = {
      {"", "en", quorvel::api::kEnterURL},
      {"url=", "en", quorvel::api::kEnterURL},
      {"url=%20%09%20", "de", quorvel::api::kEnterURL},
      {"url=http%3A%2F%2F127.0.0.1:9%2Fplain%2Fr1&cookie_profile=chrome", "en",
       quorvel::api::kInvalidCookieProfile},
      {"url=http%3A%2F%2F127.0.0.1:9%2Fplain%2Fr2&user_agent_profile=Chrome_Windows", "es",
       quorvel::api::kInvalidUserAgent},
      {"url=http%3A%2F%2F127.0.0.1:9%2Fplain%2Fr3&cookie_profile=x&user_agent_profile=x", "en",
       quorvel::api::kInvalidCookieProfile},
      // Over 8 KiB, before the other parameters are looked at.
      {"url=" + enc("http://127.0.0.1:9/plain/r5?" + std::string(9 * 1024, 'a')) +
           "&cookie_profile=x",
       "pl", quorvel::api::kURLTooLong},
      {"url=" + enc(" http://127.0.0.1:9/plain/" + std::string(8193 - 25, 'a') + " "), "de",
       quorvel::api::kURLTooLong},
  };
  const std::string before = qtest::readFile(scratch->path + "/fake.log");
  for (const Case& c : cases) {
    auto r = app->request("GET", "/api/probe?" + c.query, {{"X-App-Language", c.lang}});
    EXPECT_EQ(r.status, 400) << c.query.substr(0, 80);
    EXPECT_EQ(r.body, errorBody(msgFor(c.lang, c.key))) << c.query.substr(0, 80);
  }
  for (const char* method : {"POST", "DELETE"}) {
    auto r = app->request(method, "/api/probe?url=http%3A%2F%2F127.0.0.1:9%2Fplain%2Fr4");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "Method not allowed\n");
  }
  EXPECT_EQ(qtest::readFile(scratch->path + "/fake.log"), before);
}

TEST_F(Probe, ClientLeavingEndsYtdlp) {
  const std::string title = "gone-" + std::to_string(::getpid());
  {
    qtest::RawConn conn(app->port());
    ASSERT_TRUE(conn.send("GET /api/probe?url=" + enc("http://127.0.0.1:9/probe-hang/" + title) +
                          " HTTP/1.1\r\nHost: " + app->host() + "\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return qtest::processNamed("fake-probe-hang-" + title); }));
  }  // the client goes away
  EXPECT_TRUE(eventually([&] { return !qtest::processNamed("fake-probe-hang-" + title); }))
      << "yt-dlp still runs after its client left";
  // The server goes on answering.
  EXPECT_EQ(app->request("GET", "/healthz").status, 200);
}

// What the probe found beyond its answer comes without a second run; the entries of a
// playlist come from a run of their own, only when asked for.
TEST_F(Probe, DetailsAndPlaylistBesideTheProbe) {
  struct Case {
    std::string url, extra;
    bool probeFirst;  // the page probes first, then asks for the details
    std::string details, playlist;
    std::size_t runs;  // yt-dlp runs for the address so far, once the details came
  } const cases[] = {
      {"http://127.0.0.1:9/probe-details/Clip", "", true,
       R"({"playlist":false,"duration":12.5,"thumbnail":"http://127.0.0.1:9/t.jpg"})",
       R"({"title":"","playlist_count":0,"entries":[]})", 1},
      // Without a probe before, the details make the one run themselves.
      {"http://127.0.0.1:9/probe-details/Alone", "", false,
       R"({"playlist":false,"duration":12.5,"thumbnail":"http://127.0.0.1:9/t.jpg"})",
       R"({"title":"","playlist_count":0,"entries":[]})", 1},
      {"http://127.0.0.1:9/probe-playlist/2", "", true,
       R"({"playlist":true,"playlist_count":2,"duration":61.5})",
       R"({"title":"Fake \"List\"","playlist_count":2,"entries":[{"index":1,"title":"Part 1"},)"
       R"({"index":2,"title":"Part 2"}]})",
       1},
      // Other choices are another probe (the first case ran twice for this address).
      {"http://127.0.0.1:9/probe-details/Clip", "&cookie_profile=default", false,
       R"({"playlist":false,"duration":12.5,"thumbnail":"http://127.0.0.1:9/t.jpg"})",
       R"({"title":"","playlist_count":0,"entries":[]})", 3},
  };
  for (const Case& c : cases) {
    const std::string query = "?url=" + enc(c.url) + c.extra;
    if (c.probeFirst) {
      ASSERT_EQ(app->request("GET", "/api/probe" + query).status, 200) << c.url;
    }
    auto d = app->request("GET", "/api/probe/details" + query);
    EXPECT_EQ(d.status, 200) << c.url;
    EXPECT_EQ(d.body, c.details + "\n") << c.url;
    EXPECT_EQ(runsFor(c.url).size(), c.runs) << c.url << c.extra;
    auto p = app->request("GET", "/api/playlist" + query);
    EXPECT_EQ(p.status, 200) << c.url;
    EXPECT_EQ(p.body, c.playlist + "\n") << c.url;
    auto runs = runsFor(c.url);
    ASSERT_EQ(runs.size(), c.runs + 1) << c.url;
    EXPECT_NE(runs.back().find("yt-dlp -J --skip-download --no-playlist --flat-playlist "),
              std::string::npos)
        << runs.back();
  }
  // Refusals and failures as the probe's own.
  EXPECT_EQ(app->request("GET", "/api/probe/details?url=%20").body,
            errorBody(msgFor("en", quorvel::api::kEnterURL)));
  EXPECT_EQ(app->request("GET", "/api/playlist?url=x&user_agent_profile=nope&lang=de").body,
            errorBody(msgFor("de", quorvel::api::kInvalidUserAgent)));
  auto broken =
      app->request("GET", "/api/playlist?url=" + enc("http://127.0.0.1:9/probe-broken/p"));
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, errorBody(msgFor("en", quorvel::api::kSiteExtractorChanged)));
  EXPECT_EQ(app->request("POST", "/api/playlist?url=x").status, 405);
}

// A downloads folder (yt-dlp's working folder) named like a site failure: a probe
// failure that names it is passed on as it is.
TEST(ProbeFolders, FolderNamesDecideNothing) {
  TempDir scratch;
  const std::string dl = scratch.path + "/mycookies-dl";
  const std::string fixtures = qtest::fixturesDir();
  App app(
      {{"PATH", fixtures + "/api-tools:" + fixtures + "/bin:/usr/bin:/bin"}, {"DOWNLOAD_DIR", dl}});
  ASSERT_TRUE(app.started()) << app.log();
  auto r = app.request("GET", "/api/probe?url=" + enc("http://127.0.0.1:9/probe-cache-denied/x"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody("ERROR: Unable to write cache: [Errno 13] Permission denied: '" + dl +
                              "/.cache/yt-dlp'"));
}

// Ways a client can leave: its last words before it goes, and whether it resets the
// connection rather than closing it.
struct Leaving {
  const char* name;
  const char* version;
  const char* headers;
  bool reset;
};
const Leaving kWaysToLeave[] = {
    {"keep-alive, closed", "HTTP/1.1", "", false},
    {"keep-alive, reset", "HTTP/1.1", "", true},
    {"Connection: close, closed", "HTTP/1.1", "Connection: close\r\n", false},
    {"Connection: close, reset", "HTTP/1.1", "Connection: close\r\n", true},
    {"HTTP/1.0, closed", "HTTP/1.0", "", false},
};

// Sends a probe of a page that never answers on a connection of its own.
std::unique_ptr<qtest::RawConn> startHangingProbe(const App& app, const std::string& title,
                                                  const Leaving& how) {
  auto conn = std::make_unique<qtest::RawConn>(app.port());
  EXPECT_TRUE(conn->send("GET /api/probe?url=" + enc("http://127.0.0.1:9/probe-hang/" + title) +
                         " " + how.version + "\r\nHost: " + app.host() + "\r\n" + how.headers +
                         "\r\n"));
  return conn;
}

// Closes the connection, or with a zero linger time resets it.
void leave(std::unique_ptr<qtest::RawConn>& conn, const Leaving& how) {
  if (how.reset) {
    linger l{1, 0};
    ::setsockopt(conn->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  conn.reset();
}

TEST_F(Probe, ClientLeavingEndsYtdlpWhateverTheConnection) {
  for (const Leaving& how : kWaysToLeave) {
    const std::string title =
        "left-" + std::to_string(::getpid()) + "-" + std::to_string(&how - kWaysToLeave);
    auto conn = startHangingProbe(*app, title, how);
    ASSERT_TRUE(eventually([&] { return qtest::processNamed("fake-probe-hang-" + title); }))
        << how.name;
    leave(conn, how);
    EXPECT_TRUE(eventually([&] { return !qtest::processNamed("fake-probe-hang-" + title); }))
        << how.name << ": yt-dlp still runs after its client left";
  }
}

TEST_F(Probe, AtMostFourAtOnceAndWaitersLeaveWithTheirClients) {
  const std::string tag = "many-" + std::to_string(::getpid()) + "-";
  const std::string running = "fake-probe-hang-" + tag;
  struct Client {
    std::string title;
    const Leaving* how;
    std::unique_ptr<qtest::RawConn> conn;
  };
  std::vector<Client> clients;
  for (int i = 0; i < 40; ++i) {
    const Leaving& how = kWaysToLeave[i % std::size(kWaysToLeave)];
    const std::string title = tag + std::to_string(i);
    clients.push_back({title, &how, startHangingProbe(*app, title, how)});
  }
  ASSERT_TRUE(eventually([&] { return qtest::processesNamedLike(running) == 4; }))
      << qtest::processesNamedLike(running) << " probes run";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(qtest::processesNamedLike(running), 4);
  EXPECT_EQ(app->request("GET", "/healthz").status, 200);

  // The waiting clients leave first: their probes end without ever starting yt-dlp.
  for (auto& c : clients) {
    if (!qtest::processNamed("fake-probe-hang-" + c.title)) leave(c.conn, *c.how);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Then the running ones: their yt-dlp ends, and no one is left to take their turn.
  for (auto& c : clients) {
    if (c.conn) leave(c.conn, *c.how);
  }
  EXPECT_TRUE(eventually([&] { return qtest::processesNamedLike(running) == 0; }))
      << qtest::processesNamedLike(running) << " probes still run";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(qtest::processesNamedLike(running), 0);
  // Runs that log at the same moment may share a line: every address is counted.
  const std::string log = qtest::readFile(scratch->path + "/fake.log");
  const std::string address = "/probe-hang/" + tag;
  int started = 0;
  for (auto at = log.find(address); at != std::string::npos; at = log.find(address, at + 1)) {
    ++started;
  }
  EXPECT_EQ(started, 4) << "yt-dlp runs in all";
}

// A yt-dlp that prints without end is stopped once it passes what is read of it, and the
// probe is answered with a text of its own, in the request's language.
TEST_F(Probe, EndlessOutputEndsTheRunWithItsOwnText) {
  struct Case {
    const char* scenario;
    const char* lang;
  } const cases[] = {{"probe-flood", "en"}, {"probe-flood-errors", "de"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto r = app->request(
        "GET", "/api/probe?url=" + enc("http://127.0.0.1:9/" + std::string(c.scenario) + "/x") +
                   "&lang=" + c.lang);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody(msgFor(c.lang, quorvel::api::kOutputTooLarge)));
  }
  EXPECT_NE(msgFor("de", quorvel::api::kOutputTooLarge),
            msgFor("en", quorvel::api::kOutputTooLarge));
  EXPECT_TRUE(eventually([] { return qtest::processesNamedLike("yes") == 0; }))
      << "the endless writer still runs";
  EXPECT_EQ(app->request("GET", "/healthz").status, 200);
}

// A probe ends when yt-dlp ends, though a grandchild of another session still holds its
// pipes: more such probes than there are probe slots are all answered.
TEST_F(Probe, GrandchildHoldingThePipesKeepsNoSlot) {
  const std::string tag = "held-" + std::to_string(::getpid()) + "-";
  for (int i = 0; i < 6; ++i) {
    const std::string title = tag + std::to_string(i);
    auto r =
        app->request("GET", "/api/probe?url=" + enc("http://127.0.0.1:9/probe-orphan/" + title));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, probeAnswer(title, "Generic"));
  }
  // The grandchildren were still there all along.
  EXPECT_EQ(qtest::processesNamedLike("fake-orphan-" + tag), 6);
  qtest::killProcessesNamedLike("fake-orphan-" + tag);
}

// Without a thread to be had, a request is answered, and the process goes on.
TEST(ProbeThreads, NoThreadToBeHadIsAnsweredAndTheProcessGoesOn) {
  TempDir scratch;
  const std::string fixtures = qtest::fixturesDir();
  App app({{"PATH", fixtures + "/api-tools:" + fixtures + "/bin:/usr/bin:/bin"},
           {"QUORVEL_FAKE_LOG", scratch.path + "/fake.log"},
           {"QUORVEL_FAKE_STATE", scratch.path}});
  ASSERT_TRUE(app.started()) << app.log();
  qtest::PidsLimit limit(app.pid());
  if (!limit.usable()) GTEST_SKIP() << "no pids cgroup can be made here";
  auto probe = [&](const std::string& title) {
    return app.request("GET", "/api/probe?url=" + enc("http://127.0.0.1:9/plain/" + title));
  };

  // No handler thread has been made yet, and none can be.
  ASSERT_TRUE(limit.set("1"));
  auto r = probe("A");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "cannot start a thread for the request: Resource temporarily unavailable\n");
  EXPECT_EQ(app.request("GET", "/healthz").status, 200) << app.log();

  ASSERT_TRUE(limit.set("max"));
  r = probe("B");
  EXPECT_EQ(r.status, 200) << r.body;

  // Room for yt-dlp, on the handler thread that is there now, but not for a thread to
  // read what it prints. (That thread needs a moment to be idle again.)
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(limit.set(std::to_string(limit.current() + 1)));
  r = probe("C");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            errorBody("cannot start a thread to read the output of yt-dlp: Resource temporarily "
                      "unavailable"));
  EXPECT_TRUE(app.running());

  ASSERT_TRUE(limit.set("max"));
  EXPECT_EQ(probe("D").status, 200);
}

// ---- options ----

TEST(Options, EnglishAnswerInFull) {
  App app;
  ASSERT_TRUE(app.started()) << app.log();
  auto r = app.request("GET", "/api/options");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(
      r.body,
      R"({"default_language":"en","language":"en",)"
      R"("supported_languages":["en","pl","de","es"],)"
      R"("user_agent_profiles":{)"
      R"("android_chrome":{"label":"Chrome on Android","value":"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/136.0.0.0 Mobile Safari/537.36"},)"
      R"("chrome_windows":{"label":"Google Chrome on Windows","value":"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/136.0.0.0 Safari/537.36"},)"
      R"("custom":{"label":"Custom User-Agent","value":""},)"
      R"("default":{"label":"Default yt-dlp","value":""},)"
      R"("edge_windows":{"label":"Microsoft Edge on Windows","value":"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/136.0.0.0 Safari/537.36 Edg/136.0.0.0"},)"
      R"("firefox_windows":{"label":"Mozilla Firefox on Windows","value":"Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:138.0) Gecko/20100101 Firefox/138.0"},)"
      R"("iphone_safari":{"label":"Safari on iPhone","value":"Mozilla/5.0 (iPhone; CPU iPhone OS 18_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.4 Mobile/15E148 Safari/604.1"},)"
      R"("safari_mac":{"label":"Safari on macOS","value":"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.4 Safari/605.1.15"}}})"
      "\n");
  auto post = app.request("POST", "/api/options");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "Method not allowed\n");

  // The download choices' lists come from a door of their own.
  auto choices = app.request("GET", "/api/choices?lang=de");
  EXPECT_EQ(choices.status, 200);
  EXPECT_EQ(choices.body, R"({"browsers":[],"max_heights":[0,2160,1440,1080,720,480,360]})"
                          "\n");
  EXPECT_EQ(app.request("POST", "/api/choices").status, 405);
}

TEST(Options, RequestAndApplicationLanguage) {
  struct Case {
    std::string appLanguage;  // APP_LANGUAGE, "" for unset
    std::map<std::string, std::string> headers;
    std::string query;
    std::string language, defaultLanguage, defaultLabel, safariLabel;
  } const cases[] = {
      {"", {}, "?lang=de", "de", "en", "Standard yt-dlp", "Safari auf macOS"},
      {"", {{"X-App-Language", "fr"}}, "", "en", "en", "Default yt-dlp", "Safari on macOS"},
      {"pl", {}, "", "pl", "pl", "Domyślny yt-dlp", "Safari na macOS"},
      {"pl", {{"X-App-Language", "fr"}}, "", "pl", "pl", "Domyślny yt-dlp", "Safari na macOS"},
      {"pl", {}, "?lang=es", "es", "pl", "yt-dlp predeterminado", "Safari en macOS"},
      {"pl",
       {{"X-App-Language", " DE "}},
       "?lang=es",
       "de",
       "pl",
       "Standard yt-dlp",
       "Safari auf macOS"},
  };
  std::map<std::string, std::unique_ptr<App>> apps;
  for (const Case& c : cases) {
    auto& app = apps[c.appLanguage];
    if (!app) {
      std::map<std::string, std::string> env;
      if (!c.appLanguage.empty()) env["APP_LANGUAGE"] = c.appLanguage;
      app = std::make_unique<App>(env);
      ASSERT_TRUE(app->started()) << app->log();
    }
    auto r = app->request("GET", "/api/options" + c.query, c.headers);
    ASSERT_EQ(r.status, 200);
    auto doc = nlohmann::ordered_json::parse(r.body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.body;
    const std::string where = c.appLanguage + " " + c.query;
    EXPECT_EQ(doc["language"], c.language) << where;
    EXPECT_EQ(doc["default_language"], c.defaultLanguage) << where;
    EXPECT_EQ(doc["supported_languages"], nlohmann::ordered_json({"en", "pl", "de", "es"}));
    auto& profiles = doc["user_agent_profiles"];
    ASSERT_EQ(profiles.size(), 8u);
    EXPECT_EQ(profiles.begin().key(), "android_chrome");
    EXPECT_EQ((--profiles.end()).key(), "safari_mac");
    EXPECT_EQ(profiles["default"]["label"], c.defaultLabel) << where;
    EXPECT_EQ(profiles["safari_mac"]["label"], c.safariLabel) << where;
    EXPECT_EQ(profiles["default"]["value"], "");
    EXPECT_EQ(profiles["custom"]["value"], "");
  }
}

}  // namespace

namespace {

// The details list the formats of the probe's own run, and a download may then name
// those of its address, and no others.
TEST_F(Probe, FormatsAndTheChoiceOfOne) {
  const std::string url = "http://127.0.0.1:9/probe-formats/Formats";
  const std::string query = "?url=" + enc(url);
  ASSERT_EQ(app->request("GET", "/api/probe" + query).status, 200);
  auto d = app->request("GET", "/api/probe/details" + query);
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(
      d.body,
      R"({"playlist":false,"duration":10,"formats":[)"
      R"({"id":"a-aac","container":"m4a","vcodec":null,"height":null,"fps":null,)"
      R"("acodec":"mp4a.40.2","abr":128,"size":160000,"size_approx":true,"compat":"everywhere"},)"
      R"({"id":"a-opus","container":"webm","vcodec":null,"height":null,"fps":null,)"
      R"("acodec":"opus","abr":96,"size":120000,"size_approx":false,"compat":"modern"},)"
      R"({"id":"v720","container":"mp4","vcodec":"avc1.64001f","height":720,"fps":30,)"
      R"("acodec":null,"abr":null,"size":2500000,"size_approx":true,"compat":"everywhere"}]})"
      "\n");
  EXPECT_EQ(runsFor(url).size(), 1u);  // no second run for the formats

  // Another address, probed too: its ids are its own.
  const std::string other = "http://127.0.0.1:9/probe-details/Other";
  ASSERT_EQ(app->request("GET", "/api/probe?url=" + enc(other)).status, 200);

  auto post = [&](const nlohmann::json& body, const char* lang = "en") {
    return app->request("POST", "/api/download", {{"X-App-Language", lang}}, body.dump());
  };
  auto ok = post({{"url", url}, {"mode", "mp4"}, {"format_id", "v720+a-aac"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(eventually([&] {
    for (const std::string& run : runsFor(url)) {
      if (run.find(" --format v720+a-aac --merge-output-format mp4 ") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << qtest::readFile(scratch->path + "/fake.log");
  struct Case {
    nlohmann::json body;
    const char* lang;
    std::string_view key;
  } const cases[] = {
      {{{"url", url}, {"format_id", "v1080"}}, "de", quorvel::api::kUnknownFormatID},
      {{{"url", other}, {"format_id", "v720"}}, "pl", quorvel::api::kFormatFromOtherAddress},
      {{{"url", url}, {"format_id", "v720+a-aac+a-opus"}}, "es", quorvel::api::kInvalidFormatID},
      {{{"url", url}, {"format_id", "v720;ls"}}, "en", quorvel::api::kInvalidFormatID},
      {{{"url", url}, {"mode", "best"}, {"audio_format", "original"}},
       "de",
       quorvel::api::kAudioFormatNeedsAudio},
      {{{"url", url}, {"mode", "audio"}, {"audio_format", "wav"}},
       "es",
       quorvel::api::kInvalidAudioFormat},
  };
  for (const Case& c : cases) {
    auto r = post(c.body, c.lang);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(r.body, errorBody(msgFor(c.lang, c.key))) << c.body.dump();
  }
}

}  // namespace
