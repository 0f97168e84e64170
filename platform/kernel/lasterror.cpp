// The per-thread last-error code.
#include "tv/lasterror.h"

namespace {
// Initial-exec: the module that holds this is then given its thread-local block when it is
// loaded (static TLS), instead of at a thread's first use through an allocation that, when it
// fails, ends the process.
thread_local DWORD t_lastError __attribute__((tls_model("initial-exec"))) = 0;
}

extern "C" DWORD WINAPI GetLastError(void) { return t_lastError; }
extern "C" void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }
