/*
 * Exercises the way from a raw download body to an accepted request, then the making of job ids.
 * Decoding trims members, lower-cases some of them and fills in defaults, but refuses only what it
 * cannot read. Validation then judges the values and answers with a message key, empty when the
 * request is accepted. The two steps are tested apart, so validation cases start from a ready-made
 * request. Ids are cut out of a nanosecond clock value.
 */
#include "api/jobs_api.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "api/messages.h"
#include "download_requests.h"
#include "fake_tools.h"

namespace quorvel {
namespace {

// ---- the download body ----

std::optional<downloadRequest> decode(std::string body, bool bodyError = false) {
  net::Request req;
  req.method = "POST";
  req.body = std::move(body);
  req.bodyError = bodyError;
  return api::decodeDownloadRequest(req);
}

using testutil::defaultRequest;

TEST(DownloadRequestTest, DecodesAndNormalises) {
  downloadRequest full = defaultRequest("https://example.com/v");
  full.Filename = "My File";
  full.Mode = "audio";
  full.Compression = "medium";
  full.MP3Bitrate = "256k";
  full.CookieProfile = "default";
  full.UserAgentProfile = "Chrome_Windows";  // letter case kept; validation refuses it
  full.UserAgent = "  Agent/1.0 ";           // not touched here
  full.NormalizeAudio = true;

  downloadRequest mixedCase = defaultRequest("u");
  mixedCase.Mode = "mp4";

  downloadRequest items = defaultRequest("u");
  items.PlaylistItems = "1-5, 8";  // trimmed only; read when validated

  // An unknown member such as "extra" is passed over, nested values and all, instead of failing
  // the body.
  struct Case {
    std::string body;
    downloadRequest want;
  } const cases[] = {
      {R"({"url":"u"})", defaultRequest("u")},
      {R"({"url":" https://example.com/v ","filename":"  My File \t","mode":" AUDIO ",)"
       R"("compression":"Medium","mp3_bitrate":"256K","cookie_profile":" DEFAULT",)"
       R"("user_agent_profile":"  Chrome_Windows ","user_agent":"  Agent/1.0 ",)"
       R"("normalize_audio":true,"extra":{"nested":[1,2]}})",
       full},
      // Null and blank members take their defaults.
      {R"({"url":"u","mode":null,"compression":"  ","mp3_bitrate":"","cookie_profile":null,)"
       R"("user_agent_profile":" ","normalize_audio":null})",
       defaultRequest("u")},
      // Member names match without regard to letter case.
      {R"({"URL":"u","Mode":"MP4"})", mixedCase},
      // Only the first JSON value is read.
      {R"({"url":"u"} trailing words)", defaultRequest("u")},
      {R"({"url":"u"}{"url":"v"})", defaultRequest("u")},
      {R"({"url":"u","playlist_items":" 1-5, 8\t"})", items},
      {R"({"url":"u","playlist_items":null})", defaultRequest("u")},
      // A null document is an empty request (refused later for its missing address).
      {"null", defaultRequest("")},
  };
  for (const Case& c : cases) {
    auto got = decode(c.body);
    // Stops the test on a refusal, since reading an empty optional below would be undefined.
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(*got, c.want) << c.body;
  }
}

// Types are strict: 1 and "true" are not taken for a boolean, nor 5 for an address. The top level
// must be an object, or the null that the test above accepts.
TEST(DownloadRequestTest, UnreadableBodies) {
  for (const char* body :
       {"", "   ", "not json", "[{\"url\":\"u\"}]", "\"u\"", "42", "true", R"({"url":"u")",
        R"({"url":["u"]})", R"({"url":5})", R"({"filename":{}})", R"({"user_agent":false})",
        R"({"normalize_audio":"true"})", R"({"normalize_audio":1})", R"({"playlist_items":3})",
        R"({"playlist_items":[1,2]})"}) {
    EXPECT_FALSE(decode(body)) << body;
  }
  // A body that was cut off by the size limit is refused even when it parses.
  EXPECT_FALSE(decode(R"({"url":"u"})", /*bodyError=*/true));
}

// The values are combined: 3 modes by 4 compressions by 5 bitrates gives 60 requests, and 2 cookie
// profiles by 8 User-Agent profiles gives 16.
TEST(DownloadRequestTest, AcceptedValues) {
  for (const char* mode : {"best", "mp4", "audio"}) {
    for (const char* compression : {"none", "light", "medium", "high"}) {
      for (const char* bitrate : {"96k", "128k", "192k", "256k", "320k"}) {
        downloadRequest r = defaultRequest("u");
        r.Mode = mode;
        r.Compression = compression;
        r.MP3Bitrate = bitrate;
        EXPECT_EQ(api::validateDownloadRequest(r), "") << mode << compression << bitrate;
      }
    }
  }
  for (const char* cookies : {"none", "default"}) {
    for (const char* profile : {"default", "chrome_windows", "edge_windows", "firefox_windows",
                                "safari_mac", "android_chrome", "iphone_safari", "custom"}) {
      downloadRequest r = defaultRequest("u");
      r.CookieProfile = cookies;
      r.UserAgentProfile = profile;
      EXPECT_EQ(api::validateDownloadRequest(r), "") << cookies << " " << profile;
    }
  }
  // Near misses.
  struct Case {
    // A pointer to member lets one table change a single field of an otherwise valid request, so a
    // key that comes back stems from that field. An empty key marks a value that is accepted. The
    // URL prefix is 23 characters long, which makes the two addresses exactly 8192 characters,
    // still allowed, and 8193, one too many.
    std::string downloadRequest::*field;
    std::string value;
    std::string_view key;
  } const misses[] = {
      {&downloadRequest::Compression, "lossless", api::kInvalidCompression},
      {&downloadRequest::MP3Bitrate, "192", api::kInvalidMP3},
      {&downloadRequest::MP3Bitrate, "64k", api::kInvalidMP3},
      {&downloadRequest::Mode, "video", api::kInvalidMode},
      {&downloadRequest::CookieProfile, "chrome", api::kInvalidCookieProfile},
      {&downloadRequest::UserAgentProfile, "Default", api::kInvalidUserAgent},
      {&downloadRequest::UserAgentProfile, "opera", api::kInvalidUserAgent},
      {&downloadRequest::URL, "https://example.com/?q=" + std::string(8192 - 23, 'a'), ""},
      {&downloadRequest::URL, "https://example.com/?q=" + std::string(8193 - 23, 'a'),
       api::kURLTooLong},
      {&downloadRequest::PlaylistItems, "1-5,8", ""},
      {&downloadRequest::PlaylistItems, "all", api::kInvalidPlaylistItems},
      {&downloadRequest::PlaylistItems, "1-501", api::kTooManyPlaylistItems},
  };
  // Validation does not fold letter case: "Default" is refused, so the case that decoding keeps
  // for this member decides the outcome.
  for (const Case& c : misses) {
    downloadRequest r = defaultRequest("u");
    r.*c.field = c.value;
    EXPECT_EQ(api::validateDownloadRequest(r), c.key) << c.value.substr(0, 40);
  }
}

// ---- job ids ----

TEST(JobIDTest, TenDigitsFromTheClock) {
  // Digits 9 to 18 are taken and the sign is dropped. In 1741356309123456789 that skips 17413563,
  // keeps 0912345678 and leaves off the final 9. With fewer than 18 digits the result is empty.
  // Adding 100 seconds, or 10^11 nanoseconds, changes only the eighth digit here, which is among
  // those skipped.
  struct Case {
    long long nanos;
    std::string want;
  } const cases[] = {
      {1741356309123456789LL, "0912345678"},  // skip 8 digits, take 10
      {-1741356309123456789LL, "0912345678"},
      {100000000000000000LL, "0000000000"},  // 18 digits: the shortest that works
      {99999999999999999LL, ""},             // 17 digits: no id
      {0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(api::shortIDFromNanos(c.nanos), c.want) << c.nanos;
  // The same id comes back every 100 seconds.
  EXPECT_EQ(api::shortIDFromNanos(1741356309123456789LL + 100'000'000'000LL), "0912345678");

  // The real clock differs on each run, so only the form is checked: ten characters, digits only.
  const std::string id = api::shortID();
  ASSERT_EQ(id.size(), 10u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
}

// ---- probe output ----

}  // namespace
}  // namespace quorvel
