/*
 * Answers the requests about the external tools: their versions with the update state, the start
 * of an update, and the notes on them. Each handler checks the method first, then turns a snapshot
 * taken from elsewhere into ordered JSON, so members keep the order written here. No state is held
 * in this code; the update's progress is read anew through currentUpdateStatus for every answer
 * that shows it.
 */
#include "api/tools_api.h"

#include <chrono>

#include "api/messages.h"
#include "api/respond.h"

namespace quorvel::api {

namespace {
// Both branches are spelled as ordered_json because the conditional needs one common type; an
// empty optional becomes null, so the member stays in the answer.
template <class T>
nlohmann::ordered_json orNull(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// The age is worked out only from a known release date; without one, both "release_date" and
// "age_days" are null.
nlohmann::ordered_json toolJSON(const toolInfo& t, std::int64_t nowUnix) {
  std::optional<std::int64_t> age;
  if (t.ReleaseDate) age = ageDays(*t.ReleaseDate, nowUnix);
  return {{"name", t.Name},
          {"version", orNull(t.Version)},
          {"source", orNull(t.Source)},
          {"path", orNull(t.Path)},
          {"release_date", orNull(t.ReleaseDate)},
          {"age_days", orNull(age)}};
}

nlohmann::ordered_json updateJSON(const updateStatus& u, std::string_view lang) {
  nlohmann::ordered_json out{{"status", u.Status}, {"progress", orNull(u.Progress)}};
  // "error" is left out unless the update failed with a message key, while an unknown "progress"
  // or "checked_at" is sent as null.
  if (u.Status == updateFailed && !u.ErrorKey.empty()) {
    std::string detail = u.ErrorDetail;
    out["error"] = msgfFor(lang, u.ErrorKey, u.ErrorTool, detail);
  }
  out["checked_at"] =
      u.CheckedAt.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(u.CheckedAt);
  out["available"] = u.YTDLPAvailable;
  return out;
}

void handleTools(net::Request& req, net::Response& res) {
  if (req.method != "GET") {
    methodNotAllowed(res);
    return;
  }
  const std::string lang = requestLanguage(req);
  // Read once, so all tools in one answer are aged against the same moment.
  const std::int64_t now = nowSeconds();
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  for (const toolInfo& t : toolVersions()) tools.push_back(toolJSON(t, now));
  writeJSON(res, 200,
            nlohmann::ordered_json{{"tools", std::move(tools)},
                                   {"update", updateJSON(currentUpdateStatus(), lang)}});
}

void handleToolsUpdate(net::Request& req, net::Response& res) {
  if (req.method != "POST") {
    methodNotAllowed(res);
    return;
  }
  // A start that is refused gives 409; otherwise 202 carries the status as it stands right after
  // the start.
  const std::string lang = requestLanguage(req);
  // The sources come from the environment only, never from a request.
  if (!startToolsUpdate()) {
    writeError(res, 409, msgFor(lang, kToolsUpdateRunning));
    return;
  }
  writeJSON(res, 202, updateJSON(currentUpdateStatus(), lang));
}

nlohmann::ordered_json notesJSON(const toolsNotes& n) {
  // Empty text means unknown here and is sent as null.
  auto orNone = [](const std::string& v) {
    return v.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v);
  };
  // "pinned_for" hangs on the tag, not on its own text: without a pinned tag it is null even if
  // PinnedRuntime is filled.
  return {
      {"ytdlp",
       {{"pinned_tag", orNone(n.PinnedTag)},
        {"pinned_for", n.PinnedTag.empty() ? nlohmann::ordered_json(nullptr)
                                           : nlohmann::ordered_json(n.PinnedRuntime)}}},
      {"deno",
       {{"in_use", orNone(n.Deno)},
        {"path", orNone(n.PathDeno)},
        {"path_version", orNone(n.PathDenoVersion)},
        {"at_least", std::string(kDenoAtLeast)}}},
      {"cookies", {{"desktop", orNone(n.CookieDesktop)}, {"install", orNone(n.CookieMissing)}}}};
}

void handleToolsNotes(net::Request& req, net::Response& res) {
  if (req.method != "GET") {
    methodNotAllowed(res);
    return;
  }
  writeJSON(res, 200, notesJSON(currentToolsNotes()));
}

}  // namespace quorvel::api
