#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/window.h"
#include "base/log.h"

extern char** environ;

namespace quorvel {

pid_t openInBrowser(const std::string& url) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xdg-open", &fa, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void openBrowserAndServeForever(const std::string& baseURL) {
  logLine("WebView not available, opening browser: " + baseURL);
  const pid_t pid = openInBrowser(baseURL);
  // Nothing waits for the browser; this thread, which has nothing else to do, only
  // reaps the launcher when it ends.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  for (;;) ::pause();
}

}  // namespace quorvel
