#include "proc/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_tools.h"

namespace quorvel {
namespace {

using testutil::fixtureTool;
using testutil::ScopedEnv;
using testutil::TempDir;

// A default stop token has no stop source behind it, so a run started here cannot be cancelled
// from outside.
collectedRun run(std::string program, std::vector<std::string> args, std::string dir = "") {
  return runCollect(
      {std::move(program), std::move(args), std::move(dir), childStream::pipe, childStream::pipe},
      std::stop_token());
}

TEST(Process, ArgumentsReachTheChildUnchanged) {
  // No shell in between: quotes, dollars, semicolons and empty items stay as they are.
  const std::vector<std::string> args{"a b", "\"quoted\"", "$HOME", "x; echo no", "", "--"};
  // printf repeats its format until the arguments run out, so six arguments give six bracketed
  // lines, the empty one as []. An argument that was dropped, split or expanded would change the
  // lines.
  collectedRun r = run("printf", {"[%s]\n", args[0], args[1], args[2], args[3], args[4], args[5]});
  EXPECT_EQ(r.Failure, "");
  EXPECT_EQ(r.Stdout, "[a b]\n[\"quoted\"]\n[$HOME]\n[x; echo no]\n[]\n[--]\n");
}

TEST(Process, WorkingFolderEnvironmentAndStandardInput) {
  TempDir dir;
  ScopedEnv env("QUORVEL_PROCESS_TEST", "inherited value");
  // With -P the child prints the folder with symbolic links resolved, so the comparison needs a
  // temporary path that contains none.
  EXPECT_EQ(run("pwd", {"-P"}, dir.path()).Stdout, dir.path() + "\n");
  EXPECT_EQ(run("printenv", {"QUORVEL_PROCESS_TEST"}).Stdout, "inherited value\n");
  EXPECT_EQ(run("readlink", {"/proc/self/fd/0"}).Stdout, "/dev/null\n");
}

TEST(Process, ChildGetsNoOtherDescriptors) {
  // A descriptor of the application that is not close-on-exec, at a number the child
  // would not open by itself.
  int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 100);
  // F_DUPFD takes the lowest free number from 100 up and leaves close-on-exec off, so the
  // descriptor would stay open across exec unless it is closed for the child.
  ASSERT_GE(leaked, 100);
  collectedRun r = run("ls", {"/proc/self/fd"});
  ::close(leaked);
  // 0, 1 and 2, and 3 for the folder that ls itself reads.
  EXPECT_EQ(r.Stdout, "0\n1\n2\n3\n");
}

// Descriptors handed over reach the child as 3, 4, ... in their order, whatever their
// numbers here, and the child still gets nothing else.
TEST(Process, HandedOverDescriptorsArriveInOrder) {
  TempDir dir;
  const std::string first = dir.path() + "/first", second = dir.path() + "/second";
  const int a = ::open(first.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const int opened = ::open(second.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(a, 0);
  ASSERT_GE(opened, 0);
  const int b = ::fcntl(opened, F_DUPFD_CLOEXEC, 100);
  ::close(opened);
  processSpec spec{"sh",
                   {"-c", "echo one >&3; echo two >&4; ls /proc/self/fd"},
                   "",
                   childStream::pipe,
                   childStream::pipe};
  spec.Inherit = {b, a};
  collectedRun r = runCollect(spec, std::stop_token());
  EXPECT_EQ(r.Failure, "") << r.Stderr;
  // 0 to 2, the two handed over, and the folder that ls reads.
  EXPECT_EQ(r.Stdout, "0\n1\n2\n3\n4\n5\n");
  // Still open here, and the child wrote through them.
  EXPECT_EQ(::fcntl(a, F_GETFD), FD_CLOEXEC);
  ::close(a);
  ::close(b);
  EXPECT_EQ(testutil::readFile(second), "one\n");
  EXPECT_EQ(testutil::readFile(first), "two\n");
}

TEST(Process, ExitDescriptions) {
  struct Case {
    const char* script;
    const char* want;  // "" for success
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -s KILL $$", "signal: killed"},
      {"kill -s TERM $$", "signal: terminated"},
      {"kill -s INT $$", "signal: interrupt"},
      {"kill -s HUP $$", "signal: hangup"},
      {"ulimit -c 0; kill -s SEGV $$", "signal: segmentation fault"},
      {"ulimit -c 0; kill -s ABRT $$", "signal: aborted"},
  };
  for (const Case& c : cases) {
    // In each script $$ is the shell's own pid, so the signal ends the direct child and is not
    // turned into an exit status by a shell above it. The core limit of 0 keeps SEGV and ABRT from
    // leaving a core file.
    collectedRun r = run("sh", {"-c", c.script});
    EXPECT_EQ(r.Failure, c.want) << c.script;
  }
}

TEST(Process, ChildStartsWithDefaultSignalHandling) {
  // main ignores SIGPIPE, and a thread may block signals; an ignored signal would stay
  // ignored across exec, so a child writing to a closed pipe would never die of it.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // The signal mask belongs to the calling thread and is inherited across fork and exec, as an
  // ignored signal is. Both settings are put back right after the run, so that later tests in this
  // process do not see them.
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
  // grep reads its own status, so these are the masks after exec. On common Linux systems an
  // inherited SIGPIPE (13) would show as 1000 at the end of SigIgn, and SIGUSR1 (10) as 200 at the
  // end of SigBlk.
  collectedRun r = run("grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r.Stdout, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Process, StartFailures) {
  TempDir dir;
  // The file exists, so its case fails on permission and not on a missing name.
  std::string plain = dir.write("not-executable", "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::string dir;
    std::string want;
  } cases[] = {
      {"quorvel-no-such-tool", "",
       R"(exec: "quorvel-no-such-tool": executable file not found in $PATH)"},
      {"/nonexistent/yt-dlp", "", "fork/exec /nonexistent/yt-dlp: no such file or directory"},
      {plain, "", "fork/exec " + plain + ": permission denied"},
      {"printf", "/nonexistent/folder", "chdir /nonexistent/folder: no such file or directory"},
  };
  for (const Case& c : cases) {
    // The expected text tells which step failed: a bare name fails in the search of PATH, a name
    // with a slash at exec, and a bad folder at chdir, although printf itself could run.
    childProcess p({c.program, {"x"}, c.dir, childStream::pipe, childStream::pipe});
    EXPECT_EQ(p.start(), c.want) << c.program;
    // Waiting after a failed start must return, and must not report success.
    EXPECT_FALSE(p.wait().success());
  }
}

TEST(Process, KillEndsTheWholeGroupAtOnce) {
  TempDir dir;
  ScopedEnv pids("FAKE_PIDS", dir.file("pids"));
  childProcess p({fixtureTool("hang"), {}, "", childStream::pipe, childStream::discard});
  ASSERT_EQ(p.start(), "");
  // The file shows that both processes exist. A kill before that could end the child before it has
  // a grandchild, and the test would prove nothing about the group.
  ASSERT_TRUE(testutil::eventually([&] { return std::filesystem::exists(dir.file("pids")); }));
  auto [child, grandchild] = testutil::readPids(dir.file("pids"));
  EXPECT_FALSE(testutil::processGone(grandchild));

  p.kill();
  EXPECT_EQ(describeExit(p.wait()), "signal: killed");
  // wait() collects only the direct child. The grandchild is reaped by another process, perhaps a
  // little later, so its end is polled for, while the child must be gone already.
  EXPECT_TRUE(testutil::eventually([&] { return testutil::processGone(grandchild); }));
  EXPECT_TRUE(testutil::processGone(child));
  p.kill();  // after the end: nothing happens
}

TEST(Process, KillBeforeStartKeepsTheChildFromStarting) {
  TempDir dir;
  ScopedEnv pids("FAKE_PIDS", dir.file("pids"));
  childProcess p({fixtureTool("hang"), {}, "", childStream::pipe, childStream::discard});
  // The kill must be remembered until start(), or a stop that arrives between the two calls would
  // be lost.
  p.kill();
  EXPECT_NE(p.start(), "");
  EXPECT_FALSE(p.wait().success());
  EXPECT_FALSE(std::filesystem::exists(dir.file("pids")));
}

TEST(Process, CollectedRunEndsOnStop) {
  TempDir dir;
  ScopedEnv pids("FAKE_PIDS", dir.file("pids"));
  std::stop_source stop;
  // runCollect blocks this thread, so the stop has to come from another one, and only once the
  // child is known to run. The thread is declared after the folder and the stop source, so it is
  // joined before they are destroyed.
  std::jthread canceller([&] {
    if (testutil::eventually([&] { return std::filesystem::exists(dir.file("pids")); })) {
      stop.request_stop();
    }
  });
  collectedRun r = runCollect({fixtureTool("hang"), {}, "", childStream::pipe, childStream::pipe},
                              stop.get_token());
  EXPECT_EQ(r.Failure, "signal: killed");

  std::stop_source already;
  // A stop requested before the call gets a text of its own instead of a signal, even for a
  // program that would end by itself.
  already.request_stop();
  EXPECT_EQ(
      runCollect({"printf", {"x"}, "", childStream::pipe, childStream::pipe}, already.get_token())
          .Failure,
      "context canceled");
}

// scanLines reads a descriptor, past the stdio buffer. Without the flush the bytes might not be in
// the file yet, and without the rewind reading would begin at its end.
std::vector<std::string> scanText(const std::string& text, bool* complete = nullptr) {
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
  std::rewind(f);
  std::vector<std::string> lines;
  bool ok = scanLines(::fileno(f), [&](std::string_view l) { lines.emplace_back(l); });
  std::fclose(f);
  if (complete) *complete = ok;
  return lines;
}

TEST(ProcessLines, Splitting) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"empty stream", "", {}},
      {"line feeds", "a\nb\n", {"a", "b"}},
      {"last line without line feed", "a\nb", {"a", "b"}},
      {"carriage return before line feed dropped", "a\r\nb\r\n", {"a", "b"}},
      {"carriage return elsewhere kept",
       "speed=6.69x \rframe=1\nx\r",
       {"speed=6.69x \rframe=1", "x"}},
      {"empty lines kept", "\n\na\n\n", {"", "", "a", ""}},
      {"one long line", std::string(200000, 'z') + "\n", {std::string(200000, 'z')}},
  };
  // The last line loses its carriage return even without a line feed: "x\r" gives "x". A final
  // line feed ends a line and opens no new one, so "\n\na\n\n" gives four lines, and an empty
  // stream gives none.
  for (const Case& c : cases) EXPECT_EQ(scanText(c.text), c.want) << c.name;
}

TEST(ProcessLines, OverLongLineIsDroppedAndReadingGoesOn) {
  // The limit counts the line without its line feed: kMaxLineBytes bytes and a line feed are kept,
  // one byte more is dropped.
  const std::string longest(kMaxLineBytes, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
    bool complete;
  } const cases[] = {
      {"longest line kept", "a\n" + longest + "\nb\n", {"a", longest, "b"}, true},
      {"longest last line kept", "a\n" + longest + "\n" + longest, {"a", longest, longest}, true},
      // One byte more: that line alone is read and thrown away.
      {"too long in the middle", "a\n" + longest + "y\nb\n", {"a", "b"}, false},
      {"too long at the end", "a\n" + longest + "y", {"a"}, false},
      {"several too long",
       longest + "y\n" + std::string(3 * kMaxLineBytes, 'z') + "\nc\n" + longest + "yy\nd",
       {"c", "d"},
       false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the wanted value, so a result that is never written fails the
    // check.
    bool complete = !c.complete;
    EXPECT_EQ(scanText(c.text, &complete), c.want) << c.name;
    EXPECT_EQ(complete, c.complete) << c.name;
  }
}

TEST(ProcessLines, TailKeepsTheLastBytes) {
  struct Case {
    std::string text;
    std::size_t cap;
    std::string want;
  } const cases[] = {
      {"", 4, ""},
      {"abc", 4, "abc"},
      {"abcd", 4, "abcd"},
      {"abcdefghij", 4, "ghij"},
      {std::string(100000, 'a') + "end", 5, "aaend"},
  };
  for (const Case& c : cases) {
    std::FILE* f = std::tmpfile();
    std::fwrite(c.text.data(), 1, c.text.size(), f);
    std::fflush(f);
    std::rewind(f);
    // A stream no longer than the cap comes back whole; of "abcdefghij" with a cap of 4, "ghij" is
    // left.
    EXPECT_EQ(readTail(::fileno(f), c.cap), c.want) << c.text.size();
    std::fclose(f);
  }
}

// A child that prints more than is read of it is stopped there, with a failure of its own.
TEST(Process, CollectedOutputHasACap) {
  struct Case {
    const char* name;
    std::string script;
    // Applies to standard output only: with a cap of 16, 65536 bytes on standard error still pass,
    // as that stream is held to kMaxCollectedBytes.
    std::size_t cap;
    bool capped;
    std::size_t stdoutSize, stderrSize;
  } const cases[] = {
      {"standard output at its cap", "head -c 4096 /dev/zero", 4096, false, 4096, 0},
      {"standard output one byte past", "head -c 4097 /dev/zero", 4096, true, 4096, 0},
      {"standard output without end", "yes", 1 << 20, true, 1 << 20, 0},
      {"standard error at its cap", "head -c 65536 /dev/zero >&2", 16, false, 0, 65536},
      {"standard error without end", "yes >&2", 1 << 20, true, 0, kMaxCollectedBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    collectedRun r =
        runCollect({"sh", {"-c", c.script}, "", childStream::pipe, childStream::pipe},
                   std::stop_token(), collectOptions{.Enough = nullptr, .StdoutCap = c.cap});
    EXPECT_EQ(r.OutputCapped, c.capped);
    // The cap's own text replaces whatever the end of the stopped child would give.
    EXPECT_EQ(r.Failure, c.capped ? "sh printed more output than is read" : "");
    EXPECT_EQ(r.Stdout.size(), c.stdoutSize);
    EXPECT_EQ(r.Stderr.size(), c.stderrSize);
  }
  // Without a cap of its own: what a version answer or a failure text needs.
  collectedRun r = runCollect({"yes", {}, "", childStream::pipe, childStream::discard}, {});
  EXPECT_TRUE(r.OutputCapped);
  EXPECT_EQ(r.Stdout.size(), kMaxCollectedBytes);
}

// A caller that has read enough ends the run early, as a success, whatever the child
// would still print: past the cap too.
TEST(Process, CollectedRunEndsWhenItsCallerHasEnough) {
  std::vector<std::string> seen;
  collectedRun r = runCollect(
      {"sh", {"-c", "printf 'first\\nenough\\n'; yes"}, "", childStream::pipe, childStream::pipe},
      std::stop_token(),
      collectOptions{.Enough =
                         [&](std::string_view line) {
                           seen.emplace_back(line);
                           return line == "enough";
                         },
                     .StdoutCap = 1 << 20});
  EXPECT_EQ(r.Failure, "");
  EXPECT_FALSE(r.OutputCapped);
  // The child may have written more before it was stopped, so only the beginning of the output is
  // certain. rfind from position 0 tests just that.
  EXPECT_EQ(r.Stdout.rfind("first\nenough\n", 0), 0u);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "enough"}));
}

