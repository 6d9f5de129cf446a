// The job registry: every download job of the running process, the lock that guards
// them, the worker slots the jobs wait for, and the storage limit their outputs meet.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/config.h"
#include "registry/download_request.h"
#include "registry/worker_slots.h"
#include "storage/retention.h"

namespace quorvel {

struct ProcessHandle;  // jobs/process.h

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
// Neither active nor finished: a download stopped by the user, its working folder kept,
// holding no worker slot until it is resumed.
inline constexpr char statusPaused[] = "paused";

bool isActiveStatus(std::string_view status);
bool isFinishedStatus(std::string_view status);
// Work in progress: queued, starting, downloading or processing (not cancelling).
bool isInProgressStatus(std::string_view status);

// How the download under way is going, each figure empty while unknown. Set from yt-dlp's
// progress lines; empty again once the download is over (conversion, a finished job, a
// new attempt).
struct transferFigures {
  std::optional<std::int64_t> DownloadedBytes;
  std::optional<std::int64_t> TotalBytes;  // exact, or an estimate
  std::optional<std::int64_t> Speed;       // bytes per second
  std::optional<std::int64_t> ETA;         // seconds left
  // The percentage of the whole download when yt-dlp fetches separate streams: it never
  // falls when the next stream starts. Empty for a single stream.
  std::optional<double> Overall;
  bool TotalEstimated = false;  // TotalBytes is an estimate
  bool operator==(const transferFigures&) const = default;
};

// One download job. Fixed fields are set before the record is inserted and are read
// without a lock afterwards; every other field changes only under the registry's write
// lock (through `JobRegistry::updateJob`).
struct job {
  std::string ID;           // fixed; also the working folder's name
  std::string URL;          // fixed
  std::string Language;     // fixed; never sent; the language of the job's texts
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
  transferFigures Transfer;
  // The failure's text: the catalogue text of ErrorKey (with ErrorArgs in its places)
  // in the job's language, or, without a key, Error as it is.
  std::string Error;
  std::string_view ErrorKey;  // a msg:: key
  std::vector<std::string> ErrorArgs;
  bool UpdateHint = false;  // failed in a way a newer yt-dlp often mends
  // Why it failed, as media/failure_cause.h names the cause ("" when it has not failed,
  // or failed in an earlier run), and the failure's own words (the tool's text), which
  // the job details show behind the cause's sentence.
  std::string_view Cause;
  std::string FailureText;
  // Retried once by itself after its site changed and a newer yt-dlp was installed:
  // that version ("" when it was not).
  bool AutoRetried = false;
  std::string AutoRetryVersion;
  std::string CreatedAt;  // fixed; "YYYY-MM-DD HH:MM:SS", local time
  // fixed; the jobs of one playlist download share the id of its first job ("" for a
  // single download, and for jobs of an earlier run)
  std::string Batch;
  std::string FinishedAt;
  std::int64_t CreatedSort = 0;            // fixed; ms since the Unix epoch; never sent
  std::string JobDir;                      // fixed; never sent
  std::stop_source cancel;                 // fixed; never sent
  std::shared_ptr<ProcessHandle> process;  // the running child, may be empty; never sent
  std::string processName;                 // "yt-dlp" or "ffmpeg" while `process` is set
  // The user asked to pause the run under way: its cancellation ends it "paused", with
  // its working folder kept, unless it is cancelled meanwhile.
  bool PauseRequested = false;
  // fixed; never sent; the request as the user made it (normalised), before any
  // compatibility fallback changed the mode: what a retry starts from
  std::shared_ptr<const downloadRequest> Request;
};

// A shared mutex that counts the exclusive sections it has ended. Every change of the
// registry happens under the exclusive lock, so an unchanged count means an unchanged
// registry, and what was made from it (the encoded job list) can be served again.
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

// How a request to cancel a job ended.
enum class cancelOutcome {
  requested,  // the job is "cancelling"; its cancellation is requested, its child killed
  notFound,   // no job has the id
  finished,   // the job has ended already
};

// How a request to pause a job ended.
enum class pauseOutcome {
  requested,    // the run is being stopped; the job shows "paused" once it has ended
  notFound,     // no job has the id
  processing,   // ffmpeg is converting: a pause would lose the conversion
  notPausable,  // finished, paused, cancelling, or asked to pause already
};

// How a request to resume a job ended.
enum class resumeOutcome {
  resumed,       // the job is "queued" again; the caller starts its run
  notFound,      // no job has the id
  notResumable,  // neither paused nor interrupted by the end of an earlier run
};

// Whether a job of an earlier run was cut off by the end of that run (and so may go on
// from the partial files in its working folder).
bool isInterruptedJob(const job& j);

// What the registry tells a store that keeps the job history beyond the process (see
// jobs/history.h). Every change is numbered under the registry's write lock, one number
// after another with no gap, and handed over after the lock is released, so calls may
// arrive out of order: the store applies them in the order of their numbers.
class JobJournal {
 public:
  virtual ~JobJournal() = default;
  // The job was inserted, or its status (or mode, compression, loudness evening or
  // User-Agent profile) changed: `snapshot` is a copy without handles. Progress lines
  // alone are never handed over.
  virtual void jobSaved(std::uint64_t seq, job snapshot) = 0;
  // These jobs left the registry.
  virtual void jobsRemoved(std::uint64_t seq, std::vector<std::string> ids) = 0;
  // Waits, for at most `limit`, until every change handed over so far is kept; true
  // when all are (or the store keeps nothing more).
  virtual bool awaitKept(std::chrono::milliseconds /*limit*/) { return true; }
};

// The one registry that handlers, job pipelines and the retention pass share. Its lock
// and the storage limit's lock are never held at the same time. Every method that
// reads or changes jobs takes the lock itself, shared or exclusive, and no method waits
// or calls out while holding it.
class JobRegistry {
 public:
  JobRegistry(retentionPolicy retention, std::int64_t maxConcurrentJobs);

  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // A number no other registry of this process has: what is made from a registry's
  // state is known by this and the change count.
  std::uint64_t serial() const { return serial_; }

