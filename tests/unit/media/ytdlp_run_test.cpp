/*
 * Checks how yt-dlp's output becomes a job's figures, and how a run of the tool ends. The first
 * tests feed text straight to the parsers and to the tracker, which joins a parsed line with the
 * files in the job's folder to give byte counts and an overall percentage. The YTDLPRun tests then
 * put a fixture program in yt-dlp's place and steer it through FAKE_ environment variables.
 * Afterwards they look at the returned result, the job in the registry and whether a process is
 * still attached to it. The tool paths live outside the fixture, so it swaps them in before a test
 * and restores them after.
 */
#include "media/ytdlp_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_tools.h"
#include "proc/process.h"
#include "tools/embedded_tools.h"

namespace quorvel {
namespace {

using testutil::fixtureTool;
using testutil::ScopedEnv;
using testutil::TempDir;

// The percentage is the first number that stands directly before a percent sign. That is why
// "1e5%" gives 5 and ".5%" gives 5: the characters in front of the digits do not belong to the
// number.
TEST(YTDLPProgress, ParseProgress) {
  struct Case {
    const char* line;
    // Empty means that no percentage was found, which must stay distinct from a real 0.
    std::optional<double> want;
  } cases[] = {
      {"download:  45.3%|12|1048576", 45.3},
      {"download:100.0%|0|23666998.9", 100},
      {"download:  2.0%|NA|NA", 2},
      {"download:NA|NA|NA", std::nullopt},
      {"download:", std::nullopt},
      {"download: 7%", 7},
      {"download: 12.5% of 3%", 12.5},  // the first match counts
      {"download: 1e5%", 5},            // only digits and one dot make the number
      {"download: 5.%", std::nullopt},  // a dot needs digits after it
      {"download: .5%", 5},
      {"download: 150%", 150},                // neither clamped
      {"download: 33.3333%", 33.3333},        // nor rounded
      {"download: \xd9\xa3%", std::nullopt},  // ASCII digits only
      {"download: 1%|%", 1},
  };
  // The comparison is exact, so the parser has to arrive at the very double that the compiler
  // makes of the literal, for 33.3333 as well.
  for (const Case& c : cases) EXPECT_EQ(parseProgress(c.line), c.want) << c.line;
  // A number too large for a double is no percentage.
  EXPECT_EQ(parseProgress("download: " + std::string(400, '9') + "%"), std::nullopt);
}

// The whole text has to be one number: white space, a trailing letter or a second sign rejects it
// instead of being skipped. A finite number that overflows, such as 1e999, gives nothing, while
// infinity spelled out as "inf" is accepted.
TEST(YTDLPProgress, ParseFloat64) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"60000000", 6e7},
      {"-5", -5},
      {"+2.5", 2.5},
      {"1e3", 1000},
      {"0", 0},
      {"N/A", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {"+-5", std::nullopt},
      {"0x10", std::nullopt},
      {"1e999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseFloat64(c.text), c.want) << c.text;
  // NaN is unequal to itself, so it cannot be a row of the table. If the optional were empty,
  // value() would throw and the test would fail.
  EXPECT_TRUE(std::isnan(parseFloat64("nan").value()));
  EXPECT_EQ(parseFloat64("inf"), std::numeric_limits<double>::infinity());
}

using Count = std::optional<std::int64_t>;
constexpr std::int64_t kMiB = 1 << 20;

// The bars separate percentage, remaining time and speed, in that order. The last two become whole
// numbers by rounding, so 2202009.6 is expected as 2202010. The upper bound is 2^53 because a
// double holds each whole number exactly up to there.
TEST(YTDLPProgress, ProgressLineFields) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<double> percent;
    // Empty stands for unknown. Negative and infinite values end up here too, so that callers need
    // to handle just one kind of missing figure.
    Count eta, speed;
  } const cases[] = {
      {"every field", "download: 27.3%|15|2202009.6", 27.3, 15, 2202010},
      {"nothing known", "download:  N/A%|NA|NA", std::nullopt, std::nullopt, std::nullopt},
      {"bare prefix", "download:", std::nullopt, std::nullopt, std::nullopt},
      {"negative, infinite and not numbers are unknown", "download: 5.0%|-1|inf", 5, std::nullopt,
       std::nullopt},
      {"beyond 2^53 is unknown, 2^53 itself is not",
       "download: 1.0%|9007199254740993000|9007199254740992", 1, std::nullopt, 9007199254740992},
      {"texts and units are no numbers", "download: 50.0%|00:10|1.00MiB/s", 50, std::nullopt,
       std::nullopt},
      {"white space around a number is trimmed", "download: 9.5%| 7 |\t100\t", 9.5, 7, 100},
      {"more fields than three: the first three count", "download: 9.5%|7|100|x|y", 9.5, 7, 100},
  };
  for (const Case& c : cases) {
    const progressLine p = parseProgressLine(c.line);
    EXPECT_EQ(p.Percent, c.percent) << c.name;
    EXPECT_EQ(p.ETA, c.eta) << c.name;
    EXPECT_EQ(p.Speed, c.speed) << c.name;
  }
  // Garbage of any length and odd bytes give unknowns, never a crash.
  const progressLine junk = parseProgressLine("download:" + std::string(100000, '|') + "\xff\x00" +
                                              std::string(400, '9'));
  // Both fields lie between the leading bars and are empty. The 400 nines come long after the
  // third field and must not be taken for a figure.
  EXPECT_FALSE(junk.ETA || junk.Speed);
}

