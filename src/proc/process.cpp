#include "proc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/fd_io.h"
#include "base/log.h"
#include "base/paths.h"
#include "proc/cancel.h"
#include "proc/guardian.h"

extern char** environ;

namespace quorvel {

namespace {

// ---- small descriptor helpers ----

void closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a descriptor to 3 or above (close-on-exec), so that putting the child's
// standard streams in place never overwrites another descriptor it still needs.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// ---- starting a child ----

// Between fork and exec the child reports a failure as two numbers on a
// close-on-exec pipe: the step that failed and its errno.
enum : int { stepChdir = 1, stepExec = 2, stepDescriptors = 3 };

[[noreturn]] void childFailed(int reportFD, int step) {
  int msg[2] = {step, errno};
  ssize_t unused = ::write(reportFD, msg, sizeof msg);
  (void)unused;
  ::_exit(127);
}

// The pre-exec part of the child. Only async-signal-safe calls: the application has
// other threads, whose locks may be held at the moment of the fork.
[[noreturn]] void childMain(const char* path, char* const* argv, const char* dir, int guardFD,
                            int reportFD, const int* sources, int* moved, int count) {
  ::setpgid(0, 0);
  if (guardFD >= 0) guardGroup(guardFD, ::getpid());

  // Back to the default signal dispositions (the application ignores SIGPIPE, and an
  // ignored signal stays ignored across exec) and an empty signal mask.
  // The kernel's call is used directly: the C library refuses to touch the two
  // real-time signals it keeps for itself, and a parent may have left those ignored.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (dir[0] != '\0' && ::chdir(dir) != 0) childFailed(reportFD, stepChdir);

  // The standard streams and the handed-over descriptors go to 0, 1, 2, 3, ...: first
  // every source is copied above all of those places, the report pipe too, so that
  // putting one in place never overwrites another.
  const int firstFree = count + 1;
  for (int i = 0; i < count; ++i) {
    if ((moved[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, firstFree)) < 0) {
      childFailed(reportFD, stepDescriptors);
    }
  }
  const int report = ::fcntl(reportFD, F_DUPFD_CLOEXEC, firstFree);
  if (report < 0) childFailed(reportFD, stepDescriptors);
  reportFD = report;
  for (int i = 0; i < count; ++i) {
    if (::dup2(moved[i], i) < 0) childFailed(reportFD, stepDescriptors);
  }
  // Keep only the report pipe, after the inherited descriptors and close-on-exec; close
  // everything else.
  const int reportAt = count;
  if (reportFD != reportAt) {
#if defined(__linux__)
    ::dup3(reportFD, reportAt, O_CLOEXEC);
#else
    ::dup2(reportFD, reportAt);
    ::fcntl(reportAt, F_SETFD, FD_CLOEXEC);
#endif
  }
  closeFrom(reportAt + 1);
  ::execve(path, argv, environ);
  childFailed(reportAt, stepExec);
}

const char* const signalNames[] = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

// ---- exit descriptions ----

std::string signalName(int sig) {
#if defined(__linux__)
  if (sig > 0 && sig < static_cast<int>(std::size(signalNames))) return signalNames[sig];
#endif
  return "signal " + std::to_string(sig);
}

std::string describeExit(const exitStatus& st) {
  if (st.Signal != 0) {
    std::string s = "signal: " + signalName(st.Signal);
    if (st.CoreDumped) s += " (core dumped)";
    return s;
  }
  return "exit status " + std::to_string(st.Code);
}

// ---- childProcess ----

childProcess::childProcess(processSpec spec) : spec_(std::move(spec)) {}

childProcess::~childProcess() {
  if (started_ && !reaped_) {
    kill();
    wait();
  }
  closeFD(outRead_);
  closeFD(outWrite_);
  closeFD(errRead_);
  closeFD(errWrite_);
  closeFD(endRead_);
  closeFD(endWrite_);
}

std::string childProcess::openPipes() {
  auto make = [](int& r, int& w) -> std::string {
    if (r >= 0) return "";
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return "pipe: " + errnoText(errno);
    r = aboveStdio(p[0]);
    w = aboveStdio(p[1]);
    if (r < 0 || w < 0) return "pipe: " + errnoText(errno);
    return "";
  };
  if (spec_.Stdout == childStream::pipe) {
    if (auto e = make(outRead_, outWrite_); !e.empty()) return e;
  }
  if (spec_.Stderr == childStream::pipe) {
    if (auto e = make(errRead_, errWrite_); !e.empty()) return e;
  }
  if (outRead_ >= 0 || errRead_ >= 0) {
    if (auto e = make(endRead_, endWrite_); !e.empty()) return e;
  }
  return "";
}

std::string childProcess::start() {
  std::lock_guard lk(mu_);
  if (started_) return "process already started";
  if (killedBeforeStart_) return "process killed before it started";
  if (spec_.Program.empty()) return "exec: no command";
  if (auto e = openPipes(); !e.empty()) return e;

  std::string path = spec_.Program;
  if (path.find('/') == std::string::npos) {
    path = findOnPath(spec_.Program);
    if (path.empty()) return "exec: \"" + spec_.Program + "\": executable file not found in $PATH";
  }

  // Everything the child needs is made before the fork: after it, the child may not
  // allocate.
  std::vector<char*> argv;
  argv.reserve(spec_.Args.size() + 2);
  argv.push_back(spec_.Program.data());
  for (auto& a : spec_.Args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int guard = guardianFD();
  int devNull = aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull < 0) return "open /dev/null: " + errnoText(errno);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(devNull);
    return "pipe: " + errnoText(e);
  }
  report[0] = aboveStdio(report[0]);
  report[1] = aboveStdio(report[1]);
  const int out = outWrite_ >= 0 ? outWrite_ : devNull;
  const int err = errWrite_ >= 0 ? errWrite_ : devNull;

