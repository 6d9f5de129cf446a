/*
 * Checks how a conversion by ffmpeg is started, followed and reported: its standard error turns
 * into percentages and messages, and a failure into a short text. Tests without a fixture feed
 * text, recorded logs or events straight to the code. Those on the FFmpegRun fixture start fake
 * ffmpeg and ffprobe programs, steered by FAKE_ environment variables and files, and then look at
 * job1 in the registry. Since run() blocks the test thread, a test that has to act during a run
 * does so from a second thread, which waits for files that the fakes write.
 */
#include "media/ffmpeg_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_tools.h"
#include "media/ffmpeg_args.h"
#include "proc/process.h"
#include "tools/embedded_tools.h"

namespace quorvel {
namespace {

using testutil::fixtureTool;
using testutil::ScopedEnv;
using testutil::TempDir;

// The halves tell this rounding from rounding to even: 0.25 at one place gives 0.3, not 0.2, and
// 2.5 at none gives 3, not 2. Negative values mirror the positive ones.
TEST(RoundFloat, HalvesAwayFromZero) {
  struct Case {
    int places;
    double x, want;
  } cases[] = {
      {1, 0.05, 0.1},  {1, 100.0 / 3, 33.3},  {1, 200.0 / 3, 66.7}, {1, -0.05, -0.1},
      {1, 0.25, 0.3},  {1, 0.04, 0.0},        {1, 99.0, 99.0},      {0, 2.5, 3.0},
      {0, -2.5, -3.0}, {2, 12.345678, 12.35},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(roundFloat(c.places, c.x), c.want) << c.x;
}

// What scanFFmpegOutput hands on: "pct N" or "line TEXT".
std::vector<std::string> scanFFmpeg(const std::string& text, double duration) {
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  // The text must leave the stdio buffer, because the scanner reads the descriptor and not the
  // FILE. The rewind then moves the shared offset back to the start; without it the scanner would
  // meet the end of the file at once.
  std::fflush(f);
  std::rewind(f);
  std::vector<std::string> got;
  scanFFmpegOutput(
      ::fileno(f),
      [&](std::optional<double> pct, std::string_view line) {
        if (pct) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "pct %g", *pct);
          got.emplace_back(buf);
        } else {
          got.push_back("line " + std::string(line));
        }
      },
      duration);
  std::fclose(f);
  return got;
}

// The number after out_time_ms counts microseconds: 60000000 is 60 s, which is 50 percent of 120
// s. The result is rounded to one place and capped at 99, as 100 is left to a run that has
// succeeded. A position that gives no percentage (N/A, negative, nan or no known duration) is
// handed on as an ordinary line. A carriage return inside a line does not split it.
TEST(FFmpegProgress, PositionReportsAndMessages) {
  struct Case {
    const char* name;
    std::string text;
    double duration;
    std::vector<std::string> want;
  } cases[] = {
      {"half way", "out_time_ms=60000000\n", 120, {"pct 50"}},
      {"rounded to one place", "out_time_ms=1000000\n", 3, {"pct 33.3"}},
      {"at the end: 99, never 100", "out_time_ms=120000000\n", 120, {"pct 99"}},
      {"past the end", "out_time_ms=500000000\n", 120, {"pct 99"}},
      {"start", "out_time_ms=0\n", 120, {"pct 0"}},
      {"trimmed first", "  out_time_ms=6000000 \r\n", 120, {"pct 5"}},
      {"unknown position", "out_time_ms=N/A\n", 120, {"line out_time_ms=N/A"}},
      {"negative position", "out_time_ms=-23000\n", 120, {"line out_time_ms=-23000"}},
      {"not a number", "out_time_ms=nan\n", 120, {"line out_time_ms=nan"}},
      {"no duration", "out_time_ms=60000000\n", 0, {"line out_time_ms=60000000"}},
      {"progress and empty lines dropped", "progress=continue\n\n   \nprogress=end\n", 120, {}},
      {"other keys and messages kept",
       "frame=250\nout_time_ms=30000000\nspeed=6.69x \rframe=1\nConversion failed!\n",
       120,
       {"line frame=250", "pct 25", "line speed=6.69x \rframe=1", "line Conversion failed!"}},
  };
  for (const Case& c : cases) EXPECT_EQ(scanFFmpeg(c.text, c.duration), c.want) << c.name;
}

// Real ffmpeg 5.1 failures (tests/fixtures/ffmpeg-logs): an input that is not media, an
// unknown encoder, a full disk in the middle of an H.264 conversion (5.5 KB of log) and
// an MP3 conversion cut off after its first position report, as when ffmpeg is killed.
TEST(FFmpegFailureText, RealLogs) {
  struct Case {
    const char* log;
    const char* exit;
    std::string want;
  } const cases[] = {
      {"invalid-input.log", "exit status 1",
       "[matroska,webm @ 0x56310b8e8080] Format matroska,webm detected only with low score of "
       "1, misdetection possible!\n"
       "Truncating packet of size 13344 to 13\n"
       "[matroska,webm @ 0x56310b8e8080] EBML header parsing failed\n"
       "bad.webm: Invalid data found when processing input\n"
       "exit status 1"},
      {"unknown-encoder.log", "exit status 1", "Unknown encoder 'nosuchenc'\nexit status 1"},
      {"disk-full.log", "exit status 1",
       "av_interleaved_write_frame(): No space left on device\n"
       "Last message repeated 19 times\n"
       "Error writing trailer of /dev/full: No space left on device\n"
       "Error closing file /dev/full: No space left on device\n"
       "Conversion failed!\n"
       "exit status 1"},
      {"killed.log", "signal: killed", "signal: killed"},
  };
  for (const Case& c : cases) {
    const std::string log =
        testutil::readFile(std::string(QUORVEL_FIXTURES_DIR) + "/ffmpeg-logs/" + c.log);
    // Guards against a fixture that was not read: for killed.log an empty text would give the
    // expected result too.
    ASSERT_GT(log.size(), 2000u) << c.log;
    // As runFFmpeg collects it: the lines that the reader passes on.
    std::string messages;
    for (const std::string& l : scanFFmpeg(log, 20)) {
      if (l.starts_with("line ")) messages += l.substr(5) + "\n";
    }
    EXPECT_EQ(ffmpegFailureText(messages, c.exit), c.want) << c.log;
    // The raw log gives the same.
    EXPECT_EQ(ffmpegFailureText(log, c.exit), c.want) << c.log;
  }
}

TEST(FFmpegFailureText, LinesAndLimits) {
  // 30 messages of 49 bytes: 20 of them with their line feeds fill 999 bytes.
  std::string many;
  std::string lastTwenty;
  for (int i = 1; i <= 30; ++i) {
    char line[64];
    // Padding to 46 characters, then "#" and two digits, makes each line exactly 49 bytes, which
    // the sum above relies on.
    std::snprintf(line, sizeof line, "%-46s#%02d", "[h264 @ 0x1] error while decoding MB 3 7", i);
    many += std::string(line) + "\n";
    if (i > 10) lastTwenty += std::string(line) + "\n";
  }
  // 21 + 3000 + 3 bytes, with a different start and end, so that the result shows which part was
  // kept. The ellipsis takes 3 bytes in UTF-8, and 997 bytes of the line fill up the 1000.
  const std::string longLine = "Error opening output " + std::string(3000, 'x') + "END";
  // The last 997 bytes would begin in the middle of a character, so 996 are expected, which is 498
  // whole ones. As they are all alike, taking them from the front makes no difference.
  std::string polish;
  for (int i = 0; i < 1000; ++i) polish += "\u0105";  // 2 bytes each
  struct Case {
    const char* name;
    std::string messages, exit, want;
  } const cases[] = {
      {"no messages", "", "exit status 69", "exit status 69"},
      {"only progress and statistics",
       "frame=250\nout_time_ms=N/A\nsize=     258kB time=00:00:10.97 bitrate= 192.7kbits/s\n"
       "Lsize=     264kB time=00:00:13.17\nstream_0_0_q=28.0\n"
       "video:0kB audio:258kB subtitle:0kB other streams:0kB global headers:0kB muxing "
       "overhead: 0.235398%\n",
       "exit status 1", "exit status 1"},
      {"metadata entries go, messages with a colon stay",
       "title           : cookies and more\nencoder         :\n"
       "clip.webm: Invalid data found when processing input\n",
       "exit status 1", "clip.webm: Invalid data found when processing input\nexit status 1"},
      {"a library's own words are not its version line",
       "libmp3lame: unsupported sample rate 8 / 16\n", "exit status 1",
       "libmp3lame: unsupported sample rate 8 / 16\nexit status 1"},
      {"an encoder's error stays, its reports go",
       "[libx264 @ 0x55] using cpu capabilities: MMX2 SSE2Fast\n"
       "[libx264 @ 0x55] height not divisible by 2 (320x241)\n"
       "[libx264 @ 0x55] kb/s:39.21\n[aac @ 0x56] Qavg: 137.205\n",
       "exit status 1", "[libx264 @ 0x55] height not divisible by 2 (320x241)\nexit status 1"},
      {"the last lines that fit", many, "exit status 1", lastTwenty + "exit status 1"},
      {"one line over the limit keeps its end", longLine + "\n", "signal: killed",
       "\u2026" + longLine.substr(longLine.size() - 997) + "\nsignal: killed"},
      {"cut on a whole character", polish, "exit status 1",
       "\u2026" + polish.substr(0, 996) + "\nexit status 1"},
  };
  for (const Case& c : cases) {
    const std::string got = ffmpegFailureText(c.messages, c.exit);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), kMaxFFmpegMessageBytes + 1 + c.exit.size()) << c.name;
  }
}

