// The allocation tables of a compound file: the FAT (one 32-bit "next sector" value per sector,
// in FAT sectors loaded on demand), the DIFAT (where the FAT sectors are: 109 in the header, the
// rest in a chain of DIFAT sectors), and the allocator that hands out fresh sectors. Chains of
// regular sectors are read and written here, copy-on-write.
//
// Two sets of sectors drive the allocator (see the protocol in cfb.h):
//   published  every sector that the header on disk reaches; never written until the next
//              publication, and never handed out;
//   working    every sector that the objects' present state uses.
// Allocate() hands out a sector in neither set; Free() takes one out of the working set (a
// published one stays untouchable until AdoptWorkingState() at the publication).
#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "format.h"
#include "sector_cache.h"
#include "status.h"

namespace tv::cfb {

// The units met so far on one walk of a chain, to tell a loop (a unit met twice). The bits live
// in pages made when a unit in their range is first met, so what a walk costs follows the
// chain's length and where it lies, never the size of the file: a small stream in a file with a
// 100 MiB attachment does not clear a bit for every sector of the file.
class UnitSet {
 public:
  // Notes `unit`; true when it was noted before.
  bool TestAndSet(std::uint32_t unit) {
    const std::size_t page = unit >> kPageBits;
    if (page >= pages_.size()) pages_.resize(page + 1);
    if (!pages_[page]) pages_[page] = std::make_unique<std::uint64_t[]>(kWordsPerPage);
    std::uint64_t& word = pages_[page][(unit & kPageMask) >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (unit & 63);
    const bool met = (word & bit) != 0;
    word |= bit;
    return met;
  }
  bool empty() const { return pages_.empty(); }
  void clear() { pages_.clear(); }

 private:
  static constexpr unsigned kPageBits = 15;  // 32,768 units, 4 KiB of bits a page
  static constexpr std::uint32_t kPageMask = (1u << kPageBits) - 1;
  static constexpr std::size_t kWordsPerPage = (std::size_t{1} << kPageBits) / 64;
  std::vector<std::unique_ptr<std::uint64_t[]>> pages_;
};

// The same for one walk made at once (the directory, the mini FAT, the mini stream): the first
// units are kept in a short list, so a short chain allocates no page; the pages take over when
// it fills.
class WalkSet {
 public:
  bool TestAndSet(std::uint32_t unit) {
    if (few_ <= kFew) {
      for (std::uint32_t i = 0; i < few_; ++i)
        if (first_[i] == unit) return true;
      if (few_ < kFew) {
        first_[few_++] = unit;
        return false;
      }
      for (std::uint32_t i = 0; i < kFew; ++i) (void)pages_.TestAndSet(first_[i]);
      few_ = kFew + 1;  // the pages hold them from here on
    }
    return pages_.TestAndSet(unit);
  }

 private:
  static constexpr std::uint32_t kFew = 16;
  std::uint32_t first_[kFew];
  std::uint32_t few_ = 0;
  UnitSet pages_;
};

// A chain of sectors (regular or mini) as far as it has been followed. A chain opened for
// reading is followed lazily: `sectors` holds its first units, `unwalked` how many the size
// still asks for, `nextUnit` the unit that follows the last one known.
struct Chain {
  std::vector<std::uint32_t> sectors;
  bool mini = false;  // units are 64-byte mini sectors chained in the mini FAT
  std::uint64_t unwalked = 0;
  std::uint32_t nextUnit = format::kEndOfChain;
  UnitSet seen;  // units met so far, for long chains (a repeat is a loop)
  bool complete() const { return unwalked == 0; }
  void Clear() {
    sectors.clear();
    unwalked = 0;
    nextUnit = format::kEndOfChain;
    seen.clear();
  }
};

// The chains of the streams opened so far, by entry number (a flat table: looking one up is an
// index, loading one allocates only its sector list).
class StreamChains {
 public:
  std::size_t size() const { return slots_.size(); }
  bool count(std::uint32_t e) const { return e < slots_.size() && slots_[e].loaded; }
  // The chain of entry e, made (empty) when it was not loaded.
  Chain& operator[](std::uint32_t e) {
    if (e >= slots_.size()) slots_.resize((std::size_t)e + 1);
    slots_[e].loaded = true;
    return slots_[e].chain;
  }
  void erase(std::uint32_t e) {
    if (e < slots_.size()) slots_[e] = Slot{};
  }
  void reserve(std::size_t n) {
    if (n > slots_.size()) slots_.resize(n);
  }