  // What the child gets as 0, 1, 2, 3, ...; made here, as the child may not allocate.
  std::vector<int> sources = {devNull, out, err};
  sources.insert(sources.end(), spec_.Inherit.begin(), spec_.Inherit.end());
  std::vector<int> moved(sources.size());

  pid_t pid = ::fork();
  if (pid == 0) {
    childMain(path.c_str(), argv.data(), spec_.Dir.c_str(), guard, report[1], sources.data(),
              moved.data(), static_cast<int>(sources.size()));
  }
  const int forkErr = errno;
  ::close(report[1]);
  ::close(devNull);
  // The child has its own copies of the write ends; ours would keep the readers from
  // ever seeing the end of the streams.
  closeFD(outWrite_);
  closeFD(errWrite_);
  if (pid < 0) {
    ::close(report[0]);
    closeFD(endWrite_);
    return "fork/exec " + path + ": " + errnoText(forkErr);
  }

  // The report pipe closes at the exec; two numbers on it mean the child failed.
  int msg[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof msg) {
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(msg) + got, sizeof msg - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(report[0]);

  pid_ = pid;
  started_ = true;
  if (got == sizeof msg) {
    // The child has exited or is about to: take it off the guardian's list and reap it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    if (guard >= 0) releaseGroup(guard, pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    closeFD(outRead_);
    closeFD(errRead_);
    closeFD(endWrite_);
    if (msg[0] == stepChdir) return "chdir " + spec_.Dir + ": " + errnoText(msg[1]);
    if (msg[0] == stepDescriptors) return "pass descriptors to " + path + ": " + errnoText(msg[1]);
    return "fork/exec " + path + ": " + errnoText(msg[1]);
  }
  return "";
}

exitStatus childProcess::wait() {
  {
    std::lock_guard lk(mu_);
    if (!started_ || reaped_) return status_;
  }
  // Wait for the exit without reaping: while the child is not reaped its pid, and so
  // its process group id, cannot be given to another process, and a concurrent kill
  // can only reach this child's group.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }

  std::lock_guard lk(mu_);
  if (reaped_) return status_;
  // Whatever is left of the group (a grandchild that outlived its parent) would keep
  // the pipes open: it ends with the child.
  ::kill(-pid_, SIGKILL);
  // A grandchild that left the group may still hold them: the readers take what is in
  // the pipes now and stop.
  closeFD(endWrite_);
  if (int guard = guardianFD(); guard >= 0) releaseGroup(guard, pid_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (WIFSIGNALED(status)) {
    status_.Code = -1;
    status_.Signal = WTERMSIG(status);
#ifdef WCOREDUMP
    status_.CoreDumped = WCOREDUMP(status);
#endif
  } else if (WIFEXITED(status)) {
    status_.Code = WEXITSTATUS(status);
  }
  return status_;
}

void childProcess::kill() {
  std::lock_guard lk(mu_);
  if (!started_) {
    killedBeforeStart_ = true;
    return;
  }
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

// ---- reading output ----

ssize_t childOutput::read(char* buf, std::size_t n) {
  for (;;) {
    if (ended_) {
      // Only what is in the pipe already, and never more than a pipe holds.
      if (afterEnd_ >= kMaxBytesAfterEnd) return 0;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return 0;
      n = std::min(n, kMaxBytesAfterEnd - afterEnd_);
    } else if (endFD_ >= 0) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {endFD_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (p[1].revents != 0) {
        ended_ = true;
        continue;
      }
    }
    const ssize_t got = ::read(fd_, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0 && ended_) afterEnd_ += static_cast<std::size_t>(got);
    return got;
  }
}

bool scanLines(childOutput in, const std::function<void(std::string_view)>& onLine) {
  constexpr std::size_t chunkSize = 64 * 1024;
  std::string pending;  // the start of an unfinished line
  pending.reserve(chunkSize);
  std::vector<char> chunk(chunkSize);
  bool dropping = false;  // inside a line that is too long: its bytes are thrown away
  bool dropped = false;

  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine(line);
  };

  for (;;) {
    const ssize_t n = in.read(chunk.data(), chunk.size());
    if (n <= 0) {
      if (n == 0 && !dropping && !pending.empty()) emit(pending);
      break;
    }
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    while (!data.empty()) {
      const auto nl = data.find('\n');
      if (dropping) {
        if (nl == std::string_view::npos) break;
        dropping = false;
        data.remove_prefix(nl + 1);
        continue;
      }
      if (nl == std::string_view::npos) {
        if (pending.size() + data.size() > kMaxLineBytes) {
          dropping = dropped = true;
          pending.clear();
        } else {
          pending.append(data);
        }
        break;
      }
      if (pending.size() + nl > kMaxLineBytes) {
        dropped = true;
        pending.clear();
      } else if (pending.empty()) {
        emit(data.substr(0, nl));
      } else {
        pending.append(data.substr(0, nl));
        emit(pending);
        pending.clear();
      }
      data.remove_prefix(nl + 1);
    }
    // A long line's buffer is not kept for the short ones after it.
    if (pending.capacity() > 4 * chunkSize && pending.size() <= chunkSize) {
      pending.shrink_to_fit();
    }
  }
  return !dropped;
}

std::string readTail(childOutput in, std::size_t cap) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = in.read(buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Trimmed once it holds twice the cap, so that each byte is moved once at most.
    if (out.size() > 2 * cap) out.erase(0, out.size() - cap);
  }
  if (out.size() > cap) out.erase(0, out.size() - cap);
  return out;
}

bool readCapped(childOutput in, std::size_t cap, std::string& out,
                const std::function<void(std::string_view)>& onLine) {
  out.clear();
  std::size_t scanned = 0;  // where the first line not yet handed on starts
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = in.read(buf, sizeof buf);
    if (n <= 0) return true;
    const auto got = static_cast<std::size_t>(n);
    const bool over = out.size() + got > cap;
    out.append(buf, over ? cap - out.size() : got);
    if (onLine) {
      for (std::size_t nl; (nl = out.find('\n', scanned)) != std::string::npos; scanned = nl + 1) {
        onLine(std::string_view(out).substr(scanned, nl - scanned));
      }
    }
    if (over) return false;
  }
}

collectedRun runCollect(processSpec spec, std::stop_token stop, const collectOptions& opts) {
  collectedRun r;
  const std::string program = baseName(spec.Program);
  auto proc = std::make_shared<childProcess>(std::move(spec));
  if (auto e = proc->openPipes(); !e.empty()) {
    r.Failure = e;
    return r;
  }
  std::stop_callback onStop(stop, [&proc] { proc->kill(); });
  if (stop.stop_requested()) {
    r.Failure = cancellationError().Text;
    return r;
  }
  if (auto e = proc->start(); !e.empty()) {
    r.Failure = stop.stop_requested() ? cancellationError().Text : e;
    return r;
  }
  // Both streams are read while this thread waits; the end of the child ends them both,
  // whoever else still holds a pipe. A stream past its cap ends the child at once.
  std::atomic<bool> capped{false};
  auto collect = [&](childOutput in, std::size_t cap, std::string& out,
                     const std::function<void(std::string_view)>& onLine) {
    if (!readCapped(in, cap, out, onLine)) {
      capped = true;
      proc->kill();
    }
  };
  std::thread outReader, errReader;
  std::string noThread;
  std::atomic<bool> endedEarly = false;
  if (proc->stdoutFD() >= 0) {
    noThread = startThread(outReader, [&] {
      collect(proc->stdoutStream(), opts.StdoutCap, r.Stdout, [&](std::string_view line) {
        if (!endedEarly && opts.Enough && opts.Enough(line)) {
          endedEarly = true;
          proc->kill();
        }
      });
    });
  }
  if (noThread.empty() && proc->stderrFD() >= 0) {
    noThread = startThread(
        errReader, [&] { collect(proc->stderrStream(), kMaxCollectedBytes, r.Stderr, {}); });
  }
  // A stream that nobody reads could stop the child for good: it ends now.
  if (!noThread.empty()) proc->kill();
  r.Exit = proc->wait();
  if (outReader.joinable()) outReader.join();
  if (errReader.joinable()) errReader.join();
  if (!noThread.empty()) {
    r.Stdout.clear();
    r.Stderr.clear();
    r.Failure = "cannot start a thread to read the output of " + program + ": " + noThread;
  } else if (capped && !endedEarly) {
    r.OutputCapped = true;
    r.Failure = program + std::string(kOutputCappedText);
  } else if (!r.Exit.success() && !(endedEarly && !stop.stop_requested())) {
    r.Failure = describeExit(r.Exit);
  }
  return r;
}

}  // namespace quorvel
