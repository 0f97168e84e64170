// The publisher: the steps of a commit, in the order the crash-safety protocol (cfb.h) needs.
//
// States of a file object, and the step that moves it from one to the next:
//
//   Clean      the working state is the published one (after Load, InitNew, a publication).
//     | any change (File::WriteStream, CreateEntry, ...): fresh sectors only, in the sector
//     v cache or already on the device; the header on disk still names the published state
//   Changed
//     | CarryStreamHeads   each stream's first sector into its entry
//     | PublishMiniStore   mini-FAT sectors that changed, to fresh sectors; the root entry
//     | PublishDirectory   directory sectors that hold changed entries, to fresh sectors
//     | PublishTables      FAT and DIFAT sectors that changed, to fresh sectors (laid out until
//     v                    the FAT describes its own sectors)
//   LaidOut
//     | WriteFreshSectors  every pending fresh sector reaches the device
//     | Barrier            (fsync) everything the new header names is durable
//     | CheckPath          the path still names the file written to (else STG_E_NOTCURRENT:
//     v                    nothing published)
//   Written
//     | WriteHeader        the one 512-byte write that switches states
//     | Barrier            the new state is durable
//     | CheckPath          once more: a file renamed meanwhile holds the new state, but the
//     v                    commit answers STG_E_NOTCURRENT (after the next step, without Compact)
//   Published
//     | AdoptWorkingState  sectors the new state freed become reusable; free sectors at the end
//     |                    are cut off the file (harmless if lost)
//     | Compact            when much was freed behind the tables, one more round moves them down
//     v
//   Clean
//
// A step that fails leaves the state Changed (or LaidOut): nothing of the published state was
// touched, and the next Publish runs the steps again from the start.
#pragma once
#include <cstdint>

#include "allocation.h"
#include "directory.h"
#include "format.h"
#include "mini_store.h"
#include "sector_cache.h"
#include "status.h"

namespace tv::cfb {

class Publisher {
 public:
  Publisher(SectorCache& sectors, AllocationTable& fat, MiniStore& mini, Directory& directory, StreamChains& streams,
            format::Header& published)
      : sectors_(sectors), fat_(fat), mini_(mini), directory_(directory), streams_(streams), published_(published) {}

  bool HasChanges() const {
    return fat_.HasChanges() || mini_.HasChanges() || directory_.HasChanges() || pendingData_;
  }
  // A step wrote stream data to fresh sectors (the sector cache holds or wrote them).
  void NoteDataWritten() { pendingData_ = true; }

  // Runs every step from Changed to Clean. `durable`: with the two barriers (fsync); without
  // them for STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE.
  Status Publish(bool durable, unsigned majorVersion);
  // A step after a publication ran out of memory: the published state is in force, but the
  // working state may no longer match it, so the file must take no further change.
  bool stale() const { return stale_; }

 private:
  void CarryStreamHeads();
  Status PublishMiniStore();
  Status PublishTables();
  format::Header NewHeader(unsigned majorVersion) const;
  void AdoptWorkingState();
  void Compact(bool durable, unsigned majorVersion, std::uint32_t usedEnd);

  SectorCache& sectors_;
  AllocationTable& fat_;
  MiniStore& mini_;
  Directory& directory_;
  StreamChains& streams_;
  format::Header& published_;  // the header on disk
  bool pendingData_ = false;
  bool compacting_ = false;
  bool stale_ = false;
};

}  // namespace tv::cfb
