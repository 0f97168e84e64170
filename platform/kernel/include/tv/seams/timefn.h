// Test switchboard of the time services: lets a test choose what "now" is.
//
// When `now` is set, GetSystemTimeAsFileTime, GetSystemTime and GetLocalTime report that UTC
// FILETIME instead of the clock; the local-time offset in force "now" is then taken at that
// instant too (FileTimeToLocalFileTime, LocalFileTimeToFileTime).
#pragma once
#include <functional>
#include "tv/base.h"

namespace tv::seams {
struct TimeSeams {
  std::function<FILETIME()> now;  // UTC
};
TimeSeams& time();
inline void ResetTime() { time() = TimeSeams{}; }
}  // namespace tv::seams
