// Writing entries: the log object, the entry format and the shared, retried append.
#include "errlog/err_log.h"
#include "log_file.h"

#include <cstring>

#include "tv/bytes.h"

// Initialised at compile time, so it already holds false when a static object's constructor logs
// an entry.
std::atomic<bool> s_sizeChecked{false};

// Constructed before the module's other static objects, which may log from their constructors.
#if defined(__GNUC__)
__attribute__((init_priority(200)))
#endif
ErrLog theErrLog;

namespace {

const WCHAR kCantOpen[] = TVW("Can't open log file ");
const WCHAR kCantWrite[] = TVW("Can't write to log file ");
// In place of the path when there is none: an empty path would tell the user nothing.
const WCHAR kNoLogPath[] = TVW("(no log path: the user's data folder is not known, or the path would be too long)");
constexpr int kOpenAttempts = 20;
constexpr DWORD kRetryPause = 1000;
constexpr int kErrorTextField = 359;

// True means the stream took all the bytes; they may still sit in its buffer until WriteEntry
// flushes it.
bool WriteAll(const void* data, std::size_t size, FILE* file) {
  return size == 0 || std::fwrite(data, 1, size, file) == size;
}

}  // namespace

// Writes 4 + 16 + 5 times 4 = 40 bytes. The field order is the file format, so DecodeErrLogEntry
// must change along with it.
void EncodeErrLogEntry(const ErrLogEntry& e, BYTE out[kErrLogHeaderBytes]) {
  tv::bytes::SpanWriter w(out, kErrLogHeaderBytes);
  w.U32(e.Size);
  const SYSTEMTIME& t = e.Time;
  for (WORD v : {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds}) w.U16(v);
  w.U32(DWORD(e.Code));
  w.U32(DWORD(e.Level));
  w.U32(e.SourceLength);
  w.U32(e.FunctionLength);
  w.U32(e.MessageLength);
}

// Only decodes: the lengths keep bit 31 and nothing is checked, so callers mask the flag and test
// soundness themselves.
ErrLogEntry DecodeErrLogEntry(const BYTE in[kErrLogHeaderBytes]) {
  tv::bytes::Reader r(in, kErrLogHeaderBytes);
  ErrLogEntry e;
  e.Size = r.U32();
  SYSTEMTIME& t = e.Time;
  for (WORD* v : {&t.wYear, &t.wMonth, &t.wDayOfWeek, &t.wDay, &t.wHour, &t.wMinute, &t.wSecond, &t.wMilliseconds})
    *v = r.U16();
  e.Code = LONG(r.U32());
  e.Level = LONG(r.U32());
  e.SourceLength = r.U32();
  e.FunctionLength = r.U32();
  e.MessageLength = r.U32();
  return e;
}

// The empty path marks a log that has no name yet; the names are settled by the first entry, not
// here.
ErrLog::ErrLog() : m_quiet(false), m_sourceBytes(0), m_named(false) {
  std::memset(m_sourceName, 0, sizeof m_sourceName);
  std::memset(m_logPath, 0, sizeof m_logPath);
}

ErrLog::~ErrLog() = default;

FILE* ErrLog::OpenShared(const WCHAR* mode) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    bool refused = false;
    FILE* file = errlog_detail::OpenLogFile(m_logPath, mode, _SH_DENYWR, &refused);
    if (file) return file;
    if (refused) return nullptr;  // a link, FIFO, device or folder at the path: waiting changes nothing
    Sleep(kRetryPause);
  }
  return nullptr;
}

void ErrLog::ShowPathError(const WCHAR* prefix) {
  WCHAR text[kErrorTextField];
  wcscpy_s(text, kErrorTextField, prefix);
  wcsncat_s(text, kErrorTextField, m_logPath[0] ? m_logPath : kNoLogPath, _TRUNCATE);
  ShowError(text);
}

bool ErrLog::WriteEntry(ErrLogEntry* entry, const WCHAR* functionName, const WCHAR* message,
                        const WCHAR* sourceOverride) {
  // The names come first because the size check works on the log path, and the check comes before
  // the open because it may rename or cut the file.
  ResolveNames(sourceOverride);
  CheckLogSize();

  // Without a path no attempt can succeed: report it at once instead of waiting 20 seconds.
  FILE* file = m_logPath[0] ? OpenShared(TVW("a+b")) : nullptr;
  if (!file) {
    ShowPathError(kCantOpen);
    return false;
  }
  _fseeki64(file, 0, SEEK_END);
  bool written = WriteRecord(entry, functionName, message, file);
  // The entry reaches the file when the stream's buffer is emptied; a failure there (a full
  // disk) is a failed write too, not a success.
  if (std::fflush(file) != 0) written = false;
  // Closing ends this writer's turn, so it comes after the flush and before the user is told of a
  // failure.
  std::fclose(file);
  if (!written) {
    ShowPathError(kCantWrite);
    return false;
  }
  return true;
}

bool ErrLog::WriteRecord(ErrLogEntry* entry, const WCHAR* functionName, const WCHAR* message, FILE* file) {
  const DWORD sourceLength = DWORD(m_sourceBytes);
  const DWORD functionLength = DWORD(2 * wcslen(functionName));
  const DWORD messageLength = DWORD(2 * wcslen(message));
  // With a source of 4 bytes, a function name of 6 and a message of 10, Size is 60 and the stored
  // source length is 0x80000004.
  entry->Size = DWORD(kErrLogHeaderBytes) + sourceLength + functionLength + messageLength;
  entry->SourceLength = sourceLength | kErrLogLengthFlag;
  entry->FunctionLength = functionLength | kErrLogLengthFlag;
  entry->MessageLength = messageLength | kErrLogLengthFlag;

  BYTE header[kErrLogHeaderBytes];
  EncodeErrLogEntry(*entry, header);
  // Stops at the first part that fails, so a failed write can leave part of an entry in the file.
  bool ok = WriteAll(header, sizeof header, file) && WriteAll(m_sourceName, sourceLength, file) &&
            WriteAll(functionName, functionLength, file) && WriteAll(message, messageLength, file);

  // The flag belongs to the file only; the caller's entry gets plain lengths back, after a failure
  // too.
  entry->SourceLength &= ~kErrLogLengthFlag;
  entry->FunctionLength &= ~kErrLogLengthFlag;
  entry->MessageLength &= ~kErrLogLengthFlag;
  return ok;
}

bool ErrLog::WriteMessage(const WCHAR* message, LONG code, const WCHAR* functionName) {
  ErrLogEntry entry;
  std::memset(&entry, 0, sizeof entry);
  GetLocalTime(&entry.Time);
  entry.Code = code;
  entry.Level = 0;
  // The null override keeps the source name as already settled.
  return WriteEntry(&entry, functionName, message, nullptr);
}
