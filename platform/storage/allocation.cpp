// The FAT, the DIFAT, the allocator and copy-on-write chain I/O (see allocation.h).
#include "allocation.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tv::cfb {
namespace {
// Rounds up, so 513 bytes in 512-byte sectors give 2 and 0 bytes give 0; b must not be zero, and a
// + b - 1 must fit in 64 bits.
std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
constexpr std::size_t kLinearRepeatCheck = 32;  // chains up to this long are checked for repeats without a map
}  // namespace

using format::kEndOfChain;
using format::kFreeSector;

void AllocationTable::Reset(unsigned sectorSize, std::uint32_t sectorsInFile) {
  sectorSize_ = sectorSize;
  entriesPerSector_ = sectorSize / 4;
  // The shift stands in for the division in Next, which holds only while the entry count is a
  // power of two: 512-byte sectors give 128 entries and a shift of 7.
  entryShift_ = (unsigned)std::countr_zero(entriesPerSector_);
  sectorsKnown_ = sectorsInFile;
  difatEnded_ = true;  // nothing to read until LoadLocations
}

void AllocationTable::LoadLocations(const format::Header& h) {
  // The header's own entries now; those in DIFAT sectors as a FAT sector they list is first
  // needed (Locate), so an open never reads the DIFAT of a large file whose tables it does not
  // reach.
  const std::uint32_t count = h.fatSectorCount.get();
  // An entry that no DIFAT sector fills in stays kUnassigned. That value fails LoadPage's range
  // check, so such a FAT sector is reported as unreadable instead of being read from a wrong
  // place.
  fatSectors_.assign(count, kUnassigned);
  located_ = std::min<std::uint32_t>(count, format::kHeaderDifatEntries);
  for (std::uint32_t i = 0; i < located_; ++i) fatSectors_[i] = h.difat[i].get();
  difatNext_ = h.firstDifatSector.get();
  difatCount_ = h.difatSectorCount.get();
  difatEnded_ = false;
  pages_.resize(fatSectors_.size());
  pageState_.assign(fatSectors_.size(), kNotLoaded);
}

// Reads DIFAT sectors until the location of FAT sector p is known or the DIFAT ends. A short
// DIFAT leaves the FAT sectors it misses unreadable and the map untrusted.
void AllocationTable::Locate(std::uint32_t p) {
  // Holds the largest sector this code can take; a sector size above 4096 bytes would overrun it.
  std::uint8_t buf[4096];
  const std::size_t count = fatSectors_.size();
  while (located_ <= p && located_ < count && !difatEnded_) {
    const std::uint32_t s = difatNext_;
    Status why;
    // The three checks come before the read, so neither a chain longer than the header's count,
    // nor a number outside the file, nor a repeated sector is followed.
    if (difatSectors_.size() >= difatCount_) {
      why = Status(STG_E_DOCFILECORRUPT, "the DIFAT lists fewer FAT sectors than the header counts");
    } else if (s >= sectors_.sectorsInFile()) {
      why = Status(STG_E_DOCFILECORRUPT, "the DIFAT chain runs past the end of the file", kNoNumber, s);
    } else if (std::find(difatSectors_.begin(), difatSectors_.end(), s) != difatSectors_.end()) {
      why = Status(STG_E_DOCFILECORRUPT, "the DIFAT chain loops", kNoNumber, s, sectors_.OffsetOf(s));
    } else {
      why = sectors_.ReadSector(s, buf);
    }
    if (why.failed()) {
      // Ending the DIFAT here keeps later look-ups from trying the same broken link again;
      // LoadPage then finds the missing locations still unassigned.
      difatEnded_ = true;
      Distrust(why.As(STG_E_DOCFILECORRUPT));
      break;
    }
    difatSectors_.push_back(s);
    // The last entry of a DIFAT sector is the link to the next one, so a 512-byte sector yields
    // 127 locations. With 300 FAT sectors, the header gives 109, the first DIFAT sector brings
    // located_ to 236, and the second supplies the remaining 64.
    const std::size_t at = located_, take = std::min<std::size_t>(entriesPerSector_ - 1, count - at);
    std::uint32_t* dst = fatSectors_.data() + at;
    for (std::size_t j = 0; j < take; ++j) dst[j] = tv::bytes::Load32(&buf[j * 4]);
    located_ = (std::uint32_t)(at + take);
    difatNext_ = tv::bytes::Load32(&buf[(entriesPerSector_ - 1) * 4]);
  }
}

