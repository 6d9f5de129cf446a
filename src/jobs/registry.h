// The job registry: every download job of the running process, the shared `server`
// record that holds it, and the JSON form of a job.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/config.h"
#include "jobs/worker_slots.h"

namespace quorvel {

// A running child program of a job (yt-dlp or ffmpeg).
struct ProcessHandle {
  virtual ~ProcessHandle() = default;
  // Kills the child's whole process group at once, without a grace period.
  virtual void kill() = 0;
};

// Job statuses. Active: queued, starting, downloading, processing, cancelling.
// Finished (final): done, error, cancelled.
inline constexpr char statusQueued[] = "queued";
inline constexpr char statusStarting[] = "starting";
inline constexpr char statusDownloading[] = "downloading";
inline constexpr char statusProcessing[] = "processing";
inline constexpr char statusCancelling[] = "cancelling";
inline constexpr char statusDone[] = "done";
inline constexpr char statusError[] = "error";
inline constexpr char statusCancelled[] = "cancelled";

bool isActiveStatus(std::string_view status);
bool isFinishedStatus(std::string_view status);
// Work in progress: queued, starting, downloading or processing (not cancelling).
bool isInProgressStatus(std::string_view status);

// One download job. Fixed fields are set before the record is inserted and are read
// without a lock afterwards; every other field changes only under the write lock of
// `server::mu` (through `server::updateJob`).
struct job {
  std::string ID;           // fixed; also the working folder's name
  std::string URL;          // fixed
  std::string Language;     // fixed; never sent
  std::string Mode;         // "best", "mp4" or "audio"
  std::string Compression;  // "none", "light", "medium", "high"
  bool NormalizeAudio = false;
  std::string MP3Bitrate;     // fixed
  std::string CookieProfile;  // fixed
  std::string UserAgentProfile;
  std::string Title;
  std::string Filename;  // set when done with exactly one output
  std::int64_t OutputCount = 0;
  std::string Status = statusQueued;
  std::optional<double> Progress = 0.0;  // percent; empty while yt-dlp reports none
  std::string Error;
  bool UpdateHint = false;  // failed in a way a newer yt-dlp often mends
  std::string CreatedAt;  // fixed; "YYYY-MM-DD HH:MM:SS", local time
  std::string FinishedAt;
  std::int64_t CreatedSort = 0;            // fixed; ms since the Unix epoch; never sent
  std::string JobDir;                      // fixed; never sent
  std::stop_source cancel;                 // fixed; never sent
  std::shared_ptr<ProcessHandle> process;  // the running child, may be empty; never sent
  std::string processName;                 // "yt-dlp" or "ffmpeg" while `process` is set
};

// The job as the API sends it: id, url, mode, compression, normalize_audio,
// mp3_bitrate, cookie_profile, user_agent_profile, title, filename, output_count,
// status, progress, error, created_at, finished_at. Empty title, filename, error and
// finished_at and a zero output_count are left out; progress is null when absent.
nlohmann::ordered_json jobJSON(const job& j);

// The registry's lock: a shared mutex that counts the exclusive sections it has ended.
// Every change of the registry happens under the exclusive lock, so an unchanged count
// means an unchanged registry, and what was made from it (the encoded job list) can
// be served again.
class CountingSharedMutex {
 public:
  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() {
    changes_.fetch_add(1, std::memory_order_release);
    m_.unlock();
  }
  void lock_shared() { m_.lock_shared(); }
  bool try_lock_shared() { return m_.try_lock_shared(); }
  void unlock_shared() { m_.unlock_shared(); }
  // Exclusive sections ended so far; exact while a shared lock is held.
  std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  std::shared_mutex m_;
  std::atomic<std::uint64_t> changes_{0};
};

// How many probes may run yt-dlp at the same time; the others wait their turn.
inline constexpr std::int64_t kProbesAtOnce = 4;

// The one record that handlers, job pipelines and the retention pass share.
// `mu` and `storageMu` are never held at the same time.
struct server {
  server(retentionPolicy retention, std::int64_t maxConcurrentJobs);

  server(const server&) = delete;
  server& operator=(const server&) = delete;

  mutable CountingSharedMutex mu;  // guards `jobs` and the changing fields of every job
  std::mutex storageMu;          // capacity check before admission, moves into the downloads folder
  std::unordered_map<std::string, std::shared_ptr<job>> jobs;
  retentionPolicy retention;          // read-only after start-up
  WorkerSlots workers;                // permits: maxConcurrentJobs, or 2 when that is 0 or less
  WorkerSlots probes{kProbesAtOnce};  // probes that run yt-dlp at the same time

  // Stores the job under its id (write lock); an entry with the same id is replaced.
  void insertJob(std::shared_ptr<job> j);

  // Runs `change` on the job under the write lock; dropped when the id is gone.
  // A change only assigns a few fields: it never waits and takes no other lock.
  template <std::invocable<job&> Change>
  void updateJob(const std::string& id, Change&& change) {
    std::unique_lock lk(mu);
    auto it = jobs.find(id);
    if (it == jobs.end()) return;
    std::forward<Change>(change)(*it->second);
  }

  // Waits for a worker permit or for cancellation (false, no permit held).
  bool acquireWorker(std::stop_token stop) { return workers.acquire(std::move(stop)); }
  // Gives one permit back without waiting; nothing when none is taken.
  void releaseWorker() { workers.release(); }

  // Removes every finished job.
  void pruneFinishedJobs();
  // Keeps only the newest retention.MaxJobHistory finished jobs by creation time;
  // a limit of 0 or less means no limit. Active jobs are neither counted nor removed.
  void pruneHistoryToLimit();

  // Copies of the `limit` newest jobs by creation time, newest first, taken under the
  // read lock; only the jobs returned are copied, and the copies carry no cancellation
  // handle and no process. `version`, when given, receives the lock's change count the
  // copies belong to.
  std::vector<job> newestJobs(std::size_t limit, std::uint64_t* version = nullptr) const;

  // The last job list the API encoded, and the change count it shows.
  struct EncodedJobList {
    std::mutex mu;
    std::uint64_t version = 0;
    std::shared_ptr<const std::string> body;  // empty until the first list
  };
  mutable EncodedJobList jobListCache;
  // A copy of one job as `newestJobs` makes it.
  std::optional<job> findJob(const std::string& id) const;
  // Jobs queued, starting, downloading or processing (read lock).
  std::size_t countInProgress() const;
  // Ids of the jobs in an active status, "cancelling" included (read lock).
  std::vector<std::string> activeJobIDs() const;
};

}  // namespace quorvel
