#include "registry/worker_slots.h"

#include <algorithm>

namespace quorvel {

WorkerSlots::WorkerSlots(std::int64_t permits) : permits_(permits) {}

WorkerSlots::~WorkerSlots() = default;

bool WorkerSlots::acquire(std::stop_token stop) {
  if (stop.stop_requested()) return false;
  return acquire(join(), std::move(stop));
}

std::uint64_t WorkerSlots::join() {
  std::lock_guard lk(mu_);
  auto w = std::make_unique<Waiter>();
  w->ticket = nextTicket_++;
  line_.push_back(std::move(w));
  return line_.back()->ticket;
}

bool WorkerSlots::acquire(std::uint64_t ticket, std::stop_token stop) {
  std::unique_lock lk(mu_);
  // The wait ends when this ticket is first in line with a permit free, or on
  // cancellation; the stop token wakes the wait itself, so nothing polls.
  const bool served = !stop.stop_requested() && cv_.wait(lk, stop, [&] {
    return line_.front()->ticket == ticket && taken_ < permits_;
  });

  if (served) {
    line_.pop_front();
    ++taken_;
    // With more permits free, the next in line may go as well.
    serve(lk);
    return true;
  }

  // Cancelled: leave the line without a permit. Whoever stood behind may now be first.
  auto it = std::find_if(line_.begin(), line_.end(),
                         [ticket](const auto& w) { return w->ticket == ticket; });
  if (it != line_.end()) line_.erase(it);
  serve(lk);
  return false;
}

void WorkerSlots::enqueue(std::stop_token stop, std::function<void()> granted,
                          std::function<void()> cancelled, std::string key) {
  auto w = std::make_unique<Waiter>();
  w->key = std::move(key);
  w->granted = std::move(granted);
  w->cancelled = std::move(cancelled);
  // Watched before the waiter is in line: a stop requested now finds nothing to take
  // out, and is seen below instead.
  const Waiter* self = w.get();
  w->onStop.emplace(stop, [this, self] { withdraw(self); });

  std::unique_lock lk(mu_);
  if (stop.stop_requested()) {
    lk.unlock();
    std::function<void()> gaveUp = std::move(w->cancelled);
    w.reset();
    gaveUp();
    return;
  }
  w->ticket = nextTicket_++;
  line_.push_back(std::move(w));
  serve(lk);
}

void WorkerSlots::withdraw(const Waiter* w) {
  std::unique_lock lk(mu_);
  auto it = std::find_if(line_.begin(), line_.end(), [w](const auto& p) { return p.get() == w; });
  if (it == line_.end()) return;  // granted already, or not yet in line
  std::unique_ptr<Waiter> gone = std::move(*it);
  line_.erase(it);
  serve(lk);
  lk.unlock();
  std::function<void()> gaveUp = std::move(gone->cancelled);
  // This runs inside `gone`'s own stop callback, which may end while it runs.
  gone.reset();
  gaveUp();
}

void WorkerSlots::serve(std::unique_lock<std::mutex>& lk) {
  // One thread hands out permits at a time, and looks again before it stops, so work
  // granted here that gives its permit straight back does not nest another loop.
  if (serving_) return;
  serving_ = true;
  while (!line_.empty() && taken_ < permits_) {
    if (!line_.front()->granted) {
      // Every blocked caller checks whether it is first; only the first takes the permit.
      cv_.notify_all();
      break;
    }
    std::unique_ptr<Waiter> w = std::move(line_.front());
    line_.pop_front();
    ++taken_;
    lk.unlock();
    std::function<void()> granted = std::move(w->granted);
    w.reset();  // ends the watch on its cancellation, after one that runs right now
    granted();
    lk.lock();
  }
  serving_ = false;
}

void WorkerSlots::release() {
  std::unique_lock lk(mu_);
  if (taken_ == 0) return;
  --taken_;
  serve(lk);
}

bool WorkerSlots::moveToFront(const std::string& key) {
  if (key.empty()) return false;
  std::lock_guard lk(mu_);
  auto it = std::find_if(line_.begin(), line_.end(),
                         [&](const auto& w) { return w->granted && w->key == key; });
  if (it == line_.end()) return false;
  std::unique_ptr<Waiter> w = std::move(*it);
  line_.erase(it);
  line_.push_front(std::move(w));
  return true;
}

void WorkerSlots::setPermits(std::int64_t permits) {
  std::unique_lock lk(mu_);
  permits_ = std::max<std::int64_t>(permits, 1);
  serve(lk);
}

std::int64_t WorkerSlots::permits() const {
  std::lock_guard lk(mu_);
  return permits_;
}

std::int64_t WorkerSlots::available() const {
  std::lock_guard lk(mu_);
  return std::max<std::int64_t>(permits_ - taken_, 0);
}

std::size_t WorkerSlots::waiting() const {
  std::lock_guard lk(mu_);
  return line_.size();
}

}  // namespace quorvel
