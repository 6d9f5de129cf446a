// The route table and the page and health routes.
#pragma once

#include "app/embedded.h"
#include "net/router.h"

namespace quorvel {
struct server;

void handleIndex(net::Request& req, net::Response& res);
void handleHealthz(net::Request& req, net::Response& res);
// "/static/": the rest of the path inside the embedded "web/static" tree.
void handleStatic(const embedded::Tree& tree, net::Request& req, net::Response& res);

// Registers every route in table order.
void registerRoutes(net::Router& router, server& srv, const embedded::Tree& staticTree);

}  // namespace quorvel
