// The C run-time's wide file functions, environment and formatting for 16-bit WCHAR (tv/crt.h).
//
// _wfsopen opens through the share-mode mechanism of tv/share.h and wraps the descriptor in a C
// stream, so that a stream opened with _SH_DENYWR keeps every other writer out (this process or
// another) until it is closed, exactly as long as its open file description lives.
#include "tv/crt.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <string>

#include "tv/kernel.h"
#include "tv/seams/kernel.h"
#include "tv/share.h"
#include "tv/utf.h"

namespace {

// Folds Win32 codes into the smaller errno set for both OpenStream and _wrename. Codes without a
// case of their own fall to EACCES, so a file kept busy by another open and a plain permission
// refusal look alike in errno; OpenStream also leaves the exact code in the last-error value.
int ErrnoFromWin32(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY: return ENOMEM;
    default: return EACCES;  // access denied, sharing and lock violations
  }
}

// What ParseMode derives from a mode string: the first three fields steer ShareOpen, stdioMode
// goes to fdopen afterwards. The two halves must agree, since fdopen needs a descriptor that
// already permits the stream's direction.
struct OpenMode {
  unsigned access = 0;
  tv::ShareDisposition disposition = tv::ShareDisposition::kOpenExisting;
  int extra = 0;
  const char* stdioMode = "r";
};

// Accepts the letters in any order up to a comma, so a suffix such as ",ccs=UTF-8" is ignored.
// Exactly one of r, w and a is required: "rw" fails on the second kind letter and "b+" fails for
// having none. On failure m keeps its defaults.
bool ParseMode(const WCHAR* mode, OpenMode& m) {
  if (!mode) return false;
  WCHAR kind = 0;
  bool plus = false, exclusive = false;
  for (const WCHAR* p = mode; *p && *p != u','; ++p) {
    switch (*p) {
      case u'r': case u'w': case u'a':
        if (kind) return false;
        kind = *p;
        break;
      case u'+': plus = true; break;
      case u'x': exclusive = true; break;
      case u'b': case u't': case u'c': case u'n': case u'N': case u'S': case u'R': case u'T': case u'D':
      case u' ':
        break;
      default: return false;
    }
  }
  using D = tv::ShareDisposition;
  // The disposition has to carry creating and emptying the file, because fdopen with "w" does not
  // truncate a descriptor that is already open. For example "w+b" gives read and write access,
  // kCreateAlways and "w+"; the b is dropped because POSIX streams make no text/binary difference.
  switch (kind) {
    case u'r':
      m.access = plus ? (tv::kShareAccessRead | tv::kShareAccessWrite) : tv::kShareAccessRead;
      m.disposition = D::kOpenExisting;
      m.stdioMode = plus ? "r+" : "r";
      break;
    case u'w':
      m.access = plus ? (tv::kShareAccessRead | tv::kShareAccessWrite) : tv::kShareAccessWrite;
      m.disposition = exclusive ? D::kCreateNew : D::kCreateAlways;
      m.stdioMode = plus ? "w+" : "w";
      break;
    case u'a':
      m.access = plus ? (tv::kShareAccessRead | tv::kShareAccessWrite) : tv::kShareAccessWrite;
      m.disposition = D::kOpenAlways;
      m.extra = O_APPEND;
      m.stdioMode = plus ? "a+" : "a";
      break;
    default: return false;
  }
  return true;
}

// Turns what the flag denies into what other opens are still allowed: _SH_DENYWR leaves them
// reading, _SH_DENYRW leaves them nothing. A bare _SH_SECURE, as _wfopen_s passes, is zero after
// the mask and reaches the default, where it yields kShareRead.
unsigned ShareFromFlag(int shflag) {
  switch (shflag & ~_SH_SECURE) {
    case _SH_DENYRW: return 0;
    case _SH_DENYWR: return tv::kShareRead;
    case _SH_DENYRD: return tv::kShareWrite;
    case _SH_DENYNO: return tv::kShareAll;
    default: return (shflag & _SH_SECURE) ? tv::kShareRead : tv::kShareAll;
  }
}

