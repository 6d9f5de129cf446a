// The Host and cross-site checks in front of the router.
#include "net/guard.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quorvel::net {
namespace {

// The port the server is taken to listen on; the Host values that should pass have to repeat it.
constexpr unsigned short kPort = 8080;

TEST(GuardAllowedHost, Table) {
  struct Case {
    const char* host;
    bool allowed;
  } const cases[] = {
      {"127.0.0.1:8080", true},
      {"localhost:8080", true},
      {"LocalHost:8080", true},
      {"[::1]:8080", true},
      {"127.0.0.1:8081", false},
      {"localhost:80", false},
      {"[::1]:808", false},
      {"127.0.0.1:08080", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"[::1]", false},
      {"::1:8080", false},
      {"0.0.0.0:8080", false},
      {"127.0.0.2:8080", false},
      {"evil.localhost:8080", false},
      {"localhost.evil.com:8080", false},
      {"example.com:8080", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isAllowedHost(c.host, kPort), c.allowed) << '"' << c.host << '"';
}

TEST(GuardCrossSite, Table) {
  const char* host = "127.0.0.1:8080";
  // An empty string stands for a header that was not sent. Either header is enough to make a
  // request cross-site, as the last two rows show: a good value in one does not outweigh a bad
  // value in the other.
  struct Case {
    const char* origin;
    const char* fetchSite;
    bool crossSite;
  } const cases[] = {
      {"", "", false},
      {"http://127.0.0.1:8080", "", false},
      {"HTTP://127.0.0.1:8080", "", false},
      {"http://localhost:8080", "", true},  // another name for this server is another origin
      {"https://127.0.0.1:8080", "", true},
      {"http://127.0.0.1:8081", "", true},
      {"http://127.0.0.1", "", true},
      {"http://127.0.0.1:8080/", "", true},
      {"http://evil.example", "", true},
      {"null", "", true},
      {"", "same-origin", false},
      {"", "none", false},
      {"", "cross-site", true},
      {"", "same-site", true},
      {"http://127.0.0.1:8080", "same-origin", false},
      {"http://127.0.0.1:8080", "cross-site", true},
      {"http://evil.example", "same-origin", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCrossSite(c.origin, c.fetchSite, host), c.crossSite)
        << "Origin \"" << c.origin << "\" Sec-Fetch-Site \"" << c.fetchSite << '"';
  }
  EXPECT_FALSE(isCrossSite("http://localhost:8080", "", "localhost:8080"));
  EXPECT_FALSE(isCrossSite("http://[::1]:8080", "", "[::1]:8080"));
}

// Runs whole requests through the guard, with a handler in place of the router that records
// whether it was called.
TEST(GuardRequests, RefusedRequestsNeverReachTheRouter) {
  using Headers = std::map<std::string, std::string>;
  // The rows with an empty Origin or Sec-Fetch-Site must be refused, yet isCrossSite treats "" as
  // absent and lets it pass. The guard therefore has to tell a header that is present but empty
  // from a missing one before it calls that function.
  struct Case {
    const char* name;
    Headers headers;
    bool passes;
  } const cases[] = {
      {"page load", {{"Host", "127.0.0.1:8080"}}, true},
      {"same-origin fetch",
       {{"Host", "localhost:8080"},
        {"Origin", "http://localhost:8080"},
        {"Sec-Fetch-Site", "same-origin"}},
       true},
      {"typed address", {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "none"}}, true},
      {"no Host", {}, false},
      {"rebound name", {{"Host", "attacker.example:8080"}}, false},
      {"foreign page", {{"Host", "127.0.0.1:8080"}, {"Origin", "https://attacker.example"}}, false},
      {"sandboxed frame", {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, false},
      {"empty Origin", {{"Host", "127.0.0.1:8080"}, {"Origin", ""}}, false},
      {"empty Sec-Fetch-Site", {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", ""}}, false},
      {"cross-site form", {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "cross-site"}}, false},
  };
  for (const auto& c : cases) {
    bool reached = false;
    Handler h = guardRequests(kPort, [&reached](Request&, Response& res) {
      // Captured by reference, so `reached` has to be declared inside the loop and before the
      // handler; each case then starts from false.
      reached = true;
      res.status = 204;
    });
    Request req;
    req.method = "POST";
    req.path = req.target = "/api/settings";
    for (const auto& [k, v] : c.headers) req.headers.set(k, v);
    Response res;
    h(req, res);
    EXPECT_EQ(reached, c.passes) << c.name;
    // A refused request must get a complete answer from the guard itself, since no handler runs to
    // fill it in.
    if (!c.passes) {
      EXPECT_EQ(res.status, 403u) << c.name;
      EXPECT_EQ(res.body, "Forbidden\n") << c.name;
      EXPECT_EQ(res.headers["Content-Type"], "text/plain; charset=utf-8") << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvel::net
