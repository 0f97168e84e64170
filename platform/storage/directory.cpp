// The directory: entries, names and the children's trees (see directory.h).
#include "directory.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tv::cfb {

using format::kNoEntry;

char16_t UpperCase(char16_t c) {
  if (c < 0x61) return c;
  if (c <= 0x7A) return (char16_t)(c - 0x20);
  if (c < 0xE0) return c == 0xB5 ? (char16_t)0x39C : c;
  if (c <= 0xFE) return c == 0xF7 ? c : (char16_t)(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x131) return 0x49;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : (char16_t)(c - 1);
    if (c == 0x138 || c == 0x149 || c == 0x17F) return c == 0x17F ? (char16_t)0x53 : c;
    return (c & 1) ? (char16_t)(c - 1) : c;
  }
  if (c >= 0x3B1 && c <= 0x3C9) return c == 0x3C2 ? (char16_t)0x3A3 : (char16_t)(c - 0x20);
  if (c >= 0x3AC && c <= 0x3AF) {
    static const char16_t m[] = {0x386, 0x388, 0x389, 0x38A};
    return m[c - 0x3AC];
  }
  if (c >= 0x430 && c <= 0x44F) return (char16_t)(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return (char16_t)(c - 0x50);
  if (c >= 0x460 && c <= 0x4FF && c != 0x482 && !(c >= 0x483 && c <= 0x489)) {
    if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) ? c : (char16_t)(c - 1);
    if (c == 0x4CF) return 0x4C0;
    if (c >= 0x48A || c < 0x482) return (c & 1) ? (char16_t)(c - 1) : c;
  }
  if (c >= 0xFF41 && c <= 0xFF5A) return (char16_t)(c - 0x20);
  return c;
}

namespace {

// The last steps of a key's hash: the high bits, where a product carries a difference, are
// brought down to the low ones, which pick a slot of the name index.
inline std::uint32_t Finish(std::uint64_t h, unsigned len) {
  h += 0x9E3779B97F4A7C15ull * (len + 1u);
  h ^= h >> 32;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return (std::uint32_t)h;
}

#if defined(__SSE2__)
// The hash of a key from its four vectors of bytes: their 32-bit lanes summed across the four
// (each vector turned by a different amount), each sum times its own odd number into 64 bits
// (a different sum gives a different product), the products combined and finished.
inline std::uint32_t HashVectors(__m128i k0, __m128i k1, __m128i k2, __m128i k3, unsigned len) {
  const __m128i s = _mm_add_epi32(_mm_add_epi32(k0, _mm_shuffle_epi32(k1, 0x39)),
                                  _mm_add_epi32(_mm_shuffle_epi32(k2, 0x4E), _mm_shuffle_epi32(k3, 0x93)));
  const __m128i p0 = _mm_mul_epu32(s, _mm_set_epi32(0, (int)0x9E3779B1u, 0, (int)0x85EBCA77u));
  const __m128i p1 = _mm_mul_epu32(_mm_srli_epi64(s, 32), _mm_set_epi32(0, (int)0xC2B2AE3Du, 0, 0x27D4EB2F));
  alignas(16) std::uint64_t p[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(p), _mm_xor_si128(p0, _mm_shuffle_epi32(p1, 0x4E)));
  return Finish(p[0] ^ ((p[1] >> 17) | (p[1] << 47)), len);
}
#endif

#if defined(__SSE2__)
// The key bytes of the first n (at most 31) of the 32 little-endian units at `units`, when they
// are all below 0x80 (the names of messages are); false, with nothing written, otherwise. The
// units go to bytes (unsigned saturation keeps every unit below 0x100 as it is and makes every
// other one 0xFF or 0, which the checks catch), the units past n become 0, each byte from 'a'
// to 'z' loses 0x20, and a zero byte before each makes the key's high-byte-first units.
inline bool FoldAscii(__m128i w0, __m128i w1, __m128i w2, __m128i w3, unsigned n, std::uint8_t* bytes, std::uint32_t* hash) {
  const __m128i count = _mm_set1_epi8((char)n);
  const __m128i keep0 = _mm_cmplt_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), count);
  const __m128i keep1 = _mm_cmplt_epi8(_mm_setr_epi8(16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31), count);
  const __m128i b0 = _mm_and_si128(_mm_packus_epi16(w0, w1), keep0);
  const __m128i b1 = _mm_and_si128(_mm_packus_epi16(w2, w3), keep1);
  // A unit of 0x8000 or more (negative as a signed lane) saturates to 0 there; signed
  // saturation makes it a byte of 0x80 or more, whose top bit shows (and keeps every unit below
  // 0x80 as it is).
  const __m128i negative = _mm_or_si128(_mm_and_si128(_mm_packs_epi16(w0, w1), keep0), _mm_and_si128(_mm_packs_epi16(w2, w3), keep1));
  if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(b0, b1), negative))) return false;
  const __m128i a = _mm_set1_epi8(0x60), z = _mm_set1_epi8(0x7B), case_ = _mm_set1_epi8(0x20);
  const __m128i f0 = _mm_sub_epi8(b0, _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi8(b0, a), _mm_cmplt_epi8(b0, z)), case_));
  const __m128i f1 = _mm_sub_epi8(b1, _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi8(b1, a), _mm_cmplt_epi8(b1, z)), case_));
  const __m128i zero = _mm_setzero_si128();
  const __m128i k0 = _mm_unpacklo_epi8(zero, f0), k1 = _mm_unpackhi_epi8(zero, f0);
  const __m128i k2 = _mm_unpacklo_epi8(zero, f1), k3 = _mm_unpackhi_epi8(zero, f1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), k0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 16), k1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 32), k2);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 48), k3);
  *hash = HashVectors(k0, k1, k2, k3, n);
  return true;
}