  const retentionPolicy& retention() const { return retention_; }
  // Capacity checks before admission, moves into the downloads folder.
  storageLimit& storage() { return storage_; }
  // Permits: maxConcurrentJobs, or 2 when that is 0 or less.
  WorkerSlots& workers() { return workers_; }
  // Probes that run yt-dlp at the same time.
  WorkerSlots& probes() { return probes_; }

  // Start-up, before any job exists and before anyone else sees the registry: the jobs
  // of earlier runs are on their way (read from the history in the background). Until
  // restoreJobs is called, every method that reads or changes jobs waits for it, so
  // nothing ever sees the registry without them.
  void awaitRestore() { restored_.store(false, std::memory_order_release); }
  // Puts jobs of an earlier run into the registry (they are not written through again;
  // an entry with the same id is replaced), makes `journal` the store every later change
  // is written through to (none: nothing is kept beyond the process), and lets the
  // methods that wait for it go on.
  void restoreJobs(std::vector<std::shared_ptr<job>> jobs, JobJournal* journal);

  // Waits until the jobs of earlier runs are in (see awaitRestore).
  void awaitRestoredJobs() const { waitRestored(); }
  // Waits, for at most `limit`, until every change made so far is kept by the journal
  // (at once when there is none); true when all are. The download endpoint answers only
  // once the jobs it made are on disk, so that an accepted job is never lost.
  bool awaitJournal(std::chrono::milliseconds limit) {
    waitRestored();
    return journal_ ? journal_->awaitKept(limit) : true;
  }

  // Stores the job under its id; an entry with the same id is replaced.
  void insertJob(std::shared_ptr<job> j);
  // Forgets the job with this id, if there is one.
  void removeJob(const std::string& id);
  // Forgets the job with this id if it has finished, in one step under the write lock:
  // of callers racing for the same job, exactly one is told that it was removed.
  bool removeFinishedJob(const std::string& id);

  // Runs `change` on the job under the write lock; dropped when the id is gone.
  // A change only assigns a few fields: it never waits and takes no other lock.
  template <std::invocable<job&> Change>
  void updateJob(const std::string& id, Change&& change) {
    using C = std::remove_reference_t<Change>;
    changeJob(id, const_cast<void*>(static_cast<const void*>(&change)),
              [](void* c, job& j) { (*static_cast<C*>(c))(j); });
  }

