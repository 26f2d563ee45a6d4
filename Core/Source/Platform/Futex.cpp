/*
 * Blocks and wakes threads through the raw futex system call; the atomic word is the only state a
 * waiter and a waker share.
 */
#include "Platform/Futex.h"

#include <cerrno>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace Kestrune::Platform {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

bool FutexWait(std::atomic<uint32_t>* word, uint32_t expected, uint64_t deadlineNs) {
  timespec ts;
  timespec* tsp = nullptr;
  // A deadline of 2500000000 becomes 2 s and 500000000 ns; for 0, tsp stays null and the wait has
  // no limit.
  if (deadlineNs) {
    ts.tv_sec = static_cast<time_t>(deadlineNs / 1000000000u);
    ts.tv_nsec = static_cast<long>(deadlineNs % 1000000000u);
    tsp = &ts;
  }
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline.
  long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                   expected, tsp, nullptr, FUTEX_BITSET_MATCH_ANY);
  // A word that has already changed (EAGAIN) and a signal (EINTR) both return true.
  return !(r == -1 && errno == ETIMEDOUT);
}

void FutexWake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr,
          nullptr, 0);
}

}  // namespace Kestrune::Platform
