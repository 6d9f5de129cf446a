/*
 * Runs the environment readers and the two configuration loaders over tables of raw values,
 * checking the result and the exact log lines together. Each case sets its variables, calls the
 * reader inside a lambda given to logTexts, and takes the result out through a captured local. The
 * lines are compared as a whole list, so an extra warning fails just as a missing one does. The
 * single readers come first, under test names of their own; the loaders follow with the real
 * variable names and their defaults.
 */
#include "base/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "log_capture.h"
#include "net/server_config.h"
#include "scoped_env.h"

namespace quorvel {
namespace {

TEST(EnvReaders, EnvOr) {
  struct Case {
    Env value;
    std::string want;
  };
  // Unset, empty and all-whitespace values count as the same thing and give the fallback without a
  // warning. Otherwise the outer whitespace goes while inner spaces and letter case stay, so "
  // /tmp/a b " becomes "/tmp/a b".
  const std::vector<Case> cases = {
      {std::nullopt, "fallback"},   {"", "fallback"},
      {" \t\n ", "fallback"},       {" /tmp/a b ", "/tmp/a b"},
      {"Mixed Case", "Mixed Case"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.value));
    ScopedEnv env("QV_TEST_TEXT", c.value);
    std::string got;
    EXPECT_EQ(logTexts([&] { got = envOr("QV_TEST_TEXT", "fallback"); }), noWarning());
    EXPECT_EQ(got, c.want);
  }
}

TEST(EnvReaders, EnvIntOr) {
  // Takes the value as the log shows it, already quoted and escaped, so each case spells out the
  // quoting it expects.
  const auto warn = [](const char* shown) {
    return warning(std::string("Ignoring invalid integer for QV_TEST_INT: ") + shown);
  };
  struct Case {
    Env value;
    std::int64_t want;
    std::vector<std::string> log;
  };
  // The whole trimmed text must be one decimal integer. Both ends of the 64-bit range are
  // accepted, and one step beyond either end gives the default 7 with a warning, not the nearest
  // limit. "007" also gives 7, so there it is the empty log that shows the text was parsed. The
  // last case checks that quotes inside the value are escaped in the warning.
  const std::vector<Case> cases = {
      {std::nullopt, 7, noWarning()},
      {"", 7, noWarning()},
      {"   ", 7, noWarning()},
      {" 42 ", 42, noWarning()},
      {"\t5\r\n", 5, noWarning()},
      {"+3", 3, noWarning()},
      {"-5", -5, noWarning()},
      {"0", 0, noWarning()},
      {"007", 7, noWarning()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), noWarning()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), noWarning()},
      {"9223372036854775808", 7, warn("\"9223372036854775808\"")},
      {"-9223372036854775809", 7, warn("\"-9223372036854775809\"")},
      {"1.5", 7, warn("\"1.5\"")},
      {"0x10", 7, warn("\"0x10\"")},
      {"1 2", 7, warn("\"1 2\"")},
      {"12abc", 7, warn("\"12abc\"")},
      {"abc", 7, warn("\"abc\"")},
      {"+", 7, warn("\"+\"")},
      {"-", 7, warn("\"-\"")},
      {"+-1", 7, warn("\"+-1\"")},
      {"\"3\"", 7, warn(R"("\"3\"")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.value));
    ScopedEnv env("QV_TEST_INT", c.value);
    std::int64_t got = 0;
    EXPECT_EQ(logTexts([&] { got = envIntOr("QV_TEST_INT", 7); }), c.log);
    EXPECT_EQ(got, c.want);
  }
}

