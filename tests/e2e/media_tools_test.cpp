// The yt-dlp and ffmpeg runs with the real yt-dlp, ffmpeg and ffprobe from PATH. The
// media is made by ffmpeg at test time and served by a web server on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/loopback.h"
#include "media/ffmpeg_args.h"
#include "media/ffmpeg_run.h"
#include "media/ytdlp_run.h"
#include "proc/process.h"
#include "unit/fake_tools.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Records every value the job's progress takes while a run goes on (as often as it
// can look; values that come and go between two looks are missed).
class ProgressRecorder {
 public:
  // Clears the progress before the thread starts, so a value left by an earlier run is not
  // recorded. FFmpegConversions needs this: its second run would otherwise begin with the 100 of
  // the first and break the check that earlier values are at most 99.
  ProgressRecorder(JobRegistry& s, std::string id) : s_(s), id_(std::move(id)) {
    s_.updateJob(id_, [](job& j) { j.Progress.reset(); });
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        look();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  // The values seen, the one at this moment last.
  std::vector<double> stop() {
    // The thread is joined before the last look, so seen_ is never touched from two threads at
    // once. That last look catches a final value set after the thread's own last one.
    thread_.request_stop();
    thread_.join();
    look();
    return seen_;
  }

 private:
  // Adds a value only when it differs from the one before, so looks that find 10, 10, 20 record
  // 10, 20. A job that is not found or has no progress adds nothing.
  void look() {
    auto j = s_.findJob(id_);
    if (j && j->Progress && (seen_.empty() || seen_.back() != *j->Progress)) {
      seen_.push_back(*j->Progress);
    }
  }

  JobRegistry& s_;
  std::string id_;
  std::vector<double> seen_;  // written by the thread only, read after it has ended
  // Declared last so that it is destroyed first: when a test leaves early without calling stop(),
  // the jthread stops and joins while the members it uses still exist.
  std::jthread thread_;
};

double formatDuration(const std::string& path) { return probeMediaDuration({}, path); }

// The options leave only the bare value on a line, and the newline at its end is kept, so callers
// compare with "\n" added.
std::string formatName(const std::string& path) {
  return runCollect({"ffprobe",
                     {"-v", "error", "-show_entries", "format=format_name", "-of",
                      "default=noprint_wrappers=1:nokey=1", path},
                     "",
                     childStream::pipe,
                     childStream::discard},
                    {})
      .Stdout;
}

class MediaTools : public ::testing::Test {
 protected:
  // The folders are set before any test makes a job, since the job folders lie below them. The
  // clips and the page are written before the server starts.
  static void SetUpTestSuite() {
    site = new TempDir;
    downloads = new TempDir;
    setFolders({downloads->path(), downloads->path() + "/.tmp", downloads->path() + "/cookies"});

    const std::vector<std::string> sources{
        "-f", "lavfi", "-i", "testsrc=duration=3:size=320x240:rate=25",
        "-f", "lavfi", "-i", "sine=duration=3"};
    for (const auto& [name, codecs] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"clip.webm", {"-deadline", "realtime"}},
             {"clip.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}}}) {
      // The program name is not part of this list, as runCollect takes it separately.
      std::vector<std::string> args{"-v", "error", "-y"};
      args.insert(args.end(), sources.begin(), sources.end());
      args.insert(args.end(), codecs.begin(), codecs.end());
      args.insert(args.end(), {"-shortest", site->file(name)});
      collectedRun r =
          runCollect({"ffmpeg", args, "", childStream::discard, childStream::pipe}, {});
      ASSERT_EQ(r.Failure, "") << r.Stderr;
    }
    site->write("index.html",
                "<html><head><title>Test Clip</title></head><body><video "
                "src=\"clip.webm\"></video></body></html>");

    port = e2e::freePort();
    web = new childProcess({"python3",
                            {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)},
                            site->path(),
                            childStream::discard,
                            childStream::discard});
    ASSERT_EQ(web->start(), "");
    // Starting the process does not mean that it listens yet, so this waits until the port
    // accepts; otherwise the first test could be refused.
    ASSERT_TRUE(testutil::eventually([] { return e2e::accepts(port); }));
  }

