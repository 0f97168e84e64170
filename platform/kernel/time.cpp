// File times, system times and local time on POSIX.
//
// The local-time offset comes from the C library's time-zone rules (TZ honoured). Like Windows,
// FileTimeToLocalFileTime and LocalFileTimeToFileTime apply the offset in force at the moment of
// the call, not the one in force at the time being converted. They refuse a FILETIME with its
// highest bit set and a shift that would leave the FILETIME range.
#include "tv/timefn.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "tv/time_calendar.h"
#include "tv/seams/timefn.h"

namespace tv::seams {
TimeSeams& time() {
  static TimeSeams s;
  return s;
}
}  // namespace tv::seams

namespace {
using namespace tv::calendar;

ULONGLONG Ticks(const FILETIME& ft) { return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }
FILETIME FromTicks(ULONGLONG t) { return FILETIME{DWORD(t & 0xFFFFFFFFu), DWORD(t >> 32)}; }

FILETIME NowUtc() {
  auto& s = tv::seams::time();
  if (s.now) return s.now();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const std::int64_t ticks =
      kUnixEpochTicks + std::int64_t(ts.tv_sec) * kTicksPerSecond + std::int64_t(ts.tv_nsec) / 100;
  return FromTicks(ULONGLONG(ticks));
}

// Reloads the C library's zone rules only when they may have changed: at once when the TZ
// variable's value differs from the one last loaded (set, changed or removed), and otherwise at
// most once a second. tzset() with TZ unset reads the system zone file each time, so calling it
// on every conversion costs several file-system calls; a change of the system zone file itself
// is therefore seen up to a second late. Called with `zoneLock` held; true when the rules were
// loaded again.
std::mutex zoneLock;
bool RefreshZone() {
  static bool loaded = false, hadTz = false;
  static std::string lastTz;
  static timespec lastLoad{};
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const char* tz = std::getenv("TZ");
  const bool same = loaded && hadTz == (tz != nullptr) && (!tz || lastTz == tz);
  if (same && (now.tv_sec - lastLoad.tv_sec) < 1) return false;
  tzset();
  loaded = true;
  hadTz = tz != nullptr;
  if (tz) lastTz = tz; else lastTz.clear();
  lastLoad = now;
  return true;
}

// Seconds east of UTC in force at the UTC instant `ft` (daylight saving included). The answer
// for the last second asked is kept until the rules are loaded again: the dates of one message
// converted in a row ask for the same second.
long OffsetAt(const FILETIME& ft) {
  static bool known = false;
  static time_t lastT = 0;
  static long lastOffset = 0;
  const std::int64_t ticks = std::int64_t(Ticks(ft));
  const time_t t = time_t((ticks - kUnixEpochTicks) / kTicksPerSecond);
  std::lock_guard<std::mutex> hold(zoneLock);
  if (RefreshZone()) known = false;
  if (known && t == lastT) return lastOffset;
  std::tm tm{};
  const long offset = localtime_r(&t, &tm) ? long(tm.tm_gmtoff) : 0;
  known = true;
  lastT = t;
  lastOffset = offset;
  return offset;
}

long OffsetNow() { return OffsetAt(NowUtc()); }

bool SystemTimeFromTicks(ULONGLONG ticks, SYSTEMTIME* st) {
  if (ticks & 0x8000000000000000ULL) return false;
  const std::int64_t t = std::int64_t(ticks);
  const std::int64_t days = t / kTicksPerDay + DaysFromCivil(1601, 1, 1);
  std::int64_t rest = t % kTicksPerDay;
  const Civil c = CivilFromDays(days);
  st->wYear = WORD(c.year);
  st->wMonth = WORD(c.month);
  st->wDay = WORD(c.day);
  st->wDayOfWeek = WORD(DayOfWeek(days));
  st->wHour = WORD(rest / (3600 * kTicksPerSecond));
  rest %= 3600 * kTicksPerSecond;
  st->wMinute = WORD(rest / (60 * kTicksPerSecond));
  rest %= 60 * kTicksPerSecond;
  st->wSecond = WORD(rest / kTicksPerSecond);
  rest %= kTicksPerSecond;
  st->wMilliseconds = WORD(rest / 10000);
  return true;
}
// `in` moved by `ticks`. A FILETIME with its highest bit set is no valid time, and neither is a
// result outside 0..2^63-1: both fail with ERROR_INVALID_PARAMETER instead of wrapping around.
BOOL Shift(const FILETIME& in, std::int64_t ticks, FILETIME* out) {
  const ULONGLONG t = Ticks(in);
  if (t & 0x8000000000000000ULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A time near the top of the range moved forward would pass 2^63 - 1.
  std::int64_t moved = 0;
  if (__builtin_add_overflow(std::int64_t(t), ticks, &moved) || moved < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *out = FromTicks(ULONGLONG(moved));
  return TRUE;
}
}  // namespace

extern "C" BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st || !SystemTimeFromTicks(Ticks(*ft), st)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
      st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) - DaysFromCivil(1601, 1, 1);
  const std::int64_t ticks = days * kTicksPerDay +
                             (std::int64_t(st->wHour) * 3600 + st->wMinute * 60 + st->wSecond) * kTicksPerSecond +
                             std::int64_t(st->wMilliseconds) * 10000;
  *ft = FromTicks(ULONGLONG(ticks));
  return TRUE;
}

extern "C" BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local) {
  if (!ft || !local) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return Shift(*ft, std::int64_t(OffsetNow()) * kTicksPerSecond, local);
}

extern "C" BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft) {
  if (!local || !ft) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return Shift(*local, -std::int64_t(OffsetNow()) * kTicksPerSecond, ft);
}

extern "C" void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft) {
  if (ft) *ft = NowUtc();
}

extern "C" void WINAPI GetSystemTime(LPSYSTEMTIME st) {
  if (!st) return;
  SystemTimeFromTicks(Ticks(NowUtc()), st);
}

extern "C" void WINAPI GetLocalTime(LPSYSTEMTIME st) {
  if (!st) return;
  const FILETIME now = NowUtc();
  const ULONGLONG shift = ULONGLONG(std::int64_t(OffsetAt(now)) * kTicksPerSecond);
  SystemTimeFromTicks(Ticks(now) + shift, st);
}

extern "C" LONG WINAPI CompareFileTime(const FILETIME* a, const FILETIME* b) {
  const ULONGLONG x = Ticks(*a), y = Ticks(*b);
  return x < y ? -1 : (x > y ? 1 : 0);
}
