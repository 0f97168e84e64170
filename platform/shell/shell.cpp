// Special folders, item lists, the shell allocator and path helpers (see tv/shell.h).
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "tv/bytes.h"
#include "tv/kernel.h"
#include "tv/seams/shell.h"
#include "tv/shell.h"
#include "tv/utf.h"

namespace tv::seams {
ShellSeams& shell() {
  static ShellSeams s;
  return s;
}
}  // namespace tv::seams

namespace {

// Marks our item lists: the item's first two bytes after cb.
constexpr BYTE kTag0 = 'T', kTag1 = 'V';

// On Windows these folders always exist; here a fresh account may lack them, so they are made
// (mode 0700, as the base-directory rules ask) when first looked up. A folder that cannot be made
// is still reported: what its callers then do with it fails in the ordinary way.
void EnsureFolder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return;
  for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
    if (pos == std::string::npos) return;
  }
}

HRESULT FolderPath(int csidl, std::u16string& out) {
  int id = csidl & ~CSIDL_FLAG_MASK;
  if (id != CSIDL_LOCAL_APPDATA && id != CSIDL_APPDATA) return E_INVALIDARG;
  if (auto& hook = tv::seams::shell().specialFolder; hook) {
    if (HRESULT hr = hook(id); FAILED(hr)) return hr;
  }
  // A relative value is invalid under the base-directory rules and is ignored.
  const char* var = std::getenv(id == CSIDL_LOCAL_APPDATA ? "XDG_DATA_HOME" : "XDG_CONFIG_HOME");
  std::string path;
  if (var && var[0] == '/') {
    path = var;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {  // a relative HOME is no folder either
    path = std::string(home) + (id == CSIDL_LOCAL_APPDATA ? "/.local/share" : "/.config");
  } else {
    return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  EnsureFolder(path);
  out = tv::FromUtf8(path);
  return S_OK;
}

}  // namespace

SHSTDAPI SHGetSpecialFolderLocation(HWND hwnd, int csidl, PIDLIST_ABSOLUTE* ppidl) {
  (void)hwnd;
  if (!ppidl) return E_INVALIDARG;
  *ppidl = nullptr;
  std::u16string path;
  if (HRESULT hr = FolderPath(csidl, path); FAILED(hr)) return hr;
  // One item: cb, tag, the path with terminator; then the terminating empty item.
  std::size_t itemSize = 2 + 2 + (path.size() + 1) * sizeof(WCHAR);
  if (itemSize > 0xFFFF) return E_FAIL;
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(itemSize + 2));
  if (!p) return E_OUTOFMEMORY;
  tv::bytes::Store16(p, std::uint16_t(itemSize));
  p[2] = kTag0;
  p[3] = kTag1;
  std::memcpy(p + 4, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  p[itemSize] = 0;
  p[itemSize + 1] = 0;
  *ppidl = reinterpret_cast<PIDLIST_ABSOLUTE>(p);
  return S_OK;
}

SHSTDAPI_(BOOL) SHGetPathFromIDListEx(PCIDLIST_ABSOLUTE pidl, PWSTR pszPath, DWORD cchPath, GPFIDL_FLAGS uOpts) {
  (void)uOpts;
  if (!pszPath || cchPath == 0) return FALSE;
  pszPath[0] = 0;
  if (!pidl || tv::seams::shell().failPathFromIDList) return FALSE;
  auto* p = reinterpret_cast<const BYTE*>(pidl);
  std::size_t cb = tv::bytes::Load16(p);
  if (cb < 6 || p[2] != kTag0 || p[3] != kTag1) return FALSE;
  std::size_t chars = (cb - 4) / sizeof(WCHAR);  // with terminator
  if (chars > cchPath) return FALSE;
  std::memcpy(pszPath, p + 4, chars * sizeof(WCHAR));
  pszPath[chars - 1] = 0;
  return TRUE;
}

SHSTDAPI_(BOOL) SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR pszPath) {
  return SHGetPathFromIDListEx(pidl, pszPath, MAX_PATH, GPFIDL_DEFAULT);
}

SHSTDAPI SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath) {
  (void)hwnd;
  (void)hToken;
  (void)dwFlags;
  if (!pszPath) return E_INVALIDARG;
  pszPath[0] = 0;
  std::u16string path;
  if (HRESULT hr = FolderPath(csidl, path); FAILED(hr)) return hr;
  if (path.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(pszPath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return S_OK;
}

SHSTDAPI SHGetMalloc(IMalloc** ppMalloc) {
  if (!ppMalloc) return E_INVALIDARG;
  *ppMalloc = nullptr;
  if (HRESULT f = tv::seams::shell().failGetMalloc; FAILED(f)) return f;
  return CoGetMalloc(MEMCTX_TASK, ppMalloc);
}

SHSTDAPI_(void) ILFree(LPITEMIDLIST pidl) { CoTaskMemFree(pidl); }

namespace {
bool IsSeparator(WCHAR c) { return c == u'/' || c == u'\\'; }
}  // namespace

LWSTDAPI_(LPWSTR) PathFindExtensionW(LPCWSTR pszPath) {
  if (!pszPath) return nullptr;
  const WCHAR* dot = nullptr;
  const WCHAR* p = pszPath;
  for (; *p; ++p) {
    if (IsSeparator(*p)) dot = nullptr;
    else if (*p == u'.') dot = p;
  }
  return const_cast<LPWSTR>(dot ? dot : p);
}

LWSTDAPI_(void) PathRemoveExtensionW(LPWSTR pszPath) {
  if (!pszPath) return;
  LPWSTR ext = PathFindExtensionW(pszPath);
  if (ext && *ext) *ext = 0;
}

LWSTDAPI_(LPWSTR) PathFindFileNameW(LPCWSTR pszPath) {
  if (!pszPath) return nullptr;
  const WCHAR* name = pszPath;
  for (const WCHAR* p = pszPath; *p; ++p)
    if (IsSeparator(*p) && p[1] && !IsSeparator(p[1])) name = p + 1;
  return const_cast<LPWSTR>(name);
}
