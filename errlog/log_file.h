// Opening the log file: only a regular file of its own at the log path, never what a symbolic
// link at that path points to, never a FIFO, a device or a folder.
#pragma once
#include "win32.h"

#include <cstdio>

namespace errlog_detail {

// Opens the log at `path` with _wfsopen(path, mode, shflag), as long as the path names a regular
// file itself (or nothing yet, for a mode that creates it). Null when the open fails, or when it
// is refused because the path names something else; `refused` tells the two apart, so that a
// caller does not wait and retry for a file that will never do.
FILE* OpenLogFile(const WCHAR* path, const WCHAR* mode, int shflag, bool* refused);

}  // namespace errlog_detail
