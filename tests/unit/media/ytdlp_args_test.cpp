/*
 * Checks how the yt-dlp command lines are put together, from the user's choices to the final
 * argument list. Profile keys and the page address are first resolved into a ytdlpOptions, either
 * from a download request or from a probe query that may be refused with a message key. The
 * builders then place their own options first, the common ones for ffmpeg, Deno, cookies and user
 * agent next, and "--" with the address at the end. Tool paths, the cookies folder and PATH are
 * process-wide state that the builders read, so the fixture sets them before each test and
 * restores them after it.
 */
#include "media/ytdlp_args.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/messages.h"
#include "base/settings.h"
#include "tools/embedded_tools.h"

namespace quorvel {
namespace {

using Args = std::vector<std::string>;

// Compared byte for byte with the profile table, so a change of browser version there has to be
// made here too. The Edge text is tested as this one plus a suffix.
const std::string kChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/136.0.0.0 Safari/537.36";
const std::string kSafari =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/18.4 Safari/605.1.15";

// The custom text counts only under the key "custom", where it is trimmed. An unknown key gives an
// empty string, just like "default", so this function alone cannot tell a wrong key from no
// choice; buildRequestOptions is what refuses one.
TEST(UserAgentProfileTest, ResolvesTableTextsAndTheCustomText) {
  struct Case {
    std::string key, custom, want;
  } cases[] = {
      {"default", "", ""},
      {"default", "Custom/1.0", ""},
      {"custom", "  My Agent/2.0 \t", "My Agent/2.0"},
      {"custom", "   ", ""},
      {"safari_mac", "Custom/1.0", kSafari},
      {"chrome_windows", "", kChrome},
      {"Chrome_Windows", "", ""},  // keys are exact
      {"opera", "Custom/1.0", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveUserAgent(c.key, c.custom), c.want) << c.key << " / " << c.custom;
  }
}

// The comparison covers the order as well as the keys, so adding or moving a profile means
// changing this list.
TEST(UserAgentProfileTest, TableHoldsEveryProfileOnce) {
  std::vector<std::string> keys;
  for (const auto& p : userAgentProfiles) keys.emplace_back(p.Key);
  EXPECT_EQ(keys, (Args{"default", "chrome_windows", "edge_windows", "firefox_windows",
                        "safari_mac", "android_chrome", "iphone_safari", "custom"}));
  EXPECT_EQ(resolveUserAgent("edge_windows", ""), kChrome + " Edg/136.0.0.0");
}

TEST(YouTubeURLTest, RecognisesOnlyTheFourHosts) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"https://www.youtube.com/watch?v=abc", true},
      {"https://youtube.com/watch?v=abc", true},
      {"http://m.youtube.com/watch?v=abc", true},
      {"https://music.youtube.com/playlist?list=x", true},
      {"https://youtu.be/abc", true},
      {"https://www.youtu.be/abc", true},
      {"https://youtube.com:443/watch", true},
      {"https://YouTube.COM/watch", true},
      {"https://www.YOUTUBE.com/", true},
      {"https://user@youtube.com/x", true},
      {"//youtube.com/watch", true},  // scheme-relative, still has a host
      // "www." is cut only as written; the rest must match exactly.
      {"https://WWW.youtube.com/", false},
      {"https://gaming.youtube.com/", false},
      {"https://www.m.youtube.com.evil.example/", false},
      {"https://youtube.com.evil.example/watch", false},
      {"https://notyoutube.com/", false},
      {"https://youtube.co/", false},
      {"https://example.com/?u=https://youtube.com/", false},
      {"youtube.com/watch?v=abc", false},  // no scheme: no host
      {"www.youtube.com", false},
      {"https://[::1]:8080/", false},
      {"http://%zz/", false},  // does not parse
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isYouTubeURL(c.url), c.want) << c.url;
}

