// The window for builds without a web-view kit: always the browser fallback.
#include "app/window.h"

namespace quorvel {

void openWindow(const std::string& baseURL) { openBrowserAndServeForever(baseURL); }

}  // namespace quorvel
