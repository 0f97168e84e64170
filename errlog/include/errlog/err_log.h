// The diagnostics log: one binary error log file per user, shared by every process of that user
// that loads the module.
//
// File format: the concatenation of entries, nothing else; an empty file is a valid log. Each
// entry is a 40-byte little-endian header (ErrLogEntry) followed by three UTF-16LE texts without
// terminators: the writing process's source name, the reporting function's name, the message.
// Every length field carries bit 31 (0x80000000) in the file; its low 31 bits are the text's byte
// length. An entry is consistent when Size equals 40 plus the three lengths.
//
// Location: <local application data>/TALVERIDGE/TALVERIDGE ORV/<display name>.vlg, where the
// display name is the default value of the key "Software\Talveridge\Applications\Quillmar
// Enterprise" under HKLM, else HKCU (a non-empty REG_SZ), else "TALVERIDGE ORV".
//
// Writers are serialised across threads and processes by the file's sharing: each entry is
// appended while its writer holds the file open with deny-write sharing; a busy file is retried
// every 1000 ms, 20 times. The first entry of a process settles the names (ResolveNames) and runs
// the once-per-process size check (CheckLogSize): a log of 0x60000000 bytes or more is renamed to
// a dated backup, and the file then at the log path is walked entry by entry and cut before the
// first damaged entry, with a notice appended.
//
// Texts never run past their 261-unit fields. A log path that would not fit is never cut: a
// folder that does not fit (a long data folder, its brand folders, a long APPDATA) or a display
// name too long for the folder leaves the process without a log path, and every entry reports
// "Can't open log file " at once. So does a process for which neither special folder can be had:
// its log is not a bare file name in whatever folder it runs in. A backup path that would not fit means no backup (the log is then left as
// it is).
#pragma once
#include "win32.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <string>

#include "errlog/lock.h"
#include "tv/utf.h"

// The native path separator: the log folder is composed with it.
#ifdef _WIN32
inline constexpr WCHAR kErrLogPathSeparator = L'\\';
#else
inline constexpr WCHAR kErrLogPathSeparator = u'/';
#endif

// Capacity of the name and path fields, in UTF-16 code units with the terminator.
inline constexpr int kErrLogTextField = 261;

// Length fields carry this bit in the file.
inline constexpr DWORD kErrLogLengthFlag = 0x80000000u;
// Size limit: a log of this many bytes or more is backed up by the next process's first entry.
inline constexpr __int64 kErrLogSizeLimit = 0x60000000LL;

// The 40-byte header of an entry, laid out as it is written (little-endian).
struct ErrLogEntry {
  DWORD Size;            // 40 + the three text lengths (without bit 31)
  SYSTEMTIME Time;       // local time
  LONG Code;             // HRESULT of the failed call, or 0
  LONG Level;            // 8192, 4096 or 0
  DWORD SourceLength;    // bytes of the source text, bit 31 set in the file
  DWORD FunctionLength;  // bytes of the function name text, bit 31 set in the file
  DWORD MessageLength;   // bytes of the message text, bit 31 set in the file
};
static_assert(sizeof(ErrLogEntry) == 40, "the entry header is 40 bytes");
static_assert(offsetof(ErrLogEntry, Time) == 4 && offsetof(ErrLogEntry, Code) == 20 &&
                  offsetof(ErrLogEntry, Level) == 24 && offsetof(ErrLogEntry, SourceLength) == 28 &&
                  offsetof(ErrLogEntry, FunctionLength) == 32 && offsetof(ErrLogEntry, MessageLength) == 36,
              "the entry header's fields sit at their file offsets");
static_assert(std::endian::native == std::endian::little, "the texts are written as they lie in memory (UTF-16LE)");
// The 32-bit and the 64-bit module append to the same log file: no field depends on the size of
// a pointer or of a long, so the layout above holds on both targets (and on POSIX).
static_assert(sizeof(SYSTEMTIME) == 16 && sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2,
              "one entry layout on every target");

// Bytes of an entry's header in the file.
inline constexpr std::size_t kErrLogHeaderBytes = 40;
// The header as it lies in the file (every field little-endian, in the order above), and back.
void EncodeErrLogEntry(const ErrLogEntry& entry, BYTE out[kErrLogHeaderBytes]);
ErrLogEntry DecodeErrLogEntry(const BYTE in[kErrLogHeaderBytes]);

// Set once the size check has started in this process; it runs at most once per process.
extern std::atomic<bool> s_sizeChecked;

class ErrLog {
 public:
  ErrLog();
  virtual ~ErrLog();
  ErrLog(const ErrLog&) = delete;
  ErrLog& operator=(const ErrLog&) = delete;

  // Writes one entry. The caller fills entry->Time, Code and Level; Size and the lengths are
  // filled here (without bit 31 after the call). functionName and message are never null.
  // sourceOverride (normally null) replaces the source name for this and later entries.
  // True when the whole entry was written; on false the user has been told, unless quiet.
  bool WriteEntry(ErrLogEntry* entry, const WCHAR* functionName, const WCHAR* message, const WCHAR* sourceOverride);
  // Writes a notice stamped now with Level 0 and the given code.
  bool WriteMessage(const WCHAR* message, LONG code, const WCHAR* functionName);
  // Writes one entry at the current position of an open file; true when every part was written.
  bool WriteRecord(ErrLogEntry* entry, const WCHAR* functionName, const WCHAR* message, FILE* file);
  // The naming step: runs once per process (the source override on every call). It creates the
  // log's folders unless `createFolders` is false (a reader that only finds the path).
  void ResolveNames(const WCHAR* sourceOverride, bool createFolders = true);
  // Tells the user about a failure of the log itself (nothing in a quiet process).
  void ShowError(const WCHAR* text);
  // The once-per-process size check, backup and damaged-entry pass.
  void CheckLogSize();
  // The damaged-entry pass over the file at the log path: cuts the log before its first damaged
  // entry and appends the damaged-entry notice; a sound log is left untouched.
  void RepairDamagedEntries();

  // The settled names (meaningful once the first entry was written).
  const WCHAR* LogPath() const { return m_logPath; }
  const WCHAR* SourceName() const { return m_sourceName; }
  LONG SourceBytes() const { return m_sourceBytes; }
  bool IsQuiet() const { return m_quiet; }
  bool IsNamed() const { return m_named; }

 private:
  friend struct ErrLogTestAccess;

  // Opens the log for appending with deny-write sharing, trying 20 times with a pause of
  // 1000 ms after each failure; null when every attempt failed.
  FILE* OpenShared(const WCHAR* mode);
  void ShowPathError(const WCHAR* prefix);

  bool m_quiet;
  WCHAR m_sourceName[kErrLogTextField];
  WCHAR m_logPath[kErrLogTextField];
  utility::CCriticalSection m_lock;
  LONG m_sourceBytes;
  bool m_named;
};

extern ErrLog theErrLog;

// Reads one REG_SZ value (value name "" for the default value). On false out is unchanged.
bool ReadRegistryString(HKEY root, const WCHAR* subKey, const WCHAR* valueName, WString& out);
// The product display name from the registry (HKLM, then HKCU), or fallback.
WString GetProductDisplayName(const WCHAR* fallback);
// Writes the log folder (ending with the separator) into buffer, creating it when missing.
void GetLogFolder(WCHAR* buffer, int capacity);

// Fixed texts of the log.
inline constexpr const WCHAR* kErrLogFallbackName = TVW("TALVERIDGE ORV");
