// The calling thread's last-error code (GetLastError / SetLastError), as the Windows kernel keeps
// it: one DWORD per thread, 0 at thread start, set by failing services and left alone by most
// successful ones.
#pragma once
#include "tv/base.h"

extern "C" {
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD dwErrCode);
}
