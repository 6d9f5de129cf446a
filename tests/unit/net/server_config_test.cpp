/*
 * Loads the HTTP server settings from environment variables and checks both the values returned
 * and the text logged. Each table row holds the variables to set, the configuration wanted and the
 * exact log wanted. The loop applies a row through EnvSet, runs the loader inside logTexts and
 * then compares the result field by field, so the environment must be in place before the loader
 * is called.
 */
#include "net/server_config.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"

namespace quorvel {
namespace {

const char* const kHTTPVars[] = {"HTTP_READ_TIMEOUT_SECONDS", "HTTP_READ_HEADER_TIMEOUT_SECONDS",
                                 "HTTP_WRITE_TIMEOUT_SECONDS", "HTTP_IDLE_TIMEOUT_SECONDS",
                                 "HTTP_MAX_BODY_BYTES"};

TEST(ConfigLoad, HTTPServerConfig) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    httpServerConfig want;
    std::vector<std::string> log;
  };
  // The four durations share one type, so arguments in the wrong order still compile: keep them as
  // read, header, write, idle.
  const auto config = [](Duration read, Duration header, Duration write, Duration idle,
                         std::int64_t body) {
    httpServerConfig c;
    c.ReadTimeout = read;
    c.ReadHeaderTimeout = header;
    c.WriteTimeout = write;
    c.IdleTimeout = idle;
    c.MaxBodyBytes = body;
    return c;
  };
  const auto defaults = config(seconds(15), seconds(10), seconds(30), seconds(60), kMiB);
  // Zero stays zero, a timeout of -7 becomes zero, yet a body limit of -1 is kept. " 100 " is read
  // as 100. In the last row the tab counts as unset and gives no warning, and the other warnings
  // come in the loader's order, not the row's.
  const std::vector<Case> cases = {
      {{}, defaults, noWarning()},
      {{{"HTTP_READ_TIMEOUT_SECONDS", "0"}},
       config(Duration(0), seconds(10), seconds(30), seconds(60), kMiB),
       noWarning()},
      {{{"HTTP_MAX_BODY_BYTES", "-1"}},
       config(seconds(15), seconds(10), seconds(30), seconds(60), -1),
       noWarning()},
      {{{"HTTP_READ_TIMEOUT_SECONDS", "1"},
        {"HTTP_READ_HEADER_TIMEOUT_SECONDS", "2"},
        {"HTTP_WRITE_TIMEOUT_SECONDS", "3"},
        {"HTTP_IDLE_TIMEOUT_SECONDS", "4"},
        {"HTTP_MAX_BODY_BYTES", " 100 "}},
       config(seconds(1), seconds(2), seconds(3), seconds(4), 100),
       noWarning()},
      {{{"HTTP_IDLE_TIMEOUT_SECONDS", "-7"}},
       config(seconds(15), seconds(10), seconds(30), Duration(0), kMiB),
       noWarning()},
      {{{"HTTP_MAX_BODY_BYTES", "1MB"},
        {"HTTP_WRITE_TIMEOUT_SECONDS", "1m"},
        {"HTTP_READ_HEADER_TIMEOUT_SECONDS", "5s"},
        {"HTTP_READ_TIMEOUT_SECONDS", "ten"},
        {"HTTP_IDLE_TIMEOUT_SECONDS", "\t"}},
       defaults,
       {R"(Ignoring invalid seconds value for HTTP_READ_TIMEOUT_SECONDS: "ten")",
        R"(Ignoring invalid seconds value for HTTP_READ_HEADER_TIMEOUT_SECONDS: "5s")",
        R"(Ignoring invalid seconds value for HTTP_WRITE_TIMEOUT_SECONDS: "1m")",
        R"(Ignoring invalid integer for HTTP_MAX_BODY_BYTES: "1MB")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.env));
    EnvSet env(kHTTPVars, c.env);
    httpServerConfig got;
    // The lambda fills got while the log is captured, so this line must run before the field
    // checks.
    EXPECT_EQ(logTexts([&] { got = loadHTTPServerConfig(); }), c.log);
    EXPECT_EQ(got.ReadTimeout.count(), c.want.ReadTimeout.count());
    EXPECT_EQ(got.ReadHeaderTimeout.count(), c.want.ReadHeaderTimeout.count());
    EXPECT_EQ(got.WriteTimeout.count(), c.want.WriteTimeout.count());
    EXPECT_EQ(got.IdleTimeout.count(), c.want.IdleTimeout.count());
    EXPECT_EQ(got.MaxBodyBytes, c.want.MaxBodyBytes);
  }
}

}  // namespace
}  // namespace quorvel
