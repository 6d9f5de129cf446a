// What the tests look at inside a job registry: its lock, and a live record's child
// (which copies leave out).
#pragma once

#include <mutex>
#include <shared_mutex>

#include "registry/registry.h"

namespace quorvel {

struct JobRegistryTestAccess {
  static CountingSharedMutex& lock(JobRegistry& r) { return r.mu_; }
  // Whether the live record has a child: its process or its name set (read lock).
  static bool hasProcess(const JobRegistry& r, const job& j) {
    std::shared_lock lk(r.mu_);
    return j.process != nullptr || !j.processName.empty();
  }
};

}  // namespace quorvel
