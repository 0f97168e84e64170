// Byte devices under compound files: an open file descriptor, or a caller's ILockBytes.
// File writes pass through the storage switchboard (tv/seams/storage.h).
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "cfb.h"
#include "tv/seams/storage.h"

namespace tv::seams {
StorageSeams& storage() {
  static StorageSeams s;
  return s;
}
}  // namespace tv::seams

namespace tv::cfb {
namespace {

// Answers whether the write may go ahead; *drop tells the caller to pretend it went ahead.
HRESULT SeamGate(bool* drop, std::uint64_t off, std::uint64_t n) {
  auto& s = tv::seams::storage();
  long index = s.writes++;
  *drop = false;
  if (s.failWritesAfter >= 0 && index >= s.failWritesAfter) return STG_E_WRITEFAULT;
  if (s.dropWritesAfter >= 0 && index >= s.dropWritesAfter) {
    *drop = true;
    return S_OK;
  }
  s.bytesWritten += n;
  if (s.onWrite) s.onWrite(off, n);
  return S_OK;
}

HRESULT WriteErrno(int err) { return err == ENOSPC || err == EFBIG ? STG_E_MEDIUMFULL : STG_E_WRITEFAULT; }

class FileBacking final : public Backing {
 public:
  explicit FileBacking(int fd) : fd_(fd) {}
  ~FileBacking() override { ::close(fd_); }
  HRESULT ReadAt(std::uint64_t off, void* buf, std::size_t n, std::size_t* got) override {
    *got = 0;
    while (*got < n) {
      ssize_t r = ::pread(fd_, (char*)buf + *got, n - *got, (off_t)(off + *got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return STG_E_READFAULT;
      if (r == 0) break;
      *got += (std::size_t)r;
    }
    return S_OK;
  }
  HRESULT WriteAt(std::uint64_t off, const void* buf, std::size_t n) override {
    bool drop;
    HRESULT hr = SeamGate(&drop, off, n);
    if (FAILED(hr) || drop) return hr;
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, (const char*)buf + done, n - done, (off_t)(off + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return WriteErrno(r < 0 ? errno : ENOSPC);
      done += (std::size_t)r;
    }
    return S_OK;
  }
  HRESULT GetSize(std::uint64_t* size) override {
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return STG_E_READFAULT;
    *size = (std::uint64_t)end;
    return S_OK;
  }
  HRESULT SetSize(std::uint64_t size) override {
    bool drop;
    HRESULT hr = SeamGate(&drop, size, 0);
    if (FAILED(hr) || drop) return hr;
    return ::ftruncate(fd_, (off_t)size) == 0 ? S_OK : WriteErrno(errno);
  }
  HRESULT Flush() override { return ::fdatasync(fd_) == 0 ? S_OK : STG_E_WRITEFAULT; }

 private:
  int fd_;
};

class LockBytesBacking final : public Backing {
 public:
  explicit LockBytesBacking(ILockBytes* l) : l_(l) { l_->AddRef(); }
  ~LockBytesBacking() override { l_->Release(); }
  HRESULT ReadAt(std::uint64_t off, void* buf, std::size_t n, std::size_t* got) override {
    *got = 0;
    while (*got < n) {
      ULARGE_INTEGER at;
      at.QuadPart = off + *got;
      ULONG chunk = (ULONG)std::min<std::size_t>(n - *got, 1u << 30), r = 0;
      HRESULT hr = l_->ReadAt(at, (char*)buf + *got, chunk, &r);
      if (FAILED(hr)) return STG_E_READFAULT;
      *got += r;
      if (r < chunk) break;
    }
    return S_OK;
  }
  HRESULT WriteAt(std::uint64_t off, const void* buf, std::size_t n) override {
    std::size_t done = 0;
    while (done < n) {
      ULARGE_INTEGER at;
      at.QuadPart = off + done;
      ULONG chunk = (ULONG)std::min<std::size_t>(n - done, 1u << 30), w = 0;
      HRESULT hr = l_->WriteAt(at, (const char*)buf + done, chunk, &w);
      if (FAILED(hr)) return hr;
      if (w == 0) return STG_E_MEDIUMFULL;
      done += w;
    }
    return S_OK;
  }
  HRESULT GetSize(std::uint64_t* size) override {
    STATSTG st = {};
    HRESULT hr = l_->Stat(&st, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    *size = st.cbSize.QuadPart;
    return S_OK;
  }
  HRESULT SetSize(std::uint64_t size) override {
    ULARGE_INTEGER s;
    s.QuadPart = size;
    return l_->SetSize(s);
  }
  HRESULT Flush() override { return l_->Flush(); }

 private:
  ILockBytes* l_;
};

}  // namespace

Backing* NewFileBacking(int fd) { return new FileBacking(fd); }
Backing* NewLockBytesBacking(ILockBytes* lkb) { return new LockBytesBacking(lkb); }

}  // namespace tv::cfb
