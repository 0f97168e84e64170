// The compound-file engine behind StgOpenStorage and friends: reading, changing and publishing
// a compound file (version 3: 512-byte sectors, version 4: 4096-byte sectors).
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
// reachable from the root) is marked in `pub_`. The working state is what the objects see now;
// its sectors are marked in `work_`.
//  1. Before the commit, and during it, bytes are written only into sectors that are not in
//     `pub_` (free in the published state, or beyond its end). A change to a sector of the
//     published state is copy-on-write: the new content goes into a fresh sector and the chain in
//     memory is relinked. This covers stream data, mini-stream sectors, directory sectors, mini-FAT
//     sectors, FAT sectors and DIFAT sectors alike. Sectors freed by the working state stay
//     untouched until the publication (they are still part of the published state).
//     Stream data written before the commit (IStream::Write in direct mode) thus already reaches
//     free sectors of the file, or stays in a bounded cache of fresh sectors; the FAT, mini FAT and
//     directory changes stay in memory until the commit.
//  2. Commit (IStorage::Commit of the root, or the release of the last object on the file):
//     a. the dirty directory entries, mini-FAT pages and then FAT pages and DIFAT sectors are laid
//        out into fresh sectors (the FAT is re-laid until it describes its own new sectors);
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
//  in either state.
//
// ---- Hostile input --------------------------------------------------------------------------------
// Every sector number is checked against the file's sector count, every chain walk is bounded by
// what the size asks for and checked for repeats, every size against what the file can hold;
// failures surface as STG_E_DOCFILECORRUPT where the damaged part is accessed. Changing a file is
// refused (STG_E_DOCFILECORRUPT) once its allocation map cannot be trusted (a damaged or
// cross-linked chain anywhere), so a damaged file is never made worse.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tv/storage.h"

namespace tv::cfb {

inline constexpr std::uint32_t kMaxRegSect = 0xFFFFFFFA;
inline constexpr std::uint32_t kDifSect = 0xFFFFFFFC;
inline constexpr std::uint32_t kFatSect = 0xFFFFFFFD;
inline constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr std::uint32_t kFreeSect = 0xFFFFFFFF;
inline constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
inline constexpr std::uint32_t kMiniSectorSize = 64;
inline constexpr std::uint64_t kMiniCutoff = 4096;

enum EntryType : std::uint8_t { kUnused = 0, kStorage = 1, kStream = 2, kRoot = 5 };

// Compares two element names as compound files order them: shorter first, then by upper-cased
// UTF-16 code units.
int CompareNames(const std::u16string& a, const std::u16string& b);
char16_t UpperCase(char16_t c);
// A name (at most 31 units, as entries hold them) with every unit upper-cased: two names
// compare as their upper-cased forms do (by length, then unit by unit), so lookups and the
// ordering of children compare these directly.
struct NameKey {
  std::uint8_t len = 0;
  // The upper-cased units, each stored high byte first: comparing the bytes compares the units.
  std::uint8_t bytes[62] = {};
  // False when the name is longer than any entry's name can be.
  bool Set(std::u16string_view name);
  bool operator<(const NameKey& o) const {
    if (len != o.len) return len < o.len;
    return std::memcmp(bytes, o.bytes, 2u * len) < 0;
  }
  bool operator==(const NameKey& o) const { return len == o.len && std::memcmp(bytes, o.bytes, 2u * len) == 0; }
};

// Byte device under a compound file.
class Backing {
 public:
  virtual ~Backing() = default;
  // Reads up to n bytes; *got < n only at the end of the data. A file that holds fewer bytes
  // than it was known to (cut by another process while open) answers STG_E_READFAULT.
  virtual HRESULT ReadAt(std::uint64_t off, void* buf, std::size_t n, std::size_t* got) = 0;
  virtual HRESULT WriteAt(std::uint64_t off, const void* buf, std::size_t n) = 0;
  virtual HRESULT GetSize(std::uint64_t* size) = 0;
  virtual HRESULT SetSize(std::uint64_t size) = 0;
  virtual HRESULT Flush() = 0;
  // S_OK while the path the file was opened by still names it; STG_E_NOTCURRENT once it was
  // renamed, replaced or removed there (a commit then does not report success).
  virtual HRESULT CheckPath() { return S_OK; }
  // Asks the device to keep what it reads in aligned blocks of `unit` bytes, at most `limit`
  // bytes of them (unit 0: no caching). A device that cannot know when its bytes change
  // underneath (a caller's ILockBytes) ignores it.
  virtual void CacheReads(std::size_t unit, std::size_t limit) {
    (void)unit;
    (void)limit;
  }
};
// Over an open descriptor (taken over; closed with the backing) of the regular file at `path`
// (UTF-8; empty: the path is not checked). Writes, size changes and flushes go through the seam.
Backing* NewFileBacking(int fd, std::string path);
// Over an ILockBytes (AddRef'ed).
Backing* NewLockBytesBacking(ILockBytes* lkb);

// An entry's name, held in the entry (at most 31 units, as the directory stores them).
class EntryName {
 public:
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  char16_t operator[](std::size_t i) const { return units_[i]; }
  std::u16string_view view() const { return std::u16string_view(units_, len_); }
  operator std::u16string_view() const { return view(); }
  void assign(const char16_t* p, std::size_t n) {
    len_ = (std::uint8_t)std::min<std::size_t>(n, 31);
    std::char_traits<char16_t>::copy(units_, p, len_);
  }
  EntryName& operator=(std::u16string_view v) {
    assign(v.data(), v.size());
    return *this;
  }