// Common path of the three open functions. Failures return null with errno set; on success the
// stream owns the descriptor, so closing the stream also ends the share hold.
FILE* OpenStream(const WCHAR* filename, const WCHAR* mode, int shflag) {
  if (!filename || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  // The hook runs before the mode is parsed and before anything is opened; a nonzero answer
  // becomes errno and ends the call.
  if (auto& hook = tv::seams::kernel().openFile; hook) {
    if (int err = hook(std::u16string(filename), std::u16string(mode), shflag); err != 0) {
      errno = err;
      return nullptr;
    }
  }
  OpenMode m;
  if (!ParseMode(mode, m)) {
    errno = EINVAL;
    return nullptr;
  }
  tv::ShareOpenResult r = tv::ShareOpen(filename, m.access, ShareFromFlag(shflag), m.disposition, m.extra);
  // Both error channels are filled, since callers may look at GetLastError or at errno. errno is
  // set last so that nothing in between can change it.
  if (r.fd < 0) {
    SetLastError(r.error);
    errno = ErrnoFromWin32(r.error);
    return nullptr;
  }
  FILE* f = ::fdopen(r.fd, m.stdioMode);
  if (!f) {
    // No stream took over the descriptor, so it must be closed here or the share hold would
    // outlive the failed call. close may overwrite errno, hence the saved copy.
    int err = errno;
    ::close(r.fd);
    errno = err;
  } else if (auto& opened = tv::seams::kernel().fileOpened; opened) {
    opened(std::u16string(filename), std::u16string(mode), shflag);
  }
  return f;
}

void AppendAscii(std::u16string& out, const char* s) {
  while (*s) out.push_back(char16_t(static_cast<unsigned char>(*s++)));
}

// Formats as the CRT's wide printf family does (see tv/crt.h for the conversions offered).
std::u16string Format(const WCHAR* fmt, va_list ap) {
  // Each conversion is parsed into flags, width, precision and size. Numbers are handed to
  // snprintf through a rebuilt narrow conversion, while text and pointers go through pad. For
  // "%05ld" with -42, conversion is "%05", a 32-bit LONG is read, and "%05lld" produces "-0042".
  std::u16string out;
  for (const WCHAR* p = fmt; *p; ++p) {
    if (*p != u'%') {
      out.push_back(*p);
      continue;
    }
    ++p;
    if (*p == u'%') {
      out.push_back(u'%');
      continue;
    }
    std::string conversion = "%";
    bool left = false;
    while (*p == u'-' || *p == u'0' || *p == u'+' || *p == u' ' || *p == u'#') {
      if (*p == u'-') left = true;
      conversion.push_back(char(*p++));
    }
    int width = 0;
    if (*p == u'*') {
      width = va_arg(ap, int);
      // A negative star width means left alignment: -8 becomes the flag '-' and width 8, both for
      // pad and in the rebuilt conversion.
      if (width < 0) { left = true; width = -width; conversion.push_back('-'); }
      conversion += std::to_string(width);
      ++p;
    } else {
      while (*p >= u'0' && *p <= u'9') { width = width * 10 + (*p - u'0'); conversion.push_back(char(*p++)); }
    }
    int precision = -1;
    if (*p == u'.') {
      conversion.push_back('.');
      ++p;
      precision = 0;
      if (*p == u'*') {
        precision = va_arg(ap, int);
        conversion += std::to_string(precision);
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') { precision = precision * 10 + (*p - u'0'); conversion.push_back(char(*p++)); }
      }
    }
    // The size prefix is kept out of conversion, because it only decides which type va_arg reads;
    // integers are then widened and printed with ll.
    enum { kInt, kShort, kChar, kLong, kLongLong, kSize } size = kInt;
    bool narrowText = false, wideText = false;
    if (*p == u'h') { ++p; if (*p == u'h') { ++p; size = kChar; } else size = kShort; narrowText = true; }
    else if (*p == u'l') { ++p; if (*p == u'l') { ++p; size = kLongLong; } else size = kLong; wideText = true; }
    else if (*p == u'I' && p[1] == u'6' && p[2] == u'4') { p += 3; size = kLongLong; }
    else if (*p == u'I' && p[1] == u'3' && p[2] == u'2') { p += 3; size = kInt; }
    else if (*p == u'I' || *p == u'z') { ++p; size = kSize; }
    else if (*p == u'L' || *p == u'j') { ++p; size = kLongLong; }
    WCHAR conv = *p;
    // A format ending inside a conversion stops here. Going on would let the loop's increment step
    // over the terminator.
    if (!conv) break;
    char buf[128];
    // Precision cuts only strings, and both limits count UTF-16 units: "%-6.3s" with "abcdef"
    // gives "abc" and three spaces. The size comparison guards the subtraction, which would wrap
    // around for text longer than the width.
    auto pad = [&](std::u16string text) {
      if (precision >= 0 && (conv == u's' || conv == u'S') && text.size() > std::size_t(precision)) text.resize(precision);
      std::u16string fill(text.size() < std::size_t(width) ? width - text.size() : 0, u' ');
      out += left ? text + fill : fill + text;
    };
    switch (conv) {
      // Variadic short and char arguments arrive promoted to int, so they are read as int and
      // narrowed afterwards: %hd with 70000 prints 4464.
      case u'd': case u'i': {
        long long v;
        switch (size) {
          case kLongLong: v = va_arg(ap, long long); break;
          case kLong: v = va_arg(ap, LONG); break;  // long is 32 bits on Windows
          case kSize: v = (long long)va_arg(ap, std::ptrdiff_t); break;
          case kShort: v = (short)va_arg(ap, int); break;
          case kChar: v = (signed char)va_arg(ap, int); break;
          default: v = va_arg(ap, int); break;
        }
        std::snprintf(buf, sizeof buf, (conversion + "lld").c_str(), v);
        AppendAscii(out, buf);
        break;
      }
      // Reading at the argument's own unsigned width before widening keeps %x of -1 at "ffffffff"
      // instead of sixteen digits.
      case u'u': case u'x': case u'X': case u'o': {
        unsigned long long v;
        switch (size) {
          case kLongLong: v = va_arg(ap, unsigned long long); break;
          case kLong: v = va_arg(ap, ULONG); break;
          case kSize: v = va_arg(ap, std::size_t); break;
          case kShort: v = (unsigned short)va_arg(ap, unsigned); break;
          case kChar: v = (unsigned char)va_arg(ap, unsigned); break;
          default: v = va_arg(ap, unsigned); break;
        }
        std::snprintf(buf, sizeof buf, (conversion + "ll" + char(conv)).c_str(), v);
        AppendAscii(out, buf);
        break;
      }
      // Prints uppercase hex with two digits per pointer byte, zero-filled and without a 0x
      // prefix. The parsed flags do not reach snprintf here; only width and left alignment apply,
      // through pad.
      case u'p': {
        std::snprintf(buf, sizeof buf, "%0*llX", int(sizeof(void*) * 2), (unsigned long long)(uintptr_t)va_arg(ap, void*));
        pad(std::u16string(buf, buf + std::strlen(buf)));
        break;
      }
      case u'c': case u'C': {
        int c = va_arg(ap, int);
        // The narrow form passes through unsigned char so that a negative char keeps its byte
        // value: -23 becomes U+00E9 rather than U+FFE9. An l prefix makes %C wide again.
        pad(std::u16string(1, (conv == u'C' || narrowText) && !wideText ? char16_t((unsigned char)c) : char16_t(c)));
        break;
      }
      case u's': case u'S': {
        // In the wide family %s takes wide text and %S narrow text; h forces narrow and l turns %S
        // wide. Narrow text is decoded from UTF-8 before pad sees it, so precision cannot split a
        // multi-byte sequence.
        bool narrow = (conv == u'S' && !wideText) || narrowText;
        if (narrow) {
          const char* s = va_arg(ap, const char*);
          pad(tv::FromUtf8(s ? s : "(null)"));
        } else {
          const WCHAR* s = va_arg(ap, const WCHAR*);
          pad(s ? std::u16string(s) : std::u16string(u"(null)"));
        }
        break;
      }
      case u'f': case u'F': case u'e': case u'E': case u'g': case u'G': {
        std::snprintf(buf, sizeof buf, (conversion + char(conv)).c_str(), va_arg(ap, double));
        AppendAscii(out, buf);
        break;
      }
      // An unknown conversion letter is emitted by itself and takes no argument. %n ends up here
      // too, so nothing is stored through a pointer.
      default:
        out.push_back(conv);
        break;
    }
  }
  return out;
}

}  // namespace

