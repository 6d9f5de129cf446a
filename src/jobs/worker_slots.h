// Worker slots: a first-come-first-served counting semaphore whose wait also ends
// when the waiter's job is cancelled.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>

namespace quorvel {

class WorkerSlots {
 public:
  explicit WorkerSlots(std::int64_t permits);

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

  // Gives one permit back; does nothing when none is taken. Never waits for a permit.
  void release();

  std::int64_t permits() const { return permits_; }
  // Permits free right now.
  std::int64_t available() const;
  // Callers currently waiting in `acquire`.
  std::size_t waiting() const;

 private:
  const std::int64_t permits_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::int64_t taken_ = 0;
  std::uint64_t nextTicket_ = 0;
  std::deque<std::uint64_t> line_;  // tickets of the waiters, oldest first
};

}  // namespace quorvel
