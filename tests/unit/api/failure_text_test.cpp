/*
 * Checks which text a job's error gives for the language code "pl". Each case pairs an error,
 * built as a yt-dlp failure or as plain text, with the expected result: either a catalogue message
 * or the error's own words.
 */
#include "api/failure_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "api/messages.h"
#include "download_requests.h"
#include "fake_tools.h"
#include "proc/cancel.h"

namespace quorvel {
namespace {

// yt-dlp's failures are classified with the application's folders left out; every other
// failure keeps its own text.
TEST(PipelineTest, JobErrorText) {
  // The folder name itself holds the word "cookies", so a classifier that searched the whole text
  // would take any path below it for a request for cookies.
  testutil::ScopedDownloads folders("/home/u/mycookies-dl");
  const std::string renameFailure =
      "ERROR: Unable to rename file: [Errno 2] No such file or directory: "
      "'/home/u/mycookies-dl/.tmp/1234567890/Clip.mp4.part'";
  struct Case {
    const char* name;
    jobError err;
    std::string want;
  } const cases[] = {
      {"yt-dlp names the temporary folder", ytdlpError(renameFailure), renameFailure},
      {"yt-dlp names the cookies folder",
       ytdlpError("ERROR: [Errno 13] Permission denied: '/home/u/mycookies-dl/cookies'"),
       "ERROR: [Errno 13] Permission denied: '/home/u/mycookies-dl/cookies'"},
      {"yt-dlp asks for cookies", ytdlpError("ERROR: [instagram] x: cookies are needed"),
       api::msgFor("pl", api::kCookiesRequired)},
      {"wrapped yt-dlp failure",
       wrapError("yt-dlp", ytdlpError("HTTP Error 429: Too Many Requests")),
       api::msgFor("pl", api::kYTBlocked)},
      {"a killed conversion in that folder",
       errorText("Input #0 from '/home/u/mycookies-dl/.tmp/1/a.webm'\nsignal: killed"),
       "Input #0 from '/home/u/mycookies-dl/.tmp/1/a.webm'\nsignal: killed"},
      {"a conversion that mentions cookies", errorText("cookies: Too Many Requests"),
       "cookies: Too Many Requests"},
  };
  // Wrapping does not hide the origin: the 429 under wrapError still gives kYTBlocked, while the
  // errorText case with "Too Many Requests" comes back word for word.
  for (const Case& c : cases) EXPECT_EQ(api::jobErrorText("pl", c.err), c.want) << c.name;
}

}  // namespace
}  // namespace quorvel
