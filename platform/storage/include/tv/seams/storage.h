// Test switchboard of structured storage: lets a test watch every change the compound-file engine
// makes to a file, with the flushes between them (to rebuild what a crash at any moment could leave
// on the disk), make writes fail, and count the bytes written.
//
// A "write" is one write of bytes to the file or one change of the file's size; flushes are not
// counted. The counter `writes` counts every write attempted since the last reset.
//  failWritesAfter: when >= 0, that many writes succeed, every later one fails (the call that
//                   made it answers STG_E_WRITEFAULT / STG_E_MEDIUMFULL as a full disk would).
//  failFlushAt:     when >= 0, the flush with that number (counted from 0 in `flushes` since
//                   the last reset) fails, once, as a failing fdatasync does; later ones succeed.
//  openFailure:     when set, StgOpenStorage asks it first; a failure code it answers is
//                   returned at once (nothing opened), S_OK lets the real open run.
//  onFileEvent:     observes, in the order they happen, each write that reached a file (offset,
//                   bytes), each size change (the new size) and each flush that succeeded, with
//                   the device and inode of the file they went to. Only files opened by path
//                   report (not a caller's ILockBytes).
#pragma once
#include <cstdint>
#include <functional>

#include "tv/base.h"

namespace tv::seams {
struct FileEvent {
  enum Kind { kWrite, kSetSize, kFlush } kind = kWrite;
  std::uint64_t device = 0, inode = 0;
  std::uint64_t offset = 0;            // kWrite: where; kSetSize: the new size
  const std::uint8_t* data = nullptr;  // kWrite: the bytes written
  std::uint64_t count = 0;             // kWrite: how many
};
struct StorageSeams {
  long failWritesAfter = -1;
  long writes = 0;
  long failFlushAt = -1;
  long flushes = 0;
  std::uint64_t bytesWritten = 0;
  std::function<void(const FileEvent&)> onFileEvent;
  std::function<HRESULT(const WCHAR* path, DWORD mode)> openFailure;
};
StorageSeams& storage();
inline void ResetStorage() { storage() = StorageSeams{}; }

// A check a test program runs on every file the engine publishes, kept across the resets of the
// switchboard above (a program sets it once, for all its tests).
//  onPublished: after each commit that published, the bytes the file holds then.
struct StorageChecks {
  std::function<void(const std::uint8_t* image, std::uint64_t size)> onPublished;
};
StorageChecks& storageChecks();
}  // namespace tv::seams