  static void TearDownTestSuite() {
    // web is still null when the setup stopped at an earlier ASSERT.
    if (web) {
      web->kill();
      web->wait();
    }
    delete web;
    delete site;
    delete downloads;
  }

  // Gives each test its own job, whose id and folder carry the test's name, so files left by one
  // test do not meet those of another.
  void SetUp() override {
    jobDir = downloads->path() + "/.tmp/" + id;
    fs::create_directories(jobDir);
    jobRef = testutil::addJob(srv, id, jobDir);
  }

  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + path;
  }

  static inline TempDir* site = nullptr;
  static inline TempDir* downloads = nullptr;
  static inline childProcess* web = nullptr;
  static inline int port = 0;

  // googletest builds a new fixture for each test, so the registry starts empty every time, unlike
  // the static site and server.
  JobRegistry srv{retentionPolicy{}, 2};
  // googletest sets the current test before it constructs the fixture, so the name can be read in
  // this initializer.
  std::string id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string jobDir;
  std::shared_ptr<job> jobRef;
};

TEST_F(MediaTools, YTDLPDownloadsThePage) {
  const downloadRequest req = testutil::defaultRequest(url("index.html"));
  ProgressRecorder recorder(srv, id);
  ytdlpResult r = runYTDLP(srv, {}, id, jobDir, req, ytdlpOptionsForDownload(req));
  std::vector<double> seen = recorder.stop();
  ASSERT_FALSE(r.Err) << r.Err->Text;

  // yt-dlp's generic extractor numbers the <video> elements of a page after its title.
  EXPECT_EQ(r.Title, "Test Clip (1)");
  job j = srv.findJob(id).value();
  // A finished run leaves the status at "downloading" with progress 100: runYTDLP does not mark
  // the job as done.
  EXPECT_EQ(j.Status, "downloading");
  EXPECT_EQ(j.Progress, 100);
  EXPECT_FALSE(testutil::hasProcess(srv, *jobRef));
  for (double p : seen) EXPECT_TRUE(p >= 0 && p <= 100) << p;

  // A single WebM stream stays WebM, named after the title.
  const std::string file = jobDir + "/Test Clip (1).webm";
  ASSERT_TRUE(fs::exists(file));
  // The same size as the served clip shows that the stream was stored without being encoded again.
  EXPECT_EQ(fs::file_size(file), fs::file_size(site->file("clip.webm")));
}

TEST_F(MediaTools, YTDLPFailureCarriesItsErrorText) {
  const downloadRequest req = testutil::defaultRequest(url("missing.html"));
  ytdlpResult r = runYTDLP(srv, {}, id, jobDir, req, ytdlpOptionsForDownload(req));
  ASSERT_TRUE(r.Err);
  EXPECT_FALSE(isCancellation(*r.Err));
  // The error line may come first or follow other lines, such as warnings, so it is looked for at
  // the start of any line.
  EXPECT_TRUE(r.Err->Text.starts_with("ERROR: ") ||
              r.Err->Text.find("\nERROR: ") != std::string::npos)
      << r.Err->Text;
  EXPECT_NE(r.Err->Text.find("404"), std::string::npos) << r.Err->Text;
}

TEST_F(MediaTools, FFmpegConversions) {
  struct Case {
    const char* input;
    const char* output;
    const char* mode;
    const char* format;  // what ffprobe names the output's container
  } cases[] = {
      {"clip.webm", "clip.mp4", "best", "mov,mp4,m4a,3gp,3g2,mj2"},
      {"clip.mp4", "clip.mp3", "audio", "mp3"},
  };
  for (const Case& c : cases) {
    const std::string in = jobDir + "/" + c.input, out = jobDir + "/" + c.output;
    // Overwriting is needed: the first case writes clip.mp4 into this folder as its output, and
    // the second copies its input to that same name. Without the option copy_file would throw.
    fs::copy_file(site->file(c.input), in, fs::copy_options::overwrite_existing);
    ProgressRecorder recorder(srv, id);
    std::optional<jobError> e = runFFmpeg(srv, {}, id, in, out, c.mode, "none", false, "128k");
    std::vector<double> seen = recorder.stop();
    ASSERT_FALSE(e) << c.input << ": " << e->Text;

    job j = srv.findJob(id).value();
    EXPECT_EQ(j.Status, "processing") << c.input;
    EXPECT_EQ(j.Progress, 100) << c.input;
    EXPECT_FALSE(testutil::hasProcess(srv, *jobRef));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100) << c.input;
    // All values but the last must stay at 99 or below, so 100 appears only once the run is over.
    // Writing i + 1 < size rather than i < size - 1 avoids unsigned wrap-around on an empty list.
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
      EXPECT_TRUE(seen[i] >= 0 && seen[i] <= 99) << c.input << ": " << seen[i];
    }
    EXPECT_EQ(formatName(out), std::string(c.format) + "\n") << c.input;
    EXPECT_NEAR(formatDuration(out), 3.0, 0.2) << c.input;
  }
}

