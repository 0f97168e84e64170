// The executable's and a module's file path (GetModuleFileNameW, GetModuleHandleExW).
//
// A module handle is the address at which the module is mapped (see tv/library.h). The null
// handle names the executable, whose path is read from /proc/self/exe.
#include <dlfcn.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "tv/kernel.h"
#include "tv/seams/kernel.h"
#include "tv/utf.h"

namespace tv::seams {
KernelSeams& kernel() {
  static KernelSeams s;
  return s;
}
}  // namespace tv::seams

namespace {

std::string ExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, std::size_t(n));
}

void* ExecutableBase() {
  Dl_info info{};
  auto phdr = reinterpret_cast<void*>(getauxval(AT_PHDR));
  if (phdr && dladdr(phdr, &info) != 0) return info.dli_fbase;
  return nullptr;
}

// Copies text into the caller's buffer with the Windows rules of GetModuleFileNameW.
DWORD CopyOut(const std::u16string& text, LPWSTR buf, DWORD size) {
  if (size == 0 || !buf) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() >= size) {
    for (DWORD i = 0; i + 1 < size; ++i) buf[i] = text[i];
    buf[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  for (std::size_t i = 0; i < text.size(); ++i) buf[i] = text[i];
  buf[text.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return DWORD(text.size());
}

}  // namespace

extern "C" {

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  std::string path;
  if (!hModule) {
    auto& s = tv::seams::kernel();
    if (s.failExePath) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    if (s.exePath) return CopyOut(*s.exePath, lpFilename, nSize);
    path = ExecutablePath();
  } else {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(hModule), &info) == 0 || !info.dli_fbase) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    if (info.dli_fbase == ExecutableBase() || !info.dli_fname || !*info.dli_fname) {
      path = ExecutablePath();
    } else {
      char real[PATH_MAX];
      path = ::realpath(info.dli_fname, real) ? std::string(real) : std::string(info.dli_fname);
    }
  }
  if (path.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return CopyOut(tv::FromUtf8(path), lpFilename, nSize);
}

BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  if (!phModule) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phModule = nullptr;
  if (!(dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) {
    if (lpModuleName) {  // lookup by name is not offered here
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    *phModule = reinterpret_cast<HMODULE>(ExecutableBase());
    return *phModule != nullptr;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(lpModuleName), &info) == 0 || !info.dli_fbase) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  *phModule = reinterpret_cast<HMODULE>(info.dli_fbase);
  return TRUE;
}

}  // extern "C"
