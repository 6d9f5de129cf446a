// The desktop window: the only unit that touches the window and dialog kits.
#pragma once

#include <sys/types.h>

#include <string>

namespace quorvel {

// Whether a window could be shown at all: the environment names a display.
bool displayAvailable();

// Shows the web client at `baseURL` in a window: true once the window has been closed,
// false at once when none can be made (no display, no window module, no web view).
bool showWindow(const std::string& baseURL);

// Shows the web client at `baseURL`; returns when the window has been closed. Where no
// web view can be made it opens the user's browser instead and never returns.
void openWindow(const std::string& baseURL);

// Asks this process's window to come to the front; callable from any thread. True when
// the window is shown or still to come, false when this process shows none (the browser
// fallback, or the window has closed). `startupId` is the launcher's token of the start
// that asked ("" when none).
bool raiseWindow(const std::string& startupId);

// Starts xdg-open with the address; its pid, or -1 when it could not be started (which
// is ignored). Nothing waits for it here.
pid_t openInBrowser(const std::string& url);

// The fallback: logs "WebView not available, opening browser: URL", starts xdg-open
// with the address and blocks for ever.
[[noreturn]] void openBrowserAndServeForever(const std::string& baseURL);

}  // namespace quorvel
