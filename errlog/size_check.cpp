// The once-per-process size check: the dated backup of a log that reached the size limit and
// the damaged-entry pass over the file then at the log path.
//
// The pass holds the log open with the writers' own deny-write sharing from before it reads the
// first header until after the notice is written, so no writer appends (or is half-way through
// an entry) while the pass decides where the sound part ends and cuts there; writers meanwhile
// wait in their normal retry loop. A log that cannot be opened for writing (read-only, or held
// by a reader that denies writing) is walked read-only at once instead of being waited for. It walks header by header (ErrLogWalker) with 64-bit offsets
// and cuts the file in place, so neither the file's size nor memory limit it.
#include <cerrno>
#include <cstring>

#include "errlog/err_log.h"
#include "errlog/log_walk.h"
#include "log_file.h"
#include "wide_text.h"

namespace {

// The log opened as every writer opens it: never through a link, never anything but a regular
// file (`refused` when the path names something else).
FILE* OpenLog(const WCHAR* path, const WCHAR* mode, int shflag, bool* refused = nullptr) {
  bool r = false;
  FILE* file = errlog_detail::OpenLogFile(path, mode, shflag, &r);
  if (refused) *refused = r;
  return file;
}

using errlog_detail::AppendWhole;

const WCHAR kBackupPart[] = TVW("(Backup %04d-%02d-%02d %02d.%02d)");
const WCHAR kLogSuffix[] = TVW(".vlg");
const WCHAR kBackupNotice[] = TVW("The log has been truncated! File backed up at: ");
const WCHAR kDamagedNotice[] = TVW("The log has been truncated! Damaged entry was detected!");
constexpr LONG kDamagedCode = LONG(0x8000FFFF);
constexpr LONG kDamagedLevel = 8192;

}  // namespace

void ErrLog::CheckLogSize() {
  if (s_sizeChecked.exchange(true)) return;
  if (!m_logPath[0]) return;

  struct _stat64 status;
  if (_wstat64(m_logPath, &status) != 0) return;
  if (status.st_size < kErrLogSizeLimit) return;

  SYSTEMTIME now;
  GetLocalTime(&now);
  WCHAR part[64];
  swprintf_s(part, 64, kBackupPart, int(now.wYear), int(now.wMonth), int(now.wDay), int(now.wHour), int(now.wMinute));
  // The backup path is formed whole or not at all: a name that does not fit means no backup.
  WCHAR backup[kErrLogTextField];
  wcscpy_s(backup, kErrLogTextField, m_logPath);
  PathRemoveExtensionW(backup);
  if (AppendWhole(backup, kErrLogTextField, part) && AppendWhole(backup, kErrLogTextField, kLogSuffix) &&
      _wrename(m_logPath, backup) == 0) {
    WString notice(kBackupNotice);
    notice += TVW("\n");
    notice += backup;
    WriteMessage(notice.c_str(), 0, TVW(""));
  }

  RepairDamagedEntries();
}

namespace {

// Whether a writer keeps the log at this moment. Writers (and a pass) hold it with write access
// and deny writing only, so an open that reads and shares everything works beside them, and an
// open that reads and denies writing conflicts with them. A holder that denies reading, or one
// that only reads, is no writer.
bool HeldByWriter(const WCHAR* path) {
  if (GetLastError() != ERROR_SHARING_VIOLATION) return false;
  FILE* reader = _wfsopen(path, TVW("rb"), _SH_DENYNO);
  if (!reader) return false;
  std::fclose(reader);
  FILE* probe = _wfsopen(path, TVW("rb"), _SH_DENYWR);
  if (probe) {
    std::fclose(probe);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// Walks the whole file; true when it ends at a damaged entry.
bool FindsDamage(FILE* file) {
  if (_fseeki64(file, 0, SEEK_END) != 0) return false;
  const __int64 length = _ftelli64(file);
  if (length < 0) return false;
  ErrLogWalker walker(file, length);
  ErrLogEntry header;
  __int64 offset = 0;
  ErrLogWalker::Step step;
  while ((step = walker.Next(header, offset)) == ErrLogWalker::Step::kEntry) {
  }
  return step == ErrLogWalker::Step::kDamaged;
}

// Cuts the log, open for reading and writing with deny-write sharing, before its first damaged
// entry and appends the damaged-entry notice; a sound log is left untouched. Closes the file.
void CutAtDamage(FILE* file) {
  if (_fseeki64(file, 0, SEEK_END) != 0) {
    std::fclose(file);
    return;
  }
  const __int64 length = _ftelli64(file);
  if (length < 0) {
    std::fclose(file);
    return;
  }

  ErrLogWalker walker(file, length);
  ErrLogEntry header;
  __int64 offset = 0;
  ErrLogWalker::Step step;
  while ((step = walker.Next(header, offset)) == ErrLogWalker::Step::kEntry) {
  }
  if (step != ErrLogWalker::Step::kDamaged) {  // all sound, or unreadable: leave the file alone
    std::fclose(file);
    return;
  }

  const __int64 valid = walker.ValidLength();
  if (std::fflush(file) != 0 || _chsize_s(_fileno(file), valid) != 0 || _fseeki64(file, valid, SEEK_SET) != 0) {
    std::fclose(file);
    return;
  }
  ErrLogEntry notice;
  std::memset(&notice, 0, sizeof notice);
  const DWORD messageBytes = DWORD(2 * wcslen(kDamagedNotice));
  notice.Size = DWORD(kErrLogHeaderBytes) + messageBytes;
  GetLocalTime(&notice.Time);
  notice.Code = kDamagedCode;
  notice.Level = kDamagedLevel;
  notice.SourceLength = kErrLogLengthFlag;
  notice.FunctionLength = kErrLogLengthFlag;
  notice.MessageLength = messageBytes | kErrLogLengthFlag;
  BYTE bytes[kErrLogHeaderBytes];
  EncodeErrLogEntry(notice, bytes);
  std::fwrite(bytes, 1, sizeof bytes, file);
  std::fwrite(kDamagedNotice, 1, messageBytes, file);
  std::fclose(file);
}

}  // namespace

void ErrLog::RepairDamagedEntries() {
  // The cut is made only while the log is held with the writers' deny-write sharing, so no
  // writer appends between the walk and the cut. A writer holds the file for one entry at a
  // time: it is waited for, as writers wait for each other. A log that cannot be opened for
  // writing at all (read-only, or held by a reader that denies writing) cannot be cut and is
  // walked read-only at once, without waiting.
  for (int attempt = 0; attempt < 20; ++attempt) {
    bool refused = false;
    if (FILE* file = OpenLog(m_logPath, TVW("r+b"), _SH_DENYWR, &refused)) {
      CutAtDamage(file);
      return;
    }
    if (refused || errno == ENOENT) return;  // no log to walk
    if (!HeldByWriter(m_logPath)) break;
    Sleep(1000);
  }

  FILE* file = OpenLog(m_logPath, TVW("rb"), _SH_DENYNO);
  if (!file) return;
  const bool damaged = FindsDamage(file);
  std::fclose(file);
  if (!damaged) return;
  // The log may have become writable meanwhile; it is cut only under the writers' sharing, and
  // walked again there, since writers may have appended after the read-only walk.
  if (FILE* writable = OpenLog(m_logPath, TVW("r+b"), _SH_DENYWR)) CutAtDamage(writable);
}
