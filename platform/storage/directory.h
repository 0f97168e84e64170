// The directory of a compound file: a chain of 128-byte entries (format::DirectoryEntry). Entry 0
// is the root storage; the children of each storage form a red-black tree through the entries'
// left/right sibling links, ordered by name length, then by upper-cased UTF-16 units, its root in
// the storage's `child` link.
//
// In memory each storage also keeps its children sorted (`kids`), so a look-up is a binary search
// and an enumeration a walk of that list. Changes to a tree are made on its nodes in place
// (insertion and removal with the usual recolouring and rotations), so a change touches the few
// entries on one path, and only the directory sectors that hold them are written at the commit
// (a tree in order whose colours break the red-black rules, as some writers leave it, is
// changed as a plain ordered tree).
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "allocation.h"
#include "format.h"
#include "status.h"
#include "tv/bytes.h"
#include "tv/zero_unit.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tv::cfb {

using format::EntryType;
using format::kRoot;
using format::kStorage;
using format::kStream;
using format::kUnused;

// Compares two element names as compound files order them: shorter first, then by upper-cased
// UTF-16 code units.
int CompareNames(std::u16string_view a, std::u16string_view b);
char16_t UpperCase(char16_t c);

// A name (at most 31 units, as entries hold them) with every unit upper-cased: two names
// compare as their upper-cased forms do (by length, then unit by unit), so look-ups and the
// ordering of children compare these directly.
struct NameKey {
  // A key not made yet (the bytes are filled by Set).
  struct Unset {};
  NameKey() : bytes{} { hash = HashBytes(bytes, 0); }
  explicit NameKey(Unset) noexcept {}
  std::uint8_t len = 0;
  // The upper-cased units, each stored high byte first, then zeros to the end: comparing the
  // bytes compares the units, and two keys of one length compare as their 64 bytes do.
  std::uint8_t bytes[64];
  // False when the name is longer than any entry's name can be.
  bool Set(std::u16string_view name);
  // The key of the first n (at most 31) of `units`, which are 0 from n on.
  void SetUnits(const char16_t (&units)[32], unsigned n);
  // The key of the zero-terminated `name`; false (the key not made) when it holds more than 31
  // units before its terminator.
  bool SetTerminated(const char16_t* name);
  // The key of `name` as an entry stores it: its units little-endian at `stored`, 64 bytes of
  // them readable (the units past the name are not used).
  void SetStored(const std::uint8_t* stored, std::u16string_view name);
  bool operator<(const NameKey& o) const {
    if (len != o.len) return len < o.len;
#if defined(__SSE2__)
    // The first byte that differs orders them (the units are stored high byte first): a mask of
    // the bytes that are equal, 32 at a time.
    const unsigned lo = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(Vector(0), o.Vector(0))) |
                        (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(Vector(1), o.Vector(1))) << 16;
    if (lo != 0xFFFFFFFFu) {
      const unsigned i = (unsigned)std::countr_zero(~lo);
      return bytes[i] < o.bytes[i];
    }
    const unsigned hi = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(Vector(2), o.Vector(2))) |
                        (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(Vector(3), o.Vector(3))) << 16;
    if (hi != 0xFFFFFFFFu) {
      const unsigned i = 32 + (unsigned)std::countr_zero(~hi);
      return bytes[i] < o.bytes[i];
    }
    return false;
#else
    // Eight bytes at a time, read as big-endian numbers: the first word that differs orders them.
    for (unsigned i = 0; i < 8; ++i) {
      const std::uint64_t a = Word(i), b = o.Word(i);
      if (a != b) return ToBig(a) < ToBig(b);
    }
    return false;
#endif
  }
  bool operator==(const NameKey& o) const {
    if (len != o.len) return false;
#if defined(__SSE2__)
    const __m128i d = _mm_or_si128(_mm_or_si128(_mm_xor_si128(Vector(0), o.Vector(0)), _mm_xor_si128(Vector(1), o.Vector(1))),
                                   _mm_or_si128(_mm_xor_si128(Vector(2), o.Vector(2)), _mm_xor_si128(Vector(3), o.Vector(3))));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())) == 0xFFFF;
#else
    std::uint64_t diff = 0;
    for (unsigned i = 0; i < 8; ++i) diff |= Word(i) ^ o.Word(i);
    return diff == 0;
