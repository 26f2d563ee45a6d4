// The monotonic tick counter with its timebase, and the wall clock.
#pragma once

#include <cstdint>

namespace Kestrune::Platform {

// The monotonic tick counter (counts from an arbitrary origin such as system start).
uint64_t MonotonicTicks();
// Ticks × numerator / denominator = nanoseconds.
void MonotonicTimebase(uint32_t* numerator, uint32_t* denominator);
// The wall clock: seconds and microseconds since 1970-01-01 00:00:00 UTC.
void WallClock(int64_t* seconds, int32_t* microseconds);

}  // namespace Kestrune::Platform
