// The controller's mutex as the job framework's own code takes it. Idle pool threads that are given a
// job while it is held are woken only once this thread has let go of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "Kestrune/Sys/Sync.h"

namespace Kestrune::Jobs {

class GuardLock {
 public:
  explicit GuardLock(Thread::Mutex* mutex);
  ~GuardLock();
  GuardLock(const GuardLock&) = delete;
  GuardLock& operator=(const GuardLock&) = delete;

 private:
  Thread::Mutex* mutex_;
};

// Wakes a thread waiting on wake: at once when this thread holds no guard, else once it lets go of the
// last one. pending counts the wakes not yet made (the pool waits for none before its threads' records go).
void WakeAfterGuard(std::condition_variable* wake, std::atomic<int32_t>* pending);

}  // namespace Kestrune::Jobs