#endif
  }
  // A hash of the key, made with it (see HashBytes); Set and SetStored fill it.
  std::uint32_t hash = 0;
  std::uint32_t Hash() const { return hash; }
  // The hash of `bytes` (the 64 bytes of a key) for a key of `len` units.
  static std::uint32_t HashBytes(const std::uint8_t* bytes, unsigned len);

 private:
#if defined(__SSE2__)
  __m128i Vector(unsigned i) const { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * i)); }
#endif
  std::uint64_t Word(unsigned i) const {
    std::uint64_t w;
    std::memcpy(&w, bytes + 8 * i, sizeof w);
    return w;
  }
  static std::uint64_t ToBig(std::uint64_t w) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(w);
    return w;
  }
};

// An entry's name, held in the entry (at most 31 units, as the directory stores them).
class EntryName {
 public:
  EntryName() : units_{} {}
  // A name about to be read by AssignStored, which fills every unit.
  struct Unset {};
  explicit EntryName(Unset) noexcept {}
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  char16_t operator[](std::size_t i) const { return units_[i]; }
  std::u16string_view view() const { return std::u16string_view(units_, len_); }
  operator std::u16string_view() const { return view(); }
  void assign(const char16_t* p, std::size_t n) {
    len_ = (std::uint8_t)std::min<std::size_t>(n, format::kMaxNameUnits);
    std::char_traits<char16_t>::copy(units_, p, len_);
  }
  // From an entry as stored: the little-endian units before the first 0 among the first
  // `maxUnits` (at most 31) of the 32 the entry holds.
  void AssignStored(const std::uint8_t* stored, unsigned maxUnits) {
    len_ = (std::uint8_t)tv::FindZeroUnit(stored, std::min<unsigned>(maxUnits, format::kMaxNameUnits));
    tv::bytes::LoadUnits16(stored, format::kMaxNameUnits, units_);  // all of them: the units past the name are never read
  }
  EntryName& operator=(std::u16string_view v) {
    assign(v.data(), v.size());
    return *this;
  }

 private:
  friend class Directory;  // Decode fills the name and its key from one reading of the units
  std::uint8_t len_ = 0;
  char16_t units_[format::kMaxNameUnits];
};

// One entry as the engine holds it: the stored fields, and what the engine derives from them.
struct DirEntry {
  DirEntry() noexcept
      : type(kUnused), color(format::kBlack), left(format::kNoEntry), right(format::kNoEntry), child(format::kNoEntry),
        clsid{}, stateBits(0), creationTime(0), modifiedTime(0), startSector(format::kEndOfChain), size(0) {}
  // An entry about to be read from the directory's bytes (Directory::Decode fills its stored
  // fields and its key): only the derived fields are set here.
  struct FromDisk {};
  explicit DirEntry(FromDisk) noexcept : name(EntryName::Unset{}), key(NameKey::Unset{}) {}
  EntryName name;
  NameKey key;  // of name (made with it)
  std::uint8_t type;
  std::uint8_t color;
  std::uint32_t left, right, child;
  CLSID clsid;
  std::uint32_t stateBits;
  std::uint64_t creationTime, modifiedTime;
  std::uint32_t startSector;
  std::uint64_t size;
  // Derived on open and kept up to date:
  std::uint32_t parent = format::kNoEntry;  // the storage whose tree holds it
  bool damagedTree = false;                 // this storage's tree is damaged
  bool kidsBuilt = false;                   // `kids` (and the children's keys) are made
  std::vector<std::uint32_t> kids;          // children, sorted by key (stable among equals)
  // The children by name, for storages of many children (Directory::BuildIndex): an open-
  // addressing table of (hash low word << 32 | entry), kNoEntry in the low word where empty;
  // among children of equal keys (a damaged tree) it holds the first in `kids`. Empty: none.
  std::vector<std::uint64_t> index;
};

