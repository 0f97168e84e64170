// The per-thread last-error code.
#include "tv/lasterror.h"

namespace {
// Being thread_local, it needs no lock, and no thread overwrites another's code.
thread_local DWORD t_lastError = 0;
}

extern "C" DWORD WINAPI GetLastError(void) { return t_lastError; }
extern "C" void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }
