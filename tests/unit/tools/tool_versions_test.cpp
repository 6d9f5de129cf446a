/*
 * Checks the helpers that read checksum lists, release versions and the version output of yt-dlp,
 * ffmpeg, ffprobe and deno. They are called directly on literal text, with no file, process or
 * network, and the tests share no changing state. Checksums, dates and versions that cannot be
 * read come back empty, and the tables set near misses beside valid input to keep the reading
 * strict.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/managed_tools.h"  // the pure helpers live in jobs/tool_versions.cpp

namespace quorvel {
namespace {

const std::string kSum = "9e47b7a24e832d1c4a80d2963477b60f51bd17ef77521ea27bcd4795c529ef39";

// A digest needs 64 hex digits and comes back in lower case. The name has to match as a whole, so
// a line for yt-dlp_linux does not answer for yt-dlp; a star before the name and a carriage return
// after it are not part of it.
TEST(ManagedToolsTest, FindsTheAssetsChecksumInAGNUStyleList) {
  const std::string upper = "9E47B7A24E832D1C4A80D2963477B60F51BD17EF77521EA27BCD4795C529EF39";
  struct Case {
    const char* name;
    std::string list, asset;
    std::optional<std::string> want;
  } const cases[] = {
      {"two spaces", kSum + "  yt-dlp\n", "yt-dlp", kSum},
      {"binary marker", kSum + " *yt-dlp_linux\r\n", "yt-dlp_linux", kSum},
      {"upper case digits", upper + "  yt-dlp\n", "yt-dlp", kSum},
      {"among others, last line without break",
       std::string(64, 'a') + "  yt-dlp.exe\n" + std::string(64, 'b') + "  yt-dlp_linux\n" + kSum +
           "  yt-dlp",
       "yt-dlp", kSum},
      {"a longer name is another file", kSum + "  yt-dlp_linux\n", "yt-dlp", std::nullopt},
      {"a prefix is another file", kSum + "  yt-dl\n", "yt-dlp", std::nullopt},
      {"short digest", kSum.substr(1) + "  yt-dlp\n", "yt-dlp", std::nullopt},
      {"not hex", std::string(64, 'g') + "  yt-dlp\n", "yt-dlp", std::nullopt},
      {"empty list", "", "yt-dlp", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(checksumFromList(c.list, c.asset), c.want) << c.name;

  // firstChecksum is given no name: it takes the first digest, after blank lines and spaces.
  EXPECT_EQ(firstChecksum(kSum + "  deno-x86_64-unknown-linux-gnu.zip\n"), kSum);
  EXPECT_EQ(firstChecksum("\n  " + upper + "\n"), kSum);
  EXPECT_EQ(firstChecksum("<html>not found</html>"), std::nullopt);
  EXPECT_EQ(firstChecksum(""), std::nullopt);
}

TEST(ManagedToolsTest, VersionsDatesAndTheRuntimeOption) {
  struct Case {
    std::string version, date;
    // Turns true from 2025.11.12 on, and is also true for a version that gives no date.
    bool jsRuntimes;
  } const cases[] = {
      {"2023.03.04", "2023-03-04", false},
      {"2025.11.11", "2025-11-11", false},
      {"2025.11.12", "2025-11-12", true},
      {"2025.11.12.1", "2025-11-12", true},
      {"2025.12.08.232117", "2025-12-08", true},
      {"2026.01.01", "2026-01-01", true},
      // Not known to be older: the option is given.
      {"2025.13.01", "", true},
      {"25.11.12", "", true},
      {"", "", true},
      {"nightly", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(releaseDateOfVersion(c.version), c.date) << c.version;
    EXPECT_EQ(ytdlpTakesJSRuntimes(c.version), c.jsRuntimes) << c.version;
  }
  // Parts compare as numbers: 9 is below 11, although as text "9" would sort after "11".
  EXPECT_TRUE(versionAtLeast("2025.11.12.1", "2025.11.12"));
  EXPECT_FALSE(versionAtLeast("2025.9.30", "2025.11.12"));
  EXPECT_TRUE(versionAtLeast("2025.11.12", "2025.11.12"));

  EXPECT_EQ(ageDays("2026-12-01", 1797379200 /* 2026-12-16 00:00 UTC */), 15);
  // A date 16 days ahead counts as 0 days old, not as -16.
  EXPECT_EQ(ageDays("2027-01-01", 1797379200), 0);
  EXPECT_EQ(ageDays("", 1797379200), std::nullopt);
}

// yt-dlp has to print a real date with two-digit month and day, with at most one more numeric
// part. deno needs exactly three numeric parts after its name. For ffmpeg and ffprobe the word
// after "version" is taken as it stands, package suffix included.
TEST(ManagedToolsTest, ReadsTheVersionWordOfEachTool) {
  struct Case {
    std::string tool, output, want;
  } const cases[] = {
      {"yt-dlp", "2023.03.04\n", "2023.03.04"},
      {"yt-dlp", "2025.11.12.1\n", "2025.11.12.1"},
      {"yt-dlp", "2025.12.08.232117\n", "2025.12.08.232117"},
      {"yt-dlp", "Traceback (most recent call last):\n", ""},
      {"yt-dlp", "", ""},
      // One word is not enough: it must be a release date.
      {"yt-dlp", "hello-garbage\n", ""},
      {"yt-dlp", "nightly\n", ""},
      {"yt-dlp", "2025.13.01\n", ""},
      {"yt-dlp", "2025.1.12\n", ""},
      {"yt-dlp", "2025.11.12.\n", ""},
      {"yt-dlp", "2025.11.12.x\n", ""},
      {"yt-dlp", "2025.11.12.1.2\n", ""},
      {"yt-dlp", "2025-11-12\n", ""},
      {"ffmpeg",
       "ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2025 the FFmpeg developers\nbuilt with "
       "gcc",
       "5.1.9-0+deb12u1"},
      {"ffprobe", "ffprobe version 5.1.9-0+deb12u1 Copyright (c) 2007-2025\n", "5.1.9-0+deb12u1"},
      {"ffmpeg", "something else\n", ""},
      {"deno",
       "deno 2.1.4 (stable, release, x86_64-unknown-linux-gnu)\nv8 13.0\ntypescript 5.6.2\n",
       "2.1.4"},
      {"deno", "denoland\n", ""},
      {"deno", "deno hello-garbage\n", ""},
      {"deno", "deno 2.1\n", ""},
      {"deno", "deno 2.1.4.5\n", ""},
      {"deno", "deno v2.1.4\n", ""},
      {"deno", "deno 10.20.300 (stable)\n", "10.20.300"},
  };
  for (const Case& c : cases) EXPECT_EQ(versionFromOutput(c.tool, c.output), c.want) << c.output;
}

}  // namespace
}  // namespace quorvel
