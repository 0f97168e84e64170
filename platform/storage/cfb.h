// The compound-file engine behind StgOpenStorage and friends: reading, changing and publishing
// a compound file (version 3: 512-byte sectors, version 4: 4096-byte sectors).
//
// ---- Parts ---------------------------------------------------------------------------------------
//   format.h        the on-disk structures (header, directory entry, sector numbers)
//   status.h        what a step answers: the HRESULT and, for damage, the reason and the place
//   backing.h       the byte device (a file descriptor or a caller's ILockBytes)
//   sector_cache.h  sectors over the device: fresh sectors pending a write, the read window
//   allocation.h    the FAT, the DIFAT, the allocator, copy-on-write chain I/O
//   mini_store.h    the mini FAT and the mini stream
//   directory.h     the entries and each storage's red-black tree of children
//   publisher.h     the commit steps and the states between them
//   cfb.h (File)    one open compound file: the parts above, streams, element changes
//   objects.cpp     IStorage, IStream, IEnumSTATSTG and the Stg* functions over File
//
// ---- Layout reminders -----------------------------------------------------------------------------
// Sector n lives at byte (n + 1) * sectorSize (the header occupies the first sector). The FAT maps
// each sector to the next of its chain; its own sectors are listed by the DIFAT (109 entries in
// the header, the rest in chained DIFAT sectors). Streams under 4096 bytes live in the mini stream
// (the root entry's chain) in 64-byte mini sectors chained by the mini FAT. The directory is a
// chain of 128-byte entries; the children of a storage form a red-black tree ordered by name
// length, then by upper-cased UTF-16 units.
//
// ---- Crash-safety protocol ----------------------------------------------------------------------
// The "published" state is what the header on disk describes: every sector reachable from it
// (DIFAT sectors, FAT sectors, directory, mini FAT, mini stream, the chains of all streams
// reachable from the root) is in the allocation table's published set. The working state is
// what the objects see now; its sectors are in the working set (allocation.h).
//  1. Before the commit, and during it, bytes are written only into sectors that are not in
//     the published set (free in the published state, or beyond its end). A change to a sector of the
//     published state is copy-on-write: the new content goes into a fresh sector and the chain in
//     memory is relinked. This covers stream data, mini-stream sectors, directory sectors, mini-FAT
//     sectors, FAT sectors and DIFAT sectors alike. Sectors freed by the working state stay
//     untouched until the publication (they are still part of the published state).
//     Stream data written before the commit (IStream::Write in direct mode) thus already reaches
//     free sectors of the file, or stays in a bounded cache of fresh sectors; the FAT, mini FAT and
//     directory changes stay in memory until the commit.
//  2. Commit (IStorage::Commit of the root, or the release of the last object on the file),
//     run by the Publisher (publisher.h, which lists the states and the step between each two):
//     a. only the directory sectors holding changed entries, the mini-FAT sectors and then the
//        FAT and DIFAT sectors that changed are laid out into fresh sectors (the FAT is re-laid
//        until it describes its own new sectors); a storage's tree is changed in place, so a
//        change touches the few entries on one path of it;
//     b. all cached fresh sectors are written, coalesced into runs;
//     c. fsync: everything the new header will point to is on disk;
//        the path the file was opened by must still name it (same device and inode), else the
//        commit stops here with STG_E_NOTCURRENT: nothing was published, the file at the path
//        was never written to;
//     d. the header (the first 512 bytes of the file, one atomic device sector) is written;
//     e. fsync: the new state is durable; the path is checked once more, and a commit that
//        published into a file renamed meanwhile answers STG_E_NOTCURRENT after (f);
//     f. only now may the sectors that the new state freed be reused, and trailing free sectors
//        are cut off the file (a size change after the publication, harmless if lost);
//     g. when the commit freed much and its FAT/directory sectors landed behind the freed space,
//        one more commit of the same kind (a to f) moves them down so that (f) can shorten the
//        file.
//  fsync means fdatasync here (ILockBytes::Flush over caller bytes); STGC_DANGEROUSLY-
//  COMMITMERELYTODISKCACHE leaves both out. The header write is assumed to reach the disk whole
//  (one 512-byte device sector), as every compound-file writer must assume.
//  A crash before (d) reaches the disk leaves the old header, and every sector it reaches is as it
//  was: the old state opens. A crash after (d) leaves the new header, whose sectors were all on
//  disk before it (c): the new state opens. Extra bytes written past the old end are free sectors
//  in either state. The fsync (e) keeps the new header on the disk ahead of (f) and of the next
//  commit, which overwrite or cut off sectors the old header still reaches; it also makes a commit
//  that answered S_OK survive any later crash. The crash tests (tests/support/crash_model) rebuild
//  every file a crash could leave from the writes and flushes a commit makes (unflushed writes
//  kept, lost or torn per 512-byte sector) and fail when either fsync is left out or moved.
//
// ---- Hostile input --------------------------------------------------------------------------------
// Every sector number is checked against the file's sector count, every chain walk is bounded by
// what the size asks for and checked for repeats, every size against what the file can hold;
// failures surface as STG_E_DOCFILECORRUPT where the damaged part is accessed (with the reason
// and place in the Status, see status.h). A stream's chain is followed as far as a read needs
// it (a name look-up never walks an attachment's data). Changing a file is
// refused (STG_E_DOCFILECORRUPT) once its allocation map cannot be trusted (a damaged or
// cross-linked chain anywhere), so a damaged file is never made worse.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#if !defined(_WIN32)
#endif

