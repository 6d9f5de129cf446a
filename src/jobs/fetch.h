// Downloads from release servers, through the download module (jobs/fetch_module.h),
// which is loaded on first use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel {

struct fetchLimits {
  std::int64_t MaxBytes = 0;
  std::chrono::seconds Stall{30};    // nothing received for this long ends the transfer
  std::chrono::seconds Total{1800};  // the whole transfer
};

// "" when `url` may serve release files: https, or http on a loopback host
// (127.0.0.0/8, localhost, [::1]) for tests; otherwise why not.
std::string checkReleaseSource(std::string_view url);

// Called with the bytes received so far and the total (0 while unknown).
using fetchProgress = std::function<void(std::int64_t received, std::int64_t total)>;

struct fetchOutcome {
  std::string Error;   // "" on success
  std::string SHA256;  // of the body, 64 lower-case hex digits
};

// Downloads `url` into `fd` (written from its current position), following redirects.
fetchOutcome fetchToFD(const std::string& url, int fd, const fetchLimits& limits,
                       const fetchProgress& progress = {});
// Downloads a small text (at most `maxBytes`) into `out`.
fetchOutcome fetchText(const std::string& url, std::int64_t maxBytes, std::string& out);

// Copies the file whose base name is `member` out of the archive in `archiveFD` into
// `outFD`. "" on success; otherwise why not (a missing member says so).
std::string extractArchiveMember(int archiveFD, const std::string& member, int outFD,
                                 std::int64_t maxBytes);

// Unpacks the archive in `archiveFD` below the existing folder `destDir`; nothing may
// land outside it. "" on success; otherwise why not.
std::string extractArchive(int archiveFD, const std::string& destDir, std::int64_t maxBytes);

// The SHA-256 of a file as 64 lower-case hex digits, or "" with `err` set.
std::string sha256OfFile(const std::string& path, std::string& err);

}  // namespace quorvel
