#include "jobs/worker_slots.h"

#include <algorithm>

namespace quorvel {

WorkerSlots::WorkerSlots(std::int64_t permits) : permits_(permits) {}

bool WorkerSlots::acquire(std::stop_token stop) {
  if (stop.stop_requested()) return false;
  return acquire(join(), std::move(stop));
}

std::uint64_t WorkerSlots::join() {
  std::lock_guard lk(mu_);
  line_.push_back(nextTicket_);
  return nextTicket_++;
}

bool WorkerSlots::acquire(std::uint64_t ticket, std::stop_token stop) {
  std::unique_lock lk(mu_);
  // The wait ends when this ticket is first in line with a permit free, or on
  // cancellation; the stop token wakes the wait itself, so nothing polls.
  const bool served = !stop.stop_requested() &&
                      cv_.wait(lk, stop, [&] { return line_.front() == ticket && taken_ < permits_; });

  if (served) {
    line_.pop_front();
    ++taken_;
    // With more permits free, the next in line may go as well.
    if (!line_.empty() && taken_ < permits_) cv_.notify_all();
    return true;
  }

  // Cancelled: leave the line without a permit. Whoever stood behind may now be first.
  if (auto it = std::find(line_.begin(), line_.end(), ticket); it != line_.end()) line_.erase(it);
  if (!line_.empty() && taken_ < permits_) cv_.notify_all();
  return false;
}

void WorkerSlots::release() {
  std::lock_guard lk(mu_);
  if (taken_ == 0) return;
  --taken_;
  // Every waiter checks whether it is first; only the first takes the permit.
  if (!line_.empty()) cv_.notify_all();
}

std::int64_t WorkerSlots::available() const {
  std::lock_guard lk(mu_);
  return permits_ - taken_;
}

std::size_t WorkerSlots::waiting() const {
  std::lock_guard lk(mu_);
  return line_.size();
}

}  // namespace quorvel
