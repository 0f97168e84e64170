// Windows share modes on POSIX through open-file-description locks (see tv/share.h).
//
// Marker bytes, far beyond any real file size (OFD locks may cover bytes past the end):
//   kMarkAccessRead   held (shared) by every open with read access
//   kMarkAccessWrite  held (shared) by every open with write access
//   kMarkDenyRead     held (shared) by every open that does not share reading
//   kMarkDenyWrite    held (shared) by every open that does not share writing
// A new open tests the markers that conflict with it (F_OFD_GETLK asks whether a write lock could
// be placed, i.e. whether any other open file description holds the byte) and then takes its own.
// Test-and-take runs under flock(LOCK_EX) on the new descriptor, which is independent of the
// fcntl locks on Linux and is dropped right after, so concurrent opens of the file are serialised
// for that short moment only.
//
// One case needs no guard: an open whose conflicting markers are exactly the markers it holds,
// all in one run, on a descriptor open for writing. That is every open that asks for reading and
// writing and shares nothing (the mode of every message open and of every writable compound
// file), whose markers are all four. It takes them with one F_OFD_SETLK of a write lock over the
// run, which the kernel grants only when no other open file description holds any byte of it,
// and refuses whole otherwise: the test and the take are one atomic step. Holding write instead
// of read locks changes nothing that others see, since every test asks whether a byte is held at
// all; and every open that takes a marker also tests its counterpart (access read / deny read,
// access write / deny write), which this open holds too, so no open is refused at its take where
// it would have passed before. An open under the guard that lost such a race at its take (the
// atomic open came between its test and its take) is refused with ERROR_SHARING_VIOLATION, as
// its test would have refused it a moment later. A take is never left half done: a refused take
// places no lock, and an open that fails after its first take closes the descriptor, which
// drops all of them. Setting our own markers first and testing the others' afterwards would not
// do: two racing exclusive opens could then both see the other's markers and both be refused.
#include "tv/share.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tv/utf.h"

namespace tv {
namespace {

constexpr off_t kMarkBase = (off_t)0x7FFFFFFFFFFF0000LL;
constexpr off_t kMarkAccessRead = kMarkBase + 0;
constexpr off_t kMarkAccessWrite = kMarkBase + 1;
constexpr off_t kMarkDenyRead = kMarkBase + 2;
constexpr off_t kMarkDenyWrite = kMarkBase + 3;

// Marker sets as bit masks, bit i standing for the byte kMarkBase + i. Adjacent bytes of a set are
// tested and taken as one range, so the common exclusive open needs one call for each step.
constexpr unsigned kBitAccessRead = 1u << (kMarkAccessRead - kMarkBase);
constexpr unsigned kBitAccessWrite = 1u << (kMarkAccessWrite - kMarkBase);
constexpr unsigned kBitDenyRead = 1u << (kMarkDenyRead - kMarkBase);
constexpr unsigned kBitDenyWrite = 1u << (kMarkDenyWrite - kMarkBase);
constexpr unsigned kMarkCount = 4;

// Calls `step(start, length)` for each run of adjacent marker bytes in `mask`; stops at the
// first step that returns false and returns false then.
template <typename Step>
bool ForEachRun(unsigned mask, Step step) {
  for (unsigned i = 0; i < kMarkCount;) {
    if (!(mask & (1u << i))) {
      ++i;
      continue;
    }
    unsigned j = i;
    while (j < kMarkCount && (mask & (1u << j))) ++j;
    if (!step(kMarkBase + off_t(i), off_t(j - i))) return false;
    i = j;
  }
  return true;
}

// An open-file-description lock of `type` on the bytes [at, at + length).
struct flock RangeLock(short type, off_t at, off_t length) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = length;
  fl.l_pid = 0;  // required of OFD locks
  return fl;
}

// True when another open file description holds a lock on any byte of the range.
bool RangeHeld(int fd, off_t at, off_t length, bool* ok) {
  struct flock fl = RangeLock(F_WRLCK, at, length);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    *ok = false;
    return false;
  }
  return fl.l_type != F_UNLCK;
}

