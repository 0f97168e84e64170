// Helpers shared by the navigator's open, body read and construction.
#pragma once
#include "win32.h"

namespace trelvane {

// Writes one entry to the error log: the local time now, `code` and `level`, the reporting
// function `function` ("Class::Method") and `message`. The outcome of the write is ignored:
// logging never changes the result of the operation that logs.
void LogNavigatorFailure(const WCHAR* function, HRESULT code, LONG level, const WCHAR* message);

}  // namespace trelvane
