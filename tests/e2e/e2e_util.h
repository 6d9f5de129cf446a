// Small helpers of the end-to-end tests: starting outside programs and waiting.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/loopback.h"

extern char** environ;

namespace e2e {

// Starts a program found on PATH with its output discarded; its pid, or -1.
inline pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs a program to its end; its exit code, or -1.
inline int runTool(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Checks `cond` every 100 ms until it holds or `limit` passes.
template <class Cond>
bool eventually(Cond cond, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Starts a local server, `argsFor(port)` being its command line for a free port, and
// waits until it accepts on 127.0.0.1; three tries. Its pid (0 when none came up).
template <class ArgsFor>
pid_t startLocalServer(ArgsFor argsFor, int& port) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = freePort();
    const pid_t pid = spawn(argsFor(port));
    if (pid < 0) return 0;
    // Something accepting there may be another test's server that took the port first;
    // ours failed to bind then, and has ended a moment later.
    if (eventually([&] { return accepts(port); }, std::chrono::seconds(20))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (::waitpid(pid, nullptr, WNOHANG) == 0) return pid;
      continue;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}

}  // namespace e2e