inline bool FoldAscii(const std::uint8_t* units, unsigned n, std::uint8_t* bytes, std::uint32_t* hash) {
  return FoldAscii(_mm_loadu_si128(reinterpret_cast<const __m128i*>(units)), _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + 16)),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + 32)), _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + 48)),
                   n, bytes, hash);
}
#endif
}  // namespace

bool NameKey::Set(std::u16string_view name) {
  const std::size_t n = name.size();
  if (n > format::kMaxNameUnits) {
    len = 0;
    std::memset(bytes, 0, sizeof bytes);
    hash = HashBytes(bytes, 0);
    return false;
  }
  // The units in a buffer of all 32, zeros past the name (a zero stays a zero below).
  char16_t units[32] = {};
  if (n) std::memcpy(units, name.data(), 2 * n);
  SetUnits(units, (unsigned)n);
  return true;
}

void NameKey::SetUnits(const char16_t (&units)[32], unsigned n) {
  len = (std::uint8_t)n;
#if defined(__SSE2__)
  if (FoldAscii(reinterpret_cast<const std::uint8_t*>(units), n, bytes, &hash)) return;
#else
  if constexpr (std::endian::native == std::endian::little) {
    // The same four units at a time: a 16-bit lane is at least 0x61 when adding 0x1F sets its
    // bit 7, at most 0x7A when adding 0x05 does not.
    std::uint64_t w[8];
    std::memcpy(w, units, sizeof w);
    std::uint64_t any = 0;
    for (std::uint64_t x : w) any |= x;
    if (!(any & 0xFF80FF80FF80FF80ull)) {
      for (unsigned i = 0; i < 8; ++i) {
        std::uint64_t x = w[i];
        const std::uint64_t lower = (x + 0x001F001F001F001Full) & ~(x + 0x0005000500050005ull) & 0x0080008000800080ull;
        x -= lower >> 2;
        x = ((x & 0x00FF00FF00FF00FFull) << 8) | ((x >> 8) & 0x00FF00FF00FF00FFull);
        std::memcpy(bytes + 8 * i, &x, sizeof x);
      }
      hash = HashBytes(bytes, len);
      return;
    }
  }
#endif
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned c = units[i];
    if (c - 0x61u < 26u) c -= 0x20;
    else if (c >= 0x80) c = UpperCase((char16_t)c);
    bytes[2 * i] = (std::uint8_t)(c >> 8);
    bytes[2 * i + 1] = (std::uint8_t)c;
  }
  hash = HashBytes(bytes, len);
}

// The name's units up to its terminator, none read past it (a caller's name may end at the end
// of its memory), in a buffer of all 32 with zeros after them.
bool NameKey::SetTerminated(const char16_t* name) {
  const std::size_t n = tv::TerminatedUnits(name, format::kMaxNameUnits + 1);
  if (n > format::kMaxNameUnits) return false;
  char16_t units[32] = {};
  std::memcpy(units, name, 2 * n);
  SetUnits(units, (unsigned)n);
  return true;
}

std::uint32_t NameKey::HashBytes(const std::uint8_t* b, unsigned n) {
#if defined(__SSE2__)
  return HashVectors(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16)),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 32)), _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 48)), n);
#else
  // Each word with its high half folded onto its low one (a product carries a difference only
  // upwards), times its own odd number.
  static constexpr std::uint64_t kOdd[8] = {0xFF51AFD7ED558CCDull, 0xC4CEB9FE1A85EC53ull, 0x87C37B91114253D5ull,
                                            0x4CF5AD432745937Full, 0xD6E8FEB86659FD93ull, 0xA0761D6478BD642Full,
                                            0xE7037ED1A0B428DBull, 0x8EBC6AF09C88C6E3ull};
  std::uint64_t h = 0;
  for (unsigned i = 0; i < 8; ++i) {
    std::uint64_t w;
    std::memcpy(&w, b + 8 * i, sizeof w);
    h += (w ^ (w >> 29)) * kOdd[i];
  }
  return Finish(h, n);
#endif
}

void NameKey::SetStored(const std::uint8_t* stored, std::u16string_view name) {
#if defined(__SSE2__)
  // The stored units are little-endian, as this machine's.
  if (name.size() <= format::kMaxNameUnits && FoldAscii(stored, (unsigned)name.size(), bytes, &hash)) {
    len = (std::uint8_t)name.size();
    return;
  }
#else
  (void)stored;
#endif
  Set(name);
}

int CompareNames(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x == y) continue;
    x = UpperCase(x);
    y = UpperCase(y);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// ---- loading ---------------------------------------------------------------------------------------

