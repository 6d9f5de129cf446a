/*
 * Checks how the language of a request is chosen and how user-facing texts are looked up and
 * filled in for four languages. A code is trimmed and lower-cased, then matched against the
 * supported list; when nothing matches, a request falls back to the application language, and the
 * application language itself falls back to English. That language is state of the whole process,
 * so the tests that change it run on a fixture which puts it back. The catalogue tests need no
 * fixture, because msgFor and msgfFor take the language as an argument.
 */
#include "api/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scoped_env.h"

namespace quorvel::api {
namespace {

using ::testutil::ScopedEnv;

// Keeps the application language of the process as it was before the test.
class LanguageTest : public ::testing::Test {
 protected:
  // Read before the test body runs, since setAppLanguage replaces the value and the test keeps no
  // other copy.
  void SetUp() override { saved_ = appLanguage(); }
  // gtest calls this after a failed assertion too, so a failing case does not hand its language on
  // to the next test.
  void TearDown() override { setAppLanguage(saved_); }

 private:
  std::string saved_;
};

// Builds a GET request with the headers inserted in the order given. The pairs are a vector and
// not a map so that one name can appear twice, which the case with fr before de needs. The query
// is stored as written, still percent-encoded, so decoding is left to the code under test.
net::Request makeRequest(const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string rawQuery) {
  net::Request req;
  req.method = "GET";
  for (const auto& [name, value] : headers) req.headers.insert(name, value);
  req.rawQuery = std::move(rawQuery);
  return req;
}

// The order is header, query, application language, and a source wins only with a supported code.
// With header "en-US", query "lang=fr" and application language de, neither of the first two is
// supported, so the result is de. Of a repeated header or parameter the first value alone is
// looked at: "lang=fr&lang=de" with application language pl gives pl, not de.
TEST_F(LanguageTest, RequestLanguage) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    std::string app;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"header trimmed and lower-cased", {{"X-App-Language", " DE "}}, "", "en", "de"},
      {"header name in any case", {{"x-app-language", "es"}}, "", "en", "es"},
      {"unsupported header does not hide query", {{"X-App-Language", "fr"}}, "lang=pl", "en", "pl"},
      {"header wins over query", {{"X-App-Language", "pl"}}, "lang=de", "en", "pl"},
      {"nothing usable: application language", {}, "lang=", "es", "es"},
      {"no header, no query", {}, "", "pl", "pl"},
      {"region subtag is not a language", {{"X-App-Language", "en-US"}}, "lang=fr", "de", "de"},
      {"query decoded then normalised", {}, "lang=%20ES%20", "en", "es"},
      {"empty header falls through to query", {{"X-App-Language", ""}}, "lang=DE", "pl", "de"},
      {"first query value counts", {}, "lang=fr&lang=de", "pl", "pl"},
      {"first header value counts",
       {{"X-App-Language", "fr"}, {"X-App-Language", "de"}},
       "",
       "es",
       "es"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, because requestLanguage takes no fallback argument and would
    // otherwise use the language left by the case before.
    setAppLanguage(c.app);
    EXPECT_EQ(requestLanguage(makeRequest(c.headers, c.query)), c.want);
  }
}