// ---- the FAT ---------------------------------------------------------------------------------------

Status AllocationTable::LoadPage(std::uint32_t p) {
  if (p >= fatSectors_.size()) return Status(STG_E_DOCFILECORRUPT, "a sector number lies past every FAT sector");
  if (pageState_[p] == kLoaded) return S_OK;
  if (p >= located_) Locate(p);
  std::uint32_t loc = fatSectors_[p];
  // The unreadable state is kept, so later calls fail at once. A failed device read further down
  // leaves the state as it was, and the next call tries the read again.
  if (pageState_[p] == kUnreadable || loc >= sectors_.sectorsInFile()) {
    pageState_[p] = kUnreadable;
    return Status(STG_E_DOCFILECORRUPT, "a FAT sector lies past the end of the file", kNoNumber, loc);
  }
  // The sector's bytes where the device keeps them, else read; every entry of the page is
  // filled from them (a page made here is not cleared first).
  std::uint8_t buf[4096];
  const std::uint8_t* bytes = sectors_.Resident(loc, 0, sectors_.sectorSize());
  if (!bytes) {
    Status st = sectors_.ReadSector(loc, buf);
    if (st.failed()) return st;
    bytes = buf;
  }
  if (!pages_[p]) pages_[p].reset(new std::uint32_t[entriesPerSector_]);
  std::uint32_t* page = pages_[p].get();
  // FAT values are little-endian on disk, so a little-endian machine can copy the sector as it is
  // and others convert each entry.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(page, bytes, (std::size_t)entriesPerSector_ * 4);
  } else {
    for (unsigned i = 0; i < entriesPerSector_; ++i) page[i] = tv::bytes::Load32(&bytes[i * 4]);
  }
  // Set only once the whole page is filled, because Next and LoadedPage hand out values on the
  // strength of this state.
  pageState_[p] = kLoaded;
  return S_OK;
}

// On a FAT sector not yet read, this would give free marks in place of the values on disk;
// BeginMarking therefore loads every FAT sector before changes start. WriteTables also comes
// through here, so a page that was appended but never set goes out as all free.
std::uint32_t* AllocationTable::Page(std::uint32_t p) {
  if (!pages_[p]) {
    pages_[p].reset(new std::uint32_t[entriesPerSector_]);
    std::fill(pages_[p].get(), pages_[p].get() + entriesPerSector_, kFreeSector);
  }
  return pages_[p].get();
}

Status AllocationTable::NextFromDisk(std::uint32_t s, std::uint32_t* next) {
  Status st = LoadPage(s / entriesPerSector_);
  if (st.failed()) return st;
  *next = pages_[s / entriesPerSector_][s % entriesPerSector_];
  return S_OK;
}

void AllocationTable::AppendPage() {
  // Room first, so that the three tables never differ in length (running out of memory throws
  // before any of them grows).
  const std::size_t room = std::max<std::size_t>(fatSectors_.size() + 1, 2 * fatSectors_.size());
  if (fatSectors_.capacity() <= fatSectors_.size()) fatSectors_.reserve(room);
  if (pageState_.capacity() <= fatSectors_.size()) pageState_.reserve(room);
  if (pages_.capacity() <= fatSectors_.size()) pages_.reserve(room);
  // The new page has no sector of its own yet. Being in the dirty set is what makes LayOut
  // allocate one, and it counts as loaded since there is nothing on disk to read for it.
  fatSectors_.push_back(kUnassigned);
  pageState_.push_back(kLoaded);
  pages_.emplace_back();
  dirtyFatPages_.insert((std::uint32_t)fatSectors_.size() - 1);
  if (fatSectors_.size() > format::kHeaderDifatEntries) difatDirty_ = true;
}

