// LoadLibraryW / GetProcAddress / FreeLibrary over the POSIX dynamic loader.
//
// As on Windows, an HMODULE is the address at which the library is mapped (the base that dladdr
// reports), so the handle LoadLibraryW gives is the same value that GetModuleHandleExW and a
// module's own start-up see, and GetModuleFileNameW accepts it. A table maps each base to the
// loader's handle; a base that was not loaded through LoadLibraryW (the executable, a library
// linked at start) is resolved through the loader on demand.
#include "tv/library.h"

#include <dlfcn.h>
#include <link.h>

#include <map>
#include <mutex>
#include <string>

#include "tv/lasterror.h"
#include "tv/utf.h"

namespace {
// A fixed buffer, not a std::string: a thread-local object with a destructor makes the C library
// allocate at its first use to register that destructor, and it ends the process when that
// allocation fails.
thread_local char g_loaderMessage[1024];

void SetLoaderMessage(const char* message) {
  std::size_t n = 0;
  for (; message && message[n] && n + 1 < sizeof g_loaderMessage; ++n) g_loaderMessage[n] = message[n];
  g_loaderMessage[n] = 0;
}

struct Loaded {
  void* handle;
  long references;
};

std::mutex& TableLock() {
  static std::mutex m;
  return m;
}
std::map<void*, Loaded>& Table() {
  static std::map<void*, Loaded> t;
  return t;
}

void Fail(DWORD code, const char* message) {
  SetLoaderMessage(message);
  SetLastError(code);
}

// The mapping base of a library the loader has open.
void* BaseOf(void* handle) {
  link_map* lm = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return nullptr;
  Dl_info info{};
  if (lm->l_ld && dladdr(lm->l_ld, &info) != 0 && info.dli_fbase) return info.dli_fbase;
  return reinterpret_cast<void*>(lm->l_addr);
}
}  // namespace

namespace tv {
std::string LastLoaderMessage() { return std::string(g_loaderMessage); }
}  // namespace tv

extern "C" {

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  (void)hFile;
  (void)dwFlags;
  if (!lpLibFileName || !*lpLibFileName) {
    Fail(ERROR_INVALID_PARAMETER, "no library name");
    return nullptr;
  }
  std::string path = tv::ToUtf8(lpLibFileName);
  dlerror();
  // RTLD_LOCAL keeps the library's symbols out of the global scope, like a DLL's exports, which
  // are reached only through GetProcAddress. RTLD_NOW binds every function the library imports
  // at load, as the Windows loader binds a DLL's imports: a library that imports a function no
  // library defines fails to load here, cleanly, instead of ending the process with a loader
  // error at the first call of that function.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    Fail(ERROR_MOD_NOT_FOUND, dlerror());
    return nullptr;
  }
  void* base = BaseOf(handle);
  if (!base) {
    dlclose(handle);
    Fail(ERROR_MOD_NOT_FOUND, "the loader did not tell where the library is mapped");
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(TableLock());
    auto [it, inserted] = Table().try_emplace(base, Loaded{handle, 0});
    ++it->second.references;
  }
  g_loaderMessage[0] = 0;
  return static_cast<HMODULE>(base);
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) { return LoadLibraryExW(lpLibFileName, nullptr, 0); }

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (!hModule) {
    Fail(ERROR_INVALID_HANDLE, "no module handle");
    return nullptr;
  }
  if (!lpProcName) {
    Fail(ERROR_INVALID_PARAMETER, "no entry point name");
    return nullptr;
  }
  void* handle = nullptr;
  bool borrowed = false;
  {
    std::lock_guard<std::mutex> lock(TableLock());
    auto it = Table().find(hModule);
    if (it != Table().end()) handle = it->second.handle;
  }
  if (!handle) {
    Dl_info info{};
    if (dladdr(hModule, &info) == 0 || info.dli_fbase != hModule) {
      Fail(ERROR_INVALID_HANDLE, "the handle names no loaded module");
      return nullptr;
    }
    // The executable has no file name in the loader's sense; null opens it.
    handle = dlopen(info.dli_fname && *info.dli_fname ? info.dli_fname : nullptr, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) {
      Fail(ERROR_INVALID_HANDLE, "the handle names no loaded module");
      return nullptr;
    }
    borrowed = true;
  }
  dlerror();
  void* sym = dlsym(handle, lpProcName);
  const char* message = sym ? nullptr : dlerror();
  if (borrowed) dlclose(handle);
  if (!sym) {
    Fail(ERROR_PROC_NOT_FOUND, message ? message : "no such entry point");
    return nullptr;
  }
  g_loaderMessage[0] = 0;
  return reinterpret_cast<FARPROC>(sym);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  void* handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(TableLock());
    auto it = Table().find(hLibModule);
    if (it == Table().end()) {
      Fail(ERROR_INVALID_HANDLE, "the handle names no library loaded by LoadLibraryW");
      return FALSE;
    }
    handle = it->second.handle;
    if (--it->second.references == 0) Table().erase(it);
  }
  dlerror();
  if (dlclose(handle) != 0) {
    Fail(ERROR_INVALID_HANDLE, dlerror());
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
