#include "net/blocking_pool.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "base/c_locale.h"

namespace quorvel::net {

BlockingPool& BlockingPool::instance() {
  static auto* pool = new BlockingPool();  // lives until the process ends
  return *pool;
}

std::string BlockingPool::post(std::function<void()> work) {
  std::unique_lock lock(mu_);
  if (idle_ <= static_cast<int>(queue_.size())) {
    // No idle thread is left for this work: a new one is made first, so that work that
    // cannot have a thread is never queued. It waits for the lock before it looks.
    try {
      std::thread([this] { worker(); }).detach();
    } catch (const std::system_error& e) {
      return errorCodeText(e.code());
    }
  }
  queue_.push_back(std::move(work));
  cv_.notify_one();
  return "";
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
