/*
 * Keeps the module lock count with interlocked calls; comparing and exchanging 0 with 0 reads it
 * unchanged.
 */
#include "plugin/module_lock.h"

namespace {
LONG volatile g_moduleLockCount = 0;
}

namespace trelvane {
LONG LockModule() { return InterlockedIncrement(&g_moduleLockCount); }
LONG UnlockModule() { return InterlockedDecrement(&g_moduleLockCount); }
LONG ModuleLockCount() { return InterlockedCompareExchange(&g_moduleLockCount, 0, 0); }
}  // namespace trelvane
