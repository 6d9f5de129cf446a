// The answers of the documented endpoints, byte for byte: options, the download's answer
// and refusals, the probe with its yt-dlp run, settings with the file they write, and the
// downloaded files.
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "contract/contract.h"

namespace {

namespace fs = std::filesystem;
using contract::Args;
using contract::enc;
using contract::errorBody;
using contract::joined;
using contract::json;
using contract::quoted;
using contract::Stand;

// The tests send requests to an application run by a Stand and compare the answers with bodies
// spelled out as text, so key order, spacing and the closing newline count. The ContractAnswers
// tests share one Stand, where jobs and recorded runs pile up from test to test; they look up runs
// by address or compare with a state taken beforehand. The settings and files tests start a Stand
// of their own, because one moves the downloads folder and the other needs it empty at first.
// Small helpers build the expected bodies and argument lists, which keeps the case tables down to
// what differs.
const std::string kJSON = "application/json; charset=utf-8";

class ContractAnswers : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the application is started a single time and
  // its state carries over between the tests.
  static void SetUpTestSuite() { stand = new Stand; }
  static void TearDownTestSuite() {
    delete stand;
    stand = nullptr;
  }
  // A fatal failure here makes GoogleTest skip the test's body, so an application that did not
  // start is reported with its log instead of as a string of wrong answers.
  void SetUp() override { ASSERT_TRUE(stand->app().started()) << stand->app().log(); }

  // Owned by the suite: set in SetUpTestSuite, null before it and after TearDownTestSuite.
  static Stand* stand;
};
Stand* ContractAnswers::stand = nullptr;

// ---- options ----

// The options answer for the labels of the eight profiles, in the answer's order:
// android_chrome, chrome_windows, custom, default, edge_windows, firefox_windows,
// iphone_safari, safari_mac.
std::string optionsBody(const std::string& language, const std::vector<std::string>& labels) {
  // The position ties each profile to its label in the argument, so a profile added here needs a
  // label at the same index in every call. The two entries with an empty value are still listed in
  // the answer.
  const std::vector<std::pair<std::string, std::string>> profiles{
      {"android_chrome", contract::kAndroidChrome},
      {"chrome_windows", contract::kChromeWindows},
      {"custom", ""},
      {"default", ""},
      {"edge_windows", contract::kEdgeWindows},
      {"firefox_windows", contract::kFirefoxWindows},
      {"iphone_safari", contract::kIphoneSafari},
      {"safari_mac", contract::kSafariMac}};
  // Only the language and the labels vary between answers; the default language and the list of
  // supported ones stay the same in each.
  std::string body = R"({"default_language":"en","language":")" + language +
                     R"(","supported_languages":["en","pl","de","es"],"user_agent_profiles":{)";
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (i) body += ",";
    // at() throws when a caller passes fewer labels than there are profiles, which ends the test
    // instead of reading past the end.
    body += quoted(profiles[i].first) + R"(:{"label":)" + quoted(labels.at(i)) + R"(,"value":)" +
            quoted(profiles[i].second) + "}";
  }
  // The first brace closes the profiles, the second the whole object.
  return body + "}}\n";
}

TEST_F(ContractAnswers, Options) {
  const std::string english =
      optionsBody("en", {"Chrome on Android", "Google Chrome on Windows", "Custom User-Agent",
                         "Default yt-dlp", "Microsoft Edge on Windows",
                         "Mozilla Firefox on Windows", "Safari on iPhone", "Safari on macOS"});
  const std::string german = optionsBody(
      "de", {"Chrome auf Android", "Google Chrome unter Windows", "Eigener User-Agent",
             "Standard yt-dlp", "Microsoft Edge unter Windows", "Mozilla Firefox unter Windows",
             "Safari auf dem iPhone", "Safari auf macOS"});
  // Some Polish texts have accented letters and some do not. They are compared as bytes, so
  // evening out the spelling here changes what the test demands.
  const std::string polish =
      optionsBody("pl", {"Chrome na Android", "Google Chrome na Windows", "Wlasny User-Agent",
                         "Domyślny yt-dlp", "Microsoft Edge na Windows",
                         "Mozilla Firefox na Windows", "Safari na iPhone", "Safari na macOS"});
  // The cases settle which language wins. A supported X-App-Language beats the query: pl over
  // lang=de gives Polish. An unsupported one, fr, yields to the query, and with no query to
  // English. The header is trimmed and its case ignored, as " DE " shows.
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    // A reference to one of the three strings above, which outlive the table.
    const std::string& body;
  } const cases[] = {
      {"/api/options", {}, english},
      {"/api/options", {{"X-App-Language", " DE "}}, german},
      {"/api/options?lang=de", {}, german},
      {"/api/options?lang=de", {{"X-App-Language", "fr"}}, german},
      {"/api/options?lang=de", {{"X-App-Language", "pl"}}, polish},
      {"/api/options", {{"X-App-Language", "fr"}}, english},
      {"/api/options?lang=en-US", {}, english},
  };
  for (const Case& c : cases) {
    auto r = stand->get(c.target, c.headers);
    SCOPED_TRACE(c.target + " " + json(c.headers).dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), kJSON);
    EXPECT_EQ(r.body, c.body);
  }
}