Status Directory::Load(std::uint32_t first, bool version3) {
  // Follow the chain to its end, then read it in runs of neighbouring sectors.
  const std::uint32_t inFile = sectors_.sectorsInFile();
  const unsigned sectorSize = sectors_.sectorSize();
  FatWalk walk(fat_);
  std::uint32_t s = first;
  chain_.Clear();
  // Room for the directory of a message with a few dozen values and recipients from the start.
  chain_.sectors.reserve(std::min<std::uint32_t>(inFile, 64));
  while (s != format::kEndOfChain) {
    if (s >= inFile || walk.Repeats(s, chain_.sectors)) {
      fat_.Distrust(Status(STG_E_DOCFILECORRUPT, s >= inFile ? "the directory chain runs past the end of the file" : "the directory chain loops",
                           kNoNumber, s));
      break;
    }
    chain_.sectors.push_back(s);
    Status st = walk.Next(s, &s);
    if (st.failed()) {
      fat_.Distrust(st.As(STG_E_DOCFILECORRUPT));
      break;
    }
  }
  // Each entry is decoded from the directory's bytes when it is first used, so an open that looks
  // at a few storages does not pay for the entries of the others. A small file's sectors stay
  // in the device's cache until the first write (before which Materialize decodes the rest):
  // the entries are decoded from there. Otherwise the bytes are read whole (ReadRun fills every
  // byte of the run it is given, zeros past the end of the file).
  const std::size_t perSector = sectorSize / format::kEntrySize;
  const std::size_t count = chain_.sectors.size() * perSector;
  version3_ = version3;
  entryShift_ = (unsigned)std::countr_zero(perSector);
  entries_.clear();
  raw_.reset();
  views_.clear();
  views_.reserve(chain_.sectors.size());
  // The device is asked once for each piece it keeps: the sectors of the chain that lie in the
  // piece last answered are placed there without asking again.
  {
    const std::uint8_t* piece = nullptr;
    std::uint64_t pieceStart = 0;
    std::size_t pieceBytes = 0;
    for (const std::uint32_t s : chain_.sectors) {
      const std::uint64_t off = sectors_.OffsetOf(s);
      if (!piece || off < pieceStart || off - pieceStart + sectorSize > pieceBytes) {
        piece = sectors_.ResidentPiece(s, &pieceStart, &pieceBytes);
        if (!piece || off < pieceStart || off - pieceStart + sectorSize > pieceBytes) break;
      }
      views_.push_back(piece + (off - pieceStart));
    }
  }
  if (views_.size() < chain_.sectors.size()) {
    views_.clear();
    raw_.reset(count ? new std::uint8_t[count * format::kEntrySize] : nullptr);
    for (std::size_t k = 0; k < chain_.sectors.size();) {
      std::size_t run = 1;
      while (k + run < chain_.sectors.size() && chain_.sectors[k + run] == chain_.sectors[k] + run && run < 256) ++run;
      Status st = sectors_.ReadRun(chain_.sectors[k], run, raw_.get() + k * sectorSize);
      if (st.failed()) {
        entries_.clear();
        raw_.reset();
        return st;
      }
      k += run;
    }
  }
  entries_.Reset(count);
  if (entries_.empty() || At(0).type != kRoot)
    return Status(STG_E_DOCFILECORRUPT, "the first directory entry is not a root entry", 0,
                  chain_.sectors.empty() ? kNoNumber : chain_.sectors[0]);
  At(0).parent = kNoEntry;
  return S_OK;
}

// Fills the stored fields of entry `e`, just made, from the directory's bytes.
void Directory::Decode(DirEntry& d, std::uint32_t e) const {
  const std::uint8_t* at = views_.empty() ? raw_.get() + (std::size_t)e * format::kEntrySize
                                          : views_[e >> entryShift_] + (std::size_t)(e & ((1u << entryShift_) - 1)) * format::kEntrySize;
  const format::DirectoryEntry& r = *format::EntryAt(at);
  unsigned nameBytes = r.nameBytes.get();
  unsigned units = (nameBytes >= 2 && nameBytes <= 64 && !(nameBytes & 1)) ? nameBytes / 2 - 1 : 31;
#if defined(__SSE2__)
  // The name and its key from one load of the 64 bytes: the units up to the first 0 among the
  // first `units` (as EntryName::AssignStored reads them), every unit kept (those past the name
  // are never read), and the key folded from the same vectors.
  {
    const __m128i w0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
    const __m128i w2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 32));
    const __m128i w3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 48));
    const __m128i zero = _mm_setzero_si128();
    const std::uint64_t zeros = (std::uint64_t)(std::uint16_t)_mm_movemask_epi8(_mm_cmpeq_epi16(w0, zero)) |
                                (std::uint64_t)(std::uint16_t)_mm_movemask_epi8(_mm_cmpeq_epi16(w1, zero)) << 16 |
                                (std::uint64_t)(std::uint16_t)_mm_movemask_epi8(_mm_cmpeq_epi16(w2, zero)) << 32 |
                                (std::uint64_t)(std::uint16_t)_mm_movemask_epi8(_mm_cmpeq_epi16(w3, zero)) << 48;
    const unsigned found = zeros ? (unsigned)std::countr_zero(zeros) / 2 : 32;
    const unsigned len = std::min(found, std::min<unsigned>(units, format::kMaxNameUnits));
    // The units from the vectors loaded (the last 14 bytes from the entry: the units field ends
    // 2 bytes short of the fourth vector); the lengths after, as a byte store may alias them.
    char16_t* const to = d.name.units_;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), w0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 8), w1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), w2);
    std::memcpy(to + 24, at + 48, sizeof d.name.units_ - 48);
    d.name.len_ = (std::uint8_t)len;
    d.key.len = (std::uint8_t)len;
    if (!FoldAscii(w0, w1, w2, w3, len, d.key.bytes, &d.key.hash)) d.key.Set(d.name);
  }
#else
  d.name.AssignStored(at, units);
  d.key.SetStored(at, d.name);
#endif
  d.type = r.type;
  d.color = r.color;
  d.left = r.leftSibling.get();
  d.right = r.rightSibling.get();
  d.child = r.child.get();
  std::memcpy(&d.clsid, r.clsid, sizeof d.clsid);
  d.stateBits = r.stateBits.get();
  d.creationTime = r.creationTime.get();
  d.modifiedTime = r.modifiedTime.get();
  d.startSector = r.startSector.get();
  d.size = r.streamSize.get();
  if (version3_) d.size &= 0xFFFFFFFFULL;  // old writers left garbage in the high word
}

