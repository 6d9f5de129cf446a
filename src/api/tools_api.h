// GET "/api/tools": the outside tools' versions and sources, and the state of the
// update; POST "/api/tools/update": starts a check that installs what is newer;
// GET "/api/tools/notes": what the Tools area explains beyond the versions (the release
// this system is pinned to, which Deno runs and why, what cookie decryption lacks).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "net/http.h"
#include "tools/managed_tools.h"

namespace quorvel::api {

// The "update" object in `lang`.
nlohmann::ordered_json updateJSON(const updateStatus& u, std::string_view lang);
// One entry of "tools"; `nowUnix` fixes the age.
nlohmann::ordered_json toolJSON(const toolInfo& t, std::int64_t nowUnix);

void handleTools(net::Request& req, net::Response& res);
void handleToolsUpdate(net::Request& req, net::Response& res);
// The answer of /api/tools/notes.
nlohmann::ordered_json notesJSON(const toolsNotes& n);
void handleToolsNotes(net::Request& req, net::Response& res);

}  // namespace quorvel::api
