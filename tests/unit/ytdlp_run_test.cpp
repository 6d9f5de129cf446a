/*
 * Checks how yt-dlp's output becomes job state, first the parsing on its own and then whole runs
 * with a fake tool. A streams line sets up a progress tracker; progress lines are parsed and
 * passed through it to give one percentage for the job. The run tests swap the process-wide tool
 * paths and put them back afterwards. FAKE_ environment variables steer the fake tool and have to
 * be set before the run starts, which blocks until it has ended.
 */
#include "jobs/ytdlp_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/tools.h"
#include "fake_tools.h"
#include "jobs/process.h"

namespace quorvel {
namespace {

using testutil::fixtureTool;
using testutil::ScopedEnv;
using testutil::TempDir;

// The number is a run of ASCII digits, with at most one dot between digits, right before a percent
// sign. The search goes on past characters that do not fit, so "1e5%" and ".5%" both give 5, while
// "5.%" gives nothing.
TEST(YTDLPProgress, ParseProgress) {
  struct Case {
    const char* line;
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
  for (const Case& c : cases) EXPECT_EQ(parseProgress(c.line), c.want) << c.line;
  // A number too large for a double is no percentage.
  EXPECT_EQ(parseProgress("download: " + std::string(400, '9') + "%"), std::nullopt);
}

// The whole text has to be one decimal number; spaces around it, units and hex are refused.
// Overflow, as in 1e999, gives no value, but the word inf is accepted as infinity, so a caller
// that needs a finite number has to check for that.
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
  EXPECT_TRUE(std::isnan(parseFloat64("nan").value()));
  EXPECT_EQ(parseFloat64("inf"), std::numeric_limits<double>::infinity());
}

using Count = std::optional<std::int64_t>;
constexpr std::int64_t kMiB = 1 << 20;

TEST(YTDLPProgress, ProgressLineFields) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<double> percent;
    // A total of 0 is unknown, but 0 bytes downloaded or 0 seconds left are real values. Figures
    // above 2^53 are unknown, as a double cannot hold every whole number beyond it.
    Count eta, speed, downloaded, total;
    // Takes what follows the sixth bar, trimmed, so an id may contain bars itself.
    const char* formatID;
  } const cases[] = {
      {"every field", "download: 27.3%|15|2202009.6|12897485|47185920|NA|18", 27.3, 15, 2202010,
       12897485, 47185920, "18"},
      {"the estimate when the total is unknown",
       "download: 33.3%|0|1507173.06|14288|NA|42864.0|hls-75", 33.3, 0, 1507173, 14288, 42864,
       "hls-75"},
      {"the total wins over the estimate", "download:100.0%|NA|324156.7|44368|44368|40000.0|1", 100,
       std::nullopt, 324157, 44368, 44368, "1"},
      {"nothing known", "download:  N/A%|NA|NA|NA|NA|NA|NA", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, ""},
      {"a total of 0 is no total", "download:  0.0%|NA|NA|0|0|0|x", 0, std::nullopt, std::nullopt,
       0, std::nullopt, "x"},
      {"the three fields of old", "download:  45.3%|12|1048576", 45.3, 12, 1048576, std::nullopt,
       std::nullopt, ""},
      {"bare prefix", "download:", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, ""},
      {"negative, infinite and not numbers are unknown", "download: 5.0%|-1|inf|nan|-5|1e999|f1", 5,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, "f1"},
      {"beyond 2^53 is unknown, 2^53 itself is not",
       "download: 1.0%|9007199254740993000|9007199254740992|1e300|1|NA|f", 1, std::nullopt,
       9007199254740992, std::nullopt, 1, "f"},
      {"texts and units are no numbers", "download: 50.0%|00:10|1.00MiB/s|12 MiB|0x10|+-3|a", 50,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, "a"},
      {"white space around a number is trimmed, the format id keeps its bars",
       "download: 9.5%| 7 |\t100\t| 3 | 30 |NA| a|b ", 9.5, 7, 100, 3, 30, "a|b"},
  };
  for (const Case& c : cases) {
    const progressLine p = parseProgressLine(c.line);
    EXPECT_EQ(p.Percent, c.percent) << c.name;
    EXPECT_EQ(p.Figures.ETA, c.eta) << c.name;
    EXPECT_EQ(p.Figures.Speed, c.speed) << c.name;
    EXPECT_EQ(p.Figures.DownloadedBytes, c.downloaded) << c.name;
    EXPECT_EQ(p.Figures.TotalBytes, c.total) << c.name;
    EXPECT_EQ(p.FormatID, c.formatID) << c.name;
  }
  // Garbage of any length and odd bytes give unknowns, never a crash.
  const progressLine junk = parseProgressLine("download:" + std::string(100000, '|') + "\xff\x00" +
                                              std::string(400, '9'));
  EXPECT_EQ(junk.Figures, transferFigures{});
}