#include "allocation.h"
#include "backing.h"
#include "directory.h"
#include "format.h"
#include "mini_store.h"
#include "publisher.h"
#include "sector_cache.h"
#include "status.h"
#include "tv/storage.h"

namespace tv::cfb {

// The lock of a file object. The thread that holds it may take it again (a call may reach
// others on the same file).
using FileLock = std::recursive_mutex;

class File {
 public:
  File(std::unique_ptr<Backing> device, bool writable, std::u16string name);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads the header and directory. Answers STG_E_FILEALREADYEXISTS (not a compound file),
  // STG_E_OLDFORMAT, STG_E_INVALIDHEADER, STG_E_DOCFILECORRUPT, STG_E_READFAULT.
  Status Load();
  // Lays out an empty compound file of the given sector shift and publishes it.
  Status InitNew(unsigned sectorShift);

  FileLock mu;
  void AddRef() { refs_.fetch_add(1); }
  // The last release publishes pending changes and deletes the file object. A publication that
  // fails there (twice: it is tried again once) cannot be answered to anyone: the file keeps
  // its last published state, and the loss is reported on standard error.
  void Release();

  bool writable() const { return writable_; }
  const std::u16string& name() const { return name_; }
  DirEntry& entry(std::uint32_t i) { return directory_[i]; }
  std::uint32_t entryCount() const { return directory_.size(); }

  // Children: looks a name up among the children of storage `parent`.
  Status Find(std::uint32_t parent, std::u16string_view name, std::uint32_t* found);
  Status Find(std::uint32_t parent, const NameKey& key, std::uint32_t* found) {
    const std::uint32_t e = directory_.FindIndexed(parent, key);
    if (e == format::kNoEntry) return FindByKey(parent, key, found);
    *found = e;
    return S_OK;
  }
  const std::vector<std::uint32_t>& Children(std::uint32_t parent) { return directory_.Kids(parent); }

  // Element changes (all need a writable file).
  Status CreateEntry(std::uint32_t parent, std::u16string_view name, std::uint8_t type, std::uint32_t* created);
  // Replaces stream e by an empty stream of the same name (CreateStream with STGM_CREATE): its
  // data goes, its place in the tree stays.
  Status ResetStream(std::uint32_t e, std::u16string_view name);
  Status DestroyEntry(std::uint32_t parent, std::uint32_t e);  // with its subtree and data
  Status RenameEntry(std::uint32_t parent, std::uint32_t e, std::u16string_view newName);
  Status TouchEntry(std::uint32_t e);  // marks the entry changed (class, times, state bits)