// The entries by number. Those read from the file are made when first used (EntryTable::Make,
// then Directory::Decode): a directory of thousands of entries costs one allocation at the open,
// and only the entries that an open uses are set out, each in its place. The slots of entries
// not made yet are raw memory: only made entries are reached through operator[].
class EntryTable {
 public:
  EntryTable() = default;
  EntryTable(const EntryTable&) = delete;
  EntryTable& operator=(const EntryTable&) = delete;
  ~EntryTable() {
    clear();
    ::operator delete(slots_);
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool made(std::size_t e) const { return made_[e] != 0; }
  DirEntry& operator[](std::size_t e) { return slots_[e]; }
  const DirEntry& operator[](std::size_t e) const { return slots_[e]; }
  DirEntry& back() { return slots_[size_ - 1]; }
  // `count` entries, none made (those held before go).
  void Reset(std::size_t count) {
    clear();
    Reserve(count);
    made_.assign(count, 0);
    size_ = count;
  }
  // Entry e, not made before, as read from the file is about to fill it.
  DirEntry& Make(std::size_t e) {
    DirEntry* d = new (&slots_[e]) DirEntry(DirEntry::FromDisk{});
    made_[e] = 1;
    return *d;
  }
  // A made entry more at the end.
  void push_back(DirEntry&& d) {
    if (size_ == cap_) Reserve(cap_ ? 2 * cap_ : 8);
    made_.push_back(1);
    new (&slots_[size_]) DirEntry(std::move(d));
    ++size_;
  }
  void clear() {
    for (std::size_t e = 0; e < size_; ++e)
      if (made_[e]) slots_[e].~DirEntry();
    made_.clear();
    size_ = 0;
  }

 private:
  void Reserve(std::size_t cap) {
    if (cap <= cap_) return;
    DirEntry* fresh = static_cast<DirEntry*>(::operator new(cap * sizeof(DirEntry)));
    for (std::size_t e = 0; e < size_; ++e)
      if (made_[e]) {
        new (&fresh[e]) DirEntry(std::move(slots_[e]));
        slots_[e].~DirEntry();
      }
    ::operator delete(slots_);
    slots_ = fresh;
    cap_ = cap;
  }

  DirEntry* slots_ = nullptr;
  std::size_t size_ = 0, cap_ = 0;
  std::vector<std::uint8_t> made_;  // per slot: 1 once the entry is made
};

class Directory {
 public:
  Directory(AllocationTable& fat, SectorCache& sectors) : fat_(fat), sectors_(sectors) {}

  // Reads the chain from `first` and every entry in it (version-3 files: sizes' high words
  // ignored); each storage's children are made from its tree when first asked for.
  Status Load(std::uint32_t first, bool version3);
  // A new file: the root entry alone, in one sector of entries.
  void InitNew();

  DirEntry& operator[](std::uint32_t e) { return At(e); }
  const DirEntry& operator[](std::uint32_t e) const { return At(e); }
  std::uint32_t size() const { return (std::uint32_t)entries_.size(); }
  Chain& chain() { return chain_; }
  bool HasChanges() const { return !changed_.empty(); }
  void MarkChanged(std::uint32_t e) { changed_.insert(e); }
  void MarkSectorChanged(std::size_t k);  // every entry of directory sector k (compaction)

  // Looks a name up among the children of storage `parent`: the first child with that name in
  // tree order. STG_E_FILENOTFOUND, or STG_E_DOCFILECORRUPT when the tree is damaged.
  Status Find(std::uint32_t parent, std::u16string_view name, std::uint32_t* found);
  // The same by the key of the name (null: a name no entry can bear).
  Status Find(std::uint32_t parent, const NameKey* key, std::uint32_t* found);
  // What Find answers, in the common case of a storage whose children are listed and indexed
  // already and one of which bears the name; kNoEntry otherwise (Find answers then).
  std::uint32_t FindIndexed(std::uint32_t parent, const NameKey& key) const {
    if (!entries_.made(parent)) return format::kNoEntry;
    const DirEntry& p = entries_[parent];
    if (!p.kidsBuilt || p.index.empty()) return format::kNoEntry;
    const std::size_t mask = p.index.size() - 1;
    const std::uint32_t tag = key.Hash();
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = p.index[i];
      const std::uint32_t e = (std::uint32_t)slot;
      if (e == format::kNoEntry) return format::kNoEntry;
      if ((std::uint32_t)(slot >> 32) == tag && At(e).key == key) return e;
    }
  }
  // The children of storage `parent`, sorted (made on first use).
  const std::vector<std::uint32_t>& Kids(std::uint32_t parent) {
    DirEntry& p = At(parent);
    if (!p.kidsBuilt) BuildKids(parent);
    return p.kids;
  }
  // Decodes every entry still to be decoded from the device's cache: before the first write,
  // which may change what the cache holds.
  void Materialize();
  // Every storage's children, from the root down (before the first change: every stream the
  // trees reach is known, and a damaged tree anywhere shows).
  void BuildAllTrees();

