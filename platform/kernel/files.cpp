// File attributes and directories by their Windows names (see tv/kernel.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tv/kernel.h"
#include "tv/seams/kernel.h"
#include "tv/share.h"
#include "tv/utf.h"

namespace {
// A missing path component reads as ERROR_PATH_NOT_FOUND, a missing last name as
// ERROR_FILE_NOT_FOUND, as on Windows.
DWORD MissingError(const std::string& path) {
  // Trailing slashes are dropped so that "/a/b/" is judged by its parent "/a" and not by "/a/b"
  // itself; a lone "/" is kept.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
  // A slash at index 0 means the parent is the root: for "/x", substr(0, 0) would give an empty
  // path, which stat cannot find.
  std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  struct stat st;
  return (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD ErrnoError(int err, const std::string& path) {
  // ENOENT does not tell which component is missing, so this case alone looks at the path again.
  if (err == ENOENT) return MissingError(path);
  return tv::ShareErrnoToWin32(err);
}
}  // namespace

extern "C" {

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
  if (!lpFileName || !*lpFileName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::string path = tv::ToUtf8(lpFileName);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    SetLastError(ErrnoError(errno, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD a = 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  else a |= FILE_ATTRIBUTE_ARCHIVE;
  // All three write bits must be clear: mode 0444 on a file gives ARCHIVE and READONLY (0x21),
  // 0644 gives ARCHIVE alone (0x20).
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) a |= FILE_ATTRIBUTE_READONLY;
  return a;
}

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  (void)lpSecurityAttributes;
  if (!lpPathName || !*lpPathName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (auto& hook = tv::seams::kernel().createDirectory; hook) {
    if (DWORD err = hook(std::u16string(lpPathName)); err != ERROR_SUCCESS) {
      SetLastError(err);
      return FALSE;
    }
  }
  std::string path = tv::ToUtf8(lpPathName);
  // The umask narrows 0777, so 022 leaves 0755. Only the last component is made; a missing parent
  // ends as ERROR_PATH_NOT_FOUND through ErrnoError.
  if (::mkdir(path.c_str(), 0777) != 0) {
    int err = errno;
    SetLastError(err == EEXIST ? ERROR_ALREADY_EXISTS : ErrnoError(err, path));
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
  if (!lpPathName || !*lpPathName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  std::string path = tv::ToUtf8(lpPathName);
  if (::rmdir(path.c_str()) != 0) {
    int err = errno;
    // POSIX lets rmdir report a non-empty directory with either errno value.
    SetLastError(err == ENOTEMPTY || err == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrnoError(err, path));
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
  if (!lpFileName || !*lpFileName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  std::string path = tv::ToUtf8(lpFileName);
  struct stat st;
  // lstat does not follow links, so a link to a directory passes and unlink removes the link
  // itself. If lstat fails, unlink runs anyway and its errno supplies the error.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (::unlink(path.c_str()) != 0) {
    SetLastError(ErrnoError(errno, path));
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