FILE* _wfsopen(const WCHAR* filename, const WCHAR* mode, int shflag) { return OpenStream(filename, mode, shflag); }

FILE* _wfopen(const WCHAR* filename, const WCHAR* mode) { return OpenStream(filename, mode, _SH_DENYNO); }

// Others may still read the file while it is open, but not write it. *pFile is null after a failed
// open, and the result is the errno that OpenStream left.
errno_t _wfopen_s(FILE** pFile, const WCHAR* filename, const WCHAR* mode) {
  if (!pFile) return EINVAL;
  *pFile = OpenStream(filename, mode, _SH_SECURE);
  return *pFile ? 0 : errno;
}

int _wstat64(const WCHAR* path, struct _stat64* buffer) {
  if (!path || !buffer) {
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (::stat(tv::ToUtf8(path).c_str(), &st) != 0) return -1;
  std::memset(buffer, 0, sizeof *buffer);
  buffer->st_dev = (unsigned)st.st_dev;
  buffer->st_ino = (unsigned short)st.st_ino;
  // Whatever is not a directory is reported as a regular file. The read bit is set
  // unconditionally, and the write bit tells that some permission class may write, not that this
  // process can.
  unsigned short mode = S_ISDIR(st.st_mode) ? _S_IFDIR : _S_IFREG;
  mode |= _S_IREAD;
  if (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) mode |= _S_IWRITE;
  buffer->st_mode = mode;
  buffer->st_nlink = (short)st.st_nlink;
  buffer->st_size = (__int64)st.st_size;
  buffer->st_atime = st.st_atim.tv_sec;
  buffer->st_mtime = st.st_mtim.tv_sec;
  buffer->st_ctime = st.st_ctim.tv_sec;
  return 0;
}

// Renames without ever replacing the target. While the rename runs the source is held open
// exclusively, so it fails (EACCES) when another open of the file exists, as on Windows where
// nobody opens files for deleting.
int _wrename(const WCHAR* oldname, const WCHAR* newname) {
  if (!oldname || !newname || !*oldname || !*newname) {
    errno = EINVAL;
    return -1;
  }
  std::string from = tv::ToUtf8(oldname), to = tv::ToUtf8(newname);
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return -1;
  // A taken name fails the rename before the file is held: the hold denies every other open for
  // its length, and a rename that is bound to fail must not refuse others the file meanwhile
  // (the log's size check tries a dated backup name that is often taken, while other processes
  // open the log). The rename below refuses a name taken in between as well.
  struct stat target;
  // lstat rather than stat, so that a dangling symbolic link also counts as a taken name.
  if (::lstat(to.c_str(), &target) == 0) {
    errno = EACCES;
    return -1;
  }
  int held = -1;
  // Directories are renamed without a hold. For files, asking for no access and sharing nothing
  // makes ShareOpen fail when a conflicting open exists, and keeps new ones out until the close
  // below.
  if (!S_ISDIR(st.st_mode)) {
    tv::ShareOpenResult r = tv::ShareOpen(from, 0, 0, tv::ShareDisposition::kOpenExisting);
    if (r.fd < 0) {
      errno = ErrnoFromWin32(r.error);
      return -1;
    }
    held = r.fd;
    if (auto& holding = tv::seams::kernel().renameHolding; holding) holding(std::u16string(oldname));
  }
  int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  // The fallback excludes directories because they cannot be hard-linked. The old name is removed
  // only once the new one exists, so the file has at least one name throughout.
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS) && !S_ISDIR(st.st_mode)) {
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing target as well.
    rc = ::link(from.c_str(), to.c_str());
    if (rc == 0) ::unlink(from.c_str());
  }
  // Saved before close, which may change errno. A target that appeared after the lstat check shows
  // up as EEXIST or ENOTEMPTY and is reported as EACCES, like one found earlier.
  int err = errno;
  if (held >= 0) ::close(held);
  if (rc != 0) {
    errno = err == EEXIST || err == ENOTEMPTY ? EACCES : err;
    return -1;
  }
  return 0;
}

