// A wait on a 32-bit word: the blocking half of the events.
#pragma once

#include <atomic>
#include <cstdint>

namespace Kestrune::Platform {

// Blocks while *word holds expected, until woken, or until the monotonic clock passes the deadline
// (a value of Platform::MonotonicTicks, which counts nanoseconds; 0 means no deadline). Returns false only when the deadline passed;
// callers re-check the word in every case (wake-ups may be spurious).
bool FutexWait(std::atomic<uint32_t>* word, uint32_t expected, uint64_t deadlineNs);
// Wakes up to count threads blocked on the word.
void FutexWake(std::atomic<uint32_t>* word, int count);

}  // namespace Kestrune::Platform