 private:
  std::uint8_t len_ = 0;
  char16_t units_[31] = {};
};

struct DirEntry {
  EntryName name;
  NameKey key;                        // of name, kept with it
  std::uint8_t type = kUnused;
  std::uint8_t color = 1;
  std::uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
  CLSID clsid = {};
  std::uint32_t stateBits = 0;
  std::uint64_t ctime = 0, mtime = 0;
  std::uint32_t start = kEndOfChain;
  std::uint64_t size = 0;
  // Derived on open / kept up to date by the engine:
  std::uint32_t parent = kNoStream;
  bool badTree = false;               // the child tree of this storage is damaged
  std::vector<std::uint32_t> kids;    // children, sorted by CompareNames (stable among equals)
};

// A chain of sectors (regular or mini) held in memory.
struct Chain {
  std::vector<std::uint32_t> secs;
  bool mini = false;  // chained in the mini FAT (64-byte units of the mini stream)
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

class File {
 public:
  File(Backing* b, bool writable, std::u16string name);
  ~File();

  // Reads the header and directory. Answers STG_E_FILEALREADYEXISTS (not a compound file),
  // STG_E_OLDFORMAT, STG_E_INVALIDHEADER, STG_E_DOCFILECORRUPT, STG_E_READFAULT.
  HRESULT Load();
  // Lays out an empty compound file of the given sector shift and publishes it.
  HRESULT InitNew(unsigned sectorShift);

  std::recursive_mutex mu;
  std::atomic<long> refs{0};
  void AddRef() { refs.fetch_add(1); }
  void Release();  // the last release publishes pending changes and deletes the file object

  bool writable() const { return writable_; }
  const std::u16string& name() const { return name_; }
  DirEntry& entry(std::uint32_t i) { return dir_[i]; }
  std::uint32_t entryCount() const { return (std::uint32_t)dir_.size(); }

  // Children: looks a name up among the children of storage `parent`.
  HRESULT Find(std::uint32_t parent, std::u16string_view name, std::uint32_t* found);
  HRESULT Children(std::uint32_t parent, std::vector<std::uint32_t>* out);

  // Element changes (all need a writable file).
  HRESULT CreateEntry(std::uint32_t parent, const std::u16string& name, std::uint8_t type,
                      std::uint32_t* created);
  HRESULT DestroyEntry(std::uint32_t parent, std::uint32_t e);   // with its subtree and data
  HRESULT RenameEntry(std::uint32_t parent, std::uint32_t e, const std::u16string& newName);
  HRESULT TouchEntry(std::uint32_t e);  // marks the entry changed (class, times, state bits)

  // Stream data.
  HRESULT OpenStreamData(std::uint32_t e);  // validates and loads the chain
  HRESULT ReadStream(std::uint32_t e, std::uint64_t off, void* buf, std::size_t n, std::size_t* got);
  HRESULT WriteStream(std::uint32_t e, std::uint64_t off, const void* buf, std::size_t n);
  HRESULT SetStreamSize(std::uint32_t e, std::uint64_t size);
  std::uint64_t MaxStreamSize() const;

  // Publishes the working state (crash-safe protocol above).
  HRESULT Commit(bool durable = true);
  bool dirty() const { return dirty_; }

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
  bool IsOpen(std::uint32_t e) const;

  unsigned sectorSize() const { return ss_; }
  unsigned major() const { return major_; }