// Places a lock of `type` on the range; false with errno set when it cannot.
bool TakeRange(int fd, off_t at, off_t length, short type = F_RDLCK) {
  struct flock fl = RangeLock(type, at, length);
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// A lock refused because another open file description holds part of the range.
bool HeldElsewhere(int err) { return err == EAGAIN || err == EACCES; }

// True when the set bits of `mask` are one run of adjacent markers; *at and *length get it.
bool OneRun(unsigned mask, off_t* at, off_t* length) {
  if (!mask) return false;
  const unsigned low = unsigned(__builtin_ctz(mask));
  const unsigned run = mask >> low;
  if (run & (run + 1)) return false;  // a gap: the bits above the lowest are not all ones
  *at = kMarkBase + off_t(low);
  *length = off_t(__builtin_popcount(mask));
  return true;
}

// Whether the folder that would hold `path` exists (tells a missing file from a missing path).
bool ParentExists(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return true;
  std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  struct stat st;
  return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

DWORD OpenErrno(int err, const std::string& path) {
  if (err == ENOENT && !ParentExists(path)) return ERROR_PATH_NOT_FOUND;
  return ShareErrnoToWin32(err);
}

// open(2) of `path`. A non-blocking open of a regular file held under a lease fails at once
// (EWOULDBLOCK) once it has asked the holder to let go; Windows waits for such a break and then
// opens, so the file is opened again without O_NONBLOCK, which waits for the holder (or for the
// kernel's time limit on the break). Only when a look at the path finds a regular file: for
// anything else O_NONBLOCK is what keeps the open from waiting.
int OpenPath(const std::string& path, int flags, mode_t mode = 0) {
  int fd = ::open(path.c_str(), flags, mode);
  if (fd >= 0 || errno != EWOULDBLOCK || !(flags & O_NONBLOCK)) return fd;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EWOULDBLOCK;
    return -1;
  }
  do fd = ::open(path.c_str(), flags & ~O_NONBLOCK, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

DWORD ShareErrnoToWin32(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: case EISDIR: case ETXTBSY: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: case ELOOP: return ERROR_INVALID_NAME;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EWOULDBLOCK: return ERROR_LOCK_VIOLATION;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return ERROR_ACCESS_DENIED;
  }
}

bool ShareIsReadOnly(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

ShareOpenResult ShareOpen(const std::string& path, unsigned access, unsigned share,
                          ShareDisposition disposition, int extraFlags, ShareKind kind) {
  ShareOpenResult r;
  unsigned disp = (unsigned)disposition;
  if ((access & ~(kShareAccessRead | kShareAccessWrite)) || (share & ~kShareAll) || disp < 1 || disp > 5) {
    r.error = ERROR_INVALID_PARAMETER;
    return r;
  }
  if (path.empty()) {
    r.error = ERROR_PATH_NOT_FOUND;
    return r;
  }
  const bool truncate = disposition == ShareDisposition::kCreateAlways ||
                        disposition == ShareDisposition::kTruncateExisting;
  const bool wantsWrite = (access & kShareAccessWrite) || truncate;
  const int base = (wantsWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY |
                   (extraFlags & ~(O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC));

  // A path that must name a regular file is looked at before it is opened: opening anything
  // else can act on it (a FIFO's open releases a writer waiting for a reader, whose data is then
  // lost; a device may do something when opened), so it is refused unopened. The fstat of the
  // open descriptor below still guards against a swap of the path in between.
  if (kind == ShareKind::kRegularOnly) {
    struct stat seen;
    if (::stat(path.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) {
      r.error = ERROR_ACCESS_DENIED;
      r.notRegular = true;
      r.st = seen;
      return r;
    }
  }

  // Open without creating first, so that "created" is exact and an existing file is never
  // truncated by open(2) itself.
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    if (disposition != ShareDisposition::kCreateNew) {
      fd = OpenPath(path, base);
      if (fd >= 0) break;
      if (errno != ENOENT || disposition == ShareDisposition::kOpenExisting ||
          disposition == ShareDisposition::kTruncateExisting) {
        r.error = OpenErrno(errno, path);
        return r;
      }
    }
    fd = OpenPath(path, base | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      r.created = true;
      break;
    }
    if (errno != EEXIST || disposition == ShareDisposition::kCreateNew) {
      r.error = OpenErrno(errno, path);
      return r;
    }
    // Someone created it between the two opens: open the existing file on the next round.
  }
  if (fd < 0) {
    r.error = ERROR_ACCESS_DENIED;
    return r;
  }

  struct stat& st = r.st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    r.error = ERROR_ACCESS_DENIED;
    return r;
  }
  if (S_ISDIR(st.st_mode) || (kind == ShareKind::kRegularOnly && !S_ISREG(st.st_mode))) {
    ::close(fd);
    r.error = ERROR_ACCESS_DENIED;
    r.notRegular = kind == ShareKind::kRegularOnly;
    r.created = false;
    return r;
  }
  if (wantsWrite && !r.created && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    ::close(fd);
    r.error = ERROR_ACCESS_DENIED;
    return r;
  }

  unsigned test = 0, take = 0;
  if (access & kShareAccessRead) test |= kBitDenyRead, take |= kBitAccessRead;
  if (access & kShareAccessWrite) test |= kBitDenyWrite, take |= kBitAccessWrite;
  if (!(share & kShareRead)) test |= kBitAccessRead, take |= kBitDenyRead;
  if (!(share & kShareWrite)) test |= kBitAccessWrite, take |= kBitDenyWrite;
  if (truncate) test |= kBitDenyWrite;
  bool ok = true;
  bool conflict = false;
  off_t runAt = 0, runLength = 0;
  if (test == take && wantsWrite && OneRun(take, &runAt, &runLength)) {
    // Test and take in one step (see the top of this file).
    if (!TakeRange(fd, runAt, runLength, F_WRLCK)) {
      conflict = HeldElsewhere(errno);
      ok = conflict;
    }
  } else if (test || take) {
    // Test and take under the guard.
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd);
        r.error = ERROR_LOCK_VIOLATION;
        return r;
      }
    }
    ForEachRun(test, [&](off_t at, off_t length) {
      conflict = RangeHeld(fd, at, length, &ok);
      return ok && !conflict;
    });
    if (ok && !conflict) {
      ok = ForEachRun(take, [&](off_t at, off_t length) { return TakeRange(fd, at, length); });
      if (!ok && HeldElsewhere(errno)) ok = true, conflict = true;
    }
    flock(fd, LOCK_UN);
  }
  if (!ok || conflict) {
    ::close(fd);
    r.error = conflict ? ERROR_SHARING_VIOLATION : ERROR_LOCK_VIOLATION;
    r.created = false;
    return r;
  }
  if (truncate && !r.created && ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    r.error = ShareErrnoToWin32(err);
    return r;
  }
  r.fd = fd;
  return r;
}

ShareOpenResult ShareOpen(const WCHAR* path, unsigned access, unsigned share,
                          ShareDisposition disposition, int extraFlags, ShareKind kind) {
  if (!path || !*path) {
    ShareOpenResult r;
    r.error = ERROR_PATH_NOT_FOUND;
    return r;
  }
  return ShareOpen(ToUtf8(path), access, share, disposition, extraFlags, kind);
}

}  // namespace tv