// A list comes back only for exactly two pairs with different, known ids; other lines give an
// empty list, and the tracker then treats the download as a single stream. Sizes follow the rules
// of the other figures: 3000000.5 becomes 3000001, while 0 and -1 are unknown.
TEST(YTDLPProgress, StreamsLine) {
  struct Case {
    const char* line;
    std::vector<std::pair<std::string, Count>> want;
  } const cases[] = {
      {"streams:137 12897485 140 3000000.5", {{"137", 12897485}, {"140", 3000001}}},
      {"streams:hls-75-1 NA hls-75-0 NA", {{"hls-75-1", std::nullopt}, {"hls-75-0", std::nullopt}}},
      {"streams:v 0 a -1", {{"v", std::nullopt}, {"a", std::nullopt}}},
      {"streams:  v  10   a 20  ", {{"v", 10}, {"a", 20}}},
      {"streams:18 NA NA NA", {}},  // one format: a single stream
      {"streams:NA NA NA NA", {}},
      {"streams:137 10 137 10", {}},
      {"streams:137 10 140", {}},
      {"streams:137 10 140 20 extra", {}},
      {"streams:", {}},
      {"Streams:137 10 140 20", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, Count>> got;
    for (const downloadStream& s : parseStreamsLine(c.line)) got.emplace_back(s.FormatID, s.Size);
    EXPECT_EQ(got, c.want) << c.line;
  }
}

// The lines of a download in separate streams, and what the job shows after each.
TEST(YTDLPProgress, SeparateStreamsRunOnceOverTheWhole) {
  // One line and what the tracker has to answer. Speed has no column because it is passed on
  // unchanged, which the loop checks against the line itself.
  struct Step {
    std::string line;
    std::optional<double> progress;
    // The time left adds the later stream to the line's own figure: 3 seconds plus 100 bytes at 50
    // per second give 5. It is unknown while the later stream's size is unknown, or when the line
    // gives none.
    Count downloaded, total, eta;
  };
  // With both sizes known the shares go by bytes: for 300 and 100, 150 bytes of the first stream
  // are 150/400 = 37.5 percent, and 50 of the second are 350/400 = 87.5. If either size is
  // unknown, each stream gets half: 10 percent of the second gives 50 + 5 = 55.
  struct Case {
    const char* name;
    std::string streams;
    // Steps build on each other: 66.0 percent of the first half would be 33 but stays at the 33.4
    // reached before. Once the second stream begins, the first counts with its last known total:
    // 44368 + 8000 = 52368 bytes, although its own last count was 29300.
    std::vector<Step> steps;
  } const cases[] = {
      {"sizes known: shares by size",
       "streams:137 300 140 100",
       {{"download: 50.0%|3|50|150|300|NA|137", 37.5, 150, 400, 5},
        {"download:100.0%|NA|50|300|300|NA|137", 75, 300, 400, std::nullopt},
        {"download:  0.0%|NA|NA|0|NA|100.0|140", 75, 300, 400, std::nullopt},
        {"download: 50.0%|1|50|50|100|NA|140", 87.5, 350, 400, 1},
        {"download:100.0%|0|50|100|100|NA|140", 100, 400, 400, 0}}},
      {"sizes unknown: equal shares; the total once the last stream tells it",
       "streams:v NA a NA",
       {{"download: 40.0%|2|10|40|100|NA|v", 20, 40, std::nullopt, std::nullopt},
        {"download:100.0%|NA|10|100|100|NA|v", 50, 100, std::nullopt, std::nullopt},
        {"download: 10.0%|9|1|1|10|NA|a", 55, 101, 110, 9}}},
      {"one size unknown: equal shares",
       "streams:v 900 a NA",
       {{"download: 50.0%|1|10|450|900|NA|v", 25, 450, std::nullopt, std::nullopt},
        {"download: 50.0%|1|10|5|10|NA|a", 75, 905, 910, 1}}},
      {"never falls: a growing estimate, a line without a percentage",
       "streams:v NA a NA",
       {{"download: 66.8%|0|10|28576|NA|42864.0|v", 33.4, 28576, std::nullopt, std::nullopt},
        {"download: 66.0%|0|10|29300|NA|44368.0|v", 33.4, 29300, std::nullopt, std::nullopt},
        {"download:  N/A%|NA|NA|NA|NA|NA|v", 33.4, std::nullopt, std::nullopt, std::nullopt},
        {"download: 20.0%|4|10|8000|NA|40000.0|a", 60, 52368, 84368, 4}}},
      {"a percentage from the bytes when yt-dlp prints none",
       "streams:v 100 a 100",
       {{"download:  N/A%|NA|NA|50|100|NA|v", 25, 50, 200, std::nullopt}}},
      {"a format that is neither stream: its own figures, still never falling",
       "streams:v 100 a 100",
       {{"download: 40.0%|5|10|40|100|NA|v", 20, 40, 200, 15},
        {"download: 10.0%|5|10|10|100|NA|v+a", 20, 10, 100, 5}}},
      {"a single stream: yt-dlp's figures as they come",
       "streams:18 NA NA NA",
       {{"download: 50.0%|5|10|50|100|NA|18", 50, 50, 100, 5},
        {"download: 20.0%|5|10|20|100|NA|18", 20, 20, 100, 5},
        {"download:  N/A%|NA|NA|NA|NA|NA|18", std::nullopt, std::nullopt, std::nullopt,
         std::nullopt}}},
  };
  for (const Case& c : cases) {
    downloadProgress tracker;
    // Comes before the first read. The empty list from "streams:18 NA NA NA" leaves the figures of
    // each line in place, and these may fall, as from 50 to 20.
    tracker.setStreams(parseStreamsLine(c.streams));
    for (const Step& s : c.steps) {
      const progressReading r = tracker.read(parseProgressLine(s.line));
      EXPECT_EQ(r.Progress, s.progress) << c.name << ": " << s.line;
      EXPECT_EQ(r.Figures.DownloadedBytes, s.downloaded) << c.name << ": " << s.line;
      EXPECT_EQ(r.Figures.TotalBytes, s.total) << c.name << ": " << s.line;
      EXPECT_EQ(r.Figures.ETA, s.eta) << c.name << ": " << s.line;
      EXPECT_EQ(r.Figures.Speed, parseProgressLine(s.line).Figures.Speed) << c.name;
    }
  }
}

// A real 2023.03.04 run of an HLS master playlist with separate renditions: the
// percentage climbs once from 0 to 100 across the switch of streams.
TEST(YTDLPProgress, SeparateStreamsNeverFallAcrossTheSwitch) {
  const std::vector<std::pair<int, std::int64_t>> first{
      {2, 1024}, {17, 7168}, {33, 14288}, {36, 15312}, {67, 28576}, {67, 29600}, {99, 43936}};
  // Both sizes are unknown, so each stream takes half: the first climbs to 50, and 2 percent of
  // the second gives 51.
  std::vector<std::string> lines{"streams:75-1 NA 75-0 NA"};
  for (auto [pct, bytes] : first) {
    lines.push_back("download: " + std::to_string(pct) + ".0%|0|278387.8|" + std::to_string(bytes) +
                    "|NA|44368.0|75-1");
  }
  lines.push_back("download:100.0%|NA|324156.7|44368|44368|NA|75-1");
  for (int pct : {2, 25, 28, 50, 75, 100}) {
    lines.push_back("download: " + std::to_string(pct) + ".0%|0|28997.5|" +
                    std::to_string(pct * 315) + "|NA|31584.0|75-0");
  }
  downloadProgress tracker;
  double last = -1;
  for (const std::string& line : lines) {
    if (line.starts_with(kStreamsPrefix)) {
      tracker.setStreams(parseStreamsLine(line));
      continue;
    }
    const progressReading r = tracker.read(parseProgressLine(line));
    ASSERT_TRUE(r.Progress) << line;
    EXPECT_GE(*r.Progress, last) << line;
    EXPECT_LE(*r.Progress, 100) << line;
    last = *r.Progress;
  }
  EXPECT_EQ(last, 100);
}

// Gives each test a job named job1 in a registry and a temporary downloads folder, with the emit
// tool in yt-dlp's place. A test that needs another tool calls setToolPaths again before run.
class YTDLPRun : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = currentToolPaths();
    setToolPaths({fixtureTool("emit"), "ffmpeg", "ffprobe"});
    std::filesystem::create_directories(jobDir);
    req = testutil::defaultRequest("http://127.0.0.1:9/page.html");
  }
  void TearDown() override { setToolPaths(saved_); }

  ytdlpResult run(std::stop_token stop = {}) {
    return runYTDLP(srv, std::move(stop), "job1", jobDir, req, ytdlpOptionsForDownload(req));
  }
  job current() { return *srv.findJob("job1"); }

  // Declared first because members below are built from its path; it is therefore also destroyed
  // after them.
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
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // A line that begins with "download:" moves the status, even when it holds no number; the
    // other lines leave it at starting.
    const char* status;
    // A progress line without a percentage clears the value, whereas 0.0 means that no progress
    // line came and the starting value still stands.
    std::optional<double> progress;
    // The first line that is not blank, not in brackets, not progress and not the opening streams
    // line, trimmed; later ones do not replace it.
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
      {"the streams line is no title",
       {"streams:NA NA NA NA", "download: 30.0%|2|10|3|10|NA|18", "Clip"},
       "downloading",
       30,
       "Clip"},
      {"a second streams line, or one after the title, can be the title",
       {"streams:137 100 140 100", "streams: Live"},
       "starting",
       0.0,
       "streams: Live"},
      {"two streams: the second starts half way",
       {"streams:137 100 140 100", "download:100.0%|NA|5|100|100|NA|137",
        "download:  0.0%|NA|NA|0|100|NA|140"},
       "downloading",
       50,
       ""},
  };
  for (const Case& c : cases) {
    srv.updateJob("job1", [](job& j) {
      j.Status = statusStarting;
      j.Progress = 0.0;
    });
    // Carries the title and the streams from line to line, so each case needs a fresh one.
    ytdlpOutput out;
    for (const std::string& line : c.lines) handleYTDLPLine(srv, "job1", out, line);
    job j = current();
    EXPECT_EQ(j.Status, c.status) << c.name;
    EXPECT_EQ(j.Progress, c.progress) << c.name;
    EXPECT_EQ(out.Title, c.title) << c.name;
  }
}

