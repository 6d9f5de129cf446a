// GET "/api/options": languages and the User-Agent profiles with labels.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "net/http.h"

namespace quorvel {
class JobRegistry;

namespace api {

struct userAgentProfileOption {
  std::string Label;
  std::string Value;
};

// Profile key -> label in `lang` (English for other languages) and User-Agent text.
std::map<std::string, userAgentProfileOption> localizedUserAgentProfilesFor(std::string_view lang);

void handleOptions(JobRegistry& srv, net::Request& req, net::Response& res);

}  // namespace api
}  // namespace quorvel
