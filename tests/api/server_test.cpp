// The HTTP server against the running application: unknown paths, the style sheet
// with ranges and conditional requests, the page's scripts, the Host/Origin guard, the
// body limit, kept-alive connections, "Expect: 100-continue" and the time limits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "api/harness.h"
#include "base/embedded.h"

using qtest::App;
using qtest::RawConn;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

const std::string& styleSheet() {
  static const std::string css(*quorvel::embedded::find("web/static/style.css"));
  return css;
}

// A POST of /api/settings whose whole body is exactly `size` bytes: one member with a
// folder path of "a"s long enough to fill it.
std::string settingsBodyOfSize(std::size_t size) {
  const std::string head = "{\"download_dir\":\"/", tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// Long answers shortened for failure messages.
std::string shortText(const std::string& s) {
  return s.size() <= 200 ? s : s.substr(0, 200) + "... (" + std::to_string(s.size()) + " bytes)";
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The refusal of a folder read in full that is far too long.
const std::string kFolderTooLong = "{\"error\":\"download_dir must be at most ";

std::string rawRequest(const App& app, const std::string& method, const std::string& target,
                       const std::string& extra = "", const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + app.host() + "\r\n" + extra;
  if (!body.empty() || method == "POST")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

class Server : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app = new App(); }
  static void TearDownTestSuite() { delete app; }
  void SetUp() override { ASSERT_TRUE(app->started()) << app->log(); }
  static App* app;
};
App* Server::app = nullptr;

TEST_F(Server, UnknownPathsArePlain404) {
  for (const char* path :
       {"/no-such-page", "/api/nothing", "/static/missing.css", "/static/a/b.css"}) {
    auto r = app->request("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << path;
  }
}

TEST_F(Server, StyleSheetAndItsFolder) {
  auto css = app->request("GET", "/static/style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.header("content-length"), std::to_string(styleSheet().size()));
  EXPECT_EQ(css.header("accept-ranges"), "bytes");
  EXPECT_EQ(css.header("last-modified"), "");  // files inside the executable carry no date
  EXPECT_EQ(css.body, styleSheet());

  auto head = app->request("HEAD", "/static/style.css");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(styleSheet().size()));
  EXPECT_EQ(head.body, "");

  auto bare = app->request("GET", "/static?v=1");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("location"), "/static/?v=1");

  auto listing = app->request("GET", "/static/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("style.css"), std::string::npos) << listing.body;
}

// The page's scripts are files of their own: each one it names is stored in the executable
// and served as JavaScript (the server sends nosniff, so a browser runs no script served
// under another type).
TEST_F(Server, PageScriptsAreServedAsJavaScript) {
  auto page = app->request("GET", "/");
  ASSERT_EQ(page.status, 200);
  const std::string tag = "<script src=\"";
  int scripts = 0;
  for (auto at = page.body.find(tag); at != std::string::npos; at = page.body.find(tag, at + 1)) {
    const auto start = at + tag.size();
    const std::string path = page.body.substr(start, page.body.find('"', start) - start);
    ++scripts;
    auto stored = quorvel::embedded::find("web" + path);
    ASSERT_TRUE(stored) << path << " is not stored in the executable";
    auto r = app->request("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("content-type"), "text/javascript; charset=utf-8") << path;
    EXPECT_EQ(r.body, *stored) << path;
  }
  EXPECT_GT(scripts, 0) << "the page names no script file";
}

TEST_F(Server, StyleSheetRangesAndConditionals) {
  const std::string& css = styleSheet();
  const std::string n = std::to_string(css.size());
  ASSERT_GT(css.size(), 20u);
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    int status;
    std::string contentRange;
    std::string body;
  } const cases[] = {
      {"first bytes", {{"Range", "bytes=0-9"}}, 206, "bytes 0-9/" + n, css.substr(0, 10)},
      {"last bytes",
       {{"Range", "bytes=-5"}},
       206,
       "bytes " + std::to_string(css.size() - 5) + "-" + std::to_string(css.size() - 1) + "/" + n,
       css.substr(css.size() - 5)},
      {"past the end", {{"Range", "bytes=" + n + "-"}}, 416, "bytes */" + n, ""},
      // Without a date or an entity tag of its own the file never matches If-Range:
      // the range is ignored and the whole file comes back.
      {"If-Range with a date",
       {{"Range", "bytes=0-9"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}},
       200,
       "",
       css},
      {"If-Range with an entity tag",
       {{"Range", "bytes=0-9"}, {"If-Range", "\"v1\""}},
       200,
       "",
       css},
      {"If-None-Match any", {{"If-None-Match", "*"}}, 304, "", ""},
      {"If-None-Match another tag", {{"If-None-Match", "\"v1\""}}, 200, "", css},
      {"If-Modified-Since", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 200, "", css},
      {"If-Match another tag", {{"If-Match", "\"v1\""}}, 412, "", ""},
  };
  for (const auto& c : cases) {
    auto r = app->request("GET", "/static/style.css", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("content-range"), c.contentRange) << c.name;
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
}

TEST_F(Server, GuardRefusesOtherHostsAndForeignPages) {
  const std::string port = std::to_string(app->port());
  const std::string self = "http://" + app->host();
  struct Case {
    const char* name;
    std::string method, target;
    std::map<std::string, std::string> headers;
    int status;  // 403 for a refused request, else the route's own answer
  } const cases[] = {
      {"page without Origin", "GET", "/", {}, 200},
      {"page by name", "GET", "/", {{"Host", "localhost:" + port}}, 200},
      {"page over IPv6 name", "GET", "/healthz", {{"Host", "[::1]:" + port}}, 200},
      {"rebound name", "GET", "/", {{"Host", "attacker.example:" + port}}, 403},
      {"other port", "GET", "/healthz", {{"Host", "127.0.0.1:1"}}, 403},
      {"no port", "GET", "/healthz", {{"Host", "127.0.0.1"}}, 403},
      {"own page posts",
       "POST",
       "/api/settings",
       {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}},
       400},
      {"foreign page posts", "POST", "/api/settings", {{"Origin", "http://attacker.example"}}, 403},
      {"sandboxed page posts", "POST", "/api/settings", {{"Origin", "null"}}, 403},
      {"cross-site form", "POST", "/api/settings", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"typed address", "GET", "/api/settings", {{"Sec-Fetch-Site", "none"}}, 200},
  };
  for (const auto& c : cases) {
    // The POST bodies are not JSON: a request that passes gets 400 and changes nothing.
    auto r = app->request(c.method, c.target, c.headers, c.method == "POST" ? "not json" : "");
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Forbidden\n") << c.name;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.name;
    }
  }
}

TEST_F(Server, BodyLimitIsOneMebibyte) {
  // A body of exactly the limit is read in full: the handler gets as far as checking
  // the (far too long) folder.
  auto full = app->request("POST", "/api/settings", {}, settingsBodyOfSize(1 << 20));
  EXPECT_EQ(full.status, 400);
  EXPECT_TRUE(startsWith(full.body, kFolderTooLong)) << shortText(full.body);

  // Just over the limit, and far over it: the client still gets the refusal although
  // the server reads no more of the body.
  for (std::size_t size : {(1u << 20) + 1, 16u << 20}) {
    auto over = app->request("POST", "/api/settings", {}, settingsBodyOfSize(size));
    EXPECT_EQ(over.status, 400) << size;
    EXPECT_EQ(shortText(over.body), "{\"error\":\"invalid request body\"}\n") << size;
  }

  // A chunked body has no declared length: the limit cuts it off while it is read.
  for (std::size_t size : {1u << 20, (1u << 20) + 1}) {
    RawConn c(app->port());
    std::string body = settingsBodyOfSize(size);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", body.size());
    ASSERT_TRUE(c.send("POST /api/settings HTTP/1.1\r\nHost: " + app->host() +
                       "\r\nTransfer-Encoding: chunked\r\n\r\n" + hex + "\r\n" + body +
                       "\r\n0\r\n\r\n"));
    auto r = qtest::parseResponse(c.readResponse(5s));
    EXPECT_EQ(r.status, 400) << size;
    if (size == 1u << 20) {
      EXPECT_TRUE(startsWith(r.body, kFolderTooLong)) << shortText(r.body);
    } else {
      EXPECT_EQ(shortText(r.body), "{\"error\":\"invalid request body\"}\n");
    }
  }

  // A connection that was kept alive is closed after the answer to a body over the limit.
  RawConn c(app->port());
  ASSERT_TRUE(
      c.send(rawRequest(*app, "POST", "/api/settings", "", settingsBodyOfSize((1 << 20) + 1))));
  auto r = qtest::parseResponse(c.readResponse(5s));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(c.closedWithin(5s));
}

TEST_F(Server, KeptAliveConnectionServesSeveralRequests) {
  RawConn c(app->port());
  for (const char* path : {"/healthz", "/static/style.css", "/api/settings"}) {
    ASSERT_TRUE(c.send(rawRequest(*app, "GET", path))) << path;
    auto r = qtest::parseResponse(c.readResponse(5s));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("connection"), "") << path;
  }
  // Two requests sent together are answered in order.
  ASSERT_TRUE(c.send(rawRequest(*app, "GET", "/healthz") + rawRequest(*app, "GET", "/nope")));
  EXPECT_EQ(qtest::parseResponse(c.readResponse(5s)).body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(qtest::parseResponse(c.readResponse(5s)).status, 404);
  // The client's "Connection: close" ends it.
  ASSERT_TRUE(c.send(rawRequest(*app, "GET", "/healthz", "Connection: close\r\n")));
  auto last = qtest::parseResponse(c.readResponse(5s));
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.header("connection"), "close");
  EXPECT_TRUE(c.closedWithin(5s));
}

