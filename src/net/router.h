// The router: exact and prefix patterns, the most specific wins whatever the
// registration order; unclean paths and prefix names without their slash redirect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace quorvel::net {

class Router {
 public:
  // A pattern ending in "/" is a prefix route; any other is exact.
  void handle(std::string pattern, Handler handler);
  void serve(Request& req, Response& res) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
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