  // Stream data.
  Status OpenStreamData(std::uint32_t e);  // checks the size; the chain is followed as reads need it
  Status ReadStream(std::uint32_t e, std::uint64_t off, void* buf, std::size_t n, std::size_t* got);
  // A whole read: the checks of OpenStreamData (a stream that no object opened keeps no chain),
  // then ReadWhole reads every byte of the stream into buf.
  // The usual case of both inline: a value under the cutoff that no object opened, in a file
  // whose mini FAT and mini stream are loaded already.
  Status CheckStreamData(std::uint32_t e) {
    if (e < directory_.size() && directory_[e].type == kStream && SmallValue(e, directory_[e])) return S_OK;
    return CheckStreamDataFully(e);
  }
  // Whether stream e (its entry d) is such a value: CheckStreamData answers S_OK for it, and
  // ReadSmallValue reads it as ReadWhole would.
  bool SmallValue(std::uint32_t e, const DirEntry& d) const {
    return d.size - 1 < format::kMiniStreamCutoff - 1 && !streams_.count(e) && mini_.Ready() &&
           (d.size + format::kMiniSectorSize - 1) / format::kMiniSectorSize <= mini_.miniSectorCount();
  }
  Status ReadSmallValue(std::uint32_t e, const DirEntry& d, void* buf) {
    Status st = mini_.ReadWhole(d.startSector, d.size, buf);
    return st.failed() ? Note(st.About(e)) : st;
  }
  Status ReadWhole(std::uint32_t e, void* buf, std::size_t* got) {
    const DirEntry& d = directory_[e];
    if (d.size >= format::kMiniStreamCutoff || streams_.count(e)) return ReadWholeFully(e, buf, got);
    *got = 0;
    Status st = mini_.ReadWhole(d.startSector, d.size, buf);
    if (st.failed()) return Note(st.About(e));
    *got = (std::size_t)d.size;
    return S_OK;
  }
  Status WriteStream(std::uint32_t e, std::uint64_t off, const void* buf, std::size_t n);
  Status SetStreamSize(std::uint32_t e, std::uint64_t size);
  std::uint64_t MaxStreamSize() const;

  // Publishes the working state (crash-safe protocol above).
  Status Commit(bool durable = true);
  void CheckPublished();
  bool dirty() const { return publisher_.HasChanges(); }

  // After a change cut off half-way (out of memory here, or a writer's change of several calls
  // that failed part way and asked through tv::ITvStorageDiscard): no further change, no
  // publication; the file keeps its last committed state, and reads go on.
  void StopChanges(const Status& why) {
    std::lock_guard<FileLock> lock(mu);
    if (stopped_.ok()) stopped_ = why;
  }

  // The first damage found in this file (ok() when none): what and where.
  const Status& firstDamage() const { return firstDamage_; }
  // Keeps a failure that shows damage (STG_E_DOCFILECORRUPT) as the file's first damage, prints
  // it when diagnostics are wanted, and answers it.
  Status Note(const Status& st);

  // Object registry (for STG_E_ACCESSDENIED on double opens and reverting destroyed elements).
  struct Handle {
    std::uint32_t entry;
    bool reverted = false;
  };
  void Register(Handle* h) { handles_.push_back(h); }
  void Unregister(Handle* h) {
    for (auto& x : handles_)
      if (x == h) {
        x = handles_.back();
        handles_.pop_back();
        return;
      }
  }
  bool IsOpen(std::uint32_t e) const {
    for (Handle* h : handles_)
      if (h->entry == e && !h->reverted) return true;
    return false;
  }

  unsigned sectorSize() const { return sectors_.sectorSize(); }
  unsigned majorVersion() const { return majorVersion_; }

 private:
  // Builds the allocation map of the published state before the first change.
  Status EnsureAllocation();
  Status FollowWholeChain(std::uint32_t e);
  Status CheckStreamDataFully(std::uint32_t e);
  Status ReadWholeFully(std::uint32_t e, void* buf, std::size_t* got);
  Status FindByKey(std::uint32_t parent, const NameKey& key, std::uint32_t* found);
  Status ReadRaw(std::uint32_t e, std::uint64_t off, void* buf, std::size_t n);
  Status WriteRaw(std::uint32_t e, std::uint64_t off, const void* buf, std::size_t n);
  Status MoveStream(std::uint32_t e, bool toMini, std::uint64_t keep);  // across the mini-stream cutoff
  void FreeStreamData(std::uint32_t e);
  std::uint64_t NowFiletime() const;

  std::atomic<long> refs_{0};
  bool writable_;
  std::u16string name_;
  unsigned majorVersion_ = 3;
  format::Header header_ = {};  // the header on disk (the published state)
  SectorCache sectors_;
  AllocationTable fat_{sectors_};
  MiniStore mini_{fat_};
  Directory directory_{fat_, sectors_};
  StreamChains streams_;  // chains of the streams opened so far
  Publisher publisher_{sectors_, fat_, mini_, directory_, streams_, header_};
  Status firstDamage_;
  Status stopped_;  // why changes are refused (StopChanges)
  std::vector<Handle*> handles_;
};

}  // namespace tv::cfb