// Reconstructs the children of one storage from its tree, the first time they are asked for
// (an open reads the entries; only the storages that a look-up passes through get their list and
// their children's name keys). A damaged tree (a link out of range, to an entry of a wrong type,
// or to one that a tree already holds) marks its storage; the children found before stay. Every
// storage is reached through its parent, so the trees nearer the root claim a shared entry first.
// The usual case in one walk: an intact tree whose walk in order meets each child once, every
// name greater than the one before. The children come out sorted, each claimed for `p` and keyed,
// exactly as the general walk below leaves them for such a tree. At the first thing out of the
// ordinary (a link out of range, to entry 0, to an entry already claimed or of a wrong type, two
// names out of order or equal, a tree deeper than the walk keeps track of) the claims are undone
// and false is answered, and the general walk does the work with its answers for damage.
bool Directory::BuildOrderedKids(std::uint32_t p) {
  DirEntry& parent = At(p);
  auto& kids = parent.kids;
  kids.clear();
  kids.reserve(64);
  constexpr unsigned kDepth = 64;
  // The path from the tree's root: each node's number and its entry (the table does not move
  // while the walk makes entries).
  std::uint32_t stack[kDepth];
  DirEntry* nodes[kDepth];
  unsigned sp = 0;
  const std::uint32_t count = size();
  const NameKey* last = nullptr;  // of the child listed last
  std::uint32_t cur = parent.child;
  bool ok = true;
  while (ok && (cur != kNoEntry || sp)) {
    while (cur != kNoEntry) {
      if (cur >= count || cur == 0 || sp == kDepth) {
        ok = false;
        break;
      }
      DirEntry& d = At(cur);
      if (d.parent != kNoEntry || (d.type != kStorage && d.type != kStream)) {
        ok = false;
        break;
      }
      d.parent = p;
      stack[sp] = cur;
      nodes[sp++] = &d;
      cur = d.left;
    }
    if (!ok) break;
    DirEntry& d = *nodes[--sp];
    if (last && !(*last < d.key)) {
      ++sp;  // claimed, not yet listed: undone with the stack
      ok = false;
      break;
    }
    kids.push_back(stack[sp]);
    last = &d.key;
    cur = d.right;
  }
  if (ok) return true;
  for (std::uint32_t k : kids) At(k).parent = kNoEntry;
  for (unsigned i = 0; i < sp; ++i) nodes[i]->parent = kNoEntry;
  kids.clear();
  return false;
}

void Directory::BuildKids(std::uint32_t p) {
  DirEntry& parent = At(p);
  if (parent.kidsBuilt) return;
  if (BuildOrderedKids(p)) {
    parent.kidsBuilt = true;
    BuildIndex(p, true);
    return;
  }
  parent.kids.clear();
  std::vector<std::uint32_t> stack, order;
  // Room for a storage of a few dozen children (a message's) from the start.
  stack.reserve(64);
  parent.kids.reserve(64);
  if (parent.child != kNoEntry) stack.push_back(parent.child);
  while (!stack.empty()) {
    std::uint32_t id = stack.back();
    stack.pop_back();
    bool claimed = id < entries_.size() && (id == 0 || At(id).parent != kNoEntry);
    if (id >= entries_.size() || claimed || (At(id).type != kStorage && At(id).type != kStream)) {
      parent.damagedTree = true;
      fat_.Distrust(Status(STG_E_DOCFILECORRUPT,
                           id >= entries_.size() ? "a tree link points past the last entry"
                           : claimed             ? "an entry is reached twice in the trees"
                                                 : "a tree link points to an unused entry",
                           p));
      continue;
    }
    DirEntry& d = At(id);
    d.parent = p;
    parent.kids.push_back(id);
    if (d.left != kNoEntry) stack.push_back(d.left);
    if (d.right != kNoEntry) stack.push_back(d.right);
  }
  parent.kidsBuilt = true;
  // An intact tree read in order gives the children sorted already; when it does, with no two
  // names equal, that is the order the sort would give. Otherwise they are sorted.
  bool inOrder = !parent.damagedTree;
  if (inOrder) {
    stack.clear();
    order.reserve(parent.kids.size());
    std::uint32_t cur = parent.child;
    while (inOrder && (cur != kNoEntry || !stack.empty())) {
      for (; cur != kNoEntry && stack.size() <= parent.kids.size(); cur = At(cur).left) stack.push_back(cur);
      if (cur != kNoEntry) break;  // deeper than the tree has nodes: not what it seemed
      cur = stack.back();
      stack.pop_back();
      if (!order.empty() && !(At(order.back()).key < At(cur).key)) inOrder = false;
      order.push_back(cur);
      cur = At(cur).right;
    }
    inOrder = inOrder && cur == kNoEntry && order.size() == parent.kids.size();
  }
  if (inOrder) parent.kids.swap(order);
  else SortKids(p);
  BuildIndex(p);
}

void Directory::Materialize() {
  if (views_.empty()) return;
  for (std::uint32_t e = 0; e < entries_.size(); ++e) (void)At(e);
  views_.clear();
  views_.shrink_to_fit();
}

void Directory::BuildAllTrees() {
  std::vector<std::uint32_t> storages{0};
  while (!storages.empty()) {
    std::uint32_t p = storages.back();
    storages.pop_back();
    BuildKids(p);
    for (std::uint32_t k : At(p).kids)
      if (At(k).type == kStorage) storages.push_back(k);
  }
}

void Directory::InitNew() {
  entries_.clear();
  for (unsigned i = 0; i < sectors_.sectorSize() / format::kEntrySize; ++i) {
    entries_.push_back(DirEntry{});
    entries_.back().kidsBuilt = true;
  }
  SetName(0, u"Root Entry");
  At(0).type = kRoot;
  At(0).color = format::kBlack;
  At(0).startSector = format::kEndOfChain;
  for (std::uint32_t i = 0; i < entries_.size(); ++i) changed_.insert(i);
}

// ---- look-ups --------------------------------------------------------------------------------------

