/*
 * Builds the argument lists for yt-dlp's download, probe and playlist runs. Request fields are
 * first reduced to a set of options, with the User-Agent profile resolved to its text and the
 * address tested for YouTube. Each run then starts with its own arguments, and a shared helper
 * adds the common tail and the page address last. Tool paths, folders and preferences are read
 * when a list is built, so a changed setting takes effect with the next list.
 */
#include "media/ytdlp_args.h"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "base/config.h"
#include "base/message_keys.h"
#include "base/paths.h"
#include "base/preferences.h"
#include "base/settings.h"
#include "base/strings.h"
#include "media/browser_cookies.h"
#include "tools/embedded_tools.h"
#include "tools/managed_tools.h"

namespace quorvel {

// "default" and "custom" have no text of their own: the first sends no User-Agent option, the
// second takes its text from the request. The array size is part of the declared type, so a new
// row means changing it in the header too.
const std::array<userAgentProfile, 8> userAgentProfiles{{
    {"default", ""},
    {"chrome_windows",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/136.0.0.0 Safari/537.36"},
    {"edge_windows",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/136.0.0.0 Safari/537.36 Edg/136.0.0.0"},
    {"firefox_windows",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:138.0) Gecko/20100101 Firefox/138.0"},
    {"safari_mac",
     "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
     "Version/18.4 Safari/605.1.15"},
    {"android_chrome",
     "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/136.0.0.0 Mobile Safari/537.36"},
    {"iphone_safari",
     "Mozilla/5.0 (iPhone; CPU iPhone OS 18_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
     "Gecko) Version/18.4 Mobile/15E148 Safari/604.1"},
    {"custom", ""},
}};

bool isUserAgentProfile(std::string_view key) {
  return std::ranges::any_of(userAgentProfiles,
                             [&](const userAgentProfile& p) { return p.Key == key; });
}

std::string resolveUserAgent(std::string_view profileKey, std::string_view customText) {
  // Must come before the table search, which would find the empty "custom" row and lose the
  // request's text.
  if (profileKey == "custom") return trimSpace(customText);
  for (const userAgentProfile& p : userAgentProfiles) {
    if (p.Key == profileKey) return trimSpace(p.Text);
  }
  return "";
}

bool isYouTubeURL(std::string_view pageURL) {
  auto parsed = boost::urls::parse_uri_reference(pageURL);
  // The parser also accepts relative references, which have no host to compare.
  if (!parsed || !parsed->has_authority()) return false;
  // The host without port and without the brackets of an IPv6 literal.
  std::string host = parsed->host_address();
  if (host.starts_with("www.")) host.erase(0, 4);
  host = asciiLower(std::move(host));
  // The whole host must match, so a longer name that merely contains a YouTube host does not
  // count.
  return std::ranges::find(youTubeHosts, host) != youTubeHosts.end();
}

std::vector<std::string> buildYTDLPArgs(std::string_view cookieProfile, std::string_view userAgent,
                                        bool youTube, bool jsRuntimes) {
  std::vector<std::string> args;
  // A bare command name has no folder to pass on, so the option is then left out.
  if (const std::string& ffmpeg = ffmpegPath(); ffmpeg.starts_with('/')) {
    args.insert(args.end(), {"--ffmpeg-location", cleanPath(parentDir(ffmpeg))});
  }
  if (youTube && jsRuntimes) {
    if (std::string deno = currentDeno(); !deno.empty()) {
      args.insert(args.end(), {"--js-runtimes", "deno:" + deno});
    }
  }
  // Browser profiles are tested first, since they would also meet the next condition and be taken
  // for a cookies file name.
  if (isBrowserCookieProfile(cookieProfile)) {
    args.insert(args.end(), {"--cookies-from-browser", cookiesFromBrowserArg(cookieProfile)});
  } else if (!cookieProfile.empty() && cookieProfile != "none") {
    // The profile names the file: "default" becomes "default.txt" in the cookies folder.
    std::string file = std::string(cookieProfile) + ".txt";
    args.insert(args.end(), {"--cookies", cleanPath(joinPath(currentFolders()->CookiesDir, file))});
  }
  if (!userAgent.empty()) args.insert(args.end(), {"--user-agent", std::string(userAgent)});
  // The preferences held while read: a save meanwhile replaces them, it frees nothing here.
  if (const auto prefs = currentPreferences(); !prefs->Proxy.empty()) {
    args.insert(args.end(), {"--proxy", prefs->Proxy});
  }
  return args;
}

ytdlpOptions ytdlpOptionsFor(std::string_view cookieProfile, std::string_view userAgentProfile,
                             std::string_view customUserAgent, std::string_view pageURL) {
  // JSRuntimes is not set here and keeps its default of true; a caller that needs false sets it on
  // the result.
  return {std::string(cookieProfile),
          resolveUserAgent(userAgentProfile, trimSpace(customUserAgent)), isYouTubeURL(pageURL)};
}

// `out` is written only after the checks have passed, so a refusal leaves it as it was.
std::string_view buildRequestOptions(const queryLookup& query, ytdlpOptions& out) {
  std::string cookies = normalizeCookieProfile(query("cookie_profile"));
  std::string profile = trimSpace(query("user_agent_profile"));
  // Without this, a missing or blank parameter would be refused as an unknown profile.
  if (profile.empty()) profile = "default";
  std::string custom = trimSpace(query("user_agent"));
  if (isBrowserCookieProfile(cookies)) {
    std::string_view refusal = checkBrowserCookieProfile(cookies, currentBrowserHome());
    if (!refusal.empty()) return refusal;
  } else if (cookies != "none" && cookies != "default") {
    return msg::kInvalidCookieProfile;
  }
  if (!isUserAgentProfile(profile)) return msg::kInvalidUserAgent;
  // Replaces the whole record, so JSRuntimes is true again afterwards, whatever the caller had set
  // before.
  out = {std::move(cookies), resolveUserAgent(profile, custom), isYouTubeURL(query("url"))};
  return {};
}

namespace {
// The address has to stay last: anything added after "--" would be read as another address, not as
// an option.
std::vector<std::string> withTail(std::vector<std::string> args, const ytdlpOptions& opts,
                                  std::string_view pageURL) {
  std::vector<std::string> tail = buildYTDLPArgs(opts);
  args.insert(args.end(), tail.begin(), tail.end());
  // "--" ends the options: an address such as "--exec=..." stays an address.
  args.insert(args.end(), {"--", std::string(pageURL)});
  return args;
}
}  // namespace

std::vector<std::string> buildYTDLPDownloadArgs(const std::string& jobDir, std::string_view mode,
                                                const ytdlpOptions& opts, std::string_view pageURL,
                                                const std::vector<std::string>& choiceArgs,
                                                std::string_view playlistItems,
                                                std::string_view formatID) {
  // "--print" makes yt-dlp quiet, so "--progress" is needed to get progress lines at all, and
  // "--newline" puts each on a line of its own. The "after_video:" stage also matters: a plain
  // "--print" would only simulate the download.
  std::vector<std::string> args{"--newline",
                                "--progress",
                                "--output",
                                joinPath(jobDir, std::string(kOutputTemplate)),
                                "--progress-template",
                                std::string(kProgressTemplate),
                                "--print",
                                "after_video:title"};
  // Without chosen items, an address that names both a video and a playlist gives just the video.
  if (playlistItems.empty()) {
    args.push_back("--no-playlist");
  } else {
    args.insert(args.end(), {"--playlist-items", std::string(playlistItems)});
  }
  if (!formatID.empty()) {
    // The ids the probe listed, as they were checked: one argument, nothing else in it.
    args.insert(args.end(), {"--format", std::string(formatID)});
    // Two joined ids such as "137+140" are merged into one MP4 file; audio mode leaves the
    // container to yt-dlp.
    if (mode != "audio") args.insert(args.end(), {"--merge-output-format", "mp4"});
  } else if (mode == "audio") {
    args.insert(args.end(), {"--format", "bestaudio/best"});
  } else if (mode == "mp4") {
    // Best video plus best audio, or the best single file with both when that pair cannot be had.
    args.insert(args.end(), {"--format", "bv*+ba/b", "--merge-output-format", "mp4"});
  } else {
    args.insert(args.end(),
                {"--format", "bestvideo*+bestaudio/best", "--merge-output-format", "mp4"});
  }
  // The order counts: where yt-dlp keeps one value for an option, the last one given wins, so a
  // choice here overrides the arguments above it.
  args.insert(args.end(), choiceArgs.begin(), choiceArgs.end());
  // Only the download run is given the speed limit; the proxy is in the common tail and so reaches
  // the other runs too.
  if (const auto prefs = currentPreferences(); !prefs->RateLimit.empty()) {
    args.insert(args.end(), {"--limit-rate", prefs->RateLimit});
  }
  return withTail(std::move(args), opts, pageURL);
}

// "probe:" is no stage name of yt-dlp, unlike "after_video:" in the download run, so it is printed
// as it stands: a video called "Intro" gives the line "probe:title:Intro". The prefixes let a
// reader tell these lines from the JSON document.
std::vector<std::string> buildYTDLPProbeArgs(const ytdlpOptions& opts, std::string_view pageURL) {
  return withTail(
      {"-j", "--skip-download", "--no-playlist", "--print", "probe:title:%(title)s", "--print",
       "probe:extractor_key:%(extractor_key)s", "--print", "probe:extractor:%(extractor)s"},
      opts, pageURL);
}

std::vector<std::string> buildYTDLPPlaylistArgs(const ytdlpOptions& opts,
                                                std::string_view pageURL) {
  return withTail({"-J", "--skip-download", "--no-playlist", "--flat-playlist"}, opts, pageURL);
}

}  // namespace quorvel