// The lines of a download and what the job shows after each: the bytes from the files
// yt-dlp writes in the job's folder, the total from them and the percentage.
TEST(YTDLPProgress, FiguresFromTheFilesWritten) {
  using files = std::vector<writtenFile>;
  // One moment of a download: what lies in the folder, the line that arrives, and the figures
  // expected from the two together.
  struct Step {
    files folder;  // as the line comes
    std::string line;
    // Set only where the file names carry a format part such as f137. Each of the two streams is
    // worth half: 50% of the first gives 25, 0% of the second gives (100 + 0) / 2 = 50, and 50% of
    // the second gives 75.
    std::optional<double> overall;
    // The total is the size of the current stream divided by its percentage, plus the streams
    // already finished: 250 bytes at 25% give 1000, and 600 + 100 / 0.5 gives 800. During the
    // first of two streams it stays empty, as the size of the second is not known yet.
    Count downloaded, total;
    // True while the total is worked out from a percentage below 100. It is false at 100%, where
    // the bytes on disk are the total, and also when there is no total.
    bool estimated;
  };
  // The steps of a case run in order through one tracker, since a later figure can depend on an
  // earlier line.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } const cases[] = {
      {"one file: the total worked out from the percentage, exact at 100",
       {{{{"v.mp4.part", 250}}, "download: 25.0%|3|10", std::nullopt, 250, 1000, true},
        {{{"v.mp4.part", 1000}}, "download:100.0%|0|10", std::nullopt, 1000, 1000, false}}},
      {"nothing written yet: no bytes, no total",
       {{{}, "download: 25.0%|3|10", std::nullopt, std::nullopt, std::nullopt, false}}},
      {"no percentage yet: the bytes only",
       {{{{"v.mp4.part", 40}}, "download:  N/A%|NA|NA", std::nullopt, 40, std::nullopt, false},
        {{{"v.mp4.part", 40}}, "download:  0.0%|NA|NA", std::nullopt, 40, std::nullopt, false}}},
      {"fragments count with their file; notes and side files do not",
       {{{{"v.mp4.part", 300},
          {"v.mp4.part-Frag4", 100},
          {"v.mp4.ytdl", 50},
          {"v.en.vtt", 70},
          {"v.jpg", 9}},
         "download: 40.0%|3|10",
         std::nullopt,
         400,
         1000,
         true}}},
      {"two streams: equal shares, never falling, the total on the last",
       {{{{"v.f137.mp4.part", 300}}, "download: 50.0%|3|10", 25, 300, std::nullopt, false},
        {{{"v.f137.mp4", 600}}, "download:100.0%|0|10", 50, 600, std::nullopt, false},
        {{{"v.f137.mp4", 600}, {"v.f140.m4a.part", 0}},
         "download:  0.0%|NA|NA",
         50,
         600,
         std::nullopt,
         false},
        {{{"v.f137.mp4", 600}, {"v.f140.m4a.part", 100}},
         "download: 50.0%|1|10",
         75,
         700,
         800,
         true},
        {{{"v.f137.mp4", 600}, {"v.f140.m4a", 200}},
         "download:100.0%|0|10",
         100,
         800,
         800,
         false}}},
      {"a line without a percentage keeps the overall figure",
       {{{{"v.f137.mp4.part", 300}}, "download: 50.0%|3|10", 25, 300, std::nullopt, false},
        {{{"v.f137.mp4.part", 310}}, "download:  N/A%|NA|NA", 25, 310, std::nullopt, false}}},
  };
  for (const Case& c : cases) {
    files folder;
    // Each case needs a new tracker, because it remembers the overall figure: a line without a
    // percentage repeats the last 25. The lambda holds a reference to the folder variable, so
    // later assignments to it reach the tracker.
    downloadProgress tracker([&] { return folder; });
    for (const Step& s : c.steps) {
      // Has to come before read(), so that the tracker finds the files as they were when the line
      // was printed.
      folder = s.folder;
      const transferFigures f = tracker.read(parseProgressLine(s.line));
      EXPECT_EQ(f.Overall, s.overall) << c.name << ": " << s.line;
      EXPECT_EQ(f.DownloadedBytes, s.downloaded) << c.name << ": " << s.line;
      EXPECT_EQ(f.TotalBytes, s.total) << c.name << ": " << s.line;
      EXPECT_EQ(f.TotalEstimated, s.estimated) << c.name << ": " << s.line;
      // Speed is passed through from the parsed line and does not depend on the files.
      EXPECT_EQ(f.Speed, parseProgressLine(s.line).Speed) << c.name;
    }
  }
}