// No share check is made: unlink removes the name even while the file is open, and the data lives
// on until the last descriptor closes.
int _wremove(const WCHAR* path) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  return ::unlink(tv::ToUtf8(path).c_str());
}

int _wunlink(const WCHAR* path) { return _wremove(path); }

int _fseeki64(FILE* stream, __int64 offset, int origin) { return ::fseeko(stream, (off_t)offset, origin); }

__int64 _ftelli64(FILE* stream) { return (__int64)::ftello(stream); }

// The reported size includes the terminator, and 0 means the variable is not set. For the value
// "abc" it is 4; a buffer of 3 then gets ERANGE and an empty string, while a null buffer with size
// 0 succeeds as a pure size query.
errno_t _wgetenv_s(std::size_t* pReturnValue, WCHAR* buffer, std::size_t numberOfElements, const WCHAR* varname) {
  if (!pReturnValue || !varname || (!buffer && numberOfElements)) return EINVAL;
  *pReturnValue = 0;
  if (buffer && numberOfElements) buffer[0] = 0;
  const char* v = std::getenv(tv::ToUtf8(varname).c_str());
  if (!v) return 0;
  std::u16string w = tv::FromUtf8(v);
  *pReturnValue = w.size() + 1;
  // A null buffer implies numberOfElements is 0, so it always returns here and the copy below
  // never meets it.
  if (w.size() + 1 > numberOfElements) return buffer ? ERANGE : 0;
  for (std::size_t i = 0; i <= w.size(); ++i) buffer[i] = i < w.size() ? w[i] : 0;
  return 0;
}