 private:
  struct Slot {
    bool loaded = false;
    Chain chain;
  };
  std::vector<Slot> slots_;
};

class AllocationTable {
 public:
  explicit AllocationTable(SectorCache& sectors) : sectors_(sectors) {}
  SectorCache& sectors() { return sectors_; }

  // ---- loading
  // Sets the geometry for sectors of `sectorSize` bytes in a file of `sectorsInFile` sectors.
  void Reset(unsigned sectorSize, std::uint32_t sectorsInFile);
  // Takes the FAT sector locations the header lists; those in the DIFAT chain are read when a
  // FAT sector they list is first needed. A short DIFAT leaves the FAT sectors it misses
  // unreadable and the map untrusted.
  void LoadLocations(const format::Header& h);

  // ---- the FAT
  // The sector after s in its chain (a FAT sector already read answers at once).
  Status Next(std::uint32_t s, std::uint32_t* next) {
    const std::uint32_t p = s >> entryShift_;  // entries per sector: a power of two
    if (p < pageState_.size() && pageState_[p] == kLoaded && pages_[p]) {
      *next = pages_[p][s & (entriesPerSector_ - 1)];
      return S_OK;
    }
    return NextFromDisk(s, next);
  }
  // The values of FAT sector `page` when it is read (null otherwise). They stay in place while
  // the table is only read: a walk keeps the page it is in and asks Next only on leaving it.
  const std::uint32_t* LoadedPage(std::uint32_t page) const {
    return page < pageState_.size() && pageState_[page] == kLoaded ? pages_[page].get() : nullptr;
  }
  unsigned entryShift() const { return entryShift_; }  // log2 of the values a FAT sector holds
  void Set(std::uint32_t s, std::uint32_t value);
  std::uint32_t sectorsKnown() const { return sectorsKnown_; }
  std::uint32_t entriesPerSector() const { return entriesPerSector_; }
  std::size_t fatSectorCount() const { return fatSectors_.size(); }
  const std::vector<std::uint32_t>& fatSectors() const { return fatSectors_; }
  const std::vector<std::uint32_t>& difatSectors() const { return difatSectors_; }
  bool HasChanges() const { return !dirtyFatPages_.empty() || difatDirty_; }

  // ---- chains
  // Follows a regular or mini chain for `units` units from `start` lazily: nothing is read yet.
  void StartChain(std::uint32_t start, std::uint64_t units, bool mini, Chain* c) const;
  // Follows chain c until it knows at least `units` units (all of them for ~0). `miniFat`
  // answers mini chains' links; `limit` is the number of units that exist.
  Status Extend(Chain& c, std::uint64_t units, const std::vector<std::uint32_t>* miniFat, std::uint64_t limit);
  Status ReadChain(Chain& c, std::uint64_t off, void* buf, std::size_t n);
  Status WriteChain(Chain& c, std::uint64_t off, const void* buf, std::size_t n);  // copy-on-write
  Status ResizeChain(Chain& c, std::uint64_t sectorCount);

  // ---- the allocator
  // Builds the published set before the first change from the chains that the header
  // reaches (the caller marks them through MarkPublished); fails on a damaged map.
  Status BeginMarking();
  Status MarkPublished(const Chain& c);  // a sector reached twice is a cross-link
  void FinishMarking();
  bool ready() const { return ready_; }
  // Once the map cannot be trusted, no change is made to the file.
  void Distrust(const Status& why) {
    if (trust_.ok()) trust_ = why.failed() ? why : Status(STG_E_DOCFILECORRUPT);
  }
  const Status& trust() const { return trust_; }
  void MarkReady() { ready_ = true; }  // a new file: nothing is published yet
  std::uint32_t Allocate();
  void Free(std::uint32_t s);
  bool IsPublished(std::uint32_t s) const { return s < published_.size() && published_[s]; }
  bool IsUsed(std::uint32_t s) const { return s < working_.size() && working_[s]; }
  // One past the highest sector the working state uses.
  std::uint32_t UsedEnd() const;