// The files of the job's folder, without its folders.
TEST(YTDLPProgress, FilesWritten) {
  TempDir dir;
  // A folder that does not exist counts as empty and is no error.
  EXPECT_TRUE(filesWritten(dir.file("missing")).empty());
  dir.write("v.mp4.part", std::string(7, 'x'));
  std::filesystem::create_directories(dir.file("sub"));
  const std::vector<writtenFile> got = filesWritten(dir.path());
  // This must stop the test on failure, since the lines below index the first element.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "v.mp4.part");
  EXPECT_EQ(got[0].Size, 7);
}

// Runs the real start, read and wait code against a fixture program, with one job in the registry.
// The members depend on their order: the temporary folder comes first because the downloads
// setting and the job folder take their path from it, and the registry precedes the job added to
// it. Destruction goes the other way round, so the folder goes last.
class YTDLPRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be read before the swap below, or TearDown would put the fixture's own paths back.
    saved_ = currentToolPaths();
    setToolPaths({fixtureTool("emit"), "ffmpeg", "ffprobe"});
    std::filesystem::create_directories(jobDir);
    req = testutil::defaultRequest("http://127.0.0.1:9/page.html");
  }
  // GoogleTest calls this after a failed ASSERT as well, so a failing test does not leave its tool
  // paths to the next one.
  void TearDown() override { setToolPaths(saved_); }

  // The default token belongs to no stop source, so a run started without an argument cannot be
  // cancelled.
  ytdlpResult run(std::stop_token stop = {}) {
    return runYTDLP(srv, std::move(stop), "job1", jobDir, req, ytdlpOptionsForDownload(req));
  }
  // Hands out a copy, so a test has to ask again to see a later change of the job.
  job current() { return *srv.findJob("job1"); }

  TempDir dir;
  testutil::ScopedDownloads downloads{dir.path()};
  std::string jobDir = dir.path() + "/.tmp/job1";
  JobRegistry srv{retentionPolicy{}, 2};
  std::shared_ptr<job> jobRef = testutil::addJob(srv, "job1", jobDir);
  downloadRequest req;

 private:
  toolPaths saved_;
};

