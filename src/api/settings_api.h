#pragma once

#include "net/http.h"

namespace quorvel {
struct server;

namespace api {
// GET and POST "/api/settings": show and move the downloads folder.
void handleSettings(server& srv, net::Request& req, net::Response& res);
}  // namespace api
}  // namespace quorvel
