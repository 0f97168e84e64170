/*
 * Steps through a log one entry at a time. Next fetches the header at the current position through
 * a 64 KiB window, has ErrLogEntryIsSound judge it and moves on by its Size. Damage is final:
 * later calls report it again, with the position still at the bad entry.
 */
#include "errlog/log_walk.h"

#include <cstring>

namespace {
constexpr std::size_t kBlockSize = 64 * 1024;
}

bool ErrLogEntryIsSound(const ErrLogEntry& header, __int64 remaining) {
  // The cast makes the whole sum 64-bit, so oversized lengths cannot wrap round to a matching
  // Size.
  const unsigned long long expected = kErrLogHeaderBytes + (unsigned long long)(header.SourceLength & ~kErrLogLengthFlag) +
                                      (header.FunctionLength & ~kErrLogLengthFlag) +
                                      (header.MessageLength & ~kErrLogLengthFlag);
  return remaining >= (__int64)kErrLogHeaderBytes && header.Size == expected && (__int64)header.Size <= remaining;
}

ErrLogWalker::ErrLogWalker(FILE* file, __int64 length)
    : m_file(file), m_length(length), m_pos(0), m_blockStart(0), m_blockSize(0), m_stopped(false) {}

bool ErrLogWalker::Read(__int64 at, void* out, std::size_t n) {
  if (at < 0 || n > kBlockSize || at + (__int64)n > m_length) return false;
  // The new window starts at the wanted byte, so a header straddling the old window's end is read
  // whole.
  if (at < m_blockStart || at + (__int64)n > m_blockStart + (__int64)m_blockSize) {
    if (m_block.size() != kBlockSize) m_block.resize(kBlockSize);
    __int64 want = m_length - at;
    if (want > (__int64)kBlockSize) want = kBlockSize;
    if (_fseeki64(m_file, at, SEEK_SET) != 0) return false;
    std::size_t got = std::fread(m_block.data(), 1, std::size_t(want), m_file);
    m_blockStart = at;
    m_blockSize = got;
    if (got < n) return false;
  }
  std::memcpy(out, m_block.data() + (at - m_blockStart), n);
  return true;
}

bool ErrLogWalker::ReadHeader(__int64 at, ErrLogEntry& header) {
  BYTE bytes[kErrLogHeaderBytes];
  if (!Read(at, bytes, sizeof bytes)) return false;
  header = DecodeErrLogEntry(bytes);
  return true;
}

ErrLogWalker::Step ErrLogWalker::Next(ErrLogEntry& header, __int64& offset) {
  std::memset(&header, 0, sizeof header);
  offset = m_pos;
  if (m_stopped) return Step::kDamaged;
  if (m_pos >= m_length) return Step::kEnd;
  const __int64 remaining = m_length - m_pos;
  if (remaining < (__int64)kErrLogHeaderBytes) {
    m_stopped = true;
    return Step::kDamaged;
  }
  // m_stopped stays false here, so another call tries the same position again.
  if (!ReadHeader(m_pos, header)) return Step::kReadError;
  if (!ErrLogEntryIsSound(header, remaining)) {
    m_stopped = true;
    return Step::kDamaged;
  }
  // A sound Size covers at least the header, so the walk moves forward.
  m_pos += header.Size;
  return Step::kEntry;
}