  // ---- publication steps (publisher.cpp drives them)
  // Gives every changed FAT sector a fresh location and the DIFAT the sectors it needs,
  // repeating until the FAT describes its own sectors.
  Status LayOut();
  Status WriteTables();  // the changed FAT and DIFAT sectors, into the sector cache
  // The publication went through: the working set becomes the published one.
  void AdoptWorkingState(std::uint32_t sectorsInFile);
  // Makes the FAT/DIFAT sectors in `moving` move at the next publication.
  void MoveTablesFrom(const std::set<std::uint32_t>& moving);

 private:
  Status LoadPage(std::uint32_t page);
  Status NextFromDisk(std::uint32_t s, std::uint32_t* next);
  void Locate(std::uint32_t page);
  void AppendPage();

  enum PageState : std::uint8_t { kNotLoaded, kLoaded, kUnreadable };
  static constexpr std::uint32_t kUnassigned = format::kFreeSector;  // FAT sector without a place yet

  SectorCache& sectors_;
  unsigned sectorSize_ = 512;
  std::uint32_t entriesPerSector_ = 128;
  unsigned entryShift_ = 7;  // log2 of entriesPerSector_
  std::uint32_t sectorsKnown_ = 0;  // sectors the allocator knows (>= the sectors in the file)
  std::vector<std::uint32_t> fatSectors_;   // the location of each FAT sector ("page")
  // The FAT values, one block per FAT sector, made when the sector is first read or changed (an
  // open of a large file allocates nothing for the FAT sectors no look-up reaches).
  std::vector<std::unique_ptr<std::uint32_t[]>> pages_;
  std::uint32_t* Page(std::uint32_t p);  // made (all free) when missing
  std::vector<PageState> pageState_;
  std::set<std::uint32_t> dirtyFatPages_;
  std::vector<std::uint32_t> difatSectors_;
  bool difatDirty_ = false;
  // The DIFAT as far as it has been read: FAT sectors [0, located_) have their location.
  std::uint32_t located_ = 0;
  std::uint32_t difatNext_ = format::kEndOfChain;
  std::uint32_t difatCount_ = 0;
  bool difatEnded_ = false;
  // allocator
  bool ready_ = false;
  Status trust_;
  std::vector<bool> published_, working_;
  std::uint32_t searchFrom_ = 0;  // no free sector below it
};

// One walk of a FAT chain made at once, to its end (the directory, the mini stream). Repeats
// tells a loop: while every sector lies above the one before, none can be a repeat, and the set
// of those met is made only at the first that does not. Next reads a sector's link from the FAT
// sector the walk is in, held in place (a chain's sectors mostly share one), and asks the table
// only on entering another.
class FatWalk {
 public:
  explicit FatWalk(AllocationTable& fat)
      : fat_(fat), shift_(fat.entryShift()), mask_((1u << fat.entryShift()) - 1) {}
  // Whether s is among `met`, the sectors walked so far in their order.
  bool Repeats(std::uint32_t s, const std::vector<std::uint32_t>& met) {
    if (rising_ && (met.empty() || s > met.back())) return false;
    if (rising_) {
      rising_ = false;
      for (std::uint32_t k : met) (void)seen_.TestAndSet(k);
    }
    return seen_.TestAndSet(s);
  }
  // The sector after s.
  Status Next(std::uint32_t s, std::uint32_t* next) {
    if ((s >> shift_) == pageNo_) {
      *next = page_[s & mask_];
      return S_OK;
    }
    Status st = fat_.Next(s, next);
    if (st.failed()) return st;
    pageNo_ = s >> shift_;
    page_ = fat_.LoadedPage(pageNo_);
    if (!page_) pageNo_ = ~0u;
    return S_OK;
  }

 private:
  AllocationTable& fat_;
  const unsigned shift_;
  const std::uint32_t mask_;
  std::uint32_t pageNo_ = ~0u;  // none: no sector number reaches it
  const std::uint32_t* page_ = nullptr;
  bool rising_ = true;
  WalkSet seen_;
};

}  // namespace tv::cfb
