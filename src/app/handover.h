// A later start while the application already runs for this user (see instance.h).
#pragma once

#include <string>
#include <vector>

namespace quorvel {

// Changes nothing on disk and starts no server: logs "Quorvel is already running at
// ADDRESS", hands the user over to the running instance and ends the process with
// status 0. With a display it asks the running instance to bring its window to the
// front, and opens a window of its own on that address when the running instance shows
// none (its browser fallback); without a display, or when no window can be made, it
// opens the address with xdg-open. `baseURL` is "" when the running instance gave no
// address in time (it is still starting and shows itself once ready).
// With `offered` addresses (from a quorvel: address), it hands them to the running
// instance's form first ("/api/window/offer", which also raises the window); where that
// instance shows no window, its page takes them when the window opened here loads it.
[[noreturn]] void handOverToRunningInstance(const std::string& baseURL,
                                            const std::vector<std::string>& offered = {});

}  // namespace quorvel
