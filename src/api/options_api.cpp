/*
 * Answers two GET endpoints with the lists a client offers for choosing, and holds the translated
 * labels for one of them. The request language becomes a column index, which picks one label per
 * User-Agent profile from a constant table, and the resulting map is turned into a JSON object.
 * The other answer combines the browsers discovered with the height list and needs no language.
 * Neither handler uses the job registry it is passed.
 */
#include "api/options_api.h"

#include <array>

#include "api/messages.h"
#include "api/respond.h"
#include "media/browser_cookies.h"
#include "media/download_choices.h"
#include "media/ytdlp_args.h"

namespace quorvel::api {

namespace {
struct labelRow {
  std::string_view key;
  // Columns must stand in the order of supportedLanguages, because languageColumn returns a
  // position in that list and it is used here unchecked. Adding a language there needs a column in
  // every row here.
  std::array<std::string_view, 4> labels;  // en, pl, de, es
};

// Rows are joined to userAgentProfiles by key, not by position. A profile without a row is still
// listed, but with an empty label.
constexpr std::array<labelRow, 8> kLabels{{
    {"default", {"Default yt-dlp", "Domyślny yt-dlp", "Standard yt-dlp", "yt-dlp predeterminado"}},
    {"chrome_windows",
     {"Google Chrome on Windows", "Google Chrome na Windows", "Google Chrome unter Windows",
      "Google Chrome en Windows"}},
    {"edge_windows",
     {"Microsoft Edge on Windows", "Microsoft Edge na Windows", "Microsoft Edge unter Windows",
      "Microsoft Edge en Windows"}},
    {"firefox_windows",
     {"Mozilla Firefox on Windows", "Mozilla Firefox na Windows", "Mozilla Firefox unter Windows",
      "Mozilla Firefox en Windows"}},
    {"safari_mac", {"Safari on macOS", "Safari na macOS", "Safari auf macOS", "Safari en macOS"}},
    {"android_chrome",
     {"Chrome on Android", "Chrome na Android", "Chrome auf Android", "Chrome en Android"}},
    {"iphone_safari",
     {"Safari on iPhone", "Safari na iPhone", "Safari auf dem iPhone", "Safari en iPhone"}},
    {"custom",
     {"Custom User-Agent", "Wlasny User-Agent", "Eigener User-Agent", "User-Agent personalizado"}},
}};

// The comparison is exact, so a different case or a longer tag falls back to column 0 unless it is
// listed in that very form.
std::size_t languageColumn(std::string_view lang) {
  for (std::size_t i = 0; i < supportedLanguages.size(); ++i) {
    if (supportedLanguages[i] == lang) return i;
  }
  return 0;  // English
}
}  // namespace

nlohmann::json browsersJSON(const std::vector<foundBrowser>& found) {
  // Starting from an explicit array makes an empty result serialize as [] instead of null; the
  // same holds for "profiles" below.
  nlohmann::json out = nlohmann::json::array();
  for (const foundBrowser& b : found) {
    nlohmann::json entry;
    entry["default"] = b.Default;
    entry["label"] = b.Label;
    entry["name"] = b.Name;
    entry["profiles"] = nlohmann::json::array();
    for (const browserProfile& p : b.Profiles) entry["profiles"].push_back(p.Value);
    out.push_back(std::move(entry));
  }
  return out;
}

std::map<std::string, userAgentProfileOption> localizedUserAgentProfilesFor(std::string_view lang) {
  const std::size_t col = languageColumn(lang);
  std::map<std::string, userAgentProfileOption> out;
  for (const auto& p : userAgentProfiles) {
    userAgentProfileOption o;
    for (const auto& row : kLabels) {
      if (row.key == p.Key) o.Label = std::string(row.labels[col]);
    }
    o.Value = std::string(p.Text);
    // The map sorts by key, so the order of userAgentProfiles is lost, and emplace keeps the first
    // entry should a key occur twice.
    out.emplace(std::string(p.Key), std::move(o));
  }
  return out;
}

void handleOptions(JobRegistry&, net::Request& req, net::Response& res) {
  if (req.method != "GET") {
    methodNotAllowed(res);
    return;
  }
  const std::string lang = requestLanguage(req);
  nlohmann::json profiles = nlohmann::json::object();
  for (const auto& [key, p] : localizedUserAgentProfilesFor(lang)) {
    nlohmann::ordered_json entry;
    entry["label"] = p.Label;
    entry["value"] = p.Value;
    profiles[key] = entry;
  }
  nlohmann::json languages = nlohmann::json::array();
  for (auto l : supportedLanguages) languages.push_back(std::string(l));
  nlohmann::json answer{{"default_language", appLanguage()},
                        {"language", lang},
                        {"supported_languages", languages},
                        {"user_agent_profiles", profiles}};
  writeJSON(res, 200, answer);
}

void handleChoices(JobRegistry&, net::Request& req, net::Response& res) {
  if (req.method != "GET") {
    methodNotAllowed(res);
    return;
  }
  nlohmann::json answer{{"browsers", browsersJSON(discoverBrowsers(currentBrowserHome()))},
                        {"max_heights", maxHeights}};  // 0 first: no cap
  writeJSON(res, 200, answer);
}

}  // namespace quorvel::api