// Points the tool paths, the cookies folder and PATH at test values, and puts them
// back afterwards.
class YTDLPArgsTest : public ::testing::Test {
 protected:
  // Saves the current state before changing it, then builds a scratch folder with one usable Deno
  // and one that cannot run. The tests start without a usable Deno and call withDeno() where they
  // need it.
  void SetUp() override {
    savedTools_ = currentToolPaths();
    savedFolders_ = *currentFolders();
    if (const char* p = std::getenv("PATH")) savedPath_ = p;
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quorvel-ytdlp-args-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    denoDir_ = scratch_ + "/bin";
    std::filesystem::create_directories(denoDir_);
    // A Deno recent enough for yt-dlp (an older one does not count).
    std::ofstream(denoDir_ + "/deno")
        << "#!/bin/sh\necho 'deno 2.5.4 (stable, release, x86_64-unknown-linux-gnu)'\n";
    ::chmod((denoDir_ + "/deno").c_str(), 0755);
    // A non-executable "deno" earlier on PATH must be passed over.
    std::filesystem::create_directories(scratch_ + "/plain");
    // Written without the execute bit. A lookup that tested only whether the file exists would
    // stop here and never reach the real one.
    std::ofstream(scratch_ + "/plain/deno") << "not a program\n";

    // Clears paths left by an earlier test. The probe test below sets no tools of its own and
    // expects no --ffmpeg-location, which an absolute ffmpeg path would add.
    setToolPaths({});
    // Starts from a copy of the current settings so that only the cookies folder changes. The
    // folder need not exist, as the tests compare argument text and run no download.
    folderSettings f = savedFolders_;
    f.CookiesDir = "/data/Quorvel/cookies";
    setFolders(f);
    // Replaces the machine's own PATH, so a Deno installed there cannot change the results.
    withoutDeno();
  }
  // Runs after a failed assertion too, so one failing test does not hand its paths to the next.
  void TearDown() override {
    setToolPaths(savedTools_);
    setFolders(savedFolders_);
    // An unset PATH is kept apart from an empty one: it is removed again here, not set to "".
    if (savedPath_)
      ::setenv("PATH", savedPath_->c_str(), 1);
    else
      ::unsetenv("PATH");
    std::filesystem::remove_all(scratch_);
  }

  // The usable Deno stands last, behind a relative entry and the folder with the plain file, so
  // the lookup has to pass both and return an absolute path. The stub still runs without system
  // folders on PATH, since it names /bin/sh in full and echo is built into the shell.
  void withDeno() { ::setenv("PATH", ("relative:" + scratch_ + "/plain:" + denoDir_).c_str(), 1); }
  void withoutDeno() { ::setenv("PATH", (scratch_ + "/plain").c_str(), 1); }

  std::string scratch_, denoDir_;

 private:
  toolPaths savedTools_;
  folderSettings savedFolders_;
  // Stays empty when PATH was not set at the start.
  std::optional<std::string> savedPath_;
};