// Changes the FAT in memory only, growing it until it covers s. With 128 entries per page, s = 300
// lands in page 2 at index 44; the page is then dirty and LayOut moves it if its present sector is
// published.
void AllocationTable::Set(std::uint32_t s, std::uint32_t v) {
  std::uint32_t p = s / entriesPerSector_;
  while (p >= fatSectors_.size()) AppendPage();
  Page(p)[s % entriesPerSector_] = v;
  dirtyFatPages_.insert(p);
}

// ---- chains ----------------------------------------------------------------------------------------

void AllocationTable::StartChain(std::uint32_t start, std::uint64_t units, bool mini, Chain* c) const {
  c->Clear();
  c->mini = mini;
  c->unwalked = units;
  c->nextUnit = start;
}

Status AllocationTable::Extend(Chain& c, std::uint64_t units, const std::vector<std::uint32_t>* miniFat,
                               std::uint64_t limit) {
  // A complete chain succeeds even when it is shorter than `units`, so callers that index by unit
  // must check the length themselves, as ReadChain does.
  if (c.complete() || c.sectors.size() >= units) return S_OK;
  const char* what = c.mini ? "a mini-FAT chain" : "a FAT chain";
  // Tested before the reserve below, so a size that asks for more units than exist cannot cause a
  // huge allocation.
  if (c.sectors.size() + c.unwalked > limit)
    return Status(STG_E_DOCFILECORRUPT, c.mini ? "a stream is longer than the mini stream" : "a stream is longer than the file");
  if (units >= c.sectors.size() + c.unwalked) c.sectors.reserve((std::size_t)(c.sectors.size() + c.unwalked));  // the whole chain
  // While every unit lies above the one before, a higher one cannot be a repeat: the short
  // chains' search for one is made only from the first that does not.
  bool rising = true;
  // A chain may be resumed after an earlier partial walk, so whether it has been rising is worked
  // out again from the units already known.
  if (c.sectors.size() < kLinearRepeatCheck)
    for (std::size_t i = 1; i < c.sectors.size() && rising; ++i) rising = c.sectors[i] > c.sectors[i - 1];
  while (c.unwalked > 0 && c.sectors.size() < units) {
    std::uint32_t s = c.nextUnit;
    // This also catches a chain that ends too early: the end mark is a number above the regular
    // sectors, and it arrives here while units are still owed.
    if (s >= limit)
      return Status(STG_E_DOCFILECORRUPT, c.mini ? "a mini-FAT chain leaves the mini stream" : "a FAT chain runs past the last sector",
                    kNoNumber, s);
    // A unit met twice is a loop.
    if (c.sectors.size() < kLinearRepeatCheck) {
      // After 5, 6, 9, the unit 7 breaks the rise and the list is searched from then on, for
      // higher units too, since 9 could now come back.
      if (!(rising && (c.sectors.empty() || s > c.sectors.back()))) {
        rising = false;
        if (std::find(c.sectors.begin(), c.sectors.end(), s) != c.sectors.end())
          return Status(STG_E_DOCFILECORRUPT, c.mini ? "a mini-FAT chain loops" : "a FAT chain loops", kNoNumber, s);
      }
    } else {
      // On reaching 32 units the set first takes in those already listed, otherwise a link back to
      // one of them would go unnoticed. It stays with the chain between calls until the walk is
      // complete.
      if (c.seen.empty())
        for (std::uint32_t k : c.sectors) c.seen.TestAndSet(k);
      if (c.seen.TestAndSet(s)) return Status(STG_E_DOCFILECORRUPT, c.mini ? "a mini-FAT chain loops" : "a FAT chain loops", kNoNumber, s);
    }
    c.sectors.push_back(s);
    --c.unwalked;
    if (c.unwalked == 0) break;  // the link of the last unit is not needed
    if (c.mini) {
      if (!miniFat || s >= miniFat->size()) return Status(STG_E_DOCFILECORRUPT, "a mini sector lies past the mini FAT", kNoNumber, s);
      c.nextUnit = (*miniFat)[s];
    } else {
      Status st = Next(s, &c.nextUnit);
      if (st.failed()) return st.As(STG_E_DOCFILECORRUPT);
    }
  }
  (void)what;
  if (c.complete()) c.seen.clear();
  return S_OK;
}

