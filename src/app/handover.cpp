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

// Whether the running instance at `baseURL` ("http://HOST:PORT") has brought its window
// to the front.
bool askToRaise(const std::string& baseURL) {
  const std::string address = baseURL.substr(baseURL.find("://") + 3);
  const std::string body = nlohmann::json{{"startup_id", startupToken()}}.dump();
  auto answer =
      net::sendRequest(address, "POST", "/api/window/raise", body, std::chrono::seconds(3));
  if (!answer || answer->Status != 200) return false;
  auto doc = nlohmann::json::parse(answer->Body, nullptr, false);
  return doc.is_object() && doc.value("raised", false) == true;
}

// Hands the addresses to the running instance at `baseURL`: whether it took them, and in
// `raised` whether it brought its window to the front.
bool offerAddresses(const std::string& baseURL, const std::vector<std::string>& urls,
                    bool& raised) {
  const std::string address = baseURL.substr(baseURL.find("://") + 3);
  nlohmann::json body{{"startup_id", startupToken()}};
  if (urls.size() == 1) {
    body["url"] = urls.front();
  } else {
    body["urls"] = urls;
  }
  auto answer =
      net::sendRequest(address, "POST", "/api/window/offer", body.dump(), std::chrono::seconds(3));
  if (!answer || answer->Status != 200) return false;
  auto doc = nlohmann::json::parse(answer->Body, nullptr, false);
  raised = doc.is_object() && doc.value("raised", false) == true;
  return doc.is_object() && doc.value("offered", false) == true;
}

}  // namespace

void handOverToRunningInstance(const std::string& baseURL,
                               const std::vector<std::string>& offered) {
  if (baseURL.empty()) {
    logLine("Quorvel is already running and still starting; it shows itself when ready");
    std::_Exit(0);
  }
  logLine("Quorvel is already running at " + baseURL);
  if (!offered.empty()) {
    bool raised = false;
    if (!offerAddresses(baseURL, offered, raised)) {
      logLine("Warning: the running instance did not take the address");
    } else if (raised) {
      std::_Exit(0);
    }
  }
  if (displayAvailable()) {
    if (askToRaise(baseURL)) std::_Exit(0);
    // It shows no window: one of our own on its address, for as long as the user keeps it.
    if (showWindow(baseURL)) std::_Exit(0);
  }
  openInBrowser(baseURL);
  std::_Exit(0);
}

}  // namespace quorvel