// Covers the options shared by downloads and probes. Each appears only when it is needed, and
// their order is fixed: ffmpeg folder, JavaScript runtime, cookies, user agent.
TEST_F(YTDLPArgsTest, CommonTailFollowsToolsProfilesAndDeno) {
  struct Case {
    const char* name;
    std::string ffmpeg;
    bool deno;
    std::string cookies, userAgent;
    bool youTube;
    Args want;
    // True unless a row says otherwise; only the row for an old yt-dlp turns it off, which drops
    // --js-runtimes even though Deno is there and the page is on YouTube.
    bool jsRuntimes = true;
  };
  // The runtime is passed as its name, a colon and the full path of the program found on PATH.
  const std::string deno = "deno:" + denoDir_ + "/deno";
  const Case cases[] = {
      {"nothing to add", "ffmpeg", true, "none", "", false, {}},
      {"empty cookie profile", "ffmpeg", false, "", "", false, {}},
      {"absolute ffmpeg gives its folder",
       "/opt/q/tools/ffmpeg",
       false,
       "none",
       "",
       false,
       {"--ffmpeg-location", "/opt/q/tools"}},
      {"ffmpeg at the root", "/ffmpeg", false, "none", "", false, {"--ffmpeg-location", "/"}},
      {"relative path is a program name", "tools/ffmpeg", false, "none", "", false, {}},
      {"cookies default",
       "ffmpeg",
       false,
       "default",
       "",
       false,
       {"--cookies", "/data/Quorvel/cookies/default.txt"}},
      {"cookies from a browser",
       "ffmpeg",
       false,
       "browser:firefox",
       "",
       false,
       {"--cookies-from-browser", "firefox"}},
      {"cookies from a browser profile",
       "ffmpeg",
       false,
       "browser:chrome:Profile 1",
       "",
       false,
       {"--cookies-from-browser", "chrome:Profile 1"}},
      {"user agent",
       "ffmpeg",
       false,
       "none",
       "UA/1.0 (x y)",
       false,
       {"--user-agent", "UA/1.0 (x y)"}},
      {"YouTube with deno", "ffmpeg", true, "none", "", true, {"--js-runtimes", deno}},
      {"yt-dlp too old for a runtime", "ffmpeg", true, "none", "", true, {}, false},
      {"YouTube without deno", "ffmpeg", false, "none", "", true, {}},
      {"deno only for YouTube", "ffmpeg", true, "none", "", false, {}},
      {"all four in order",
       "/usr/bin/ffmpeg",
       true,
       "default",
       kChrome,
       true,
       {"--ffmpeg-location", "/usr/bin", "--js-runtimes", deno, "--cookies",
        "/data/Quorvel/cookies/default.txt", "--user-agent", kChrome}},
  };
  // The ffmpeg path and the Deno lookup are not parameters of the builder, so both are set anew
  // for each row before the call. For "browser:chrome:Profile 1" the "browser:" prefix is cut and
  // the rest stays one argument, blank included.
  for (const Case& c : cases) {
    setToolPaths({"yt-dlp", c.ffmpeg, "ffprobe"});
    c.deno ? withDeno() : withoutDeno();
    EXPECT_EQ(buildYTDLPArgs(c.cookies, c.userAgent, c.youTube, c.jsRuntimes), c.want) << c.name;
  }
}

// Compares whole lists, so an added, missing or moved option fails for every mode in the table.
TEST_F(YTDLPArgsTest, DownloadListForEveryMode) {
  // In the output name, .180B cuts the title to 180 bytes, not characters. In the progress
  // template the first "download:" tells yt-dlp which kind of progress is meant, while the second
  // is printed at the start of each line, ahead of percentage, remaining time and speed separated
  // by "|".
  const Args head{"--newline",
                  "--progress",
                  "--output",
                  "/dl/.tmp/0123456789/%(title).180B.%(ext)s",
                  "--progress-template",
                  "download:download:%(progress._percent_str)s|%(progress.eta)s|%(progress.speed)s",
                  "--print",
                  "after_video:title",
                  "--no-playlist"};
  const std::map<std::string, Args> formats{
      {"audio", {"--format", "bestaudio/best"}},
      {"mp4", {"--format", "bv*+ba/b", "--merge-output-format", "mp4"}},
      {"best", {"--format", "bestvideo*+bestaudio/best", "--merge-output-format", "mp4"}},
      // Modes are compared exactly; anything else downloads as "best".
      {"Audio", {"--format", "bestvideo*+bestaudio/best", "--merge-output-format", "mp4"}},
  };
  setToolPaths({"/q/tools/yt-dlp", "/q/tools/ffmpeg", "/q/tools/ffprobe"});
  const ytdlpOptions opts{"default", "UA/1", false};
  for (const auto& [mode, format] : formats) {
    Args want = head;
    // The format options go between the fixed head and the common options. The "&" in the address
    // needs no quoting, because it is one element of an argument list.
    want.insert(want.end(), format.begin(), format.end());
    want.insert(want.end(),
                {"--ffmpeg-location", "/q/tools", "--cookies", "/data/Quorvel/cookies/default.txt",
                 "--user-agent", "UA/1", "--", "https://example.com/v?a=1&b=2"});
    EXPECT_EQ(
        buildYTDLPDownloadArgs("/dl/.tmp/0123456789", mode, opts, "https://example.com/v?a=1&b=2"),
        want)
        << mode;
  }
}

