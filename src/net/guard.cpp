/*
 * Wraps a handler so that requests pass only if their Host names this server on loopback and their
 * Origin and Sec-Fetch-Site headers, where present, do not point to another site.
 */
#include "net/guard.h"

#include <boost/beast/http/field.hpp>
#include <string>

#include "net/http_text.h"

namespace quorvel::net {

namespace {
bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}
}  // namespace

bool isAllowedHost(std::string_view host, unsigned short port) {
  const std::string p = ":" + std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    // The port must be spelled out: with port 8080, "localhost:8080" passes and plain "localhost"
    // does not.
    if (equalsFold(host, std::string(name) + p)) return true;
  }
  return false;
}

bool isCrossSite(std::string_view origin, std::string_view secFetchSite, std::string_view host) {
  // Empty arguments count as absent here, so a client that sends neither header is not cross-site;
  // guardRequests handles headers that are present but empty.
  if (!secFetchSite.empty() && secFetchSite != "same-origin" && secFetchSite != "none") return true;
  if (!origin.empty() && !equalsFold(origin, "http://" + std::string(host))) return true;
  return false;
}

Handler guardRequests(unsigned short port, Handler next) {
  return [port, next = std::move(next)](Request& req, Response& res) {
    // A header that is present but empty still counts as present.
    bool hasOrigin = req.headers.find(boost::beast::http::field::origin) != req.headers.end();
    bool hasFetchSite = req.headers.find("Sec-Fetch-Site") != req.headers.end();
    std::string_view host = req.header("Host");
    std::string_view origin = req.header("Origin");
    std::string_view site = req.header("Sec-Fetch-Site");
    // Host is checked first because isCrossSite compares Origin with it, and a matching pair
    // proves nothing if Host itself is foreign.
    bool refused = !isAllowedHost(host, port) || (hasOrigin && origin.empty()) ||
                   (hasFetchSite && site.empty()) || isCrossSite(origin, site, host);
    if (refused) {
      plainError(res, 403, "Forbidden");
      return;
    }
    next(req, res);
  };
}

}  // namespace quorvel::net