TEST_F(Server, ExpectContinue) {
  {
    SCOPED_TRACE("body within the limit");
    RawConn c(app->port());
    const std::string body = "{}";
    ASSERT_TRUE(c.send("POST /api/settings HTTP/1.1\r\nHost: " + app->host() +
                       "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
    std::string interim = c.readResponse(5s);
    EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
    ASSERT_TRUE(c.send(body));
    auto r = qtest::parseResponse(c.readResponse(5s));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"download_dir is required\"}\n");  // the body was read
  }
  {
    SCOPED_TRACE("announced body over the limit");
    RawConn c(app->port());
    std::string head = "POST /api/settings HTTP/1.1\r\nHost: " + app->host() +
                       "\r\nExpect: 100-continue\r\nContent-Length: 1048577\r\n\r\n";
    ASSERT_TRUE(c.send(head));
    // No invitation to send: the refusal comes at once and the connection closes.
    auto r = qtest::parseResponse(c.readResponse(5s));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"invalid request body\"}\n");
    EXPECT_TRUE(c.closedWithin(5s));
  }
}

TEST(ServerBodyLimit, ZeroTurnsTheLimitOff) {
  App app(std::map<std::string, std::string>{{"HTTP_MAX_BODY_BYTES", "0"}});
  ASSERT_TRUE(app.started()) << app.log();
  auto r = app.request("POST", "/api/settings", {}, settingsBodyOfSize((1 << 20) + 1));
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(startsWith(r.body, kFolderTooLong)) << shortText(r.body);
}

