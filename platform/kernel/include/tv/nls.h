// Code-page conversions (MultiByteToWideChar, WideCharToMultiByte) and the ANSI code page.
//
// The ANSI code page (CP_ACP, CP_THREAD_ACP) is 65001 (UTF-8) unless the environment setting
// TRELVANE_ACP names another Windows code page (1252, 1251, 932, 936, 949, 950, 1250-1258, 874,
// 20127, 28591-28605, ...); a test may give the thread a code page of its own (tv/seams/kernel.h). The OEM code page (CP_OEMCP) is the one Windows pairs with that ANSI
// code page (866 for 1251, 437 for 1252, ...). UTF-8 is converted by us, the other code pages
// through iconv. Results and last-error codes are those of Windows: the size query (output
// size 0), ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS and
// ERROR_NO_UNICODE_TRANSLATION.
#pragma once
#include "tv/base.h"
#include "tv/lasterror.h"

typedef const CHAR* LPCCH;
typedef const WCHAR* LPCWCH;
typedef CHAR* LPCH;
typedef WCHAR* LPWCH;

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_SYMBOL 42
#define CP_UTF7 65000
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_COMPOSITECHECK 0x00000200
#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400

extern "C" {
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                               LPBOOL lpUsedDefaultChar);
UINT WINAPI GetACP(void);
UINT WINAPI GetOEMCP(void);
BOOL WINAPI IsValidCodePage(UINT CodePage);
}

namespace tv {
// The code page TRELVANE_ACP names, or 0 when it names none that can be converted (GetACP then
// answers 65001). Where a system code page stands in for what a text does not say, a named one
// is the system's choice and 65001 only the absence of one.
UINT NamedAnsiCodePage();
}  // namespace tv

#include <span>

namespace tv::nls {
// A code page this platform converts, with the name of its character set in iconv.
struct CodePageName {
  UINT cp;
  const char* iconvName;
};
// Every code page this platform converts, in ascending order (65001 among them, which is
// converted by the project's own UTF-8 codec, not through iconv).
std::span<const CodePageName> KnownCodePages();
}  // namespace tv::nls