// One line after another, as the reader of standard output hands them on.
TEST_F(YTDLPRun, OutputLines) {
  // A progress line sets status and progress on the job, while a plain line can only become the
  // title. The title is the first line that is neither blank nor one of the tool's bracketed
  // messages, and it is trimmed. Later plain lines do not replace it.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* status;
    // A progress line without a percentage clears the figure, whereas 0.0 shows that no progress
    // line touched it.
    std::optional<double> progress;
    const char* title;
  } cases[] = {
      {"progress line", {"download:  45.3%|12|1048576"}, "downloading", 45.3, ""},
      {"progress line without a percentage",
       {"download:NA|NA|NA"},
       "downloading",
       std::nullopt,
       ""},
      {"bare prefix", {"download:"}, "downloading", std::nullopt, ""},
      {"every line counts, also a falling one",
       {"download: 50%", "download: 20%"},
       "downloading",
       20,
       ""},
      {"no colon: a title", {"download 5%"}, "starting", 0.0, "download 5%"},
      {"space before the prefix: a title", {" download: 5%"}, "starting", 0.0, "download: 5%"},
      {"first plain line, trimmed",
       {"[generic] Extracting URL", "[info] x: Downloading 1 format(s)", "", "  \t",
        "  Test Clip  ", "Second plain line"},
       "starting",
       0.0,
       "Test Clip"},
      {"title between progress lines",
       {"download: 10%", "My Clip", "download:100.0%|0|1"},
       "downloading",
       100,
       "My Clip"},
      {"no plain line", {"[generic] x", "download: 3%", "   "}, "downloading", 3, ""},
      {"the lines that tell the streams are no title",
       {"[info] x: Downloading 1 format(s): 137+140", "[download] Destination: /w/a.mp4",
        "download: 30.0%|2|10", "Clip"},
       "downloading",
       30,
       "Clip"},
      // The list shows each line's own figure; the overall one is the details' own.
      {"two streams: the second starts again from 0",
       {"[info] x: Downloading 1 format(s): 137+140", "[download] Destination: /w/a.mp4",
        "download:100.0%|NA|5", "[download] Destination: /w/b.m4a", "download:  0.0%|NA|NA"},
       "downloading",
       0,
       ""},
  };
  for (const Case& c : cases) {
    // All cases share one job, so without this reset the status and progress of the previous case
    // would show through in cases that contain no progress line.
    srv.updateJob("job1", [](job& j) {
      j.Status = statusStarting;
      j.Progress = 0.0;
    });
    // Carries the title from line to line, so it is kept for all lines of a case and made anew for
    // the next.
    ytdlpOutput out;
    for (const std::string& line : c.lines) handleYTDLPLine(srv, "job1", out, line);
    job j = current();
    EXPECT_EQ(j.Status, c.status) << c.name;
    EXPECT_EQ(j.Progress, c.progress) << c.name;
    EXPECT_EQ(out.Title, c.title) << c.name;
  }
}