  // Element changes. Insert/Remove keep the red-black tree of `parent` valid and mark only the
  // entries they change.
  std::uint32_t AllocateEntry();
  void SetName(std::uint32_t e, std::u16string_view name);
  void Insert(std::uint32_t parent, std::uint32_t e);
  void Remove(std::uint32_t parent, std::uint32_t e);
  // Lays a storage's whole tree out anew (balanced, valid colours).
  void RebuildTree(std::uint32_t parent);

  // Publication: the directory sectors that hold changed entries, copy-on-write.
  Status Publish();

 private:
  void SortKids(std::uint32_t parent);
  // The name index of a storage's children (DirEntry::index), kept with `kids`. Kept rather than
  // a binary search of `kids` alone: that costs 9 % more instructions per open of a corpus message.
  static constexpr std::size_t kIndexFrom = 8;  // children from which a storage has one
  // `distinct`: no two children bear the same key (as BuildOrderedKids found them), so a slot
  // taken never holds the key being added and the probe looks only for a free one.
  void BuildIndex(std::uint32_t parent, bool distinct = false);
  void IndexAdd(DirEntry& parent, std::uint32_t e);
  void IndexRemove(DirEntry& parent, std::uint32_t e);
  std::uint32_t IndexFind(const DirEntry& parent, const NameKey& key) const;
  void Serialize(std::uint32_t e, format::DirectoryEntry* out) const;
  void BuildKids(std::uint32_t storage);
  bool BuildOrderedKids(std::uint32_t storage);  // the common case of BuildKids, or false
  // What the tree of `storage` is: a valid red-black tree (changed in place, keeping it valid);
  // a tree in order whose colours break the rules, as some writers leave them (changed in place
  // as a plain ordered tree: a new child becomes a black leaf, nothing is rebalanced, so a change
  // still touches only a few entries); or broken (laid out anew, balanced).
  enum TreeShape : std::uint8_t { kUnchecked = 0, kRedBlack = 1, kBroken = 2, kOrderedOnly = 3 };
  TreeShape CheckTree(std::uint32_t storage);
  // Red-black steps on the tree of one storage (the tree root hangs in the storage's `child`).
  std::uint32_t TreeParent(std::uint32_t storage, std::uint32_t node) const;  // kNoEntry: the root
  void Relink(std::uint32_t storage, std::uint32_t above, std::uint32_t from, std::uint32_t to);
  void SetLeft(std::uint32_t e, std::uint32_t v);
  void SetRight(std::uint32_t e, std::uint32_t v);
  void SetColor(std::uint32_t e, std::uint8_t c);
  bool IsRed(std::uint32_t e) const { return e != format::kNoEntry && At(e).color == format::kRed; }
  void RotateLeft(std::uint32_t storage, std::uint32_t x);
  void RotateRight(std::uint32_t storage, std::uint32_t x);
  void InsertIntoTree(std::uint32_t storage, std::uint32_t z, bool rebalance);
  void RemoveFromTree(std::uint32_t storage, std::uint32_t z, bool rebalance);

  // An entry, its stored fields read from the directory's bytes on first use.
  DirEntry& At(std::uint32_t e) const {
    if (!entries_.made(e)) Decode(entries_.Make(e), e);
    return entries_[e];
  }
  void Decode(DirEntry& d, std::uint32_t e) const;

  AllocationTable& fat_;
  SectorCache& sectors_;
  Chain chain_;
  // Every entry; those read from the file and not used yet are decoded from `raw_` when first
  // used (the reads hold the file's lock, as every other use of the directory does).
  mutable EntryTable entries_;
  std::unique_ptr<std::uint8_t[]> raw_;  // the directory's bytes as read by Load (when not in views_)
  std::vector<const std::uint8_t*> views_;  // or each directory sector where the device keeps it
  unsigned entryShift_ = 2;                 // entries per sector, as a power of two
  bool version3_ = false;
  std::set<std::uint32_t> changed_;
  std::vector<std::uint8_t> treeChecked_;  // per storage entry: its TreeShape
};

}  // namespace tv::cfb