TEST_F(YTDLPArgsTest, PlaylistItemTakesThePlaceOfNoPlaylist) {
  // The job of one playlist item: its number right after "--playlist-items", where the
  // list of a single download has "--no-playlist"; everything else as that list.
  setToolPaths({"/q/tools/yt-dlp", "/q/tools/ffmpeg", "/q/tools/ffprobe"});
  const ytdlpOptions opts{"none", "", false};
  const std::string url = "https://example.com/playlist?list=PL1";
  for (const std::string mode : {"audio", "mp4", "best"}) {
    // The list of a single download serves as the base, so this test pins only the difference and
    // leaves the rest to the test above.
    Args want = buildYTDLPDownloadArgs("/w", mode, opts, url);
    auto at = std::find(want.begin(), want.end(), "--no-playlist");
    // Has to stop the test here, since erasing the end iterator is undefined.
    ASSERT_NE(at, want.end());
    // erase returns the place of the next element, so the insertion puts the two new arguments
    // exactly where the removed one stood.
    at = want.erase(at);
    want.insert(at, {"--playlist-items", "17"});
    EXPECT_EQ(buildYTDLPDownloadArgs("/w", mode, opts, url, {}, "17"), want) << mode;
  }
  // An empty item number means a single download, the same as leaving the argument out.
  EXPECT_EQ(buildYTDLPDownloadArgs("/w", "best", opts, url, {}, ""),
            buildYTDLPDownloadArgs("/w", "best", opts, url));
}

// Without "--", yt-dlp would read an address that begins with a dash as an option. Blanks, quotes
// and an empty address must also come through unchanged as one last element.
TEST_F(YTDLPArgsTest, PageAddressIsAlwaysLastAfterTheEndOfOptions) {
  const ytdlpOptions bare{"none", "", false};
  for (const std::string url : {"--exec=touch /tmp/pwned", "-o/etc/x", "a b \"c\"", ""}) {
    // Goes through each kind of list: single download, probe, playlist and playlist item. A new
    // builder that takes an address belongs here as well.
    for (const Args& args : {buildYTDLPDownloadArgs("/w", "best", bare, url),
                             buildYTDLPProbeArgs(bare, url), buildYTDLPPlaylistArgs(bare, url),
                             buildYTDLPDownloadArgs("/w", "best", bare, url, {}, "3")}) {
      // Stops before size() - 2 can wrap around on a list that is too short.
      ASSERT_GE(args.size(), 2u);
      EXPECT_EQ(args[args.size() - 2], "--") << url;
      EXPECT_EQ(args.back(), url);
      // A second "--" would be taken as an address of its own.
      EXPECT_EQ(std::count(args.begin(), args.end(), "--"), 1) << url;
    }
  }
}

