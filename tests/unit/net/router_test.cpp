// Route matching, redirects of unclean paths and the URL path cleaner.
#include "net/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::net {
namespace {

// A router whose handlers only record which pattern ran.
class RouterTest : public ::testing::Test {
 protected:
  void build(const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) {
      router.handle(p, [this, p](Request&, Response& res) {
        ran.push_back(p);
        res.status = 200;
      });
    }
  }

  Response serve(const std::string& method, const std::string& path,
                 const std::string& query = "") {
    Request req;
    req.method = method;
    req.path = path;
    req.rawPath = path;
    req.rawQuery = query;
    req.target = query.empty() ? path : path + "?" + query;
    Response res;
    ran.clear();
    router.serve(req, res);
    return res;
  }

  // The pattern whose handler ran for a GET of `path`, or "" when none did.
  std::string handlerFor(const std::string& path) {
    serve("GET", path);
    EXPECT_LE(ran.size(), 1u) << path;
    return ran.empty() ? "" : ran.front();
  }

  Router router;
  std::vector<std::string> ran;
};

// The application's route table, in its own order.
const std::vector<std::string> kTable = {
    "/",          "/healthz",    "/static/",  "/api/settings",       "/api/options",
    "/api/probe", "/api/files",  "/api/jobs", "/api/jobs/completed", "/api/download",
    "/api/jobs/", "/downloads/", "/media/",
};

TEST_F(RouterTest, MostSpecificPatternWinsWhateverTheOrder) {
  struct Case {
    const char* path;
    const char* handler;
  } const cases[] = {
      {"/", "/"},
      {"/no-such-page", "/"},
      {"/api/nothing", "/"},
      {"/healthz", "/healthz"},
      {"/healthz/", "/"},  // an exact pattern takes only its own path
      {"/static/style.css", "/static/"},
      {"/static/", "/static/"},
      {"/api/jobs", "/api/jobs"},
      {"/api/jobs/", "/api/jobs/"},
      {"/api/jobs/completed", "/api/jobs/completed"},
      {"/api/jobs/completed/cancel", "/api/jobs/"},
      {"/api/jobs/1234/cancel", "/api/jobs/"},
      {"/api/settings", "/api/settings"},
      {"/api/settingsx", "/"},
      {"/downloads/a b.mp4", "/downloads/"},
      {"/media/x.mp3", "/media/"},
  };
  std::vector<std::string> reversed(kTable.rbegin(), kTable.rend());
  for (const auto& order : {kTable, reversed}) {
    SCOPED_TRACE(order.front() == "/" ? "table order" : "reversed order");
    router = Router();
    build(order);
    for (const auto& c : cases) EXPECT_EQ(handlerFor(c.path), c.handler) << c.path;
  }
}

TEST_F(RouterTest, LongerPrefixBeatsShorter) {
  for (const std::vector<std::string>& order :
       {std::vector<std::string>{"/a/", "/a/b/", "/a/b/c/"}, {"/a/b/c/", "/a/b/", "/a/"}}) {
    router = Router();
    build(order);
    EXPECT_EQ(handlerFor("/a/x"), "/a/");
    EXPECT_EQ(handlerFor("/a/b/x"), "/a/b/");
    EXPECT_EQ(handlerFor("/a/b/c/x"), "/a/b/c/");
  }
}

TEST_F(RouterTest, NoMatchWithoutCatchAllIsPlain404) {
  build({"/api/jobs", "/static/"});
  auto res = serve("GET", "/elsewhere");
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(res.status, 404u);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.headers["Content-Type"], "text/plain; charset=utf-8");
}