// The first child that bears the name, the one that a walk in order would meet first: from the
// name index when the storage has one, else by a binary search of the sorted children.
Status Directory::Find(std::uint32_t parent, std::u16string_view name, std::uint32_t* found) {
  NameKey key(NameKey::Unset{});
  return Find(parent, key.Set(name) ? &key : nullptr, found);
}

Status Directory::Find(std::uint32_t parent, const NameKey* asked, std::uint32_t* found) {
  const auto& kids = Kids(parent);
  if (asked) {
    const NameKey& key = *asked;
    const DirEntry& p = entries_[parent];
    if (!p.index.empty()) {
      const std::uint32_t e = IndexFind(p, key);
      if (e != kNoEntry) {
        *found = e;
        return S_OK;
      }
    } else {
      auto it = std::lower_bound(kids.begin(), kids.end(), key,
                                 [this](std::uint32_t k, const NameKey& v) { return At(k).key < v; });
      if (it != kids.end() && At(*it).key == key) {
        *found = *it;
        return S_OK;
      }
    }
  }
  if (At(parent).damagedTree) return Status(STG_E_DOCFILECORRUPT, "the storage's tree is damaged", parent);
  return STG_E_FILENOTFOUND;
}

// ---- the name index ----------------------------------------------------------------------------------
//
// Linear probing in a table of at least twice as many slots as children; a slot holds the low
// word of the key's hash (which also picks the slot a probe starts from) and the entry.

namespace {
constexpr std::uint64_t kEmptySlot = ~0ull;
inline std::uint32_t SlotEntry(std::uint64_t slot) { return (std::uint32_t)slot; }
inline std::uint32_t SlotTag(std::uint64_t slot) { return (std::uint32_t)(slot >> 32); }
}  // namespace

void Directory::BuildIndex(std::uint32_t parent, bool distinct) {
  DirEntry& p = entries_[parent];
  p.index.clear();
  if (p.kids.size() < kIndexFrom) return;
  std::size_t slots = 16;
  while (slots < 2 * p.kids.size()) slots *= 2;
  p.index.assign(slots, kEmptySlot);
  const std::size_t mask = slots - 1;
  std::uint64_t* const index = p.index.data();
  if (distinct) {
    // Every child is made and keyed (the walk that listed them compared their keys).
    for (std::uint32_t k : p.kids) {
      const std::uint32_t tag = entries_[k].key.Hash();
      std::size_t i = tag & mask;
      while (SlotEntry(index[i]) != kNoEntry) i = (i + 1) & mask;
      index[i] = (std::uint64_t)tag << 32 | k;
    }
    return;
  }
  // As IndexAdd, child by child in order (of equal keys the first stays).
  for (std::uint32_t k : p.kids) {
    const NameKey& key = At(k).key;
    const std::uint32_t tag = key.Hash();
    std::size_t i = tag & mask;
    for (;; i = (i + 1) & mask) {
      const std::uint64_t slot = index[i];
      if (SlotEntry(slot) == kNoEntry) {
        index[i] = (std::uint64_t)tag << 32 | k;
        break;
      }
      if (SlotTag(slot) == tag && At(SlotEntry(slot)).key == key) break;
    }
  }
}

std::uint32_t Directory::IndexFind(const DirEntry& p, const NameKey& key) const {
  const std::size_t mask = p.index.size() - 1;
  const std::uint32_t tag = key.Hash();
  for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = p.index[i];
    if (SlotEntry(slot) == kNoEntry) return kNoEntry;
    if (SlotTag(slot) == tag && At(SlotEntry(slot)).key == key) return SlotEntry(slot);
  }
}

// Adds child e unless a child of the same key is there already.
void Directory::IndexAdd(DirEntry& p, std::uint32_t e) {
  if (p.index.empty()) return;
  const NameKey& key = At(e).key;
  const std::size_t mask = p.index.size() - 1;
  const std::uint32_t tag = key.Hash();
  std::size_t i = tag & mask;
  for (;; i = (i + 1) & mask) {
    const std::uint64_t slot = p.index[i];
    if (SlotEntry(slot) == kNoEntry) break;
    if (SlotTag(slot) == tag && At(SlotEntry(slot)).key == key) return;
  }
  p.index[i] = (std::uint64_t)tag << 32 | e;
}

// Takes child e out (when it is the one indexed for its key), moving the slots behind it up so
// that no probe stops short; a remaining child of the same key then takes its place.
void Directory::IndexRemove(DirEntry& p, std::uint32_t e) {
  if (p.index.empty()) return;
  const NameKey& key = At(e).key;
  const std::size_t mask = p.index.size() - 1;
  const std::uint32_t tag = key.Hash();
  std::size_t i = tag & mask;
  for (;; i = (i + 1) & mask) {
    const std::uint64_t slot = p.index[i];
    if (SlotEntry(slot) == kNoEntry) return;  // not indexed: an equal key stands for it
    if (SlotEntry(slot) == e) break;
  }
  for (std::size_t j = i;;) {
    j = (j + 1) & mask;
    const std::uint64_t slot = p.index[j];
    if (SlotEntry(slot) == kNoEntry) break;
    const std::size_t home = SlotTag(slot) & mask;
    // The slot at j may move to i when its probe passes i on its way from home to j.
    const bool passes = i <= j ? (home <= i || home > j) : (home <= i && home > j);
    if (passes) {
      p.index[i] = slot;
      i = j;
    }
  }
  p.index[i] = kEmptySlot;
  auto it = std::lower_bound(p.kids.begin(), p.kids.end(), key,
                             [this](std::uint32_t k, const NameKey& v) { return At(k).key < v; });
  if (it != p.kids.end() && *it != e && At(*it).key == key) IndexAdd(p, *it);
}

