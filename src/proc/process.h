// Child programs (yt-dlp, ffmpeg, ffprobe): started with an argument list and never
// through a shell, in a given working folder, with the application's environment,
// standard input from /dev/null and standard output and error as pipes or discarded.
//
// Every child leads a process group of its own, and a kill ends the whole group at
// once (yt-dlp runs ffmpeg as its own child). Children end with the application: a
// guardian process, forked at the first start, keeps the group of every running
// child and kills those groups as soon as the application is gone, however it ended.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/c_locale.h"

namespace quorvel {

// A running child program of a job (yt-dlp or ffmpeg).
struct ProcessHandle {
  virtual ~ProcessHandle() = default;
  // Kills the child's whole process group at once, without a grace period.
  virtual void kill() = 0;
};

// Where one output stream of a child goes.
enum class childStream { discard, pipe };

// What is read of a child's output stream once the child itself has ended: the bytes
// already in the pipe (a pipe holds at most 1 MiB), not whatever a grandchild that
// escaped the child's process group goes on writing.
inline constexpr std::size_t kMaxBytesAfterEnd = 1 << 20;

// One output stream of a child as its reader sees it: the read end of the pipe, and
// the child's end. Once the child has ended, a read gives what is already in the pipe
// and then the end of the stream, even while a grandchild still holds the other end
// of the pipe. Made from a plain descriptor (no child), it is read to its end. Each
// stream has one reader at a time.
class childOutput {
 public:
  childOutput(int fd) : fd_(fd) {}  // NOLINT: a plain descriptor reads as a stream
  childOutput(int fd, int endFD) : fd_(fd), endFD_(endFD) {}

  // Up to `n` bytes into `buf`: how many were read, 0 at the end of the stream, -1 (with
  // errno) on a read error.
  ssize_t read(char* buf, std::size_t n);

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int endFD_ = -1;  // readable (at its end) once the child has ended; -1: no child
  bool ended_ = false;
  std::size_t afterEnd_ = 0;  // bytes read since the child ended
};

struct processSpec {
  std::string Program;            // a bare name is looked up on PATH; otherwise a path
  std::vector<std::string> Args;  // the arguments after the program name
  std::string Dir;                // working folder; empty keeps the application's
  childStream Stdout = childStream::discard;
  childStream Stderr = childStream::discard;
  // Open descriptors of the application that the child gets as 3, 4, ... in this order
  // (and nothing else of ours); they stay the caller's and stay open here.
  std::vector<int> Inherit{};
};

// How a child ended.
struct exitStatus {
  int Code = -1;   // the exit code; -1 when a signal ended the child
  int Signal = 0;  // the signal that ended it; 0 when it exited
  bool CoreDumped = false;
  bool success() const { return Signal == 0 && Code == 0; }
};

// "exit status N", or "signal: NAME" ("signal: killed", "signal: terminated", ...),
// followed by " (core dumped)" when the child left a core.
std::string describeExit(const exitStatus& st);

// The lower-case name of a signal ("killed" for SIGKILL, "interrupt" for SIGINT);
// "signal N" for a number without a name.
std::string signalName(int sig);

// One child program. Prepare it (`openPipes`), start it, read its pipes on other
// threads, and `wait` for it. `kill` may come from any thread at any time: before the
// start it keeps the child from starting, after the end it does nothing.
class childProcess final : public ProcessHandle {
 public:
  explicit childProcess(processSpec spec);
  ~childProcess() override;  // kills and reaps a child that was never waited for

  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  // Makes the pipes that `processSpec` asks for. "" on success, otherwise the system's text.
  std::string openPipes();

  // Starts the child. "" on success, otherwise why it did not start: the program was
  // not found or could not be run, the working folder could not be entered, or the
  // child was killed before it started.
  std::string start();

  // Read ends of the pipes, -1 when the stream is not piped. Owned by this object.
  int stdoutFD() const { return outRead_; }
  int stderrFD() const { return errRead_; }
  // The same pipes as streams that end when the child ends (see childOutput): what a
  // reader of this child's output reads from, so that a grandchild holding a pipe never
  // keeps the reader waiting.
  childOutput stdoutStream() const { return {outRead_, endRead_}; }
  childOutput stderrStream() const { return {errRead_, endRead_}; }

