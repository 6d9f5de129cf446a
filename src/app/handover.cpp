#include "app/handover.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/window.h"
#include "base/log.h"
#include "net/server.h"

namespace quorvel {

namespace {

// The launcher's token for this start, passed on so that the desktop lets the running
// instance take the focus: Wayland's activation token, else X11's startup id.
std::string startupToken() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

// POSTs `body`, with this start's startup id, to `path` of the running instance at
// `baseURL` ("http://HOST:PORT"): its answer, or null when it gave no JSON object with 200.
nlohmann::json askRunningInstance(const std::string& baseURL, const char* path,
                                  nlohmann::json body) {
  const std::string address = baseURL.substr(baseURL.find("://") + 3);
  body["startup_id"] = startupToken();
  auto answer = net::sendRequest(address, "POST", path, body.dump(), std::chrono::seconds(3));
  if (!answer || answer->Status != 200) return nullptr;
  auto doc = nlohmann::json::parse(answer->Body, nullptr, false);
  return doc.is_object() ? doc : nullptr;
}

// Whether the answer's `member` is true.
bool said(const nlohmann::json& answer, const char* member) {
  return answer.is_object() && answer.value(member, false) == true;
}

}  // namespace

void handOverToRunningInstance(const std::string& baseURL,
                               const std::vector<std::string>& offered) {
  if (baseURL.empty()) {
    logLine("Quorvel is already running and still starting; it shows itself when ready");
    std::_Exit(0);
  }
  logLine("Quorvel is already running at " + baseURL);
  // An offer taken has asked the window to come to the front already.
  bool raiseAsked = false;
  if (!offered.empty()) {
    nlohmann::json body;
    if (offered.size() == 1) {
      body["url"] = offered.front();
    } else {
      body["urls"] = offered;
    }
    const nlohmann::json answer = askRunningInstance(baseURL, "/api/window/offer", std::move(body));
    raiseAsked = said(answer, "offered");
    if (!raiseAsked) {
      logLine("Warning: the running instance did not take the address");
    } else if (said(answer, "raised")) {
      std::_Exit(0);
    }
  }
  if (displayAvailable()) {
    if (!raiseAsked &&
        said(askRunningInstance(baseURL, "/api/window/raise", nlohmann::json::object()),
             "raised")) {
      std::_Exit(0);
    }
    // It shows no window: one of our own on its address, for as long as the user keeps it.
    if (showWindow(baseURL)) std::_Exit(0);
  }
  openInBrowser(baseURL);
  std::_Exit(0);
}

}  // namespace quorvel
