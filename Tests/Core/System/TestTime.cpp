/*
 * Checks the conversion between nanosecond timestamps, counted from 2000-01-01 00:00:00, and
 * calendar fields, then the clocks that report the current time. Fixed cases pin each direction
 * separately, and a random round trip ties the two together. The clock tests cannot expect exact
 * values, so they compare with a reference clock or bracket readings between two others.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <random>

#include "Kestrune/Sys/Time.h"

namespace Kestrune::Time {
namespace {

constexpr int64_t kNs = kNanosecondsPerSecond;

struct SplitCase {
  const char* what;
  int64_t timestamp;
  CalendarTime expected;
};

TEST(Time, ToCalendarCases) {
  // Seconds are clamped to what a signed 32-bit Unix time can hold, while the nanosecond part is
  // kept. 1200798847 + 946684800 is 2147483647, so INT64_MAX shows that last second with its own
  // remainder, 854775807. Negative values round down: INT64_MIN leaves -854775808, which becomes
  // 1000000000 - 854775808 = 145224192. Weekdays count from Sunday as 0, and days of the year also
  // start at 0.
  const SplitCase cases[] = {
      {"epoch", 0, {2000, 1, 1, 0, 0, 0, 0, 6, 0}},
      {"one ns before the epoch", -1, {1999, 12, 31, 23, 59, 59, 999999999, 5, 364}},
      {"leap day", (31 + 28) * 86400 * kNs + 12 * 3600 * kNs + 5, {2000, 2, 29, 12, 0, 0, 5, 2, 59}},
      {"one ns before 1970", -946684800 * kNs - 1, {1969, 12, 31, 23, 59, 59, 999999999, 3, 364}},
      {"last unclamped ns", 1200798847 * kNs - 1, {2038, 1, 19, 3, 14, 6, 999999999, 2, 18}},
      {"upper clamp starts", 1200798847 * kNs, {2038, 1, 19, 3, 14, 7, 0, 2, 18}},
      {"year 2100 is clamped", 3155760000 * kNs, {2038, 1, 19, 3, 14, 7, 0, 2, 18}},
      {"i64 maximum is clamped", INT64_MAX, {2038, 1, 19, 3, 14, 7, 854775807, 2, 18}},
      {"lower clamp", -3094168448 * kNs, {1901, 12, 13, 20, 45, 52, 0, 5, 346}},
      {"i64 minimum is clamped", INT64_MIN, {1901, 12, 13, 20, 45, 52, 145224192, 5, 346}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.what);
    CalendarTime got;
    ToCalendar(c.timestamp, &got);
    EXPECT_EQ(got.year, c.expected.year);
    EXPECT_EQ(got.month, c.expected.month);
    EXPECT_EQ(got.day, c.expected.day);
    EXPECT_EQ(got.hour, c.expected.hour);
    EXPECT_EQ(got.minute, c.expected.minute);
    EXPECT_EQ(got.second, c.expected.second);
    EXPECT_EQ(got.nanosecond, c.expected.nanosecond);
    EXPECT_EQ(got.weekday, c.expected.weekday);
    EXPECT_EQ(got.dayOfYear, c.expected.dayOfYear);
  }
}

TEST(Time, FromCalendarIgnoresWeekdayAndDayOfYear) {
  // Weekday 3 and day 100 do not fit 1 January 2000, yet the result must still be 0.
  EXPECT_EQ(FromCalendar({2000, 1, 1, 0, 0, 0, 0, 3, 100}), 0);
  EXPECT_EQ(FromCalendar({1999, 12, 31, 23, 59, 59, 999999999, 0, 0}), -1);
  EXPECT_EQ(FromCalendar({1970, 1, 1, 0, 0, 0, 0, 0, 0}), -946684800 * kNs);
}

TEST(Time, RoundTripsAcrossTheWholeRange) {
  std::mt19937_64 random(20240611);
  // The upper bound takes in the whole clamped second, because its nanoseconds survive the
  // conversion. One second more and the round trip would lose time.
  std::uniform_int_distribution<int64_t> anyTime(-3094168448 * kNs, 1200798848 * kNs - 1);
  for (int i = 0; i < 20000; ++i) {
    int64_t t = anyTime(random);
    CalendarTime c;
    ToCalendar(t, &c);
    ASSERT_EQ(FromCalendar(c), t) << "timestamp " << t;
  }
}

TEST(Time, TimeOfDayDropsSecondsAndNanoseconds) {
  int64_t t = FromCalendar({2009, 6, 15, 13, 45, 59, 500000000, 0, 0});
  // 13 * 3600 + 45 * 60 = 49500; the 59.5 seconds are dropped.
  EXPECT_EQ(TimeOfDayOf(t), 49500 * kNs);
  EXPECT_EQ(TimeOfDayOf(-1), (23 * 3600 + 59 * 60) * kNs);
  int64_t now = GetTimeOfDay();
  EXPECT_GE(now, 0);
  EXPECT_LT(now, 86400 * kNs);
  EXPECT_EQ(now % (60 * kNs), 0);
}

TEST(Time, TimestampFollowsTheWallClock) {
  InitializeClock();
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  int64_t expected = (int64_t{wall.tv_sec} - kEpochOffsetSeconds) * kNs + wall.tv_nsec;
  int64_t got = GetTimestamp();
  // The two clocks are read at different moments, so a gap below two seconds either way passes.
  EXPECT_LT(std::llabs(got - expected), 2 * kNs);
}

TEST(Time, CountersAgreeAndNeverGoBack) {
  uint64_t ns0 = GetNanoseconds();
  uint64_t us = GetMicroseconds();
  uint32_t ms = GetMilliseconds();
  uint32_t s = GetSeconds();
  uint64_t ns1 = GetNanoseconds();
  EXPECT_LE(ns0, ns1);
  EXPECT_LE(ns0 / 1000 - 1, us);
  EXPECT_LE(us, ns1 / 1000 + 1);
  // Milliseconds wrap at 2^32: compared by unsigned differences, as their users do.
  uint32_t ms0 = static_cast<uint32_t>(ns0 / 1000000), ms1 = static_cast<uint32_t>(ns1 / 1000000);
  // With ms0 at 4294967295 and ms at 3, the unsigned difference is 4, so a wrap between the
  // readings does no harm.
  EXPECT_LE(static_cast<uint32_t>(ms - ms0), static_cast<uint32_t>(ms1 - ms0) + 1);
  EXPECT_LE(static_cast<uint64_t>(s), ns1 / kNs + 1);
  uint64_t last = GetNanoseconds();
  for (int i = 0; i < 1000; ++i) {
    uint64_t now = GetNanoseconds();
    ASSERT_GE(now, last);
    last = now;
  }
}

}  // namespace
}  // namespace Kestrune::Time