  // Waits until the child has exited, ends what is left of its process group, tells the
  // readers of its streams that it has ended, and reaps it. Later calls give the same
  // answer. A child that never started gives
  // the default (not successful) status.
  exitStatus wait();

  // SIGKILL to the child's whole process group at once, without a grace period.
  void kill() override;

  pid_t pid() const { return pid_; }

 private:
  processSpec spec_;
  std::mutex mu_;  // guards the started/reaped state against a concurrent kill
  bool started_ = false;
  bool killedBeforeStart_ = false;
  bool reaped_ = false;
  pid_t pid_ = -1;
  exitStatus status_;
  int outRead_ = -1, outWrite_ = -1;
  int errRead_ = -1, errWrite_ = -1;
  // A pipe that nothing is written to: its write end is closed when the child has ended
  // (or could not start), which the streams' readers see on its read end.
  int endRead_ = -1, endWrite_ = -1;
};

// The longest line that line reading accepts: 1 MiB.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;

// Reads `in` to its end and calls `onLine` with each line in order. Lines end at a
// line feed; a carriage return right before it is dropped, one elsewhere stays in
// the line; a last line without a line feed still counts. A line longer than
// kMaxLineBytes is read and thrown away, never held whole, and the lines after it are
// handed on as before. Reading stops at a read error. Gives false when a line was
// dropped.
bool scanLines(childOutput in, const std::function<void(std::string_view)>& onLine);

// The most a failure text, a version answer or any other collected output that is
// only read in words is kept of: 64 KiB.
inline constexpr std::size_t kMaxCollectedBytes = 64 << 10;

// Reads `in` to its end, keeping its last `cap` bytes at most (what a failure text
// ends with says most), so that the writer never blocks and memory stays bounded.
std::string readTail(childOutput in, std::size_t cap = kMaxCollectedBytes);

// Reads `in` to its end into `out`, or until it has given more than `cap` bytes: then
// `out` holds the first `cap` of them and the answer is false, with the rest unread.
// `onLine`, when given, sees each whole line of what is kept as it comes (without its
// line feed).
bool readCapped(childOutput in, std::size_t cap, std::string& out,
                const std::function<void(std::string_view)>& onLine = {});

// Starts `fn` on a new thread held by `t`. "" when it runs; otherwise the system's text
// of why no thread could be made (`t` is then left empty).
template <class Fn>
std::string startThread(std::thread& t, Fn&& fn) {
  try {
    t = std::thread(std::forward<Fn>(fn));
    return "";
  } catch (const std::system_error& e) {
    return errorCodeText(e.code());
  }
}

// A run whose output is collected in memory.
struct collectedRun {
  std::string Stdout;  // empty unless processSpec pipes it
  std::string Stderr;  // empty unless processSpec pipes it
  // "" when the child ran and exited with status 0; otherwise why it did not start,
  // its exit description, or "context canceled" when `stop` was requested first.
  std::string Failure;
  exitStatus Exit;
  // The child printed more than its cap: it was killed, and Failure says so.
  bool OutputCapped = false;
};

// What a caller may ask of a collected run beyond its output.
struct collectOptions {
  // Called with each whole line of standard output as it comes (without its line feed).
  // True ends the run early: the child is killed, its output so far is kept, and the run
  // counts as a success.
  std::function<bool(std::string_view line)> Enough;
  // The most standard output that is kept; standard error keeps kMaxCollectedBytes.
  std::size_t StdoutCap = kMaxCollectedBytes;
};

// The Failure of a run whose output passed its cap; NAME, the program's file name, is
// put before it. Also how a failure text names it (see classifyYTDLPFailure).
inline constexpr std::string_view kOutputCappedText = " printed more output than is read";

// Starts the child, collects its piped streams and waits for it. A child that prints
// more than its cap on either stream is killed at once (its process group with it),
// its output so far is kept, OutputCapped is set and Failure is NAME +
// kOutputCappedText, NAME being the program's file name. When `stop` is requested, the
// child is killed (its Failure is then "signal: killed"). When no thread can be made to
// read a stream, the child is killed too, its output dropped, and Failure is "cannot
// start a thread to read the output of NAME: " and the system's text. The run ends
// when the child ends: a grandchild that still holds a pipe is not waited for.
collectedRun runCollect(processSpec spec, std::stop_token stop, const collectOptions& opts = {});

}  // namespace quorvel
