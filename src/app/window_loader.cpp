// Opens the desktop window through the window module stored inside the executable.
// The module is handed to the dynamic loader from an anonymous memory file, so nothing
// is written to disk and the executable stays a single file. Where there is no
// display, no stored module, or the window kit cannot be loaded, the browser fallback
// runs instead.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/window.h"
#include "app/window_module.h"
#include "base/embedded.h"
#include "base/log.h"
#include "base/settings.h"

namespace quorvel {
namespace {

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The loaded module's raise entry point, and whether this process has settled for the
// browser fallback; read by raiseWindow on other threads.
std::atomic<QuorvelWindowRaiseFn> moduleRaise{nullptr};
std::atomic<bool> windowless{false};

void warnNotLoaded(const std::string& why) {
  logLine("Warning: window module could not be loaded: " + why);
}

// Loads the stored module; returns its run entry point (and sets `raise`), or null
// after logging why not.
QuorvelWindowRunFn loadWindowModule(QuorvelWindowRaiseFn& raise) {
  std::string why;
  void* handle = embedded::loadModule(kWindowModuleFile, why);
  if (!handle) {
    warnNotLoaded(why);
    return nullptr;
  }
  auto* run = reinterpret_cast<QuorvelWindowRunFn>(::dlsym(handle, kWindowEntryPoint));
  raise = reinterpret_cast<QuorvelWindowRaiseFn>(::dlsym(handle, kWindowRaiseEntryPoint));
  if (!run || !raise) {
    warnNotLoaded("no entry point");
    return nullptr;
  }
  return run;
}

}  // namespace

// GTK finds its display through these; with none of them set it cannot open one, and
// loading the kit would only cost time.
bool displayAvailable() {
  return envSet("DISPLAY") || envSet("WAYLAND_DISPLAY") || envSet("GDK_BACKEND");
}

bool showWindow(const std::string& baseURL) {
  if (!displayAvailable()) return false;
  if (!embedded::find(kWindowModuleFile)) return false;  // a build without the window
  QuorvelWindowRaiseFn raise = nullptr;
  QuorvelWindowRunFn run = loadWindowModule(raise);
  if (!run) return false;
  moduleRaise = raise;
  std::string cache;
  if (!userCacheDir(cache)) cache.clear();
  return run(baseURL.c_str(), cache.c_str()) == 0;
}

void openWindow(const std::string& baseURL) {
  if (showWindow(baseURL)) return;
  windowless = true;
  openBrowserAndServeForever(baseURL);
}

bool raiseWindow(const std::string& startupId) {
  if (windowless) return false;
  if (QuorvelWindowRaiseFn raise = moduleRaise) return raise(startupId.c_str()) != 0;
  // The start has not reached its window yet: one comes where a display is named (and
  // should none be made after all, the browser fallback opens the address instead).
  return displayAvailable();
}

}  // namespace quorvel
