// The steps of a tool update, shared by the update's course (tools_update.cpp) and
// the steps that install (update_steps.cpp): the update's one time limit, its
// failures, running a program for its output, installing a release and removing stale
// copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proc/process.h"
#include "tools/fetch.h"

namespace quorvel::update_internal {

inline constexpr std::int64_t kMaxChecksumListBytes = 1 << 20;
inline constexpr std::chrono::seconds kChecksumTimeLimit{120};

// The time limit of one update, shared by all its steps.
struct updateClock {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::seconds limit;

  static updateClock starting(std::chrono::seconds limit) {
    return {std::chrono::steady_clock::now() + limit, limit};
  }
  bool expired() const { return std::chrono::steady_clock::now() >= deadline; }
  // What a step may take: at most `cap`, and no longer than the update has left.
  std::chrono::steady_clock::duration left(std::chrono::steady_clock::duration cap) const {
    const auto rest = deadline - std::chrono::steady_clock::now();
    return std::max(std::chrono::steady_clock::duration::zero(), std::min(cap, rest));
  }
  std::chrono::seconds leftSeconds(std::chrono::seconds cap) const {
    return std::chrono::ceil<std::chrono::seconds>(left(cap));
  }
};

// The standard output of `program args...`, or nullopt when it did not answer with
// status 0 within a minute (or the time the update has left).
std::optional<std::string> runForOutput(const std::string& program, std::vector<std::string> args,
                                        const updateClock& clock);
std::optional<std::string> runForOutput(const std::string& program, std::vector<std::string> args);
// Runs `spec` to its end, for at most a minute (or the time the update has left), and
// gives what it printed and how it ended.
collectedRun runWithin(processSpec spec, const updateClock& clock);

// The machine's name as uname gives it ("x86_64"), or "".
std::string machine();

// Sets the update's status and progress as the tools endpoint shows them.
void setStatus(const char* status, std::optional<double> progress = std::nullopt);

// Why an update failed: a cause key (turned into text at the API's edge), the tool and
// the cause's detail.
struct updateFailure {
  std::string Key, Tool, Detail;
};
updateFailure failed(std::string_view key, const std::string& tool, std::string detail = "");
updateFailure timedOut(const std::string& tool, const updateClock& clock);
// A step that writes into the managed folder failed with the system's `err`.
updateFailure writeFailed(const std::string& tool, const std::string& dir, int err,
                          std::string detail);
// A download (or, with `unpacking`, the unpacking of a release) that failed.
updateFailure fetchFailed(const std::string& tool, const std::string& dir, const fetchOutcome& o,
                          const updateClock& clock, bool unpacking);

// Whether a download failed because the server has no such file (HTTP 404 or 410).
bool notFound(const fetchOutcome& o);

// Fetches the checksum list `base`/SHA2-256SUMS into `list` and its detached signature
// (SHA2-256SUMS.sig), and has gpgv check the signature against the release signing key
// before any line of the list is used. The signature and the list are written for gpgv
// into a private folder inside `dir` that goes when the check ends.
std::optional<updateFailure> fetchSignedList(const std::string& dir, const std::string& base,
                                             std::string& list, const updateClock& clock);

// Downloads a verified, runnable copy of yt-dlp's `asset` (checksum `sum`) from the
// releases at `base` into the managed folder `dir`, and records it.
std::optional<updateFailure> installYTDLP(const std::string& dir, const std::string& base,
                                          const std::string& asset, const std::string& sum,
                                          const updateClock& clock);
// Downloads, checks and records Deno for this machine.
std::optional<updateFailure> installDeno(const std::string& dir, const updateClock& clock);
// Removes the managed copies that neither the record nor a running instance names, and
// what updates that were cut short left behind.
void removeStaleCopies(const std::string& dir);

}  // namespace quorvel::update_internal
