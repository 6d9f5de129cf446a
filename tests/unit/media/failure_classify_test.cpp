/*
 * Checks how the error output of yt-dlp is turned into a message for the user. The text is
 * lower-cased and tried against an ordered set of rules; the first match gives a catalogue key,
 * shown in the requested language, and text without a match is handed back untouched. The
 * application's own folder paths are taken out before matching, so a folder name cannot trigger a
 * rule. The same kind of matching decides whether a failure is one that a newer yt-dlp may cure.
 */
#include "media/failure_classify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/failure_text.h"
#include "api/messages.h"

namespace quorvel::api {
namespace {

// Several cases contain the words of two rules, which makes the order part of the contract. A bot
// check usually recommends --cookies, so it must be tested before the cookies rule, or users would
// be told to supply cookies when they are in fact blocked. The KeyError rule is tied to the title
// field: the same error for 'uploader' matches nothing.
TEST(ClassifyTest, EachRuleAndItsOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view key;
  } cases[] = {
      {"no impersonate target",
       "ERROR: [generic] x: No impersonate target is available for this site",
       kImpersonationMissing},
      {"attempting impersonation", "WARNING: Attempting Impersonation of chrome\nERROR: blocked",
       kImpersonationMissing},
      {"impersonation wins over cookies",
       "Attempting impersonation failed; pass --cookies to continue", kImpersonationMissing},
      {"KeyError in mixed case", "ERROR: An extractor error: KEYERROR('Title')",
       kSiteExtractorChanged},
      {"KeyError with double quotes", "Traceback...\nkeyerror(\"title\")\n", kSiteExtractorChanged},
      {"KeyError of another field", "KeyError('uploader')", {}},
      {"HTTP 429", "ERROR: unable to download webpage: HTTP Error 429: Too Many Requests",
       kYTBlocked},
      {"429 in capitals", "TOO MANY REQUESTS", kYTBlocked},
      {"bot check, ASCII apostrophe", "ERROR: [youtube] x: Sign in to confirm you're not a bot",
       kYTBlocked},
      {"bot check, typographic apostrophe",
       "ERROR: [youtube] x: Sign in to confirm you\u2019re not a bot", kYTBlocked},
      {"bot check beats its cookies advice",
       "Sign in to confirm you're not a bot. Use --cookies-from-browser or --cookies", kYTBlocked},
      {"any mention of cookies", "ERROR: this video needs COOKIES", kCookiesRequired},
      {"cookies beats the JS runtime",
       "No supported JavaScript runtime could be found; cookies may help", kCookiesRequired},
      {"JS runtime, capitalised", "WARNING: No Supported JavaScript Runtime could be found",
       kJSRuntimeMissing},
      // Letters outside ASCII that lower-case to ASCII letters (Kelvin sign K).
      {"Kelvin sign", "\u212AEYERROR('title')", kSiteExtractorChanged},
      {"another apostrophe does not count", "Sign in to confirm you\u02bcre not a bot", {}},
      {"no rule", "ERROR: Unsupported URL: https://example.com/", {}},
  };
  for (const Case& c : cases) {
    for (std::string_view lang : {"en", "pl"}) {
      // An empty key stands for no rule, in which case the original text is expected in either
      // language.
      const std::string want = c.key.empty() ? c.text : msgFor(lang, c.key);
      EXPECT_EQ(humanizeYTDLPErrorFor(lang, c.text), want) << c.name << " / " << lang;
    }
  }
}

// The result has to equal the catalogue entry exactly, with nothing added around it, so that it
// can be recognised later by comparing it with the same entry in the same language.
TEST(ClassifyTest, CatalogueTextComesBackExactlyForTheRetryComparison) {
  const std::string got = humanizeYTDLPErrorFor("pl", "ERROR: KeyError('title')");
  EXPECT_EQ(got, msgFor("pl", kSiteExtractorChanged));
  EXPECT_NE(got, msgFor("en", kSiteExtractorChanged));
  // An unsupported language falls back to English, as msgFor does.
  EXPECT_EQ(humanizeYTDLPErrorFor("fr", "too many requests"), msgFor("en", kYTBlocked));
}

// Lower-casing serves the matching only and must not leak into the result: capitals, line endings,
// outer blanks and invalid bytes all survive. The last text gives its length, 10 + 2 + 6 = 18
// bytes, because it is not valid UTF-8 and is meant as raw bytes.
TEST(ClassifyTest, UnrecognisedTextIsReturnedByteForByte) {
  const std::string texts[] = {
      "",
      "  \tERROR: [generic] Unable to download\r\n  Ünïcödé STAYS AS IT IS\n\nline 3  \n",
      std::string("bad utf-8 \xff\xfe kept\n", 18),
  };
  for (const std::string& t : texts) EXPECT_EQ(humanizeYTDLPErrorFor("de", t), t);
}

// The application's folders may be named anything; only what yt-dlp says of the site
// decides a rule.
TEST(ClassifyTest, AppFolderPathsDecideNothing) {
  // The names are chosen to contain the words of real rules, "cookies" and "Too Many Requests".
  // The second folder lies inside the first, as a temporary folder would.
  const std::vector<std::string> folders{"/home/u/mycookies-dl", "/home/u/mycookies-dl/.tmp",
                                         "/srv/403-private/Too Many Requests"};
  struct Case {
    const char* name;
    std::string text;
    std::string_view key;  // empty: the text comes back unchanged
  } const cases[] = {
      {"rename in the temporary folder",
       "ERROR: Unable to rename file: [Errno 2] No such file or directory: "
       "'/home/u/mycookies-dl/.tmp/1234567890/Clip.f137.mp4.part' -> "
       "'/home/u/mycookies-dl/.tmp/1234567890/Clip.f137.mp4'",
       {}},
      {"cookies file in a folder named like a block",
       "ERROR: [Errno 13] Permission denied: '/srv/403-private/Too Many Requests/default.txt'",
       {}},
      // What yt-dlp says still counts, paths or not.
      {"bot check naming the folder",
       "ERROR: [youtube] x: Sign in to confirm you're not a bot. Use --cookies-from-browser "
       "(output '/home/u/mycookies-dl/.tmp/1/x')",
       kYTBlocked},
      {"bad cookies file",
       "ERROR: '/srv/403-private/Too Many Requests/default.txt' does not look "
       "like a Netscape format cookies file",
       kCookiesRequired},
      {"broken extractor", "ERROR: [generic] KeyError('title') in /home/u/mycookies-dl",
       kSiteExtractorChanged},
  };
  for (const Case& c : cases) {
    // The expected text still includes the folders. They are removed only from the copy that is
    // matched, so the user sees the full path in the message.
    const std::string want = c.key.empty() ? c.text : msgFor("de", c.key);
    EXPECT_EQ(humanizeYTDLPErrorFor("de", c.text, folders), want) << c.name;
  }
  // Without the folders, the same folder names did decide.
  EXPECT_EQ(humanizeYTDLPErrorFor("de", cases[0].text), msgFor("de", kCookiesRequired));
}

// Only the path itself is cut, and what follows it stays: '/d/cookies-dl/a' becomes '/a'. An empty
// entry, "/" and "." have to be skipped, since removing them would eat every slash or full stop in
// the message.
TEST(ClassifyTest, WithoutPaths) {
  struct Case {
    const char* name;
    // Longer paths go first whatever order they are given in. Were "/h/dl" removed before
    // "/h/dl/cookies", the rest would be "/cookies/default.txt" and the word would count again.
    std::vector<std::string> paths;
    std::string text, want;
  } const cases[] = {
      {"every occurrence",
       {"/d/cookies-dl"},
       "'/d/cookies-dl/a' -> '/d/cookies-dl/b'",
       "'/a' -> '/b'"},
      {"the longer path first, whatever the order",
       {"/h/dl", "/h/dl/cookies"},
       "/h/dl/cookies/default.txt and /h/dl/x",
       "/default.txt and /x"},
      {"the cleaned form too", {"/d//cookies-dl/"}, "/d/cookies-dl/.tmp/1", "/.tmp/1"},
      {"empty, root and dot ignored", {"", "/", "."}, "a/b. c", "a/b. c"},
      {"no paths", {}, "cookies", "cookies"},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutPaths(c.text, c.paths), c.want) << c.name;
}

// Works on whole characters, not bytes, so the text can change length: the Kelvin sign takes three
// bytes and becomes a one-byte "k". Bytes that form no character are copied as they are, and the
// letters after them are still lowered.
TEST(ClassifyTest, UnicodeLowerCasing) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"ŁÓDŹ ŻÓŁW", "łódź żółw"},
      {"ΣΟΦΊΑ", "σοφία"},
      {"ÄÖÜ É", "äöü é"},
      {"\u212A", "k"},
      {"YOU\u2019RE", "you\u2019re"},
      {std::string("A\xffZ", 3), std::string("a\xffz", 3)},  // stray bytes are kept
      {std::string("\xc3", 1), std::string("\xc3", 1)},      // cut-off sequence
  };
  for (const Case& c : cases) EXPECT_EQ(unicodeLower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quorvel::api

namespace quorvel::api {
namespace {

TEST(ClassifyTest, FailuresANewerYTDLPOftenMends) {
  // This folder name contains a phrase that would earn the hint, so the rename failure below
  // passes only if the path is left out first.
  const std::vector<std::string> own{"/home/u/unable to extract-dl"};
  struct Case {
    std::string text;
    // The hint is separate from the message key. A missing JavaScript runtime has both, a bot
    // check has a message but no hint, and an HTTP 403 gets the hint while a 404 does not.
    bool hint;
  } const cases[] = {
      {"ERROR: [youtube] abc: Unable to extract uploader id", true},
      {"WARNING: [youtube] nsig extraction failed: You may experience throttling", true},
      {"ERROR: unable to download video data: HTTP Error 403: Forbidden", true},
      {"ERROR: [generic] x: Requested format is not available. Use --list-formats", true},
      {"KeyError('title')", true},
      {"ERROR: No impersonate target is available", true},
      {"No supported JavaScript runtime could be found", true},
      {"ERROR: Sign in to confirm you're not a bot", false},
      {"ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found", false},
      {"ERROR: Unable to rename file: '/home/u/unable to extract-dl/.tmp/1/a.part'", false},
      {"Conversion failed!", false},
  };
  for (const Case& c : cases) EXPECT_EQ(updateMayFix(c.text, own), c.hint) << c.text;
}

}  // namespace
}  // namespace quorvel::api
