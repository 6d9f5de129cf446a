// Argument lists handed to yt-dlp: the download run, the probe, and the common tail
// both share (ffmpeg location, Deno runtime, cookies file, User-Agent). Also the
// User-Agent profile table and the YouTube address test.
#pragma once

#include <array>
#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// One User-Agent profile: its key and the text sent (empty: none is sent; for
// "custom" the request's own text is used).
struct userAgentProfile {
  std::string_view Key;
  std::string_view Text;
};

// The profile table, in the order the options endpoint lists it.
extern const std::array<userAgentProfile, 8> userAgentProfiles;

// Whether `key` is a key of the profile table (exact, case-sensitive).
bool isUserAgentProfile(std::string_view key);

// "custom": the custom text, trimmed; any other key: the table text, trimmed ("" for
// a key outside the table).
std::string resolveUserAgent(std::string_view profileKey, std::string_view customText);

// The lower-case host names under which YouTube serves its pages.
inline constexpr std::array<std::string_view, 4> youTubeHosts{"youtube.com", "m.youtube.com",
                                                              "music.youtube.com", "youtu.be"};

// True when the address parses as a URL whose host (without port, brackets and one
// leading "www.") equals one of the YouTube hosts, ignoring letter case.
bool isYouTubeURL(std::string_view pageURL);

// The three choices every yt-dlp run is built from.
struct ytdlpOptions {
  std::string CookieProfile;  // "none", "default" or "browser:NAME[:PROFILE]" ("" is "none")
  std::string UserAgent;      // the text to send; empty sends none
  bool YouTube = false;       // the page is on YouTube: point yt-dlp at Deno when found
  bool JSRuntimes = true;     // the yt-dlp that runs takes "--js-runtimes"
};

// The common tail: "--ffmpeg-location" <folder of ffmpeg> when the ffmpeg path is
// absolute; "--js-runtimes" "deno:<path>" for YouTube when the yt-dlp that runs takes
// it and a Deno is there (the managed copy, else one on PATH);
// "--cookies-from-browser" "NAME[:PROFILE]" for "browser:NAME[:PROFILE]", else
// "--cookies" <cookies folder>/<profile>.txt unless the profile is "" or "none";
// "--user-agent" <text> when the text is not empty; "--proxy" <address> when the
// preferences name a proxy.
std::vector<std::string> buildYTDLPArgs(std::string_view cookieProfile, std::string_view userAgent,
                                        bool youTube, bool jsRuntimes = true);
inline std::vector<std::string> buildYTDLPArgs(const ytdlpOptions& o) {
  return buildYTDLPArgs(o.CookieProfile, o.UserAgent, o.YouTube, o.JSRuntimes);
}

// The options of one download from its (already validated) request fields.
ytdlpOptions ytdlpOptionsFor(std::string_view cookieProfile, std::string_view userAgentProfile,
                             std::string_view customUserAgent, std::string_view pageURL);

// The options of one download from a download request (any record with the text
// fields CookieProfile, UserAgentProfile, UserAgent and URL).
template <class Request>
requires requires(const Request& r) {
  { r.CookieProfile } -> std::convertible_to<std::string_view>;
  { r.UserAgentProfile } -> std::convertible_to<std::string_view>;
  { r.UserAgent } -> std::convertible_to<std::string_view>;
  { r.URL } -> std::convertible_to<std::string_view>;
}
ytdlpOptions ytdlpOptionsForDownload(const Request& r) {
  return ytdlpOptionsFor(r.CookieProfile, r.UserAgentProfile, r.UserAgent, r.URL);
}

// The first value of a query parameter, "" when absent.
using queryLookup = std::function<std::string(std::string_view name)>;

// The options of a probe from its query parameters (cookie_profile,
// user_agent_profile, user_agent, url) in `out`. Empty, or the message key of the
// refusal: of the cookie profile (invalid_cookie_profile, or for "browser:..." one of
// checkBrowserCookieProfile) or invalid_user_agent (checked in that order).
std::string_view buildRequestOptions(const queryLookup& query, ytdlpOptions& out);

// The output template below a job's working folder.
inline constexpr std::string_view kOutputTemplate = "%(title).180B.%(ext)s";
// Each progress line starts with "download:" (the first "download:" only selects the
// kind of progress the template is for), then the percentage, the seconds left and the
// speed.
inline constexpr std::string_view kProgressTemplate =
    "download:download:%(progress._percent_str)s|%(progress.eta)s|%(progress.speed)s";

// The download run: "--newline" "--progress" "--output" <jobDir>/<template>
// "--progress-template" <kProgressTemplate> "--print" "after_video:title"
// "--no-playlist", the format options of the mode, `choiceArgs` (the download choices,
// ytdlpChoiceArgs), "--limit-rate" <limit> when the preferences set a speed limit, the
// common tail, then "--" and the page address. With playlist items
// (a job of a playlist: its item number), "--playlist-items" and those items take the
// place of "--no-playlist". A chosen `formatID` (already checked against the probe's
// list) takes the place of the mode's format expression: "--format" <formatID>, with
// "--merge-output-format" "mp4" outside mode "audio".
std::vector<std::string> buildYTDLPDownloadArgs(const std::string& jobDir, std::string_view mode,
                                                const ytdlpOptions& opts, std::string_view pageURL,
                                                const std::vector<std::string>& choiceArgs = {},
                                                std::string_view playlistItems = {},
                                                std::string_view formatID = {});

// The probe run: "-j" "--skip-download" "--no-playlist" and the three "--print"
// templates, the common tail, then "--" and the page address. yt-dlp prints the lines
// and the metadata document of the video, or of each entry of a playlist in turn.
std::vector<std::string> buildYTDLPProbeArgs(const ytdlpOptions& opts, std::string_view pageURL);

// The playlist run: "-J" "--skip-download" "--no-playlist" "--flat-playlist", the common
// tail, then "--" and the page address. A single video prints its metadata document; a
// playlist one document whose entries are listed, not extracted.
std::vector<std::string> buildYTDLPPlaylistArgs(const ytdlpOptions& opts, std::string_view pageURL);

}  // namespace quorvel
