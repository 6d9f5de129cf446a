#include "jobs/ytdlp_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/tools.h"
#include "fake_tools.h"
#include "jobs/process.h"

namespace quorvel {
namespace {

using testutil::fixtureTool;
using testutil::ScopedEnv;
using testutil::TempDir;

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
    const char* status;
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
  };
  for (const Case& c : cases) {
    srv.updateJob("job1", [](job& j) {
      j.Status = statusStarting;
      j.Progress = 0.0;
    });
    std::string title;
    for (const std::string& line : c.lines) handleYTDLPLine(srv, "job1", title, line);
    job j = current();
    EXPECT_EQ(j.Status, c.status) << c.name;
    EXPECT_EQ(j.Progress, c.progress) << c.name;
    EXPECT_EQ(title, c.title) << c.name;
  }
}

TEST_F(YTDLPRun, SuccessfulRun) {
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
  for (const std::string& a :
       buildYTDLPDownloadArgs(jobDir, "best", ytdlpOptionsForDownload(req), req.URL)) {
    want += a + "\n";
  }
  EXPECT_EQ(testutil::readFile(dir.file("args")), want);
}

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
  EXPECT_EQ(j.Status, "queued");
  EXPECT_FALSE(testutil::hasProcess(srv, *jobRef));
}

TEST_F(YTDLPRun, CancelWhileRunning) {
  setToolPaths({fixtureTool("hang"), "ffmpeg", "ffprobe"});
  ScopedEnv pids("FAKE_PIDS", dir.file("pids"));
  std::stop_source stop;
  bool sawProcess = false;
  std::jthread canceller([&] {
    if (testutil::eventually([&] { return std::filesystem::exists(dir.file("pids")); })) {
      testutil::eventually([&] { return testutil::hasProcess(srv, *jobRef); });
      sawProcess = current().processName == "yt-dlp";
      stop.request_stop();
    }
  });
  ytdlpResult r = run(stop.get_token());
  canceller.join();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(isCancellation(*r.Err));
  EXPECT_TRUE(sawProcess);
  EXPECT_FALSE(testutil::hasProcess(srv, *jobRef));
  auto [child, grandchild] = testutil::readPids(dir.file("pids"));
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

TEST_F(YTDLPRun, OverLongLineEndsLineReadingButTheRunEnds) {
  // After the long line comes far more than a pipe holds, on both streams: unless both
  // are read to their end, the tool blocks and the run never ends.
  const std::string more(4 << 20, 'y');
  ScopedEnv out("FAKE_STDOUT",
                dir.write("out", "download: 10%\n" + std::string(kMaxLineBytes + 1, 'x') +
                                     "\ndownload: 50%\nLate title\n" + more + "\n"));
  ScopedEnv err("FAKE_STDERR", dir.write("err", more));
  std::stop_source stop;
  testutil::Watchdog watchdog(stop);
  ytdlpResult r = run(stop.get_token());
  ASSERT_FALSE(watchdog.fired()) << "the run did not end";
  ASSERT_FALSE(r.Err) << r.Err->Text;
  EXPECT_EQ(r.Title, "");
  EXPECT_EQ(current().Progress, 10);
}

}  // namespace
}  // namespace quorvel
