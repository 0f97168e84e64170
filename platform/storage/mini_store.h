// The mini store: streams shorter than 4096 bytes live in 64-byte mini sectors inside the mini
// stream (the root entry's chain of regular sectors), chained by the mini FAT (itself a chain
// of regular sectors that the header names). Both are loaded on first use; their regular
// sectors are written copy-on-write through the allocation table like any chain.
#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "allocation.h"

namespace tv::cfb {

class MiniStore {
 public:
  explicit MiniStore(AllocationTable& fat) : fat_(fat) {}

  // Where the mini FAT and the mini stream are (from the header and the root entry).
  void Place(std::uint32_t miniFatStart, std::uint32_t miniFatCount, std::uint32_t streamStart,
             std::uint64_t streamBytes);
  // A new file: both empty and loaded.
  void MarkLoaded() { miniFatLoaded_ = streamLoaded_ = true; }

  Status LoadMiniFat();
  // Both loaded, the mini FAT intact (a break in the mini stream shows where it is read).
  bool Ready() const { return miniFatLoaded_ && streamLoaded_ && miniFatStatus_.ok(); }
  // The mini stream is followed as far as it is intact: mini sectors past a break read as
  // damaged, those before it stay readable.
  Status LoadStream();
  const std::vector<std::uint32_t>& miniFat() const { return miniFat_; }
  std::uint64_t miniSectorCount() const { return miniSectorCount_; }
  // The mini stream's chain, to be changed or relocated.
  Chain& stream() { return stream_; }
  Chain& miniFatChain() { return miniFatChain_; }
  bool HasChanges() const { return !dirtyPages_.empty(); }

  // Chains of mini sectors.
  Status Extend(Chain& c, std::uint64_t units) { return fat_.Extend(c, units, &miniFat_, miniSectorCount_); }
  Status Read(Chain& c, std::uint64_t off, void* buf, std::size_t n);
  // Reads a whole stream of `size` bytes (under the cutoff) from mini sector `start` on, with
  // the checks of a chain walk (a unit out of the mini stream, a repeat, a link past the mini
  // FAT) but no chain kept. The bytes come straight from where the device keeps them when it
  // does (SectorCache::Resident), else through the mini stream's chain.
  Status ReadWhole(std::uint32_t start, std::uint64_t size, void* buf);
  // Before the first change: the places ReadWhole noted for the mini stream's sectors are let
  // go, and none is noted again (a write may move or change what the device keeps).
  void ForgetViews() {
    viewsAllowed_ = false;
    views_.clear();
    views_.shrink_to_fit();
  }
  Status Write(Chain& c, std::uint64_t off, const void* buf, std::size_t n);
  Status Resize(Chain& c, std::uint64_t count);

  // The allocator of mini sectors (after the allocation map is ready).
  Status MarkUsed(const Chain& c);
  void BeginMarking() { used_.assign((std::size_t)miniSectorCount_, false), searchFrom_ = 0; }
  std::uint32_t Allocate();
  void Free(std::uint32_t m);
  void Set(std::uint32_t m, std::uint32_t value);

  // Publication: trims unused mini sectors off the end of the mini stream and writes the changed
  // mini-FAT sectors (copy-on-write). Answers the mini stream's size in bytes and first sector.
  Status Publish(std::uint64_t* streamBytes, std::uint32_t* streamStart);
  void MarkAllDirty(const std::set<std::uint32_t>& moving);  // mini-FAT sectors to move (compaction)

 private:
  AllocationTable& fat_;
  std::uint32_t miniFatStart_ = format::kEndOfChain, miniFatCountHint_ = 0;
  std::uint32_t streamStart_ = format::kEndOfChain;
  std::uint64_t streamBytes_ = 0;

  Chain miniFatChain_;               // the regular sectors holding the mini FAT
  std::vector<std::uint32_t> miniFat_;
  bool miniFatLoaded_ = false;
  Status miniFatStatus_;
  std::set<std::uint32_t> dirtyPages_;  // mini-FAT sectors (by index in its chain) changed
  Chain stream_;                     // the mini stream's regular sectors
  bool streamLoaded_ = false;
  Status streamStatus_;
  std::uint64_t miniSectorCount_ = 0;  // mini sectors in the mini stream
  std::vector<bool> used_;
  std::uint32_t searchFrom_ = 0;
  // Where the device keeps each whole regular sector of the mini stream (null: not asked yet,
  // or not kept), noted by ReadWhole until the first change.
  std::vector<const std::uint8_t*> views_;
  bool viewsAllowed_ = true;
  void NoteViews(std::size_t at);

};

}  // namespace tv::cfb
