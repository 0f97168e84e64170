/*
 * Copies a message file into a temporary place of its own and gives out a path to that copy, with
 * one implementation for Windows and one for other systems. Make opens the source, creates the
 * target, records it in the object and then streams the bytes through CopyAll. Because the target
 * is recorded before the copying starts, the destructor also cleans up after a copy that failed
 * halfway. The path is set only after the copying has succeeded, and it is usable only while the
 * object lives.
 */
#include "private_copy.h"

#include "win32.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#endif

#include "host/text.h"

namespace host {
namespace {

// Copies the whole stream `in` with `put`; false (errno set) on a read or write failure.
template <class Put>
bool CopyAll(std::FILE* in, Put put) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    const std::size_t got = std::fread(buf.data(), 1, buf.size(), in);
    if (got > 0 && !put(buf.data(), got)) return false;
    // A short read means end of file or an error, and ferror tells which. A file of exactly 65536
    // bytes fills one block, and the next read returns 0 and ends the loop.
    if (got < buf.size()) return !std::ferror(in);
  }
}

std::string ErrnoText(int e) { return e ? std::string(std::strerror(e)) : std::string("unknown error"); }

}  // namespace

#ifdef _WIN32

PrivateCopy::~PrivateCopy() {
  if (!tempFile_.empty()) {
    WString w = WidenPath(tempFile_);
    DeleteFileW(w.c_str());
  }
}

bool PrivateCopy::Make(const std::string& file, std::string* why) {
  WString source = WidenPath(file);
  // Others may go on reading while the copy is made, not writing.
  std::FILE* in = _wfsopen(source.c_str(), L"rb", _SH_DENYWR);
  if (!in) {
    *why = "it cannot be opened for reading (" + ErrnoText(errno) + ")";
    return false;
  }
  WCHAR dir[MAX_PATH + 1];
  WCHAR name[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  // GetTempPathW returns 0 on failure and the size it needs when the buffer is too small.
  // GetTempFileNameW, given 0 as its number, creates the empty file itself, so from here on there
  // is something to delete.
  if (n == 0 || n > MAX_PATH || GetTempFileNameW(dir, L"tvr", 0, name) == 0) {
    std::fclose(in);
    *why = "no temporary file can be made in the temporary folder";
    return false;
  }
  tempFile_ = NarrowPath(name, std::char_traits<WCHAR>::length(name));
  std::FILE* out = _wfsopen(name, L"wb", _SH_DENYRW);
  bool ok = out && CopyAll(in, [&](const char* p, std::size_t len) { return std::fwrite(p, 1, len, out) == len; });
  const int e = errno;
  std::fclose(in);
  // fclose writes out what is still buffered, so a full disk may show only here.
  if (out && std::fclose(out) != 0) ok = false;
  if (!ok) {
    *why = "the temporary copy could not be written (" + ErrnoText(e) + ")";
    return false;
  }
  path_ = tempFile_;
  return true;
}

#else

PrivateCopy::~PrivateCopy() {
  if (fd_ >= 0) ::close(fd_);
}

bool PrivateCopy::Make(const std::string& file, std::string* why) {
  WString source = WidenPath(file);
  // Others may go on reading while the copy is made, not writing.
  std::FILE* in = _wfsopen(source.c_str(), TVW("rb"), _SH_DENYWR);
  if (!in) {
    *why = "it cannot be opened for reading (" + ErrnoText(errno) + ")";
    return false;
  }
  int fd = memfd_create("trelvane read-only copy", MFD_CLOEXEC);
  if (fd < 0) {
    const char* tmp = std::getenv("TMPDIR");
    // O_TMPFILE takes a folder, not a file name; an empty TMPDIR counts as unset.
    fd = ::open(tmp && *tmp ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    const int e = errno;
    std::fclose(in);
    *why = "no private copy can be made: neither a memory file nor an unlinked temporary file (" + ErrnoText(e) + ")";
    return false;
  }
  fd_ = fd;
  const bool ok = CopyAll(in, [&](const char* p, std::size_t len) {
    // write may take fewer bytes than asked: if 40000 of 65536 go through, the next call starts at
    // p + 40000 with 25536 left. An interrupted call is simply repeated.
    while (len > 0) {
      const ssize_t put = ::write(fd, p, len);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      p += put;
      len -= static_cast<std::size_t>(put);
    }
    return true;
  });
  // Saved before fclose, which may change errno.
  const int e = errno;
  std::fclose(in);
  if (!ok) {
    *why = "the private copy could not be made (" + ErrnoText(e) + ")";
    return false;
  }
  // "self" is the calling process, so the name works only inside it and while fd_ stays open.
  path_ = "/proc/self/fd/" + std::to_string(fd);
  if (::access(path_.c_str(), R_OK | W_OK) != 0) {
    *why = "the private copy cannot be named to the module (" + path_ + ": " + ErrnoText(errno) + "; is /proc mounted?)";
    return false;
  }
  return true;
}

#endif

}  // namespace host
