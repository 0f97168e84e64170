// One open compound file (see cfb.h for the parts, the crash-safety protocol and the rules for
// damaged files).
#include "cfb.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "tv/seams/storage.h"
#include "tv/utf.h"

namespace tv::cfb {
namespace {

// Reads of files up to kWholeFileCache bytes are cached by the device in kReadBlock blocks (the
// whole file at most); larger files keep up to 256 KiB of 4 KiB blocks, for the header, FAT and
// mini-stream sectors a look-up meets here and there in the file (stream data read in small
// pieces goes through the sector layer's read window, and large reads go straight to the file).
constexpr std::size_t kReadBlock = 64u << 10;
constexpr std::uint64_t kWholeFileCache = 4u << 20;
constexpr std::size_t kLargeFileBlock = 4u << 10;
constexpr std::size_t kLargeFileCache = 256u << 10;

// Rounds up, so 4097 bytes in 512-byte sectors give 4608 / 512 = 9 sectors, and 0 bytes give 0.
// The sum a + b - 1 must fit in 64 bits.
std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

using format::kEndOfChain;
using format::kMiniSectorSize;
using format::kMiniStreamCutoff;
using format::kNoEntry;

// Reads nothing from the device: Load or InitNew has to succeed before the other methods have a
// sector size or a directory to work with.
File::File(std::unique_ptr<Backing> device, bool writable, std::u16string name)
    : writable_(writable), name_(std::move(name)), sectors_(std::move(device)) {}

File::~File() = default;

void File::Release() {
  if (refs_.fetch_sub(1) != 1) return;
  {
    std::lock_guard<FileLock> lock(mu);
    if (writable_ && dirty()) {
      Status st;
      try {
        st = stopped_.failed() ? stopped_ : Commit();
      } catch (...) {
        st = Status(STG_E_INSUFFICIENTMEMORY, "out of memory while saving");
      }
      if (st.failed()) {
        // Nobody is left to hear it: the file keeps its last published state, and the loss of
        // the changes made since is said where a person can see it.
        try {
          std::fprintf(stderr, "trelvane storage: %s: changes since the last commit were not saved: %s\n",
                       tv::ToUtf8(name_).c_str(), st.Describe().c_str());
        } catch (...) {
          std::fputs("trelvane storage: changes since the last commit were not saved\n", stderr);
        }
      }
    }
  }
  delete this;
}

// Only the first damage is kept, since later failures are often its consequences. The status goes
// back unchanged in every case, so callers can write "return Note(...)"; codes that show no damage
// pass straight through.
Status File::Note(const Status& st) {
  HRESULT c = st.code();
  if ((c == STG_E_DOCFILECORRUPT || c == STG_E_READFAULT || c == STG_E_INVALIDHEADER) && firstDamage_.ok()) {
    firstDamage_ = st;
    if (DiagnosticsWanted())
      std::fprintf(stderr, "trelvane storage: %s: %s\n", tv::ToUtf8(name_).c_str(), st.Describe().c_str());
  }
  return st;
}

std::uint64_t File::NowFiletime() const {
  using namespace std::chrono;
  auto t = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // FILETIME counts 100 ns ticks from 1601, and the constant is the number of ticks from there to
  // 1970. One second after 1970 is 1000000000 / 100 = 10000000 ticks plus the constant.
  return (std::uint64_t)(t / 100) + 116444736000000000ULL;
}

// The limit follows the sector size, not the version: a version-3 file with 4096-byte sectors gets
// the larger one. The cast makes the product a 64-bit one.
std::uint64_t File::MaxStreamSize() const {
  return sectors_.sectorSize() == 512 ? 0x80000000ULL : (std::uint64_t)format::kMaxRegularSector * sectors_.sectorSize();
}

// ---- loading ---------------------------------------------------------------------------------------

Status File::Load() {
  Backing& device = sectors_.device();
  std::uint64_t size = 0;
  if (FAILED(device.GetSize(&size))) return Status(STG_E_READFAULT, "the size of the file cannot be read");
  // The header comes through the cache too: its block holds the first sectors as well.
  if (size <= kWholeFileCache) device.CacheReads(kReadBlock, (std::size_t)kWholeFileCache);
  else device.CacheReads(kLargeFileBlock, kLargeFileCache);
  std::size_t got = 0;
  if (FAILED(device.ReadAt(0, &header_, sizeof header_, &got)))
    return Status(STG_E_READFAULT, "the header cannot be read", kNoNumber, kNoNumber, 0);
  const format::Header& h = header_;
  if (got >= 8 && std::memcmp(h.signature, format::kOldSignature, 8) == 0) return STG_E_OLDFORMAT;
  // The signature tests need 8 bytes only, so a 100-byte file that starts with the right signature
  // passes here and fails below as a cut-short header, while an empty or foreign file is reported
  // as no compound file.
  if (got < 8 || std::memcmp(h.signature, format::kSignature, 8) != 0) return STG_E_FILEALREADYEXISTS;
  if (got < sizeof header_) return Status(STG_E_INVALIDHEADER, "the header is cut short");
  if (h.byteOrder.get() != format::kByteOrderMark) return Status(STG_E_INVALIDHEADER, "the byte-order mark is wrong");
  majorVersion_ = h.majorVersion.get();
  // A shift of 9 means 512-byte sectors and 12 means 4096-byte sectors.
  unsigned shift = h.sectorShift.get();
  // Version 3 goes with 512-byte sectors and 4 with 4096, but version-3 files with 4096-byte
  // sectors exist and read fine; any other sector size is refused.
  if ((majorVersion_ != 3 && majorVersion_ != 4) || (shift != 9 && shift != 12))
    return Status(STG_E_INVALIDHEADER, "unknown version or sector size");
  if (h.miniSectorShift.get() != format::kMiniSectorShift) return Status(STG_E_INVALIDHEADER, "the mini sector size is not 64");
  if (h.miniStreamCutoff.get() != kMiniStreamCutoff) return Status(STG_E_INVALIDHEADER, "the mini-stream cutoff is not 4096");
  // The sector size has to be set first: the sector count, the FAT reset and the checks below are
  // all expressed in it.
  sectors_.SetShift(shift);
  static_assert(kLargeFileBlock >= 4096, "a block holds a whole sector of either size");
  sectors_.SetFileSize(size);
  fat_.Reset(sectors_.sectorSize(), sectors_.sectorsInFile());
  // The count comes from the file, so it is held against the real number of sectors before the FAT
  // locations are loaded.
  if (h.fatSectorCount.get() > sectors_.sectorsInFile())
    return Note(Status(STG_E_DOCFILECORRUPT, "the header counts more FAT sectors than the file holds"));
  fat_.LoadLocations(h);
  Status st = directory_.Load(h.firstDirectorySector.get(), shift == 9);
  // FAT damage is noted before a directory failure, so it is the one kept as first damage. On its
  // own it does not fail the load: reading goes on, and EnsureAllocation refuses changes.
  if (fat_.trust().failed()) (void)Note(fat_.trust());
  if (st.failed()) return Note(st);
  // Entry 0 is the root, whose start sector and size describe the mini stream; this needs the
  // directory loaded.
  mini_.Place(h.firstMiniFatSector.get(), h.miniFatSectorCount.get(), directory_[0].startSector, directory_[0].size);
  return S_OK;
}

Status File::InitNew(unsigned sectorShift) {
  majorVersion_ = sectorShift == 12 ? 4 : 3;
  sectors_.SetShift(sectorShift);
  std::memset(&header_, 0, sizeof header_);
  std::memcpy(header_.signature, format::kSignature, sizeof header_.signature);
  sectors_.SetFileSize(0);
  fat_.Reset(sectors_.sectorSize(), 0);
  directory_.InitNew();
  mini_.MarkLoaded();
  mini_.BeginMarking();
  // An empty file has no published sectors, so marking ends with nothing marked.
  fat_.FinishMarking();
  // Commit returns early when nothing has changed, so the new file is noted as changed to get its
  // first header written.
  publisher_.NoteDataWritten();
  return Commit();
}

// ---- the allocation map ----------------------------------------------------------------------------

// Builds the allocation map of the published state before the first change: every sector that
// the header reaches is marked, whatever the FAT claims, so that nothing live is ever reused.
Status File::EnsureAllocation() {
  if (!writable_) return STG_E_ACCESSDENIED;
  if (stopped_.failed()) return stopped_;
  directory_.Materialize();  // before anything is written
  mini_.ForgetViews();
  if (fat_.ready()) return S_OK;
  if (fat_.trust().failed()) return Note(fat_.trust());
  auto fail = [this](const Status& st) {
    fat_.Distrust(st.failed() ? st.As(st.code() == STG_E_READFAULT ? STG_E_READFAULT : STG_E_DOCFILECORRUPT) : st);
    return Note(fat_.trust());
  };
  directory_.BuildAllTrees();
  if (fat_.trust().failed()) return Note(fat_.trust());
  Status st = fat_.BeginMarking();
  if (st.failed()) return fail(st);
  if ((st = mini_.LoadMiniFat()).failed()) return fail(st);
  if ((st = mini_.LoadStream()).failed()) return fail(st.As(STG_E_DOCFILECORRUPT));
  if ((st = fat_.MarkPublished(directory_.chain())).failed()) return fail(st);
  if ((st = fat_.MarkPublished(mini_.miniFatChain())).failed()) return fail(st);
  if ((st = fat_.MarkPublished(mini_.stream())).failed()) return fail(st);
  mini_.BeginMarking();
  for (std::uint32_t e = 1; e < directory_.size(); ++e) {
    if (directory_[e].type != kStream || directory_[e].parent == kNoEntry) continue;
    if ((st = OpenStreamData(e)).failed() || (st = FollowWholeChain(e)).failed()) return fail(st.As(STG_E_DOCFILECORRUPT).About(e));
    const Chain& c = streams_[e];
    st = c.mini ? mini_.MarkUsed(c) : fat_.MarkPublished(c);
    if (st.failed()) return fail(st.About(e));
  }
  fat_.FinishMarking();
  return S_OK;
}

// ---- streams ---------------------------------------------------------------------------------------

Status File::OpenStreamData(std::uint32_t e) {
  if (e >= directory_.size() || directory_[e].type != kStream) return STG_E_FILENOTFOUND;
  if (streams_.count(e)) return S_OK;
  streams_.reserve(directory_.size());
  const DirEntry& d = directory_[e];
  Chain c;
  if (d.size >= kMiniStreamCutoff) {
    // Rejects an impossible size before a chain is started: 10 sectors of 512 bytes hold 5120
    // bytes, so a stream of 6000 is damage.
    if (d.size > (std::uint64_t)sectors_.sectorsInFile() * sectors_.sectorSize())
      return Note(Status(STG_E_DOCFILECORRUPT, "a stream is longer than the file", e));
    fat_.StartChain(d.startSector, CeilDiv(d.size, sectors_.sectorSize()), false, &c);
  } else {
    if (d.size > 0) {
      Status st = mini_.LoadMiniFat();
      if (st.failed()) return Note(st.As(STG_E_DOCFILECORRUPT).About(e));
      (void)mini_.LoadStream();  // a break in it shows when a sector past it is read
      std::uint64_t units = CeilDiv(d.size, kMiniSectorSize);
      if (units > mini_.miniSectorCount()) return Note(Status(STG_E_DOCFILECORRUPT, "a stream is longer than the mini stream", e));
      fat_.StartChain(d.startSector, units, true, &c);
    } else {
      (void)mini_.LoadMiniFat();
    }
    // Empty streams count as mini too, so growing one to a size under the cutoff needs no move.
    c.mini = true;
  }
  // Stored only after the checks passed, so a failed opening leaves no chain behind and is checked
  // again next time.
  streams_[e] = std::move(c);
  return S_OK;
}

Status File::CheckStreamDataFully(std::uint32_t e) {
  if (e >= directory_.size() || directory_[e].type != kStream) return STG_E_FILENOTFOUND;
  const DirEntry& d = directory_[e];
  if (streams_.count(e)) return S_OK;
  if (d.size == 0) {
    (void)mini_.LoadMiniFat();  // as OpenStreamData does; nothing is read
    return S_OK;
  }
  if (d.size >= kMiniStreamCutoff) {
    // The check of OpenStreamData; ReadWhole follows the chain without keeping it.
    if (d.size > (std::uint64_t)sectors_.sectorsInFile() * sectors_.sectorSize())
      return Note(Status(STG_E_DOCFILECORRUPT, "a stream is longer than the file", e));
    return S_OK;
  }
  Status st = mini_.LoadMiniFat();
  if (st.failed()) return Note(st.As(STG_E_DOCFILECORRUPT).About(e));
  (void)mini_.LoadStream();  // a break in it shows when a sector past it is read
  if (CeilDiv(d.size, kMiniSectorSize) > mini_.miniSectorCount())
    return Note(Status(STG_E_DOCFILECORRUPT, "a stream is longer than the mini stream", e));
  return S_OK;
}

Status File::ReadWholeFully(std::uint32_t e, void* buf, std::size_t* got) {
  *got = 0;
  const DirEntry& d = directory_[e];
  if (streams_.count(e)) return ReadStream(e, 0, buf, (std::size_t)d.size, got);
  if (d.size >= kMiniStreamCutoff) {
    // The chain a stream object would follow, walked for this read only.
    Chain c;
    fat_.StartChain(d.startSector, CeilDiv(d.size, sectors_.sectorSize()), false, &c);
    Status st = fat_.ReadChain(c, 0, buf, (std::size_t)d.size);
    if (st.failed()) return Note(st.About(e));
    *got = (std::size_t)d.size;
    return S_OK;
  }
  Status st = mini_.ReadWhole(d.startSector, d.size, buf);
  if (st.failed()) return Note(st.About(e));
  *got = (std::size_t)d.size;
  return S_OK;
}

// The stream must be open already. Passing ~0ULL asks for the largest count, so the walk does not
// stop at some reader's offset.
Status File::FollowWholeChain(std::uint32_t e) {
  Chain& c = streams_[e];
  if (c.complete()) return S_OK;
  Status st = c.mini ? mini_.Extend(c, ~0ULL) : fat_.Extend(c, ~0ULL, nullptr, fat_.sectorsKnown());
  return st.failed() ? st.About(e) : st;
}

// Does not clip to the stream's size, which is the caller's task, and leaves recording damage to
// the caller as well.
Status File::ReadRaw(std::uint32_t e, std::uint64_t off, void* buf, std::size_t n) {
  Chain& c = streams_[e];
  Status st = c.mini ? mini_.Read(c, off, buf, n) : fat_.ReadChain(c, off, buf, n);
  return st.failed() ? st.About(e) : st;
}

Status File::WriteRaw(std::uint32_t e, std::uint64_t off, const void* buf, std::size_t n) {
  Chain& c = streams_[e];
  // Noted before the write, so that a write failing part way still counts as a change.
  publisher_.NoteDataWritten();
  return c.mini ? mini_.Write(c, off, buf, n) : fat_.WriteChain(c, off, buf, n);
}

Status File::ReadStream(std::uint32_t e, std::uint64_t off, void* buf, std::size_t n, std::size_t* got) {
  *got = 0;
  Status st = OpenStreamData(e);
  if (st.failed()) return st;
  std::uint64_t size = directory_[e].size;
  if (off >= size || n == 0) return S_OK;
  // With size 1000, offset 900 and n 500 this takes 100 bytes. The subtraction cannot wrap, since
  // offsets at or past the end returned above with S_OK and *got 0.
  std::size_t take = (std::size_t)std::min<std::uint64_t>(n, size - off);
  st = ReadRaw(e, off, buf, take);
  if (st.failed()) return Note(st);
  *got = take;
  return S_OK;
}

// Frees the sectors listed in the chain so far, so the chain must have been followed whole;
// callers run EnsureAllocation first. The emptied chain stays registered, and the entry's size is
// left to the caller.
void File::FreeStreamData(std::uint32_t e) {
  if (!streams_.count(e)) return;
  Chain& c = streams_[e];
  if (c.mini) {
    for (std::uint32_t m : c.sectors) mini_.Free(m);
  } else {
    for (std::uint32_t s : c.sectors) fat_.Free(s);
  }
  c.sectors.clear();
  publisher_.NoteDataWritten();
}

// Moves a stream between the mini stream and regular sectors, keeping its first `keep` bytes.
Status File::MoveStream(std::uint32_t e, bool toMini, std::uint64_t keep) {
  // The kept bytes pass through memory. One side of a move is always under the cutoff, so this is
  // less than 4096 bytes: growing from 3000 to 10000 keeps 3000, shrinking from 10000 to 1000
  // keeps 1000.
  std::vector<std::uint8_t> data((std::size_t)keep);
  Status st = keep ? ReadRaw(e, 0, data.data(), data.size()) : Status();
  if (st.failed()) return st;
  // Freeing comes after the read and before c.mini changes, because that flag selects which
  // allocator gets the sectors back.
  FreeStreamData(e);
  Chain& c = streams_[e];
  c.mini = toMini;
  return keep ? WriteRaw(e, 0, data.data(), data.size()) : Status();
}

Status File::SetStreamSize(std::uint32_t e, std::uint64_t newSize) {
  Status st = EnsureAllocation();
  if (st.failed()) return st;
  if ((st = OpenStreamData(e)).failed()) return st;
  if (newSize > MaxStreamSize()) return STG_E_MEDIUMFULL;
  DirEntry& d = directory_[e];
  std::uint64_t old = d.size;
  if (newSize == old) return S_OK;
  Chain& c = streams_[e];
  bool wantMini = newSize < kMiniStreamCutoff;
  bool moved = false;
  if (c.mini != wantMini) {
    if ((st = MoveStream(e, wantMini, std::min(old, newSize))).failed()) return st;
    moved = true;
  }
  std::uint64_t unit = c.mini ? kMiniSectorSize : sectors_.sectorSize();
  if (newSize > old && !moved && old % unit) {
    // Bytes past the old end in its last unit may hold old data: clear them.
    std::uint64_t end = std::min<std::uint64_t>(newSize, (old / unit + 1) * unit);
    std::vector<std::uint8_t> zero((std::size_t)(end - old), 0);
    if ((st = WriteRaw(e, old, zero.data(), zero.size())).failed()) return st;
  }
  // The unit was chosen after any move, so the count matches the store the chain is now in: 1000
  // bytes need 16 mini sectors.
  st = c.mini ? mini_.Resize(c, CeilDiv(newSize, unit)) : fat_.ResizeChain(c, CeilDiv(newSize, unit));
  if (st.failed()) return st;
  d.size = newSize;
  directory_.MarkChanged(e);
  publisher_.NoteDataWritten();
  return S_OK;
}

Status File::WriteStream(std::uint32_t e, std::uint64_t off, const void* buf, std::size_t n) {
  Status st = EnsureAllocation();
  if (st.failed()) return st;
  if ((st = OpenStreamData(e)).failed()) return st;
  // An empty write never grows the stream, even past its end, but it still fails on a read-only or
  // stopped file.
  if (n == 0) return S_OK;
  if (off + n > MaxStreamSize()) return STG_E_MEDIUMFULL;
  // The stream grows first, since WriteRaw changes neither the size nor the entry.
  if (off + n > directory_[e].size) {
    if ((st = SetStreamSize(e, off + n)).failed()) return st;
  }
  return WriteRaw(e, off, buf, n);
}

// ---- elements --------------------------------------------------------------------------------------

Status File::Find(std::uint32_t parent, std::u16string_view name, std::uint32_t* found) {
  Status st = directory_.Find(parent, name, found);
  // Only corruption is recorded as damage; a name that is not there is an ordinary answer.
  return st.code() == STG_E_DOCFILECORRUPT ? Note(st) : st;
}

Status File::FindByKey(std::uint32_t parent, const NameKey& key, std::uint32_t* found) {
  Status st = directory_.Find(parent, &key, found);
  return st.code() == STG_E_DOCFILECORRUPT ? Note(st) : st;
}

// Makes no search for an existing child of that name; the caller must have ruled that out.
Status File::CreateEntry(std::uint32_t parent, std::u16string_view name, std::uint8_t type, std::uint32_t* created) {
  Status st = EnsureAllocation();
  if (st.failed()) return st;
  std::uint32_t e = directory_.AllocateEntry();
  DirEntry& d = directory_[e];
  d = DirEntry{};
  directory_.SetName(e, name);
  d.type = type;
  if (type == kStorage) {
    d.creationTime = d.modifiedTime = NowFiletime();
    d.startSector = 0;
  } else {
    // A new stream gets its empty chain at once, so OpenStreamData finds it there.
    Chain c;
    c.mini = true;
    streams_[e] = std::move(c);
  }
  // Insert comes after SetName because the tree is ordered by name.
  directory_.Insert(parent, e);
  publisher_.NoteDataWritten();
  *created = e;
  return S_OK;
}

Status File::ResetStream(std::uint32_t e, std::u16string_view name) {
  Status st = EnsureAllocation();
  if (st.failed()) return st;
  if ((st = OpenStreamData(e)).failed()) return st;
  FreeStreamData(e);
  // The old data may have been in regular sectors; an empty stream belongs on the mini side.
  streams_[e].mini = true;
  DirEntry& d = directory_[e];
  directory_.SetName(e, name);  // the same name up to case: its place in the tree stays
  d.clsid = CLSID{};
  d.stateBits = 0;
  d.creationTime = d.modifiedTime = 0;
  d.startSector = kEndOfChain;
  d.size = 0;
  directory_.MarkChanged(e);
  publisher_.NoteDataWritten();
  return S_OK;
}

Status File::DestroyEntry(std::uint32_t parent, std::uint32_t e) {
  Status st = EnsureAllocation();
  if (st.failed()) return st;
  // The list grows while it is walked, so a storage with children a and b, where a holds c, gives
  // e, a, b, c. Indexing stays valid when push_back moves the vector.
  std::vector<std::uint32_t> doomed{e};
  for (std::size_t i = 0; i < doomed.size(); ++i)
    for (std::uint32_t k : directory_.Kids(doomed[i])) doomed.push_back(k);
  // Only e leaves its parent's tree; the trees below it vanish with their entries.
  directory_.Remove(parent, e);
  for (std::uint32_t x : doomed) {
    if (directory_[x].type == kStream) {
      (void)OpenStreamData(x);
      FreeStreamData(x);
      streams_.erase(x);
    }
    // Objects still open on a destroyed entry are only flagged; they stay registered until their
    // owner unregisters them.
    for (Handle* h : handles_)
      if (h->entry == x) h->reverted = true;
    directory_[x] = DirEntry{};
    directory_.MarkChanged(x);
  }
  publisher_.NoteDataWritten();
  return S_OK;
}

Status File::RenameEntry(std::uint32_t parent, std::uint32_t e, std::u16string_view newName) {
  Status st = EnsureAllocation();
  if (st.failed()) return st;
  // The entry leaves the tree under its old name and returns under the new one, since its place
  // depends on the name. Its number stays, so open handles remain valid.
  directory_.Remove(parent, e);
  directory_.SetName(e, newName);
  directory_.Insert(parent, e);
  publisher_.NoteDataWritten();
  return S_OK;
}

// Meant for callers that edit fields through entry(): without the mark, the directory would not
// know that the entry changed.
Status File::TouchEntry(std::uint32_t e) {
  Status st = EnsureAllocation();
  if (st.failed()) return st;
  directory_.MarkChanged(e);
  publisher_.NoteDataWritten();
  return S_OK;
}

// ---- publication -----------------------------------------------------------------------------------

Status File::Commit(bool durable) {
  if (stopped_.failed()) return stopped_;
  if (!dirty()) return S_OK;
  if (!writable_) return STG_E_ACCESSDENIED;
  Status st = EnsureAllocation();
  if (st.failed()) return st;
  st = publisher_.Publish(durable, majorVersion_);
  // A failed write or flush stops the file at its last published state: no later commit (nor
  // the one at the last release) may publish what the failure may have lost.
  if (sectors_.fault().failed()) StopChanges(sectors_.fault());
  if (publisher_.stale())
    StopChanges(Status(STG_E_INSUFFICIENTMEMORY, "out of memory after a publication; the published state stays in force"));
  if (st.ok() && tv::seams::storageChecks().onPublished) CheckPublished();
  return st;
}

// The test programs' check of each published file: the whole file as it is now.
void File::CheckPublished() {
  Backing& device = sectors_.device();
  std::uint64_t size = 0;
  if (FAILED(device.GetSize(&size))) return;
  std::vector<std::uint8_t> image((std::size_t)size);
  std::size_t got = 0;
  if (size && FAILED(device.ReadAt(0, image.data(), image.size(), &got))) return;
  image.resize(got);
  tv::seams::storageChecks().onPublished(image.data(), image.size());
}

}  // namespace tv::cfb
