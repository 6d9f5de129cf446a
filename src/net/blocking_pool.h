// Threads for handlers that may block (a probe waits on yt-dlp for up to 30 s), so no
// request waits for another. Idle threads are reused and leave after a quiet spell.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace quorvel::net {

class BlockingPool {
 public:
  static BlockingPool& instance();
  // Hands `work` to an idle thread, or to a new one. "" when taken; otherwise the
  // system's text of why no thread could be made, and `work` is dropped.
  std::string post(std::function<void()> work);

 private:
  void worker();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
};

}  // namespace quorvel::net
