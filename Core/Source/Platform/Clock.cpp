#include "Platform/Clock.h"

#include <time.h>

namespace Kestrune::Platform {

// On Linux a tick is one nanosecond of CLOCK_MONOTONIC (served from the vDSO, no system call).
uint64_t MonotonicTicks() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void MonotonicTimebase(uint32_t* numerator, uint32_t* denominator) {
  *numerator = 1;
  *denominator = 1;
}

void WallClock(int64_t* seconds, int32_t* microseconds) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *seconds = ts.tv_sec;
  *microseconds = static_cast<int32_t>(ts.tv_nsec / 1000);
}

}  // namespace Kestrune::Platform
