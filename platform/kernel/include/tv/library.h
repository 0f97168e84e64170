// Loading dynamic libraries by their Windows names, for POSIX: LoadLibraryW, LoadLibraryExW,
// GetProcAddress, FreeLibrary, over dlopen/dlsym/dlclose.
//
// An HMODULE is the address at which the library is mapped, as on Windows, so it is the value
// GetModuleHandleExW and GetModuleFileNameW work with. Paths are native UTF-16 paths, passed to
// dlopen as UTF-8. Each LoadLibraryW takes one reference on the library and each FreeLibrary
// drops one, so the library is unmapped with the last FreeLibrary, as on Windows. A failure sets
// the thread's last-error code (GetLastError): ERROR_MOD_NOT_FOUND for a library that cannot be
// loaded, ERROR_PROC_NOT_FOUND for a missing entry point, ERROR_INVALID_HANDLE for a null handle;
// the loader's own message is available from tv::LastLoaderMessage for diagnostics.
#pragma once
#include <string>

#include "tv/base.h"

typedef INT_PTR(WINAPI* FARPROC)();

// LoadLibraryExW flags that change nothing here but are accepted for source compatibility.
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008

extern "C" {
HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
}

namespace tv {
// The dynamic loader's message for the calling thread's last failed LoadLibraryW or
// GetProcAddress (empty when the last call succeeded).
std::string LastLoaderMessage();
}  // namespace tv
