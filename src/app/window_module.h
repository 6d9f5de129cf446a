// The seam between the application and its window module. The window kit (GTK and
// WebKit) is loaded only when a window is to be shown, so a start without a display
// never pays for it; the module is stored inside the executable and its two entry
// points are looked up by name.
#pragma once

extern "C" {

// Shows the web client at `baseURL` in a window and returns 0 once the window has
// been closed; returns non-zero at once when no window or web view can be made.
// `cacheDir` is the user cache folder ("" when unknown); the web view keeps its
// website data below it.
typedef int (*QuorvelWindowRunFn)(const char* baseURL, const char* cacheDir);

// Asks the window to come to the front; callable from any thread while the run entry
// point runs. The window is presented on its own event loop later; `startupId` is the
// launcher's token for the start that asked (DESKTOP_STARTUP_ID or XDG_ACTIVATION_TOKEN,
// "" when none), which lets the desktop give the window the focus. Returns 1 when the
// window is shown or still being made (a new window comes to the front by itself), 0
// when there is none (not yet asked to run, failed, or closed).
typedef int (*QuorvelWindowRaiseFn)(const char* startupId);
}

namespace quorvel {
// The entry points' names, and the module's name among the embedded files.
inline constexpr const char* kWindowEntryPoint = "quorvel_window_run";
inline constexpr const char* kWindowRaiseEntryPoint = "quorvel_window_raise";
inline constexpr const char* kWindowModuleFile = "window/quorvel-window.so";
}  // namespace quorvel
