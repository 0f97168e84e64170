// Test switchboard of the shell services.
//
// specialFolder is consulted by SHGetSpecialFolderLocation (and SHGetFolderPathW) before any
// work: a failure code makes the look-up of that folder fail with it; S_OK means the real
// behaviour. failPathFromIDList makes SHGetPathFromIDListW answer FALSE. failGetMalloc makes
// SHGetMalloc answer the given code when it is not S_OK.
#pragma once
#include <functional>
#include "tv/shell.h"

namespace tv::seams {
struct ShellSeams {
  std::function<HRESULT(int csidl)> specialFolder;
  bool failPathFromIDList = false;
  HRESULT failGetMalloc = S_OK;
};
ShellSeams& shell();
inline void ResetShell() { shell() = ShellSeams{}; }
}  // namespace tv::seams
