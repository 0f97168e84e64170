// Read-only streams handed out by OpenProperty: over bytes in memory (converted texts, values not
// yet saved) or over the value's own stream in the storage (read as it lies in the file). A
// stream over the storage reads ahead in large blocks, so that a caller reading a few hundred
// bytes at a time costs one storage read per block, not one per call.
#include "msg_internal.h"

#include "tv/com_object.h"
#include "tv/owners.h"
#include "tv/seams/mapi.h"

#include <cstring>
#include <new>

namespace tv::mapi {
namespace {

// Serves a property value as a read-only IStream, with one class covering two kinds of source.
// When inner_ is set, small reads pass through the ahead_ block and the inner stream keeps the
// position; otherwise data_ holds the bytes and pos_ the position. Methods that touch the content
// must therefore test inner_ before they use data_. CopyTo is built on Read, so the two advance
// the same position. The two Create functions at the end choose the source, which stays fixed for
// the life of the object.
class ValueStream final : public tv::com::Object<ValueStream, IStream> {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    // Both identifiers lead to the same IStream pointer, since IStream derives from
    // ISequentialStream. The table is returned as a bare pointer, so the empty last entry has to
    // mark its end.
    static constexpr tv::com::InterfaceEntry table[] = {tv::com::Entry<ValueStream, IStream>(IID_IStream),
                                                        tv::com::Entry<ValueStream, IStream>(IID_ISequentialStream), {}};
    return table;
  }

