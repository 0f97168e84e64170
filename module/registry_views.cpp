#include "registry_views.h"

#include <initializer_list>

namespace trelvane {

#ifdef _WIN32
namespace {
// The access flag that opens the other view, or 0 when there is none.
REGSAM OtherView() {
#ifdef _WIN64
  return KEY_WOW64_32KEY;
#else
  BOOL wow64 = FALSE;
  if (!IsWow64Process(GetCurrentProcess(), &wow64) || !wow64) return 0;
  return KEY_WOW64_64KEY;
#endif
}
}  // namespace

bool ClassRegisteredInOtherView(REFCLSID clsid) {
  const REGSAM view = OtherView();
  if (!view) return false;
  WCHAR path[96] = L"Software\\Classes\\CLSID\\";
  const size_t prefix = wcslen(path);
  if (StringFromGUID2(clsid, path + prefix, 39) == 0) return false;
  wcscat_s(path, L"\\InprocServer32");
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE | view, &key) == ERROR_SUCCESS) {
      RegCloseKey(key);
      return true;
    }
  }
  return false;
}
#else
bool ClassRegisteredInOtherView(REFCLSID) { return false; }
#endif

}  // namespace trelvane