TEST_F(YTDLPRun, SuccessfulRun) {
  // The tool writes its working folder and its arguments to this file, one a line. The ScopedEnv
  // objects have to live until run returns, since the tool takes its environment from this
  // process.
  ScopedEnv args("FAKE_ARGS", dir.file("args"));
  ScopedEnv out("FAKE_STDOUT", dir.write("out",
                                         "[generic] Extracting URL: x\r\n"
                                         "download:  50.0%|1|2048\r\n"
                                         "download:100.0%|0|4096\r\n"
                                         "Test Clip\r\n"));
  ScopedEnv err("FAKE_STDERR", dir.write("err", "WARNING: [generic] Falling back\n"));
  ytdlpResult r = run();
  ASSERT_FALSE(r.Err) << r.Err->Text;
  EXPECT_EQ(r.Title, "Test Clip");
  job j = current();
  EXPECT_EQ(j.Status, "downloading");
  EXPECT_EQ(j.Progress, 100);
  EXPECT_FALSE(testutil::hasProcess(srv, *jobRef));

  // The working folder is the downloads folder, and the arguments are the download list.
  std::string want = dir.path() + "\n";
  // The expected text comes from the argument builder itself, so this checks that the run passes
  // the list on unchanged, not what the list holds.
  for (const std::string& a :
       buildYTDLPDownloadArgs(jobDir, "best", ytdlpOptionsForDownload(req), req.URL)) {
    want += a + "\n";
  }
  EXPECT_EQ(testutil::readFile(dir.file("args")), want);
}

