// Windows share modes for POSIX file opens: the one mechanism behind StgOpenStorage's STGM_SHARE_*
// modes and the C run-time's _wfsopen share flags.
//
// Semantics (those of CreateFileW's dwDesiredAccess / dwShareMode):
//  * Every open states the access it wants (kShareAccessRead, kShareAccessWrite, both) and what it
//    lets later opens do (kShareRead, kShareWrite, both; 0 denies everything = exclusive).
//  * An open fails at once with ERROR_SHARING_VIOLATION when
//      - it wants read access and a live open does not share reading, or
//      - it wants write access and a live open does not share writing, or
//      - it does not share reading and a live open has read access, or
//      - it does not share writing and a live open has write access.
//    This holds between threads of one process and between processes: each open is its own open
//    file description and records its access and denials as Linux open-file-description
//    locks (F_OFD_SETLK) on four marker bytes far beyond any real file size; the check and the
//    recording are one atomic step, so two racing opens cannot both pass, nor both be refused
//    where one of them would open: an exclusive open for reading and writing checks and records
//    with a single write lock over all four markers, every other open does both under a
//    whole-file flock(2) held only during the check. The records live exactly as long as the
//    open file description: closing the last descriptor of it (close, fclose of an fdopen'ed
//    stream) or the death of the process releases them. Descriptors are opened O_CLOEXEC.
//  * Read-only files: a file with none of its write permission bits set counts as read-only for
//    every user, root included (like the Windows read-only attribute). Asking for write access to
//    it, or truncating it, fails with ERROR_ACCESS_DENIED. A directory is ERROR_ACCESS_DENIED too.
//  * Truncation (kCreateAlways, kTruncateExisting) happens only after the share check passed, so a
//    refused open never damages the file another open holds.
//
// The locks are advisory: programs that do not use this mechanism are not held back.
#pragma once
#include <sys/stat.h>

#include <string>
#include "tv/base.h"

namespace tv {

// Access wanted by an open (combine with |).
inline constexpr unsigned kShareAccessRead = 1;
inline constexpr unsigned kShareAccessWrite = 2;

// What an open lets later opens do (combine with |); 0 = exclusive. Same bits as FILE_SHARE_READ
// and FILE_SHARE_WRITE.
inline constexpr unsigned kShareRead = 1;
inline constexpr unsigned kShareWrite = 2;
inline constexpr unsigned kShareAll = kShareRead | kShareWrite;

// What to do about the file's existence (the values of CreateFileW's dwCreationDisposition).
enum class ShareDisposition : unsigned {
  kCreateNew = 1,         // create; ERROR_FILE_EXISTS if it exists
  kCreateAlways = 2,      // create or truncate to 0
  kOpenExisting = 3,      // open; ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND if missing
  kOpenAlways = 4,        // open, or create when missing
  kTruncateExisting = 5,  // open and truncate to 0; the file must exist
};

// What kind of file an open accepts.
enum class ShareKind : unsigned {
  kAnyFile,      // anything but a directory
  kRegularOnly,  // a regular file only: anything else is refused without being opened (and a
                 // path swapped for something else between that look and the open is closed
                 // again before any share record)
};

struct ShareOpenResult {
  int fd = -1;                   // the open descriptor, or -1
  DWORD error = ERROR_SUCCESS;   // Win32 error code when fd is -1
  bool created = false;          // the open created the file
  // Refused (ERROR_ACCESS_DENIED) because the path names no regular file and the open asked for
  // ShareKind::kRegularOnly; st then tells what the path names.
  bool notRegular = false;
  // What fstat(2) gave for the descriptor right after the open (before any truncation), so a
  // caller checks the file's type and identity without asking again. Valid when fd >= 0 or
  // notRegular.
  struct stat st {};
};

// Opens `path` (native path, UTF-8) with the given access, share mode and disposition.
// `extraFlags` are further open(2) flags to add (O_APPEND makes sense, and O_NONBLOCK, so that
// opening a FIFO without a writer does not wait; a regular file held under a lease is opened
// again without it, which waits for the lease to be broken, as Windows waits for the break of
// an opportunistic lock); `kind` what the path must name.
// The descriptor is O_RDONLY when only reading (or nothing) is asked and the file is not truncated,
// else O_RDWR (the markers need a readable descriptor; write-only callers may fdopen it "w"/"a").
// Errors: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND (a folder of the path is missing or not a
// folder), ERROR_ACCESS_DENIED (permissions, read-only file, directory, read-only file system),
// ERROR_SHARING_VIOLATION, ERROR_FILE_EXISTS, ERROR_TOO_MANY_OPEN_FILES, ERROR_INVALID_NAME
// (too long), ERROR_INVALID_PARAMETER (bad access/share/disposition bits).
ShareOpenResult ShareOpen(const std::string& path, unsigned access, unsigned share,
                          ShareDisposition disposition, int extraFlags = 0,
                          ShareKind kind = ShareKind::kAnyFile);
// The same for a UTF-16 path; a null or empty path gives ERROR_PATH_NOT_FOUND, as on Windows.
ShareOpenResult ShareOpen(const WCHAR* path, unsigned access, unsigned share,
                          ShareDisposition disposition, int extraFlags = 0,
                          ShareKind kind = ShareKind::kAnyFile);

// True when the file behind `fd` counts as read-only (no write permission bit set).
bool ShareIsReadOnly(int fd);

// Maps an errno value from a file operation to the Win32 error code Windows would give.
DWORD ShareErrnoToWin32(int err);

}  // namespace tv
