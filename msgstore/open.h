// Helpers shared by the navigator's open, body read and construction.
#pragma once
#include "win32.h"

namespace trelvane {

// Writes one entry to the error log: the local time now, `code` and `level`, the reporting
// function `function` ("Class::Method") and `message`. The outcome of the write is ignored:
// logging never changes the result of the operation that logs.
void LogNavigatorFailure(const WCHAR* function, HRESULT code, LONG level, const WCHAR* message);

// The open's answer when the compound file cannot be opened with `storageCode`: E_MSG_ACCESS
// (0x8004020B) for an access, sharing or lock violation, the file being in use or not writable;
// E_MSG_OPEN (0x80040229) for every other code.
HRESULT OpenFailureResult(HRESULT storageCode);

}  // namespace trelvane
