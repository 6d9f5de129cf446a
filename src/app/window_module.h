// The seam between the application and its window module. The window kit (GTK and
// WebKit) is loaded only when a window is to be shown, so a start without a display
// never pays for it; the module is stored inside the executable and its one entry
// point is looked up by name.
#pragma once

extern "C" {

// Shows the web client at `baseURL` in a window and returns 0 once the window has
// been closed; returns non-zero at once when no window or web view can be made.
// `cacheDir` is the user cache folder ("" when unknown); the web view keeps its
// website data below it.
typedef int (*QuorvelWindowRunFn)(const char* baseURL, const char* cacheDir);
}

namespace quorvel {
// The entry point's name, and the module's name among the embedded files.
inline constexpr const char* kWindowEntryPoint = "quorvel_window_run";
inline constexpr const char* kWindowModuleFile = "window/quorvel-window.so";
}  // namespace quorvel
