// The pure pieces of the download pipeline and of its endpoints: the compatibility
// retry rules, file stems, reading a download body, job ids, reading yt-dlp's probe
// output and the localised User-Agent profiles.
#include "jobs/pipeline.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "api/failure_text.h"
#include "api/jobs_api.h"
#include "api/messages.h"
#include "api/options_api.h"
#include "api/probe_api.h"
#include "fake_tools.h"

namespace quorvel {

// Readable failure messages for whole requests (file-local, found by argument lookup).
static void PrintTo(const downloadRequest& r, std::ostream* os) {
  *os << "{url=" << r.URL << " filename=" << r.Filename << " mode=" << r.Mode
      << " compression=" << r.Compression << " mp3=" << r.MP3Bitrate
      << " cookies=" << r.CookieProfile << " ua_profile=" << r.UserAgentProfile
      << " ua=[" << r.UserAgent << "] normalize=" << r.NormalizeAudio << "}";
}
// Lets EXPECT_EQ compare whole requests. A field added to downloadRequest must be added here and
// in PrintTo too, otherwise two requests that differ only in that field compare equal and the
// tests still pass.
static bool operator==(const downloadRequest& a, const downloadRequest& b) {
  return a.URL == b.URL && a.Filename == b.Filename && a.Mode == b.Mode &&
         a.Compression == b.Compression && a.MP3Bitrate == b.MP3Bitrate &&
         a.CookieProfile == b.CookieProfile && a.UserAgentProfile == b.UserAgentProfile &&
         a.UserAgent == b.UserAgent && a.NormalizeAudio == b.NormalizeAudio;
}

namespace {

// The parameters are the settings that the retry rules look at. The address, file name, bitrate
// and cookie profile are fixed, non-empty values, so SaferSettings can tell whether the fallback
// carries them over.
downloadRequest request(std::string mode, std::string compression, bool normalize,
                        std::string uaProfile, std::string ua = "") {
  downloadRequest r;
  r.URL = "https://example.com/watch";
  r.Filename = "wanted";
  r.Mode = std::move(mode);
  r.Compression = std::move(compression);
  r.MP3Bitrate = "320k";
  r.CookieProfile = "default";
  r.UserAgentProfile = std::move(uaProfile);
  r.UserAgent = std::move(ua);
  r.NormalizeAudio = normalize;
  return r;
}

// ---- the compatibility retry ----

TEST(CompatibilityFallbackTest, WhetherARetryIsWorthMaking) {
  // A retry is worth making only if the fallback would differ from the request. A blank User-Agent
  // under the default profile changes nothing, so " \t " gives false. The custom profile with a
  // blank text gives true, because the profile itself would go back to default.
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

// Two conditions must hold together: the failure is of the right kind, and the request has
// something left to drop. The "nothing to fall back to" row fails only the second one, while the
// "blocked" row has everything to drop and is still refused because of its error.
TEST(CompatibilityFallbackTest, RetryOnlyForABrokenExtractorOrMissingImpersonation) {
  // Shared by several rows, so that the same failure gives true with a best request, also when
  // wrapped, and false with a plain mp4 request. The KeyError text also wins over a later mention
  // of cookies in the same message.
  const jobError keyError = ytdlpError("ERROR: [generic] x: KeyError('title')");
  struct Case {
    const char* name;
    jobError err;
    downloadRequest req;
    bool want;
  } const cases[] = {
      {"extractor changed", keyError, request("best", "none", false, "default"), true},
      {"impersonation missing",
       ytdlpError("WARNING: Attempting impersonation\nERROR: 403"),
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
    // The row's name is the only clue printed on failure, so each name should stay distinct.
    EXPECT_EQ(shouldRetryWithCompatibilityFallback(c.err, c.req), c.want) << c.name;
  }
}

// yt-dlp's failures are classified with the application's folders left out; every other
// failure keeps its own text.
TEST(PipelineTest, JobErrorText) {
  // The folder name contains the word "cookies" on purpose. A search of the raw text would take
  // any failure that quotes this path for a request for cookies. The object has to stay alive
  // until the loop below has finished.
  testutil::ScopedDownloads folders("/home/u/mycookies-dl");
  // Serves as both input and expected result: the folders are ignored only while the failure is
  // classified, and the text that comes back still contains the full path.
  const std::string renameFailure =
      "ERROR: Unable to rename file: [Errno 2] No such file or directory: "
      "'/home/u/mycookies-dl/.tmp/1234567890/Clip.mp4.part'";
  // A recognised yt-dlp failure is replaced by the Polish message, also when it is wrapped, and
  // the wrapper's words are then gone. The last row has both "cookies" and "Too Many Requests" but
  // comes from a conversion, so it returns unchanged.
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
  for (const Case& c : cases) EXPECT_EQ(api::jobErrorText("pl", c.err), c.want) << c.name;
}

TEST(CompatibilityFallbackTest, SaferSettings) {
  for (const char* mode : {"best", "mp4", "audio"}) {
    // Every setting that the fallback may reset starts away from its safe value, apart from the
    // mode in the mp4 and audio rounds, so a reset that is forgotten shows up in the comparison.
    downloadRequest before = request(mode, "high", true, "custom", "Agent/1");
    // The expected request starts as a copy, so the comparison also proves that the address, file
    // name, bitrate and cookie profile are left alone.
    downloadRequest want = before;
    // Audio must stay audio, since a retry in mp4 would deliver another kind of file. "best"
    // becomes "mp4", and "mp4" stays as it is.
    want.Mode = std::string(mode) == "audio" ? "audio" : "mp4";
    want.Compression = "none";
    want.NormalizeAudio = false;
    want.UserAgentProfile = "default";
    want.UserAgent = "";
    EXPECT_EQ(compatibilityFallback(before), want) << mode;
  }
}

// ---- the download body ----

std::optional<downloadRequest> decode(std::string body, bool bodyError = false) {
  // Builds just enough of a request for the decoder: method, body and the flag for a body that was
  // not read completely. An empty optional means that the body was refused.
  net::Request req;
  req.method = "POST";
  req.body = std::move(body);
  req.bodyError = bodyError;
  return api::decodeDownloadRequest(req);
}

using testutil::defaultRequest;

TEST(DownloadRequestTest, DecodesAndNormalises) {
  // Expected result of the second row, where every member arrives with stray spaces or capitals.
  // Mode, compression, bitrate and cookie profile are trimmed and put in lower case, so " AUDIO "
  // becomes "audio" and "256K" becomes "256k". The address and file name are only trimmed. The
  // unknown member "extra" has no effect.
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

  // Rows without a full set of members compare against defaultRequest, so they also check that
  // each absent member takes its default.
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
      // A null document is an empty request (refused later for its missing address).
      {"null", defaultRequest("")},
  };
  for (const Case& c : cases) {
    auto got = decode(c.body);
    // Must be an ASSERT: the next line dereferences the optional, which is undefined behaviour
    // when it is empty.
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(*got, c.want) << c.body;
  }
}

TEST(DownloadRequestTest, UnreadableBodies) {
  // Arrays, strings, numbers and booleans are refused as documents, although a bare null is
  // accepted above. A member of the wrong type refuses the whole body instead of taking its
  // default, and no conversion is tried: neither "true" nor 1 counts as a boolean. The body after
  // true lacks its closing brace.
  for (const char* body :
       {"", "   ", "not json", "[{\"url\":\"u\"}]", "\"u\"", "42", "true", R"({"url":"u")",
        R"({"url":["u"]})", R"({"url":5})", R"({"filename":{}})", R"({"user_agent":false})",
        R"({"normalize_audio":"true"})", R"({"normalize_audio":1})"}) {
    EXPECT_FALSE(decode(body)) << body;
  }
  // A body that was cut off by the size limit is refused even when it parses.
  EXPECT_FALSE(decode(R"({"url":"u"})", /*bodyError=*/true));
}

TEST(DownloadRequestTest, AcceptedValues) {
  // Tries all 60 combinations (3 modes, 4 compressions, 5 bitrates), which shows that no setting
  // restricts another; a bitrate is accepted even when the mode is not audio. The validator
  // returns a message key, and an empty one means accepted.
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
    // A pointer to member lets each row name the one field it changes. The rest of the request is
    // valid, so the key returned can only be about that field.
    std::string downloadRequest::*field;
    // The address prefix is 23 characters long, so 8192 - 23 letters make exactly 8192 characters,
    // the longest address accepted. One letter more gives 8193 and is refused.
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
  };
  for (const Case& c : misses) {
    downloadRequest r = defaultRequest("u");
    r.*c.field = c.value;
    // The value is cut to 40 characters to keep the two very long addresses out of the failure
    // message.
    EXPECT_EQ(api::validateDownloadRequest(r), c.key) << c.value.substr(0, 40);
  }
}

// ---- job ids ----

TEST(JobIDTest, TenDigitsFromTheClock) {
  // The first row splits as 17413563, 0912345678 and 9: eight digits skipped, ten taken, the last
  // one dropped. A minus sign does not count as a digit, so the negative clock gives the same id.
  // Eight and ten make 18, hence an empty result for 17 digits.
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
  // For a clock of 19 digits the id covers the places from 10 nanoseconds up to 10 seconds. Adding
  // 100 seconds changes only the skipped leading digits, so an id is not unique over time.
  for (const Case& c : cases) EXPECT_EQ(api::shortIDFromNanos(c.nanos), c.want) << c.nanos;
  // The same id comes back every 100 seconds.
  EXPECT_EQ(api::shortIDFromNanos(1741356309123456789LL + 100'000'000'000LL), "0912345678");

  // This one reads the real clock, so its value cannot be predicted and only its form is checked:
  // ten characters, all of them digits.
  const std::string id = api::shortID();
  ASSERT_EQ(id.size(), 10u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
}

// ---- probe output ----

TEST(ProbeParseTest, ChooseValue) {
  struct Case {
    // A current value that is not blank wins whatever the candidate is. Otherwise the trimmed
    // candidate is taken, unless it is empty or NA; then the current value comes back untouched,
    // which is why "NA" over two spaces gives two spaces.
    std::string candidate, current, want;
  } const cases[] = {
      {"  New \t", "", "New"},
      {"New", "Old", "Old"},
      {"New", "  ", "New"},
      {"", "Old", "Old"},
      {"   ", "", ""},
      {"NA", "", ""},
      {" NA ", "", ""},
      {"NA", "  ", "  "},
      {"na", "", "na"},  // only the two capital letters mean "not available"
      {"NAME", "", "NAME"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api::chooseProbeValue(c.candidate, c.current), c.want)
        << "[" << c.candidate << "] over [" << c.current << "]";
  }
}

TEST(ProbeParseTest, FirstUsableValueWins) {
  // Each field is settled on its own, by the first usable value in the order of the lines. With
  // two JSON documents, the extractor comes from the first and the title from the second. The
  // unreadable document loses its valid extractor_key along with the bad title, so that column is
  // empty. A print line counts only if its marker comes first after trimming.
  struct Case {
    const char* name;
    std::string output;
    std::string title, extractorKey, extractor;
  } const cases[] = {
      {"print lines", "probe:title:My Clip\nprobe:extractor_key:Generic\nprobe:extractor:generic\n",
       "My Clip", "Generic", "generic"},
      {"NA line, then JSON",
       "probe:title:NA\n{\"title\": \"From JSON\", \"extractor_key\": \"Generic\"}\n", "From JSON",
       "Generic", ""},
      {"two title lines", "probe:title:   \nprobe:title:First\nprobe:title:Second\n", "First", "",
       ""},
      {"JSON before a print line", "{\"title\":\"JSON first\"}\nprobe:title:Print later", "JSON first",
       "", ""},
      {"two JSON documents", "{\"extractor\":\"one\"}\n{\"extractor\":\"two\",\"title\":\"T\"}", "T",
       "", "one"},
      {"blank title, fulltitle", "{\"title\":\" \",\"fulltitle\":\"Full\",\"alt_title\":\"Alt\"}",
       "Full", "", ""},
      {"only alt_title", "{\"alt_title\":\"Alt\"}", "Alt", "", ""},
      // JSON values keep their own white space, and "NA" there is an ordinary text.
      {"JSON white space kept", "{\"title\":\"  Spaced  \"}", "  Spaced  ", "", ""},
      {"NA inside JSON", "{\"title\":\"NA\"}", "NA", "", ""},
      {"print values trimmed, CRLF", "  probe:title:   Trim me  \r\n\r\nprobe:extractor:x\r\n",
       "Trim me", "", "x"},
      {"invalid JSON skipped", "{not json\nprobe:extractor:generic", "", "", "generic"},
      {"only an extractor", "probe:extractor:generic", "", "", "generic"},
      {"extractor_key is not extractor", "probe:extractor_key:Youtube\nprobe:extractor:youtube",
       "", "Youtube", "youtube"},
      {"other lines ignored", "[info] probe:title:No\nWARNING: x\nprobe:title:Yes", "Yes", "", ""},
      // A document whose members have the wrong types cannot be read: the line is skipped.
      {"unreadable document skipped", "{\"title\":5,\"extractor_key\":\"Generic\"}\nprobe:title:T",
       "T", "", ""},
  };
  for (const Case& c : cases) {
    // Created anew for each row: values already present take precedence in this parser's rules, so
    // leftovers from one row could hide what the next one reads.
    api::ytInfo info;
    std::string err;
    // Any one of the three fields is enough for success, as the rows with only an extractor show.
    // The parser's error text is printed if it refuses.
    ASSERT_TRUE(api::parseProbeInfo(c.output, info, err)) << c.name << ": " << err;
    EXPECT_EQ(info.Title, c.title) << c.name;
    EXPECT_EQ(info.ExtractorKey, c.extractorKey) << c.name;
    EXPECT_EQ(info.Extractor, c.extractor) << c.name;
  }
}

TEST(ProbeParseTest, NothingUsable) {
  // These cover no lines at all, print lines that all say NA, broken JSON, a readable document
  // with nothing but a blank title and an unrelated member, and a document that is not an object.
  // All of them must end in the same error text, so a caller cannot tell them apart by it.
  for (const char* output :
       {"", "\n \n", "probe:title:NA\nprobe:extractor_key:NA\nprobe:extractor: NA ",
        "{not json", "{\"title\":\"  \",\"uploader\":\"x\"}", "[1,2]"}) {
    api::ytInfo info;
    std::string err;
    EXPECT_FALSE(api::parseProbeInfo(output, info, err)) << output;
    EXPECT_EQ(err, "empty probe response") << output;
  }
}

// ---- User-Agent profiles ----

TEST(UserAgentOptionsTest, LabelsPerLanguage) {
  // The same eight names that AcceptedValues expects the validator to take. A new profile needs
  // both lists changed, or it could be offered and then refused.
  const std::set<std::string> keys{"android_chrome", "chrome_windows", "custom",
                                   "default",        "edge_windows",   "firefox_windows",
                                   "iphone_safari",  "safari_mac"};
  struct Case {
    std::string lang, defaultLabel, iphoneLabel, customLabel;
  } const cases[] = {
      {"en", "Default yt-dlp", "Safari on iPhone", "Custom User-Agent"},
      {"pl", "Domyślny yt-dlp", "Safari na iPhone", "Wlasny User-Agent"},
      {"de", "Standard yt-dlp", "Safari auf dem iPhone", "Eigener User-Agent"},
      {"es", "yt-dlp predeterminado", "Safari en iPhone", "User-Agent personalizado"},
      // Languages without a table take the English one.
      {"fr", "Default yt-dlp", "Safari on iPhone", "Custom User-Agent"},
      {"", "Default yt-dlp", "Safari on iPhone", "Custom User-Agent"},
  };
  for (const Case& c : cases) {
    auto profiles = api::localizedUserAgentProfilesFor(c.lang);
    std::set<std::string> got;
    // Collects the keys before any lookup by name. On a standard map, operator[] inserts an entry
    // that is missing, so looking up first would make an absent profile seem present.
    for (const auto& [key, p] : profiles) {
      got.insert(key);
      EXPECT_FALSE(p.Label.empty()) << c.lang << " " << key;
    }
    // Compares whole sets, so a language that lacks a profile fails just as one with an extra
    // profile does.
    EXPECT_EQ(got, keys) << c.lang;
    EXPECT_EQ(profiles["default"].Label, c.defaultLabel) << c.lang;
    EXPECT_EQ(profiles["iphone_safari"].Label, c.iphoneLabel) << c.lang;
    EXPECT_EQ(profiles["custom"].Label, c.customLabel) << c.lang;
    // Neither of these profiles brings a User-Agent text of its own, whatever the language.
    EXPECT_EQ(profiles["default"].Value, "");
    EXPECT_EQ(profiles["custom"].Value, "");
    // Only labels are translated. The User-Agent text itself must be identical in every language,
    // so it is checked in each round against the same string.
    EXPECT_EQ(profiles["android_chrome"].Value,
              "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/136.0.0.0 Mobile Safari/537.36");
  }
}

}  // namespace
}  // namespace quorvel
