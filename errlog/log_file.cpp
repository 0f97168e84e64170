#include "log_file.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tv/utf.h"
#endif

namespace errlog_detail {

FILE* OpenLogFile(const WCHAR* path, const WCHAR* mode, int shflag, bool* refused) {
  *refused = false;
#ifdef _WIN32
  // A link (a reparse point), a folder or a device at the log path is not the log.
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) {
    *refused = true;
    return nullptr;
  }
  return _wfsopen(path, mode, shflag);
#else
  // The path is looked at without following a link, the file opened, and the open file compared
  // with what the path names now: a link, a FIFO (whose open would wait for a writer, or feed a
  // reader), a device or a folder is refused before it is opened, and a link planted between
  // the look and the open is found by the comparison, so the file is closed unwritten.
  const std::string native = tv::ToUtf8(path, std::char_traits<WCHAR>::length(path));
  struct stat before;
  if (::lstat(native.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
    *refused = true;
    errno = EACCES;
    return nullptr;
  }
  FILE* file = _wfsopen(path, mode, shflag);
  if (!file) return nullptr;
  struct stat opened, now;
  if (::fstat(::fileno(file), &opened) != 0 || !S_ISREG(opened.st_mode) || ::lstat(native.c_str(), &now) != 0 ||
      !S_ISREG(now.st_mode) || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
    std::fclose(file);
    *refused = true;
    errno = EACCES;
    return nullptr;
  }
  return file;
#endif
}

}  // namespace errlog_detail
