// The page, health and routing rules against the running application.
#include <gtest/gtest.h>

#include "api/harness.h"

using qtest::App;

namespace {

// Sends requests to one running application and checks status, headers and body for the start
// page, the health endpoint and paths that need cleaning. Suite set-up starts the application and
// tear-down deletes it; the tests share it through a static pointer. Only the first test asserts
// that it started, so a failed start shows up in the others as wrong answers.
class Routing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app = new App(); }
  static void TearDownTestSuite() { delete app; }
  static App* app;
};
App* Routing::app = nullptr;

TEST_F(Routing, StartsHeadlessWithFallbackLine) {
  ASSERT_TRUE(app->started()) << app->log();
  EXPECT_TRUE(app->waitForLog("WebView not available, opening browser: http://" + app->host()));
  EXPECT_NE(app->log().find("HTTP server listening on " + app->host() + " (downloads → " +
                            app->downloadDir() + ")"),
            std::string::npos)
      << app->log();
}

TEST_F(Routing, PageAndHealth) {
  for (const char* method : {"GET", "POST"}) {
    auto r = app->request(method, "/");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<html"), std::string::npos);
  }
  auto h = app->request("GET", "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(h.body, "{\"status\":\"ok\"}\n");
  // Lower-case "get" is refused although GET works, so method names are compared with case.
  for (const char* method : {"HEAD", "POST", "get"}) {
    auto r = app->request(method, "/healthz");
    EXPECT_EQ(r.status, 405) << method;
    // An answer to HEAD carries no body, so there is no text to compare.
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, "Method not allowed\n");
    }
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(Routing, UncleanPathsRedirectToTheirCleanForm) {
  struct Case {
    const char* target;
    const char* location;
  } const cases[] = {
      {"/static", "/static/"},
      {"//healthz", "/healthz"},
      {"/a/../healthz?x=1&y=2", "/healthz?x=1&y=2"},
      {"/%2e%2e/static/./style.css", "/static/style.css"},
      {"/x//%0d%0aSet-Cookie:%20a=b", "/x/%0D%0ASet-Cookie:%20a=b"},
  };
  for (const auto& c : cases) {
    auto r = app->request("GET", c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("location"), c.location) << c.target;
    // The last target holds an encoded CR LF. Decoded into Location, it would end that header and
    // add a Set-Cookie line.
    EXPECT_EQ(r.header("set-cookie"), "") << c.target;
  }
  // The redirect leads to the page it names.
  EXPECT_EQ(app->request("GET", "/healthz?x=1&y=2").status, 200);
}

}  // namespace
