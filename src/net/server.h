// The local HTTP server: a loopback listener, one coroutine per connection with the
// four time limits and the body limit, handlers run off the I/O threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net/server_config.h"

namespace quorvel::net {

class HttpServer {
 public:
  explicit HttpServer(httpServerConfig cfg);
  ~HttpServer();

  // Binds a listener on "host:port" ("127.0.0.1:0" lets the system pick the port).
  boost::system::error_code listen(const std::string& host, unsigned short port);
  // "127.0.0.1:PORT" of the bound listener.
  std::string address() const;
  unsigned short port() const;

  // Serves `handler` in the background on `threads` I/O threads. Requests for which
  // `runsInline` answers true are handled on the I/O thread itself, every other one
  // on the blocking pool. A failure of the listener that is not passing ends the
  // process with "server error: %v".
  void start(Handler handler, std::function<bool(const Request&)> runsInline = {}, int threads = 2);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Polls "http://ADDRESS/healthz" until it answers (any status), at most 60 tries of
// 500 ms each with 50 ms pauses; then warns and returns anyway.
void waitForServer(const std::string& address);

// Sends one GET and reports whether any HTTP answer came back within the time limit.
bool probeHealthz(const std::string& address, std::chrono::milliseconds limit);

// An answer to `sendRequest`.
struct ClientAnswer {
  unsigned Status = 0;
  std::string Body;
};

// One request ("GET", "POST", ...) to "http://ADDRESS" + `target` on a fresh connection,
// with Host set to ADDRESS and, for a body, Content-Type "application/json". Nothing when
// no whole answer came within `limit`.
std::optional<ClientAnswer> sendRequest(const std::string& address, std::string_view method,
                                        const std::string& target, const std::string& body,
                                        std::chrono::milliseconds limit);

}  // namespace quorvel::net
