// Byte devices under compound files: an open file descriptor, or a caller's ILockBytes.
// File writes, size changes and flushes pass through the storage switchboard (tv/seams/storage.h).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backing.h"
#include "tv/com_owners.h"
#include "tv/seams/storage.h"

namespace tv::seams {
StorageSeams& storage() {
  static StorageSeams s;
  return s;
}
StorageChecks& storageChecks() {
  static StorageChecks checks;
  return checks;
}
}  // namespace tv::seams

namespace tv::cfb {
namespace {

// Answers whether the write may go ahead.
HRESULT SeamGate(std::uint64_t n) {
  auto& s = tv::seams::storage();
  long index = s.writes++;
  if (s.failWritesAfter >= 0 && index >= s.failWritesAfter) return STG_E_WRITEFAULT;
  s.bytesWritten += n;
  return S_OK;
}

// Tells the switchboard's observer what reached the file.
void Report(tv::seams::FileEvent e, const struct stat& id) {
  auto& s = tv::seams::storage();
  if (!s.onFileEvent) return;
  e.device = (std::uint64_t)id.st_dev;
  e.inode = (std::uint64_t)id.st_ino;
  s.onFileEvent(e);
}

HRESULT WriteErrno(int err) { return err == ENOSPC || err == EFBIG ? STG_E_MEDIUMFULL : STG_E_WRITEFAULT; }

// Over a descriptor. Reads go through a cache of aligned blocks that mirrors the bytes of the file
// exactly: every write and size change that reaches the file is applied to the cached blocks too
// (write-through), and a write that fails drops the blocks it touched, so the cache never answers
// with bytes the file does not hold. A small file is so read in one or two system calls however
// many small pieces the engine asks for; reads longer than a block go straight to the file.
// Buffers of large blocks outlive the files that used them: a few are kept for the next file, so
// that opening many small files does not allocate and free 64 KiB for each. The slots are plain
// atomics (usable from any thread and at any time); what they hold is freed when the library is
// unloaded or the process ends.
//
// The backing knows how long the file is: its length when opened (or when the engine last asked),
// grown by its own writes and set by its own size changes. A read that finds less than that (the
// file was cut by another process while open) fails with STG_E_READFAULT instead of answering
// the missing bytes as the end of the file; only bytes past the known length read as absent.
constexpr std::size_t kPooledBlock = 64u << 10;
std::atomic<std::uint8_t*> g_spareBlocks[8];
struct SpareBlocksAtExit {
  ~SpareBlocksAtExit() {
    for (auto& slot : g_spareBlocks) delete[] slot.exchange(nullptr);
  }
} g_spareBlocksAtExit;

std::unique_ptr<std::uint8_t[]> TakeBuffer(std::size_t size) {
  if (size == kPooledBlock)
    for (auto& slot : g_spareBlocks)
      if (std::uint8_t* p = slot.exchange(nullptr)) return std::unique_ptr<std::uint8_t[]>(p);
  return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size]);
}

void GiveBuffer(std::size_t size, std::unique_ptr<std::uint8_t[]> b) {
  if (size != kPooledBlock || !b) return;
  for (auto& slot : g_spareBlocks) {
    std::uint8_t* expected = nullptr;
    if (slot.compare_exchange_strong(expected, b.get())) {
      b.release();
      return;
    }
  }
}

class FileBacking final : public Backing {
 public:
  FileBacking(int fd, std::string path, const struct stat* id) : fd_(fd), path_(std::move(path)) {
    if (id) id_ = *id;
    else if (::fstat(fd_, &id_) != 0) std::memset(&id_, 0, sizeof id_);
    known_ = (std::uint64_t)std::max<off_t>(id_.st_size, 0);
    // The look just taken gives the size too; GetSize asks the file from its second call on.
    sizeFresh_ = id != nullptr;
  }
  ~FileBacking() override {
    Clear();
    ::close(fd_);
  }

  bool Settled() const override { return true; }
  void CacheReads(std::size_t unit, std::size_t limit) override {
    if (unit == unit_ && limit == limit_) return;
    Clear();
    unit_ = unit;
    limit_ = limit;
  }

