// A private copy of a message file for `get --read-only`: the module opens every message for
// reading and writing, exclusively, so a file that may not be written (a read-only file, an
// archive on read-only media, a file another reader holds) is copied, and the module is given
// the copy. The original is opened once, for reading only, while it is copied (other writers
// kept out for that moment, as a deny-write open does); it is never opened for writing.
//
// On Linux the copy is an anonymous memory file (memfd_create), else an unlinked temporary file
// (O_TMPFILE in $TMPDIR or /tmp), named to the module by its /proc/self/fd path: nothing of it
// is left on disk, whatever becomes of the process. On Windows it is a temporary file in the
// user's temporary folder, deleted when the copy goes.
#pragma once
#include <string>

namespace host {

class PrivateCopy {
 public:
  PrivateCopy() = default;
  ~PrivateCopy();
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;

  // Copies `file`; on false `why` says what went wrong (a sentence without the file's name).
  bool Make(const std::string& file, std::string* why);
  // The path under which the module opens the copy (UTF-8 on every system).
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
#ifdef _WIN32
  std::string tempFile_;
#else
  int fd_ = -1;
#endif
};

}  // namespace host
