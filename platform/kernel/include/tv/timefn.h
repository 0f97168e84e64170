// File times, system times and local time.
//
// FILETIME counts 100-nanosecond intervals since 1 January 1601 UTC; SYSTEMTIME is the broken-down
// form (years 1601-30827). Local time follows the C library's time-zone rules (TZ honoured).
// FileTimeToLocalFileTime and LocalFileTimeToFileTime apply the offset in force now, daylight
// saving included, whatever the time being converted, as Windows does.
#pragma once
#include "tv/base.h"
#include "tv/lasterror.h"

extern "C" {
BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime);
void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
LONG WINAPI CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2);
}
