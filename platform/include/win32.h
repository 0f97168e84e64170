// The one include through which code outside platform/ reaches the system services.
//
// On Windows it picks the system's own headers; elsewhere it picks our POSIX stand-ins, which
// declare the same names with the same signatures. Code that includes only this file and calls
// only Windows names therefore builds on both.
//
// This folder belongs to tv_platform, the whole platform: on POSIX every stand-in is included
// here unconditionally, so a target that reaches win32.h without linking the whole platform
// fails to build instead of silently missing declarations. Inside platform/ a service includes
// the tv/ headers of the services it builds on, never this file (except on Windows, where it
// is the system's headers alone).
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
#  include "tv/kernel.h"
#  include "tv/nls.h"
#  include "tv/timefn.h"
#  include "tv/oleauto.h"
#  include "tv/registry.h"
#  include "tv/shell.h"
#  include "tv/user.h"
#  include "tv/crt.h"
#  include "tv/storage.h"
#  include "tv/mapi.h"
#  include "tv/library.h"
#  include "tv/lasterror.h"
#  include "tv/comhost.h"
// Wide literals: WCHAR is char16_t here.
#  define TVW(s) u##s
#endif