TEST_F(YTDLPArgsTest, ProbeListPutsItsOwnOptionsBeforeTheCommonTail) {
  // The options below have YouTube set although the address is local, so --js-runtimes shows that
  // the builders go by the flag and do not look at the address again.
  withDeno();
  EXPECT_EQ(buildYTDLPProbeArgs({"default", "", true}, "http://127.0.0.1:9/x"),
            (Args{"-j", "--skip-download", "--no-playlist", "--print", "probe:title:%(title)s",
                  "--print", "probe:extractor_key:%(extractor_key)s", "--print",
                  "probe:extractor:%(extractor)s", "--js-runtimes", "deno:" + denoDir_ + "/deno",
                  "--cookies", "/data/Quorvel/cookies/default.txt", "--", "http://127.0.0.1:9/x"}));
  // -J gives one JSON document for the whole page, where -j gives one for each video, and
  // --flat-playlist lists the entries without opening every one of them.
  EXPECT_EQ(buildYTDLPPlaylistArgs({"default", "", true}, "http://127.0.0.1:9/x"),
            (Args{"-J", "--skip-download", "--no-playlist", "--flat-playlist", "--js-runtimes",
                  "deno:" + denoDir_ + "/deno", "--cookies", "/data/Quorvel/cookies/default.txt",
                  "--", "http://127.0.0.1:9/x"}));
}

TEST_F(YTDLPArgsTest, BrowserCookiesAreOneArgumentInBothLists) {
  setToolPaths({"/q/tools/yt-dlp", "/q/tools/ffmpeg", "/q/tools/ffprobe"});
  // The profile may be a whole path with a blank in it, and everything after "browser:" has to
  // reach yt-dlp as a single argument.
  const std::string flatpak = "/home/u/.var/app/org.chromium.Chromium/config/chromium/Profile 2";
  const ytdlpOptions opts{"browser:chromium:" + flatpak, "UA/1", false};
  EXPECT_EQ(
      buildYTDLPDownloadArgs("/dl/.tmp/0123456789", "audio", opts, "https://example.com/v"),
      (Args{"--newline", "--progress", "--output", "/dl/.tmp/0123456789/%(title).180B.%(ext)s",
            "--progress-template", std::string(kProgressTemplate), "--print", "after_video:title",
            "--no-playlist", "--format", "bestaudio/best", "--ffmpeg-location", "/q/tools",
            "--cookies-from-browser", "chromium:" + flatpak, "--user-agent", "UA/1", "--",
            "https://example.com/v"}));
  // This test begins without Deno, so the download list above could not contain it; the probe
  // below has the YouTube flag set and needs it.
  withDeno();
  EXPECT_EQ(
      buildYTDLPProbeArgs({"browser:firefox", "", true}, "http://127.0.0.1:9/x"),
      (Args{"-j", "--skip-download", "--no-playlist", "--print", "probe:title:%(title)s", "--print",
            "probe:extractor_key:%(extractor_key)s", "--print", "probe:extractor:%(extractor)s",
            "--ffmpeg-location", "/q/tools", "--js-runtimes", "deno:" + denoDir_ + "/deno",
            "--cookies-from-browser", "firefox", "--", "http://127.0.0.1:9/x"}));
}

// ytdlpOptionsForDownload accepts this unrelated type, so it relies only on the member names and
// not on the real request class. Renaming a member there means renaming it here. The rows below
// fill the members by position.
struct fakeDownloadRequest {
  std::string URL, Mode, CookieProfile, UserAgentProfile, UserAgent;
};

// The address sets the YouTube flag and the profile key picks the user agent. "Mine/1" is used
// only under "custom", trimmed; with "safari_mac" or "default" the same text is ignored.
TEST(YTDLPOptionsTest, ForDownloadTakesProfilesAndAddressFromTheRequest) {
  struct Case {
    fakeDownloadRequest req;
    ytdlpOptions want;
  } cases[] = {
      {{"https://youtu.be/x", "best", "default", "custom", "  Mine/1 "},
       {"default", "Mine/1", true}},
      {{"https://example.com/", "mp4", "none", "safari_mac", "Mine/1"}, {"none", kSafari, false}},
      {{"https://m.youtube.com/", "audio", "none", "default", "Mine/1"}, {"none", "", true}},
  };
  for (const Case& c : cases) {
    ytdlpOptions got = ytdlpOptionsForDownload(c.req);
    EXPECT_EQ(got.CookieProfile, c.want.CookieProfile) << c.req.URL;
    EXPECT_EQ(got.UserAgent, c.want.UserAgent) << c.req.URL;
    EXPECT_EQ(got.YouTube, c.want.YouTube) << c.req.URL;
  }
}

