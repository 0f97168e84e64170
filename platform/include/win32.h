// The one include through which code outside platform/ reaches the system services.
//
// On Windows it picks the system's own headers; elsewhere it picks our POSIX stand-ins, which
// declare the same names with the same signatures. Code that includes only this file and calls
// only Windows names therefore builds on both.
#pragma once

#ifdef _WIN32
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>
#  include <objbase.h>
#  include <oleauto.h>
#  include <shlobj.h>
#  include <shlwapi.h>
#  include <share.h>
#  include <stdio.h>
#  include <wchar.h>
#  include <sys/stat.h>
#  include <mapix.h>
#  include <mapiutil.h>
#  include <mapidefs.h>
#  include <mapitags.h>
#  include <imessage.h>
// Wide literals: WCHAR is wchar_t on Windows.
#  define TVW(s) L##s
#else
#  include "tv/base.h"
#  include "tv/wstr.h"
#  include "tv/mapidefs.h"
#  if __has_include("tv/kernel.h")
#    include "tv/kernel.h"
#  endif
#  if __has_include("tv/nls.h")
#    include "tv/nls.h"
#  endif
#  if __has_include("tv/timefn.h")
#    include "tv/timefn.h"
#  endif
#  if __has_include("tv/oleauto.h")
#    include "tv/oleauto.h"
#  endif
#  if __has_include("tv/registry.h")
#    include "tv/registry.h"
#  endif
#  if __has_include("tv/shell.h")
#    include "tv/shell.h"
#  endif
#  if __has_include("tv/user.h")
#    include "tv/user.h"
#  endif
#  if __has_include("tv/crt.h")
#    include "tv/crt.h"
#  endif
#  if __has_include("tv/storage.h")
#    include "tv/storage.h"
#  endif
#  if __has_include("tv/mapi.h")
#    include "tv/mapi.h"
#  endif
#  if __has_include("tv/library.h")
#    include "tv/library.h"
#  endif
#  if __has_include("tv/lasterror.h")
#    include "tv/lasterror.h"
#  endif
#  if __has_include("tv/comhost.h")
#    include "tv/comhost.h"
#  endif
// Wide literals: WCHAR is char16_t here.
#  define TVW(s) u##s
#endif