// Runs conversions of job1 with fake tools in a temporary folder. The tool paths are global to the
// process, so they are saved before each test and put back after it, even when an ASSERT ended the
// test early. FAKE_ variables must be set before run() to choose what the fakes print and how they
// end.
class FFmpegRun : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = currentToolPaths();
    setToolPaths({"yt-dlp", fixtureTool("emit"), fixtureTool("ffprobe")});
    input = dir.write("clip.webm", "not really media");
  }
  void TearDown() override { setToolPaths(saved_); }

  // Blocks until the step is over. Nothing returned means success, otherwise the error holds the
  // failure text. The default token has no stop source behind it, so such a run cannot be
  // cancelled.
  std::optional<jobError> run(std::stop_token stop = {}) {
    return runFFmpeg(srv, std::move(stop), "job1", input, dir.file("clip.mp4"), "best", "none",
                     false, "192k");
  }
  // A copy of the job at this moment, which later updates do not reach. The job must be in the
  // registry, since the result of findJob is not checked.
  job current() { return *srv.findJob("job1"); }

  // Members are built in this order and destroyed in reverse: the folder must be there before the
  // members that take its path, and the registry before the job added to it.
  TempDir dir;
  testutil::ScopedDownloads downloads{dir.path()};
  JobRegistry srv{retentionPolicy{}, 2};
  std::shared_ptr<job> jobRef = testutil::addJob(srv, "job1", dir.path() + "/.tmp/job1");
  std::string input;

 private:
  toolPaths saved_;
};

