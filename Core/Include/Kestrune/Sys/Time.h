// Time: the system's timestamp (signed 64-bit nanoseconds since 2000-01-01 00:00:00 UTC), monotonic
// counters for time-outs and meters, and conversion between timestamps and UTC calendar fields.
//
// The clock is set up on first use by whichever call comes first (race-free); InitializeClock may also
// be called explicitly. After that every function only reads the clock state and may be called from
// any thread. A counter read costs one monotonic tick read and one multiplication.
#pragma once

#include <cstdint>

namespace Kestrune::Time {

// Seconds from 1970-01-01 00:00:00 UTC to the timestamp epoch 2000-01-01 00:00:00 UTC.
constexpr int64_t kEpochOffsetSeconds = 946684800;
constexpr int64_t kNanosecondsPerSecond = 1000000000;

struct CalendarTime {
  int32_t year;        // for example 2009
  int32_t month;       // 1 to 12
  int32_t day;         // 1 to 31
  int32_t hour;        // 0 to 23
  int32_t minute;
  int32_t second;
  int32_t nanosecond;  // 0 to 999,999,999
  int32_t weekday;     // 0 = Sunday
  int32_t dayOfYear;   // 0 to 365
};

// Records the start tick, the start wall time and the tick conversion factors (once per process).
void InitializeClock();

// Monotonic counters from the platform's own origin (not from the clock's initialisation).
uint32_t GetSeconds();
uint32_t GetMilliseconds();  // wraps after about 49.7 days: compare differences with unsigned subtraction
uint64_t GetMicroseconds();
uint64_t GetNanoseconds();

// The current time as a timestamp: the start wall time plus the monotonic time elapsed since.
int64_t GetTimestamp();

// Splits a timestamp into UTC calendar fields. Seconds are clamped to the signed 32-bit range since
// 1970 (1901-12-13 20:45:52 to 2038-01-19 03:14:07 UTC); the nanosecond field is always t mod 1e9.
void ToCalendar(int64_t timestamp, CalendarTime* out);
// Joins year, month, day, hour, minute and second (UTC) and adds the nanosecond field; weekday and day
// of the year are ignored. Results beyond the i64 range saturate.
int64_t FromCalendar(const CalendarTime& calendar);

// The current UTC hour and minute as a timestamp on 2000-01-01: (hour × 3600 + minute × 60) × 1e9.
int64_t GetTimeOfDay();
// The same for a given timestamp (GetTimeOfDay is TimeOfDayOf(GetTimestamp())).
int64_t TimeOfDayOf(int64_t timestamp);

}  // namespace Kestrune::Time
