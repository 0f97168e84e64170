// Test switchboard of the kernel and C run-time services.
//
//  * exePath: when set, GetModuleFileNameW(null) reports this path instead of the executable's;
//    failExePath makes it fail (result 0, last error ERROR_ACCESS_DENIED).
//  * sleep: when set, Sleep calls it with the duration instead of pausing (tests record pauses).
//  * openFile: consulted by _wfsopen/_wfopen before any work with the path, mode and share flag;
//    a non-zero answer is taken as the errno of a failed open (EACCES for a sharing violation).
//  * fileOpened: called by _wfsopen/_wfopen after an open succeeded, with the same arguments,
//    before the stream is handed back (tests act at the moment a caller holds the file).
//  * renameHolding: called by _wrename with the source path while it holds the source file
//    against every other open, just before the rename (tests act while the file is held).
//  * createDirectory: when set, CreateDirectoryW hands it each path first; answering 0 lets the
//    call go on, answering a Win32 error code makes it fail with that code without touching the
//    disk (tests record the folders asked for, or keep a folder from being made).
//  * threadAnsiCodePage: when set, the calling thread's ANSI code page (CP_THREAD_ACP) is this
//    code page instead of the system's (GetACP, CP_ACP), as on Windows where a thread's locale
//    may differ from the system's; tests tell the two conversions apart with it.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include "tv/base.h"

namespace tv::seams {
struct KernelSeams {
  std::optional<std::u16string> exePath;
  bool failExePath = false;
  std::function<void(DWORD milliseconds)> sleep;
  std::function<int(const std::u16string& path, const std::u16string& mode, int shflag)> openFile;
  std::function<void(const std::u16string& path, const std::u16string& mode, int shflag)> fileOpened;
  std::function<void(const std::u16string& path)> renameHolding;
  std::function<DWORD(const std::u16string& path)> createDirectory;
  std::optional<UINT> threadAnsiCodePage;
};
KernelSeams& kernel();
inline void ResetKernel() { kernel() = KernelSeams{}; }
}  // namespace tv::seams