// The environment value is trimmed and lower-cased like a request's, so " PL " gives pl. Unset,
// blank and unsupported values give en, and do so silently.
TEST_F(LanguageTest, LoadAppLanguageFromEnvironment) {
  struct Case {
    // nullopt means that the variable is not set, which is a different input from one set to an
    // empty text.
    std::optional<std::string> value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {" PL ", "pl"},  {"de", "de"}, {"\tEs\n", "es"}, {"en", "en"},  {"pt", "en"},
      {"en-US", "en"}, {"fr", "en"}, {"", "en"},       {"   ", "en"}, {std::nullopt, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
    ScopedEnv env("APP_LANGUAGE", c.value);
    ::testing::internal::CaptureStderr();
    // Kept in a local so that the capture ends before the values are compared. gtest allows one
    // stderr capture at a time, so each pass has to fetch its output before the next pass starts a
    // new one.
    std::string got = loadAppLanguage();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no warning is written";
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(LanguageTest, SetAppLanguageKeepsOnlySupportedCodes) {
  setAppLanguage("de");
  EXPECT_EQ(appLanguage(), "de");
  setAppLanguage(" PL ");
  EXPECT_EQ(appLanguage(), "pl");
  // The language is pl at this point, so the result shows that an unsupported code resets to en
  // and does not leave the earlier choice in place.
  setAppLanguage("fr");
  EXPECT_EQ(appLanguage(), "en");
}

// The two steps are separate: normalizeLanguage changes the text without judging it, and
// isSupportedLanguage compares exactly without changing it.
TEST(LanguageCodes, SupportedAndNormalised) {
  // Compared as ordered lists, so adding, removing or moving a language fails here.
  EXPECT_EQ(std::vector<std::string_view>(supportedLanguages.begin(), supportedLanguages.end()),
            (std::vector<std::string_view>{"en", "pl", "de", "es"}));
  EXPECT_TRUE(isSupportedLanguage("es"));
  EXPECT_FALSE(isSupportedLanguage("ES"));  // callers normalise first
  EXPECT_FALSE(isSupportedLanguage(" de"));
  EXPECT_FALSE(isSupportedLanguage(""));
  // The region stays in the result. As "en-us" is not in the list, such a code is rejected
  // afterwards and is not shortened to en.
  EXPECT_EQ(normalizeLanguage(" \tEn-US\r\n"), "en-us");
  EXPECT_EQ(normalizeLanguage("   "), "");
}

TEST(MessageCatalogue, EveryKeyInEveryLanguage) {
  for (std::string_view key : messageKeys) {
    SCOPED_TRACE(std::string(key));
    const std::string en = msgFor("en", key);
    // The English text is the baseline for the checks below, so an empty one ends the whole test
    // and not just this key.
    ASSERT_FALSE(en.empty());
    for (std::string_view lang : supportedLanguages) {
      SCOPED_TRACE(std::string(lang));
      const std::string text = msgFor(lang, key);
      EXPECT_FALSE(text.empty());
      // A language that silently fell back to English would show up here.
      if (lang != "en") {
        // This holds only while no translation is spelled exactly like the English text, so a key
        // whose text is the same word in two languages would fail.
        EXPECT_NE(text, en);
      }
      // The storage limit takes one argument; a tool update's failure names the tool and,
      // for a download or install failure, the cause; a history that is not written, its
      // cause; the rate limit, the time to try again; an automatic retry, the new version;
      // the others take none. Every
      // language has the same placeholders as English.
      const auto percents = std::count(text.begin(), text.end(), '%');
      // Counts percent signs and not conversions: a literal "%%" would add two to the number.
      EXPECT_EQ(percents, std::count(en.begin(), en.end(), '%'));
      if (key == kStorageLimitReached) {
        EXPECT_EQ(percents, 1);
        EXPECT_NE(text.find("(%s)"), std::string::npos);
      } else if (key == kToolsFetchFailed || key == kToolsInstallFailed ||
                 key == kToolsChecksumMissing || key == kToolsArchiveUnsafe ||
                 key == kToolsArchiveTooLarge || key == kToolsArchiveInvalid ||
                 key == kToolsDiskFull || key == kToolsBadVersion || key == kToolsTimedOut ||
                 key == kToolsSignatureMissing || key == kToolsSignatureBad ||
                 key == kToolsSignatureUnchecked) {
        EXPECT_EQ(percents, 2);
      } else if (key == kToolsChecksumMismatch || key == kToolsNotAProgram ||
                 key == kHistoryNotWritable || key == kCauseRateLimited || key == kAutoRetried) {
        EXPECT_EQ(percents, 1);
      } else {
        // A new key whose text takes an argument ends up here and fails until it is named in one
        // of the branches above.
        EXPECT_EQ(percents, 0);
      }
    }
  }
}

// Texts are compared byte for byte. Non-ASCII letters are written as UTF-8 hex escapes, and a
// literal is split where the next letter is itself a hex digit: "\x85" followed directly by "da"
// would be read as one longer escape.
TEST(MessageCatalogue, ExactTexts) {
  struct Case {
    std::string_view lang;
    std::string_view key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"en", kEnterURL, "Enter a URL."},
      {"pl", kInvalidForm, "Nieprawidlowe dane formularza."},
      {"pl", kInvalidMP3, "Nieprawid\xC5\x82owa jako\xC5\x9B\xC4\x87 MP3."},
      {"de", kJobCannotCancel, "Diese Aufgabe kann nicht mehr abgebrochen werden."},
      {"es", kJobNotFound, "No se encontro la tarea."},
      {"de", kDownloadCancelled, "Download abgebrochen."},
      {"en", kSiteExtractorChanged,
       "This site's yt-dlp extractor appears to have changed upstream. Update yt-dlp (run: "
       "yt-dlp -U); if it still fails, the site is currently broken in yt-dlp."},
      {"pl", kSiteExtractorChanged,
       "Wygl\xC4\x85"
       "da na to, \xC5\xBC"
       "e extractor yt-dlp dla tej strony zmieni\xC5\x82 si\xC4\x99 "
       "po stronie serwisu. Zaktualizuj yt-dlp (uruchom: yt-dlp -U); je\xC5\x9Bli b\xC5\x82\xC4\x85"
       "d zostanie, strona jest chwilowo zepsuta w yt-dlp."},
      {"es", kImpersonationMissing,
       "Este sitio ahora necesita soporte de impersonation en yt-dlp. Actualiza yt-dlp (ejecuta: "
       "yt-dlp -U) para obtener soporte curl-cffi y vuelve a intentarlo."},
      {"de", kCookiesRequired,
       "Diese Seite erfordert Cookies oder eine angemeldete Sitzung. Lege cookies/default.txt im "
       "Ordner Quorvel/cookies ab und waehle die Datei im Formular aus."},
      {"en", kURLTooLong, "The URL is too long (at most 8192 characters)."},
      {"pl", kURLTooLong, "Adres URL jest za d\xC5\x82ugi (maksymalnie 8192 znaki)."},
      {"de", kURLTooLong, "Die URL ist zu lang (hoechstens 8192 Zeichen)."},
      {"es", kURLTooLong, "La URL es demasiado larga (como maximo 8192 caracteres)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + "/" + std::string(c.key));
    EXPECT_EQ(msgFor(c.lang, c.key), c.want);
  }
}

// msgFor matches the code exactly and does not normalise it: "PL" gives the English text, not the
// Polish one. Callers have to pass a code that is already normalised.
TEST(MessageCatalogue, UnsupportedLanguageFallsBackToEnglish) {
  for (std::string_view lang : {"fr", "", "PL", " de", "en-US"}) {
    SCOPED_TRACE(std::string(lang));
    EXPECT_EQ(msgFor(lang, kEnterURL), "Enter a URL.");
    EXPECT_EQ(msgFor(lang, kDownloadCancelled), "Download cancelled.");
  }
}

// Unlike an unknown language, an unknown key has no English fallback. The result is an empty text,
// also from msgfFor when an argument is supplied.
TEST(MessageCatalogue, UnknownKeyIsEmptyInEveryLanguage) {
  for (std::string_view lang : {"en", "pl", "de", "es", "fr"}) {
    SCOPED_TRACE(std::string(lang));
    EXPECT_EQ(msgFor(lang, "no_such_key"), "");
    EXPECT_EQ(msgFor(lang, ""), "");
    EXPECT_EQ(msgFor(lang, "ENTER_URL"), "");
    EXPECT_EQ(msgfFor(lang, "no_such_key", "2 GB"), "");
  }
}

TEST(MessageCatalogue, StorageLimitFormatted) {
  struct Case {
    std::string_view lang;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"en",
       "The download storage limit (2 GB) has been reached. Delete some files from Downloaded "
       "files and try again."},
      {"pl",
       "Limit miejsca na pobrane pliki (2 GB) zosta\xC5\x82 wyczerpany. Usu\xC5\x84 "
       "cz\xC4\x99\xC5\x9B"
       "\xC4\x87 plik\xC3\xB3w z sekcji Pobrane pliki i spr\xC3\xB3"
       "buj ponownie."},
      {"de",
       "Das Speicherlimit fuer Downloads (2 GB) ist erreicht. Loesche einige Dateien aus den "
       "heruntergeladenen Dateien und versuche es erneut."},
      {"es",
       "Se alcanzo el limite de almacenamiento para descargas (2 GB). Elimina algunos archivos de "
       "Archivos descargados e intentalo de nuevo."},
      {"fr",
       "The download storage limit (2 GB) has been reached. Delete some files from Downloaded "
       "files and try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang));
    EXPECT_EQ(msgfFor(c.lang, kStorageLimitReached, "2 GB"), c.want);
    // A std::string argument has to give the same text as the string literal above.
    EXPECT_EQ(msgfFor(c.lang, kStorageLimitReached, std::string("2 GB")), c.want);
  }
  // An argument that itself holds "%s" is copied, not expanded again.
  EXPECT_EQ(msgfFor("en", kStorageLimitReached, "%s%%"),
            "The download storage limit (%s%%) has been reached. Delete some files from "
            "Downloaded files and try again.");
  // A text without placeholders comes back unchanged.
  EXPECT_EQ(msgfFor("de", kEnterURL), "Gib eine URL ein.");
}

}  // namespace
}  // namespace quorvel::api
