/*
 * Runs tables of strings through the helpers that read checksum lists, yt-dlp's self-update locks,
 * version numbers and the tools' version output. Each test passes text in and compares the
 * returned value, so the tests share only constants and can run in any order. Lookups answer
 * std::nullopt when nothing fits, while the version and date readers answer an empty string. The
 * tables set accepted forms beside near misses, which shows how strict each reader has to be.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/managed_tools.h"  // the pure helpers live in jobs/tool_versions.cpp

namespace quorvel {
namespace {

// Has the 64 hex digits of a SHA-256 sum, in lower case. The upper-case rows also expect this
// value, so the readers must lower the digits they return.
const std::string kSum = "9e47b7a24e832d1c4a80d2963477b60f51bd17ef77521ea27bcd4795c529ef39";

// A line counts only if its digest has exactly 64 hex digits and its name equals the asset's whole
// name. The "*" of binary mode and a trailing carriage return are not part of the name, but a
// folder before it is. Dropping one digit with substr(1) leaves 63, which is refused.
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
      // The whole name, never a part of it.
      {"only the Windows build listed", kSum + "  yt-dlp.exe\n", "yt-dlp", std::nullopt},
      {"a suffix is another file", kSum + "  not-yt-dlp\n", "yt-dlp", std::nullopt},
      {"a folder before the name", kSum + "  dist/yt-dlp\n", "yt-dlp", std::nullopt},
      {"a prefix is another file", kSum + "  yt-dl\n", "yt-dlp", std::nullopt},
      {"short digest", kSum.substr(1) + "  yt-dlp\n", "yt-dlp", std::nullopt},
      {"not hex", std::string(64, 'g') + "  yt-dlp\n", "yt-dlp", std::nullopt},
      {"empty list", "", "yt-dlp", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(checksumFromList(c.list, c.asset), c.want) << c.name;
}

// Three layouts are accepted: a sha256sum line, a bare sum, and the "Hash" and "Path" fields of
// Get-FileHash. A bare sum needs no name, but a name that is given must be the asset's; for a
// Windows path only the part after the last backslash is compared. Two sums give no answer even
// though both name the asset, because nothing tells which one holds.
TEST(ManagedToolsTest, ReadsADenoChecksumFileOfEveryPlatform) {
  const std::string upper = "9E47B7A24E832D1C4A80D2963477B60F51BD17EF77521EA27BCD4795C529EF39";
  const std::string zip = "deno-x86_64-unknown-linux-gnu.zip";
  struct Case {
    const char* name;
    std::string text, asset;
    std::optional<std::string> want;
  } const cases[] = {
      {"Linux and macOS: sha256sum's line", kSum + "  " + zip + "\n", zip, kSum},
      {"binary marker", kSum + " *" + zip + "\n", zip, kSum},
      {"the sum alone", "\n  " + upper + "\n", zip, kSum},
      {"Windows: Get-FileHash's list",
       "\r\nAlgorithm : SHA256\r\nHash      : " + upper +
           "\r\nPath      : D:\\a\\deno\\target\\release\\deno-x86_64-pc-windows-msvc.zip\r\n\r\n",
       "deno-x86_64-pc-windows-msvc.zip", kSum},
      {"Windows: a path with spaces",
       "Algorithm : SHA256\nHash : " + upper +
           "\nPath : C:\\My Builds\\deno-x86_64-pc-windows-msvc.zip\n",
       "deno-x86_64-pc-windows-msvc.zip", kSum},
      // "deno-<target>.sha256sum" sums the unpacked program, not the archive.
      {"the program's sum", kSum + "  deno\n", zip, std::nullopt},
      {"another archive", kSum + "  deno-aarch64-unknown-linux-gnu.zip\n", zip, std::nullopt},
      {"Windows list of the program",
       "Algorithm : SHA256\nHash : " + upper + "\nPath : C:\\b\\deno.exe\n",
       "deno-x86_64-pc-windows-msvc.zip", std::nullopt},
      {"two sums", kSum + "  " + zip + "\n" + std::string(64, 'a') + "  " + zip + "\n", zip,
       std::nullopt},
      {"an error page", "<html>not found</html>", zip, std::nullopt},
      {"a short sum", kSum.substr(2) + "  " + zip + "\n", zip, std::nullopt},
      {"empty", "", zip, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(denoChecksum(c.text, c.asset), c.want) << c.name;
}

TEST(ManagedToolsTest, AnUpdateSpecPinsTheSystemsItMatches) {
  // Mixes usable locks with lines that must not upset the others: the older "lock" form, an
  // unclosed "[", and a last line without tag or pattern. The 2025.10.14 line ends in "\r\n"; were
  // the carriage return left in its pattern, Python 3.9 would match only the later 2025.12.30.
  const std::string spec =
      "# This file is used for regulating self-update\n"
      "lock 2022.08.18.36 .+ Python 3\\.6\n"
      "lockV2 yt-dlp/yt-dlp 2022.08.18.36 .+ Python 3\\.6\n"
      "lockV2 yt-dlp/yt-dlp 2023.11.16 (?!win_x86_exe).+ Python 3\\.7\n"
      "lockV2 yt-dlp/yt-dlp 2024.10.22 linux_(?:armv7l|aarch64)_exe "
      ".+-glibc2\\.(?:[12]?\\d|30)\\b\n"
      "lockV2 yt-dlp/yt-dlp 2025.10.14 zip Python 3\\.9\r\n"
      "lockV2 yt-dlp/yt-dlp-nightly-builds 2025.10.14.232845 zip Python 3\\.9\n"
      "lockV2 yt-dlp/yt-dlp 2025.12.30 zip Python 3\\.(?:9|10)\n"
      "lockV2 yt-dlp/yt-dlp 2026.01.01 Python 3\\.11\n"
      "lockV2 yt-dlp/yt-dlp 2026.02.02 zip Python 3\\.12 [broken\n"
      "lockV2 yt-dlp/yt-dlp\n";
  // Shared tail of the zip identifiers. The zip patterns end at the Python version and still have
  // to match, so text after the match is allowed.
  const std::string linux =
      " (CPython x86_64 64bit) - Linux-6.1.0-18-amd64-x86_64-with-glibc2.36 "
      "(OpenSSL 3.0.11 19 Sep 2023, glibc 2.36)";
  // The glibc pattern shows why "\b" matters. For 2.30 the "30" branch matches and the word ends
  // there. For 2.36 the other branch can take only the "3", and the "6" after it is no word
  // boundary, so the current system stays unpinned.
  struct Case {
    const char* name;
    std::string identifier;
    std::optional<std::string> want;
  } const cases[] = {
      {"Python 3.9: the oldest of the tags that match", "zip Python 3.9.2" + linux, "2025.10.14"},
      {"Python 3.10", "zip Python 3.10.12" + linux, "2025.12.30"},
      // Matched from the start: "Python 3\.11" alone never matches "zip Python 3.11".
      {"Python 3.11", "zip Python 3.11.2" + linux, std::nullopt},
      // An expression RE2 cannot take ("(?!") is passed over.
      {"Python 3.7", "zip Python 3.7.3" + linux, std::nullopt},
      {"an old glibc on aarch64", "linux_aarch64_exe Linux-5.4.0-aarch64-with-glibc2.30",
       "2024.10.22"},
      {"a current glibc on aarch64", "linux_aarch64_exe Linux-6.1.0-aarch64-with-glibc2.36",
       std::nullopt},
      {"a standalone build of x86_64", "linux_exe Linux-6.1.0-x86_64-with-glibc2.36", std::nullopt},
      {"nothing known", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lockedReleaseTag(spec, c.identifier), c.want) << c.name;
  // Without any lock lines, even an identifier that was pinned above is free.
  EXPECT_EQ(lockedReleaseTag("", "zip Python 3.9.2"), std::nullopt);
}

// The parts compare as numbers: 2.10.0 is newer than 2.3.0, although as text it would sort before
// it. An unknown (empty) version is not usable.
TEST(ManagedToolsTest, ADenoCountsFrom2_3_0) {
  struct Case {
    std::string version;
    bool usable;
  } const cases[] = {{"2.3.0", true},   {"2.3.1", true},   {"2.10.0", true}, {"3.0.0", true},
                     {"2.2.12", false}, {"1.46.3", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(denoVersionUsable(c.version), c.usable) << c.version;
}

TEST(ManagedToolsTest, VersionsDatesAndTheRuntimeOption) {
  // The date comes from the first three parts, in the form of four, two and two digits with a
  // possible month; a fourth part does not change it. The option starts at 2025.11.12. Unlike the
  // Deno check above, a version that cannot be read counts as new enough here.
  struct Case {
    std::string version, date;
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
  EXPECT_TRUE(versionAtLeast("2025.11.12.1", "2025.11.12"));
  // As text "9" would sort after "11"; as numbers September is older, so this must be false. In
  // the line before, an extra fourth part does not make a version older than the same date without
  // it.
  EXPECT_FALSE(versionAtLeast("2025.9.30", "2025.11.12"));
  EXPECT_TRUE(versionAtLeast("2025.11.12", "2025.11.12"));

  // From 1 December to 16 December is 15 days.
  EXPECT_EQ(ageDays("2026-12-01", 1797379200 /* 2026-12-16 00:00 UTC */), 15);
  // This date lies 16 days after the given time, yet the age stops at 0 instead of going negative.
  EXPECT_EQ(ageDays("2027-01-01", 1797379200), 0);
  // No date gives no age, which keeps "unknown" apart from "released today".
  EXPECT_EQ(ageDays("", 1797379200), std::nullopt);
}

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