// A German environment: without a window nothing sets the process locale from it, and
// with one the texts would still not follow it (see the unit tests under de_DE.UTF-8).
TEST(ServerLocale, GermanEnvironmentKeepsHttpDatesEnglish) {
  App app(std::map<std::string, std::string>{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}});
  ASSERT_TRUE(app.started()) << app.log();
  auto r = app.request("GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  const std::string date = r.header("date");
  EXPECT_TRUE(std::regex_match(
      date, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                       "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                       "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
      << date;
}

// One application with one-second header, read and idle limits.
class ServerTimeLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app = new App({{"HTTP_READ_HEADER_TIMEOUT_SECONDS", "1"},
                   {"HTTP_READ_TIMEOUT_SECONDS", "1"},
                   {"HTTP_IDLE_TIMEOUT_SECONDS", "1"}});
  }
  static void TearDownTestSuite() { delete app; }
  void SetUp() override { ASSERT_TRUE(app->started()) << app->log(); }
  static App* app;

  // Whether the server closes `c` later than a fraction of the one-second limit and
  // within a few seconds, counted from `since`.
  static void expectClosedByLimit(RawConn& c, Clock::time_point since) {
    EXPECT_TRUE(c.closedWithin(5s));
    auto waited = Clock::now() - since;
    EXPECT_GE(waited, 500ms);
    EXPECT_LT(waited, 5s);
  }
};
App* ServerTimeLimits::app = nullptr;

TEST_F(ServerTimeLimits, IncompleteHeadersAreCutOff) {
  {
    SCOPED_TRACE("half a request line");
    RawConn c(app->port());
    auto start = Clock::now();
    ASSERT_TRUE(c.send("GET /heal"));
    expectClosedByLimit(c, start);
  }
  {
    SCOPED_TRACE("header lines trickling in");
    RawConn c(app->port());
    auto start = Clock::now();
    ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\n"));
    bool cut = false;
    for (int i = 0; i < 12 && !cut; ++i) {
      std::this_thread::sleep_for(250ms);
      cut = !c.send("X-Filler-" + std::to_string(i) + ": 1\r\n") || c.closedWithin(1ms);
    }
    EXPECT_TRUE(cut || c.closedWithin(2s));
    EXPECT_GE(Clock::now() - start, 500ms);
  }
  {
    SCOPED_TRACE("a whole request");
    auto r = app->request("GET", "/healthz");
    EXPECT_EQ(r.status, 200);
  }
}

TEST_F(ServerTimeLimits, SlowBodyIsCutOff) {
  RawConn c(app->port());
  auto start = Clock::now();
  ASSERT_TRUE(c.send("POST /api/settings HTTP/1.1\r\nHost: " + app->host() +
                     "\r\nContent-Length: 30\r\n\r\n{\"download_dir\""));
  expectClosedByLimit(c, start);
}

TEST_F(ServerTimeLimits, IdleConnectionIsClosed) {
  RawConn c(app->port());
  ASSERT_TRUE(c.send(rawRequest(*app, "GET", "/healthz")));
  EXPECT_EQ(qtest::parseResponse(c.readResponse(5s)).status, 200);
  // A second request sent soon after is served on the same connection...
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c.send(rawRequest(*app, "GET", "/healthz")));
  EXPECT_EQ(qtest::parseResponse(c.readResponse(5s)).status, 200);
  // ...and a connection left idle is closed.
  expectClosedByLimit(c, Clock::now());
}

}  // namespace