// ---- download ----

TEST_F(ContractAnswers, DownloadRefusals) {
  Stand& s = *stand;
  // Some cases hold two mistakes to fix the order of the checks: a missing address is reported
  // before a bad compression, and a bad compression before a bad bitrate. The bitrate is checked
  // in mp4 mode too. A value of the wrong JSON type refuses the whole form before any of these.
  struct Case {
    std::string body;
    std::string target;  // with the language, when it comes by the query
    std::map<std::string, std::string> headers;
    std::string error;
  } const cases[] = {
      {"", "/api/download", {}, "Invalid form data."},
      {"[]", "/api/download", {{"X-App-Language", "de"}}, "Ungueltige Formulardaten."},
      {R"({"url":5})", "/api/download", {}, "Invalid form data."},
      {R"({"url":"http://127.0.0.1:9/ok/x","normalize_audio":"yes"})",
       "/api/download",
       {},
       "Invalid form data."},
      {R"({"url":"  "})", "/api/download?lang=pl", {}, "Podaj adres URL."},
      {R"({"compression":"ultra"})",
       "/api/download",
       {{"X-App-Language", "es"}},
       "Introduce una URL."},
      {R"({"url":"http://127.0.0.1:9/ok/x","compression":"ultra","mp3_bitrate":"64k"})",
       "/api/download",
       {{"X-App-Language", "es"}},
       "Nivel de compresion no valido."},
      {R"({"url":"http://127.0.0.1:9/ok/x","mode":"mp4","mp3_bitrate":"64k"})",
       "/api/download",
       {{"X-App-Language", "pl"}},
       "Nieprawidłowa jakość MP3."},
      {R"({"url":"http://127.0.0.1:9/ok/x","mode":"video"})",
       "/api/download?lang=de",
       {},
       "Ungueltiger Download-Modus."},
      {R"({"url":"http://127.0.0.1:9/ok/x","cookie_profile":"chrome"})",
       "/api/download",
       {},
       "Invalid cookies profile."},
      {R"({"url":"http://127.0.0.1:9/ok/x","user_agent_profile":"Chrome_Windows"})",
       "/api/download",
       {{"X-App-Language", "pl"}},
       "Nieprawidlowy profil User-Agent."},
  };
  // The shared Stand may already hold jobs of other tests, so the list is compared with this copy
  // and not with an empty one.
  const std::string jobsBefore = s.get("/api/jobs").body;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = s.post(c.target, c.body, c.headers);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("content-type"), kJSON);
    EXPECT_EQ(r.body, errorBody(c.error));
  }
  // The path exists but takes no GET. This refusal is a plain line of text, not a JSON error.
  auto r = s.get("/api/download");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method not allowed\n");
  // Nothing was made: no job, no working folder, no run.
  EXPECT_EQ(s.get("/api/jobs").body, jobsBefore);
  // The refused cases with an address all use this one, and no accepted download in this suite
  // does, so a single recorded run would mean that a refusal came too late.
  EXPECT_TRUE(s.runsFor("yt-dlp", "http://127.0.0.1:9/ok/x").empty());
  // The folder must be wholly empty, so a working folder left by another test on the shared Stand
  // is reported here as well.
  for (const auto& e : fs::directory_iterator(s.downloadDir() + "/.tmp")) {
    ADD_FAILURE() << "left in .tmp: " << e.path();
  }
}

