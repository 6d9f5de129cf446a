// The route table and the page and health routes.
#pragma once

#include <string>

#include "base/embedded.h"
#include "net/router.h"

namespace quorvel {
class JobRegistry;

void handleIndex(net::Request& req, net::Response& res);
void handleHealthz(net::Request& req, net::Response& res);
// "/static/": the rest of the path inside the embedded "web/static" tree.
void handleStatic(const embedded::Tree& tree, net::Request& req, net::Response& res);

// Asks this process's window to come to the front; false when it shows none.
using windowRaiser = bool (*)(const std::string& startupId);

// "/api/window/raise", POST: a later start of the application asks the running one to
// bring its window to the front. The optional JSON body {"startup_id": "..."} carries
// the launcher's token of that start. Answers {"raised": true} when the window is shown
// (or about to be), {"raised": false} when there is none (no `raise`, or the browser
// fallback); the later start then opens the address itself.
void handleWindowRaise(windowRaiser raise, net::Request& req, net::Response& res);

// "/api/window/offer", POST: a later start (opened with a quorvel: address) hands the
// running one addresses for its form. The JSON body {"url": "..."} or {"urls": [...]}
// (http or https, at most 8,192 bytes each, at most 100), with the optional
// "startup_id" of "/api/window/raise". The addresses replace any offer not yet taken,
// and the window is asked to come to the front. Answers {"offered": true, "raised": ...};
// 400 with the catalogue's text when an address is refused (nothing changes then).
void handleWindowOffer(windowRaiser raise, net::Request& req, net::Response& res);

// "/api/window/offered", GET: the offered addresses, once: {"urls": [...]}, empty when
// there is none. The page fills its form with them; nothing is downloaded.
void handleWindowOffered(net::Request& req, net::Response& res);

// Registers every route in table order.
void registerRoutes(net::Router& router, JobRegistry& srv, const embedded::Tree& staticTree,
                    windowRaiser raise = nullptr);

}  // namespace quorvel
