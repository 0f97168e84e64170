// Reading a log file back into its entries, for tools and tests.
//
// The reader walks the file from the start, entry by entry, with the same soundness rule as the
// damaged-entry pass: the first entry whose header is inconsistent or that runs past the end of
// the file is reported once, as a damaged record, and the walk ends there. The file is opened
// for reading without any sharing restriction, so writers are not held back. Texts longer than
// the reader's limit are cut (textCut), so huge entries cost no memory.
#pragma once
#include "win32.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "errlog/err_log.h"
#include "errlog/log_walk.h"

struct ErrLogRecord {
  __int64 offset = 0;         // where the entry starts in the file
  DWORD size = 0;             // its Size field (as read, also for a damaged record)
  SYSTEMTIME time = {};       // local time of the entry
  LONG code = 0;              // the error code
  LONG level = 0;             // 8192, 4096 or 0
  DWORD sourceLength = 0;     // the three length fields as stored (bit 31 included)
  DWORD functionLength = 0;
  DWORD messageLength = 0;
  WString source;             // the writing process's name
  WString function;           // the reporting function
  WString message;            // the message
  bool damaged = false;       // the walk stopped here: cut short or inconsistent
  bool textCut = false;       // a text was longer than the reader's limit
  __int64 damagedBytes = 0;   // for a damaged record: the bytes from offset to the file's end
};

class ErrLogReader {
 public:
  explicit ErrLogReader(std::size_t maxTextBytes = 1 << 20);
  ~ErrLogReader();
  ErrLogReader(const ErrLogReader&) = delete;
  ErrLogReader& operator=(const ErrLogReader&) = delete;

  // Opens a log file; false when it cannot be opened.
  bool Open(const WCHAR* path);
  // The next record; false at the end of the file, after the damaged record, or on a read error.
  bool Next(ErrLogRecord& record);
  void Close();

  bool HadReadError() const { return m_readError; }
  __int64 FileLength() const { return m_walker ? m_walker->Length() : 0; }
  // Bytes from the start that hold sound entries (the whole file for an undamaged log).
  __int64 ValidLength() const { return m_walker ? m_walker->ValidLength() : 0; }
  // True when the walk met a damaged entry.
  bool FoundDamage() const { return m_damaged; }

 private:
  bool ReadText(__int64 at, DWORD bytes, WString& text, bool& cut);

  std::size_t m_maxTextBytes;
  FILE* m_file;
  std::unique_ptr<ErrLogWalker> m_walker;
  bool m_done;
  bool m_damaged;
  bool m_readError;
};

// Reads every record of a log file; false when the file cannot be opened or read (the records
// read until then are in `records`).
bool ReadErrLog(const WCHAR* path, std::vector<ErrLogRecord>& records, std::size_t maxTextBytes = 1 << 20);
