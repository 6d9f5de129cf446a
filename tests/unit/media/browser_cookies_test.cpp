/*
 * Exercises browser cookie selection from the raw setting to the yt-dlp argument: normalising the
 * value, checking it, listing the profiles on disk, and cleaning and classifying what yt-dlp
 * prints. The disk tests build a scratch home out of empty cookie files and small profiles.ini
 * files, then pass its paths in explicitly, so the real home of the user running them plays no
 * part. Discovery and checking are tied together: a profile given by path is accepted only if it
 * belongs to a profile found for that browser, and each value that discovery lists has to pass the
 * check.
 */
#include "media/browser_cookies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/messages.h"
#include "media/failure_classify.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// A scratch home folder with browser profiles made on request.
class FakeHome {
 public:
  // mkdtemp replaces the X's in the buffer it is given, so the template has to be a writable
  // array, and path is taken from it only after the call.
  FakeHome() {
    char tmpl[] = "/tmp/quorvel-browser-home-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    path = tmpl;
  }
  // Removes the whole tree, while symbolic links are deleted without touching their targets. The
  // folder belongs to this one object: the destructor of a copy would delete it too, so pass a
  // FakeHome by reference.
  ~FakeHome() { fs::remove_all(path); }

  // Writes the file below the home, creating its folders.
  void file(const std::string& rel, const std::string& data = "") const {
    // rel has to be relative, because joining an absolute path with / would discard the scratch
    // home and write to the real location.
    const fs::path p = fs::path(path) / rel;
    // An ofstream does not create missing folders, and its failure to open would go unnoticed
    // here, so the parents are made first.
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of the statement and
    // can be read by the next call. An existing file is truncated; with the default data an empty
    // file remains, which is enough where only its presence counts.
    std::ofstream(p, std::ios::binary) << data;
  }
  // Makes a folder without any cookies in it, for profiles that must not be listed, or a folder
  // standing where a file is expected.
  void dir(const std::string& rel) const { fs::create_directories(fs::path(path) / rel); }
  std::string at(const std::string& rel) const { return path + "/" + rel; }
  // The second value is the config folder, under which the Chromium family is looked for. It is
  // only named here, not created, so an empty FakeHome also covers a missing config folder.
  browserHome home() const { return {path, path + "/.config"}; }

  std::string path;
};

// What the options list would give: name, Default, profile values.
struct Listed {
  std::string name;
  // Copied from Default: whether the browser was found in its usual place, so that its name alone
  // is a usable choice. It is false when only flatpak folders exist.
  bool byName;
  // Each value is what follows "browser:name:" in a setting: a bare folder name in the usual
  // place, an absolute path elsewhere.
  std::vector<std::string> profiles;
  // Compares the vectors element by element, so the order of the profiles is part of what the
  // tests require.
  bool operator==(const Listed&) const = default;
};

// Turns the found browsers into plain values that can be compared with a literal list and printed
// when they differ.
std::vector<Listed> listed(const std::vector<foundBrowser>& found) {
  std::vector<Listed> out;
  for (const foundBrowser& b : found) {
    Listed l{std::string(b.Name), b.Default, {}};
    for (const browserProfile& p : b.Profiles) l.profiles.push_back(p.Value);
    out.push_back(l);
  }
  return out;
}

// Lets GoogleTest print readable entries, also inside a vector, when a comparison fails. It has to
// stay in the namespace of Listed to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Listed& l) {
  os << l.name << (l.byName ? " (by name)" : "") << ":";
  for (const auto& p : l.profiles) os << " [" << p << "]";
  return os;
}

// Outer spaces go and the text is lowercased up to the second colon; what follows keeps its case
// because it names a folder. So " BROWSER:Chrome:Profile 1 " becomes "browser:chrome:Profile 1".
// Normalising does not validate: "browser:" and "firefox" come through unchanged, and refusing is
// left to the check.
TEST(BrowserCookiesTest, NormalisingKeepsOnlyTheProfileCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "none"},
      {"  DEFAULT ", "default"},
      {"None", "none"},
      {"Browser:FireFox", "browser:firefox"},
      {" BROWSER:Chrome:Profile 1 ", "browser:chrome:Profile 1"},
      {"browser:edge:/Home/U/Dir", "browser:edge:/Home/U/Dir"},
      {"browser:", "browser:"},
      {"firefox", "firefox"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(normalizeCookieProfile(raw), want) << raw;
}

