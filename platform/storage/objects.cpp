// IStorage, IStream and IEnumSTATSTG over the compound-file engine, and the Stg* functions.
//
// Every object holds a reference on its File; the file (and with it the descriptor and its share
// lock) lives until the last object is released, and that release publishes pending changes.
// All calls on objects of one file are serialised by the file's mutex.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <vector>

#include "cfb.h"
#include "tv/com_object.h"
#include "tv/com_owners.h"
#include "tv/seams/storage.h"
#include "tv/share.h"
#include "tv/storage_discard.h"
#include "tv/storage_read.h"
#include "tv/utf.h"

namespace tv::cfb {
namespace {

using Lock = std::lock_guard<FileLock>;

// The low two bits hold read (0), write (1) or read-write (2). The value 3 names no access, and
// both mode checks refuse it.
constexpr DWORD kAccessMask = 0x3;
constexpr DWORD kShareMask = 0x70;
// Genuine STGM flags that this direct-mode implementation does not offer. They are refused openly
// rather than ignored, so a caller never believes it has a transaction, for example.
constexpr DWORD kUnsupported = STGM_TRANSACTED | STGM_PRIORITY | STGM_SIMPLE | STGM_CONVERT |
                               STGM_DELETEONRELEASE | STGM_NOSCRATCH | STGM_NOSNAPSHOT | STGM_DIRECT_SWMR;
constexpr DWORD kKnown = kAccessMask | kShareMask | STGM_CREATE | kUnsupported;

// Read access is the value 0, so it can't be tested as a bit: whatever is not write-only can read,
// and whatever is not read-only can write.
bool CanRead(DWORD mode) { return (mode & kAccessMask) != STGM_WRITE; }
bool CanWrite(DWORD mode) { return (mode & kAccessMask) != STGM_READ; }

// Modes of elements inside a storage: direct, exclusive, a valid access value.
HRESULT CheckElementMode(DWORD mode, bool create) {
  if (mode & ~kKnown) return STG_E_INVALIDFLAG;
  if ((mode & kAccessMask) == 3) return STG_E_INVALIDFLAG;
  if (mode & kUnsupported) return STG_E_INVALIDFLAG;
  // Elements must be opened exclusively, which the IsOpen tests in CreateElement, OpenElement and
  // ReadChildStream then enforce.
  if ((mode & kShareMask) != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
  if (!create && (mode & STGM_CREATE)) return STG_E_INVALIDFLAG;
  return S_OK;
}

// Names of new elements: 1 to 31 characters, none of / \\ : !. Existing elements are looked up by
// any name up to 31 characters (files written elsewhere hold empty and odd names).
HRESULT LookupName(const OLECHAR* name, std::u16string_view* out) {
  if (!name) return STG_E_INVALIDNAME;
  std::size_t n = 0;
  // At most 32 units are read, so a name that is too long or lacks its terminator is given up
  // early. The view borrows the caller's string and lives no longer than it.
  while (name[n])
    if (++n > 31) return STG_E_INVALIDNAME;
  *out = std::u16string_view(name, n);
  return S_OK;
}

// The same check for a look-up by key, made as the name's units are found.
HRESULT LookupKey(const OLECHAR* name, NameKey* key) {
  if (!name) return STG_E_INVALIDNAME;
  return key->SetTerminated(name) ? S_OK : STG_E_INVALIDNAME;
}

// Makes a copy that outlasts the caller's string. With lookup set, the rules for new names are
// skipped, so an existing element with an odd name can still be destroyed, renamed or moved.
HRESULT CheckName(const OLECHAR* name, std::u16string* out, bool lookup = false) {
  std::u16string_view v;
  HRESULT hr = LookupName(name, &v);
  if (FAILED(hr)) return hr;
  if (!lookup) {
    if (v.empty()) return STG_E_INVALIDNAME;
    for (char16_t c : v)
      if (c == u'/' || c == u'\\' || c == u':' || c == u'!') return STG_E_INVALIDNAME;
  }
  out->assign(v);
  return S_OK;
}

// The view has no terminator of its own, so one is added. An empty name still gets an allocation,
// which means null stands for lack of memory alone; the receiver frees the string with
// CoTaskMemFree.
LPOLESTR DupName(std::u16string_view s) {
  auto* p = (LPOLESTR)CoTaskMemAlloc((s.size() + 1) * sizeof(OLECHAR));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size() * sizeof(OLECHAR));
  p[s.size()] = 0;
  return p;
}

// Splits the 64-bit time into halves: 0x100000002 gives low 2 and high 1. SetElementTimes joins
// them again.
FILETIME ToFiletime(std::uint64_t t) {
  FILETIME f;
  f.dwLowDateTime = (DWORD)t;
  f.dwHighDateTime = (DWORD)(t >> 32);
  return f;
}

// Fills a STATSTG from an entry; the name (when wanted) is allocated with CoTaskMemAlloc.
HRESULT FillStat(File* f, std::uint32_t e, const std::u16string* nameOverride, DWORD mode, DWORD flag,
                 STATSTG* st) {
  // Cleared first, so pwcsName is null when no name is wanted or its allocation fails.
  std::memset(st, 0, sizeof *st);
  const DirEntry& d = f->entry(e);
  if (!(flag & STATFLAG_NONAME)) {
    st->pwcsName = nameOverride ? DupName(*nameOverride) : DupName(d.name);
    if (!st->pwcsName) return STG_E_INSUFFICIENTMEMORY;
  }
  st->type = d.type == kStream ? STGTY_STREAM : STGTY_STORAGE;
  // A storage reports 0, since the size in its entry is not that of its content; the root's, for
  // one, describes the mini stream.
  st->cbSize.QuadPart = d.type == kStream ? d.size : 0;
  st->mtime = ToFiletime(d.modifiedTime);
  st->ctime = ToFiletime(d.creationTime);
  st->grfMode = mode;
  st->clsid = d.clsid;
  st->grfStateBits = d.stateBits;
  return S_OK;
}

// No exception leaves a COM method: running out of memory answers STG_E_INSUFFICIENTMEMORY, as
// Windows does. A call that only reads leaves the file object as it was. A call that changes it
// may have been cut off half-way through its change: the file object then takes no further
// change and never publishes (the file keeps its last committed state), while reads go on.
template <class Body>
HRESULT Guard(File* f, Body&& body) noexcept {
  (void)f;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return STG_E_INSUFFICIENTMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}
template <class Body>
HRESULT GuardChange(File* f, Body&& body) noexcept {
  try {
    // A failure returned as an HRESULT passes through without stopping the file. An exception does
    // stop it, because nobody can tell how far the change had got.
    return body();
  } catch (...) {
    if (f) f->StopChanges(Status(STG_E_INSUFFICIENTMEMORY, "a change ran out of memory half-way; nothing since the last commit is kept"));
    return STG_E_INSUFFICIENTMEMORY;
  }
}

// Base of the two element kinds: the file reference and the registration of the open element.
class ObjectBase {
 public:
  ObjectBase(File* f, std::uint32_t entry) : f_(f) {
    h_.entry = entry;
    Lock lock(f->mu);
    f->Register(&h_);  // first: when it fails for want of memory, nothing is held yet
    file_ = tv::ComPtr<File>(f);
  }
  virtual ~ObjectBase() {
    Lock lock(f_->mu);
    f_->Unregister(&h_);
  }  // then file_ lets go of the file (the last one publishes and deletes it)

