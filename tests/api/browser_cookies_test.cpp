// Cookies from the user's browsers: the browsers "/api/choices" finds in the home
// folder, and the cookie profiles "browser:NAME[:PROFILE]" of downloads and probes
// (see jobs_fixture.h).
#include "api/jobs_fixture.h"

namespace {

class BrowserCookies : public Jobs {
 protected:
  // A profile folder holding a cookie database, below the application's home.
  void profile(const std::string& rel, const std::string& db) const {
    // Only the folder, the file's name and its presence matter, as the text written is no real
    // database.
    fs::create_directories(app->home() + "/" + rel);
    qtest::writeFile(app->home() + "/" + rel + "/" + db, "not opened");
  }

  // Whether one run names the page and carries exactly this cookies argument.
  bool ranWithCookies(const std::string& url, const std::string& quotedArg) const {
    for (const std::string& line : ytdlpRuns(url)) {
      // The spaces around the argument make the match exact: "firefox" does not match a run that
      // was given "firefox:/some/path". A run that also carries a --cookies file does not count.
      if (line.find(" --cookies-from-browser " + quotedArg + " ") != std::string::npos &&
          line.find(" --cookies ") == std::string::npos)
        return true;
    }
    return false;
  }
};

TEST_F(BrowserCookies, OptionsListTheBrowsersAndRequestsUseThem) {
  start();
  // With no browser in the home folder the member is an empty array, not null or absent.
  EXPECT_EQ(nlohmann::json::parse(app->request("GET", "/api/choices").body)["browsers"],
            nlohmann::json::array());

  const std::string snap = app->home() + "/snap/firefox/common/.mozilla/firefox";
  qtest::writeFile(app->home() + "/.mozilla/firefox/profiles.ini",
                   "[Profile0]\nName=default-release\nIsRelative=1\nPath=ab12.default-release\n");
  profile(".mozilla/firefox/ab12.default-release", "cookies.sqlite");
  fs::create_directories(snap);
  qtest::writeFile(snap + "/profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=s1.x\n");
  // This second Firefox folder lies outside ~/.mozilla/firefox, so its profile is expected under
  // its full path, while the first goes by its folder name alone.
  profile("snap/firefox/common/.mozilla/firefox/s1.x", "cookies.sqlite");
  // The space in "Profile 1" is there for the quoting and URL encoding checked below. The database
  // sits one level deeper, in Network, yet the list names the profile folder.
  profile(".config/chromium/Profile 1/Network", "Cookies");

  auto options = app->request("GET", "/api/choices?lang=de");
  ASSERT_EQ(options.status, 200);
  // Comparing parsed JSON ignores the order of members, so the raw text is checked too.
  EXPECT_TRUE(options.body.starts_with(
      R"({"browsers":[{"default":true,"label":"Firefox","name":"firefox","profiles":[)"))
      << options.body;
  EXPECT_EQ(json::parse(options.body)["browsers"],
            json::parse(R"([{"default":true,"label":"Firefox","name":"firefox",)"
                        R"("profiles":["ab12.default-release",")" +
                        snap +
                        R"(/s1.x"]},)"
                        R"({"default":true,"label":"Chromium","name":"chromium",)"
                        R"("profiles":["Profile 1"]}])"));

  // Downloads: the normalised profile on the job, one argument for yt-dlp.
  struct Case {
    std::string sent, kept, quotedArg;
  } const cases[] = {
      {" Browser:FIREFOX ", "browser:firefox", "firefox"},
      {"browser:Firefox:" + snap + "/s1.x", "browser:firefox:" + snap + "/s1.x",
       "firefox:" + snap + "/s1.x"},
      {"BROWSER:chromium:Profile 1", "browser:chromium:Profile 1", "chromium:Profile\\ 1"},
  };
  for (const Case& c : cases) {
    // A URL of its own for each case keeps the runs of the other cases out of the search.
    const std::string url = fakeURL("ok", unique("Cookies"));
    const std::string id = post({{"url", url}, {"cookie_profile", c.sent}});
    const json done = waitStatus(id, "done");
    EXPECT_EQ(done["cookie_profile"], c.kept);
    // The job's card names the cookies among its choices.
    EXPECT_EQ(jobDetails()[id]["choices"], json({{"cookie_profile", c.kept}})) << c.sent;
    EXPECT_TRUE(ranWithCookies(url, c.quotedArg)) << c.sent << "\n" << qtest::readFile(logPath());
  }

  // The probe takes the same profiles.
  const std::string probed = fakeURL("plain", unique("Probe"));
  auto probe = app->request(
      "GET", "/api/probe?url=" + probed + "&cookie_profile=browser%3Achromium%3AProfile%201");
  EXPECT_EQ(probe.status, 200) << probe.body;
  EXPECT_TRUE(ranWithCookies(probed, "chromium:Profile\\ 1")) << qtest::readFile(logPath());

  // Refusals, with their own texts, start nothing.
  struct Refusal {
    // In order: a browser that is not supported, a malformed profile, a folder that exists but is
    // no profile, a Firefox profile asked of Chromium, and a value without the "browser:" prefix.
    std::string profile, lang;
    std::string_view key;
  } const refusals[] = {
      {"browser:safari", "pl", quorvel::msg::kInvalidCookieBrowser},
      {"browser:firefox:a::b", "de", quorvel::msg::kInvalidCookieBrowserProfile},
      {"browser:firefox:" + app->home(), "es", quorvel::msg::kUnknownCookieBrowserProfile},
      {"browser:chromium:" + snap + "/s1.x", "en", quorvel::msg::kUnknownCookieBrowserProfile},
      {"chrome", "en", quorvel::msg::kInvalidCookieProfile},
  };
  const std::size_t jobsBefore = jobs().size();
  for (const Refusal& r : refusals) {
    const std::string url = fakeURL("ok", unique("Refused"));
    auto res = app->request("POST", "/api/download", {{"X-App-Language", r.lang}},
                            json{{"url", url}, {"cookie_profile", r.profile}}.dump());
    EXPECT_EQ(res.status, 400) << r.profile;
    EXPECT_EQ(res.body, errorBody(r.lang, r.key)) << r.profile;
    std::string query = "/api/probe?lang=" + r.lang + "&url=" + url + "&cookie_profile=";
    // Every byte is escaped, so ':' becomes "%3A". The unsigned type matters: a negative char
    // would be widened to a long hex number and cut off by the four-byte buffer.
    for (unsigned char ch : r.profile) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", ch);
      query += hex;
    }
    auto pr = app->request("GET", query);
    EXPECT_EQ(pr.status, 400) << r.profile;
    EXPECT_EQ(pr.body, errorBody(r.lang, r.key)) << r.profile;
    // The URL is new for each refusal, so an empty result shows that neither the download nor the
    // probe got as far as running yt-dlp.
    EXPECT_TRUE(ytdlpRuns(url).empty()) << r.profile;
  }
  EXPECT_EQ(jobs().size(), jobsBefore);
}

}  // namespace
