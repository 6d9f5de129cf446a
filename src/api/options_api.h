// GET "/api/options": languages and the User-Agent profiles with labels. GET
// "/api/choices": the lists the download choices offer (resolutions, and the browsers
// whose cookies a job may use).
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "media/browser_cookies.h"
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

// The browsers found, in the order found, each {"default", "label", "name", "profiles"}:
// "default" when "browser:NAME" alone finds its cookies, "profiles" the PROFILE values a
// request sends as "browser:NAME:PROFILE".
nlohmann::json browsersJSON(const std::vector<foundBrowser>& found);

void handleOptions(JobRegistry& srv, net::Request& req, net::Response& res);
// {"browsers": browsersJSON, "max_heights": [0, ...]}; the labels need no language.
void handleChoices(JobRegistry& srv, net::Request& req, net::Response& res);

}  // namespace api
}  // namespace quorvel
