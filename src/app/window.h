// The desktop window: the only unit that touches the window and dialog kits.
#pragma once

#include <string>

namespace quorvel {

// Shows the web client at `baseURL`; returns when the window has been closed. Where no
// web view can be made it opens the user's browser instead and never returns.
void openWindow(const std::string& baseURL);

// The fallback: logs "WebView not available, opening browser: URL", starts xdg-open
// with the address (a failure to start it is ignored) and blocks for ever.
[[noreturn]] void openBrowserAndServeForever(const std::string& baseURL);

}  // namespace quorvel
