// The module lock count: the process-wide number of reasons for the module to stay loaded.
//
// It starts at 0 and changes only by atomic increment and decrement. Every live navigator and
// format object holds one unit from construction to destruction; the module object adds the
// class objects held by clients and the server locks, and DllCanUnloadNow answers S_OK only
// while the count is 0.
#pragma once
#include "win32.h"

namespace trelvane {
LONG LockModule();        // atomic increment; returns the new count
LONG UnlockModule();      // atomic decrement; returns the new count
LONG ModuleLockCount();   // the current count
}  // namespace trelvane
