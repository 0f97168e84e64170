/*
 * Turns a log file back into records. Open measures the file once and hands it to a walker, which
 * finds and checks each header; Next copies the header fields and then fetches the three texts
 * through the same walker. The end, damage or a read error sets the done flag, after which Next
 * returns false until another Open.
 */
#include "errlog/log_reader.h"

#include <cstring>

ErrLogReader::ErrLogReader(std::size_t maxTextBytes)
    : m_maxTextBytes(maxTextBytes), m_file(nullptr), m_done(true), m_damaged(false), m_readError(false) {}

ErrLogReader::~ErrLogReader() { Close(); }

void ErrLogReader::Close() {
  // The walker uses the file, so it goes first. The damage and read-error flags survive until the
  // next Open.
  m_walker.reset();
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
  m_done = true;
}

bool ErrLogReader::Open(const WCHAR* path) {
  Close();
  m_damaged = m_readError = false;
  m_file = _wfsopen(path, TVW("rb"), _SH_DENYNO);
  if (!m_file) return false;
  if (_fseeki64(m_file, 0, SEEK_END) != 0) {
    Close();
    return false;
  }
  __int64 length = _ftelli64(m_file);
  if (length < 0) {
    Close();
    return false;
  }
  m_walker.reset(new ErrLogWalker(m_file, length));
  m_done = false;
  return true;
}

bool ErrLogReader::ReadText(__int64 at, DWORD bytes, WString& text, bool& cut) {
  text.clear();
  // Whole units only: a limit of 7 bytes yields 3 units. The cut flag is set but never cleared
  // here, because the three texts of a record share it.
  std::size_t take = bytes;
  if (take > m_maxTextBytes) {
    take = m_maxTextBytes;
    cut = true;
  }
  std::size_t units = take / 2;
  text.resize(units);
  std::size_t done = 0;
  while (done < units * 2) {
    std::size_t piece = units * 2 - done;
    if (piece > 32768) piece = 32768;
    if (!m_walker->Read(at + (__int64)done, reinterpret_cast<BYTE*>(&text[0]) + done, piece)) return false;
    done += piece;
  }
  return true;
}

bool ErrLogReader::Next(ErrLogRecord& record) {
  if (m_done || !m_walker) return false;
  record = ErrLogRecord();
  ErrLogEntry header;
  __int64 offset = 0;
  ErrLogWalker::Step step = m_walker->Next(header, offset);
  record.offset = offset;
  record.size = header.Size;
  record.time = header.Time;
  record.code = header.Code;
  record.level = header.Level;
  record.sourceLength = header.SourceLength;
  record.functionLength = header.FunctionLength;
  record.messageLength = header.MessageLength;
  switch (step) {
    case ErrLogWalker::Step::kEnd:
      m_done = true;
      return false;
    case ErrLogWalker::Step::kReadError:
      m_done = true;
      m_readError = true;
      return false;
    case ErrLogWalker::Step::kDamaged:
      m_done = true;
      m_damaged = true;
      record.damaged = true;
      // Everything from the bad entry to the end counts as damaged, since its length can't be
      // relied on to find the next one.
      record.damagedBytes = m_walker->Length() - offset;
      return true;
    case ErrLogWalker::Step::kEntry:
      break;
  }
  const DWORD source = header.SourceLength & ~kErrLogLengthFlag;
  const DWORD function = header.FunctionLength & ~kErrLogLengthFlag;
  const DWORD message = header.MessageLength & ~kErrLogLengthFlag;
  // Offsets use the full stored lengths, even for cut texts: an entry at 100 with lengths 4 and 6
  // has its texts at 140, 144 and 150.
  __int64 at = offset + (__int64)kErrLogHeaderBytes;
  if (!ReadText(at, source, record.source, record.textCut) ||
      !ReadText(at + source, function, record.function, record.textCut) ||
      !ReadText(at + source + function, message, record.message, record.textCut)) {
    m_done = true;
    m_readError = true;
    return false;
  }
  return true;
}

bool ReadErrLog(const WCHAR* path, std::vector<ErrLogRecord>& records, std::size_t maxTextBytes) {
  records.clear();
  ErrLogReader reader(maxTextBytes);
  if (!reader.Open(path)) return false;
  ErrLogRecord record;
  while (reader.Next(record)) records.push_back(record);
  // Next returns false for both the end and a failure; this tells them apart. A damaged log still
  // returns true, with the damaged record last.
  return !reader.HadReadError();
}