  explicit ValueStream(std::shared_ptr<const std::vector<std::uint8_t>> data)
      : Object(&g_liveObjects), data_(std::move(data)) {}
  // data_ stays null here, so a method that reached it without testing inner_ would dereference a
  // null pointer.
  ValueStream(IStorage* owner, IStream* inner) : Object(&g_liveObjects), owner_(owner), inner_(inner) {}

  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    return tv::com::NoThrow(STG_E_INSUFFICIENTMEMORY, [&]() -> HRESULT {
      // Cleared before anything can fail, so every early return reports zero bytes.
      if (pcbRead) *pcbRead = 0;
      auto& s = tv::seams::mapi();
      ++s.streamReads;
      // The hook sees the requested size, and any result but S_OK replaces the read. The call has
      // been counted by then, so streamReadFailAt = 3 fails the third counted read, whichever
      // stream makes it.
      if (s.StreamRead) {
        const HRESULT forced = s.StreamRead(cb);
        if (forced != S_OK) return forced;
      }
      if (s.streamReadFailAt > 0 && s.streamReads == s.streamReadFailAt) return s.streamReadFailCode;
      if (!pv && cb) return STG_E_INVALIDPOINTER;
      if (inner_) return ReadThrough(static_cast<std::uint8_t*>(pv), cb, pcbRead);
      const std::size_t size = data_->size();
      // Seek may leave pos_ beyond the end, and size - pos_ would then wrap round. With 100 bytes
      // and pos_ 150, n is 0 and the caller gets S_OK with no bytes, which is how the end is
      // reported.
      const std::size_t n = pos_ >= size ? 0 : std::min<std::size_t>(cb, size - pos_);
      if (n) std::memcpy(pv, data_->data() + pos_, n);
      pos_ += n;
      if (pcbRead) *pcbRead = ULONG(n);
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    return STG_E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    return tv::com::NoThrow(STG_E_INSUFFICIENTMEMORY, [&]() -> HRESULT {
      // A relative move counts from the caller's position, not the inner stream's. After a
      // 65536-byte block of which 200 bytes were handed out, a move of 0 becomes -65336 and lands
      // on 200.
      if (inner_) {
        // The inner stream stands past what is buffered and not yet handed out.
        if (origin == STREAM_SEEK_CUR) move.QuadPart -= LONGLONG(aheadLen_ - aheadPos_);
        // The block belongs to the old position, so it is dropped for every origin, even when the
        // caller only asks where it stands.
        aheadLen_ = aheadPos_ = 0;
        return inner_->Seek(move, origin, newPos);
      }
      LONGLONG base;
      switch (origin) {
        case STREAM_SEEK_SET: base = 0; break;
        case STREAM_SEEK_CUR: base = LONGLONG(pos_); break;
        case STREAM_SEEK_END: base = LONGLONG(data_->size()); break;
        default: return STG_E_INVALIDFUNCTION;
      }
      const LONGLONG target = base + move.QuadPart;
      // Only positions before the start are refused; one past the end is accepted and reads as
      // empty.
      if (target < 0) return STG_E_INVALIDFUNCTION;
      pos_ = std::size_t(target);
      if (newPos) newPos->QuadPart = ULONGLONG(target);
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream* dest, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                   ULARGE_INTEGER* pcbWritten) override {
    return tv::com::NoThrow(STG_E_INSUFFICIENTMEMORY, [&]() -> HRESULT {
      if (pcbRead) pcbRead->QuadPart = 0;
      if (pcbWritten) pcbWritten->QuadPart = 0;
      if (!dest) return STG_E_INVALIDPOINTER;
      std::uint8_t buf[8192];
      ULONGLONG left = cb.QuadPart, read = 0, written = 0;
      HRESULT hr = S_OK;
      while (left > 0) {
        ULONG got = 0;
        // Going through Read keeps the position, the read-ahead and the test hooks in play. A
        // request for 20000 bytes asks for 8192, 8192 and 3616; a cb larger than the stream ends
        // at the first empty read.
        hr = Read(buf, ULONG(std::min<ULONGLONG>(left, sizeof buf)), &got);
        if (FAILED(hr) || got == 0) break;
        read += got;
        ULONG put = 0;
        hr = dest->Write(buf, got, &put);
        written += put;
        if (FAILED(hr)) break;
        left -= got;
      }
      // The totals are stored on failure too, so the caller learns how far the copy got.
      if (pcbRead) pcbRead->QuadPart = read;
      if (pcbWritten) pcbWritten->QuadPart = written;
      return FAILED(hr) ? hr : S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* st, DWORD flags) override {
    return tv::com::NoThrow(STG_E_INSUFFICIENTMEMORY, [&]() -> HRESULT {
      if (!st) return STG_E_INVALIDPOINTER;
      HRESULT hr = S_OK;
      if (inner_) {
        hr = inner_->Stat(st, flags);
        // The mode of the inner stream is replaced, because Write and SetSize refuse whatever it
        // was opened with.
        if (SUCCEEDED(hr)) st->grfMode = STGM_READ;
      } else {
        std::memset(st, 0, sizeof *st);
        st->type = STGTY_STREAM;
        st->cbSize.QuadPart = data_->size();
        st->grfMode = STGM_READ;
      }
      if (const auto& hook = tv::seams::mapi().StreamStat; hook && SUCCEEDED(hr)) {
        const HRESULT forced = hook(st);
        if (forced != S_OK) {
          const tv::UniqueTaskMem<WCHAR> name(st->pwcsName);  // handed out above, now withdrawn
          // The name is already held by the local owner, so clearing the structure loses nothing
          // and leaves the caller no pointer to freed memory.
          std::memset(st, 0, sizeof *st);
          return forced;
        }
      }
      return hr;
    });
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream** out) override {
    return tv::com::NoThrow(STG_E_INSUFFICIENTMEMORY, [&]() -> HRESULT {
      if (!out) return STG_E_INVALIDPOINTER;
      *out = nullptr;
      if (inner_) return STG_E_INVALIDFUNCTION;
      // The clone shares the constant bytes and copies only the position; afterwards the two
      // streams move independently.
      auto* c = new (std::nothrow) ValueStream(data_);
      if (!c) return E_OUTOFMEMORY;
      c->pos_ = pos_;
      *out = c;
      return S_OK;
    });
  }

 private:
  static constexpr std::size_t kReadAhead = 64 * 1024;

  // A read of the storage's stream: served from the block read ahead, refilled a block at a
  // time; a read as large as a block goes straight to the stream.
  HRESULT ReadThrough(std::uint8_t* out, ULONG cb, ULONG* pcbRead) {
    // Bytes left in the block go out first, then the block is refilled until cb is met or the
    // stream ends. With reads of 200 bytes, one full block serves 327 of them; the next takes the
    // last 136 bytes, refills, and takes 64 more.
    ULONG done = 0;
    HRESULT hr = S_OK;
    while (done < cb) {
      if (aheadPos_ < aheadLen_) {
        const std::size_t n = std::min<std::size_t>(cb - done, aheadLen_ - aheadPos_);
        std::memcpy(out + done, ahead_.get() + aheadPos_, n);
        aheadPos_ += n;
        done += ULONG(n);
        continue;
      }
      // The block is allocated at the first small read, so a stream read only in large pieces
      // never pays for it.
      if (!ahead_ && cb - done < kReadAhead) ahead_.reset(new (std::nothrow) std::uint8_t[kReadAhead]);
      // The block is used up at this point, so reading past it keeps the bytes in order. With 100
      // bytes buffered and 70000 asked, 100 are copied and 69900 are read directly.
      if (!ahead_ || cb - done >= kReadAhead) {
        ULONG got = 0;  // a large read, or no room to read ahead: read what was asked
        hr = inner_->Read(out + done, cb - done, &got);
        done += got;
        break;
      }
      ULONG got = 0;
      hr = inner_->Read(ahead_.get(), ULONG(kReadAhead), &got);
      aheadLen_ = FAILED(hr) ? 0 : got;
      aheadPos_ = 0;
      if (FAILED(hr) || got == 0) break;
    }
    if (pcbRead) *pcbRead = done;
    // An error after some bytes were delivered becomes a short read with S_OK, so those bytes are
    // not lost to the caller; it is returned only when there were none.
    return FAILED(hr) && done == 0 ? hr : S_OK;
  }

  std::shared_ptr<const std::vector<std::uint8_t>> data_;
  std::size_t pos_ = 0;
  tv::ComPtr<IStorage> owner_;  // keeps the storage of `inner_` open
  // Declared after owner_ and so destroyed before it: the stream is let go while its storage is
  // still held.
  tv::ComPtr<IStream> inner_;
  std::unique_ptr<std::uint8_t[]> ahead_;  // read ahead from inner_: aheadLen_ bytes, handed out
  std::size_t aheadLen_ = 0;               // from aheadPos_
  std::size_t aheadPos_ = 0;
};

}  // namespace

HRESULT CreateMemoryStream(std::vector<std::uint8_t> data, IStream** out) {
  *out = nullptr;
  std::shared_ptr<const std::vector<std::uint8_t>> shared;
  try {
    // The vector is moved, not copied, into shared ownership so that clones can use it. The
    // allocation may throw, hence the catch that turns this into a MAPI code.
    shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
  } catch (const std::bad_alloc&) {
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  auto* s = new (std::nothrow) ValueStream(std::move(shared));
  if (!s) return MAPI_E_NOT_ENOUGH_MEMORY;
  *out = s;
  return S_OK;
}

HRESULT CreatePassThroughStream(IStorage* owner, IStream* inner, IStream** out) {
  *out = nullptr;
  auto* s = new (std::nothrow) ValueStream(owner, inner);
  if (!s) return MAPI_E_NOT_ENOUGH_MEMORY;
  *out = s;
  return S_OK;
}

}  // namespace tv::mapi
