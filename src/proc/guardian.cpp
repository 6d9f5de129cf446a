#include "proc/guardian.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "base/log.h"

namespace quorvel {

namespace {

// Sends a whole 4-byte message; false when the peer is gone. Safe between fork and
// exec, and never raises SIGPIPE.
bool sendMessage(int fd, std::int32_t msg) {
  const char* p = reinterpret_cast<const char*>(&msg);
  std::size_t left = sizeof msg;
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

constexpr int kGuardSlots = 4096;
// The guardian's table of live groups. Static storage: the guardian is forked from
// a threaded process and may only use async-signal-safe calls, so it never allocates.
pid_t guardGroups[kGuardSlots];

[[noreturn]] void guardianMain(int sock) {
  // A session of its own: signals aimed at the application's process group or
  // terminal do not reach it, and it ignores the usual termination signals, so that
  // it outlives the application long enough to do its one job.
  ::setsid();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig :
       {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU}) {
    ::sigaction(sig, &ignore, nullptr);
  }
#if defined(__linux__)
  ::prctl(PR_SET_NAME, "quorvel-guard", 0, 0, 0);
#endif
  if (sock != 0) ::dup2(sock, 0);
  closeFrom(1);
  if (::chdir("/") != 0) {
    // Staying in the old folder is harmless.
  }

  int count = 0;
  char buf[4096];
  std::size_t have = 0;  // bytes of an unfinished message at the start of buf
  for (;;) {
    ssize_t n = ::read(0, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    std::size_t off = 0;
    for (; off + sizeof(std::int32_t) <= have; off += sizeof(std::int32_t)) {
      std::int32_t msg;
      std::memcpy(&msg, buf + off, sizeof msg);
      if (msg > 0) {
        if (count < kGuardSlots) guardGroups[count++] = msg;
      } else if (msg < 0) {
        for (int i = 0; i < count; ++i) {
          if (guardGroups[i] == -msg) {
            guardGroups[i] = guardGroups[--count];
            break;
          }
        }
      }
    }
    std::memmove(buf, buf + off, have - off);
    have -= off;
  }
  for (int i = 0; i < count; ++i) ::kill(-guardGroups[i], SIGKILL);
  ::_exit(0);
}

// The guardian's socket, or -1 with the reason in `err`.
int startGuardian(std::string& err) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    err = errnoText(errno);
    return -1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    err = errnoText(errno);
    ::close(sv[0]);
    ::close(sv[1]);
    return -1;
  }
  if (pid == 0) guardianMain(sv[1]);
  ::close(sv[1]);
  return sv[0];
}

}  // namespace

int guardianFD() {
  // A guardian that could not be started (no process to be had for a moment) is tried
  // again at the next child; once started, the descriptor never changes.
  static std::mutex mu;
  static int fd = -1;
  static bool warned = false;
  std::lock_guard lk(mu);
  if (fd >= 0) return fd;
  std::string err;
  fd = startGuardian(err);
  if (fd < 0 && !warned) {
    warned = true;
    logLine("Warning: cannot start the child process guardian: " + err);
  }
  return fd;
}

void guardGroup(int fd, pid_t pid) { sendMessage(fd, static_cast<std::int32_t>(pid)); }

void releaseGroup(int fd, pid_t pid) { sendMessage(fd, -static_cast<std::int32_t>(pid)); }

void closeFrom(int lowest) {
#if defined(__GLIBC__) || defined(__FreeBSD__)
  ::closefrom(lowest);
#else
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0) max = 1024;
  for (int fd = lowest; fd < max; ++fd) ::close(fd);
#endif
}

}  // namespace quorvel