// The error text is all of standard error, trimmed as a whole. Only when that is blank does the
// way the tool ended speak: exit code 2 gives "exit status 2", and TERM gives "signal:
// terminated".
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
    ASSERT_TRUE(r.Err) << c.name;
    EXPECT_EQ(r.Err->Text, c.want) << c.name;
    EXPECT_FALSE(isCancellation(*r.Err)) << c.name;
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
  // The job was never moved on from its first state, because no process came up to report
  // progress.
  EXPECT_EQ(j.Status, "queued");
  EXPECT_FALSE(testutil::hasProcess(srv, *jobRef));
}

TEST_F(YTDLPRun, CancelWhileRunning) {
  setToolPaths({fixtureTool("hang"), "ffmpeg", "ffprobe"});
  ScopedEnv pids("FAKE_PIDS", dir.file("pids"));
  std::stop_source stop;
  bool sawProcess = false;
  // run blocks, so the stop has to come from another thread. It waits for the pids file, as a sign
  // that the tool is running, and then for the job to hold the process; an earlier stop could end
  // the run before there is anything to see.
  std::jthread canceller([&] {
    if (testutil::eventually([&] { return std::filesystem::exists(dir.file("pids")); })) {
      testutil::eventually([&] { return testutil::hasProcess(srv, *jobRef); });
      sawProcess = current().processName == "yt-dlp";
      stop.request_stop();
    }
  });
  ytdlpResult r = run(stop.get_token());
  // Joined before sawProcess is read: the join orders the thread's write before the read, so a
  // plain bool is enough.
  canceller.join();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(isCancellation(*r.Err));
  EXPECT_TRUE(sawProcess);
  EXPECT_FALSE(testutil::hasProcess(srv, *jobRef));
  auto [child, grandchild] = testutil::readPids(dir.file("pids"));
  // The child has to be gone by the time run returns; the grandchild is given some time, since its
  // end may show a little later.
  EXPECT_TRUE(testutil::processGone(child));
  EXPECT_TRUE(testutil::eventually([&] { return testutil::processGone(grandchild); }));
}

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
  // The long line exceeds kMaxLineBytes by a single byte. The 50 percent and the title come after
  // it, so they prove that reading went on.
  ScopedEnv out("FAKE_STDOUT",
                dir.write("out", "download: 10%\n" + std::string(kMaxLineBytes + 1, 'x') +
                                     "\ndownload: 50%\nLate title\n" + more + "\n"));
  ScopedEnv err("FAKE_STDERR", dir.write("err", more));
  std::stop_source stop;
  // Holds the same stop source as the run, so that a run that hangs can be ended and reported
  // instead of blocking the whole test program.
  testutil::Watchdog watchdog(stop);
  ytdlpResult r = run(stop.get_token());
  // Checked first, because a run stopped by the watchdog would also show up as an error in the
  // next check.
  ASSERT_FALSE(watchdog.fired()) << "the run did not end";
  ASSERT_FALSE(r.Err) << r.Err->Text;
  EXPECT_EQ(r.Title, "Late title");
  EXPECT_EQ(current().Progress, 50);
}

}  // namespace
}  // namespace quorvel