 protected:
  File* const f_;  // the file file_ holds
  // The file is given this member's address, so the object must stay where it was built until it
  // unregisters. Methods test its reverted flag before they use the entry.
  File::Handle h_;

 private:
  tv::ComPtr<File> file_;
};

class EnumImpl final : public tv::com::Object<EnumImpl, IEnumSTATSTG> {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    static constexpr tv::com::InterfaceEntry table[] = {tv::com::Entry<EnumImpl, IEnumSTATSTG>(IID_IEnumSTATSTG), {}};
    return table;
  }
  struct Item {
    EntryName name;  // held in the item: a snapshot of many names allocates nothing for them
    std::uint8_t type;
    std::uint64_t size, ctime, mtime;
    CLSID clsid;
    DWORD stateBits;
  };
  EnumImpl(File* f, std::vector<Item> items, std::size_t pos) : file_(f), f_(f), items_(std::move(items)), pos_(pos) {}

  HRESULT STDMETHODCALLTYPE Next(ULONG celt, STATSTG* rgelt, ULONG* fetched) override {
    return Guard(f_, [&]() -> HRESULT {
    if (fetched) *fetched = 0;
    if (!rgelt) return STG_E_INVALIDPOINTER;
    // With one item the return code tells whether it came. With more, a shorter answer would be
    // invisible without the count, so fetched is required.
    if (celt > 1 && !fetched) return STG_E_INVALIDPARAMETER;
    ULONG n = 0;
    while (n < celt && pos_ < items_.size()) {
      const Item& it = items_[pos_];
      STATSTG& st = rgelt[n];
      std::memset(&st, 0, sizeof st);
      st.pwcsName = DupName(it.name);
      if (!st.pwcsName) {
        // The caller is told that nothing was fetched and would not free these names.
        for (ULONG i = 0; i < n; ++i) CoTaskMemFree(rgelt[i].pwcsName);
        if (fetched) *fetched = 0;
        return STG_E_INSUFFICIENTMEMORY;
      }
      st.type = it.type == kStream ? STGTY_STREAM : STGTY_STORAGE;
      st.cbSize.QuadPart = it.type == kStream ? it.size : 0;
      st.ctime = ToFiletime(it.ctime);
      st.mtime = ToFiletime(it.mtime);
      st.clsid = it.clsid;
      st.grfStateBits = it.stateBits;
      ++n;
      ++pos_;
    }
    if (fetched) *fetched = n;
    // Asking for 5 with 3 left gives 3 items and S_FALSE; asking for 0 gives S_OK.
    return n == celt ? S_OK : S_FALSE;
    });
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
    std::size_t left = items_.size() - pos_;
    // Compares with what is left instead of adding first, so a huge celt can't carry the position
    // past the end. Too large a skip stops at the end and answers S_FALSE.
    if (celt > left) {
      pos_ = items_.size();
      return S_FALSE;
    }
    pos_ += celt;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    pos_ = 0;
    return S_OK;
  }
  // The clone gets its own copy of the items and its own position, so the two move independently.
  HRESULT STDMETHODCALLTYPE Clone(IEnumSTATSTG** pp) override {
    return Guard(f_, [&]() -> HRESULT {
    if (!pp) return STG_E_INVALIDPOINTER;
    *pp = new (std::nothrow) EnumImpl(f_, items_, pos_);
    return *pp ? S_OK : STG_E_INSUFFICIENTMEMORY;
    });
  }

 private:
  tv::ComPtr<File> file_;
  File* const f_;  // the file file_ holds
  std::vector<Item> items_;
  std::size_t pos_;
};

// A position and an access mode over one stream entry. The bytes and the size belong to File, so
// clones see each other's writes while each moves its own position. Methods that touch the entry
// take the file's mutex and test for a reverted handle first.
class StreamImpl final : public tv::com::Object<StreamImpl, IStream>, ObjectBase {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    // ISequentialStream is a base of IStream, so both identifiers are served by the same interface
    // pointer.
    static constexpr tv::com::InterfaceEntry table[] = {tv::com::Entry<StreamImpl, IStream>(IID_IStream),
                                                        tv::com::Entry<StreamImpl, IStream>(IID_ISequentialStream), {}};
    return table;
  }
  StreamImpl(File* f, std::uint32_t e, DWORD mode, std::uint64_t pos = 0)
      : ObjectBase(f, e), mode_(mode), pos_(pos) {}

