// The job history kept on disk, so that the job list survives a restart: one SQLite
// database per instance (history.db in the instance's data folder), in WAL mode with
// full syncs, so that a job whose record was written is never lost, whatever way the
// process ends.
//
// The registry hands every change over (see JobJournal in jobs/registry.h); one writer
// thread of the history's own writes them in the order the registry numbered them,
// everything that came within kHistoryBatchWindow in one transaction, so that a burst
// of jobs costs one synced write rather than one each. Nothing is written on the
// caller's thread, and the job list is still answered from memory; a caller that must
// know its changes are on disk waits for them (awaitKept).
//
// A file is set aside only when its content is no history of this build: damaged
// (SQLite finds it corrupt or no database, or its integrity check fails), of a newer
// schema, or another program's database. A file that cannot be written for now (a full
// disk, another program holding its lock, a read-only file, any other I/O failure) is
// kept as it is: the jobs it holds are still read where they can be, nothing is written
// until the next start, which tries it again, and historyStatus() says why.
//
// SQLite is loaded only while there is work: the database is opened for the start-up
// read and closed after it, opened again by the next write, and closed, with SQLite
// unloaded, once the writer has had nothing to do for kHistoryIdleDelay. An idle
// process holds none of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "registry/registry.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel {

class sqliteLibrary;

// How long the writer waits with nothing to write before it closes the database.
inline constexpr std::chrono::milliseconds kHistoryIdleDelay = std::chrono::seconds(5);

// How long the writer gathers changes before it writes them in one transaction.
inline constexpr std::chrono::milliseconds kHistoryBatchWindow{50};

// The schema this build reads and writes (the database's user_version). A database of
// a higher version, written by a later release, is set aside, never changed.
inline constexpr std::int64_t kHistorySchemaVersion = 1;

// "history.db" in the instance's data folder ($XDG_DATA_HOME or ~/.local/share, then
// "Quorvel", or "Quorvel/instances/NAME" for a named instance); "" when unknown.
std::string historyFilePath();

// Whether the history is written, and when not, why: a catalogue key (history_disk_full,
// history_busy, history_read_only, or history_not_writable with `Detail` in its place)
// and the failure's own text.
struct historyState {
  bool Writable = true;
  std::string_view ReasonKey;
  std::string Detail;
};

// The state of the history that opened last in this process (writable until one has
// failed to open or to write).
historyState historyStatus();

class JobHistory final : public JobJournal {
 public:
  // What opening gives: the history (null when none can be kept) and the jobs read back.
  struct opened {
    std::unique_ptr<JobHistory> history;
    std::vector<std::shared_ptr<job>> jobs;
  };

  // Opens the database at `path` (creating it and its folders), reads the stored jobs,
  // newest first, at most `limit` of them (0 or less: all), and deletes the rows beyond
  // the limit. A job stored in an active status was cut off by the end of the process:
  // it comes back "error" with the "interrupted" message, finished at `finishedAt`, and
  // is written back so. Loaded jobs keep their request; they have no process and no
  // cancellation.
  //
  // A database whose content cannot be used (not a database, damaged, failing its
  // integrity check, of a newer schema, another program's) is renamed to
  // PATH.damaged-YYYYMMDD-HHMMSS, with its -wal and -shm files, with one warning line
  // naming both paths, and a new one is started. A database that cannot be written for
  // now is left as it is: one warning line says so, its jobs are read without writing
  // where they can be, and `history` is null (nothing is written until the next start;
  // historyStatus() tells why). When a new one cannot be made, or SQLite cannot be
  // loaded, one warning line says so and no history is kept. Opening never ends the
  // process. The database is closed again after the read; the writer, not started yet
  // (see start()), opens it with the same checks when it has something to write.
  static opened open(const std::string& path, std::int64_t limit, const std::string& finishedAt);

  ~JobHistory() override;  // close()
  JobHistory(const JobHistory&) = delete;
  JobHistory& operator=(const JobHistory&) = delete;

  // Starts the writer thread.
  void start();
  // The idle time after which the writer closes the database (kHistoryIdleDelay unless
  // changed, as tests do).
  void setIdleDelay(std::chrono::milliseconds delay);
  // Waits until every change handed over so far is written, for at most `limit`; true
  // when all were (or none will be: writing has stopped until the next start). The
  // changes waited for are written at once, without the batch window.
  bool flush(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Writes what is pending (within flush's limit), stops the writer and closes the
  // database, which leaves it checkpointed. Later changes are dropped.
  void close();

  const std::string& path() const { return path_; }

  // JobJournal: queue the change for the writer; never waits for a write.
  void jobSaved(std::uint64_t seq, job snapshot) override;
  void jobsRemoved(std::uint64_t seq, std::vector<std::string> ids) override;
  bool awaitKept(std::chrono::milliseconds limit) override { return flush(limit); }

 private:
  using change = std::variant<job, std::vector<std::string>>;

  // Why a connection failed: the text, and when the file is only unavailable for now
  // (kept, to be tried again at the next start), the catalogue key of the cause.
  struct failure {
    std::string Text;
    std::string_view Unavailable;  // empty: no history can be kept at all
  };

  explicit JobHistory(std::string path);
  // Loads SQLite and opens the database (with its checks, setting a damaged file aside)
  // and the statements; given `jobs`, reads the stored ones into it (see open()). An
  // empty text on success, else why not, with nothing left open.
  failure connect(std::vector<std::shared_ptr<job>>* jobs = nullptr, std::int64_t limit = 0,
                  const std::string& finishedAt = "");
  // Closes the database and unloads SQLite, if open.
  void disconnect();
  void handOver(std::uint64_t seq, change c);
  void writerLoop();
  // Writes the changes, in order, in one transaction.
  void write(const std::vector<const change*>& batch);
  // One warning line for the first failed write; later ones are quiet.
  void writeFailed(const std::string& what);
  // Writing stops until the next start (the file is unavailable for now): one warning
  // line, and historyStatus() tells why. Writer thread only.
  void stopWriting(const failure& why);

  std::string path_;
  // The writer's (or, before start() and after close(), the caller's): the hold on the
  // library, with the database and its statements open.
  std::unique_ptr<sqliteLibrary> lib_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;

  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  std::map<std::uint64_t, change> pending_;  // by number
  std::uint64_t next_ = 1;                   // the number to write next
  std::uint64_t highest_ = 0;                // the highest number handed over
  bool stopping_ = false;
  bool closed_ = false;
  bool notWriting_ = false;   // the file is unavailable until the next start
  std::uint64_t urgent_ = 0;  // changes up to this number are awaited: no batch window
  std::chrono::milliseconds idleDelay_ = kHistoryIdleDelay;
  std::thread writer_;
  bool warned_ = false;  // writer thread only
};

// Start-up, with the registry still empty: the registry waits for the stored jobs (see
// JobRegistry::awaitRestore) while a thread of the history's own opens the history at
// historyFilePath() and reads them, so that a long history never delays the server.
// The registry then has them, and writes every later change through to the history
// (or, when none can be kept, to nothing). The history lives until the process ends.
void startJobHistory(JobRegistry& jobs, std::int64_t nowUnixSeconds);
// A normal stop: writes what is pending and closes the history started above, if any.
void closeJobHistory();

}  // namespace quorvel
