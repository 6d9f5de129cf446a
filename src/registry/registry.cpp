/*
 * Holds the download jobs in a map by id and carries out their changes: inserting, updating,
 * cancelling, pausing, resuming and pruning. A change waits for the restored jobs, takes the write
 * lock, edits the live record and, when a journal is set, draws a journal number and copies the
 * record under that same lock. The slow or re-entrant work follows once the lock is released:
 * handing the copy to the journal, requesting a stop, killing a child, deleting folders. Queries
 * take the shared lock and hand out copies or ids, so their callers need no lock to read the
 * result.
 */
#include "registry/registry.h"

#include <algorithm>

#include "base/message_keys.h"
#include "proc/process.h"
#include "storage/files.h"

namespace quorvel {

namespace {

// The copy that leaves the lock: same fields, no handles.
job copyWithoutHandles(const job& j) {
  // The plain copy shares the stop state and the child with the live job; both are replaced so
  // that a snapshot can neither cancel the run nor keep its process handle alive. `nostopstate`
  // avoids allocating a stop state that nobody would use.
  job c = j;
  c.cancel = std::stop_source(std::nostopstate);
  c.process.reset();
  return c;
}

// The fields whose change is written through to the journal; all short texts, so taking
// them costs no allocation on the progress path.
struct journalMark {
  // A field added here must also go into the constructor and `same`. Fields left out, such as
  // Progress or Title, reach the journal only in a snapshot that something else caused.
  std::string Status, Mode, Compression, UserAgentProfile;
  bool NormalizeAudio;
  explicit journalMark(const job& j)
      : Status(j.Status),
        Mode(j.Mode),
        Compression(j.Compression),
        UserAgentProfile(j.UserAgentProfile),
        NormalizeAudio(j.NormalizeAudio) {}
  bool same(const job& j) const {
    return Status == j.Status && Mode == j.Mode && Compression == j.Compression &&
           UserAgentProfile == j.UserAgentProfile && NormalizeAudio == j.NormalizeAudio;
  }
};

std::uint64_t nextSerial() {
  // Relaxed order is enough: the numbers only have to differ, and they order no other memory.
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

bool isInterruptedJob(const job& j) {
  return j.Status == statusError && j.ErrorKey == msg::kInterrupted;
}

void JobRegistry::removeKeptFolders(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    if (!dir.empty()) removeTree(dir);
  }
}

bool isActiveStatus(std::string_view s) { return isInProgressStatus(s) || s == statusCancelling; }

bool isFinishedStatus(std::string_view s) {
  return s == statusDone || s == statusError || s == statusCancelled;
}

bool isInProgressStatus(std::string_view s) {
  return s == statusQueued || s == statusStarting || s == statusDownloading ||
         s == statusProcessing;
}

JobRegistry::JobRegistry(retentionPolicy r, std::int64_t maxConcurrentJobs)
    : serial_(nextSerial()),
      retention_(r),
      storage_(r.MaxDownloadBytes),
      workers_(maxConcurrentJobs <= 0 ? 2 : maxConcurrentJobs) {}

void JobRegistry::journalSaved(std::uint64_t seq, job snapshot) {
  // Numbers start at 1, so 0 means that no journal was set when the change was made or that
  // nothing was removed. A nonzero `seq` therefore also proves that `journal_` is not null.
  if (seq != 0) journal_->jobSaved(seq, std::move(snapshot));
}

void JobRegistry::journalRemoved(std::uint64_t seq, std::vector<std::string> ids) {
  if (seq != 0) journal_->jobsRemoved(seq, std::move(ids));
}

void JobRegistry::restoreJobs(std::vector<std::shared_ptr<job>> restored, JobJournal* journal) {
  {
    std::unique_lock lk(mu_);
    jobs_.reserve(jobs_.size() + restored.size());
    for (auto& j : restored) {
      std::string id = j->ID;
      jobs_.insert_or_assign(std::move(id), std::move(j));
    }
    // Set in the same locked section as the restored jobs, which thus draw no numbers themselves.
    journal_ = journal;
  }
  // The release store pairs with the acquire load in `waitRestored`, so a thread that passes it
  // sees the jobs and `journal_`. The notification is needed because waiters sleep on the flag.
  restored_.store(true, std::memory_order_release);
  restored_.notify_all();
}

void JobRegistry::insertJob(std::shared_ptr<job> j) {
  waitRestored();
  std::string id = j->ID;
  std::uint64_t seq = 0;
  job snapshot;
  {
    std::unique_lock lk(mu_);
    // Copied before the pointer is moved into the map and while the lock is held; after that
    // another thread may already be changing the record.
    if (journal_) snapshot = copyWithoutHandles(*j);
    jobs_.insert_or_assign(std::move(id), std::move(j));
    seq = nextJournalSeq();
  }
  journalSaved(seq, std::move(snapshot));
}

// `apply` runs with the lock held, and the lock is not recursive: calling a registry method from a
// change would deadlock.
void JobRegistry::changeJob(const std::string& id, void* change, void (*apply)(void*, job&)) {
  waitRestored();
  std::uint64_t seq = 0;
  std::optional<job> snapshot;
  {
    std::unique_lock lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    job& j = *it->second;
    if (!journal_) {
      apply(change, j);
      return;
    }
    const journalMark before(j);
    apply(change, j);
    // A change of progress alone ends here without drawing a number, since a number never handed
    // over would leave a gap in the journal's order. The change count still rises when the lock is
    // released.
    if (before.same(j)) return;
    snapshot = copyWithoutHandles(j);
    seq = nextJournalSeq();
  }
  journalSaved(seq, std::move(*snapshot));
}

void JobRegistry::removeJob(const std::string& id) {
  waitRestored();
  std::uint64_t seq = 0;
  {
    std::unique_lock lk(mu_);
    if (jobs_.erase(id) == 0) return;
    seq = nextJournalSeq();
  }
  journalRemoved(seq, {id});
}

bool JobRegistry::removeFinishedJob(const std::string& id) {
  waitRestored();
  std::uint64_t seq = 0;
  std::vector<std::string> kept;
  {
    std::unique_lock lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || !isFinishedStatus(it->second->Status)) return false;
    // Read before the erase, which may destroy the record.
    if (isInterruptedJob(*it->second)) kept.push_back(it->second->JobDir);
    jobs_.erase(it);
    seq = nextJournalSeq();
  }
  journalRemoved(seq, {id});
  removeKeptFolders(kept);
  return true;
}

cancelOutcome JobRegistry::cancelJob(const std::string& id, bool* paused) {
  waitRestored();
  std::stop_source cancel;
  std::shared_ptr<ProcessHandle> process;
  std::uint64_t seq = 0;
  std::optional<job> snapshot;
  {
    std::unique_lock lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return cancelOutcome::notFound;
    job& j = *it->second;
    if (isFinishedStatus(j.Status)) return cancelOutcome::finished;
    // Must come before Status is overwritten below.
    if (paused) *paused = j.Status == statusPaused;
    // A repeated cancel is not journaled again, but it still requests the stop and kills the
    // child.
    const bool changed = j.Status != statusCancelling;
    j.Status = statusCancelling;
    // Both handles are copied out because stop callbacks run inside `request_stop` on this thread
    // and may take the lock; the shared pointer keeps the handle alive until the kill.
    cancel = j.cancel;
    process = j.process;
    if (journal_ && changed) {
      snapshot = copyWithoutHandles(j);
      seq = nextJournalSeq();
    }
  }
  if (snapshot) journalSaved(seq, std::move(*snapshot));
  cancel.request_stop();
  if (process) process->kill();
  return cancelOutcome::requested;
}

pauseOutcome JobRegistry::pauseJob(const std::string& id) {
  waitRestored();
  std::stop_source cancel;
  std::shared_ptr<ProcessHandle> process;
  {
    std::unique_lock lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return pauseOutcome::notFound;
    job& j = *it->second;
    if (j.Status == statusProcessing) return pauseOutcome::processing;
    if ((j.Status != statusQueued && j.Status != statusStarting && j.Status != statusDownloading) ||
        j.PauseRequested) {
      return pauseOutcome::notPausable;
    }
    // Set before the stop is requested, so that the run can tell a pause from a cancellation.
    // Status stays as it is here, hence no snapshot.
    j.PauseRequested = true;
    cancel = j.cancel;
    process = j.process;
  }
  // A job still in line leaves it now, on this thread, and shows "paused" at once.
  cancel.request_stop();
  if (process) process->kill();
  return pauseOutcome::requested;
}

resumeOutcome JobRegistry::resumeJob(const std::string& id, std::shared_ptr<job>& resumed) {
  waitRestored();
  std::uint64_t seq = 0;
  std::optional<job> snapshot;
  {
    std::unique_lock lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return resumeOutcome::notFound;
    job& j = *it->second;
    // Of two callers racing to resume, the second finds "queued" and is refused, so one run is
    // started. Without the stored request there is nothing to start from.
    if ((j.Status != statusPaused && !isInterruptedJob(j)) || !j.Request) {
      return resumeOutcome::notResumable;
    }
    j.Status = statusQueued;
    j.PauseRequested = false;
    // A stop request cannot be taken back; with the old source the new run would be cancelled from
    // the start.
    j.cancel = std::stop_source();
    j.Error.clear();
    j.ErrorKey = {};
    j.ErrorArgs.clear();
    j.UpdateHint = false;
    j.Cause = {};
    j.FailureText.clear();
    j.FinishedAt.clear();
    j.Transfer = {};
    resumed = it->second;
    if (journal_) {
      snapshot = copyWithoutHandles(j);
      seq = nextJournalSeq();
    }
  }
  if (snapshot) journalSaved(seq, std::move(*snapshot));
  return resumeOutcome::resumed;
}

void JobRegistry::pruneFinishedJobs() {
  waitRestored();
  std::uint64_t seq = 0;
  std::vector<std::string> removed, kept;
  {
    std::unique_lock lk(mu_);
    std::erase_if(jobs_, [&](const auto& kv) {
      if (!isFinishedStatus(kv.second->Status)) return false;
      if (journal_) removed.push_back(kv.first);
      if (isInterruptedJob(*kv.second)) kept.push_back(kv.second->JobDir);
      return true;
    });
    // The whole batch shares one number. With no journal or nothing removed, `seq` stays 0 and
    // nothing is handed over.
    if (!removed.empty()) seq = nextJournalSeq();
  }
  journalRemoved(seq, std::move(removed));
  removeKeptFolders(kept);
}

void JobRegistry::pruneHistoryToLimit() {
  const std::int64_t limit = retention_.MaxJobHistory;
  if (limit <= 0) return;
  waitRestored();

  std::uint64_t seq = 0;
  std::vector<std::string> doomed, kept;
  {
    std::unique_lock lk(mu_);
    doomed = pruneHistoryLocked(limit, kept);
    if (journal_ && !doomed.empty()) seq = nextJournalSeq();
  }
  journalRemoved(seq, std::move(doomed));
  removeKeptFolders(kept);
}

std::vector<std::string> JobRegistry::pruneHistoryLocked(std::int64_t limit,
                                                         std::vector<std::string>& kept) {
  // The pointers refer to keys inside the map and hold only until those entries are erased.
  std::vector<std::pair<std::int64_t, const std::string*>> finished;
  for (const auto& [id, j] : jobs_) {
    if (isFinishedStatus(j->Status)) finished.emplace_back(j->CreatedSort, &id);
  }
  if (static_cast<std::int64_t>(finished.size()) <= limit) return {};

  // At least 1 after the check above, so `excess - 1` is a valid position. With 12 finished jobs
  // and a limit of 10 it is 2: the element at index 1 is put in place, and the first two are the
  // oldest, in no particular order.
  const auto excess =
      static_cast<std::ptrdiff_t>(finished.size()) - static_cast<std::ptrdiff_t>(limit);
  // Only the oldest `excess` need to be known, not a full order.
  std::nth_element(finished.begin(), finished.begin() + (excess - 1), finished.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The ids are copied, since erasing an entry destroys the key its pointer refers to.
  std::vector<std::string> doomed;
  doomed.reserve(static_cast<std::size_t>(excess));
  for (auto it = finished.begin(); it != finished.begin() + excess; ++it)
    doomed.push_back(*it->second);
  for (const auto& id : doomed) {
    auto it = jobs_.find(id);
    if (isInterruptedJob(*it->second)) kept.push_back(it->second->JobDir);
    jobs_.erase(it);
  }
  return doomed;
}

std::vector<job> JobRegistry::newestJobs(std::size_t limit, std::uint64_t* version) const {
  waitRestored();
  std::vector<const job*> order;
  std::vector<job> out;
  std::shared_lock lk(mu_);
  // Read under the shared lock, where no exclusive section can end, so the count matches the
  // copies exactly.
  if (version) *version = mu_.changes();
  order.reserve(jobs_.size());
  for (const auto& [id, j] : jobs_) order.push_back(j.get());
  const auto newer = [](const job* a, const job* b) { return a->CreatedSort > b->CreatedSort; };
  // A limit of 10 with 3 jobs gives 3, which keeps the sort's middle iterator in range.
  const std::size_t n = std::min(limit, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(),
                    newer);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(copyWithoutHandles(*order[i]));
  return out;
}

std::optional<job> JobRegistry::findJob(const std::string& id) const {
  waitRestored();
  std::shared_lock lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return copyWithoutHandles(*it->second);
}

std::size_t JobRegistry::countInProgress() const {
  waitRestored();
  std::shared_lock lk(mu_);
  return static_cast<std::size_t>(std::count_if(jobs_.begin(), jobs_.end(), [](const auto& kv) {
    return isInProgressStatus(kv.second->Status);
  }));
}

std::vector<std::string> JobRegistry::activeJobIDs() const {
  waitRestored();
  std::vector<std::string> ids;
  std::shared_lock lk(mu_);
  for (const auto& [id, j] : jobs_) {
    if (isActiveStatus(j->Status)) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> JobRegistry::keptFolderIDs() const {
  waitRestored();
  std::vector<std::string> ids;
  std::shared_lock lk(mu_);
  for (const auto& [id, j] : jobs_) {
    // An interrupted job has the status "error", so the status tests alone would miss it and its
    // partial files.
    if (isActiveStatus(j->Status) || j->Status == statusPaused || isInterruptedJob(*j)) {
      ids.push_back(id);
    }
  }
  return ids;
}

}  // namespace quorvel
