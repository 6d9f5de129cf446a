// Downloads from release servers, unpacking and checksums, through the download module
// (modules/fetch_module.h). Each call runs in a short-lived helper process that loads
// the module and exits (tools/fetch_helper.h): the application itself never maps it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel {

struct fetchLimits {
  std::int64_t MaxBytes = 0;         // every byte received, redirects' bodies included
  std::chrono::seconds Stall{30};    // nothing received for this long ends the transfer
  std::chrono::seconds Total{1800};  // the whole transfer
};

// Why a transfer or an unpacking failed.
enum class fetchCause {
  none,
  other,        // the text says what
  unsafeEntry,  // an archive entry would land outside its folder
  tooLarge,     // more than the byte limit
  noSpace,      // the disk (or the user's quota) is full
  stopped,      // the caller asked to stop
  timedOut,     // the stall or total time limit
};

// Asked now and then during long work; true ends it.
using stopCheck = std::function<bool()>;

// The program started as the download helper: the application's own executable
// ("/proc/self/exe", set at start), or in tests the built application. Until it is set,
// every call below fails.
void setFetchHelperProgram(std::string program);

// "" when `url` may serve release files: https, or http on a loopback host
// (127.0.0.0/8, localhost, [::1]) for tests; otherwise why not.
std::string checkReleaseSource(std::string_view url);

// Called with the bytes received so far and the total (0 while unknown).
using fetchProgress = std::function<void(std::int64_t received, std::int64_t total)>;

struct fetchOutcome {
  std::string Error;  // "" on success
  fetchCause Cause = fetchCause::none;
  std::string SHA256;  // of the body, 64 lower-case hex digits
};

// Downloads `url` into `fd` (written from its current position), following redirects.
fetchOutcome fetchToFD(const std::string& url, int fd, const fetchLimits& limits,
                       const fetchProgress& progress = {});
// Downloads a small text (at most `maxBytes`, within `total`) into `out`.
fetchOutcome fetchText(const std::string& url, std::int64_t maxBytes, std::string& out,
                       std::chrono::seconds total = std::chrono::seconds(120));

// Copies the file whose base name is `member` out of the archive in `archiveFD` into
// `outFD`. Error "" on success; otherwise why not (a missing member says so, with the
// cause `other`). `stop` (may be empty) is asked between blocks.
fetchOutcome extractArchiveMember(int archiveFD, const std::string& member, int outFD,
                                  std::int64_t maxBytes, const stopCheck& stop = {});

// Unpacks the archive in `archiveFD` below the existing folder `destDir`; nothing may
// land outside it. Error "" on success; otherwise why not.
fetchOutcome extractArchive(int archiveFD, const std::string& destDir, std::int64_t maxBytes,
                            const stopCheck& stop = {});

// The SHA-256 of a file as 64 lower-case hex digits, or "" with `err` set.
std::string sha256OfFile(const std::string& path, std::string& err);

}  // namespace quorvel
