// File times, system times and local time (tests run with TZ=CET-1: UTC+1, no daylight saving).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "env.h"
#include "tv/seams/timefn.h"
#include "win32.h"

namespace {

// Checks the conversions between FILETIME and SYSTEMTIME, the shift between UTC and local file
// times, and the clock functions. Ft and Ticks turn a FILETIME into one 64-bit count of 100 ns
// ticks since 1601 and back, so the expected results are plain sums on kJan2020Noon and kHour. A
// local-time test installs its zone with ZoneGuard before it converts anything, and a test that
// depends on the present moment replaces tv::seams::time().now.
FILETIME Ft(ULONGLONG t) { return FILETIME{DWORD(t), DWORD(t >> 32)}; }
// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
ULONGLONG Ticks(const FILETIME& f) { return (ULONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime; }
constexpr ULONGLONG kJan2020Noon = 0x01D5C09AFE39E000ULL;  // 1 January 2020 12:00:00 UTC
constexpr ULONGLONG kHour = 36000000000ULL;

using ZoneGuard = tv::test::ScopedTimeZone;

TEST(FileTime, ToSystemTimeAndBack) {
  struct Case { ULONGLONG ticks; WORD y, mo, d, h, mi, s, ms, dow; } cases[] = {
      {0, 1601, 1, 1, 0, 0, 0, 0, 1},
      {kJan2020Noon, 2020, 1, 1, 12, 0, 0, 0, 3},
      {kJan2020Noon + 12345678, 2020, 1, 1, 12, 0, 1, 234, 3},
      {0x7FFFFFFFFFFFFFFFULL, 30828, 9, 14, 2, 48, 5, 477, 4},
  };
  for (const auto& c : cases) {
    const FILETIME ft = Ft(c.ticks);
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << c.ticks;
    EXPECT_EQ(c.y, st.wYear);
    EXPECT_EQ(c.mo, st.wMonth);
    EXPECT_EQ(c.d, st.wDay);
    EXPECT_EQ(c.h, st.wHour);
    EXPECT_EQ(c.mi, st.wMinute);
    EXPECT_EQ(c.s, st.wSecond);
    EXPECT_EQ(c.ms, st.wMilliseconds);
    EXPECT_EQ(c.dow, st.wDayOfWeek);
    // Year 30828 can be read out of a FILETIME but lies past the last year SystemTimeToFileTime
    // takes, 30827, so that case goes one way only.
    if (c.y <= 30827) {
      FILETIME back{};
      ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
      // 12345678 ticks are 1.2345678 s, read as 1 s 234 ms; the remaining 5678 ticks are lost,
      // hence the division by 10000.
      EXPECT_EQ(c.ticks / 10000, Ticks(back) / 10000);  // milliseconds survive, finer ticks do not
    }
  }
}

TEST(FileTime, HighestBitSetFails) {
  const FILETIME ft = Ft(0x8000000000000000ULL);
  SYSTEMTIME st{};
  SetLastError(0);
  EXPECT_FALSE(FileTimeToSystemTime(&ft, &st));
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(FileTime, InvalidSystemTimesFail) {
  // The third number is wDayOfWeek, which the conversion ignores; the day of the month is the
  // fourth.
  const SYSTEMTIME bad[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0}, {2020, 13, 0, 1, 0, 0, 0, 0}, {2020, 2, 0, 30, 0, 0, 0, 0},
      {2021, 2, 0, 29, 0, 0, 0, 0},  {2020, 1, 0, 1, 24, 0, 0, 0}, {2020, 1, 0, 1, 0, 60, 0, 0},
      {2020, 1, 0, 1, 0, 0, 60, 0},  {2020, 1, 0, 1, 0, 0, 0, 1000}, {2020, 1, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& st : bad) {
    FILETIME ft{};
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
  }
  const SYSTEMTIME leap = {2020, 2, 0, 29, 0, 0, 0, 0};
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));
}

TEST(LocalTime, FixedZoneOffset) {
  // POSIX zone strings count westward, so "CET-1" is one hour east of UTC.
  ZoneGuard zone("CET-1");
  const FILETIME utc = Ft(kJan2020Noon);
  FILETIME local{}, back{};
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  EXPECT_EQ(kJan2020Noon + kHour, Ticks(local));
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
  EXPECT_EQ(kJan2020Noon, Ticks(back));
}

// Day 182 after 1 January 2020 is 1 July, when the zone's summer rule holds. Noon UTC in January
// then becomes 14:00, and 13:00 once the clock is set back to January.
TEST(LocalTime, OffsetInForceNowAppliesToEveryTime) {
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const FILETIME winterTime = Ft(kJan2020Noon);
  FILETIME local{};
  // Now in summer: a winter time is shifted by the summer offset (+2), as Windows does.
  tv::seams::time().now = [] { return Ft(kJan2020Noon + 182 * 24 * kHour); };
  ASSERT_TRUE(FileTimeToLocalFileTime(&winterTime, &local));
  EXPECT_EQ(kJan2020Noon + 2 * kHour, Ticks(local));
  // The way back has to run while the clock still says summer: it subtracts the offset in force
  // now, and only the same +2 restores the input.
  FILETIME back{};
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
  EXPECT_EQ(kJan2020Noon, Ticks(back));
  // Now in winter: +1.
  tv::seams::time().now = [] { return Ft(kJan2020Noon); };
  ASSERT_TRUE(FileTimeToLocalFileTime(&winterTime, &local));
  EXPECT_EQ(kJan2020Noon + kHour, Ticks(local));
}

TEST(LocalTime, ShiftsOutsideTheFileTimeRangeFail) {
  ZoneGuard zone("CET-1");
  struct Case { ULONGLONG in; bool toLocal; } cases[] = {
      {0x8000000000000000ULL, true}, {0xFFFFFFFFFFFFFFFFULL, true}, {0x8000000000000000ULL, false},
      {0, false},  // 1601-01-01 00:00 local is before 1601 in UTC
      {0x7FFFFFFFFFFFFFFFULL, true},  // the range's last tick, an hour east, is past its end
  };
  for (const auto& c : cases) {
    const FILETIME in = Ft(c.in);
    // 42 is a marker: a failed call must leave the output untouched.
    FILETIME out = Ft(42);
    SetLastError(0);
    EXPECT_FALSE(c.toLocal ? FileTimeToLocalFileTime(&in, &out) : LocalFileTimeToFileTime(&in, &out)) << c.in;
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(42u, Ticks(out));
  }
}

TEST(LocalTime, WestOfUtc) {
  ZoneGuard zone("EST5");
  const FILETIME utc = Ft(kJan2020Noon);
  FILETIME local{};
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  EXPECT_EQ(kJan2020Noon - 5 * kHour, Ticks(local));
}

TEST(Clock, SeamChoosesNowAndLocalTimeFollowsZone) {
  ZoneGuard zone("CET-1");
  // 1230000 ticks are 123 ms, the value wMilliseconds must show.
  tv::seams::time().now = [] { return Ft(kJan2020Noon + 1230000); };
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  EXPECT_EQ(kJan2020Noon + 1230000, Ticks(now));
  SYSTEMTIME st{};
  GetSystemTime(&st);
  EXPECT_EQ(12, st.wHour);
  EXPECT_EQ(123, st.wMilliseconds);
  GetLocalTime(&st);
  EXPECT_EQ(13, st.wHour);
  EXPECT_EQ(2020, st.wYear);
}

TEST(Clock, RealClockIsNearTheCLibrarysClock) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // Subtracts the ticks between 1601 and 1970, then turns 100 ns ticks into seconds.
  const long long unixSeconds = (long long)((Ticks(now) - 116444736000000000ULL) / 10000000ULL);
  EXPECT_LE(std::llabs(unixSeconds - (long long)std::time(nullptr)), 2);
}

TEST(FileTime, Compare) {
  // a has the larger low half (5 against 0) and b the larger high half (1 against 0), so comparing
  // the low halves first would give the wrong sign.
  const FILETIME a = Ft(5), b = Ft(0x100000000ULL);
  EXPECT_EQ(-1, CompareFileTime(&a, &b));
  EXPECT_EQ(1, CompareFileTime(&b, &a));
  EXPECT_EQ(0, CompareFileTime(&a, &a));
}

}  // namespace