// Zero is the one answer for an unknown duration, whatever the cause: text that is no number, a
// value not above zero, no output, a program that cannot start, or a failed exit even though "5"
// was printed.
TEST_F(FFmpegRun, ProbeMediaDuration) {
  struct Case {
    const char* printed;
    const char* exitCode;
    double want;
  } cases[] = {
      {"3.008000", "0", 3.008},
      {"  12.5  ", "0", 12.5},
      {"N/A", "0", 0},
      {"0", "0", 0},
      {"-1", "0", 0},
      {"", "0", 0},
      {"5", "1", 0},
  };
  for (const Case& c : cases) {
    ScopedEnv duration("FAKE_DURATION", c.printed);
    ScopedEnv code("FAKE_PROBE_EXIT", c.exitCode);
    EXPECT_DOUBLE_EQ(probeMediaDuration({}, input), c.want) << c.printed;
  }
  setToolPaths({"yt-dlp", "ffmpeg", dir.file("no-such-ffprobe")});
  EXPECT_EQ(probeMediaDuration({}, input), 0);
}

TEST_F(FFmpegRun, SuccessEndsAt100) {
  ScopedEnv args("FAKE_ARGS", dir.file("args"));
  ScopedEnv duration("FAKE_DURATION", "10");
  // The last position is 5 s of 10, so the job would be left at 50 if success did not set it to
  // 100.
  ScopedEnv err("FAKE_STDERR",
                dir.write("err", "out_time_ms=5000000\nprogress=continue\nframe=1\n"));
  std::optional<jobError> e = run();
  ASSERT_FALSE(e) << e->Text;
  job j = current();
  EXPECT_EQ(j.Status, "processing");
  EXPECT_EQ(j.Progress, 100);
  EXPECT_FALSE(testutil::hasProcess(srv, *jobRef));

  // The recorded file begins with the path of the test folder, then has one argument on each line.
  // Comparing with buildFFmpegArgs checks that the arguments arrive unchanged, not what they
  // should be.
  std::string want = dir.path() + "\n";
  for (const std::string& a :
       buildFFmpegArgs(input, dir.file("clip.mp4"), "best", "none", false, "192k")) {
    want += a + "\n";
  }
  EXPECT_EQ(testutil::readFile(dir.file("args")), want);
}