// The run ends with its child: what the child printed is read, and a grandchild that left
// the process group and still holds the pipes is not waited for.
TEST(Process, RunEndsWhenTheChildEndsThoughAGrandchildHoldsThePipes) {
  using runner = std::function<std::pair<std::string, std::string>(const processSpec&)>;
  const runner collected = [](const processSpec& spec) {
    collectedRun r = runCollect(spec, {});
    EXPECT_EQ(r.Failure, "");
    return std::pair{r.Stdout, r.Stderr};
  };
  // As a job reads yt-dlp: lines as they come, and the end of the failure text.
  const runner streamed = [](const processSpec& spec) {
    childProcess p(spec);
    EXPECT_EQ(p.start(), "");
    std::string out, err;
    // Each stream has a reader of its own, so neither pipe can fill up and block the child while
    // this thread waits.
    std::thread lines([&] {
      scanLines(p.stdoutStream(), [&](std::string_view l) { out += std::string(l) + "\n"; });
    });
    std::thread tail([&] { err = readTail(p.stderrStream()); });
    EXPECT_TRUE(p.wait().success());
    // The grandchild still holds the write ends, so the pipes give no end of file by themselves.
    // These joins return soon only if wait() lets the readers finish.
    lines.join();
    tail.join();
    return std::pair{out, err};
  };
  const struct {
    const char* name;
    const runner& run;
  } cases[] = {{"collected", collected}, {"streamed", streamed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string pidFile = dir.file("grandchild");
    // The grandchild writes its pid once it runs in a session of its own.
    const std::string script =
        "setsid sh -c 'echo $$ > \"$0.part\"; mv \"$0.part\" \"$0\"; exec sleep 60' \"$1\" & "
        "while [ ! -e \"$1\" ]; do sleep 0.01; done; echo out; echo err >&2";
    // The second "sh" becomes $0 and pidFile becomes $1. The pid is written to a side file and
    // then renamed, so the waiting loop never sees a half-written one, and exec keeps that pid for
    // sleep.
    const auto [out, err] =
        c.run({"sh", {"-c", script, "sh", pidFile}, "", childStream::pipe, childStream::pipe});
    EXPECT_EQ(out, "out\n");
    EXPECT_EQ(err, "err\n");
    const pid_t grandchild = std::stoi(testutil::readFile(pidFile));
    EXPECT_FALSE(testutil::processGone(grandchild)) << "the run waited for the grandchild";
    ::kill(grandchild, SIGKILL);
  }
}

}  // namespace
}  // namespace quorvel