TEST_F(RouterTest, RedirectsUncleanPathsAndPrefixNamesWithQueryKept) {
  build(kTable);
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    const char* location;  // "" when the request is routed, not redirected
  } const cases[] = {
      {"GET", "//a", "", "/a"},
      {"GET", "/a//b", "", "/a/b"},
      {"GET", "/a/./b", "", "/a/b"},
      {"GET", "/a/../b", "", "/b"},
      {"GET", "/a/b/..", "", "/a"},
      {"GET", "/..", "", "/"},
      {"GET", "/a//b/", "", "/a/b/"},  // the final slash is kept
      {"GET", "/api//jobs/completed", "x=1&y=%20", "/api/jobs/completed?x=1&y=%20"},
      {"DELETE", "/api/jobs/./completed", "", "/api/jobs/completed"},
      {"GET", "/static", "", "/static/"},
      {"GET", "/static", "v=2", "/static/?v=2"},
      {"POST", "/api/jobs", "", ""},  // exact route: no slash added
      {"GET", "/api/jobs/", "", ""},  // a clean path with a final slash stays
      {"GET", "/a/b/", "", ""},
      {"GET", "/media", "", "/media/"},
      // The path arrives decoded; the Location carries it escaped again.
      {"GET", "/a b//c", "q=%20", "/a%20b/c?q=%20"},
      {"GET", "/x//\r\nSet-Cookie: a=b", "", "/x/%0D%0ASet-Cookie:%20a=b"},
      {"GET", "/what?//now#", "", "/what%3F/now%23"},
      {"GET", "/\"><script>//", "", "/%22%3E%3Cscript%3E/"},
      {"GET", "/\xC5\xBC\xC3\xB3\xC5\x82w//", "", "/%C5%BC%C3%B3%C5%82w/"},
      {"GET", "/keep/$&+,:;=@-._~//", "", "/keep/$&+,:;=@-._~/"},
  };
  for (const auto& c : cases) {
    auto res = serve(c.method, c.path, c.query);
    if (*c.location == '\0') {
      EXPECT_EQ(ran.size(), 1u) << c.method << " " << c.path;
      continue;
    }
    EXPECT_TRUE(ran.empty()) << c.path;
    EXPECT_EQ(res.status, 301u) << c.path;
    EXPECT_EQ(res.headers["Location"], c.location) << c.path;
  }
}

TEST_F(RouterTest, RedirectPageLinksTheNewAddress) {
  build(kTable);
  auto res = serve("GET", "/a//b", "x=1&y='2'");
  EXPECT_EQ(res.status, 301u);
  EXPECT_EQ(res.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(res.body, "<a href=\"/a/b?x=1&amp;y=&#39;2&#39;\">Moved Permanently</a>.\n\n");
  // Other methods get the status and the Location only.
  res = serve("POST", "/a//b");
  EXPECT_EQ(res.status, 301u);
  EXPECT_EQ(res.headers["Location"], "/a/b");
  EXPECT_EQ(res.body, "");
}

TEST(RouterCleanURLPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } const cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"//", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a//b//", "/a/b/"},
      {"/a/./b/.", "/a/b"},
      {"/a/./", "/a/"},
      {"/a/../b", "/b"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/../../a", "/a"},
      {"/a/b/../../c/", "/c/"},
      {"/a/.b/..c/", "/a/.b/..c/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanURLPath(c.in), c.out) << '"' << c.in << '"';
}

// Only routes registered to run inline, and answers the router gives itself (redirects
// and 404), stay on the I/O thread; everything else goes to the pool.
TEST(RouterDispatch, InlineOnlyWhereRegistered) {
  Router router;
  auto none = [](Request&, Response&) {};
  router.handle("/api/jobs", none, Runs::inline_);
  router.handle("/api/jobs/", none);
  router.handle("/static/", none, Runs::inline_);
  struct Case {
    const char* path;
    bool inline_;
  };
  const Case cases[] = {
      {"/api/jobs", true},         {"/api/jobs/abc/cancel", false},
      {"/static/style.css", true}, {"/static/../api/jobs/x", true},  // a redirect to the clean path
      {"/nothing", true},                                            // 404
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    req.path = c.path;
    EXPECT_EQ(router.runsInline(req), c.inline_) << c.path;
  }
}

}  // namespace
}  // namespace quorvel::net
