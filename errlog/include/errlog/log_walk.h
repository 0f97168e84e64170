// Walking a log file's entry headers in order without holding the file in memory.
//
// The walker reads the file in blocks of 64 KiB: the headers of small entries come from the block
// already read, and a large entry is stepped over by position, so a log of any size (64-bit
// offsets throughout) costs one pass of reads and a fixed amount of memory. Only the Size field
// and the three length fields decide whether an entry is sound.
#pragma once
#include "win32.h"

#include <cstdio>
#include <vector>

#include "errlog/err_log.h"

// True when the header is consistent (Size is 40 plus the three lengths without bit 31) and the
// entry fits in the `remaining` bytes from its start.
bool ErrLogEntryIsSound(const ErrLogEntry& header, __int64 remaining);

class ErrLogWalker {
 public:
  enum class Step {
    kEntry,      // header holds a sound entry starting at offset
    kEnd,        // the walk reached the end of the file: every entry was sound
    kDamaged,    // the entry at offset is damaged (or fewer than 40 bytes remain); the walk stops
    kReadError,  // the file could not be read
  };

  // Walks `file` (opened for reading in binary mode) over its first `length` bytes.
  ErrLogWalker(FILE* file, __int64 length);

  // The next entry's header; header is filled as far as 40 bytes remain (zeros otherwise).
  Step Next(ErrLogEntry& header, __int64& offset);
  // Bytes from the start that hold sound entries so far.
  __int64 ValidLength() const { return m_pos; }
  __int64 Length() const { return m_length; }
  // Reads n bytes at offset `at` (through the block); false when they cannot all be read.
  bool Read(__int64 at, void* out, std::size_t n);
  // Reads and decodes the entry header at offset `at`; false when its 40 bytes cannot be read.
  bool ReadHeader(__int64 at, ErrLogEntry& header);

 private:
  FILE* m_file;
  __int64 m_length;
  __int64 m_pos;
  std::vector<BYTE> m_block;
  __int64 m_blockStart;
  std::size_t m_blockSize;
  bool m_stopped;
};
