// LoadLibraryW / GetProcAddress / FreeLibrary over the POSIX dynamic loader.
#include "tv/library.h"

#include <dlfcn.h>

#include <string>

#include "tv/lasterror.h"
#include "tv/utf.h"

namespace {
thread_local std::string g_loaderMessage;

void RememberLoaderError(DWORD code) {
  const char* msg = dlerror();
  g_loaderMessage = msg ? msg : "";
  SetLastError(code);
}
}  // namespace

namespace tv {
std::string LastLoaderMessage() { return g_loaderMessage; }
}  // namespace tv

extern "C" {

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  (void)hFile;
  (void)dwFlags;
  if (!lpLibFileName || !*lpLibFileName) {
    g_loaderMessage = "no library name";
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string path = tv::ToUtf8(lpLibFileName);
  dlerror();
  // RTLD_LOCAL keeps the library's symbols out of the global scope, like a DLL's exports, which
  // are reached only through GetProcAddress.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    RememberLoaderError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  g_loaderMessage.clear();
  return static_cast<HMODULE>(handle);
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) { return LoadLibraryExW(lpLibFileName, nullptr, 0); }

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (!hModule || !lpProcName) {
    g_loaderMessage = "no module handle or entry point name";
    SetLastError(hModule ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  dlerror();
  void* sym = dlsym(hModule, lpProcName);
  if (!sym) {
    RememberLoaderError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  g_loaderMessage.clear();
  return reinterpret_cast<FARPROC>(sym);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  if (!hLibModule) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (dlclose(hLibModule) != 0) {
    RememberLoaderError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