// Serves regular chains only, as it passes no mini FAT. With 512-byte sectors, 2000 bytes from
// offset 1000 take 24 bytes from unit 1, then units 2 to 4 whole (in one read if they are
// neighbours in the file), then 440 bytes from unit 5. On failure, part of the output may already
// be filled.
Status AllocationTable::ReadChain(Chain& c, std::uint64_t off, void* out, std::size_t n) {
  if (n == 0) return S_OK;
  Status st = Extend(c, CeilDiv(off + n, sectorSize_), nullptr, sectorsKnown_);
  if (st.failed()) return st;
  std::uint8_t* dst = (std::uint8_t*)out;
  const std::size_t perWindow = SectorCache::kWindowBytes / sectorSize_;
  while (n > 0) {
    std::uint64_t k = off / sectorSize_;
    if (k >= c.sectors.size()) return Status(STG_E_DOCFILECORRUPT, "a read runs past the end of its chain");
    unsigned in = (unsigned)(off % sectorSize_);
    std::uint32_t s = c.sectors[k];
    if (in == 0 && n >= sectorSize_ && !sectors_.IsPending(s)) {
      // A run of whole sectors that follow each other in the file: one read.
      std::size_t run = 1;
      // The first test keeps the run within the bytes asked for, so dst is not overrun. A pending
      // sector ends the run and is fetched through ReadPart instead.
      while ((run + 1) * sectorSize_ <= n && k + run < c.sectors.size() && c.sectors[k + run] == s + run &&
             !sectors_.IsPending(s + (std::uint32_t)run) && run < 1024)
        ++run;
      st = sectors_.ReadRun(s, run, dst);
      if (st.failed()) return st;
      dst += run * sectorSize_;
      off += run * sectorSize_;
      n -= run * sectorSize_;
      continue;
    }
    // Part of one sector, through the read window: tell it how many sectors from here on are
    // neighbours both in the chain and in the file (walking ahead as far as a window reaches).
    // A sector the window already holds needs neither.
    std::size_t take = std::min<std::size_t>(n, sectorSize_ - in);
    std::size_t run = 1;
    if (!sectors_.InWindow(s)) {
      (void)Extend(c, std::min<std::uint64_t>(k + perWindow, c.sectors.size() + c.unwalked), nullptr, sectorsKnown_);
      while (run < perWindow && k + run < c.sectors.size() && c.sectors[k + run] == s + run) ++run;
    }
    st = sectors_.ReadPart(s, in, dst, take, run);
    if (st.failed()) return st;
    dst += take;
    off += take;
    n -= take;
  }
  return S_OK;
}