int swprintf_s(WCHAR* buffer, std::size_t sizeOfBuffer, const WCHAR* format, ...) {
  if (!buffer || !sizeOfBuffer || !format) return -1;
  va_list ap;
  va_start(ap, format);
  std::u16string s = Format(format, ap);
  va_end(ap);
  // Text that does not fit is not cut: "abcd" needs 5 elements, and with 4 the buffer becomes
  // empty and the result is -1.
  if (s.size() + 1 > sizeOfBuffer) {
    buffer[0] = 0;
    return -1;
  }
  for (std::size_t i = 0; i < s.size(); ++i) buffer[i] = s[i];
  buffer[s.size()] = 0;
  return int(s.size());
}

int _snwprintf_s(WCHAR* buffer, std::size_t sizeOfBuffer, std::size_t count, const WCHAR* format, ...) {
  if (!buffer || !sizeOfBuffer || !format) return -1;
  va_list ap;
  va_start(ap, format);
  std::u16string s = Format(format, ap);
  va_end(ap);
  bool cut = false;
  if (count != _TRUNCATE && s.size() > count) s.resize(count);
  // Only _TRUNCATE accepts a cut to the buffer's size: "abcdef" into 4 elements stores "abc" and
  // returns -1. With an explicit count, text still too long after the count was applied empties
  // the buffer instead.
  if (s.size() + 1 > sizeOfBuffer) {
    if (count != _TRUNCATE) {
      buffer[0] = 0;
      return -1;
    }
    s.resize(sizeOfBuffer - 1);
    cut = true;
  }
  for (std::size_t i = 0; i < s.size(); ++i) buffer[i] = s[i];
  buffer[s.size()] = 0;
  return cut ? -1 : int(s.size());
}

// Returns the error code itself instead of -1. Growing a file fills the new part with zeros. This
// acts on the descriptor, so data still buffered in a stream over it must be flushed first.
errno_t _chsize_s(int fd, __int64 size) {
  if (size < 0) return EINVAL;
  return ::ftruncate(fd, (off_t)size) == 0 ? 0 : errno;
}