// The three scaled readers share their rules: positive numbers scale, zero and negative
// numbers give 0, blank gives the default, anything else (overflow included) warns and
// gives the default.
TEST(EnvReaders, ScaledReaders) {
  // Chooses both the reader to call and the variable name, which is part of the expected warning.
  enum Kind { Hours, Seconds, SizeMB };
  struct Case {
    Kind kind;
    Env value;
    std::int64_t def;   // nanoseconds for durations, MiB for sizes
    std::int64_t want;  // nanoseconds for durations, bytes for sizes
    std::vector<std::string> log;
  };
  // Turns a duration of any unit into a plain count in the unit of Duration, so that durations and
  // sizes fit the same table columns.
  const auto ns = [](auto d) { return Duration(d).count(); };
  const std::int64_t q = ns(minutes(15));
  // The large values sit on the edge of a signed 64-bit result, at most 9223372036854775807. An
  // hour is 3.6e12 ns, so 2562047 hours give about 9.2233692e18 and fit, while 2562048 give about
  // 9.2233728e18 and do not. For seconds the last good value is 9223372036. For sizes,
  // 8796093022208 is 2^43, and times 2^20 that is 2^63, one too many. The size default is in MiB
  // and follows the scaling rules itself: 3 gives 3 MiB and -4 gives 0.
  const std::vector<Case> cases = {
      {Hours, std::nullopt, q, q, noWarning()},
      {Hours, "  ", q, q, noWarning()},
      {Hours, "2", q, ns(hours(2)), noWarning()},
      {Hours, " 2 ", q, ns(hours(2)), noWarning()},
      {Hours, "0", q, 0, noWarning()},
      {Hours, "-5", q, 0, noWarning()},
      {Hours, "1.5", q, q, warning("Ignoring invalid hour value for QV_TEST_HOURS: \"1.5\"")},
      {Hours, "2h", q, q, warning("Ignoring invalid hour value for QV_TEST_HOURS: \"2h\"")},
      {Hours, "2562047", q, ns(hours(2562047)), noWarning()},
      {Hours, "2562048", q, q,
       warning("Ignoring invalid hour value for QV_TEST_HOURS: \"2562048\"")},

      {Seconds, std::nullopt, ns(seconds(10)), ns(seconds(10)), noWarning()},
      {Seconds, "30", ns(seconds(10)), ns(seconds(30)), noWarning()},
      {Seconds, "+30", ns(seconds(10)), ns(seconds(30)), noWarning()},
      {Seconds, "0", ns(seconds(10)), 0, noWarning()},
      {Seconds, "-1", ns(seconds(10)), 0, noWarning()},
      {Seconds, "30s", ns(seconds(10)), ns(seconds(10)),
       warning("Ignoring invalid seconds value for QV_TEST_SECONDS: \"30s\"")},
      {Seconds, "9223372036", 0, ns(seconds(9223372036)), noWarning()},
      {Seconds, "9223372037", ns(seconds(10)), ns(seconds(10)),
       warning("Ignoring invalid seconds value for QV_TEST_SECONDS: \"9223372037\"")},

      {SizeMB, std::nullopt, 3, 3 * kMiB, noWarning()},
      {SizeMB, "", 0, 0, noWarning()},
      {SizeMB, std::nullopt, -4, 0, noWarning()},
      {SizeMB, " 500 ", 0, 524'288'000, noWarning()},
      {SizeMB, "1", 0, kMiB, noWarning()},
      {SizeMB, "0", 3, 0, noWarning()},
      {SizeMB, "-5", 3, 0, noWarning()},
      {SizeMB, "500MB", 0, 0, warning("Ignoring invalid size in MB for QV_TEST_SIZE: \"500MB\"")},
      {SizeMB, "500MB", 3, 3 * kMiB,
       warning("Ignoring invalid size in MB for QV_TEST_SIZE: \"500MB\"")},
      {SizeMB, "8796093022207", 0, 8796093022207 * kMiB, noWarning()},
      {SizeMB, "8796093022208", 0, 0,
       warning("Ignoring invalid size in MB for QV_TEST_SIZE: \"8796093022208\"")},
  };
  for (const auto& c : cases) {
    const char* name = c.kind == Hours     ? "QV_TEST_HOURS"
                       : c.kind == Seconds ? "QV_TEST_SECONDS"
                                           : "QV_TEST_SIZE";
    SCOPED_TRACE(std::string(name) + "=" + show(c.value));
    ScopedEnv env(name, c.value);
    // No reader gives -1 here, since negative input becomes 0. A case that wants 0 therefore
    // passes only if the reader really returned it.
    std::int64_t got = -1;
    auto log = logTexts([&] {
      switch (c.kind) {
        case Hours:
          // The duration readers take and return a Duration, so the table's plain number is
          // wrapped on the way in and unwrapped with count() on the way out.
          got = envDurationHoursOr(name, Duration(c.def)).count();
          break;
        case Seconds:
          got = envDurationSecondsOr(name, Duration(c.def)).count();
          break;
        case SizeMB:
          got = envSizeMBOr(name, c.def);
          break;
      }
    });
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(got, c.want);
  }
}

