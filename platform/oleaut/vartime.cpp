// OLE dates: a double counting days from 30 December 1899 00:00, the fraction being the time of
// day. Before that day the integer part counts days backwards while the fraction still runs
// forwards through the day, so -1.25 is 29 December 1899 06:00 and -0.5 equals 0.5 as a time on
// 30 December 1899. Dates run from 1 January 100 to 31 December 9999; the resolution is one
// second (milliseconds are ignored on the way in and rounded away on the way out).
#include "tv/oleauto.h"

#include <cmath>

#include "tv/rounding.h"
#include "tv/time_calendar.h"

namespace {
using namespace tv::calendar;

constexpr std::int64_t kOleEpochDays = DaysFromCivil(1899, 12, 30);
constexpr double kMinDate = double(DaysFromCivil(100, 1, 1) - kOleEpochDays);          // -657434
constexpr double kMaxDateExclusive = double(DaysFromCivil(10000, 1, 1) - kOleEpochDays);  // 2958466
static_assert(kMinDate == -657434.0 && kMaxDateExclusive == 2958466.0);
}  // namespace

// Years 0-29 stand for 2000-2029 and 30-99 for 1930-1999. The day may be 0 (the last day of the
// previous month) or run past the end of the month into the next one, up to 31; the time fields
// carry into the day.
STDAPI_(INT) SystemTimeToVariantTime(LPSYSTEMTIME st, DOUBLE* out) {
  if (!st || !out) return FALSE;
  std::int64_t year = st->wYear;
  if (year < 30) year += 2000;
  else if (year < 100) year += 1900;
  if (year > 9999 || st->wMonth < 1 || st->wMonth > 12 || st->wDay > 31) return FALSE;
  const std::int64_t days = DaysFromCivil(year, st->wMonth, 1) + st->wDay - 1 - kOleEpochDays;
  const std::int64_t seconds = std::int64_t(st->wHour) * 3600 + std::int64_t(st->wMinute) * 60 + st->wSecond;
  const std::int64_t whole = days + seconds / 86400;
  const double fraction = double(seconds % 86400) / 86400.0;
  const double date = whole >= 0 ? double(whole) + fraction : double(whole) - fraction;
  if (date < kMinDate || date >= kMaxDateExclusive) return FALSE;
  *out = date;
  return TRUE;
}

STDAPI_(INT) VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME st) {
  if (!st || !(vtime >= kMinDate && vtime < kMaxDateExclusive)) return FALSE;
  double whole = tv::Trunc(vtime);
  double fraction = std::fabs(vtime - whole);
  std::int64_t seconds = tv::LlRound(fraction * 86400.0);
  std::int64_t days = std::int64_t(whole);
  if (seconds >= 86400) {  // rounded up into the next day
    seconds -= 86400;
    days += 1;
  }
  const std::int64_t absolute = days + kOleEpochDays;
  const Civil c = CivilFromDays(absolute);
  if (c.year > 9999) return FALSE;
  st->wYear = WORD(c.year);
  st->wMonth = WORD(c.month);
  st->wDay = WORD(c.day);
  st->wDayOfWeek = WORD(DayOfWeek(absolute));
  st->wHour = WORD(seconds / 3600);
  st->wMinute = WORD(seconds / 60 % 60);
  st->wSecond = WORD(seconds % 60);
  st->wMilliseconds = 0;
  return TRUE;
}
