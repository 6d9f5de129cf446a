// The HTTP server's time and body limits, read once at start from the environment.
#pragma once

#include <cstdint>

#include "base/config.h"

namespace quorvel {

struct httpServerConfig {
  Duration ReadTimeout = std::chrono::seconds(15);
  Duration ReadHeaderTimeout = std::chrono::seconds(10);
  Duration WriteTimeout = std::chrono::seconds(30);
  Duration IdleTimeout = std::chrono::seconds(60);
  std::int64_t MaxBodyBytes = 1 << 20;
};

// HTTP_READ_TIMEOUT_SECONDS, HTTP_READ_HEADER_TIMEOUT_SECONDS, HTTP_WRITE_TIMEOUT_SECONDS,
// HTTP_IDLE_TIMEOUT_SECONDS and HTTP_MAX_BODY_BYTES, with their defaults and warnings.
httpServerConfig loadHTTPServerConfig();

}  // namespace quorvel