 private:
  // sector I/O
  std::uint64_t SectorOffset(std::uint32_t s) const { return ((std::uint64_t)s + 1) << shift_; }
  HRESULT ReadSector(std::uint32_t s, std::uint8_t* buf);
  HRESULT PutSector(std::uint32_t s, const std::uint8_t* buf);   // fresh sectors only, into cache
  HRESULT FlushCache();
  // FAT
  HRESULT LoadFatPage(std::uint32_t p);
  HRESULT GetFat(std::uint32_t s, std::uint32_t* next);
  void SetFat(std::uint32_t s, std::uint32_t v);
  HRESULT WalkChain(std::uint32_t start, std::uint64_t count, bool mini, Chain* out);
  HRESULT LoadMiniFat();
  HRESULT LoadMiniStream();
  // chain I/O over regular sectors (copy-on-write)
  HRESULT ReadChain(Chain& c, std::uint64_t off, void* buf, std::size_t n);
  HRESULT WriteChain(Chain& c, std::uint64_t off, const void* buf, std::size_t n);
  HRESULT ResizeChain(Chain& c, std::uint64_t nsecs);
  // mini chains
  HRESULT ReadMini(Chain& c, std::uint64_t off, void* buf, std::size_t n);
  HRESULT WriteMini(Chain& c, std::uint64_t off, const void* buf, std::size_t n);
  HRESULT ResizeMini(Chain& c, std::uint64_t nsecs);
  void SetMiniFat(std::uint32_t m, std::uint32_t v);
  // allocation
  HRESULT EnsureAlloc();
  HRESULT MarkChain(const Chain& c, bool mini);
  std::uint32_t Alloc();
  void FreeSector(std::uint32_t s);
  std::uint32_t AllocMini();
  void FreeMini(std::uint32_t m);
  HRESULT LayoutFat();
  HRESULT Compact(bool durable, std::uint32_t hi);
  bool compacting_ = false;
  // directory
  HRESULT BuildTrees();
  void RebuildTree(std::uint32_t parent);
  std::uint32_t AllocEntry();
  void MarkEntry(std::uint32_t e) { dirDirty_.insert(e); dirty_ = true; }
  void SetName(std::uint32_t e, const std::u16string& name);
  void SortKids(std::uint32_t parent);
  void SerializeEntry(std::uint32_t e, std::uint8_t* out) const;
  HRESULT StreamChain(std::uint32_t e, Chain** c);
  HRESULT WriteStreamRaw(std::uint32_t e, std::uint64_t off, const void* buf, std::size_t n);
  HRESULT ReadStreamRaw(std::uint32_t e, std::uint64_t off, void* buf, std::size_t n);
  HRESULT Convert(std::uint32_t e, bool toMini, std::uint64_t keep);
  void FreeStreamData(std::uint32_t e);
  std::uint64_t NowFiletime() const;

  Backing* b_;
  bool writable_;
  std::u16string name_;
  // header
  unsigned major_ = 3, shift_ = 9, ss_ = 512, per_ = 128;
  std::uint8_t header_[512] = {};
  std::uint64_t fileSize_ = 0;
  std::uint32_t nSect_ = 0;         // sectors present in the file (last one possibly short)
  std::uint32_t total_ = 0;         // sectors known to the allocator (>= nSect_)
  // FAT
  std::vector<std::uint32_t> fatLoc_;      // location of each FAT page
  std::vector<std::uint32_t> fat_;         // entries (pages loaded on demand)
  std::vector<std::uint8_t> fatState_;     // per page: 0 not loaded, 1 loaded, 2 unreadable
  std::set<std::uint32_t> fatDirty_;
  std::vector<std::uint32_t> difatSecs_;   // DIFAT sector locations
  bool difatDirty_ = false;
  // mini FAT and mini stream
  Chain miniFatChain_;
  std::vector<std::uint32_t> miniFat_;
  bool miniFatLoaded_ = false;
  HRESULT miniFatError_ = S_OK;
  std::set<std::uint32_t> miniFatDirty_;   // pages
  Chain miniStream_;
  bool miniStreamLoaded_ = false;
  HRESULT miniStreamError_ = S_OK;
  std::uint64_t miniCount_ = 0;            // mini sectors in the mini stream
  // directory
  Chain dirChain_;
  std::vector<DirEntry> dir_;
  std::set<std::uint32_t> dirDirty_;
  StreamChains streams_;  // loaded chains of open streams
  // allocation
  bool allocReady_ = false;
  HRESULT allocError_ = S_OK;
  std::vector<bool> pub_, work_;
  std::uint32_t hint_ = 0;
  std::vector<bool> miniUsed_;
  std::uint32_t miniHint_ = 0;
  // fresh-sector cache
  std::map<std::uint32_t, std::vector<std::uint8_t>> cache_;
  std::size_t cacheBytes_ = 0;
  bool dirty_ = false;
  std::vector<Handle*> handles_;
};

}  // namespace tv::cfb