// Works from the sectors already followed, so the chain must be complete beforehand; otherwise the
// new links would cut off the part not yet walked. If growth fails midway, the sectors added so
// far stay in the chain.
Status AllocationTable::ResizeChain(Chain& c, std::uint64_t count) {
  if (count < c.sectors.size()) {
    for (std::size_t k = (std::size_t)count; k < c.sectors.size(); ++k) Free(c.sectors[k]);
    c.sectors.resize((std::size_t)count);
    // The new last sector still points at one just freed, so its link has to be closed. A chain
    // cut to nothing has no link to close, and its start is left to the caller.
    if (!c.sectors.empty()) Set(c.sectors.back(), kEndOfChain);
    return S_OK;
  }
  std::vector<std::uint8_t> zero(sectorSize_, 0);
  while (c.sectors.size() < count) {
    if (sectorsKnown_ >= format::kMaxRegularSector) return Status(STG_E_MEDIUMFULL, "the file has no sector numbers left");
    std::uint32_t s = Allocate();
    if (!c.sectors.empty()) Set(c.sectors.back(), s);
    Set(s, kEndOfChain);
    c.sectors.push_back(s);
    // New sectors are filled with zeros, so a gap between the old end and a later write reads as
    // zeros and a partial write has defined bytes to merge with.
    Status st = sectors_.Put(s, zero.data());
    if (st.failed()) return st;
  }
  return S_OK;
}

// Copy-on-write: a sector of the published state is never written; its new content goes to a
// fresh sector that takes its place in the chain.
Status AllocationTable::WriteChain(Chain& c, std::uint64_t off, const void* in, std::size_t n) {
  if (n == 0) return S_OK;
  // Taking the larger of the two lengths keeps a write in the middle of a chain from shortening
  // it.
  Status st = ResizeChain(c, std::max<std::uint64_t>(c.sectors.size(), CeilDiv(off + n, sectorSize_)));
  if (st.failed()) return st;
  const std::uint8_t* src = (const std::uint8_t*)in;
  std::vector<std::uint8_t> tmp(sectorSize_);
  while (n > 0) {
    std::size_t k = (std::size_t)(off / sectorSize_);
    unsigned at = (unsigned)(off % sectorSize_);
    std::size_t take = std::min<std::size_t>(n, sectorSize_ - at);
    std::uint32_t s = c.sectors[k];
    // A partial write must keep the sector's other bytes, so they are read first; a whole sector
    // is overwritten and needs no read.
    if (take < sectorSize_) {
      st = sectors_.ReadSector(s, tmp.data());
      if (st.failed()) return st;
    }
    std::memcpy(tmp.data() + at, src, take);
    // In the chain 7, 8, 9 with 8 published and 20 fresh, 7 is linked to 20, 20 to 9, and 8 is
    // freed. When the first sector moves there is no link to update, so the caller must take the
    // new start from c.sectors[0].
    if (IsPublished(s)) {
      std::uint32_t fresh = Allocate();
      if (k > 0) Set(c.sectors[k - 1], fresh);
      Set(fresh, k + 1 < c.sectors.size() ? c.sectors[k + 1] : kEndOfChain);
      Free(s);
      c.sectors[k] = fresh;
      s = fresh;
    }
    st = sectors_.Put(s, tmp.data());
    if (st.failed()) return st;
    src += take;
    off += take;
    n -= take;
  }
  return S_OK;
}

// ---- the allocator ---------------------------------------------------------------------------------

Status AllocationTable::BeginMarking() {
  if (trust_.failed()) return trust_;
  if (!fatSectors_.empty()) Locate((std::uint32_t)fatSectors_.size() - 1);  // the whole DIFAT
  if (trust_.failed()) return trust_;
  difatEnded_ = true;  // every location is known; the tables change in memory from here on
  // Allocation and Set work on pages in memory, so each one must hold its disk values before the
  // first change.
  for (std::uint32_t p = 0; p < fatSectors_.size(); ++p) {
    Status st = LoadPage(p);
    if (st.failed()) {
      Distrust(st.As(STG_E_DOCFILECORRUPT));
      return trust_;
    }
  }
  // The tables' own sectors are marked here; the caller marks the other chains next and then calls
  // FinishMarking.
  published_.assign(sectorsKnown_, false);
  Chain tables;
  tables.sectors = fatSectors_;
  Status st = MarkPublished(tables);
  if (st.failed()) return st;
  tables.sectors = difatSectors_;
  return MarkPublished(tables);
}