// The refusals fall into three groups: an unknown browser name, a profile text of unacceptable
// form, and a well-formed profile that is not one of those found. The profiles are therefore
// created before the table is built, since accepted paths must exist in this home.
TEST(BrowserCookiesTest, CheckRefusesWhatYtdlpWouldReadOtherwise) {
  FakeHome h;
  h.file("snap/firefox/common/.mozilla/firefox/profiles.ini",
         "[Profile0]\nName=snap\nIsRelative=1\nPath=ab12.default\n");
  h.file("snap/firefox/common/.mozilla/firefox/ab12.default/cookies.sqlite");
  // Opera's own folder is the profile, with no Default folder below it, so the accepted path ends
  // at "opera".
  h.file(".var/app/com.opera.Opera/config/opera/Cookies");
  const std::string snapProfile = h.at("snap/firefox/common/.mozilla/firefox/ab12.default");
  const std::string operaFlatpak = h.at(".var/app/com.opera.Opera/config/opera");

  struct Case {
    std::string profile;       // normalised
    std::string_view refusal;  // empty: accepted
  } const cases[] = {
      {"browser:firefox", {}},
      {"browser:vivaldi", {}},
      {"browser:chrome:Profile 1", {}},
      // A name is looked for in the browser's own folder: it need not be found here.
      {"browser:firefox:xyz.default-release", {}},
      {"browser:brave:a+b c", {}},
      {"browser:firefox:" + snapProfile, {}},
      {"browser:opera:" + operaFlatpak, {}},
      {"browser:", msg::kInvalidCookieBrowser},
      {"browser:safari", msg::kInvalidCookieBrowser},
      {"browser:firefox+gnomekeyring", msg::kInvalidCookieBrowser},
      {"browser: firefox", msg::kInvalidCookieBrowser},
      {"browser:firefox:", msg::kInvalidCookieBrowserProfile},
      {"browser:firefox:a::b", msg::kInvalidCookieBrowserProfile},  // a container
      {"browser:firefox:a:b", msg::kInvalidCookieBrowserProfile},
      {"browser:firefox::none", msg::kInvalidCookieBrowserProfile},
      {"browser:firefox: x", msg::kInvalidCookieBrowserProfile},         // yt-dlp drops the space
      {"browser:firefox:\xC2\xA0x", msg::kInvalidCookieBrowserProfile},  // no-break space
      {"browser:firefox:~root", msg::kInvalidCookieBrowserProfile},
      {"browser:firefox:$HOME", msg::kInvalidCookieBrowserProfile},
      {"browser:firefox:..", msg::kInvalidCookieBrowserProfile},
      {"browser:firefox:.", msg::kInvalidCookieBrowserProfile},
      {"browser:firefox:a\tb", msg::kInvalidCookieBrowserProfile},
      {"browser:firefox:a\nb", msg::kInvalidCookieBrowserProfile},
      {"browser:firefox:a\x7F", msg::kInvalidCookieBrowserProfile},
      {"browser:firefox:a\xC2\x85", msg::kInvalidCookieBrowserProfile},  // C1 control
      {"browser:firefox:a\xFF", msg::kInvalidCookieBrowserProfile},      // not UTF-8
      {"browser:firefox:" + std::string(256, 'p'), msg::kInvalidCookieBrowserProfile},
      {"browser:firefox:/" + std::string(1024, 'p'), msg::kInvalidCookieBrowserProfile},
      // Paths: only the folder of a profile found for that browser.
      {"browser:firefox:" + h.path, msg::kUnknownCookieBrowserProfile},
      {"browser:firefox:" + snapProfile + "/", msg::kUnknownCookieBrowserProfile},
      {"browser:firefox:" + snapProfile + "/..", msg::kUnknownCookieBrowserProfile},
      {"browser:chrome:" + snapProfile, msg::kUnknownCookieBrowserProfile},
      {"browser:firefox:/etc", msg::kUnknownCookieBrowserProfile},
      {"browser:firefox:relative/dir", msg::kUnknownCookieBrowserProfile},
      // Opera keeps no named profiles.
      {"browser:opera:Default", msg::kUnknownCookieBrowserProfile},
  };
  for (const Case& c : cases) {
    // An empty refusal means the profile is accepted. The comparison of paths is by exact text:
    // the same snap folder with a trailing slash is refused.
    EXPECT_EQ(checkBrowserCookieProfile(c.profile, h.home()), c.refusal) << c.profile;
  }
  // The refusals have texts of their own in every language.
  for (std::string_view key : {msg::kInvalidCookieBrowser, msg::kInvalidCookieBrowserProfile,
                               msg::kUnknownCookieBrowserProfile}) {
    // A text equal to the general cookie message would hide from the user which part of the choice
    // was refused.
    for (std::string_view lang : {"en", "pl", "de", "es"}) {
      EXPECT_NE(api::msgFor(lang, key), api::msgFor(lang, msg::kInvalidCookieProfile)) << key;
    }
  }
  EXPECT_EQ(api::msgFor("en", msg::kInvalidCookieBrowser),
            "Unsupported browser for cookies. Choose Firefox, Chromium, Chrome, Brave, Edge, "
            "Opera or Vivaldi.");
}

// Only the "browser:" prefix is removed. The rest keeps its spaces and slashes, so yt-dlp receives
// the profile that was checked.
TEST(BrowserCookiesTest, ArgumentIsTheNameAndTheProfileAsSent) {
  const std::pair<std::string, std::string> cases[] = {
      {"browser:firefox", "firefox"},
      {"browser:chrome:Profile 1", "chrome:Profile 1"},
      {"browser:chromium:/home/u/snap/chromium/common/chromium/Default",
       "chromium:/home/u/snap/chromium/common/chromium/Default"},
  };
  for (const auto& [profile, want] : cases) EXPECT_EQ(cookiesFromBrowserArg(profile), want);
}

// A Firefox profile directly inside the usual folder is listed by name, even if profiles.ini gives
// it as an absolute path (ij90.abs). One that is nested or lies elsewhere is listed by its full
// path. Snap and flatpak profiles follow those of the usual place.
TEST(BrowserCookiesTest, DiscoveryFindsUsualSnapAndFlatpakProfiles) {
  FakeHome h;
  // Firefox: profiles.ini with a relative, an absolute and a nested profile, one
  // without cookies and one that names no folder.
  h.file(".mozilla/firefox/profiles.ini",
         "[Install4F96D1932A9F858E]\nDefault=ab12.default-release\n\n"
         "[Profile1]\r\nName=default-release\r\nIsRelative=1\r\nPath=ab12.default-release\r\n"
         "Default=1\r\n\n"
         "[Profile0]\nName=default\nIsRelative=1\nPath=cd34.default\n\n"
         "[Profile2]\nName=elsewhere\nIsRelative=0\nPath=" +
             h.at("profiles/ef56.work") +
             "\n\n"
             "[Profile3]\nName=nested\nIsRelative=1\nPath=Profiles/gh78.nested\n\n"
             "[Profile4]\nName=inside\nIsRelative=0\nPath=" +
             h.at(".mozilla/firefox/ij90.abs") +
             "\n\n"
             "[Profile5]\nName=nopath\nIsRelative=1\n\n"
             "[General]\nStartWithLastProfile=1\nPath=not-a-profile\n");
  h.file(".mozilla/firefox/ab12.default-release/cookies.sqlite");
  h.dir(".mozilla/firefox/cd34.default");  // never used: no cookies
  h.file("profiles/ef56.work/cookies.sqlite");
  h.file(".mozilla/firefox/Profiles/gh78.nested/cookies.sqlite");
  h.file(".mozilla/firefox/ij90.abs/cookies.sqlite");
  // The cookies exist on purpose: this folder is then left out because its Path stands in
  // [General], not because the database is missing.
  h.file(".mozilla/firefox/not-a-profile/cookies.sqlite");
  h.file("snap/firefox/common/.mozilla/firefox/profiles.ini",
         "[Profile0]\nName=default\nIsRelative=1\nPath=kl12.default\n");
  h.file("snap/firefox/common/.mozilla/firefox/kl12.default/cookies.sqlite");
  h.file(".var/app/org.mozilla.firefox/.mozilla/firefox/profiles.ini",
         "[Profile0]\nName=default\nIsRelative=1\nPath=mn34.default\n");
  h.file(".var/app/org.mozilla.firefox/.mozilla/firefox/mn34.default/cookies.sqlite");

  // Chromium: Default and Profile N with the database in either place; others are no
  // profiles; a linked folder is not followed.
  h.file(".config/chromium/Profile 10/Network/Cookies");
  // Together with Profile 10 this fixes the order by number: the expected list has Profile 2
  // before Profile 10, where sorting as text would reverse them.
  h.file(".config/chromium/Profile 2/Cookies");
  h.file(".config/chromium/Default/Network/Cookies");
  h.file(".config/chromium/Guest Profile/Cookies");
  h.file(".config/chromium/System Profile/Cookies");
  h.file(".config/chromium/Profile x/Cookies");
  h.dir(".config/chromium/Profile 3");  // no cookies
  h.file(".config/chromium/Local State", "{}");
  fs::create_directory_symlink(h.at(".config/chromium/Default"),
                               h.at(".config/chromium/Profile 4"));
  h.file("snap/chromium/common/chromium/Default/Cookies");
  h.file(".var/app/org.chromium.Chromium/config/chromium/Profile 1/Cookies");
  // Only in flatpak places: found, but not by name alone.
  h.file(".var/app/com.google.Chrome/config/google-chrome/Default/Cookies");
  h.file(".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser/Default/Cookies");
  // With the database in Network, the profile is still the folder above it, so the expected value
  // ends at "opera".
  h.file(".var/app/com.opera.Opera/config/opera/Network/Cookies");
  // The usual places of the others.
  h.file(".config/microsoft-edge/Profile 1/Cookies");
  // This makes Opera usable by name but adds no entry to its profiles, as the expected list holds
  // only the flatpak path.
  h.file(".config/opera/Cookies");
  h.file(".config/vivaldi/Default/Cookies");
  h.file(".var/app/com.vivaldi.Vivaldi/config/vivaldi/Default/Network/Cookies");

  const std::string flat = h.at(".var/app/");
  const std::vector<Listed> want{
      {"firefox",
       true,
       {"ab12.default-release", h.at("profiles/ef56.work"),
        h.at(".mozilla/firefox/Profiles/gh78.nested"), "ij90.abs",
        h.at("snap/firefox/common/.mozilla/firefox/kl12.default"),
        flat + "org.mozilla.firefox/.mozilla/firefox/mn34.default"}},
      {"chromium",
       true,
       {"Default", "Profile 2", "Profile 10", h.at("snap/chromium/common/chromium/Default"),
        flat + "org.chromium.Chromium/config/chromium/Profile 1"}},
      {"chrome", false, {flat + "com.google.Chrome/config/google-chrome/Default"}},
      {"brave", false, {flat + "com.brave.Browser/config/BraveSoftware/Brave-Browser/Default"}},
      {"edge", true, {"Profile 1"}},
      {"opera", true, {flat + "com.opera.Opera/config/opera"}},
      {"vivaldi", true, {"Default", flat + "com.vivaldi.Vivaldi/config/vivaldi/Default"}},
  };
  // Compares browsers, flags, profiles and their order in one go, so a new place to search or a
  // changed order means updating the list above.
  EXPECT_EQ(listed(discoverBrowsers(h.home())), want);

  // Every profile listed is accepted back, by its value.
  for (const foundBrowser& b : discoverBrowsers(h.home())) {
    for (const browserProfile& p : b.Profiles) {
      const std::string profile = "browser:" + std::string(b.Name) + ":" + p.Value;
      EXPECT_EQ(checkBrowserCookieProfile(profile, h.home()), "") << profile;
    }
  }
}

