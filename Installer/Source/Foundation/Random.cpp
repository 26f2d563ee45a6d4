/*
 * Advances one shared 32-bit state by two steps per draw, with a compare-and-swap loop instead of
 * a lock. The first draw seeds the state, unless a caller has set it before.
 */
#include "Foundation/Random.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr uint32_t kMultiplier = 1103515245u;
constexpr uint32_t kIncrement = 12345u;

std::atomic<uint32_t> g_state{0};
std::atomic<bool> g_seeded{false};

uint32_t Step(uint32_t x) { return x * kMultiplier + kIncrement; }

void SeedOnce() {
  if (g_seeded.load(std::memory_order_acquire)) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint32_t seed = static_cast<uint32_t>(now.tv_nsec) ^ static_cast<uint32_t>(now.tv_sec) ^
                        (static_cast<uint32_t>(getpid()) << 16);
  bool expected = false;
  if (g_seeded.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    uint32_t zero = 0;
    // A test that set the state first keeps it.
    g_state.compare_exchange_strong(zero, seed, std::memory_order_acq_rel);
  }
}

}  // namespace

uint32_t GenerateRandomNumber() {
  SeedOnce();
  uint32_t old = g_state.load(std::memory_order_relaxed);
  uint32_t first = 0;
  uint32_t second = 0;
  // Both steps are taken in one exchange, so two threads never share a step.
  do {
    first = Step(old);
    second = Step(first);
  } while (!g_state.compare_exchange_weak(old, second, std::memory_order_relaxed));
  // From state 0 the steps give 12345 and 3554416254, so the result is 0x0000D3DC.
  return (first & 0xFFFF0000u) | (second >> 16);
}

void SetRandomNumberState(uint32_t state) {
  // Marked as seeded before the state is stored, so the next draw skips seeding and even a state
  // of 0 is kept.
  g_seeded.store(true, std::memory_order_release);
  g_state.store(state, std::memory_order_relaxed);
}
