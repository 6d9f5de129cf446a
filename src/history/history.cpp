#include "history/history.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#include "base/config.h"
#include "base/instance.h"
#include "base/log.h"
#include "base/message_keys.h"
#include "base/paths.h"
#include "base/settings.h"
#include "history/schema.h"
#include "proc/process.h"

namespace quorvel {

using namespace historydb;

namespace {
std::mutex stateMu;
historyState state;  // guarded by stateMu
}  // namespace

void historydb::setHistoryState(historyState st) {
  std::lock_guard lk(stateMu);
  state = std::move(st);
}

historyState historyStatus() {
  std::lock_guard lk(stateMu);
  return state;
}

std::string historyFilePath() {
  const std::string dir = instanceDataDir();
  return dir.empty() ? "" : joinPath(dir, "history.db");
}

JobHistory::JobHistory(std::string path) : path_(std::move(path)) {}

JobHistory::~JobHistory() { close(); }

void JobHistory::setIdleDelay(std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  idleDelay_ = delay;
}

void JobHistory::start() {
  std::string noThread;
  {
    std::lock_guard lk(mu_);
    if (writer_.joinable() || closed_ || notWriting_) return;
    noThread = startThread(writer_, [this] { writerLoop(); });
    if (noThread.empty()) return;
    // Without its writer nothing would ever leave the queue: nothing is queued at all.
    notWriting_ = true;
    pending_.clear();
    next_ = highest_ + 1;
  }
  cv_.notify_all();
  const std::string why = "cannot start a thread to write it: " + noThread;
  logLine("Warning: the job history " + path_ + " is not written until the next start (" + why +
          ")");
  setHistoryState({false, msg::kHistoryNotWritable, why});
}

void JobHistory::handOver(std::uint64_t seq, change c) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (seq > highest_) highest_ = seq;
    if (notWriting_) {
      // Nothing more is written: the change counts as done.
      next_ = std::max(next_, seq + 1);
    } else {
      pending_.emplace(seq, std::move(c));
    }
  }
  cv_.notify_all();
}

void JobHistory::jobSaved(std::uint64_t seq, job snapshot) { handOver(seq, std::move(snapshot)); }

void JobHistory::jobsRemoved(std::uint64_t seq, std::vector<std::string> ids) {
  handOver(seq, std::move(ids));
}

bool JobHistory::flush(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!writer_.joinable()) return pending_.empty() || notWriting_;
  const std::uint64_t target = highest_;
  urgent_ = std::max(urgent_, target);
  cv_.notify_all();
  return cv_.wait_for(lk, limit, [&] { return next_ > target || notWriting_; });
}

void JobHistory::close() {
  flush();
  std::thread writer;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    stopping_ = true;
    writer = std::move(writer_);
  }
  cv_.notify_all();
  if (writer.joinable()) writer.join();
  disconnect();
}

void JobHistory::writerLoop() {
  // A number that never comes (its hand-over failed) holds the later ones back for at
  // most this long.
  constexpr auto kGapWait = std::chrono::seconds(2);
  std::unique_lock lk(mu_);
  const auto ready = [&] { return !pending_.empty() && pending_.begin()->first <= next_; };
  for (;;) {
    if (ready()) {
      // A burst is gathered for a moment and written in one transaction, unless someone
      // waits for it or the history closes.
      cv_.wait_for(lk, kHistoryBatchWindow, [&] { return stopping_ || urgent_ >= next_; });
      std::vector<std::map<std::uint64_t, change>::node_type> taken;
      std::uint64_t expected = next_;
      while (!pending_.empty() && pending_.begin()->first <= expected) {
        expected = pending_.begin()->first + 1;
        taken.push_back(pending_.extract(pending_.begin()));
      }
      std::vector<const change*> batch;
      batch.reserve(taken.size());
      for (auto& n : taken) batch.push_back(&n.mapped());
      lk.unlock();
      write(batch);
      lk.lock();
      next_ = std::max(next_, expected);
      cv_.notify_all();
      continue;
    }
    if (stopping_) return;
    if (pending_.empty() && db_ == nullptr) {
      cv_.wait(lk);
    } else if (pending_.empty()) {
      // Idle for a while: the database is closed and SQLite unloaded until the next write.
      if (!cv_.wait_for(lk, idleDelay_, [&] { return stopping_ || !pending_.empty(); })) {
        lk.unlock();
        disconnect();
        lk.lock();
      }
    } else if (!cv_.wait_for(lk, kGapWait,
                             [&] { return stopping_ || pending_.begin()->first <= next_; })) {
      next_ = pending_.begin()->first;
    }
  }
}