TEST(EnvReaders, LowerOr) {
  struct Case {
    std::string in;
    std::string def;
    std::string want;
  };
  // The value is trimmed and then lowered, and a blank one gives the default. The bytes C3 89 are
  // a capital E with an acute accent in UTF-8; they stay a capital while the ASCII "COLE" after
  // them becomes "cole".
  const std::vector<Case> cases = {
      {" MP4 ", "best", "mp4"},
      {"\tAudio\n", "best", "audio"},
      {"", "Best", "Best"},  // the default is given unchanged
      {"  \r\n", "Best", "Best"},
      {"Chrome_Windows", "", "chrome_windows"},
      {"\xC3\x89"
       "COLE",
       "x",
       "\xC3\x89"
       "cole"},  // bytes outside ASCII are kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoteQ(c.in));
    EXPECT_EQ(lowerOr(c.in, c.def), c.want);
  }
}

// The variables behind the retention policy. A case lists only those it sets and expects defaults
// for the rest, so EnvSet gets this full list together with the case's own pairs.
const char* const kRetentionVars[] = {"MAX_DOWNLOAD_FILES", "MAX_DOWNLOAD_AGE_HOURS",
                                      "MAX_DOWNLOAD_SIZE_MB", "MAX_JOB_HISTORY",
                                      "CLEANUP_INTERVAL_HOURS"};

