// The byte device under a compound file: an open file descriptor, or a caller's ILockBytes.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tv/storage.h"

namespace tv::cfb {

class Backing {
 public:
  virtual ~Backing() = default;
  // Reads up to n bytes; *got < n only at the end of the data. A file that holds fewer bytes
  // than it was known to (cut by another process while open) answers STG_E_READFAULT.
  virtual HRESULT ReadAt(std::uint64_t off, void* buf, std::size_t n, std::size_t* got) = 0;
  virtual HRESULT WriteAt(std::uint64_t off, const void* buf, std::size_t n) = 0;
  virtual HRESULT GetSize(std::uint64_t* size) = 0;
  virtual HRESULT SetSize(std::uint64_t size) = 0;
  virtual HRESULT Flush() = 0;
  // S_OK while the path the file was opened by still names it; STG_E_NOTCURRENT once it was
  // renamed, replaced or removed there (a commit then does not report success).
  virtual HRESULT CheckPath() { return S_OK; }
  // Asks the device to keep what it reads in aligned blocks of `unit` bytes, at most `limit`
  // bytes of them (unit 0: no caching). A device that cannot know when its bytes change
  // underneath (a caller's ILockBytes) ignores it.
  virtual void CacheReads(std::size_t unit, std::size_t limit) {
    (void)unit;
    (void)limit;
  }
  // True when nothing but this backing changes the bytes while it is open (a file held under
  // its share lock): copies of what it read stay true until the engine itself writes.
  virtual bool Settled() const { return false; }
  // The n bytes at off where the device's cache holds them, or null. A device that keeps every
  // block of a small file once read answers them in place: they stay where they are, and as
  // they are, until it is first written to or resized. Any other answers null (the caller
  // reads through ReadAt).
  virtual const std::uint8_t* Resident(std::uint64_t off, std::size_t n) {
    (void)off;
    (void)n;
    return nullptr;
  }
  // The whole piece that Resident would answer byte `off` from: its first byte, its place in
  // the file (*start) and its length (*bytes, never 0); null when Resident would answer null
  // for that byte. Every part of the piece is then kept as Resident keeps it, so a caller that
  // places many ranges in one piece asks once.
  virtual const std::uint8_t* ResidentPiece(std::uint64_t off, std::uint64_t* start, std::size_t* bytes) {
    (void)off;
    (void)start;
    (void)bytes;
    return nullptr;
  }
};
// Over an open descriptor (taken over; closed with the backing) of the regular file at `path`
// (UTF-8 and absolute, as the commit compares it with the descriptor; empty: not checked). Writes, size changes and flushes go through the seam.
// `id`, when given, is a fstat(2) of the descriptor just made (saves asking again).
// Null when out of memory (the descriptor is closed then).
std::unique_ptr<Backing> NewFileBacking(int fd, std::string path, const struct stat* id = nullptr);
// Over an ILockBytes (AddRef'ed). Null when out of memory.
std::unique_ptr<Backing> NewLockBytesBacking(ILockBytes* lkb);

}  // namespace tv::cfb