// Marks only the sectors already followed, so a chain must be walked to its end first. A sector
// claimed by two chains makes the map untrusted, because freeing it through one would release it
// under the other.
Status AllocationTable::MarkPublished(const Chain& c) {
  for (std::uint32_t s : c.sectors) {
    if (s >= published_.size()) {
      Distrust(Status(STG_E_DOCFILECORRUPT, "a sector in use lies past the end of the file", kNoNumber, s));
      return trust_;
    }
    if (published_[s]) {
      Distrust(Status(STG_E_DOCFILECORRUPT, "a sector belongs to two chains", kNoNumber, s, sectors_.OffsetOf(s)));
      return trust_;
    }
    published_[s] = true;
  }
  return S_OK;
}

void AllocationTable::FinishMarking() {
  working_ = published_;
  searchFrom_ = 0;
  ready_ = true;
}

// The sector returned has no FAT value yet, so the caller must Set its link or mark. When no gap
// is left, the known range grows by one sector.
std::uint32_t AllocationTable::Allocate() {
  while (searchFrom_ < sectorsKnown_ && (published_[searchFrom_] || working_[searchFrom_])) ++searchFrom_;
  if (searchFrom_ == sectorsKnown_) {
    ++sectorsKnown_;
    published_.push_back(false);
    working_.push_back(false);
  }
  std::uint32_t s = searchFrom_++;
  working_[s] = true;
  return s;
}

void AllocationTable::Free(std::uint32_t s) {
  working_[s] = false;
  Set(s, kFreeSector);
  sectors_.Discard(s);
  // Only a sector that can be handed out again lowers the search start: with searchFrom_ at 40,
  // freeing an unpublished 12 moves it to 12, while a published 12 would just be skipped by
  // Allocate.
  if (!published_[s] && s < searchFrom_) searchFrom_ = s;
}

std::uint32_t AllocationTable::UsedEnd() const {
  std::uint32_t hi = sectorsKnown_;
  while (hi > 0 && !working_[hi - 1]) --hi;
  return hi;
}

// ---- publication steps -----------------------------------------------------------------------------

Status AllocationTable::LayOut() {
  const std::uint32_t per = entriesPerSector_;
  // Placing the tables takes sectors, which changes the FAT and can make it need more pages, so
  // the steps repeat until a round changes nothing.
  for (int round = 0; round < 1000; ++round) {
    bool changed = false;
    std::size_t need = std::max<std::size_t>(1, CeilDiv(UsedEnd(), per));
    if (fatSectors_.size() < need) {
      // Setting the last entry of the last page needed makes Set append the missing pages. With
      // 128 entries per page and UsedEnd at 129, two pages are needed and entry 255 is set.
      Set((std::uint32_t)(need * per - 1), kFreeSector);
      changed = true;
    }
    while (fatSectors_.size() > need) {
      std::uint32_t p = (std::uint32_t)fatSectors_.size() - 1;
      std::uint32_t loc = fatSectors_[p];
      fatSectors_.pop_back();
      pageState_.pop_back();
      pages_.pop_back();
      dirtyFatPages_.erase(p);
      if (p >= format::kHeaderDifatEntries) difatDirty_ = true;
      // A sector in use lies below UsedEnd, so its entry is on a page that is kept, and the Set
      // inside Free does not bring the dropped page back.
      if (loc != kUnassigned && loc < sectorsKnown_ && working_[loc]) Free(loc);
      changed = true;
    }
    // Walks a copy because Free and Set add to the dirty set; pages dirtied on the way are handled
    // in the next round.
    for (std::uint32_t p : std::vector<std::uint32_t>(dirtyFatPages_.begin(), dirtyFatPages_.end())) {
      if (p >= fatSectors_.size()) continue;
      std::uint32_t loc = fatSectors_[p];
      // A page already at an unpublished place can be written there, so it does not move again in
      // later rounds, which lets the layout settle.
      if (loc != kUnassigned && !published_[loc]) continue;
      if (loc != kUnassigned) Free(loc);
      std::uint32_t s = Allocate();
      Set(s, format::kFatSectorMark);
      fatSectors_[p] = s;
      if (p >= format::kHeaderDifatEntries) difatDirty_ = true;
      changed = true;
    }
    // For 300 FAT sectors of 128 entries, the 191 beyond the header's 109 need two DIFAT sectors
    // of 127 locations each.
    std::size_t difatNeed = fatSectors_.size() > format::kHeaderDifatEntries
                                ? (std::size_t)CeilDiv(fatSectors_.size() - format::kHeaderDifatEntries, per - 1)
                                : 0;
    if (difatNeed != difatSectors_.size()) difatDirty_ = true;
    if (difatDirty_) {
      for (auto& s : difatSectors_)
        if (published_[s]) {
          Free(s);
          s = Allocate();
          Set(s, format::kDifatSectorMark);
          changed = true;
        }
      while (difatSectors_.size() > difatNeed) {
        Free(difatSectors_.back());
        difatSectors_.pop_back();
        changed = true;
      }
      while (difatSectors_.size() < difatNeed) {
        std::uint32_t s = Allocate();
        Set(s, format::kDifatSectorMark);
        difatSectors_.push_back(s);
        changed = true;
      }
    }
    if (!changed) return S_OK;
  }
  return Status(STG_E_DOCFILECORRUPT, "the FAT could not be laid out");
}