// Cookie values are trimmed and lowercased, except that a browser's profile name keeps its case: "
// Browser:Chrome:Profile 1 " becomes "browser:chrome:Profile 1". User agent keys are only trimmed,
// so " custom " is accepted and "Chrome_Windows" refused. Missing members fall back to no cookies
// and an empty user agent.
TEST(YTDLPOptionsTest, RequestOptionsNormaliseAndValidateTheProbeQuery) {
  struct Case {
    // std::less<> lets find take the string_view of the lookup below without building a string
    // first.
    std::map<std::string, std::string, std::less<>> query;
    std::string lang;
    std::optional<ytdlpOptions> want;  // nothing: refused with `wantErr`
    std::string_view wantErr;
  } cases[] = {
      {{}, "en", ytdlpOptions{"none", "", false}, {}},
      {{{"cookie_profile", "  DEFAULT "}, {"url", "https://www.youtube.com/watch?v=1"}},
       "en",
       ytdlpOptions{"default", "", true},
       {}},
      {{{"user_agent_profile", " custom "}, {"user_agent", "  Mine/1  "}},
       "en",
       ytdlpOptions{"none", "Mine/1", false},
       {}},
      {{{"user_agent_profile", "chrome_windows"}, {"user_agent", "Mine/1"}},
       "en",
       ytdlpOptions{"none", kChrome, false},
       {}},
      // The address is tested as given, without trimming.
      {{{"url", " https://youtu.be/x"}}, "en", ytdlpOptions{"none", "", false}, {}},
      {{{"user_agent_profile", "Chrome_Windows"}}, "en", std::nullopt, api::kInvalidUserAgent},
      {{{"cookie_profile", "firefox"}}, "pl", std::nullopt, api::kInvalidCookieProfile},
      {{{"cookie_profile", " Browser:Chrome:Profile 1 "}},
       "en",
       ytdlpOptions{"browser:chrome:Profile 1", "", false},
       {}},
      {{{"cookie_profile", "browser:safari"}}, "es", std::nullopt, api::kInvalidCookieBrowser},
      {{{"cookie_profile", "browser:firefox:a::b"}, {"user_agent_profile", "x"}},
       "de",
       std::nullopt,
       api::kInvalidCookieBrowserProfile},
      {{{"cookie_profile", "browser:firefox:/etc"}},
       "en",
       std::nullopt,
       api::kUnknownCookieBrowserProfile},
      // The cookies check comes first.
      {{{"cookie_profile", "x"}, {"user_agent_profile", "x"}},
       "de",
       std::nullopt,
       api::kInvalidCookieProfile},
  };
  for (const Case& c : cases) {
    // Returns an empty string for a name that is absent, so buildRequestOptions sees no difference
    // between a missing member and an empty one.
    queryLookup q = [&](std::string_view name) {
      auto it = c.query.find(name);
      return it == c.query.end() ? std::string() : it->second;
    };
    ytdlpOptions got;
    const std::string_view err = buildRequestOptions(q, got);
    // An empty key means accepted. The assertion ends the test on a mismatch, because the branch
    // below reads c.want, which is empty for the refused rows.
    ASSERT_EQ(err.empty(), c.want.has_value()) << err;
    if (err.empty()) {
      EXPECT_EQ(got.CookieProfile, c.want->CookieProfile);
      EXPECT_EQ(got.UserAgent, c.want->UserAgent);
      EXPECT_EQ(got.YouTube, c.want->YouTube);
    } else {
      // Compares the texts in the row's language instead of the keys, which takes the returned key
      // through the message lookup as well.
      EXPECT_EQ(api::msgFor(c.lang, err), api::msgFor(c.lang, c.wantErr));
    }
  }
}

}  // namespace
}  // namespace quorvel