void JobHistory::write(const std::vector<const change*>& batch) {
  if (db_ == nullptr) {
    // Opened again with every check of start-up, a damaged file set aside the same way.
    if (failure f = connect(); !f.Text.empty()) {
      if (!f.Unavailable.empty()) {
        stopWriting(f);
      } else {
        writeFailed(f.Text);
      }
      return;
    }
  }
  // A job saved again later in the batch needs only its last record.
  std::map<std::string_view, std::size_t> lastSave;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (const job* j = std::get_if<job>(batch[i])) lastSave[j->ID] = i;
  }
  // A failure that leaves the file unwritable for now stops writing; any other loses
  // only its own change.
  int stopRC = SQLITE_OK;
  std::string stopText;
  const auto failed = [&](int rc, const std::string& what) {
    const std::string text = what + sqliteError(db_, rc);
    if (!isDamage(rc) && (rc & 0xff) != SQLITE_CONSTRAINT && (rc & 0xff) != SQLITE_TOOBIG &&
        (rc & 0xff) != SQLITE_MISMATCH && (rc & 0xff) != SQLITE_RANGE) {
      stopRC = rc;
      stopText = text;
    } else {
      writeFailed(text);
    }
  };
  int rc = exec(db_, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) failed(rc, "");
  for (std::size_t i = 0; i < batch.size() && stopRC == SQLITE_OK; ++i) {
    if (const job* j = std::get_if<job>(batch[i])) {
      if (lastSave[j->ID] != i) continue;
      rc = bindJob(upsert_, *j);
      if (rc == SQLITE_OK) rc = sq.step(upsert_);
      if (rc != SQLITE_DONE) failed(rc, "job " + j->ID + ": ");
      sq.clear_bindings(upsert_);
      sq.reset(upsert_);
      continue;
    }
    for (const auto& id : std::get<std::vector<std::string>>(*batch[i])) {
      rc = bindText(remove_, 0, id);
      if (rc == SQLITE_OK) rc = sq.step(remove_);
      if (rc != SQLITE_DONE) failed(rc, "removing job " + id + ": ");
      sq.clear_bindings(remove_);
      sq.reset(remove_);
      if (stopRC != SQLITE_OK) break;
    }
  }
  if (stopRC == SQLITE_OK && (rc = exec(db_, "COMMIT")) != SQLITE_OK) failed(rc, "");
  if (stopRC == SQLITE_OK) return;
  exec(db_, "ROLLBACK");
  const int sysErrno = sq.system_errno(db_);
  disconnect();
  stopWriting({stopText, unavailableKey(stopRC, sysErrno, path_)});
}

void JobHistory::writeFailed(const std::string& what) {
  if (warned_) return;
  warned_ = true;
  logLine("Warning: could not write the job history " + path_ + " (" + what + ")");
}

void JobHistory::stopWriting(const failure& why) {
  {
    std::lock_guard lk(mu_);
    if (notWriting_) return;
    notWriting_ = true;
    // What waits is never written: it counts as done.
    if (!pending_.empty()) next_ = std::max(next_, pending_.rbegin()->first + 1);
    pending_.clear();
    next_ = std::max(next_, highest_ + 1);
    // Said before anyone waiting is let go, so that what they see next already says it.
    logLine("Warning: the job history " + path_ + " is not written until the next start (" +
            why.Text + ")");
    setHistoryState({false, why.Unavailable, why.Text});
  }
  cv_.notify_all();
}

namespace {
std::atomic<JobHistory*> startedHistory{nullptr};
}  // namespace

void startJobHistory(JobRegistry& jobs, std::int64_t nowUnixSeconds) {
  jobs.awaitRestore();
  const std::string path = historyFilePath();
  const std::int64_t limit = jobs.retention().MaxJobHistory;
  const std::string finishedAt = localTimeText(nowUnixSeconds);
  const auto load = [&jobs, path, limit, finishedAt] {
    JobHistory::opened o = JobHistory::open(path, limit, finishedAt);
    JobHistory* h = o.history.release();
    if (h) h->start();
    // Known to closeJobHistory before any change can be handed to it.
    startedHistory.store(h);
    // A paused or interrupted job goes on in its working folder, where its partial
    // files are kept.
    const std::string tmp = currentFolders()->TempDir;
    for (auto& j : o.jobs) j->JobDir = joinPath(tmp, j->ID);
    jobs.restoreJobs(std::move(o.jobs), h);
  };
  try {
    std::thread(load).detach();
  } catch (const std::system_error&) {
    load();
  }
}

void closeJobHistory() {
  if (JobHistory* h = startedHistory.load()) h->close();
}

}  // namespace quorvel
