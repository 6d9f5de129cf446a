#pragma once

#include "net/http.h"

namespace quorvel {
class JobRegistry;

namespace api {
// GET and POST "/api/settings": show and move the downloads folder.
void handleSettings(JobRegistry& srv, net::Request& req, net::Response& res);
}  // namespace api
}  // namespace quorvel