// A conversion that fails says why in a few lines: not ffmpeg's banner, library
// versions and stream descriptions, but its last messages and its exit status.
TEST_F(MediaTools, FFmpegFailureTextIsShort) {
  const std::string notMedia = jobDir + "/not-media.webm";
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // ffmpeg opens the file.
  std::ofstream(notMedia) << "not media at all\n";
  const std::string clip = jobDir + "/clip.webm";
  fs::copy_file(site->file("clip.webm"), clip, fs::copy_options::overwrite_existing);
  struct Case {
    std::string input, output, mode;
    std::string holds;  // a part of the text
  } const cases[] = {
      {notMedia, jobDir + "/not-media.mp4", "best",
       "not-media.webm: Invalid data found when processing input\nexit status 1"},
      {clip, jobDir + "/missing/clip.mp4", "best",
       jobDir + "/missing/clip.mp4: No such file or directory\nexit status 1"},
      {clip, jobDir + "/missing/clip.mp3", "audio",
       jobDir + "/missing/clip.mp3: No such file or directory\nexit status 1"},
  };
  for (const Case& c : cases) {
    std::optional<jobError> e =
        runFFmpeg(srv, {}, id, c.input, c.output, c.mode, "none", false, "128k");
    ASSERT_TRUE(e) << c.output;
    EXPECT_FALSE(isCancellation(*e));
    const std::string& text = e->Text;
    EXPECT_TRUE(text.ends_with(c.holds)) << text;
    // "\nexit status 1" takes 14 bytes, so the 15 leave room for that line after a message of the
    // greatest length.
    EXPECT_LE(text.size(), kMaxFFmpegMessageBytes + 15) << text;
    for (const char* banner :
         {"ffmpeg version", "configuration:", "libavutil", "Input #0", "Duration:", "Stream #0"}) {
      EXPECT_EQ(text.find(banner), std::string::npos) << banner << " in " << text;
    }
  }
}

// Every position report of a real conversion becomes a reading between 0 and 99.
TEST_F(MediaTools, FFmpegPositionReportsBecomeReadings) {
  const std::string in = site->file("clip.webm");
  const double duration = probeMediaDuration({}, in);
  ASSERT_NEAR(duration, 3.0, 0.2);
  // Runs ffmpeg directly rather than through runFFmpeg, so the callback sees each reading, where a
  // ProgressRecorder could miss some between two looks.
  childProcess p({"ffmpeg",
                  buildFFmpegArgs(in, jobDir + "/readings.mp4", "best", "light", true, "128k"), "",
                  childStream::discard, childStream::pipe});
  ASSERT_EQ(p.start(), "");
  std::vector<double> readings;
  std::string messages;
  // Standard error is read to its end before wait() is called; a child that fills an unread pipe
  // would block and never exit. A call with a percentage is a position report, and the others
  // carry message lines, kept to explain a failure.
  scanFFmpegOutput(
      p.stderrFD(),
      [&](std::optional<double> pct, std::string_view line) {
        if (pct) {
          readings.push_back(*pct);
        } else {
          messages.append(line).append("\n");
        }
      },
      duration);
  ASSERT_TRUE(p.wait().success()) << messages;
  ASSERT_FALSE(readings.empty());
  for (double r : readings) EXPECT_TRUE(r >= 0 && r <= 99) << r;
  // A last reading above 90 shows that the values follow the conversion to near its end and do not
  // merely stay in range.
  EXPECT_GT(readings.back(), 90);
}

}  // namespace
}  // namespace quorvel
