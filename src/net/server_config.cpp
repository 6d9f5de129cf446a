/*
 * Builds the server's time and size limits from environment settings, each with its own fallback.
 */
#include "net/server_config.h"

namespace quorvel {

httpServerConfig loadHTTPServerConfig() {
  httpServerConfig c;
  c.ReadTimeout = envDurationSecondsOr("HTTP_READ_TIMEOUT_SECONDS", std::chrono::seconds(15));
  c.ReadHeaderTimeout =
      envDurationSecondsOr("HTTP_READ_HEADER_TIMEOUT_SECONDS", std::chrono::seconds(10));
  c.WriteTimeout = envDurationSecondsOr("HTTP_WRITE_TIMEOUT_SECONDS", std::chrono::seconds(30));
  c.IdleTimeout = envDurationSecondsOr("HTTP_IDLE_TIMEOUT_SECONDS", std::chrono::seconds(60));
  // Falls back to 1048576 bytes; the server enforces only a limit above zero.
  c.MaxBodyBytes = envIntOr("HTTP_MAX_BODY_BYTES", 1 << 20);
  return c;
}

}  // namespace quorvel
