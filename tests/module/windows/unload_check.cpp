// Loads and frees a module over and over, nothing else, as a host that calls
// CoFreeUnusedLibraries through a long run does, and tells how much the process's private bytes
// grew meanwhile: a module that leaves something behind at each unload costs such a host its
// address space. Run under Wine by scripts/stages/10-windows.sh.
//
//   unload_check MODULE CYCLES LIMIT_KIB     exit 0 when the growth is at most LIMIT_KIB
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cwchar>

namespace {

// The process's private bytes: its commit charge, which Windows reports both as PrivateUsage
// and as PagefileUsage (Wine only as the latter).
SIZE_T PrivateBytes() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PagefileUsage;
}

bool LoadAndFree(const wchar_t* module) {
  HMODULE h = LoadLibraryW(module);
  if (!h) return false;
  return FreeLibrary(h) != FALSE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: unload_check MODULE CYCLES LIMIT_KIB\n");
    return 2;
  }
  const wchar_t* module = argv[1];
  const long cycles = std::wcstol(argv[2], nullptr, 10);
  const long limitKib = std::wcstol(argv[3], nullptr, 10);
  // The first cycles settle what the process keeps once, whatever the module does: the loader's
  // records, the first blocks of the heaps.
  for (int i = 0; i < 20; ++i) {
    if (!LoadAndFree(module)) {
      std::fprintf(stderr, "unload_check: %ls could not be loaded and freed (error %lu)\n", module, GetLastError());
      return 1;
    }
  }
  const SIZE_T before = PrivateBytes();
  for (long i = 0; i < cycles; ++i) {
    if (!LoadAndFree(module)) {
      std::fprintf(stderr, "unload_check: load %ld of %ls failed (error %lu)\n", i, module, GetLastError());
      return 1;
    }
  }
  const SIZE_T after = PrivateBytes();
  if (before == 0 || after == 0) {
    std::fprintf(stderr, "unload_check: the private bytes of the process cannot be read (error %lu)\n", GetLastError());
    return 1;
  }
  const long grownKib = (long(after) - long(before)) / 1024;
  std::printf("%ld loads and frees: private bytes %lu KiB before, %lu KiB after (%+ld KiB; at most %ld allowed)\n",
              cycles, static_cast<unsigned long>(before / 1024), static_cast<unsigned long>(after / 1024), grownKib,
              limitKib);
  return grownKib > limitKib ? 1 : 0;
}