  // A short read still answers S_OK; the count alone tells how much came, and the position moves
  // by that count.
  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    return Guard(f_, [&]() -> HRESULT {
    if (pcbRead) *pcbRead = 0;
    Lock lock(f_->mu);
    if (h_.reverted) return STG_E_REVERTED;
    if (!pv) return STG_E_INVALIDPOINTER;
    if (!CanRead(mode_)) return STG_E_ACCESSDENIED;
    std::size_t got = 0;
    HRESULT hr = f_->ReadStream(h_.entry, pos_, pv, cb, &got).code();
    if (FAILED(hr)) return hr;
    pos_ += got;
    if (pcbRead) *pcbRead = (ULONG)got;
    return S_OK;
    });
  }
  // The position and the count move only when the whole write has succeeded. After a failure the
  // caller sees 0 bytes written and the old position.
  HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    return GuardChange(f_, [&]() -> HRESULT {
    if (pcbWritten) *pcbWritten = 0;
    Lock lock(f_->mu);
    if (h_.reverted) return STG_E_REVERTED;
    if (!pv) return STG_E_INVALIDPOINTER;
    if (!CanWrite(mode_)) return STG_E_ACCESSDENIED;
    HRESULT hr = f_->WriteStream(h_.entry, pos_, pv, cb).code();
    if (FAILED(hr)) return hr;
    pos_ += cb;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    return Guard(f_, [&]() -> HRESULT {
    Lock lock(f_->mu);
    if (h_.reverted) return STG_E_REVERTED;
    std::int64_t base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = (std::int64_t)pos_; break;
      // The end is the size at this moment, including what a clone has written since.
      case STREAM_SEEK_END: base = (std::int64_t)f_->entry(h_.entry).size; break;
      default: return STG_E_INVALIDFUNCTION;
    }
    std::int64_t target = base + move.QuadPart;
    // Only targets before the start are refused, so the position may lie past the end. In a stream
    // of 100 bytes, -30 from the end gives 70, and -101 fails and leaves the position alone.
    if ((move.QuadPart < 0 && target > base) || target < 0) return STG_E_INVALIDFUNCTION;
    pos_ = (std::uint64_t)target;
    if (newPos) newPos->QuadPart = pos_;
    return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override {
    return GuardChange(f_, [&]() -> HRESULT {
    Lock lock(f_->mu);
    if (h_.reverted) return STG_E_REVERTED;
    if (!CanWrite(mode_)) return STG_E_ACCESSDENIED;
    // The position is not moved, so after a cut it may lie past the new end.
    return f_->SetStreamSize(h_.entry, size.QuadPart).code();
    });
  }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream* dst, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                   ULARGE_INTEGER* pcbWritten) override {
    // This file is only read, hence Guard rather than GuardChange; a destination of this kind
    // guards its own change in Write. The method takes no lock itself: Read and Write lock
    // separately, so the loop never holds the mutexes of two files at once.
    return Guard(f_, [&]() -> HRESULT {
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
    if (!dst) return STG_E_INVALIDPOINTER;
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t left = cb.QuadPart, readTotal = 0, writtenTotal = 0;
    HRESULT hr = S_OK;
    while (left > 0) {
      // Copying 150000 bytes takes pieces of 65536, 65536 and 18928.
      ULONG want = (ULONG)std::min<std::uint64_t>(left, buf.size()), got = 0, put = 0;
      hr = Read(buf.data(), want, &got);
      if (FAILED(hr) || got == 0) break;
      readTotal += got;
      hr = dst->Write(buf.data(), got, &put);
      writtenTotal += put;
      if (FAILED(hr)) break;
      left -= got;
      // A read shorter than asked marks the end of the stream, which saves another empty read. It
      // is also how a copy with an unlimited count stops.
      if (got < want) break;
    }
    // The totals are reported after a failure too, so the caller learns how far the copy got.
    if (pcbRead) pcbRead->QuadPart = readTotal;
    if (pcbWritten) pcbWritten->QuadPart = writtenTotal;
    return FAILED(hr) ? hr : S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD flags) override {
    return GuardChange(f_, [&]() -> HRESULT {
    Lock lock(f_->mu);
    if (h_.reverted) return STG_E_REVERTED;
    // The STGC flags occupy the low four bits.
    if (flags & ~0xFu) return STG_E_INVALIDFLAG;
    return S_OK;  // published with the root storage's commit
    });
  }
  // Changes in direct mode can't be taken back, so this only reports whether the stream is still
  // usable.
  HRESULT STDMETHODCALLTYPE Revert() override {
    return Guard(f_, [&]() -> HRESULT {
    Lock lock(f_->mu);
    return h_.reverted ? STG_E_REVERTED : S_OK;
    });
  }
  // Region locking is not offered, and the arguments are not looked at.
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* st, DWORD flag) override {
    return Guard(f_, [&]() -> HRESULT {
    if (!st) return STG_E_INVALIDPOINTER;
    Lock lock(f_->mu);
    if (h_.reverted) return STG_E_REVERTED;
    // The STATFLAG values fit in two bits; anything above them is refused before st is written.
    if (flag & ~3u) return STG_E_INVALIDFLAG;
    return FillStat(f_, h_.entry, nullptr, mode_, flag, st);
    });
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream** pp) override {
    return Guard(f_, [&]() -> HRESULT {
    if (!pp) return STG_E_INVALIDPOINTER;
    *pp = nullptr;
    // Held while the clone is built. ObjectBase locks the same mutex again, which works because
    // the mutex is recursive.
    Lock lock(f_->mu);
    if (h_.reverted) return STG_E_REVERTED;
    *pp = new (std::nothrow) StreamImpl(f_, h_.entry, mode_, pos_);
    return *pp ? S_OK : STG_E_INSUFFICIENTMEMORY;
    });
  }

 private:
  DWORD mode_;
  std::uint64_t pos_;
};

class StorageImpl final : public tv::com::Object<StorageImpl, IStorage, tv::ITvStorageDiscard, tv::ITvStorageRead>,
                          ObjectBase {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    // The two private interfaces are listed beside IStorage, which is how QueryInterface finds
    // them.
    static constexpr tv::com::InterfaceEntry table[] = {
        tv::com::Entry<StorageImpl, IStorage>(IID_IStorage),
        tv::com::Entry<StorageImpl, tv::ITvStorageRead>(tv::IID_ITvStorageRead),
        tv::com::Entry<StorageImpl, tv::ITvStorageDiscard>(tv::IID_ITvStorageDiscard), {}};
    return table;
  }
  StorageImpl(File* f, std::uint32_t e, DWORD mode) : ObjectBase(f, e), mode_(mode) {}

  // A writer cut off half-way through a change of several calls: the same stop as a change
  // that ran out of memory inside this layer (no further change, no publication).
  HRESULT STDMETHODCALLTYPE DiscardUnpublished() override {
    // This stops the whole file, not just this storage, so it can be asked of any storage object
    // in it.
    f_->StopChanges(Status(STG_E_REVERTED, "a change was cut off half-way by its writer; nothing since the last commit is kept"));
    return S_OK;
  }


  // The checks and answers of OpenStream (read-only, exclusive), then Stat and one Read of the
  // whole stream, with no stream object in between.
  HRESULT STDMETHODCALLTYPE ReadChildStream(const OLECHAR* name, ULONGLONG limit, Room room, void* context,
                                            ULONGLONG* size) override {
    // The body is a member of its own: the guard's lambda then only forwards the arguments (a
    // lambda holding the whole body is called with every argument stored to the stack first).
    return Guard(f_, [&]() -> HRESULT { return ReadChild(name, limit, room, context, size); });
  }
  HRESULT ReadChild(const OLECHAR* name, ULONGLONG limit, Room room, void* context, ULONGLONG* size) {
    if (!size || !room) return STG_E_INVALIDPOINTER;
    *size = 0;
    NameKey key(NameKey::Unset{});
    HRESULT hr = LookupKey(name, &key);
    if (FAILED(hr)) return hr;
    File* const f = f_;
    Lock lock(f->mu);
    if (h_.reverted) return STG_E_REVERTED;
    std::uint32_t e;
    hr = f->Find(h_.entry, key, &e).code();
    if (FAILED(hr)) return hr;
    const DirEntry& d = f->entry(e);  // stays in place: a read makes no entry
    if (d.type != kStream) return STG_E_FILENOTFOUND;
    if (f->IsOpen(e)) return STG_E_ACCESSDENIED;
    if (f->SmallValue(e, d)) {  // the checks and the read below, in the case nearly every value is
      const std::uint64_t bytes = d.size;
      *size = bytes;
      if (bytes > limit) return S_OK;
      void* dst = room(context, bytes);
      if (!dst) return STG_E_INSUFFICIENTMEMORY;
      hr = f->ReadSmallValue(e, d, dst).code();
      if (FAILED(hr)) return hr;
      *size = bytes;
      return S_OK;
    }
    hr = f->CheckStreamData(e).code();
    if (FAILED(hr)) return hr;
    const std::uint64_t bytes = d.size;
    *size = bytes;
    if (bytes > limit || bytes == 0) return S_OK;
    void* dst = room(context, bytes);
    if (!dst) return STG_E_INSUFFICIENTMEMORY;
    std::size_t got = 0;
    hr = f->ReadWhole(e, dst, &got).code();
    if (FAILED(hr)) return hr;
    *size = got;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ListChildren(EachChild each, void* context) override {
    return Guard(f_, [&]() -> HRESULT {
    if (!each) return STG_E_INVALIDPOINTER;
    Lock lock(f_->mu);
    if (h_.reverted) return STG_E_REVERTED;
    for (std::uint32_t k : f_->Children(h_.entry)) {
      const DirEntry& d = f_->entry(k);
      each(context, d.name.view().data(), (ULONG)d.name.size(), d.type == kStream ? STGTY_STREAM : STGTY_STORAGE);
    }
    return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE CreateStream(const OLECHAR* name, DWORD mode, DWORD r1, DWORD r2,
                                         IStream** pp) override {
    return GuardChange(f_, [&]() -> HRESULT {
    // Or-ing the two reserved values lets one test refuse either of them.
    return CreateElement(name, mode, r1 | r2, kStream, (void**)pp);
    });
  }
  HRESULT STDMETHODCALLTYPE OpenStream(const OLECHAR* name, void* r1, DWORD mode, DWORD r2,
                                       IStream** pp) override {
    // Opening counts as a read: running out of memory here fails this call but doesn't stop the
    // file from changing.
    return Guard(f_, [&]() -> HRESULT {
    return OpenElement(name, mode, r1 != nullptr || r2 != 0, nullptr, kStream, (void**)pp);
    });
  }
  HRESULT STDMETHODCALLTYPE CreateStorage(const OLECHAR* name, DWORD mode, DWORD r1, DWORD r2,
                                          IStorage** pp) override {
    return GuardChange(f_, [&]() -> HRESULT {
    return CreateElement(name, mode, r1 | r2, kStorage, (void**)pp);
    });
  }
  HRESULT STDMETHODCALLTYPE OpenStorage(const OLECHAR* name, IStorage* prio, DWORD mode, SNB exclude,
                                        DWORD reserved, IStorage** pp) override {
    return Guard(f_, [&]() -> HRESULT {
    // Cleared here because the refusal below returns before OpenElement could do it.
    if (pp) *pp = nullptr;
    if (prio || exclude) return STG_E_INVALIDFUNCTION;
    return OpenElement(name, mode, reserved != 0, nullptr, kStorage, (void**)pp);
    });
  }

  HRESULT STDMETHODCALLTYPE CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude,
                                   IStorage* dest) override {
    return Guard(f_, [&]() -> HRESULT {
    if (!dest) return STG_E_INVALIDPOINTER;
    if (ciidExclude && !rgiidExclude) return STG_E_INVALIDPOINTER;
    Exclusions top;
    for (DWORD i = 0; i < ciidExclude; ++i) {
      if (rgiidExclude[i] == IID_IStream) top.streams = true;
      if (rgiidExclude[i] == IID_IStorage) top.storages = true;
    }
    top.names = snbExclude;
    return CopyTree(dest, top);
    });
  }
  HRESULT STDMETHODCALLTYPE MoveElementTo(const OLECHAR* name, IStorage* dest, const OLECHAR* newName,
                                          DWORD flags) override {
    return GuardChange(f_, [&]() -> HRESULT {
    if (!dest) return STG_E_INVALIDPOINTER;
    if (flags != STGMOVE_MOVE && flags != STGMOVE_COPY) return STG_E_INVALIDFLAG;
    std::u16string n, nn;
    HRESULT hr = CheckName(name, &n, true);
    if (FAILED(hr)) return hr;
    hr = CheckName(newName, &nn);
    if (FAILED(hr)) return hr;
    std::uint8_t type;
    {
      Lock lock(f_->mu);
      if (h_.reverted) return STG_E_REVERTED;
      std::uint32_t e;
      hr = f_->Find(h_.entry, n, &e).code();
      if (FAILED(hr)) return hr;
      type = f_->entry(e).type;
    }
    hr = CopyOne(n.c_str(), type, dest, nn.c_str());
    if (FAILED(hr)) return hr;
    return flags == STGMOVE_MOVE ? DestroyElement(n.c_str()) : S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE Commit(DWORD flags) override {
    return GuardChange(f_, [&]() -> HRESULT {
    Lock lock(f_->mu);
    if (h_.reverted) return STG_E_REVERTED;
    if (flags & ~0xFu) return STG_E_INVALIDFLAG;
    // Only the root's commit publishes. For a child storage or a read-only file, success means
    // merely that the call was acceptable.
    if (h_.entry != 0 || !f_->writable()) return S_OK;
    // The argument is true unless the caller has said that reaching the disk cache is enough.
    return f_->Commit(!(flags & STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE)).code();
    });
  }
  HRESULT STDMETHODCALLTYPE Revert() override {
    return Guard(f_, [&]() -> HRESULT {
    Lock lock(f_->mu);
    return h_.reverted ? STG_E_REVERTED : S_OK;  // direct mode: nothing to take back
    });
  }
  HRESULT STDMETHODCALLTYPE EnumElements(DWORD, void* r2, DWORD, IEnumSTATSTG** pp) override {
    return Guard(f_, [&]() -> HRESULT {
    if (!pp) return STG_E_INVALIDPOINTER;
    *pp = nullptr;
    // Of the three reserved parameters, only the pointer is checked.
    if (r2) return STG_E_INVALIDPARAMETER;
    Lock lock(f_->mu);
    if (h_.reverted) return STG_E_REVERTED;
    std::vector<EnumImpl::Item> items;
    // The copy is made under the lock, so the enumerator can serve its items later without it.
    HRESULT hr = Snapshot(&items);
    if (FAILED(hr)) return hr;
    *pp = new (std::nothrow) EnumImpl(f_, std::move(items), 0);
    return *pp ? S_OK : STG_E_INSUFFICIENTMEMORY;
    });
  }
  HRESULT STDMETHODCALLTYPE DestroyElement(const OLECHAR* name) override {
    return GuardChange(f_, [&]() -> HRESULT {
    std::u16string n;
    // Looked up loosely, so elements with empty or odd names written elsewhere can be removed.
    HRESULT hr = CheckName(name, &n, true);
    if (FAILED(hr)) return hr;
    Lock lock(f_->mu);
    if (h_.reverted) return STG_E_REVERTED;
    if (!CanWrite(mode_)) return STG_E_ACCESSDENIED;
    std::uint32_t e;
    hr = f_->Find(h_.entry, n, &e).code();
    if (FAILED(hr)) return hr;
    return f_->DestroyEntry(h_.entry, e).code();
    });
  }
  HRESULT STDMETHODCALLTYPE RenameElement(const OLECHAR* oldName, const OLECHAR* newName) override {
    return GuardChange(f_, [&]() -> HRESULT {
    std::u16string o, n;
    HRESULT hr = CheckName(oldName, &o, true);
    if (FAILED(hr)) return hr;
    hr = CheckName(newName, &n);
    if (FAILED(hr)) return hr;
    Lock lock(f_->mu);
    if (h_.reverted) return STG_E_REVERTED;
    if (!CanWrite(mode_)) return STG_E_ACCESSDENIED;
    std::uint32_t e, other;
    hr = f_->Find(h_.entry, o, &e).code();
    if (FAILED(hr)) return hr;
    hr = f_->Find(h_.entry, n, &other).code();
    // The new name may find the entry itself, for instance when only the case of letters changes,
    // since compound-file names compare without case. That is allowed; another element of that
    // name is not replaced.
    if (SUCCEEDED(hr) && other != e) return STG_E_ACCESSDENIED;
    // Not found is the answer hoped for here. A damaged directory can't tell whether the name is
    // free, so that failure is passed on.
    if (hr == STG_E_DOCFILECORRUPT) return hr;
    // An element that is open elsewhere keeps its name.
    if (f_->IsOpen(e)) return STG_E_ACCESSDENIED;
    return f_->RenameEntry(h_.entry, e, n).code();
    });
  }
  HRESULT STDMETHODCALLTYPE SetElementTimes(const OLECHAR* name, const FILETIME* c, const FILETIME*,
                                            const FILETIME* m) override {
    return GuardChange(f_, [&]() -> HRESULT {
    Lock lock(f_->mu);
    if (h_.reverted) return STG_E_REVERTED;
    if (!CanWrite(mode_)) return STG_E_ACCESSDENIED;
    // A null name means this storage itself.
    std::uint32_t e = h_.entry;
    if (name) {
      std::u16string n;
      HRESULT hr = CheckName(name, &n, true);
      if (FAILED(hr)) return hr;
      hr = f_->Find(h_.entry, n, &e).code();
      if (FAILED(hr)) return hr;
    }
    if (f_->entry(e).type == kStream) return S_OK;  // streams keep no times
    // Comes before the entry is altered, so if it fails the times stay as they were.
    HRESULT hr = f_->TouchEntry(e).code();
    if (FAILED(hr)) return hr;
    DirEntry& d = f_->entry(e);
    // A null time leaves the stored value alone. The access time parameter has no name, as a
    // compound file has no field for it.
    if (c) d.creationTime = ((std::uint64_t)c->dwHighDateTime << 32) | c->dwLowDateTime;
    if (m) d.modifiedTime = ((std::uint64_t)m->dwHighDateTime << 32) | m->dwLowDateTime;
    return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE SetClass(REFCLSID clsid) override {
    return GuardChange(f_, [&]() -> HRESULT {
    Lock lock(f_->mu);
    if (h_.reverted) return STG_E_REVERTED;
    if (!CanWrite(mode_)) return STG_E_ACCESSDENIED;
    // Setting the class it already has returns before TouchEntry, so nothing is marked as changed.
    if (f_->entry(h_.entry).clsid == clsid) return S_OK;
    HRESULT hr = f_->TouchEntry(h_.entry).code();
    if (FAILED(hr)) return hr;
    f_->entry(h_.entry).clsid = clsid;
    return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE SetStateBits(DWORD bits, DWORD mask) override {
    return GuardChange(f_, [&]() -> HRESULT {
    Lock lock(f_->mu);
    if (h_.reverted) return STG_E_REVERTED;
    if (!CanWrite(mode_)) return STG_E_ACCESSDENIED;
    HRESULT hr = f_->TouchEntry(h_.entry).code();
    if (FAILED(hr)) return hr;
    DirEntry& d = f_->entry(h_.entry);
    // Bits outside the mask keep their value: with stored bits 1100, mask 0110 and new bits 0010,
    // the kept part is 1000 and the result 1010.
    d.stateBits = (d.stateBits & ~mask) | (bits & mask);
    return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* st, DWORD flag) override {
    return Guard(f_, [&]() -> HRESULT {
    if (!st) return STG_E_INVALIDPOINTER;
    Lock lock(f_->mu);
    if (h_.reverted) return STG_E_REVERTED;
    if (flag & ~3u) return STG_E_INVALIDFLAG;
    // The root answers with the file's name instead of the one in its entry; child storages give
    // their own.
    return FillStat(f_, h_.entry, h_.entry == 0 ? &f_->name() : nullptr, mode_, flag, st);
    });
  }

 private:
  // The caller must hold the file's mutex, because the list of children and the entries are used
  // by reference. Running out of memory leaves as an exception, for the caller's Guard to answer.
  HRESULT Snapshot(std::vector<EnumImpl::Item>* items) {
    const std::vector<std::uint32_t>& kids = f_->Children(h_.entry);
    // Reserving first means one allocation for all children, as the names are held inside the
    // items.
    items->reserve(items->size() + kids.size());
    for (std::uint32_t k : kids) {
      const DirEntry& d = f_->entry(k);
      items->push_back({d.name, d.type, d.size, d.creationTime, d.modifiedTime, d.clsid, d.stateBits});
    }
    return S_OK;
  }

  // What CopyTo leaves out; it applies to the storage copied, not to the storages below it.
  struct Exclusions {
    bool streams = false, storages = false;
    SNB names = nullptr;
    bool Excludes(const EnumImpl::Item& it) const {
      if ((it.type == kStream && streams) || (it.type == kStorage && storages)) return true;
      for (SNB p = names; p && *p; ++p)
        if (CompareNames(std::u16string(*p), std::u16string(it.name.view())) == 0) return true;
      return false;
    }
  };

  // Copies this storage's class and elements into `dest`, and so on for every storage below it,
  // depth first and in the order the storages list their elements. The storages on the way down
  // are held in a list, not on the call stack: nesting as deep as a file can hold is copied (an
  // embedded message ten thousand levels deep is twenty thousand storages).
  HRESULT CopyTree(IStorage* dest, const Exclusions& top) {
    struct Level {
      tv::ComPtr<IStorage> held;  // the source storage (null for this one)
      tv::ComPtr<IStorage> dest;
      std::vector<EnumImpl::Item> items;
      std::size_t next = 0;
      StorageImpl* src() { return held ? static_cast<StorageImpl*>(held.get()) : nullptr; }
    };
    std::vector<Level> levels;
    auto enter = [&levels](StorageImpl* src, tv::ComPtr<IStorage> held, tv::ComPtr<IStorage> to) -> HRESULT {
      Level l;
      l.held = std::move(held);
      l.dest = std::move(to);
      CLSID clsid;
      {
        Lock lock(src->f_->mu);
        if (src->h_.reverted) return STG_E_REVERTED;
        HRESULT hr = src->Snapshot(&l.items);
        if (FAILED(hr)) return hr;
        clsid = src->f_->entry(src->h_.entry).clsid;
      }
      HRESULT hr = l.dest->SetClass(clsid);
      if (FAILED(hr)) return hr;
      levels.push_back(std::move(l));
      return S_OK;
    };
    HRESULT hr = enter(this, nullptr, tv::ComPtr<IStorage>(dest));
    while (SUCCEEDED(hr) && !levels.empty()) {
      Level& l = levels.back();
      if (l.next == l.items.size()) {
        levels.pop_back();
        continue;
      }
      const EnumImpl::Item& it = l.items[l.next++];
      if (levels.size() == 1 && top.Excludes(it)) continue;
      StorageImpl* src = levels.size() == 1 ? this : l.src();
      const std::u16string name(it.name.view());
      if (it.type == kStream) {
        hr = src->CopyStream(name.c_str(), l.dest.get(), name.c_str());
        continue;
      }
      tv::ComPtr<IStorage> from, to;
      hr = src->OpenChildStorage(name.c_str(), l.dest.get(), name.c_str(), from.put(), to.put());
      if (FAILED(hr)) break;
      StorageImpl* child = static_cast<StorageImpl*>(from.get());  // OpenStorage made it
      hr = enter(child, std::move(from), std::move(to));
    }
    return hr;
  }

  HRESULT CopyStream(const OLECHAR* name, IStorage* dest, const OLECHAR* destName) {
    tv::ComPtr<IStream> src, dst;
    HRESULT hr = OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, src.put());
    if (FAILED(hr)) return hr;
    hr = dest->CreateStream(destName, STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0, 0, dst.put());
    if (FAILED(hr)) return hr;
    ULARGE_INTEGER all;
    all.QuadPart = ~0ULL;
    return src->CopyTo(dst.get(), all, nullptr, nullptr);
  }

  // The child storage `name` opened for reading, and its counterpart in `dest` (opened when it is
  // there, else created).
  HRESULT OpenChildStorage(const OLECHAR* name, IStorage* dest, const OLECHAR* destName, IStorage** from,
                           IStorage** to) {
    const DWORD rw = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    HRESULT hr = OpenStorage(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, from);
    if (FAILED(hr)) return hr;
    hr = dest->OpenStorage(destName, nullptr, rw, nullptr, 0, to);
    if (FAILED(hr)) hr = dest->CreateStorage(destName, rw, 0, 0, to);
    return hr;
  }

  HRESULT CopyOne(const OLECHAR* name, std::uint8_t type, IStorage* dest, const OLECHAR* destName) {
    if (type == kStream) return CopyStream(name, dest, destName);
    tv::ComPtr<IStorage> src, dst;
    HRESULT hr = OpenChildStorage(name, dest, destName, src.put(), dst.put());
    if (FAILED(hr)) return hr;
    return static_cast<StorageImpl*>(src.get())->CopyTree(dst.get(), Exclusions{});
  }

  // Serves both CreateStream and CreateStorage and has to run inside GuardChange: a throw between
  // the directory change and the finished object must stop the file. type decides which interface
  // pointer pp receives.
  HRESULT CreateElement(const OLECHAR* name, DWORD mode, DWORD reserved, std::uint8_t type, void** pp) {
    if (!pp) return STG_E_INVALIDPOINTER;
    *pp = nullptr;
    if (reserved) return STG_E_INVALIDPARAMETER;
    std::u16string n;
    HRESULT hr = CheckName(name, &n);
    if (FAILED(hr)) return hr;
    hr = CheckElementMode(mode, true);
    if (FAILED(hr)) return hr;
    Lock lock(f_->mu);
    if (h_.reverted) return STG_E_REVERTED;
    if (!CanWrite(mode_) || !f_->writable()) return STG_E_ACCESSDENIED;
    // A new stream must be writable, while a storage may be created for reading.
    if (CanWrite(mode) == false && type == kStream) return STG_E_INVALIDFLAG;
    std::uint32_t e;
    hr = f_->Find(h_.entry, n, &e).code();
    if (SUCCEEDED(hr)) {
      // Without STGM_CREATE an existing element is never replaced, and with it an open one still
      // isn't.
      if (!(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
      if (f_->IsOpen(e)) return STG_E_ACCESSDENIED;
      if (type == kStream && f_->entry(e).type == kStream) {
        // A stream replaced by a stream keeps its entry and its place in the tree.
        hr = f_->ResetStream(e, n).code();
      } else {
        // A storage, or an element of the other kind, is removed before the new entry is made, and
        // e then names the new entry.
        hr = f_->DestroyEntry(h_.entry, e).code();
        if (SUCCEEDED(hr)) hr = f_->CreateEntry(h_.entry, n, type, &e).code();
      }
      if (FAILED(hr)) return hr;
    } else if (hr != STG_E_FILENOTFOUND) {
      return hr;
    } else {
      hr = f_->CreateEntry(h_.entry, n, type, &e).code();
      if (FAILED(hr)) return hr;
    }
    // The cast to the interface comes before the pointer is stored as void*: the classes have
    // several bases, so the object's address need not be the interface's. STGM_CREATE is dropped
    // from the mode, so Stat doesn't report it.
    if (type == kStream)
      *pp = static_cast<IStream*>(new (std::nothrow) StreamImpl(f_, e, mode & ~STGM_CREATE));
    else
      *pp = static_cast<IStorage*>(new (std::nothrow) StorageImpl(f_, e, mode & ~STGM_CREATE));
    return *pp ? S_OK : STG_E_INSUFFICIENTMEMORY;
  }

  HRESULT OpenElement(const OLECHAR* name, DWORD mode, bool badReserved, void*, std::uint8_t type, void** pp) {
    if (!pp) return STG_E_INVALIDPOINTER;
    *pp = nullptr;
    if (badReserved) return STG_E_INVALIDPARAMETER;
    std::u16string_view n;
    HRESULT hr = LookupName(name, &n);
    if (FAILED(hr)) return hr;
    hr = CheckElementMode(mode, false);
    if (FAILED(hr)) return hr;
    Lock lock(f_->mu);
    if (h_.reverted) return STG_E_REVERTED;
    // An element can't gain write access that its parent storage lacks. The opposite, reading
    // below a writable storage, is fine.
    if (CanWrite(mode) && !CanWrite(mode_)) return STG_E_ACCESSDENIED;
    std::uint32_t e;
    hr = f_->Find(h_.entry, n, &e).code();
    if (FAILED(hr)) return hr;
    // A name held by the other kind of element counts as absent, so opening a storage as a stream
    // doesn't reveal it.
    if (f_->entry(e).type != type) return STG_E_FILENOTFOUND;
    // One opening per entry at a time, even when both would only read.
    if (f_->IsOpen(e)) return STG_E_ACCESSDENIED;
    if (type == kStream) {
      // Runs before the object exists, so a stream whose data can't be opened leaves nothing to
      // clean up.
      hr = f_->OpenStreamData(e).code();
      if (FAILED(hr)) return hr;
      *pp = static_cast<IStream*>(new (std::nothrow) StreamImpl(f_, e, mode));
    } else {
      *pp = static_cast<IStorage*>(new (std::nothrow) StorageImpl(f_, e, mode));
    }
    return *pp ? S_OK : STG_E_INSUFFICIENTMEMORY;
  }

  // Sets the limit for changes made through this object and for the elements it opens. Stat
  // reports it.
  DWORD mode_;
};

// ShareOpen reports Win32 error codes, while callers of the storage functions expect STG_E ones. A
// code without a counterpart here becomes STG_E_UNKNOWN.
HRESULT Win32ToStg(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND: return STG_E_FILENOTFOUND;
    case ERROR_PATH_NOT_FOUND: return STG_E_PATHNOTFOUND;
    case ERROR_ACCESS_DENIED: return STG_E_ACCESSDENIED;
    case ERROR_SHARING_VIOLATION: return STG_E_SHAREVIOLATION;
    case ERROR_LOCK_VIOLATION: return STG_E_LOCKVIOLATION;
    case ERROR_TOO_MANY_OPEN_FILES: return STG_E_TOOMANYOPENFILES;
    case ERROR_FILE_EXISTS: return STG_E_FILEALREADYEXISTS;
    case ERROR_INVALID_NAME: return STG_E_INVALIDNAME;
    case ERROR_NOT_ENOUGH_MEMORY: return STG_E_INSUFFICIENTMEMORY;
    case ERROR_INVALID_PARAMETER: return STG_E_INVALIDPARAMETER;
    default: return STG_E_UNKNOWN;
  }
}

// The path a file backing checks its file against: a relative path made absolute now, so that a
// later change of the current folder does not look like a moved file.
std::string AbsolutePath(std::string path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  // If the folder can't be read or doesn't fit the buffer, the relative path is kept rather than
  // the open refused.
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// Opens an existing file to read a compound file from: only a regular file will do. The
// share-mode open looks at the path first and refuses anything else without opening it (opening
// a FIFO would release a writer blocked on it, and a device may act on being opened). The open
// never waits for a FIFO or a device swapped in meanwhile: it is made with O_NONBLOCK, and the
// descriptor is looked at and closed again, before any share record, unless it is a regular
// file; a regular file held under a lease is opened again without O_NONBLOCK, which waits for
// the lease to be broken, as Windows waits. A directory answers STG_E_ACCESSDENIED (what
// opening a folder as a file gives on Windows); a FIFO, a device or a socket exists but holds no
// storage object: STG_E_FILEALREADYEXISTS, the answer StgOpenStorage gives for every existing
// file that is not a compound file. When the open fails for another reason (permissions, share modes), the path is
// looked at and those two answers still come first, so that only the kind of what the path names
// decides, as when it is looked at before the open.
// O_NONBLOCK stays on the descriptor: Linux does not look at it in reads, writes, truncation and
// flushes of a regular file (mandatory locks, which did, are gone since Linux 5.15); for such a
// file it matters to open(2) alone.
// The look at the descriptor is the one the share-mode open made (ShareOpenResult::st); *id
// receives it, for the backing to keep as the file's identity and first size.
// `path` is the name as given, in UTF-8.
HRESULT OpenExistingRegular(const std::string& path, unsigned access, unsigned share, int* fd,
                            struct stat* id = nullptr) {
  *fd = -1;
  auto r = tv::ShareOpen(path, access, share, tv::ShareDisposition::kOpenExisting, O_NONBLOCK,
                         tv::ShareKind::kRegularOnly);
  if (r.fd < 0) {
    struct stat st;
    if (r.notRegular) st = r.st;
    else if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return Win32ToStg(r.error);
    return S_ISDIR(st.st_mode) ? STG_E_ACCESSDENIED : STG_E_FILEALREADYEXISTS;
  }
  if (id) *id = r.st;
  *fd = r.fd;
  return S_OK;
}

// Root modes: direct only; writing needs exclusive sharing (as Windows' direct mode demands).
HRESULT CheckRootMode(DWORD mode, bool create) {
  if (mode & ~kKnown) return STG_E_INVALIDFLAG;
  if ((mode & kAccessMask) == 3) return STG_E_INVALIDFLAG;
  if (mode & kUnsupported) return STG_E_INVALIDFLAG;
  DWORD share = mode & kShareMask;
  // A share value of 0 is accepted as well, and ShareOf treats it as denying nothing. Together
  // with the rule for writing below, read with deny-write passes, but read-write with deny-write
  // fails.
  if (share != 0 && share != STGM_SHARE_EXCLUSIVE && share != STGM_SHARE_DENY_WRITE &&
      share != STGM_SHARE_DENY_READ && share != STGM_SHARE_DENY_NONE)
    return STG_E_INVALIDFLAG;
  if (!create && (mode & STGM_CREATE)) return STG_E_INVALIDFLAG;
  if (CanWrite(mode) && share != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
  // A file can't be created for reading only, because laying out a new one writes to it.
  if (create && !CanWrite(mode)) return STG_E_INVALIDFLAG;
  return S_OK;
}

// STGM says what others are denied, ShareOpen what they are allowed, so the senses turn round:
// deny-write becomes share-read, and exclusive becomes 0.
unsigned ShareOf(DWORD mode) {
  switch (mode & kShareMask) {
    case STGM_SHARE_EXCLUSIVE: return 0;
    case STGM_SHARE_DENY_WRITE: return tv::kShareRead;
    case STGM_SHARE_DENY_READ: return tv::kShareWrite;
    default: return tv::kShareAll;
  }
}

// Makes the file object over a device, loads it (newShift 0) or lays a new one out, and hands it
// to its root storage, which then holds the only reference.
HRESULT MakeRoot(std::unique_ptr<Backing> device, bool writable, std::u16string name, unsigned newShift, DWORD mode,
                 IStorage** pp) {
  // The callers pass the result of the backing's factory straight in, so its lack of memory is
  // answered here.
  if (!device) return STG_E_INSUFFICIENTMEMORY;
  std::unique_ptr<File> f(new (std::nothrow) File(std::move(device), writable, std::move(name)));
  if (!f) return STG_E_INSUFFICIENTMEMORY;
  // The shift is the base-2 logarithm of the sector size: 9 gives 512 bytes and 12 gives 4096. If
  // this fails, the unique_ptr destroys the file and no object has seen it.
  Status st = newShift ? f->InitNew(newShift) : f->Load();
  if (st.failed()) return st.code();
  // Entry 0 is the root. Its constructor takes the first reference on the file.
  auto* root = new (std::nothrow) StorageImpl(f.get(), 0, mode & ~STGM_CREATE);
  if (!root) return STG_E_INSUFFICIENTMEMORY;
  f.release();  // owned by its objects from here on (File::Release deletes it with the last)
  *pp = root;
  return S_OK;
}

HRESULT CreateFileStorage(const WCHAR* name, DWORD mode, unsigned shift, IStorage** pp) {
  if (!pp) return STG_E_INVALIDPOINTER;
  *pp = nullptr;
  if (!name) return STG_E_INVALIDNAME;
  HRESULT hr = CheckRootMode(mode, true);
  if (FAILED(hr)) return hr;
  // Everything that allocates comes before the open: from the open on, the descriptor is owned.
  std::string path = AbsolutePath(tv::ToUtf8(name));
  std::u16string wide(name);
  // A folder, a FIFO or a device at the path is not replaced by a compound file (nor truncated,
  // nor waited for): access denied, as creating over a folder answers on Windows.
  struct stat st;
  // Applies only when replacing is allowed; otherwise kCreateNew refuses whatever exists at the
  // path.
  if ((mode & STGM_CREATE) && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return STG_E_ACCESSDENIED;
  auto r = tv::ShareOpen(name, tv::kShareAccessRead | tv::kShareAccessWrite, ShareOf(mode),
                         (mode & STGM_CREATE) ? tv::ShareDisposition::kCreateAlways : tv::ShareDisposition::kCreateNew,
                         O_NONBLOCK);
  if (r.fd < 0) return Win32ToStg(r.error);
  // Looks again at what was really opened, as the path could have changed since the stat above.
  if (::fstat(r.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(r.fd);
    return STG_E_ACCESSDENIED;
  }
  // Non-blocking mode served only the open. It alone is removed, and the other status flags stay.
  int flags = ::fcntl(r.fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(r.fd, F_SETFL, flags & ~O_NONBLOCK);
  return MakeRoot(NewFileBacking(r.fd, std::move(path)), true, std::move(wide), shift, mode, pp);
}

}  // namespace
}  // namespace tv::cfb

using namespace tv::cfb;

STDAPI StgOpenStorage(const WCHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                      DWORD reserved, IStorage** ppstgOpen) {
  return Guard(nullptr, [&]() -> HRESULT {
  if (!ppstgOpen) return STG_E_INVALIDPOINTER;
  *ppstgOpen = nullptr;
  if (const auto& hook = tv::seams::storage().openFailure) {
    const HRESULT forced = hook(pwcsName, grfMode);
    if (FAILED(forced)) return forced;
  }
  if (pstgPriority || snbExclude) return STG_E_INVALIDFUNCTION;
  if (reserved) return STG_E_INVALIDPARAMETER;
  if (!pwcsName) return STG_E_INVALIDNAME;
  HRESULT hr = CheckRootMode(grfMode, false);
  if (FAILED(hr)) return hr;
  bool writable = CanWrite(grfMode);
  unsigned access = tv::kShareAccessRead | (writable ? tv::kShareAccessWrite : 0);
  // Everything that allocates comes before the open: from the open on, the descriptor is owned.
  // The name is made UTF-8 once: the open takes it as given, the backing made absolute.
  const std::string given = tv::ToUtf8(pwcsName);
  std::string path = AbsolutePath(given);
  std::u16string wide(pwcsName);
  int fd = -1;
  struct stat id;
  hr = OpenExistingRegular(given, access, ShareOf(grfMode), &fd, &id);
  if (FAILED(hr)) return hr;
  return MakeRoot(NewFileBacking(fd, std::move(path), &id), writable, std::move(wide), 0, grfMode, ppstgOpen);
  });
}

STDAPI StgCreateDocfile(const WCHAR* pwcsName, DWORD grfMode, DWORD reserved, IStorage** ppstgOpen) {
  return Guard(nullptr, [&]() -> HRESULT {
  if (reserved) return STG_E_INVALIDPARAMETER;
  // Shift 9 gives 512-byte sectors. The null check and the clearing of ppstgOpen happen in
  // CreateFileStorage.
  return CreateFileStorage(pwcsName, grfMode, 9, ppstgOpen);
  });
}

STDAPI StgCreateStorageEx(const WCHAR* pwcsName, DWORD grfMode, DWORD stgfmt, DWORD grfAttrs,
                          STGOPTIONS* pStgOptions, PSECURITY_DESCRIPTOR, REFIID riid, void** ppObjectOpen) {
  return Guard(nullptr, [&]() -> HRESULT {
  if (!ppObjectOpen) return STG_E_INVALIDPOINTER;
  *ppObjectOpen = nullptr;
  if (stgfmt != STGFMT_DOCFILE && stgfmt != STGFMT_STORAGE) return STG_E_INVALIDPARAMETER;
  if (grfAttrs) return STG_E_INVALIDPARAMETER;
  // No other interface can be asked for, which is what makes the cast of ppObjectOpen at the end
  // valid.
  if (riid != IID_IStorage) return E_NOINTERFACE;
  unsigned shift = 9;
  if (pStgOptions) {
    // Two sector sizes are accepted: 4096 bytes (shift 12) and 512, which is also the default
    // without options.
    if (pStgOptions->ulSectorSize == 4096) shift = 12;
    else if (pStgOptions->ulSectorSize != 512) return STG_E_INVALIDPARAMETER;
  }
  return CreateFileStorage(pwcsName, grfMode, shift, (IStorage**)ppObjectOpen);
  });
}

STDAPI StgIsStorageFile(const WCHAR* pwcsName) {
  return Guard(nullptr, [&]() -> HRESULT {
  if (!pwcsName) return STG_E_INVALIDNAME;
  // A FIFO, a device or a socket is no storage file (S_FALSE), and is never waited for.
  int fd = -1;
  HRESULT hr = OpenExistingRegular(tv::ToUtf8(pwcsName), tv::kShareAccessRead, tv::kShareAll, &fd);
  if (hr == STG_E_FILEALREADYEXISTS) return S_FALSE;
  if (FAILED(hr)) return hr;
  std::uint8_t sig[8] = {};
  ssize_t n = ::pread(fd, sig, sizeof sig, 0);
  ::close(fd);
  return n == 8 && std::memcmp(sig, format::kSignature, 8) == 0 ? S_OK : S_FALSE;
  });
}

STDAPI StgOpenStorageOnILockBytes(ILockBytes* plkbyt, IStorage* pstgPriority, DWORD grfMode,
                                  SNB snbExclude, DWORD reserved, IStorage** ppstgOpen) {
  return Guard(nullptr, [&]() -> HRESULT {
  if (!ppstgOpen) return STG_E_INVALIDPOINTER;
  *ppstgOpen = nullptr;
  if (!plkbyt) return STG_E_INVALIDPOINTER;
  if (pstgPriority || snbExclude) return STG_E_INVALIDFUNCTION;
  if (reserved) return STG_E_INVALIDPARAMETER;
  HRESULT hr = CheckRootMode(grfMode, false);
  if (FAILED(hr)) return hr;
  // The same path as for a named file, with the caller's byte array as the device. A shift of 0
  // loads what it holds.
  return MakeRoot(NewLockBytesBacking(plkbyt), CanWrite(grfMode), u"", 0, grfMode, ppstgOpen);
  });
}

STDAPI StgCreateDocfileOnILockBytes(ILockBytes* plkbyt, DWORD grfMode, DWORD reserved, IStorage** ppstgOpen) {
  return Guard(nullptr, [&]() -> HRESULT {
  if (!ppstgOpen) return STG_E_INVALIDPOINTER;
  *ppstgOpen = nullptr;
  if (!plkbyt) return STG_E_INVALIDPOINTER;
  if (reserved) return STG_E_INVALIDPARAMETER;
  HRESULT hr = CheckRootMode(grfMode, true);
  if (FAILED(hr)) return hr;
  ULARGE_INTEGER zero;
  zero.QuadPart = 0;
  // The old content is dropped only after the arguments have passed, so a refused call leaves the
  // byte array untouched.
  hr = plkbyt->SetSize(zero);
  if (FAILED(hr)) return hr;
  return MakeRoot(NewLockBytesBacking(plkbyt), true, u"", 9, grfMode, ppstgOpen);
  });
}

STDAPI WriteClassStg(IStorage* pStg, REFCLSID rclsid) {
  return Guard(nullptr, [&]() -> HRESULT {
  if (!pStg) return STG_E_INVALIDPOINTER;
  // Uses nothing but IStorage, so it works on any implementation; the class is stored in the
  // storage's own entry here.
  return pStg->SetClass(rclsid);
  });
}

STDAPI ReadClassStg(IStorage* pStg, CLSID* pclsid) {
  return Guard(nullptr, [&]() -> HRESULT {
  if (!pStg || !pclsid) return STG_E_INVALIDPOINTER;
  STATSTG st;
  // Asking without the name leaves no string to free. If Stat fails, the caller gets the null
  // class along with the error.
  HRESULT hr = pStg->Stat(&st, STATFLAG_NONAME);
  *pclsid = SUCCEEDED(hr) ? st.clsid : GUID_NULL;
  return hr;
  });
}
