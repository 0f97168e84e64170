// Test-only access to the log's process state (not part of the module's behaviour).
#pragma once
#if !defined(_WIN32)
#include "errlog/err_log.h"

namespace tv::testing {
// Brings `log` back to its state at construction (no names settled, empty path and source, not
// quiet) and clears s_sizeChecked, so that the next entry names the log again from the current
// environment and runs the size check again.
void ResetErrLog(ErrLog& log = theErrLog);
// Sets the log path directly, as if the naming step had found it (the source name is then left
// as it is, which is what the naming step does for a path that is already set).
void SetErrLogPath(ErrLog& log, const WCHAR* path);
}  // namespace tv::testing
#endif