// The steps share one home and build on each other: each relies on what earlier ones left or
// removed, so they cannot be reordered freely.
TEST(BrowserCookiesTest, DiscoveryFollowsTheConfigFolderAndStaysBounded) {
  FakeHome h;
  EXPECT_TRUE(discoverBrowsers(h.home()).empty());
  EXPECT_TRUE(discoverBrowsers({}).empty());

  // The Chromium family under another config folder; ~/.config is then not looked at.
  h.file("cfg/google-chrome/Default/Cookies");
  h.file(".config/chromium/Default/Cookies");
  EXPECT_EQ(listed(discoverBrowsers({h.path, h.at("cfg")})),
            (std::vector<Listed>{{"chrome", true, {"Default"}}}));
  // An empty config folder finds nothing, although .config/chromium exists in this home: discovery
  // does not fall back to ~/.config by itself.
  EXPECT_TRUE(discoverBrowsers({h.path, ""}).empty());

  // A folder that links to itself, and a profiles.ini that is a folder.
  fs::remove_all(h.at(".config"));
  // Recreated empty, so the chromium profile from the step before cannot turn up in the result
  // expected to be empty.
  fs::create_directories(h.at(".config"));
  // Resolving this link fails with a loop error. Discovery has to treat that as no profile rather
  // than throw.
  fs::create_directory_symlink(h.at(".config/vivaldi"), h.at(".config/vivaldi"));
  h.dir(".mozilla/firefox/profiles.ini");
  EXPECT_TRUE(discoverBrowsers(h.home()).empty());

  // Many profiles: the list stops at its cap.
  for (int i = 0; i < 70; ++i) {
    h.file(".config/BraveSoftware/Brave-Browser/Profile " + std::to_string(i) + "/Cookies");
  }
  const std::vector<foundBrowser> found = discoverBrowsers(h.home());
  // An ASSERT, because the next lines read found[0] and must not run on an empty list.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Profiles.size(), kMaxProfilesPerBrowser);
  // Profiles 0 to 63 are 64 entries, so the list is put in numeric order before it is cut and the
  // highest numbers, 64 to 69, are dropped.
  EXPECT_EQ(found[0].Profiles.back().Value, "Profile 63");

  // A home whose path holds a ':': its profiles by name are listed, its paths are not
  // (yt-dlp would read them otherwise).
  FakeHome odd;
  odd.file("a:b/.config/chromium/Default/Cookies");
  odd.file("a:b/snap/chromium/common/chromium/Default/Cookies");
  odd.file("a:b/.var/app/com.google.Chrome/config/google-chrome/Default/Cookies");
  // Chrome is missing altogether, not listed with no profiles: its only profile could be given
  // just by a path containing the colon.
  EXPECT_EQ(listed(discoverBrowsers({odd.at("a:b"), odd.at("a:b/.config")})),
            (std::vector<Listed>{{"chromium", true, {"Default"}}}));
}

