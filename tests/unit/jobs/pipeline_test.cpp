// The pure pieces of the download pipeline and of its endpoints: the compatibility
// retry rules, file stems, reading a download body, job ids, reading yt-dlp's probe
// output and the localised User-Agent profiles.
#include "jobs/pipeline.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "api/messages.h"
#include "download_requests.h"
#include "fake_tools.h"

namespace quorvel {

namespace {

// ---- the compatibility retry ----

TEST(CompatibilityFallbackTest, WhetherARetryIsWorthMaking) {
  struct Case {
    downloadRequest req;
    bool want;
  } const cases[] = {
      // Any mode other than audio and mp4 is worth a retry in mp4.
      {request("best", "none", false, "default"), true},
      {request("Audio", "none", false, "default"), true},  // exact comparison
      // mp4: compression or normalisation can be dropped.
      {request("mp4", "light", false, "default"), true},
      {request("mp4", "none", true, "default"), true},
      // Otherwise only the User-Agent can change.
      {request("mp4", "none", false, "default"), false},
      {request("mp4", "none", false, "default", " \t "), false},
      {request("mp4", "none", false, "default", "Agent/1"), true},
      {request("mp4", "none", false, "chrome_windows"), true},
      {request("mp4", "none", false, "custom", "   "), true},
      // Audio ignores compression and normalisation.
      {request("audio", "high", true, "default"), false},
      {request("audio", "none", false, "safari_mac"), true},
      {request("audio", "none", false, "default", " Agent/1 "), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasCompatibilityFallbackCandidate(c.req), c.want) << ::testing::PrintToString(c.req);
  }
}

TEST(CompatibilityFallbackTest, RetryOnlyForABrokenExtractorOrMissingImpersonation) {
  const jobError keyError = ytdlpError("ERROR: [generic] x: KeyError('title')");
  struct Case {
    const char* name;
    jobError err;
    downloadRequest req;
    bool want;
  } const cases[] = {
      {"extractor changed", keyError, request("best", "none", false, "default"), true},
      {"impersonation missing", ytdlpError("WARNING: Attempting impersonation\nERROR: 403"),
       request("mp4", "none", false, "firefox_windows"), true},
      {"wrapped failure text", wrapError("yt-dlp", keyError),
       request("best", "none", false, "default"), true},
      {"KeyError before a cookies hint", ytdlpError("KeyError('title'); try --cookies"),
       request("best", "none", false, "default"), true},
      {"nothing to fall back to", keyError, request("mp4", "none", false, "default"), false},
      {"blocked", ytdlpError("HTTP Error 429: Too Many Requests"),
       request("best", "high", true, "chrome_windows"), false},
      {"cookies", ytdlpError("ERROR: cookies are needed"),
       request("best", "none", false, "default"), false},
      {"unknown failure", ytdlpError("ERROR: Unsupported URL"),
       request("best", "none", false, "default"), false},
      {"cancellation", cancellationError(), request("best", "none", false, "default"), false},
      // Only yt-dlp's failures count: a conversion that fails with the same words does not.
      {"conversion failure with an extractor text",
       errorText("[matroska @ 0x5] KeyError('title') in metadata"),
       request("best", "none", false, "default"), false},
      // A cancellation whose text happens to look like a broken extractor.
      {"cancellation with an extractor text", wrapError("KeyError('title')", cancellationError()),
       request("best", "none", false, "default"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldRetryWithCompatibilityFallback(c.err, c.req), c.want) << c.name;
  }
}

TEST(CompatibilityFallbackTest, SaferSettings) {
  for (const char* mode : {"best", "mp4", "audio"}) {
    downloadRequest before = request(mode, "high", true, "custom", "Agent/1");
    downloadRequest want = before;
    want.Mode = std::string(mode) == "audio" ? "audio" : "mp4";
    want.Compression = "none";
    want.NormalizeAudio = false;
    want.UserAgentProfile = "default";
    want.UserAgent = "";
    EXPECT_EQ(compatibilityFallback(before), want) << mode;
  }
}

}  // namespace
}  // namespace quorvel