  // Marks an active job "cancelling" under the write lock, then, with the lock
  // released, requests its cancellation (a job still waiting for a permit ends at once,
  // on this thread, and records that through the lock) and kills its running child,
  // last, so that the run sees the cancellation whenever it sees its child killed.
  // A paused job has no run to stop: it becomes "cancelling" and `paused` is set, and
  // the caller ends it (removing its working folder first).
  cancelOutcome cancelJob(const std::string& id, bool* paused = nullptr);

  // Asks the run of a queued, starting or downloading job to stop and keep its working
  // folder: its cancellation is requested and its child killed (see cancelJob); the run
  // then ends the job "paused" and gives its permit back.
  pauseOutcome pauseJob(const std::string& id);
  // A paused or interrupted job back to "queued" with a fresh cancellation handle and no
  // failure; `resumed` receives the live record, for the caller to start its run again.
  resumeOutcome resumeJob(const std::string& id, std::shared_ptr<job>& resumed);
  // Puts a queued job first in line for a worker permit; false when it is not waiting.
  bool moveToFront(const std::string& id) { return workers_.moveToFront(id); }

  // Gives one worker permit back without waiting; nothing when none is taken.
  void releaseWorker() { workers_.release(); }

  // Removes every finished job.
  void pruneFinishedJobs();
  // Keeps only the newest retention.MaxJobHistory finished jobs by creation time;
  // a limit of 0 or less means no limit. Active jobs are neither counted nor removed.
  void pruneHistoryToLimit();

  // Copies of the `limit` newest jobs by creation time, newest first, taken under the
  // read lock; only the jobs returned are copied, and the copies carry no cancellation
  // handle and no process. `version`, when given, receives the change count the copies
  // belong to.
  std::vector<job> newestJobs(std::size_t limit, std::uint64_t* version = nullptr) const;
  // A copy of one job as `newestJobs` makes it.
  std::optional<job> findJob(const std::string& id) const;
  // Jobs queued, starting, downloading or processing (read lock).
  std::size_t countInProgress() const;
  // Ids of the jobs in an active status, "cancelling" included (read lock).
  std::vector<std::string> activeJobIDs() const;
  // Ids of the jobs whose working folders must stay: the active ones, the paused ones
  // and those cut off by the end of an earlier run, which may go on from their partial
  // files (read lock).
  std::vector<std::string> keptFolderIDs() const;

  // Changes made so far; a count that stands means an unchanged registry.
  std::uint64_t changeCount() const { return mu_.changes(); }

 private:
  friend struct JobRegistryTestAccess;  // the tests look at the lock and the live records

  // updateJob without the template: `apply(change, job)` under the write lock.
  void changeJob(const std::string& id, void* change, void (*apply)(void*, job&));

  // pruneHistoryToLimit under the write lock: the ids it removed.
  // The working folders of the interrupted jobs among them go into `kept`.
  std::vector<std::string> pruneHistoryLocked(std::int64_t limit, std::vector<std::string>& kept);

  // Waits until the jobs of earlier runs are in (see awaitRestore); one load when they are.
  void waitRestored() const {
    while (!restored_.load(std::memory_order_acquire)) restored_.wait(false);
  }

  // Under the write lock: the next journal number (0 when there is no journal).
  std::uint64_t nextJournalSeq() { return journal_ ? ++journalSeq_ : 0; }
  // With the lock released: the working folders of removed jobs that may still have one
  // (an interrupted job keeps its partial files until it goes).
  static void removeKeptFolders(const std::vector<std::string>& dirs);
  // With the lock released: hand over what `seq` numbered.
  void journalSaved(std::uint64_t seq, job snapshot);
  void journalRemoved(std::uint64_t seq, std::vector<std::string> ids);

  const std::uint64_t serial_;
  const retentionPolicy retention_;  // read-only after start-up
  mutable CountingSharedMutex mu_;   // guards `jobs_` and the changing fields of every job
  std::unordered_map<std::string, std::shared_ptr<job>> jobs_;
  JobJournal* journal_ = nullptr;  // set with the restored jobs, before any job exists
  std::atomic<bool> restored_{true};
  std::uint64_t journalSeq_ = 0;  // guarded by mu_
  storageLimit storage_;
  WorkerSlots workers_;
  WorkerSlots probes_{kProbesAtOnce};
};

}  // namespace quorvel