TEST_F(ContractAnswers, DownloadAnswer) {
  Stand& s = *stand;
  // The spaces around the address and the unknown key must both be accepted.
  auto r = s.post("/api/download", R"({"url":" http://127.0.0.1:9/ok/answered ","extra":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), kJSON);
  std::smatch m;
  // regex_match has to cover the whole body, so nothing may stand before or after the object
  // except the one newline. The id is exactly ten digits, kept as text in quotes.
  ASSERT_TRUE(std::regex_match(r.body, m, std::regex(R"re(\{"job_id":"(\d{10})"\}\n)re")))
      << r.body;
  // The job lists the address without its outer spaces. Waiting for the end also keeps this job
  // from still running during a later test.
  EXPECT_EQ(json::parse(s.waitFinished(m[1]))["url"], "http://127.0.0.1:9/ok/answered");
}

// ---- probe ----

Args probeHead() {
  // The part shared by all probe runs. A case's own arguments, then "--" and the address, follow
  // it, and the order counts because whole lists are compared.
  return {"-j",
          "--skip-download",
          "--no-playlist",
          "--print",
          "probe:title:%(title)s",
          "--print",
          "probe:extractor_key:%(extractor_key)s",
          "--print",
          "probe:extractor:%(extractor)s"};
}

// Both keys are present even when a value is empty: an extractor without a title gives "title":""
// and not a missing key.
std::string probeBody(const std::string& title, const std::string& extractor) {
  return "{\"title\":" + quoted(title) + ",\"extractor\":" + quoted(extractor) + "}\n";
}

TEST_F(ContractAnswers, Probe) {
  Stand& s = *stand;
  // Only the path is compared; this test does not write the file.
  const std::string cookies = s.downloadDir() + "/cookies/default.txt";
  const std::string changed =
      "This site's yt-dlp extractor appears to have changed upstream. Update yt-dlp (run: yt-dlp "
      "-U); if it still fails, the site is currently broken in yt-dlp.";
  struct Case {
    std::string url;    // as sent
    std::string query;  // the other parameters
    int status;
    std::string body;
    // One entry stands for one run, in order. {{}} is a single run with nothing added, while
    // {{"--user-agent", x}, {}} is a first run with the User-Agent and a second without it.
    std::vector<Args> runs;  // the tail of each yt-dlp run, between the head and "--"
  } const cases[] = {
      // The address reaches yt-dlp trimmed.
      {"  http://127.0.0.1:9/plain/Clip One \t", "", 200, probeBody("Clip One", "Generic"), {{}}},
      {"http://127.0.0.1:9/plain/p-none",
       "&cookie_profile=none&user_agent_profile=default&user_agent=Ignored",
       200,
       probeBody("p-none", "Generic"),
       {{}}},
      {"http://127.0.0.1:9/plain/p-cookies",
       "&cookie_profile=%20DEFAULT%20&user_agent_profile=safari_mac&user_agent=Mine",
       200,
       probeBody("p-cookies", "Generic"),
       {{"--cookies", cookies, "--user-agent", contract::kSafariMac}}},
      {"http://127.0.0.1:9/plain/p-custom",
       "&user_agent_profile=custom&user_agent=" + enc("  My Agent/1.0  "),
       200,
       probeBody("p-custom", "Generic"),
       {{"--user-agent", "My Agent/1.0"}}},
      {"http://127.0.0.1:9/probe-na-json/x", "", 200, probeBody("From JSON", "Generic"), {{}}},
      {"http://127.0.0.1:9/probe-extractor-only/x", "", 200, probeBody("", "generic"), {{}}},
      {"http://127.0.0.1:9/probe-nothing/x",
       "",
       400,
       errorBody("could not parse yt-dlp metadata: empty probe response"),
       {{}}},
      // A broken extractor: once more without the User-Agent, when there was one.
      {"http://127.0.0.1:9/probe-extractor-changed/x",
       "&user_agent_profile=chrome_windows",
       200,
       probeBody("Second try", "Generic"),
       {{"--user-agent", contract::kChromeWindows}, {}}},
      {"http://127.0.0.1:9/probe-broken/x", "", 400, errorBody(changed), {{}}},
      {"http://127.0.0.1:9/probe-broken/y",
       "&user_agent_profile=android_chrome&lang=de",
       400,
       errorBody("Der yt-dlp-Extractor fuer diese Seite scheint sich serverseitig geaendert zu "
                 "haben. Aktualisiere yt-dlp (Befehl: yt-dlp -U); wenn es weiter fehlschlaegt, "
                 "ist die Seite derzeit in yt-dlp defekt."),
       {{"--user-agent", contract::kAndroidChrome}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + c.query);
    // The address is encoded here, but the other parameters are appended as they stand, so a case
    // must encode its own special characters.
    auto r = s.get("/api/probe?url=" + enc(c.url) + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), kJSON);
    EXPECT_EQ(r.body, c.body);
    // For the "Clip One" case the address starts at 2 and its last letter is at 34, so the length
    // is 34 + 1 - 2 = 33. The space inside the name stays. A blank address would break this, so
    // those cases belong to ProbeRefusals.
    const std::size_t from = c.url.find_first_not_of(" \t");
    const std::string trimmed = c.url.substr(from, c.url.find_last_not_of(" \t") + 1 - from);
    // Each case has an address of its own, so the runs found by it cannot come from another case.
    const auto runs = s.runsFor("yt-dlp", trimmed);
    // Must be fatal: the loop below indexes c.runs by the number of recorded runs.
    ASSERT_EQ(runs.size(), c.runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const Args want = joined({probeHead(), c.runs[i], {"--", trimmed}});
      EXPECT_EQ(runs[i], want);
    }
  }
}

TEST_F(ContractAnswers, ProbeRefusals) {
  Stand& s = *stand;
  // The queries are already encoded. %20%09 is a space and a tab, which count as no address at
  // all.
  struct Case {
    std::string query;
    std::map<std::string, std::string> headers;
    std::string error;
  } const cases[] = {
      {"", {}, "Enter a URL."},
      {"url=%20%09", {}, "Enter a URL."},
      {"url=&lang=es", {}, "Introduce una URL."},
      {"url=http%3A%2F%2F127.0.0.1%3A9%2Fplain%2Fr1&cookie_profile=chrome",
       {{"X-App-Language", "de"}},
       "Ungueltiges Cookie-Profil."},
      {"url=http%3A%2F%2F127.0.0.1%3A9%2Fplain%2Fr2&user_agent_profile=Chrome_Windows",
       {},
       "Invalid User-Agent profile."},
      // The cookies profile is looked at first.
      {"url=http%3A%2F%2F127.0.0.1%3A9%2Fplain%2Fr3&cookie_profile=x&user_agent_profile=x",
       {{"X-App-Language", "pl"}},
       "Nieprawidlowy profil cookies."},
  };
  // Runs of other tests stay recorded on the shared Stand, so only the growth of this count
  // matters.
  const std::size_t before = s.runs("yt-dlp").size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = s.get("/api/probe?" + c.query, c.headers);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody(c.error));
  }
  // The address is a good one, which leaves the method as the only reason to refuse.
  auto r = s.app().request("POST", "/api/probe?url=http%3A%2F%2F127.0.0.1%3A9%2Fplain%2Fr4");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method not allowed\n");
  // Checked once at the end, it covers the POST and every case above.
  EXPECT_EQ(s.runs("yt-dlp").size(), before);
}