// A line that is a JSON object is dropped whole, even when indented, since its headers may carry
// cookies. A warning about a cookie file entry keeps its reason but loses the quoted entry:
// "invalid length 3: '127.0.0.1...'" ends at "length 3". Either kind of quote may open the entry.
// Other lines and their line breaks stay as they are.
TEST(BrowserCookiesTest, CookieValuesLeaveYtdlpOutput) {
  const std::pair<std::string, std::string> cases[] = {
      {"ERROR: [generic] Unable to download webpage: HTTP Error 403: Forbidden",
       "ERROR: [generic] Unable to download webpage: HTTP Error 403: Forbidden"},
      {"{\"title\": \"x\", \"http_headers\": {\"Cookie\": \"sid=SECRET\"}}\nERROR: late\n",
       "ERROR: late\n"},
      {"  {\"formats\": [{\"http_headers\": {\"Cookie\": \"sid=SECRET\"}}]}", ""},
      {"WARNING: skipping cookie file entry due to invalid length 3: "
       "'127.0.0.1\\tFALSE\\tsid=SECRET\\n'\nERROR: no video\n",
       "WARNING: skipping cookie file entry due to invalid length 3\nERROR: no video\n"},
      {"WARNING: skipping cookie file entry due to invalid expires at x: \"a'b SECRET\"",
       "WARNING: skipping cookie file entry due to invalid expires at x"},
      {"ERROR: could not find firefox cookies database in /home/u/.mozilla/firefox",
       "ERROR: could not find firefox cookies database in /home/u/.mozilla/firefox"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(withoutCookieValues(text), want) << text;
}

// Both messages contain the word "cookies", so the missing database has to be recognised before
// the general cookies rule applies. The browser name and the quoting of the path make no
// difference.
TEST(BrowserCookiesTest, MissingBrowserDatabaseHasItsOwnMessage) {
  EXPECT_EQ(classifyYTDLPFailure("ERROR: could not find firefox cookies database in "
                                 "/home/u/.mozilla/firefox"),
            msg::kBrowserCookiesNotFound);
  EXPECT_EQ(classifyYTDLPFailure("ERROR: could not find chrome cookies database in \"/x\""),
            msg::kBrowserCookiesNotFound);
  // Every other mention of cookies stays with the cookies file.
  EXPECT_EQ(classifyYTDLPFailure("ERROR: this video needs cookies"), msg::kCookiesRequired);
}

}  // namespace
}  // namespace quorvel
