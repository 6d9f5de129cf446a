/*
 * Answers the page, health and window requests and ties each path to its handler and to the thread
 * it runs on. An offer travels through two routes: a later start posts the addresses, which are
 * checked and stored as a whole before the window is raised, and the page then collects them with
 * a GET. The handlers keep references to the job registry and the static tree, so both must
 * outlive the router.
 */
#include "app/routes.h"

#include "api/files_api.h"
#include "api/jobs_api.h"
#include "api/messages.h"
#include "api/options_api.h"
#include "api/preferences_api.h"
#include "api/probe_api.h"
#include "api/respond.h"
#include "api/settings_api.h"
#include "api/tools_api.h"
#include "app/offer.h"
#include "base/log.h"
#include "base/message_keys.h"
#include "net/file_response.h"
#include "registry/registry.h"

namespace quorvel {

void handleIndex(net::Request& req, net::Response& res) {
  // A different path that reaches this handler gets a 404 instead of the page.
  if (req.path != "/") {
    net::plainError(res, 404, "404 page not found");
    return;
  }
  auto page = embedded::find("web/index.html");
  if (!page) {
    net::plainError(res, 404, "not found");
    return;
  }
  res.status = 200;
  res.set("Content-Type", "text/html; charset=utf-8");
  res.parts.push_back(net::BodyPart::bytes(*page));
}

void handleHealthz(net::Request& req, net::Response& res) {
  if (req.method != "GET") {
    api::methodNotAllowed(res);
    return;
  }
  api::writeJSON(res, 200, nlohmann::json{{"status", "ok"}});
}

void handleStatic(const embedded::Tree& tree, net::Request& req, net::Response& res) {
  static constexpr std::string_view kPrefix = "/static/";
  // Both forms of the path must carry the prefix; rawPath counts only when it is filled.
  if (!req.path.starts_with(kPrefix) ||
      (!req.rawPath.empty() && !req.rawPath.starts_with(kPrefix))) {
    net::plainError(res, 404, "404 page not found");
    return;
  }
  // The prefix was tested above, so substr cannot start past the end: "/static/app.js" gives
  // "app.js", and "/static/" alone gives an empty name.
  net::serveEmbedded(req, res, tree, std::string_view(req.path).substr(kPrefix.size()));
}

void handleWindowRaise(windowRaiser raise, net::Request& req, net::Response& res) {
  if (req.method != "POST") {
    api::methodNotAllowed(res);
    return;
  }
  // The token is a courtesy to the desktop: a body without one still raises.
  std::string startupId;
  // With exceptions turned off, an empty or broken body parses to a discarded value. That is no
  // object, so startupId stays empty and the request goes on.
  auto doc = nlohmann::json::parse(req.body, nullptr, false);
  if (doc.is_object()) {
    if (auto it = doc.find("startup_id"); it != doc.end() && it->is_string()) startupId = *it;
  }
  // A null raise is never called and answers false. The status is 200 either way, so the caller
  // has to read the member.
  api::writeJSON(res, 200, nlohmann::json{{"raised", raise && raise(startupId)}});
}

void handleWindowOffer(windowRaiser raise, net::Request& req, net::Response& res) {
  if (req.method != "POST") {
    api::methodNotAllowed(res);
    return;
  }
  // The log gets the exact reason, the client one general text in its own language. This only
  // writes the answer: each caller must return right after it, or the offer would go on to be
  // stored.
  const auto refuse = [&](const std::string& why) {
    logLine("Refused an address offered to the window: " + why);
    api::writeError(res, 400, api::msgFor(api::requestLanguage(req), msg::kInvalidOffer));
  };
  nlohmann::json doc;
  if (!api::readFirstJSONValue(req.body, doc) || !doc.is_object()) {
    refuse("the body is not a JSON object");
    return;
  }
  std::vector<std::string> urls;
  // Collects into the local list only, so a refusal halfway through "urls" leaves an earlier offer
  // untouched.
  const auto take = [&](const nlohmann::json& value) {
    if (!value.is_string()) return false;
    // get_ref throws on another JSON type, hence the is_string test before it.
    const auto& text = value.get_ref<const std::string&>();
    if (!isOfferableAddress(text)) return false;
    urls.push_back(text);
    return true;
  };
  const nlohmann::json* one = api::jsonMember(doc, "url");
  const nlohmann::json* many = api::jsonMember(doc, "urls");
  // The two sides are equal when both members are missing or both are there, so exactly one of
  // them gets past this point.
  if ((one == nullptr) == (many == nullptr)) {
    refuse("neither \"url\" nor \"urls\", or both");
    return;
  }
  if (one && !take(*one)) {
    // The address is quoted only when it is a text, and shortened, since it can be long and hold
    // control characters.
    refuse(one->is_string() ? "not an http(s) address of at most 8192 bytes: " +
                                  shortForLog(one->get_ref<const std::string&>())
                            : "\"url\" is not a text");
    return;
  }
  if (many) {
    // The empty list is refused here because urls.front() below needs at least one address. The
    // size is tested before any entry is read.
    if (!many->is_array() || many->empty() || many->size() > kMaxOfferedAddresses) {
      refuse("\"urls\" is not a list of 1 to 100 addresses");
      return;
    }
    for (const auto& value : *many) {
      if (!take(value)) {
        refuse("an address in \"urls\" is not an http(s) address of at most 8192 bytes");
        return;
      }
    }
  }
  std::string startupId;
  if (const auto* id = api::jsonMember(doc, "startup_id"); id && id->is_string()) startupId = *id;
  // Must come before the move below, which gives the list away. Three addresses are logged as the
  // first one "and 2 more".
  logLine("An address was offered to the window: " + shortForLog(urls.front()) +
          (urls.size() > 1 ? " and " + std::to_string(urls.size() - 1) + " more" : ""));
  // Stored before the window is asked to come forward, so the page can already find the addresses
  // then. They stay stored when "raised" is false: the later start then opens the page itself, and
  // that page can take them.
  setOfferedAddresses(std::move(urls));
  api::writeJSON(res, 200,
                 nlohmann::ordered_json{{"offered", true}, {"raised", raise && raise(startupId)}});
}

void handleWindowOffered(net::Request& req, net::Response& res) {
  // The method is tested before anything is taken, so a request with the wrong one leaves the
  // offer in place.
  if (req.method != "GET") {
    api::methodNotAllowed(res);
    return;
  }
  api::writeJSON(res, 200, nlohmann::ordered_json{{"urls", takeOfferedAddresses()}});
}

void registerRoutes(net::Router& router, JobRegistry& srv, const embedded::Tree& staticTree,
                    windowRaiser raise) {
  // Handlers of the job registry, bound to it.
  auto on = [&srv](void (*h)(JobRegistry&, net::Request&, net::Response&)) {
    // The handler pointer is copied into the closure, while the registry is held by reference and
    // shared by all routes bound this way.
    return [&srv, h](net::Request& req, net::Response& res) { h(srv, req, res); };
  };
  // The page, its files, the options and the job list are answered from memory, on the
  // I/O thread; everything that touches the disk or runs a tool goes to the pool.
  constexpr auto inline_ = net::Runs::inline_;
  router.handle("/", handleIndex, inline_);
  router.handle("/healthz", handleHealthz, inline_);
  router.handle(
      "/static/",
      [&staticTree](net::Request& req, net::Response& res) { handleStatic(staticTree, req, res); },
      inline_);
  router.handle("/api/settings", on(api::handleSettings));
  router.handle("/api/preferences", on(api::handlePreferences));
  router.handle("/api/options", on(api::handleOptions), inline_);
  router.handle("/api/choices", on(api::handleChoices));
  router.handle("/api/probe", on(api::handleProbe));
  router.handle("/api/probe/details", on(api::handleProbeDetails));
  router.handle("/api/playlist", on(api::handlePlaylist));
  router.handle("/api/files", on(api::handleFiles));
  router.handle("/api/files/", on(api::handleFileDelete));
  router.handle("/api/jobs", on(api::handleJobs), inline_);
  router.handle("/api/jobs/completed", on(api::handleJobsCompleted));
  router.handle("/api/jobs/details", on(api::handleJobDetails), inline_);
  router.handle("/api/jobs/in-progress", on(api::handleJobsInProgress), inline_);
  router.handle("/api/download", on(api::handleDownload));
  router.handle("/api/jobs/", on(api::handleJobAction));
  router.handle("/api/history/status", on(api::handleHistoryStatus));
  // The tools handlers take no registry, so they are registered directly, without `on`.
  router.handle("/api/tools", api::handleTools);
  router.handle("/api/tools/update", api::handleToolsUpdate);
  router.handle("/api/tools/notes", api::handleToolsNotes);
  router.handle("/downloads/", on(api::handleDownloadFile));
  router.handle("/media/", on(api::handleMediaFile));
  // Not marked inline, so raise is called from a pool thread: whatever is passed in must be
  // callable from any thread, as raiseWindow is. The pointer may be null, which the handler
  // checks.
  router.handle("/api/window/raise", [raise](net::Request& req, net::Response& res) {
    handleWindowRaise(raise, req, res);
  });
  router.handle("/api/window/offer", [raise](net::Request& req, net::Response& res) {
    handleWindowOffer(raise, req, res);
  });
  // Fit for the I/O thread: it only moves a list out under a mutex that is held briefly.
  router.handle("/api/window/offered", handleWindowOffered, inline_);
}

}  // namespace quorvel