// ---- settings ----

TEST(ContractSettings, ShowMoveAndStore) {
  // With a single slot the second download has to wait behind the first, which the check of the
  // move during downloads relies on.
  Stand s(contract::Env{{"MAX_CONCURRENT_JOBS", "1"}});
  ASSERT_TRUE(s.app().started()) << s.app().log();
  const std::string home = s.app().home();
  const std::string settingsFile = home + "/.cache/Quorvel/settings.json";

  auto r = s.get("/api/settings");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), kJSON);
  EXPECT_EQ(r.body, "{\"download_dir\":" + quoted(s.downloadDir()) + "}\n");

  // A plain file where a parent folder would be needed, so creating plain-file/sub must fail.
  qtest::writeFile(home + "/plain-file", "");
  // Bodies that do not parse or hold the wrong type are invalid, while an empty object, null,
  // blanks and "." count as a folder not given.
  struct Refusal {
    std::string body;
    int status;
    std::string error;  // the whole text, or its beginning when it ends with a system's text
  } const refusals[] = {
      {"{", 400, "invalid request body"},
      {"", 400, "invalid request body"},
      {R"({"download_dir":5})", 400, "invalid request body"},
      {R"({"download_dir":""})", 400, "download_dir is required"},
      {R"({"download_dir":"   "})", 400, "download_dir is required"},
      {R"({"download_dir":"."})", 400, "download_dir is required"},
      {"{}", 400, "download_dir is required"},
      {"null", 400, "download_dir is required"},
      {R"({"download_dir":)" + quoted(home + "/plain-file/sub") + "}", 400,
       "Cannot create directory: "},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.body);
    r = s.post("/api/settings", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), kJSON);
    // A trailing ": " marks an error that goes on with the system's own text, which differs
    // between platforms, so only its beginning is compared.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.body.starts_with("{\"error\":\"" + c.error)) << r.body;
      // The opening {"error":" takes 10 characters and the closing quote, brace and newline 3. A
      // size above the known text plus 14 therefore leaves at least two characters for the
      // system's text.
      EXPECT_GT(r.body.size(), c.error.size() + 14) << r.body;
    } else {
      EXPECT_EQ(r.body, errorBody(c.error));
    }
  }
  for (const char* method : {"PUT", "DELETE"}) {
    r = s.app().request(method, "/api/settings");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "Method not allowed\n") << method;
  }
  // Neither starting nor a refused change may write the file; it appears only with the first
  // accepted one.
  EXPECT_FALSE(fs::exists(settingsFile));
  EXPECT_EQ(s.get("/api/settings").body, "{\"download_dir\":" + quoted(s.downloadDir()) + "}\n");

  // Two downloads in progress (one running, one waiting for the slot): refused.
  const std::string running = s.download({{"url", "http://127.0.0.1:9/hang/set-a"}});
  const std::string waiting = s.download({{"url", "http://127.0.0.1:9/ok/set-b"}});
  // Makes sure that the first job holds the slot before the move is tried. It hangs until
  // cancelled, so the second cannot finish early and the count in the refusal stays at 2.
  s.waitStatus(running, "downloading");
  const std::string moved = home + "/Moved Here";
  r = s.post("/api/settings", R"({"download_dir":)" + quoted(moved) + "}");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, errorBody("Cannot change folder while 2 download(s) are in progress. Wait for "
                              "them to finish."));
  // Cancelling frees the slot, which lets the waiting job run. Both must have ended before the
  // next move, or it would be refused again.
  s.post("/api/jobs/" + running + "/cancel", "");
  s.waitFinished(running);
  s.waitFinished(waiting);

  // Trimmed and cleaned; answered, stored in the file's own layout, and used from now on.
  r = s.post("/api/settings",
             R"({"download_dir":)" + quoted("  " + home + "/x/..//Moved Here/./  ") + "}");
  EXPECT_EQ(r.status, 200);
  // The blanks at both ends are dropped, x/.. cancels out although x was never made, and the
  // doubled slash and /. vanish, leaving home/Moved Here.
  EXPECT_EQ(r.body, "{\"download_dir\":" + quoted(moved) + "}\n");
  EXPECT_EQ(s.get("/api/settings").body, "{\"download_dir\":" + quoted(moved) + "}\n");
  // Unlike the answer, the file is indented by two spaces and has no newline at its end.
  EXPECT_EQ(qtest::readFile(settingsFile), "{\n  \"download_dir\": " + quoted(moved) + "\n}");
  // The test makes neither folder; they have to exist once the move is answered.
  EXPECT_TRUE(fs::is_directory(moved + "/.tmp"));
  EXPECT_TRUE(fs::is_directory(moved + "/cookies"));
  // The cookies folder moved with it.
  const std::string url = "http://127.0.0.1:9/plain/after-move";
  r = s.get("/api/probe?url=" + enc(url) + "&cookie_profile=default");
  EXPECT_EQ(r.body, probeBody("after-move", "Generic"));
  const auto runs = s.runsFor("yt-dlp", url);
  // Fatal, because the first run is read just below.
  ASSERT_EQ(runs.size(), 1u);
  const Args want = joined({probeHead(), {"--cookies", moved + "/cookies/default.txt", "--", url}});
  EXPECT_EQ(runs[0], want);
}