// ---- changes ---------------------------------------------------------------------------------------

void Directory::SetName(std::uint32_t e, std::u16string_view name) {
  DirEntry& d = At(e);
  NameKey key;
  key.Set(name);
  // A child keeps its key while it is in a storage's list (a rename takes it out first, and a
  // stream replaced by one of the same name up to case keeps it); should one change there, the
  // storage's index is made anew.
  const bool moves = d.parent != kNoEntry && !(key == d.key) && d.parent < entries_.size() && !entries_[d.parent].index.empty();
  d.name = name;
  d.key = key;
  if (moves) BuildIndex(d.parent);
}

void Directory::SortKids(std::uint32_t parent) {
  auto& kids = At(parent).kids;
  std::stable_sort(kids.begin(), kids.end(),
                   [this](std::uint32_t a, std::uint32_t b) { return At(a).key < At(b).key; });
  if (!At(parent).index.empty()) BuildIndex(parent);
}

void Directory::MarkSectorChanged(std::size_t k) {
  const unsigned perSector = sectors_.sectorSize() / format::kEntrySize;
  for (unsigned i = 0; i < perSector; ++i) changed_.insert((std::uint32_t)(k * perSector + i));
}

std::uint32_t Directory::AllocateEntry() {
  for (std::uint32_t i = 1; i < entries_.size(); ++i)
    if (At(i).type == kUnused && At(i).parent == kNoEntry) {
      if (i < treeChecked_.size()) treeChecked_[i] = kUnchecked;
      return i;
    }
  std::uint32_t first = (std::uint32_t)entries_.size();
  for (unsigned i = 0; i < sectors_.sectorSize() / format::kEntrySize; ++i) {
    entries_.push_back(DirEntry{});
    entries_.back().kidsBuilt = true;
    MarkChanged((std::uint32_t)entries_.size() - 1);
  }
  return first;
}

void Directory::Insert(std::uint32_t parent, std::uint32_t e) {
  BuildKids(parent);
  const TreeShape shape = CheckTree(parent);  // before the new child joins the list
  DirEntry& d = At(e);
  d.parent = parent;
  auto& kids = At(parent).kids;
  kids.insert(std::upper_bound(kids.begin(), kids.end(), e,
                               [this](std::uint32_t a, std::uint32_t b) { return At(a).key < At(b).key; }),
              e);
  DirEntry& p = At(parent);
  if (p.index.empty() ? kids.size() >= kIndexFrom : 2 * kids.size() > p.index.size()) BuildIndex(parent);
  else IndexAdd(p, e);
  MarkChanged(e);
  if (shape == kBroken) RebuildTree(parent);
  else InsertIntoTree(parent, e, shape == kRedBlack);
}

void Directory::Remove(std::uint32_t parent, std::uint32_t e) {
  BuildKids(parent);
  auto& kids = At(parent).kids;
  const TreeShape shape = CheckTree(parent);
  kids.erase(std::remove(kids.begin(), kids.end(), e), kids.end());
  IndexRemove(At(parent), e);
  if (shape == kBroken) RebuildTree(parent);
  else RemoveFromTree(parent, e, shape == kRedBlack);
  At(e).parent = kNoEntry;
}

// ---- the red-black tree of one storage ---------------------------------------------------------------

Directory::TreeShape Directory::CheckTree(std::uint32_t storage) {
  if (treeChecked_.size() < entries_.size()) treeChecked_.resize(entries_.size(), kUnchecked);
  if (treeChecked_[storage] != kUnchecked) return (TreeShape)treeChecked_[storage];
  const DirEntry& p = At(storage);
  bool ok = !p.damagedTree;
  // In order: the walk meets exactly the children, each key greater than the one before.
  if (ok) {
    std::vector<std::uint32_t> stack;
    std::size_t met = 0;
    const NameKey* last = nullptr;
    std::uint32_t cur = p.child;
    while (ok && (cur != kNoEntry || !stack.empty())) {
      while (cur != kNoEntry && stack.size() <= p.kids.size()) {
        stack.push_back(cur);
        cur = At(cur).left;
      }
      if (cur != kNoEntry) { ok = false; break; }
      cur = stack.back();
      stack.pop_back();
      if (met >= p.kids.size() || p.kids[met] != cur || (last && !(*last < At(cur).key))) ok = false;
      last = &At(cur).key;
      ++met;
      cur = At(cur).right;
    }
    ok = ok && met == p.kids.size();
  }
  if (!ok) {
    treeChecked_[storage] = kBroken;
    return kBroken;
  }
  // Colours: red or black only, no red node with a red child, the same number of black nodes on
  // every path (the depth is bounded: the walk above met each node once).
  {
    struct Frame { std::uint32_t node; int blacks; };
    std::vector<Frame> stack;
    int pathBlacks = -1;
    if (p.child != kNoEntry) stack.push_back({p.child, 0});
    else pathBlacks = 0;
    while (ok && !stack.empty()) {
      Frame f = stack.back();
      stack.pop_back();
      const DirEntry& d = At(f.node);
      if (d.color != format::kRed && d.color != format::kBlack) { ok = false; break; }
      if (d.color == format::kRed && (IsRed(d.left) || IsRed(d.right))) { ok = false; break; }
      int blacks = f.blacks + (d.color == format::kBlack);
      for (std::uint32_t k : {d.left, d.right}) {
        if (k != kNoEntry) {
          stack.push_back({k, blacks});
        } else if (pathBlacks < 0) {
          pathBlacks = blacks;
        } else if (pathBlacks != blacks) {
          ok = false;
        }
      }
    }
  }
  treeChecked_[storage] = ok ? kRedBlack : kOrderedOnly;
  return (TreeShape)treeChecked_[storage];
}