// Must follow a successful LayOut, which gives each dirty page an unpublished sector to be written
// to.
Status AllocationTable::WriteTables() {
  const std::uint32_t per = entriesPerSector_;
  std::vector<std::uint8_t> buf(sectorSize_);
  for (std::uint32_t p : dirtyFatPages_) {
    const std::uint32_t* page = Page(p);
    for (unsigned i = 0; i < per; ++i) tv::bytes::Store32(&buf[i * 4], page[i]);
    Status st = sectors_.Put(fatSectors_[p], buf.data());
    if (st.failed()) return st;
  }
  if (difatDirty_) {
    for (std::size_t i = 0; i < difatSectors_.size(); ++i) {
      for (unsigned j = 0; j + 1 < per; ++j) {
        // DIFAT sector i = 1 starts at FAT sector 109 + 127 = 236. Places past the last FAT sector
        // are filled with the free mark.
        std::size_t p = format::kHeaderDifatEntries + i * (per - 1) + j;
        tv::bytes::Store32(&buf[j * 4], p < fatSectors_.size() ? fatSectors_[p] : kFreeSector);
      }
      tv::bytes::Store32(&buf[(per - 1) * 4], i + 1 < difatSectors_.size() ? difatSectors_[i + 1] : kEndOfChain);
      Status st = sectors_.Put(difatSectors_[i], buf.data());
      if (st.failed()) return st;
    }
  }
  return S_OK;
}

void AllocationTable::AdoptWorkingState(std::uint32_t sectorsInFile) {
  published_ = working_;
  dirtyFatPages_.clear();
  difatDirty_ = false;
  // Sectors that only the old published state held are free from now on and may lie anywhere, so
  // the search starts again from the beginning.
  searchFrom_ = 0;
  // UsedEnd still scans with the old length, so it has to run before the two sets are resized.
  sectorsKnown_ = std::max(UsedEnd(), sectorsInFile);
  published_.resize(sectorsKnown_, false);
  working_.resize(sectorsKnown_, false);
}

// Marking is enough to move them: LayOut gives a dirty table a fresh sector when its present one
// is published.
void AllocationTable::MoveTablesFrom(const std::set<std::uint32_t>& moving) {
  for (std::uint32_t p = 0; p < fatSectors_.size(); ++p)
    if (moving.count(fatSectors_[p])) dirtyFatPages_.insert(p);
  for (std::uint32_t s : difatSectors_)
    if (moving.count(s)) difatDirty_ = true;
}

}  // namespace tv::cfb
