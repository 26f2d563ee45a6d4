/*
 * Turns the platform's monotonic ticks into elapsed times and timestamps, and timestamps into
 * calendar fields and back. The first use pairs one tick reading with one wall-clock reading and
 * works out the scale factors; later timestamps add the ticks elapsed since then, so changes to
 * the wall clock do not move them. Timestamps are signed nanoseconds counted from an epoch that
 * lies kEpochOffsetSeconds after 1970.
 */
#include "Kestrune/Sys/Time.h"

#include <climits>
#include <ctime>

#include "Platform/Clock.h"

namespace Kestrune::Time {

namespace {

struct ClockState {
  uint64_t startTick;
  int64_t startWallTime;  // a timestamp taken with startTick
  double toSeconds;
  double toMilliseconds;
  double toMicroseconds;
  double toNanoseconds;
};

ClockState MakeClockState() {
  ClockState s;
  uint32_t numerator = 1, denominator = 1;
  Platform::MonotonicTimebase(&numerator, &denominator);
  // Nanoseconds per tick: a timebase of 125/3 gives about 41.67, so 24 ticks make 1000 ns.
  s.toNanoseconds = static_cast<double>(numerator) / static_cast<double>(denominator);
  s.toSeconds = s.toNanoseconds * 1e-9;
  s.toMilliseconds = s.toNanoseconds * 1e-6;
  s.toMicroseconds = s.toNanoseconds * 1e-3;
  int64_t seconds = 0;
  int32_t micros = 0;
  // The two clocks are read back to back, because any gap between them becomes a constant error in
  // every timestamp.
  s.startTick = Platform::MonotonicTicks();
  Platform::WallClock(&seconds, &micros);
  s.startWallTime = (seconds - kEpochOffsetSeconds) * kNanosecondsPerSecond + int64_t{micros} * 1000;
  return s;
}

// Set once, by whichever thread asks first; the function-local static makes that race-free and costs
// one load afterwards.
const ClockState& Clock() {
  static const ClockState state = MakeClockState();
  return state;
}

// C++ division rounds towards zero, so a remainder with operands of unlike sign needs one less: -7
// / 2 gives -3, and this returns -4.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

// Calling this early fixes the starting pair then, instead of at the first time query.
void InitializeClock() { (void)Clock(); }

uint32_t GetSeconds() {
  const ClockState& c = Clock();
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<double>(Platform::MonotonicTicks()) * c.toSeconds));
}

uint32_t GetMilliseconds() {
  const ClockState& c = Clock();
  // Going through 64 bits makes the value wrap at 2^32, after about 49.7 days; converting an
  // out-of-range double straight to 32 bits is undefined.
  return static_cast<uint32_t>(
      static_cast<uint64_t>(static_cast<double>(Platform::MonotonicTicks()) * c.toMilliseconds));
}

uint64_t GetMicroseconds() {
  const ClockState& c = Clock();
  return static_cast<uint64_t>(static_cast<double>(Platform::MonotonicTicks()) * c.toMicroseconds);
}

uint64_t GetNanoseconds() {
  const ClockState& c = Clock();
  return static_cast<uint64_t>(static_cast<double>(Platform::MonotonicTicks()) * c.toNanoseconds);
}

int64_t GetTimestamp() {
  const ClockState& c = Clock();
  // Subtracting as integers first means that only the elapsed part is rounded by the double.
  uint64_t elapsed = Platform::MonotonicTicks() - c.startTick;
  return c.startWallTime + static_cast<int64_t>(static_cast<double>(elapsed) * c.toNanoseconds);
}

void ToCalendar(int64_t t, CalendarTime* out) {
  // For t = -1 the remainder -1 becomes 999999999 while FloorDiv gives second -1, the last
  // nanosecond before the epoch.
  int64_t ns = t % kNanosecondsPerSecond;
  if (ns < 0) ns += kNanosecondsPerSecond;
  // Floor division so that times before 1970 (and before 2000) split correctly; the epoch offset is
  // added to whole seconds, which cannot overflow.
  int64_t since1970 = FloorDiv(t, kNanosecondsPerSecond) + kEpochOffsetSeconds;
  if (since1970 < INT32_MIN) since1970 = INT32_MIN;
  // Later times all show 19 January 2038, 03:14:07 UTC, though they keep their own nanoseconds.
  if (since1970 > INT32_MAX) since1970 = INT32_MAX;
  time_t secs = static_cast<time_t>(since1970);
  tm parts{};
  gmtime_r(&secs, &parts);
  out->year = parts.tm_year + 1900;
  out->month = parts.tm_mon + 1;
  out->day = parts.tm_mday;
  out->hour = parts.tm_hour;
  out->minute = parts.tm_min;
  out->second = parts.tm_sec;
  out->nanosecond = static_cast<int32_t>(ns);
  out->weekday = parts.tm_wday;
  out->dayOfYear = parts.tm_yday;
}

int64_t FromCalendar(const CalendarTime& c) {
  tm parts{};
  parts.tm_year = c.year - 1900;
  parts.tm_mon = c.month - 1;
  parts.tm_mday = c.day;
  parts.tm_hour = c.hour;
  parts.tm_min = c.minute;
  parts.tm_sec = c.second;
  // timegm reads the fields as UTC and normalises those out of range, so month 13 becomes January
  // of the next year.
  int64_t since2000 = static_cast<int64_t>(timegm(&parts)) - kEpochOffsetSeconds;
  int64_t result;
  // 64-bit nanoseconds reach about 292 years either side of the epoch. A date in 2300 overflows
  // and gives INT64_MAX; one too far back gives INT64_MIN.
  if (__builtin_mul_overflow(since2000, kNanosecondsPerSecond, &result) ||
      __builtin_add_overflow(result, int64_t{c.nanosecond}, &result)) {
    return since2000 < 0 ? INT64_MIN : INT64_MAX;
  }
  return result;
}

int64_t TimeOfDayOf(int64_t timestamp) {
  CalendarTime c;
  ToCalendar(timestamp, &c);
  // Counts whole minutes since midnight UTC: 13:45:59 gives 49500 seconds, in nanoseconds.
  return (int64_t{c.hour} * 3600 + int64_t{c.minute} * 60) * kNanosecondsPerSecond;
}

int64_t GetTimeOfDay() { return TimeOfDayOf(GetTimestamp()); }

}  // namespace Kestrune::Time