TEST_F(FFmpegRun, WithoutDurationTheJobStaysAtZeroUntilTheEnd) {
  ScopedEnv duration("FAKE_DURATION", "N/A");
  ScopedEnv err("FAKE_STDERR", dir.write("err", "out_time_ms=5000000\n"));
  // A failed exit keeps the last progress visible; a successful one would replace it with 100.
  ScopedEnv code("FAKE_EXIT", "1");
  std::optional<jobError> e = run();
  ASSERT_TRUE(e);
  // The position never became a percentage; as a progress line it is not part of the
  // failure text either.
  EXPECT_EQ(e->Text, "exit status 1");
  EXPECT_EQ(current().Status, "processing");
  EXPECT_EQ(current().Progress, 0.0);
}

// ffmpeg starts without waiting for the duration probe. What it reports meanwhile is
// held back: the job keeps showing what it showed before until the duration comes, then
// "processing" with the latest position as a percentage (0 without one), and the
// transfer figures of the download are gone.
TEST_F(FFmpegRun, ReadingsWaitForTheDuration) {
  struct Case {
    const char* name;
    std::string stderrText;
    const char* duration;
    std::optional<double> once;  // the percentage once the duration is known
  } const cases[] = {
      {"the latest held position becomes the percentage",
       "out_time_ms=1000000\nprogress=continue\nout_time_ms=2500000\nprogress=continue\n", "10",
       25},
      {"no position yet: 0", "frame=1\n", "10", 0.0},
      {"no duration: positions never become percentages", "out_time_ms=2500000\n", "N/A", 0.0},
  };
  // Each fake waits until its own file exists, so the controller decides when the probe answers
  // and when the conversion ends.
  const std::string ffmpegGo = dir.file("ffmpeg.go"), probeGo = dir.file("probe.go");
  ScopedEnv args("FAKE_ARGS", dir.file("args"));
  ScopedEnv ffmpegWait("FAKE_WAIT", ffmpegGo);
  ScopedEnv probeWait("FAKE_PROBE_WAIT", probeGo);
  for (const Case& c : cases) {
    // Left from the case before, the arguments would look like an ffmpeg already started, and the
    // other file would let it end at once. The probe's file is not removed here because the
    // controller waits until it is gone.
    std::filesystem::remove(dir.file("args"));
    std::filesystem::remove(ffmpegGo);
    // A download in progress with figures that agree: 100 of 250 bytes are 40 percent, and the
    // other 150 at a speed of 10 take 15.
    srv.updateJob("job1", [](job& j) {
      j.Status = statusDownloading;
      j.Progress = 40.0;
      j.Transfer = transferFigures{};
      j.Transfer.DownloadedBytes = 100;
      j.Transfer.TotalBytes = 250;
      j.Transfer.Speed = 10;
      j.Transfer.ETA = 15;
    });
    ScopedEnv err("FAKE_STDERR", dir.write("err", c.stderrText));
    ScopedEnv duration("FAKE_DURATION", c.duration);
    // Written by the controller and read here only after the join, so these copies and the two
    // flags need no lock.
    job whileProbing, once;
    bool started = false, reached = false;
    // run() blocks this thread, so the steps in between happen on another. A wait that times out
    // is only recorded and both files are still created, so a failing case does not leave the
    // fakes waiting.
    std::jthread controller([&] {
      // ffmpeg runs (its arguments are written) while ffprobe still waits.
      started = testutil::eventually([&] { return std::filesystem::exists(dir.file("args")); },
                                     std::chrono::seconds(10));
      // Time for an update that comes too early to show itself in the copy taken next.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      whileProbing = current();
      std::ofstream(probeGo).close();
      reached = testutil::eventually(
          [&] { return !std::filesystem::exists(probeGo) && current().Progress == c.once; },
          std::chrono::seconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      once = current();
      // Only now may ffmpeg end, because success sets the job to 100.
      std::ofstream(ffmpegGo).close();
    });
    std::optional<jobError> e = run();
    controller.join();
    ASSERT_FALSE(e) << c.name << ": " << e->Text;
    EXPECT_TRUE(started) << c.name;
    EXPECT_EQ(whileProbing.Status, "downloading") << c.name;
    EXPECT_EQ(whileProbing.Progress, 40.0) << c.name;
    EXPECT_TRUE(reached) << c.name;
    EXPECT_EQ(once.Status, "processing") << c.name;
    EXPECT_EQ(once.Progress, c.once) << c.name;
    EXPECT_EQ(once.Transfer, transferFigures{}) << c.name;
    EXPECT_EQ(current().Progress, 100) << c.name;
  }
}

// Feeds ffmpegReadings directly, without processes or timing. Before the duration is known, a
// position is accepted and replaces the one held; setDuration then reports the held one, so
// 3000000 with 10 s gives 30, and the 10 percent of the first never appears. Afterwards each
// position is reported at once, even when it is lower than the last. With a duration of 0 the held
// position is dropped and later ones are refused.
TEST(FFmpegReadings, HeldUntilTheDurationThenAsTheyCome) {
  struct Case {
    const char* name;
    std::vector<std::string> events;  // "pos MICROS" or "dur SECONDS"
    std::vector<double> want;
    std::vector<bool> taken;  // what position() answered, in order
  } const cases[] = {
      {"only the latest held position counts",
       {"pos 1000000", "pos 3000000", "dur 10", "pos 4000000"},
       {30, 40},
       {true, true, true}},
      {"known first: each position at once",
       {"dur 4", "pos 1000000", "pos 0"},
       {25, 0},
       {true, true}},
      {"no duration: refused once that is known",
       {"pos 1000000", "dur 0", "pos 2000000"},
       {},
       {true, false}},
      {"a position past the end stays at 99", {"pos 9000000", "dur 3"}, {99}, {true}},
  };
  for (const Case& c : cases) {
    std::vector<double> got;
    std::vector<bool> taken;
    ffmpegReadings r([&](double pct) { got.push_back(pct); });
    for (const std::string& ev : c.events) {
      const double v = std::stod(ev.substr(4));
      if (ev.starts_with("pos")) {
        taken.push_back(r.position(v));
      } else {
        r.setDuration(v);
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(taken, c.taken) << c.name;
  }
}

// Follows the text from standard error to the error that the run returns. The scanner hands on a
// position of N/A as a line, yet it is missing here, since the failure text drops progress lines
// itself.
TEST_F(FFmpegRun, FailureTexts) {
  struct Case {
    const char* name;
    std::string stderrText, exitCode, signal;
    const char* want;
  } cases[] = {
      {"messages without position reports",
       "frame=250\nout_time_ms=N/A\nout_time_ms=2000000\nprogress=end\n\n"
       "Error while decoding stream #0:0\nConversion failed!\n\n",
       "1", "", "Error while decoding stream #0:0\nConversion failed!\nexit status 1"},
      {"only position reports", "out_time_ms=1000000\nprogress=end\n", "1", "", "exit status 1"},
      {"empty standard error", "", "69", "", "exit status 69"},
      {"ended by a signal", "", "0", "KILL", "signal: killed"},
      {"killed after its messages",
       "Input #0, matroska,webm, from 'clip.webm':\n"
       "[matroska,webm @ 0x5] Element at 0x2a ending at 0x1b1 exceeds containing master element\n",
       "0", "KILL",
       "[matroska,webm @ 0x5] Element at 0x2a ending at 0x1b1 exceeds containing master element\n"
       "signal: killed"},
  };
  ScopedEnv duration("FAKE_DURATION", "10");
  for (const Case& c : cases) {
    ScopedEnv err("FAKE_STDERR", dir.write("err", c.stderrText));
    ScopedEnv code("FAKE_EXIT", c.exitCode);
    ScopedEnv sig("FAKE_SIGNAL", c.signal);
    std::optional<jobError> e = run();
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->Text, c.want) << c.name;
    // Being killed by a signal is a failure; a cancellation needs a stop asked for through the
    // token.
    EXPECT_FALSE(isCancellation(*e)) << c.name;
    EXPECT_NE(current().Progress, 100) << c.name;
    EXPECT_FALSE(testutil::hasProcess(srv, *jobRef)) << c.name;
  }
}

TEST_F(FFmpegRun, ProgramThatCannotStart) {
  setToolPaths({"yt-dlp", dir.file("no-such-ffmpeg"), fixtureTool("ffprobe")});
  std::optional<jobError> e = run();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text, "fork/exec " + dir.file("no-such-ffmpeg") + ": no such file or directory");
  EXPECT_FALSE(testutil::hasProcess(srv, *jobRef));
}

TEST_F(FFmpegRun, CancelDuringConversion) {
  setToolPaths({"yt-dlp", fixtureTool("hang"), fixtureTool("ffprobe")});
  ScopedEnv duration("FAKE_DURATION", "10");
  ScopedEnv pids("FAKE_PIDS", dir.file("pids"));
  std::stop_source stop;
  std::string nameWhileRunning;
  std::jthread canceller([&] {
    // The pids file shows that the program is running, so the stop meets a conversion under way
    // and not one about to start.
    if (testutil::eventually([&] { return std::filesystem::exists(dir.file("pids")); })) {
      nameWhileRunning = current().processName;
      stop.request_stop();
    }
  });
  std::optional<jobError> e = run(stop.get_token());
  canceller.join();
  ASSERT_TRUE(e);
  EXPECT_TRUE(isCancellation(*e));
  EXPECT_EQ(nameWhileRunning, "ffmpeg");
  EXPECT_FALSE(testutil::hasProcess(srv, *jobRef));
  // The hanging tool starts a process of its own, and the cancel has to end both. The child must
  // be gone when run() returns; the grandchild is not ours to wait for and may take a moment
  // longer.
  auto [child, grandchild] = testutil::readPids(dir.file("pids"));
  EXPECT_TRUE(testutil::processGone(child));
  EXPECT_TRUE(testutil::eventually([&] { return testutil::processGone(grandchild); }));
}

// ffprobe and ffmpeg run side by side, and the step ends when both have: a probe that
// outlasts ffmpeg is waited for. Cancelling ends both.
TEST_F(FFmpegRun, TheStepEndsWithBothProbeAndConversion) {
  struct Case {
    const char* name;
    bool ffmpegHangs;  // else it ends at once, well
  } const cases[] = {
      {"cancelled while both run", true},
      {"ffmpeg ends first: the run waits for the probe until cancelled", false},
  };
  // The fake tools under the names they are run as, so that each writes its own pids.
  const std::string bin = dir.file("bin"), pids = dir.file("pids");
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(fixtureTool("hang"), bin + "/ffprobe");
  std::filesystem::create_symlink(fixtureTool("hang"), bin + "/ffmpeg-hang");
  // A folder this time, not a file: each hanging tool writes a file there under its own name, so
  // the two do not overwrite each other.
  ScopedEnv pidsDir("FAKE_PIDS", pids);
  ScopedEnv args("FAKE_ARGS", dir.file("args"));
  for (const Case& c : cases) {
    std::filesystem::remove_all(pids);
    std::filesystem::create_directories(pids);
    std::filesystem::remove(dir.file("args"));
    const std::string ffmpeg = c.ffmpegHangs ? bin + "/ffmpeg-hang" : fixtureTool("emit");
    setToolPaths({"yt-dlp", ffmpeg, bin + "/ffprobe"});
    const std::string ffmpegStarted = c.ffmpegHangs ? pids + "/ffmpeg-hang" : dir.file("args");
    std::stop_source stop;
    testutil::Watchdog watchdog(stop, std::chrono::seconds(30));
    // One thread sets returned while the other may be reading it, so it is atomic. The flag waited
    // starts as true because the first case does not test it.
    std::atomic<bool> returned = false, waited = true;
    std::jthread canceller([&] {
      if (testutil::eventually([&] {
            return std::filesystem::exists(pids + "/ffprobe") &&
                   std::filesystem::exists(ffmpegStarted);
          })) {
        if (!c.ffmpegHangs) {
          // ffmpeg is done; the run still waits for the probe.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          waited = !returned;
        }
        stop.request_stop();
      }
    });
    std::optional<jobError> e = run(stop.get_token());
    returned = true;
    canceller.join();
    ASSERT_FALSE(watchdog.fired()) << c.name << ": the cancel did not end the run";
    EXPECT_TRUE(waited) << c.name << ": the run ended before the probe";
    // In the second case ffmpeg ended well, yet the result is a cancellation, because the stop
    // came while the step was still waiting for the probe.
    ASSERT_TRUE(e) << c.name;
    EXPECT_TRUE(isCancellation(*e)) << c.name;
    EXPECT_FALSE(testutil::hasProcess(srv, *jobRef)) << c.name;
    for (const auto& entry : std::filesystem::directory_iterator(pids)) {
      auto [child, grandchild] = testutil::readPids(entry.path().string());
      EXPECT_TRUE(testutil::eventually([&] { return testutil::processGone(child); }))
          << c.name << ": " << entry.path();
      EXPECT_TRUE(testutil::eventually([&] { return testutil::processGone(grandchild); }))
          << c.name << ": " << entry.path();
    }
  }
}

TEST_F(FFmpegRun, OverLongLinesAreDroppedAndTheRunGoesOn) {
  ScopedEnv duration("FAKE_DURATION", "10");
  // One line is a single byte over the limit, the other has 4 MiB. The short lines around them
  // show that only the long ones are lost and that reading goes on with the line that follows.
  ScopedEnv err(
      "FAKE_STDERR",
      dir.write("err", "before\nout_time_ms=1000000\n" + std::string(kMaxLineBytes + 1, 'x') +
                           "\nafter\nout_time_ms=5000000\n" + std::string(4 << 20, 'y') + "\n"));
  // Failing makes the kept lines visible in the error text and leaves the progress at the last
  // position read.
  ScopedEnv code("FAKE_EXIT", "1");
  std::stop_source stop;
  testutil::Watchdog watchdog(stop);
  std::optional<jobError> e = run(stop.get_token());
  ASSERT_FALSE(watchdog.fired()) << "the run did not end";
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text, "before\nafter\nexit status 1");
  EXPECT_EQ(current().Progress, 50);
}

}  // namespace
}  // namespace quorvel
