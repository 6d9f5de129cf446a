// Refuses requests that another web site makes through the user's browser: the
// server listens on loopback, but any page can send to it, and a DNS-rebinding page
// can even read the answers.
#pragma once

#include <string_view>

#include "net/http.h"

namespace quorvel::net {

// Host must name this server: "127.0.0.1:PORT", "localhost:PORT" or "[::1]:PORT".
bool isAllowedHost(std::string_view host, unsigned short port);

// A request is cross-site when it carries an Origin other than "http://" + its Host,
// or a Sec-Fetch-Site other than "same-origin" or "none".
bool isCrossSite(std::string_view origin, std::string_view secFetchSite, std::string_view host);

// Wraps `next`: refused requests get 403 "Forbidden".
Handler guardRequests(unsigned short port, Handler next);

}  // namespace quorvel::net