// ---- downloaded files ----

// Sets a file's modification time to a local time.
void touchAt(const std::string& path, int year, int month, int day, int hour, int minute,
             int second) {
  // Zeroed first, so that the fields not set below hold no stray values.
  std::tm tm{};
  // tm counts years from 1900 and months from 0: May 2024 becomes 124 and 4.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime work out whether summer time applies on that date. A fixed 0 would shift summer
  // times by an hour in zones that have it.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  const utimbuf times{t, t};
  // A failed ASSERT leaves only this helper, not the calling test, and it compiles only because
  // the function returns void.
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// One level deep, with folders and dot names included. A set makes the comparison independent of
// the order in which the system lists entries.
std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(ContractFiles, ListAndDelete) {
  Stand s;
  ASSERT_TRUE(s.app().started()) << s.app().log();
  const std::string dl = s.downloadDir();

  auto r = s.get("/api/files");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), kJSON);
  EXPECT_EQ(r.body, "{\"files\":[]}\n");

  // The name is relative to the downloads folder and may include subfolders; the rest is the size
  // in bytes and the local time of modification.
  struct File {
    std::string name;
    std::size_t size;
    int y, mo, d, h, mi, sec;
  } const files[] = {
      {"small.mp3", 10'000, 2024, 5, 1, 9, 5, 6},
      {".DS_Store", 0, 2023, 12, 31, 0, 0, 0},
      {"clip one.mp4", 1'572'864, 2024, 5, 1, 9, 5, 7},
      {"tiny.bin", 5'000, 2024, 4, 30, 23, 59, 59},
      {".gitkeep", 0, 2025, 1, 1, 0, 0, 0},
      {"old/inner.mp4", 10, 2025, 1, 1, 0, 0, 0},
      {"cookies/default.txt", 10, 2025, 1, 1, 0, 0, 0},
      {".tmp/0123456789/part.mp4", 10, 2025, 1, 1, 0, 0, 0},
  };
  for (const File& f : files) {
    qtest::writeFile(dl + "/" + f.name, std::string(f.size, 'x'));
    // Has to follow the write, which would otherwise set the time to now.
    touchAt(dl + "/" + f.name, f.y, f.mo, f.d, f.h, f.mi, f.sec);
  }
  r = s.get("/api/files");
  EXPECT_EQ(r.status, 200);
  // Newest first, not by name: one second puts the clip ahead of small.mp3. Sizes are in units of
  // 1,048,576 bytes with two decimals: 1,572,864 gives 1.5, 10,000 gives 0.01 and 5,000 rounds
  // down to 0. The .gitkeep is left out although it is newer than all of these, while .DS_Store is
  // listed.
  EXPECT_EQ(r.body,
            R"({"files":[{"name":"clip one.mp4","size_mb":1.5,"modified":"2024-05-01 09:05:07"},)"
            R"({"name":"small.mp3","size_mb":0.01,"modified":"2024-05-01 09:05:06"},)"
            R"({"name":"tiny.bin","size_mb":0,"modified":"2024-04-30 23:59:59"},)"
            R"({"name":".DS_Store","size_mb":0,"modified":"2023-12-31 00:00:00"}]})"
            "\n");
  r = s.app().request("PUT", "/api/files");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method not allowed\n");

  // A finished job: its file goes, and so does the job.
  const std::string id = s.download({{"url", "http://127.0.0.1:9/ok/Finished"}});
  s.waitFinished(id);
  // Without the file in place, the checks after the deletion would prove nothing.
  ASSERT_TRUE(fs::exists(dl + "/Finished.mp4"));

  r = s.app().request("DELETE", "/api/files");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), kJSON);
  // The four listed files and Finished.mp4; .gitkeep is neither counted nor removed.
  EXPECT_EQ(r.body, "{\"deleted\":5}\n");
  // Folders are the user's: the list never shows them, and clearing the files leaves
  // them whole.
  EXPECT_EQ(entriesOf(dl), (std::set<std::string>{".gitkeep", ".tmp", "cookies", "old"}));
  EXPECT_EQ(qtest::readFile(dl + "/old/inner.mp4"), std::string(10, 'x'));
  // The .tmp folder itself stays, but the working folder put into it above is gone, unlike the
  // contents of old and cookies.
  EXPECT_TRUE(entriesOf(dl + "/.tmp").empty());
  EXPECT_EQ(qtest::readFile(dl + "/cookies/default.txt"), std::string(10, 'x'));
  EXPECT_EQ(s.get("/api/files").body, "{\"files\":[]}\n");
  // Empty, not merely shorter: the finished job was the only one on this Stand.
  EXPECT_EQ(s.get("/api/jobs").body, "{\"jobs\":[]}\n");
}

}  // namespace
