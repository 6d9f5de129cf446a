// The router: exact and prefix patterns, the most specific wins whatever the
// registration order; unclean paths and prefix names without their slash redirect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace quorvel::net {

// Where a route's handler runs: on the worker pool (it may block on disk, locks held
// for long, or child processes), or straight on the I/O thread (it only reads memory
// and takes short locks, so the hop to another thread would cost more than the work).
enum class Runs { onPool, inline_ };

class Router {
 public:
  // A pattern ending in "/" is a prefix route; any other is exact.
  void handle(std::string pattern, Handler handler, Runs runs = Runs::onPool);
  void serve(Request& req, Response& res) const;
  // Whether serving `req` needs no other thread: a redirect, a 404, or a route
  // registered to run inline.
  bool runsInline(const Request& req) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
    Runs runs;
  };
  const Route* match(std::string_view path) const;
  bool hasExact(std::string_view path) const;
  std::vector<Route> routes_;
};

// Lexically cleans a slash-separated path the way URL paths are cleaned for routing:
// one slash between segments, no "." segments, ".." removes the segment before it, a
// rooted result; a final slash of the input is kept (except for "/").
std::string cleanURLPath(std::string_view p);

}  // namespace quorvel::net