TEST(ConfigLoad, RetentionPolicy) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    retentionPolicy want;
    std::vector<std::string> log;
  };
  // Builds the expected policy in the order of its fields. Sizes are given in bytes, already
  // scaled, and ages and intervals as durations.
  const auto policy = [](std::int64_t files, Duration age, std::int64_t bytes, std::int64_t history,
                         Duration interval) {
    retentionPolicy p;
    p.MaxDownloadFiles = files;
    p.MaxDownloadAge = age;
    p.MaxDownloadBytes = bytes;
    p.MaxJobHistory = history;
    p.CleanupInterval = interval;
    return p;
  };
  const Duration none{0};
  // With nothing set, the limits on files, age and bytes are 0, the history is 100 and the
  // interval is 15 minutes. Negative input is not treated alike: an age of -5 hours becomes 0, but
  // a history of -1 stays -1, because it is read as a plain integer. An interval of "0" gives 0
  // and not the default. The last case sets the variables in reverse, so the order of its warnings
  // can only come from the loader.
  const std::vector<Case> cases = {
      {{}, policy(0, none, 0, 100, minutes(15)), noWarning()},
      {{{"MAX_DOWNLOAD_FILES", "   "}, {"CLEANUP_INTERVAL_HOURS", " "}},
       policy(0, none, 0, 100, minutes(15)),
       noWarning()},
      {{{"MAX_DOWNLOAD_SIZE_MB", " 500 "}},
       policy(0, none, 524'288'000, 100, minutes(15)),
       noWarning()},
      {{{"MAX_DOWNLOAD_SIZE_MB", "500MB"}},
       policy(0, none, 0, 100, minutes(15)),
       warning(R"(Ignoring invalid size in MB for MAX_DOWNLOAD_SIZE_MB: "500MB")")},
      {{{"MAX_DOWNLOAD_AGE_HOURS", "-5"}}, policy(0, none, 0, 100, minutes(15)), noWarning()},
      {{{"MAX_DOWNLOAD_AGE_HOURS", "1.5"}},
       policy(0, none, 0, 100, minutes(15)),
       warning(R"(Ignoring invalid hour value for MAX_DOWNLOAD_AGE_HOURS: "1.5")")},
      {{{"MAX_DOWNLOAD_AGE_HOURS", "48"}}, policy(0, hours(48), 0, 100, minutes(15)), noWarning()},
      {{{"CLEANUP_INTERVAL_HOURS", "0"}}, policy(0, none, 0, 100, none), noWarning()},
      {{{"CLEANUP_INTERVAL_HOURS", "2"}}, policy(0, none, 0, 100, hours(2)), noWarning()},
      {{{"MAX_DOWNLOAD_FILES", "10"}, {"MAX_JOB_HISTORY", "0"}},
       policy(10, none, 0, 0, minutes(15)),
       noWarning()},
      {{{"MAX_JOB_HISTORY", "-1"}}, policy(0, none, 0, -1, minutes(15)), noWarning()},
      {{{"MAX_JOB_HISTORY", "many"}},
       policy(0, none, 0, 100, minutes(15)),
       warning(R"(Ignoring invalid integer for MAX_JOB_HISTORY: "many")")},
      // Every field bad: one warning each, in field order, and every default kept.
      {{{"CLEANUP_INTERVAL_HOURS", "e"},
        {"MAX_JOB_HISTORY", "d"},
        {"MAX_DOWNLOAD_SIZE_MB", "c"},
        {"MAX_DOWNLOAD_AGE_HOURS", "b"},
        {"MAX_DOWNLOAD_FILES", "a"}},
       policy(0, none, 0, 100, minutes(15)),
       {R"(Ignoring invalid integer for MAX_DOWNLOAD_FILES: "a")",
        R"(Ignoring invalid hour value for MAX_DOWNLOAD_AGE_HOURS: "b")",
        R"(Ignoring invalid size in MB for MAX_DOWNLOAD_SIZE_MB: "c")",
        R"(Ignoring invalid integer for MAX_JOB_HISTORY: "d")",
        R"(Ignoring invalid hour value for CLEANUP_INTERVAL_HOURS: "e")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.env));
    EnvSet env(kRetentionVars, c.env);
    retentionPolicy got;
    EXPECT_EQ(logTexts([&] { got = loadRetentionPolicy(); }), c.log);
    // Comparing field by field makes a failure name the field that differs. The durations are
    // compared as counts, which print as plain numbers.
    EXPECT_EQ(got.MaxDownloadFiles, c.want.MaxDownloadFiles);
    EXPECT_EQ(got.MaxDownloadAge.count(), c.want.MaxDownloadAge.count());
    EXPECT_EQ(got.MaxDownloadBytes, c.want.MaxDownloadBytes);
    EXPECT_EQ(got.MaxJobHistory, c.want.MaxJobHistory);
    EXPECT_EQ(got.CleanupInterval.count(), c.want.CleanupInterval.count());
  }
}

TEST(ConfigLoad, MaxConcurrentJobs) {
  struct Case {
    Env value;
    std::int64_t want;
    std::vector<std::string> log;
  };
  // The result is at least 1 in every case. Zero and negative numbers give the default 2 without a
  // warning, unlike text that is no integer, which gives 2 with one.
  const std::vector<Case> cases = {
      {std::nullopt, 2, noWarning()},
      {"   ", 2, noWarning()},
      {"0", 2, noWarning()},
      {"-3", 2, noWarning()},
      {"+3", 3, noWarning()},
      {" 8 ", 8, noWarning()},
      {"1", 1, noWarning()},
      {"abc", 2, warning(R"(Ignoring invalid integer for MAX_CONCURRENT_JOBS: "abc")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.value));
    ScopedEnv env("MAX_CONCURRENT_JOBS", c.value);
    // No case wants 0, so a loader that gave nothing useful could not pass by chance.
    std::int64_t got = 0;
    EXPECT_EQ(logTexts([&] { got = loadMaxConcurrentJobs(); }), c.log);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace quorvel
