// The commit steps (see publisher.h for the states, cfb.h for why the order is crash-safe).
#include "publisher.h"

#include <algorithm>
#include <new>
#include <set>

namespace tv::cfb {

using format::kEndOfChain;
using format::kFreeSector;

void Publisher::CarryStreamHeads() {
  for (std::uint32_t e = 0; e < streams_.size(); ++e) {
    if (!streams_.count(e) || e >= directory_.size()) continue;
    const Chain& c = streams_[e];
    DirEntry& d = directory_[e];
    if (d.type != kStream || !c.complete()) continue;  // a chain still being read lazily is unchanged
    std::uint32_t start = c.sectors.empty() || d.size == 0 ? kEndOfChain : c.sectors[0];
    if (d.startSector != start) {
      d.startSector = start;
      directory_.MarkChanged(e);
    }
  }
}

Status Publisher::PublishMiniStore() {
  std::uint64_t bytes = 0;
  std::uint32_t start = kEndOfChain;
  Status st = mini_.Publish(&bytes, &start);
  if (st.failed()) return st;
  DirEntry& root = directory_[0];
  if (root.size != bytes || root.startSector != start) {
    root.size = bytes;
    root.startSector = start;
    directory_.MarkChanged(0);
  }
  return S_OK;
}

Status Publisher::PublishTables() {
  Status st = fat_.LayOut();
  if (st.failed()) return st;
  return fat_.WriteTables();
}

format::Header Publisher::NewHeader(unsigned majorVersion) const {
  format::Header h = published_;
  std::memcpy(h.signature, format::kSignature, sizeof h.signature);
  h.minorVersion.set(format::kMinorVersion);
  h.majorVersion.set((std::uint16_t)majorVersion);
  h.byteOrder.set(format::kByteOrderMark);
  h.sectorShift.set((std::uint16_t)sectors_.shift());
  h.miniSectorShift.set(format::kMiniSectorShift);
  std::memset(h.reserved, 0, sizeof h.reserved);
  const Chain& dir = directory_.chain();
  const Chain& miniFat = mini_.miniFatChain();
  const auto& fatSectors = fat_.fatSectors();
  const auto& difat = fat_.difatSectors();
  h.directorySectorCount.set(majorVersion == 4 ? (std::uint32_t)dir.sectors.size() : 0);
  h.fatSectorCount.set((std::uint32_t)fatSectors.size());
  h.firstDirectorySector.set(dir.sectors.empty() ? kEndOfChain : dir.sectors[0]);
  h.miniStreamCutoff.set(format::kMiniStreamCutoff);
  h.firstMiniFatSector.set(miniFat.sectors.empty() ? kEndOfChain : miniFat.sectors[0]);
  h.miniFatSectorCount.set((std::uint32_t)miniFat.sectors.size());
  h.firstDifatSector.set(difat.empty() ? kEndOfChain : difat[0]);
  h.difatSectorCount.set((std::uint32_t)difat.size());
  for (std::uint32_t i = 0; i < format::kHeaderDifatEntries; ++i)
    h.difat[i].set(i < fatSectors.size() ? fatSectors[i] : kFreeSector);
  return h;
}

Status Publisher::Publish(bool durable, unsigned majorVersion) {
  // After a failed write or flush the file keeps the state its header describes: nothing more is
  // published, however the next write or flush goes.
  if (sectors_.fault().failed()) return sectors_.fault();
  if (!HasChanges()) return S_OK;
  // Changed -> LaidOut
  CarryStreamHeads();
  Status st = PublishMiniStore();
  if (st.failed()) return st;
  if ((st = directory_.Publish()).failed()) return st;
  if ((st = PublishTables()).failed()) return st;  // last: every other step has changed the FAT by now
  // LaidOut -> Written
  if ((st = sectors_.WritePending()).failed()) return st;
  if (durable && (st = sectors_.Barrier()).failed()) return st;
  // The path must still name the file written to: else the save would seem to succeed while the
  // file now at the path stays as it is.
  if ((st = sectors_.CheckPath()).failed()) return st;
  if (sectors_.fault().failed()) return sectors_.fault();  // a write that failed before this commit
  // Written -> Published
  format::Header h = NewHeader(majorVersion);
  if ((st = sectors_.WriteHeader(h)).failed()) return st;
  if (durable && (st = sectors_.Barrier()).failed()) return st;
  // Renamed or replaced while the header was written: the opened file holds the new state, but
  // the commit does not report success.
  const Status moved = sectors_.CheckPath();
  published_ = h;
  // Published -> Clean. The change is published: running out of memory from here on (cutting
  // the end, moving the tables down) leaves the new state in force and the commit succeeds, but
  // the working state may be half changed, so no further change may be made (stale()).
  try {
    std::uint32_t usedEnd = fat_.UsedEnd();
    AdoptWorkingState();
    if (moved.failed()) return moved;
    Compact(durable, majorVersion, usedEnd);
  } catch (const std::bad_alloc&) {
    compacting_ = false;
    stale_ = true;
  }
  return moved;
}

// What the new state freed may be reused from now on; free sectors at the end are cut off (after
// the publication: they are free in the new state).
void Publisher::AdoptWorkingState() {
  pendingData_ = false;
  std::uint32_t usedEnd = fat_.UsedEnd();
  std::uint64_t want = ((std::uint64_t)usedEnd + 1) * sectors_.sectorSize();
  if (sectors_.fileSize() > want) (void)sectors_.Truncate(want);  // a failed cut leaves free sectors behind
  fat_.AdoptWorkingState(sectors_.sectorsInFile());
}

// After a commit that freed much (a stream shrank or went away), the FAT, directory and mini
// stream sectors written by that commit may sit far behind the data, past the freed space, and
// keep the file long. When moving them down would shorten the file by at least 64 sectors and an
// eighth, one more publication moves them (copy-on-write, the same protocol) and the end is cut.
void Publisher::Compact(bool durable, unsigned majorVersion, std::uint32_t usedEnd) {
  if (compacting_ || usedEnd == 0) return;
  std::uint32_t dataEnd = 0;  // one past the highest sector of stream data
  for (std::uint32_t e = 0; e < streams_.size(); ++e) {
    if (!streams_.count(e)) continue;
    const Chain& c = streams_[e];
    if (!c.mini)
      for (std::uint32_t s : c.sectors) dataEnd = std::max(dataEnd, s + 1);
  }
  std::vector<std::uint32_t> tables;
  auto collect = [&](const std::vector<std::uint32_t>& v) {
    for (std::uint32_t s : v)
      if (s != kFreeSector && s >= dataEnd) tables.push_back(s);
  };
  collect(fat_.fatSectors());
  collect(fat_.difatSectors());
  collect(directory_.chain().sectors);
  collect(mini_.miniFatChain().sectors);
  collect(mini_.stream().sectors);
  if (tables.empty()) return;
  // Where the moved sectors would end: at the tables.size()-th free sector from the start.
  std::uint32_t after = dataEnd;
  std::size_t need = tables.size();
  for (std::uint32_t s = 0; s < fat_.sectorsKnown() && need > 0; ++s)
    if (!fat_.IsUsed(s)) {
      --need;
      after = std::max(after, s + 1);
    }
  if (need > 0 || usedEnd < after + 64 || usedEnd - after < usedEnd / 8) return;
  std::set<std::uint32_t> moving(tables.begin(), tables.end());
  fat_.MoveTablesFrom(moving);
  const Chain& dir = directory_.chain();
  for (std::size_t k = 0; k < dir.sectors.size(); ++k)
    if (moving.count(dir.sectors[k])) directory_.MarkSectorChanged(k);
  mini_.MarkAllDirty(moving);
  Chain& stream = mini_.stream();
  std::vector<std::uint8_t> buf(sectors_.sectorSize());
  for (std::size_t k = 0; k < stream.sectors.size(); ++k)
    if (moving.count(stream.sectors[k])) {
      if (sectors_.ReadSector(stream.sectors[k], buf.data()).failed()) return;  // the file just stays longer
      if (fat_.WriteChain(stream, (std::uint64_t)k * buf.size(), buf.data(), buf.size()).failed()) return;
    }
  pendingData_ = true;
  compacting_ = true;
  (void)Publish(durable, majorVersion);  // a failed move leaves the committed state in force
  compacting_ = false;
}

}  // namespace tv::cfb
