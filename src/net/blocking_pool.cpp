#include "net/blocking_pool.h"

#include <chrono>
#include <thread>

namespace quorvel::net {

BlockingPool& BlockingPool::instance() {
  static auto* pool = new BlockingPool();  // lives until the process ends
  return *pool;
}

void BlockingPool::post(std::function<void()> work) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(work));
  if (idle_ > static_cast<int>(queue_.size()) - 1) {
    cv_.notify_one();
    return;
  }
  lock.unlock();
  std::thread([this] { worker(); }).detach();
}

void BlockingPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty()) {
      ++idle_;
      bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !queue_.empty(); });
      --idle_;
      if (!woke) return;
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace quorvel::net
