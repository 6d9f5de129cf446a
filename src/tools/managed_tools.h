// Which yt-dlp and Deno runs start, the copies Quorvel keeps current itself in the
// tools cache folder ("managed" copies), the versions of every outside tool, and the
// update that fetches new releases.
//
// A managed copy is fetched from the release channel, checked against the release's
// published SHA-256 (for yt-dlp, in a checksum list whose signature gpgv has checked
// against the pinned release key), proved to run (`--version`), and only then made current. Each
// copy keeps a file name of its own that is never written again, so a running job keeps the program
// it started with, and the copy before the current one is kept for a roll-back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/message_keys.h"

namespace quorvel {

// ---- pure helpers ----

// The checksum of `asset` in a GNU-style checksum list ("<64 hex>  <name>" or
// "<64 hex> *<name>" per line), in lower case; empty when the list names no such file.
std::optional<std::string> checksumFromList(std::string_view list, std::string_view asset);
// The checksum in a Deno release's "<asset>.sha256sum", in lower case: its one
// 64-hex-digit word, in either case ("<hex>  <name>" as sha256sum writes it on Linux and
// macOS, "Hash : <HEX>" in the list PowerShell's Get-FileHash writes on Windows). Where the
// text names the file it sums ("<hex>  <name>", "Path : ...\<name>"), that name must be
// `asset`: the sum of "deno-<target>.sha256sum" is that of the unpacked program, not of
// the archive. Empty for no such word, or more than one.
std::optional<std::string> denoChecksum(std::string_view text, std::string_view asset);
// The release tag that yt-dlp's "_update_spec" pins a system to, or empty. `identifier`
// names the system as the release's own updater does: the variant, then the runtime
// ("zip Python 3.9.2 (CPython x86_64 64bit) - Linux-..."). A line
// "lockV2 yt-dlp/yt-dlp TAG REGEX" pins when REGEX matches the identifier from its start;
// where several do, the oldest tag wins. Other repositories, other kinds of line and
// expressions that RE2 cannot take are passed over.
std::optional<std::string> lockedReleaseTag(std::string_view spec, std::string_view identifier);
// The Deno that yt-dlp uses: 2.3.0 or later.
inline constexpr std::string_view kDenoAtLeast = "2.3.0";
bool denoVersionUsable(std::string_view version);
// "2023.03.04" (and "2025.11.12.1", "2025.11.12.232117") -> "2023-03-04"; "" when the
// version does not start with a valid date.
std::string releaseDateOfVersion(std::string_view version);
// Compares dotted numeric versions field by field ("2025.11.12" < "2025.11.12.1").
// Fields that are not numbers compare as 0.
bool versionAtLeast(std::string_view version, std::string_view minimum);
// The first yt-dlp release that takes "--js-runtimes".
inline constexpr std::string_view kJSRuntimesSince = "2025.11.12";
bool ytdlpTakesJSRuntimes(std::string_view version);
// The version word of a tool's version output: yt-dlp prints the version alone,
// ffmpeg/ffprobe "ffmpeg version X ...", Deno "deno X (...)". A yt-dlp version is a
// release date, YYYY.MM.DD with an optional build number (.N); a Deno version is X.Y.Z;
// anything else gives "".
std::string versionFromOutput(std::string_view tool, std::string_view output);
// Whole days from the release date ("YYYY-MM-DD") to `nowUnix`; nullopt for no date.
std::optional<std::int64_t> ageDays(std::string_view releaseDate, std::int64_t nowUnix);

// ---- what runs ----

// The yt-dlp a run starts, with its version ("" while unknown). Runs hold on to the
// record for as long as they use the program; an update never removes a copy that is
// still held.
struct ytdlpChoice {
  std::string Program;
  std::string Version;
  bool Managed = false;
};
std::shared_ptr<const ytdlpChoice> currentYTDLP();
// The Deno for YouTube runs: the managed copy, else one on PATH unless it names a
// version older than yt-dlp takes (kDenoAtLeast); "" when none.
std::string currentDeno();
// Whether an update installs a managed Deno: there is no managed copy, and no deno on
// PATH that names a version yt-dlp takes.
bool denoCopyWanted();

// ---- versions and updates ----

struct toolInfo {
  std::string Name;  // "yt-dlp", "ffmpeg", "ffprobe", "deno"
  std::optional<std::string> Version;
  std::optional<std::string> Source;  // "managed", "embedded", "system"
  std::optional<std::string> Path;
  std::optional<std::string> ReleaseDate;  // "YYYY-MM-DD"
};

// Update statuses.
inline constexpr char updateIdle[] = "idle";
inline constexpr char updateChecking[] = "checking";
inline constexpr char updateDownloading[] = "downloading";
inline constexpr char updateInstalling[] = "installing";
inline constexpr char updateDone[] = "done";
inline constexpr char updateFailed[] = "failed";

// Why an update failed: a cause key (turned into text at the API's edge), the tool
// that failed, and the system's own detail where there is one.
inline constexpr std::string_view kUpdateFetchFailed = msg::kToolsFetchFailed;          // detail
inline constexpr std::string_view kUpdateChecksumMissing = msg::kToolsChecksumMissing;  // asset
inline constexpr std::string_view kUpdateChecksumMismatch = msg::kToolsChecksumMismatch;
inline constexpr std::string_view kUpdateNotAProgram = msg::kToolsNotAProgram;
inline constexpr std::string_view kUpdateInstallFailed = msg::kToolsInstallFailed;      // detail
inline constexpr std::string_view kUpdateArchiveUnsafe = msg::kToolsArchiveUnsafe;      // entry
inline constexpr std::string_view kUpdateArchiveTooLarge = msg::kToolsArchiveTooLarge;  // limit
inline constexpr std::string_view kUpdateArchiveInvalid = msg::kToolsArchiveInvalid;    // detail
inline constexpr std::string_view kUpdateDiskFull = msg::kToolsDiskFull;                // folder
inline constexpr std::string_view kUpdateBadVersion = msg::kToolsBadVersion;  // what it printed
inline constexpr std::string_view kUpdateTimedOut = msg::kToolsTimedOut;      // seconds
inline constexpr std::string_view kUpdateSignatureMissing = msg::kToolsSignatureMissing;  // why
inline constexpr std::string_view kUpdateSignatureBad = msg::kToolsSignatureBad;          // why
inline constexpr std::string_view kUpdateSignatureUnchecked = msg::kToolsSignatureUnchecked;

struct updateStatus {
  std::string Status = updateIdle;
  std::optional<double> Progress;
  std::string ErrorKey;  // set when failed
  std::string ErrorTool;
  std::string ErrorDetail;
  std::string CheckedAt;        // "YYYY-MM-DD HH:MM:SS" of the last finished check
  bool YTDLPAvailable = false;  // the last check found a yt-dlp newer than the one in use
};

// What the Tools area explains beyond the versions.
struct toolsNotes {
  // The release "_update_spec" pinned this system to at the last check ("" for none),
  // and the runtime it was pinned for ("Python 3.9"; "" for the system as a whole).
  std::string PinnedTag, PinnedRuntime;
  // Which Deno runs: "managed", "path" (a deno on PATH) or "" for none; a deno on PATH
  // and its version, also when it is too old to count.
  std::string Deno, PathDeno, PathDenoVersion;
  // The desktop whose key store holds the keys of Chromium-family browsers' cookies
  // ("gnome", "kde"), and what the yt-dlp in use lacks to read it ("python3-secretstorage",
  // "kwallet-query"); both "" when nothing lacks.
  std::string CookieDesktop, CookieMissing;
};
toolsNotes currentToolsNotes();

enum class autoUpdateMode { automatic, notify, off };
// TOOLS_AUTO_UPDATE: "auto" (default), "notify" or "off"; anything else warns and
// gives the default.
autoUpdateMode loadAutoUpdateMode();

// Start-up: reads the managed copies' record and picks what runs. Quick: runs nothing.
void initManagedTools();
// Reads every tool's version in the background (never delaying start-up), then, when
// the mode allows and the last check is older than a day, checks for updates.
void startToolsBackgroundWork(autoUpdateMode mode);

std::vector<toolInfo> toolVersions();
updateStatus currentUpdateStatus();
// Starts a check that installs a newer yt-dlp and a missing Deno. False when an update
// is already running.
bool startToolsUpdate();

// The managed copies' folder: <cache>/Quorvel/tools/managed ("" when unknown).
std::string managedToolsDir();

// Runs one whole update on this thread (the tests and startToolsUpdate use it).
// `installYTDLP` installs a newer yt-dlp; `installDeno` a missing Deno.
void runToolsUpdate(bool installYTDLP, bool installDeno);

}  // namespace quorvel
