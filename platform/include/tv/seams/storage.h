// Test switchboard of structured storage: lets a test cut off the compound-file writes at any
// point (to prove that a crash at that instant leaves a valid old-or-new file) and watch the
// bytes written.
//
// A "write" is one write of bytes to the file or one change of the file's size; the fsyncs are
// not counted. The counter `writes` counts every write attempted since the last reset.
//  dropWritesAfter: when >= 0, that many writes reach the file; every later one is silently
//                   dropped while the code goes on as if it had succeeded (a process that died at
//                   that instant, with the rest never reaching the disk).
//  failWritesAfter: when >= 0, that many writes succeed, every later one fails (the call that
//                   made it answers STG_E_WRITEFAULT / STG_E_MEDIUMFULL as a full disk would).
//  openFailure:     when set, StgOpenStorage asks it first; a failure code it answers is
//                   returned at once (nothing opened), S_OK lets the real open run.
//  onWrite:         observes each write that reaches the file: offset and byte count (for a size
//                   change: the new size and 0).
#pragma once
#include <cstdint>
#include <functional>

#include "tv/base.h"

namespace tv::seams {
struct StorageSeams {
  long dropWritesAfter = -1;
  long failWritesAfter = -1;
  long writes = 0;
  std::uint64_t bytesWritten = 0;
  std::function<void(std::uint64_t offset, std::uint64_t count)> onWrite;
  std::function<HRESULT(const WCHAR* path, DWORD mode)> openFailure;
};
StorageSeams& storage();
inline void ResetStorage() { storage() = StorageSeams{}; }
}  // namespace tv::seams