// The tool prints lines ending in CR LF, and the exact title shows that the carriage return is
// removed too. The warning on standard error does not turn an exit with status 0 into a failure.
TEST_F(YTDLPRun, SuccessfulRun) {
  // The tool records its working folder and then its arguments in this file, one to a line. The
  // variables have to be set before the run, since the child inherits the environment as it is
  // when it starts.
  ScopedEnv args("FAKE_ARGS", dir.file("args"));
  ScopedEnv out("FAKE_STDOUT", dir.write("out",
                                         "[generic] Extracting URL: x\r\n"
                                         "download:  50.0%|1|2048\r\n"
                                         "download:100.0%|0|4096\r\n"
                                         "Test Clip\r\n"));
  ScopedEnv err("FAKE_STDERR", dir.write("err", "WARNING: [generic] Falling back\n"));
  ytdlpResult r = run();
  // The text after the assertion is evaluated only if it fails, so the error is not dereferenced
  // when there is none.
  ASSERT_FALSE(r.Err) << r.Err->Text;
  EXPECT_EQ(r.Title, "Test Clip");
  job j = current();
  // A finished run does not change the status to an end state: that is left to the caller.
  EXPECT_EQ(j.Status, "downloading");
  EXPECT_EQ(j.Progress, 100);
  EXPECT_FALSE(testutil::hasProcess(srv, *jobRef));

  // The working folder is the downloads folder, and the arguments are the download list.
  std::string want = dir.path() + "\n";
  // The expected list comes from the same builder, so this checks that the run passes it on
  // complete and in order, not what the list contains.
  for (const std::string& a :
       buildYTDLPDownloadArgs(jobDir, "best", ytdlpOptionsForDownload(req), req.URL)) {
    want += a + "\n";
  }
  EXPECT_EQ(testutil::readFile(dir.file("args")), want);
}

// The message is the trimmed standard error, with its inner lines kept. Only if nothing remains
// after trimming is the way the process ended used instead, as exit status or signal name.
TEST_F(YTDLPRun, FailureTexts) {
  struct Case {
    const char* name;
    std::string stdoutText, stderrText, exitCode, signal;
    const char* want;
  } cases[] = {
      {"error line between blank lines", "", "\n\n  ERROR: Unsupported URL: x  \n\n", "1", "",
       "ERROR: Unsupported URL: x"},
      {"all of standard error, warnings included", "",
       "WARNING: first\nERROR: [generic] Unable to download webpage\n", "1", "",
       "WARNING: first\nERROR: [generic] Unable to download webpage"},
      {"empty standard error", "Title on stdout\n", "", "2", "", "exit status 2"},
      {"blank standard error", "", " \n\t\n", "1", "", "exit status 1"},
      {"ended by a signal", "", "", "0", "TERM", "signal: terminated"},
  };
  for (const Case& c : cases) {
    ScopedEnv out("FAKE_STDOUT", dir.write("out", c.stdoutText));
    ScopedEnv err("FAKE_STDERR", dir.write("err", c.stderrText));
    ScopedEnv code("FAKE_EXIT", c.exitCode);
    ScopedEnv sig("FAKE_SIGNAL", c.signal);
    ytdlpResult r = run();
    // Ends the whole test rather than one case, because the next line dereferences the error.
    ASSERT_TRUE(r.Err) << c.name;
    EXPECT_EQ(r.Err->Text, c.want) << c.name;
    // Only a stop request counts as cancellation. A tool ended by TERM from elsewhere is an
    // ordinary failure.
    EXPECT_FALSE(isCancellation(*r.Err)) << c.name;
    // Holds even for the case that printed a plain line before failing: a failed run reports no
    // title.
    EXPECT_EQ(r.Title, "") << c.name;
    EXPECT_FALSE(testutil::hasProcess(srv, *jobRef)) << c.name;
  }
}

TEST_F(YTDLPRun, ProgramThatCannotStartLeavesTheJobUntouched) {
  setToolPaths({dir.file("no-such-yt-dlp"), "ffmpeg", "ffprobe"});
  ytdlpResult r = run();
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text, "fork/exec " + dir.file("no-such-yt-dlp") + ": no such file or directory");
  job j = current();
  // The job leaves the queued state only once a process has started, so a failed start must
  // neither change it nor leave a process attached.
  EXPECT_EQ(j.Status, "queued");
  EXPECT_FALSE(testutil::hasProcess(srv, *jobRef));
}

