/*
 * Answers a request in two steps: the path is corrected first, then looked up. Unclean or
 * slashless paths get a 301, unmatched ones a 404, and the rest go to the chosen handler on the
 * calling thread. Lookups return pointers into the route vector, so registration must end before
 * serving starts. The inline check repeats these decisions without answering, so both must change
 * together.
 */
#include "net/router.h"

#include <vector>

#include "base/paths.h"

namespace quorvel::net {

namespace {
// `path` is decoded and must be escaped again; the query is still encoded and is appended as it
// came.
void redirect(const Request& req, Response& res, const std::string& path) {
  std::string location = escapeURLPath(path);
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  res.status = 301;
  res.set("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.set("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n";
  }
}
}  // namespace

std::string cleanURLPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string r = cleanPath("/" + std::string(p));  // rooted: ".." stops at the top
  // The cleaned path has lost its final slash: "/a/../b/" gives "/b", then "/b/".
  if (p.back() == '/' && r != "/") r += '/';
  return r;
}

void Router::handle(std::string pattern, Handler handler, Runs runs) {
  routes_.push_back({std::move(pattern), std::move(handler), runs});
}

bool Router::runsInline(const Request& req) const {
  const Route* r = match(req.path);
  return !r || r->runs == Runs::inline_ ||
         (req.method != "CONNECT" && cleanURLPath(req.path) != req.path);
}

bool Router::hasExact(std::string_view path) const {
  for (const auto& r : routes_) {
    if (r.pattern == path) return true;
  }
  return false;
}

const Router::Route* Router::match(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    bool prefix = r.pattern.ends_with('/');
    if (!prefix) {
      if (r.pattern == path) return &r;  // an exact pattern beats every prefix
      continue;
    }
    // For "/a/b/c", "/a/b/" (5 characters) beats "/a/" (3). The strict comparison keeps the first
    // of two equal patterns.
    if (path.starts_with(r.pattern) && (!best || r.pattern.size() > best->pattern.size())) {
      best = &r;
    }
  }
  return best;
}

void Router::serve(Request& req, Response& res) const {
  if (req.method != "CONNECT") {
    std::string clean = cleanURLPath(req.path);
    if (clean != req.path) {
      redirect(req, res, clean);
      return;
    }
    // "/static" names the prefix route "/static/": send the client there.
    if (!req.path.ends_with('/') && !hasExact(req.path) && hasExact(req.path + "/")) {
      redirect(req, res, req.path + "/");
      return;
    }
  }
  const Route* r = match(req.path);
  if (!r) {
    plainError(res, 404, "404 page not found");
    return;
  }
  r->handler(req, res);
}

}  // namespace quorvel::net