  HRESULT ReadAt(std::uint64_t off, void* buf, std::size_t n, std::size_t* got) override {
    *got = 0;
    if (unit_ == 0 || n > unit_) return ReadDirect(off, buf, n, got);
    std::uint8_t* dst = (std::uint8_t*)buf;
    while (*got < n) {
      std::uint64_t at = off + *got;
      const Block* b = nullptr;
      HRESULT hr = Get(at / unit_, &b);
      if (FAILED(hr)) return hr;
      std::size_t in = (std::size_t)(at % unit_);
      if (in >= b->valid) break;  // the end of the file (Get checked it against the known length)
      std::size_t take = std::min(n - *got, b->valid - in);
      std::memcpy(dst + *got, b->data.get() + in, take);
      *got += take;
    }
    return S_OK;
  }
  // The whole file fits the cache (its blocks are never let go to make room while nothing is
  // written: every read lies within the file), and the bytes lie in one block.
  const std::uint8_t* Resident(std::uint64_t off, std::size_t n) override {
    if (unit_ == 0 || known_ > limit_ || n == 0 || n > unit_) return nullptr;
    const std::uint64_t index = off / unit_;
    if ((off + n - 1) / unit_ != index) return nullptr;
    const Block* b = nullptr;
    if (FAILED(Get(index, &b))) return nullptr;
    const std::size_t in = (std::size_t)(off % unit_);
    if (in + n > b->valid) return nullptr;
    resident_ = true;
    return b->data.get() + in;
  }
  const std::uint8_t* ResidentPiece(std::uint64_t off, std::uint64_t* start, std::size_t* bytes) override {
    if (unit_ == 0 || known_ > limit_) return nullptr;
    const std::uint64_t index = off / unit_;
    const Block* b = nullptr;
    if (FAILED(Get(index, &b))) return nullptr;
    if ((std::size_t)(off % unit_) >= b->valid) return nullptr;
    resident_ = true;
    *start = index * unit_;
    *bytes = b->valid;
    return b->data.get();
  }
  HRESULT WriteAt(std::uint64_t off, const void* buf, std::size_t n) override {
    sizeFresh_ = false;
    resident_ = false;
    HRESULT hr = SeamGate(n);
    if (FAILED(hr)) return hr;
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, (const char*)buf + done, n - done, (off_t)(off + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        Forget(off, n);  // some of the bytes may have reached the file
        return WriteErrno(r < 0 ? errno : ENOSPC);
      }
      done += (std::size_t)r;
    }
    Mirror(off, (const std::uint8_t*)buf, n);
    if (n > 0) known_ = std::max<std::uint64_t>(known_, off + n);
    tv::seams::FileEvent e;
    e.kind = tv::seams::FileEvent::kWrite;
    e.offset = off;
    e.data = (const std::uint8_t*)buf;
    e.count = n;
    Report(e, id_);
    return S_OK;
  }
  HRESULT GetSize(std::uint64_t* size) override {
    if (sizeFresh_) {
      sizeFresh_ = false;
      *size = known_;
      return S_OK;
    }
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return STG_E_READFAULT;
    *size = (std::uint64_t)end;
    known_ = *size;
    return S_OK;
  }
  HRESULT SetSize(std::uint64_t size) override {
    sizeFresh_ = false;
    resident_ = false;
    HRESULT hr = SeamGate(0);
    if (FAILED(hr)) return hr;
    // Blocks that reach past the new end, and those that ended at the old end (the file may grow
    // with zeros behind them), no longer mirror the file.
    for (auto it = blocks_.begin(); it != blocks_.end();) {
      if (it->first * unit_ + unit_ > size || it->second.valid < unit_) {
        it = Drop(it);
      } else {
        ++it;
      }
    }
    if (::ftruncate(fd_, (off_t)size) != 0) return WriteErrno(errno);
    known_ = size;
    tv::seams::FileEvent e;
    e.kind = tv::seams::FileEvent::kSetSize;
    e.offset = size;
    Report(e, id_);
    return S_OK;
  }
  HRESULT Flush() override {
    auto& seam = tv::seams::storage();
    if (seam.flushes++ == seam.failFlushAt) return STG_E_WRITEFAULT;
    if (::fdatasync(fd_) != 0) return STG_E_WRITEFAULT;
    tv::seams::FileEvent e;
    e.kind = tv::seams::FileEvent::kFlush;
    Report(e, id_);
    return S_OK;
  }
  // The path names the file still when a fresh look-up of it finds the device and inode of the
  // open descriptor. A file renamed, replaced or removed at its path answers STG_E_NOTCURRENT.
  HRESULT CheckPath() override {
    if (path_.empty()) return S_OK;
    struct stat now;
    if (::stat(path_.c_str(), &now) != 0) return STG_E_NOTCURRENT;
    return now.st_dev == id_.st_dev && now.st_ino == id_.st_ino ? S_OK : STG_E_NOTCURRENT;
  }

 private:
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t valid = 0;  // bytes of the file in the block (fewer only at the end of the file)
  };

  HRESULT ReadDirect(std::uint64_t off, void* buf, std::size_t n, std::size_t* got) {
    *got = 0;
    while (*got < n) {
      const std::size_t asked = n - *got;
      ssize_t r = ::pread(fd_, (char*)buf + *got, asked, (off_t)(off + *got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return STG_E_READFAULT;
      if (r == 0) break;
      *got += (std::size_t)r;
      // A short read of a regular file stops at its end: reaching the known end that way, a
      // further read would only answer 0.
      if ((std::size_t)r < asked && off + *got >= known_) break;
    }
    // Fewer bytes than the file is known to hold: it was cut short underneath.
    std::uint64_t expected = off >= known_ ? 0 : std::min<std::uint64_t>(n, known_ - off);
    if (*got < expected) {
      *got = 0;
      return STG_E_READFAULT;
    }
    return S_OK;
  }

  HRESULT Get(std::uint64_t index, const Block** out) {
    // Reads come in runs within a block: the block found last answers without a look-up.
    if (last_ && lastIndex_ == index) {
      *out = last_;
      return S_OK;
    }
    auto it = blocks_.find(index);
    if (it != blocks_.end()) {
      *out = last_ = &it->second;
      lastIndex_ = index;
      return S_OK;
    }
    // Blocks answered in place stay until the first write, whatever the limit.
    if (cached_ + unit_ > limit_ && !resident_) Clear();
    Block b;
    b.data = TakeBuffer(unit_);
    if (!b.data) return STG_E_READFAULT;
    HRESULT hr = ReadDirect(index * unit_, b.data.get(), unit_, &b.valid);
    if (FAILED(hr)) {
      GiveBuffer(unit_, std::move(b.data));
      return hr;
    }
    cached_ += unit_;
    *out = last_ = &blocks_.emplace(index, std::move(b)).first->second;
    lastIndex_ = index;
    return S_OK;
  }

  // The bytes [off, off + n) now hold `src` in the file.
  void Mirror(std::uint64_t off, const std::uint8_t* src, std::size_t n) {
    if (blocks_.empty() || n == 0) return;
    std::uint64_t end = off + n;
    for (std::uint64_t i = off / unit_; i <= (end - 1) / unit_; ++i) {
      auto it = blocks_.find(i);
      if (it == blocks_.end()) continue;
      std::uint64_t base = i * unit_;
      std::uint64_t lo = std::max(off, base), hi = std::min(end, base + unit_);
      Block& b = it->second;
      if (hi > base + b.valid) {
        // The write makes the file longer inside this block: read it afresh when needed.
        Drop(it);
        continue;
      }
      std::memcpy(b.data.get() + (lo - base), src + (lo - off), (std::size_t)(hi - lo));
    }
    // A write past the end leaves zeros between the old end and the write: a block that ended
    // at the old end does not show them.
    for (auto it = blocks_.begin(); it != blocks_.end();) {
      if (it->second.valid < unit_ && end > it->first * unit_ + it->second.valid) {
        it = Drop(it);
      } else {
        ++it;
      }
    }
  }

  void Forget(std::uint64_t off, std::size_t n) {
    std::uint64_t end = off + std::max<std::size_t>(n, 1);
    for (auto it = blocks_.begin(); it != blocks_.end();) {
      std::uint64_t base = it->first * unit_;
      if (base < end && base + unit_ > off) {
        it = Drop(it);
      } else {
        ++it;
      }
    }
  }

  using Blocks = std::unordered_map<std::uint64_t, Block>;
  Blocks::iterator Drop(Blocks::iterator it) {
    last_ = nullptr;
    cached_ -= unit_;
    GiveBuffer(unit_, std::move(it->second.data));
    return blocks_.erase(it);
  }
  void Clear() {
    last_ = nullptr;
    for (auto it = blocks_.begin(); it != blocks_.end();) it = Drop(it);
    cached_ = 0;
  }

  int fd_;
  std::string path_;        // where the file was opened (empty: not checked)
  struct stat id_ = {};     // of the open descriptor, at the open
  std::uint64_t known_ = 0; // bytes the file holds as far as this backing knows
  bool sizeFresh_ = false;  // known_ is the size a look at the descriptor has just given
  std::size_t unit_ = 0;   // block size; 0: no caching
  std::size_t limit_ = 0;  // bytes of blocks kept at most
  std::size_t cached_ = 0;
  bool resident_ = false;  // Resident answered blocks in place since the last write
  Blocks blocks_;
  const Block* last_ = nullptr;  // the block Get found last (null once any block is let go)
  std::uint64_t lastIndex_ = 0;
};

class LockBytesBacking final : public Backing {
 public:
  explicit LockBytesBacking(ILockBytes* l) : l_(l) {}  // shares the caller's object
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
  tv::ComPtr<ILockBytes> l_;
};

}  // namespace

std::unique_ptr<Backing> NewFileBacking(int fd, std::string path, const struct stat* id) {
  std::unique_ptr<Backing> b(new (std::nothrow) FileBacking(fd, std::move(path), id));
  if (!b) ::close(fd);
  return b;
}
std::unique_ptr<Backing> NewLockBytesBacking(ILockBytes* lkb) {
  return std::unique_ptr<Backing>(new (std::nothrow) LockBytesBacking(lkb));
}

}  // namespace tv::cfb
