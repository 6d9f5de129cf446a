/*
 * Checks which addresses checkReleaseSource accepts: HTTPS to any host in the table, but plain
 * HTTP only to the local machine.
 */
#include "jobs/fetch.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

TEST(FetchTest, ReleaseSourcesAreHTTPSOrLoopbackHTTP) {
  struct Case {
    std::string url;
    bool ok;
  } const cases[] = {
      {"https://github.com/yt-dlp/yt-dlp/releases/latest/download", true},
      {"https://mirror.example:8443/dl", true},
      {"http://127.0.0.1:8080/current", true},
      {"http://127.1.2.3/x", true},
      {"http://localhost:9/x", true},
      {"http://LOCALHOST:9/x", true},
      {"http://[::1]:9/x", true},
      {"http://example.com/x", false},
      {"http://127.0.0.1.example.com/x", false},
      {"http://10.0.0.1/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///tmp/x", false},
      {"github.com/yt-dlp", false},
      {"", false},
  };
  // An empty result means accepted, so it is compared with `ok`. "127.0.0.1.example.com" shows
  // that the whole host counts, not its beginning.
  for (const Case& c : cases) EXPECT_EQ(checkReleaseSource(c.url).empty(), c.ok) << c.url;
}

}  // namespace
}  // namespace quorvel