// The node's parent in the tree, found by descending from the root by its key (keys are unique
// in a valid tree, and each step below keeps them in order).
std::uint32_t Directory::TreeParent(std::uint32_t storage, std::uint32_t node) const {
  std::uint32_t above = kNoEntry, cur = At(storage).child;
  const NameKey& key = At(node).key;
  while (cur != kNoEntry && cur != node) {
    above = cur;
    cur = key < At(cur).key ? At(cur).left : At(cur).right;
  }
  return above;
}

void Directory::SetLeft(std::uint32_t e, std::uint32_t v) {
  if (At(e).left != v) {
    At(e).left = v;
    MarkChanged(e);
  }
}
void Directory::SetRight(std::uint32_t e, std::uint32_t v) {
  if (At(e).right != v) {
    At(e).right = v;
    MarkChanged(e);
  }
}
void Directory::SetColor(std::uint32_t e, std::uint8_t c) {
  if (e != kNoEntry && At(e).color != c) {
    At(e).color = c;
    MarkChanged(e);
  }
}

// Puts `to` where `from` hangs below `above` (the storage's child link when above is kNoEntry).
void Directory::Relink(std::uint32_t storage, std::uint32_t above, std::uint32_t from, std::uint32_t to) {
  if (above == kNoEntry) {
    if (At(storage).child != to) {
      At(storage).child = to;
      MarkChanged(storage);
    }
  } else if (At(above).left == from) {
    SetLeft(above, to);
  } else {
    SetRight(above, to);
  }
}

void Directory::RotateLeft(std::uint32_t storage, std::uint32_t x) {
  std::uint32_t above = TreeParent(storage, x);
  std::uint32_t y = At(x).right;
  SetRight(x, At(y).left);
  SetLeft(y, x);
  Relink(storage, above, x, y);
}

void Directory::RotateRight(std::uint32_t storage, std::uint32_t x) {
  std::uint32_t above = TreeParent(storage, x);
  std::uint32_t y = At(x).left;
  SetLeft(x, At(y).right);
  SetRight(y, x);
  Relink(storage, above, x, y);
}

void Directory::InsertIntoTree(std::uint32_t storage, std::uint32_t z, bool rebalance) {
  DirEntry& d = At(z);
  d.left = d.right = kNoEntry;
  d.color = rebalance ? format::kRed : format::kBlack;
  MarkChanged(z);
  std::uint32_t above = kNoEntry, cur = At(storage).child;
  while (cur != kNoEntry) {
    above = cur;
    cur = d.key < At(cur).key ? At(cur).left : At(cur).right;
  }
  if (above == kNoEntry) Relink(storage, kNoEntry, kNoEntry, z);
  else if (d.key < At(above).key) SetLeft(above, z);
  else SetRight(above, z);
  if (!rebalance) return;  // a tree in order whose colours were not kept: kept as its writer left it
  // Restore the colours on the way up.
  std::uint32_t node = z;
  for (;;) {
    std::uint32_t p = TreeParent(storage, node);
    if (p == kNoEntry || !IsRed(p)) break;
    std::uint32_t g = TreeParent(storage, p);
    // A red root (stored trees may have one: the rules hold without a black root) takes a red
    // child: blackening the root below restores the rules.
    if (g == kNoEntry) break;
    bool parentIsLeft = At(g).left == p;
    std::uint32_t uncle = parentIsLeft ? At(g).right : At(g).left;
    if (IsRed(uncle)) {
      SetColor(p, format::kBlack);
      SetColor(uncle, format::kBlack);
      SetColor(g, format::kRed);
      node = g;
      continue;
    }
    if (parentIsLeft) {
      if (At(p).right == node) {
        RotateLeft(storage, p);
        std::swap(node, p);
      }
      SetColor(p, format::kBlack);
      SetColor(g, format::kRed);
      RotateRight(storage, g);
    } else {
      if (At(p).left == node) {
        RotateRight(storage, p);
        std::swap(node, p);
      }
      SetColor(p, format::kBlack);
      SetColor(g, format::kRed);
      RotateLeft(storage, g);
    }
    break;
  }
  SetColor(At(storage).child, format::kBlack);
}

