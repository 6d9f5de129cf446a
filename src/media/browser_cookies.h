// Cookies read by yt-dlp from the store of a browser the user is logged in with: the
// cookie profiles "browser:NAME" and "browser:NAME:PROFILE", their check, the one
// argument of "--cookies-from-browser", and the browsers and profiles found in the
// user's home. The cookies stay in the browser's store: nothing here opens or copies a
// cookie database.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// A browser whose cookies yt-dlp reads, by its name in yt-dlp and the name shown.
struct cookieBrowser {
  std::string_view Name;   // lower case, as yt-dlp names it
  std::string_view Label;  // the browser's own name, the same in every language
};

// In the order the options endpoint lists them.
inline constexpr std::array<cookieBrowser, 7> cookieBrowsers{{
    {"firefox", "Firefox"},
    {"chromium", "Chromium"},
    {"chrome", "Google Chrome"},
    {"brave", "Brave"},
    {"edge", "Microsoft Edge"},
    {"opera", "Opera"},
    {"vivaldi", "Vivaldi"},
}};

inline constexpr std::string_view kBrowserCookiesPrefix = "browser:";
// The longest PROFILE of "browser:NAME:PROFILE", in bytes: a profile folder's path.
inline constexpr std::size_t kMaxBrowserProfilePathBytes = 1024;
// The longest PROFILE that names a profile folder rather than giving its path.
inline constexpr std::size_t kMaxBrowserProfileNameBytes = 255;

// Whether a (normalised) cookie profile reads the cookies of a browser.
inline bool isBrowserCookieProfile(std::string_view profile) {
  return profile.starts_with(kBrowserCookiesPrefix);
}

// A request's cookie_profile as a job keeps it: trimmed, "none" when empty, and in
// lower case; only the PROFILE part of "browser:NAME:PROFILE" keeps its letter case
// (profile folders such as "Profile 1" are named with capitals).
std::string normalizeCookieProfile(std::string_view raw);

// Where the browsers keep their profiles: the user's home ($HOME) and the folder of
// the Chromium family ($XDG_CONFIG_HOME, else the home's ".config"), read as yt-dlp
// reads them. Empty when unknown or not absolute: nothing is found there.
struct browserHome {
  std::string Home;
  std::string ConfigHome;
};
browserHome currentBrowserHome();

// One profile found: the PROFILE a request sends for it (a folder name when yt-dlp
// finds the folder by that name in the browser's usual place, else the folder's
// absolute path) and the folder's path.
struct browserProfile {
  std::string Value;
  std::string Path;
};

// One browser found in the home, with its profiles in the order found (usual place,
// then snap, then flatpak).
struct foundBrowser {
  std::string_view Name;
  std::string_view Label;
  // "browser:NAME" alone finds cookies: the browser's usual place holds a profile.
  bool Default = false;
  std::vector<browserProfile> Profiles;
};

// At most this many profiles are listed for one browser, and at most this many
// entries of one browser folder are looked at.
inline constexpr std::size_t kMaxProfilesPerBrowser = 64;
inline constexpr std::size_t kMaxBrowserFolderEntries = 4096;

// The browsers of `cookieBrowsers` that have a profile holding a cookie database in
// the home: Firefox by the profiles.ini of ~/.mozilla/firefox and of its snap and
// flatpak places; the Chromium family by the "Default" and "Profile N" folders (holding
// Cookies or Network/Cookies) of the usual folder under the config folder and of the
// snap and flatpak places; Opera by its folder itself. Cheap: a fixed depth of
// look-ups, no folder walked, no database opened; counts capped as above.
std::vector<foundBrowser> discoverBrowsers(const browserHome& home);
// The same for one browser; an empty record (no profiles, not Default) when not found.
foundBrowser discoverBrowser(const browserHome& home, std::string_view name);

// The refusal of a normalised cookie profile that begins with "browser:", as a message
// key; empty when it is accepted. A PROFILE is refused when yt-dlp could read it as
// something else (a ':' (its container separator "::"), a leading '~' or a '$' (it
// expands them), white space or control characters at its start, control characters
// anywhere), when it is too long or not UTF-8, when it is "." or "..", and when it is a
// path that is not the folder of a profile found in `home` for that browser (so that
// yt-dlp never searches other folders for a cookie database).
std::string_view checkBrowserCookieProfile(std::string_view profile, const browserHome& home);

// The one argument after "--cookies-from-browser" for "browser:NAME[:PROFILE]":
// "NAME" or "NAME:PROFILE".
std::string cookiesFromBrowserArg(std::string_view profile);

// yt-dlp's output without the cookie values it can carry: the JSON documents it prints
// (their request headers hold the Cookie header) are left out, and a skipped line of a
// cookies file is no longer quoted. Everything else stays as it is.
std::string withoutCookieValues(std::string_view text);

}  // namespace quorvel
