// Worker slots: a first-come-first-served counting semaphore whose wait also ends
// when the waiter's job is cancelled. A place in its line is taken either by a caller
// that blocks until its turn, or by work that holds no thread while it waits and is
// called back when its turn comes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace quorvel {

class WorkerSlots {
 public:
  explicit WorkerSlots(std::int64_t permits);
  ~WorkerSlots();

  WorkerSlots(const WorkerSlots&) = delete;
  WorkerSlots& operator=(const WorkerSlots&) = delete;

  // Waits for a permit. Gives true holding one, or false when cancellation was
  // requested before a permit came (also when it was requested before the call);
  // a waiter that gives up holds nothing and leaves its place in the line.
  // Waiters are served strictly in the order in which they called.
  bool acquire(std::stop_token stop);
  // Takes a place in the line now, for a wait that comes later (a job's thread may get
  // going after a job created after it). Every ticket must be passed to `acquire`.
  std::uint64_t join();
  // Waits, from the place `ticket` took, as `acquire(stop)` does.
  bool acquire(std::uint64_t ticket, std::stop_token stop);

  // Takes a place in the line for work that holds no thread while it waits. When its
  // turn comes with a permit free, a permit is taken for it and `granted` runs: on the
  // thread that freed the permit, or on the caller's when one is free at once, and
  // outside every lock of this object. The permit is then held until `release`.
  // When `stop` is requested first, the place is given up without a permit and
  // `cancelled` runs instead, on the thread that requested the stop (on the caller's
  // when that happened before the call). Exactly one of the two runs.
  // `key`, when given, names the place for moveToFront.
  void enqueue(std::stop_token stop, std::function<void()> granted, std::function<void()> cancelled,
               std::string key = {});

  // Moves the enqueued work named `key` to the front of the line; false when none waits.
  bool moveToFront(const std::string& key);

  // Changes the number of permits now (1 at least). Work in line is served at once when
  // more are free; with fewer, permits taken beyond the number are not handed out again
  // once they come back.
  void setPermits(std::int64_t permits);

  // Gives one permit back; does nothing when none is taken. Never waits for a permit,
  // but may run the `granted` work of the next in line before it returns.
  void release();

  std::int64_t permits() const;
  // Permits free right now.
  std::int64_t available() const;
  // Places taken in the line and not yet served.
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::uint64_t ticket = 0;
    std::function<void()> granted;  // empty for a caller blocked in `acquire`
    std::function<void()> cancelled;
    std::string key;
    // Declared last, so that it is the first to go: once it is gone, no cancellation
    // looks for this waiter any more.
    std::optional<std::stop_callback<std::function<void()>>> onStop;
  };

  // Hands free permits to the front of the line: work waiting there is taken out and
  // granted on this thread; a blocked caller at the front is woken to take its permit
  // itself. Called with `lk` held; holds it again on return.
  void serve(std::unique_lock<std::mutex>& lk);
  // The cancellation of enqueued work: out of the line, then `cancelled`.
  void withdraw(const Waiter* w);

  std::int64_t permits_;  // guarded by mu_
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::int64_t taken_ = 0;
  std::uint64_t nextTicket_ = 0;
  std::deque<std::unique_ptr<Waiter>> line_;  // oldest first
  bool serving_ = false;                      // a thread is in `serve`'s loop
};

}  // namespace quorvel
