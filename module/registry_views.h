// The registry views of 64-bit Windows: a 32-bit process sees the classes through the 32-bit
// view (WOW6432Node), a 64-bit process through the native one. Class ids and interfaces have
// a copy in each view, ProgIDs and type libraries one shared by both, so the 32-bit and the
// 64-bit Trelvane.dll can be registered at once, and the shared keys belong to both.
#pragma once
#include "win32.h"

namespace trelvane {
// True when the other view holds an in-process server for `clsid` (the InprocServer32 key of
// its class, machine-wide or the user's): the 32-bit view for the 64-bit module, the native
// view for the 32-bit module under WOW64. False on 32-bit Windows and on POSIX, which have one
// view.
bool ClassRegisteredInOtherView(REFCLSID clsid);
}  // namespace trelvane
