// The C run-time's wide-character file functions as the Windows CRT names them: _wfsopen with
// share flags, _wfopen, _wstat64, _wrename, _wremove, _wgetenv_s, _fseeki64/_ftelli64 and a
// swprintf_s for 16-bit WCHAR texts. Files are ordinary C FILE streams.
//
// Share flags follow Windows: while a stream opened with _SH_DENYWR (or _SH_DENYRW) is open, any
// other open of the same file that wants to write fails at once (errno EACCES, as the CRT sets for
// a sharing violation), whether it comes from this process or another; _SH_DENYNO restricts
// nothing but is itself refused while a deny-write holder exists and it wants to write.
// _wrename never replaces an existing file (EEXIST), as on Windows.
#pragma once
#include <cstdio>
#include <sys/stat.h>
#include "tv/base.h"
#include "tv/wstr.h"

#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40
#define _SH_SECURE 0x80

typedef std::int64_t __time64_t;

// File status with a 64-bit size and 64-bit times. The C library may define st_atime & co. as
// macros naming members of a timespec; the members are then laid out so that both spellings work.
struct _stat64 {
  unsigned int st_dev;
  unsigned short st_ino;
  unsigned short st_mode;
  short st_nlink;
  short st_uid;
  short st_gid;
  unsigned int st_rdev;
  __int64 st_size;
#if defined(st_atime)
  struct { __time64_t tv_sec; long tv_nsec; } st_atim, st_mtim, st_ctim;
#else
  __time64_t st_atime;
  __time64_t st_mtime;
  __time64_t st_ctime;
#endif
};

#ifndef _S_IFDIR
#define _S_IFMT 0xF000
#define _S_IFDIR 0x4000
#define _S_IFREG 0x8000
#define _S_IREAD 0x0100
#define _S_IWRITE 0x0080
#endif

FILE* _wfsopen(const WCHAR* filename, const WCHAR* mode, int shflag);
FILE* _wfopen(const WCHAR* filename, const WCHAR* mode);
errno_t _wfopen_s(FILE** pFile, const WCHAR* filename, const WCHAR* mode);
int _wstat64(const WCHAR* path, struct _stat64* buffer);
int _wrename(const WCHAR* oldname, const WCHAR* newname);
int _wremove(const WCHAR* path);
int _wunlink(const WCHAR* path);
int _fseeki64(FILE* stream, __int64 offset, int origin);
inline int _fileno(FILE* stream) { return ::fileno(stream); }
// Sets the length of the open file (cutting or extending it with zeros); 0, or an errno value.
errno_t _chsize_s(int fd, __int64 size);
__int64 _ftelli64(FILE* stream);
// Copies the variable's value (terminated) into buffer and its length with terminator into
// *pReturnValue; 0 with *pReturnValue 0 and an empty buffer when the variable is not set;
// ERANGE with the needed size when the buffer is too small (buffer then empty).
errno_t _wgetenv_s(std::size_t* pReturnValue, WCHAR* buffer, std::size_t numberOfElements, const WCHAR* varname);
// Formats into buffer as the CRT's swprintf_s: %s and %c take WCHAR texts (as in the Windows
// CRT's wide functions), %S a char text; flags - 0 + space #, width, precision, h/l/ll/I64
// sizes; d i u x X o c s S p %. Answers the characters written, or -1 (buffer emptied) when the
// result does not fit.
int swprintf_s(WCHAR* buffer, std::size_t sizeOfBuffer, const WCHAR* format, ...);
int _snwprintf_s(WCHAR* buffer, std::size_t sizeOfBuffer, std::size_t count, const WCHAR* format, ...);