// The run blocks this thread, so a second one waits until the tool is up and then asks for the
// stop.
TEST_F(YTDLPRun, CancelWhileRunning) {
  setToolPaths({fixtureTool("hang"), "ffmpeg", "ffprobe"});
  ScopedEnv pids("FAKE_PIDS", dir.file("pids"));
  std::stop_source stop;
  bool sawProcess = false;
  // Declared after the variables it refers to, so it is destroyed, and thereby joined, before they
  // are.
  std::jthread canceller([&] {
    if (testutil::eventually([&] { return std::filesystem::exists(dir.file("pids")); })) {
      // The tool may write its file before the registry has the process attached, hence this
      // second wait before the name is read.
      testutil::eventually([&] { return testutil::hasProcess(srv, *jobRef); });
      sawProcess = current().processName == "yt-dlp";
      stop.request_stop();
    }
  });
  ytdlpResult r = run(stop.get_token());
  // The join makes the other thread's write to sawProcess visible here; reading the flag before it
  // would be a data race.
  canceller.join();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(isCancellation(*r.Err));
  EXPECT_TRUE(sawProcess);
  EXPECT_FALSE(testutil::hasProcess(srv, *jobRef));
  auto [child, grandchild] = testutil::readPids(dir.file("pids"));
  // The direct child must be gone as soon as the run returns. The grandchild is not a child of
  // this process and cannot be waited for in the same way, so its end is polled.
  EXPECT_TRUE(testutil::processGone(child));
  EXPECT_TRUE(testutil::eventually([&] { return testutil::processGone(grandchild); }));
}

// The hanging tool would write its pids file if it ran, so the absence of that file at the end
// shows that no process was started at all.
TEST_F(YTDLPRun, CancelledBeforeTheStart) {
  setToolPaths({fixtureTool("hang"), "ffmpeg", "ffprobe"});
  ScopedEnv pids("FAKE_PIDS", dir.file("pids"));
  std::stop_source stop;
  stop.request_stop();
  ytdlpResult r = run(stop.get_token());
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(isCancellation(*r.Err));
  EXPECT_EQ(current().Status, "queued");
  EXPECT_FALSE(testutil::hasProcess(srv, *jobRef));
  EXPECT_FALSE(std::filesystem::exists(dir.file("pids")));
}

TEST_F(YTDLPRun, OverLongLineIsDroppedAndTheRunGoesOn) {
  // After the long line comes far more than a pipe holds, on both streams: unless both
  // are read to their end, the tool blocks and the run never ends.
  const std::string more(4 << 20, 'y');
  // The line is one byte over the limit. The progress and title lines after it show that reading
  // picks up again at the next line break.
  ScopedEnv out("FAKE_STDOUT",
                dir.write("out", "download: 10%\n" + std::string(kMaxLineBytes + 1, 'x') +
                                     "\ndownload: 50%\nLate title\n" + more + "\n"));
  ScopedEnv err("FAKE_STDERR", dir.write("err", more));
  std::stop_source stop;
  // Shares the stop source with the run, so that a blocked run can be ended.
  testutil::Watchdog watchdog(stop);
  ytdlpResult r = run(stop.get_token());
  // Checked before the error, so that a run that got stuck is reported as such and not as a failed
  // tool.
  ASSERT_FALSE(watchdog.fired()) << "the run did not end";
  ASSERT_FALSE(r.Err) << r.Err->Text;
  // Had the over-long line been passed on, it would have been the first plain line and so the
  // title.
  EXPECT_EQ(r.Title, "Late title");
  EXPECT_EQ(current().Progress, 50);
}

}  // namespace
}  // namespace quorvel
