/*
 * Checks the User-Agent profiles offered for each language. The same eight keys must come back
 * whatever the language, with labels that are translated and, for the profiles checked, values
 * that stay the same. An unsupported or empty language gives the English labels.
 */
#include "api/options_api.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "api/messages.h"
#include "download_requests.h"
#include "fake_tools.h"

namespace quorvel {
namespace {

TEST(UserAgentOptionsTest, LabelsPerLanguage) {
  // Compared as a set, so the order in which profiles are returned is left open. A profile added
  // to the code needs its key here.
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
    for (const auto& [key, p] : profiles) {
      got.insert(key);
      EXPECT_FALSE(p.Label.empty()) << c.lang << " " << key;
    }
    // Checked ahead of the lookups by key, so a missing profile shows up by its name.
    EXPECT_EQ(got, keys) << c.lang;
    EXPECT_EQ(profiles["default"].Label, c.defaultLabel) << c.lang;
    EXPECT_EQ(profiles["iphone_safari"].Label, c.iphoneLabel) << c.lang;
    EXPECT_EQ(profiles["custom"].Label, c.customLabel) << c.lang;
    // Both values are empty, unlike that of "android_chrome": neither profile carries a fixed
    // User-Agent text of its own.
    EXPECT_EQ(profiles["default"].Value, "");
    EXPECT_EQ(profiles["custom"].Value, "");
    EXPECT_EQ(profiles["android_chrome"].Value,
              "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/136.0.0.0 Mobile Safari/537.36");
  }
}

}  // namespace
}  // namespace quorvel
