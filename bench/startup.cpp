// Start-up time: from exec of the application to the first answer of /healthz (or of
// PATH). Usage: startup BINARY [RUNS [PATH]]. Prints the best and the median in
// milliseconds.
// The application runs with its log on a pipe; the address is read from the
// "listening on" line and /healthz is asked over a plain socket, so the measurement
// adds no process start of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

static double once(const char* bin, const char* path) {
  int pipefd[2];
  if (pipe(pipefd) != 0) std::exit(2);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  char* argv[] = {const_cast<char*>(bin), nullptr};
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, bin, &fa, nullptr, argv, environ) != 0) std::exit(2);
  close(pipefd[1]);
  std::string log;
  int port = 0;
  char buf[4096];
  while (port == 0) {
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "no listening line:\n%s", log.c_str());
      std::exit(2);
    }
    log.append(buf, n);
    auto at = log.find("listening on 127.0.0.1:");
    if (at != std::string::npos) port = std::atoi(log.c_str() + at + 23);
  }
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(2);
  std::string req = std::string("GET ") + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::exit(2);
  if (read(s, buf, sizeof buf) <= 0) std::exit(2);
  const auto t1 = std::chrono::steady_clock::now();
  close(s);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(pipefd[0]);
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup BINARY [RUNS [PATH]]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  std::vector<double> ms;
  const char* path = argc > 3 ? argv[3] : "/healthz";
  for (int i = 0; i < runs; ++i) ms.push_back(once(argv[1], path));
  std::sort(ms.begin(), ms.end());
  std::printf("best %.1f ms, median %.1f ms\n", ms.front(), ms[ms.size() / 2]);
}