void Directory::RemoveFromTree(std::uint32_t storage, std::uint32_t z, bool rebalance) {
  const std::uint32_t zParent = TreeParent(storage, z);
  std::uint32_t x, xParent;
  bool xIsLeft;
  std::uint8_t removedColor = At(z).color;
  if (At(z).left == kNoEntry || At(z).right == kNoEntry) {
    x = At(z).left == kNoEntry ? At(z).right : At(z).left;
    xParent = zParent;
    xIsLeft = zParent != kNoEntry && At(zParent).left == z;
    Relink(storage, zParent, z, x);
  } else {
    // The successor y (leftmost of the right subtree) takes z's place and colour.
    std::uint32_t yParent = z, y = At(z).right;
    while (At(y).left != kNoEntry) {
      yParent = y;
      y = At(y).left;
    }
    removedColor = At(y).color;
    x = At(y).right;
    if (yParent == z) {
      xParent = y;
      xIsLeft = false;
    } else {
      xParent = yParent;
      xIsLeft = true;
      SetLeft(yParent, x);
      SetRight(y, At(z).right);
    }
    Relink(storage, zParent, z, y);
    SetLeft(y, At(z).left);
    SetColor(y, At(z).color);
  }
  if (rebalance && removedColor == format::kBlack) {
    // x carries an extra black: move it up or settle it by recolouring and rotations.
    while (x != At(storage).child && !IsRed(x)) {
      if (xIsLeft) {
        std::uint32_t w = At(xParent).right;
        if (w == kNoEntry) break;  // not in a valid tree
        if (IsRed(w)) {
          SetColor(w, format::kBlack);
          SetColor(xParent, format::kRed);
          RotateLeft(storage, xParent);
          w = At(xParent).right;
          if (w == kNoEntry) break;
        }
        if (!IsRed(At(w).left) && !IsRed(At(w).right)) {
          SetColor(w, format::kRed);
          x = xParent;
        } else {
          if (!IsRed(At(w).right)) {
            SetColor(At(w).left, format::kBlack);
            SetColor(w, format::kRed);
            RotateRight(storage, w);
            w = At(xParent).right;
          }
          SetColor(w, At(xParent).color);
          SetColor(xParent, format::kBlack);
          SetColor(At(w).right, format::kBlack);
          RotateLeft(storage, xParent);
          x = At(storage).child;
          break;
        }
      } else {
        std::uint32_t w = At(xParent).left;
        if (w == kNoEntry) break;
        if (IsRed(w)) {
          SetColor(w, format::kBlack);
          SetColor(xParent, format::kRed);
          RotateRight(storage, xParent);
          w = At(xParent).left;
          if (w == kNoEntry) break;
        }
        if (!IsRed(At(w).left) && !IsRed(At(w).right)) {
          SetColor(w, format::kRed);
          x = xParent;
        } else {
          if (!IsRed(At(w).left)) {
            SetColor(At(w).right, format::kBlack);
            SetColor(w, format::kRed);
            RotateLeft(storage, w);
            w = At(xParent).left;
          }
          SetColor(w, At(xParent).color);
          SetColor(xParent, format::kBlack);
          SetColor(At(w).left, format::kBlack);
          RotateRight(storage, xParent);
          x = At(storage).child;
          break;
        }
      }
      // One level up.
      xParent = TreeParent(storage, x);
      xIsLeft = xParent != kNoEntry && At(xParent).left == x;
      if (xParent == kNoEntry) break;
    }
    SetColor(x, format::kBlack);
  }
}

// Lays the children of `parent` out as a balanced tree: nodes on the deepest level red when the
// tree is not perfect, all others black, which satisfies the red-black rules.
void Directory::RebuildTree(std::uint32_t parent) {
  SortKids(parent);
  auto& kids = At(parent).kids;
  std::size_t n = kids.size();
  unsigned deepest = 0;
  while ((std::size_t(2) << deepest) - 1 < n) ++deepest;  // smallest D with 2^(D+1)-1 >= n
  bool perfect = n == (std::size_t(2) << deepest) - 1;
  struct Builder {
    Directory* dir;
    std::vector<std::uint32_t>& kids;
    unsigned deepest;
    bool perfect;
    std::uint32_t Build(std::ptrdiff_t lo, std::ptrdiff_t hi, unsigned depth) {
      if (lo > hi) return kNoEntry;
      std::ptrdiff_t mid = lo + (hi - lo) / 2;
      std::uint32_t id = kids[(std::size_t)mid];
      std::uint32_t l = Build(lo, mid - 1, depth + 1);
      std::uint32_t r = Build(mid + 1, hi, depth + 1);
      std::uint8_t color = (!perfect && depth == deepest) ? format::kRed : format::kBlack;
      DirEntry& d = dir->At(id);
      if (d.left != l || d.right != r || d.color != color) {
        d.left = l;
        d.right = r;
        d.color = color;
        dir->MarkChanged(id);
      }
      return id;
    }
  } b{this, kids, deepest, perfect};
  std::uint32_t root = b.Build(0, (std::ptrdiff_t)n - 1, 0);
  if (At(parent).child != root) {
    At(parent).child = root;
    MarkChanged(parent);
  }
  At(parent).damagedTree = false;
  if (treeChecked_.size() < entries_.size()) treeChecked_.resize(entries_.size(), kUnchecked);
  treeChecked_[parent] = kRedBlack;
}

// ---- publication -----------------------------------------------------------------------------------

void Directory::Serialize(std::uint32_t e, format::DirectoryEntry* r) const {
  std::memset(r, 0, sizeof *r);
  const DirEntry& d = At(e);
  if (d.type == kUnused) {
    r->leftSibling.set(kNoEntry);
    r->rightSibling.set(kNoEntry);
    r->child.set(kNoEntry);
    return;
  }
  std::size_t units = std::min<std::size_t>(d.name.size(), format::kMaxNameUnits);
  for (std::size_t i = 0; i < units; ++i) r->name[i].set(d.name[i]);
  r->nameBytes.set((std::uint16_t)((units + 1) * 2));
  r->type = d.type;
  r->color = d.color;
  r->leftSibling.set(d.left);
  r->rightSibling.set(d.right);
  r->child.set(d.child);
  std::memcpy(r->clsid, &d.clsid, sizeof r->clsid);
  r->stateBits.set(d.stateBits);
  r->creationTime.set(d.creationTime);
  r->modifiedTime.set(d.modifiedTime);
  r->startSector.set(d.startSector);
  r->streamSize.set(d.size);
}

Status Directory::Publish() {
  const unsigned sectorSize = sectors_.sectorSize();
  const unsigned perSector = sectorSize / format::kEntrySize;
  std::set<std::uint32_t> dirtySectors;
  for (std::uint32_t e : changed_) dirtySectors.insert(e / perSector);
  std::vector<std::uint8_t> buf(sectorSize);
  for (std::uint32_t k : dirtySectors) {
    for (unsigned i = 0; i < perSector; ++i) Serialize(k * perSector + i, format::EntryAt(&buf[i * format::kEntrySize]));
    Status st = fat_.WriteChain(chain_, (std::uint64_t)k * sectorSize, buf.data(), sectorSize);
    if (st.failed()) return st;
  }
  changed_.clear();
  return S_OK;
}

}  // namespace tv::cfb
