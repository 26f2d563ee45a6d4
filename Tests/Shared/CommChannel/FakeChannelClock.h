// A channel clock for tests: its time moves only when the channel pauses, by the pause's length, and
// a pause really blocks for a fraction of it (realDivisor), so limits pass without real waiting.
#pragma once

#include <atomic>
#include <cstdint>

#include "Shared/CommChannel/QVcc.h"

class FakeChannelClock final : public CommChannel::ChannelClock {
 public:
  explicit FakeChannelClock(uint32_t realDivisor = 1000) : realDivisor_(realDivisor) {}
  uint64_t NowMs() override { return now_.load(std::memory_order_acquire); }
  uint32_t RealMs(uint32_t milliseconds) override { return milliseconds / realDivisor_.load(std::memory_order_acquire); }
  void Advance(uint32_t milliseconds) override { now_.fetch_add(milliseconds, std::memory_order_acq_rel); }
  void SetRealDivisor(uint32_t divisor) { realDivisor_.store(divisor, std::memory_order_release); }

 private:
  std::atomic<uint64_t> now_{1000000};
  std::atomic<uint32_t> realDivisor_;
};
