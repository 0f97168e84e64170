// The mini FAT and the mini stream (see mini_store.h).
#include "mini_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace tv::cfb {
namespace {
std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
// Noted for a sector of the mini stream that the device does not keep whole.
const std::uint8_t kNotWhole = 0;
// A link of the mini FAT read where a sector's bytes lie (a byte buffer): the type may alias them.
#if defined(__GNUC__)
typedef std::uint32_t __attribute__((__may_alias__)) LinkWord;
#else
typedef std::uint32_t LinkWord;
#endif
}  // namespace

using format::kEndOfChain;
using format::kFreeSector;
using format::kMiniSectorSize;
using format::kMiniStreamCutoff;

// Nothing is read here. LoadMiniFat and LoadStream start from these values and run once each, so
// the place has to be set before either is called.
void MiniStore::Place(std::uint32_t miniFatStart, std::uint32_t miniFatCount, std::uint32_t streamStart,
                      std::uint64_t streamBytes) {
  miniFatStart_ = miniFatStart;
  miniFatCountHint_ = miniFatCount;
  streamStart_ = streamStart;
  streamBytes_ = streamBytes;
  // A partial last unit counts as a whole one: 130 bytes give 3 mini sectors.
  miniSectorCount_ = CeilDiv(streamBytes, kMiniSectorSize);
}

Status MiniStore::LoadMiniFat() {
  if (miniFatLoaded_) return miniFatStatus_;
  miniFatLoaded_ = true;
  miniFatChain_.Clear();
  miniFatChain_.mini = false;
  const std::uint32_t known = fat_.sectorsKnown();
  const std::uint32_t per = fat_.entriesPerSector();
  WalkSet seen;
  std::uint32_t s = miniFatStart_;
  alignas(4) std::uint8_t buf[4096];
  const std::uint8_t* piece = nullptr;
  std::uint64_t pieceStart = 0;
  std::size_t pieceBytes = 0;
  SectorCache& sectors = fat_.sectors();
  // Follow the chain to its end; the header's count only caps it (some writers leave it off).
  std::uint64_t cap = miniFatCountHint_ ? std::min<std::uint64_t>(miniFatCountHint_, known) : known;
  if (miniFatCountHint_) miniFat_.reserve((std::size_t)std::min<std::uint64_t>(cap, sectors.sectorsInFile()) * per);
  // Room for the chain of a message's mini FAT (a few sectors) from the start.
  miniFatChain_.sectors.reserve((std::size_t)std::min<std::uint64_t>(cap, 16));
  while (s != kEndOfChain && miniFatChain_.sectors.size() < cap) {
    if (s >= sectors.sectorsInFile() || seen.TestAndSet(s)) {
      miniFatStatus_ = Status(STG_E_DOCFILECORRUPT,
                              s >= sectors.sectorsInFile() ? "the mini-FAT chain runs past the end of the file" : "the mini-FAT chain loops",
                              kNoNumber, s);
      break;
    }
    // From the piece of the file the device keeps in place, asked once for each piece.
    const std::uint8_t* bytes = nullptr;
    const std::uint64_t off = sectors.OffsetOf(s);
    if (!piece || off < pieceStart || off - pieceStart + per * 4 > pieceBytes) {
      piece = sectors.ResidentPiece(s, &pieceStart, &pieceBytes);
      if (piece && (off < pieceStart || off - pieceStart + per * 4 > pieceBytes)) piece = nullptr;
    }
    if (piece) bytes = piece + (off - pieceStart);
    if (!bytes) {
      Status st = sectors.ReadSector(s, buf);
      if (st.failed()) {
        miniFatStatus_ = st;
        break;
      }
      bytes = buf;
    }
    miniFatChain_.sectors.push_back(s);
    const std::size_t at = miniFat_.size();
    if constexpr (std::endian::native == std::endian::little) {
      // Appended straight from the sector's bytes, as this machine's numbers (no zeros first).
      const auto* words = reinterpret_cast<const LinkWord*>(bytes);
      miniFat_.insert(miniFat_.end(), words, words + per);
    } else {
      miniFat_.resize(at + per);
      for (unsigned i = 0; i < per; ++i) miniFat_[at + i] = tv::bytes::Load32(bytes + i * 4);
    }
    std::uint32_t next;
    Status st = fat_.Next(s, &next);
    if (st.failed()) {
      miniFatStatus_ = st;
      break;
    }
    s = next;
  }
  if (miniFatStatus_.failed()) fat_.Distrust(miniFatStatus_);
  return miniFatStatus_;
}

Status MiniStore::LoadStream() {
  if (streamLoaded_) return streamStatus_;
  streamLoaded_ = true;
  stream_.Clear();
  stream_.mini = false;
  if (miniSectorCount_ == 0) return S_OK;
  const std::uint32_t known = fat_.sectorsKnown();
  std::uint64_t need = CeilDiv(streamBytes_, fat_.sectors().sectorSize());
  FatWalk walk(fat_);
  std::uint32_t s = streamStart_;
  stream_.sectors.reserve((std::size_t)std::min<std::uint64_t>(need, known));
  while (stream_.sectors.size() < need) {
    if (s >= known || walk.Repeats(s, stream_.sectors)) {
      streamStatus_ = Status(STG_E_DOCFILECORRUPT, s >= known ? "the mini stream runs past the last sector" : "the mini stream's chain loops",
                             0, s);
      break;
    }
    stream_.sectors.push_back(s);
    Status st = walk.Next(s, &s);
    if (st.failed()) {
      if (stream_.sectors.size() < need) streamStatus_ = st.As(STG_E_DOCFILECORRUPT).About(0);
      break;
    }
  }
  if (streamStatus_.failed()) fat_.Distrust(streamStatus_);
  return streamStatus_;
}

// Extends the mini chain far enough for off + n, then reads through the mini stream's regular
// chain, one run of neighbouring mini sectors at a time. The mini FAT and the mini stream must be
// loaded.
Status MiniStore::Read(Chain& c, std::uint64_t off, void* out, std::size_t n) {
  if (n == 0) return S_OK;
  Status st = Extend(c, CeilDiv(off + n, kMiniSectorSize));
  if (st.failed()) return st;
  std::uint8_t* dst = (std::uint8_t*)out;
  while (n > 0) {
    std::uint64_t k = off / kMiniSectorSize;
    if (k >= c.sectors.size()) return Status(STG_E_DOCFILECORRUPT, "a read runs past the end of its mini chain");
    unsigned in = (unsigned)(off % kMiniSectorSize);
    std::size_t take = std::min<std::size_t>(n, kMiniSectorSize - in);
    // Mini sectors that follow each other in the mini stream are read in one piece.
    std::uint64_t first = k;
    // For 150 bytes at offset 10 of the chain 5, 6, 9, take starts at 54 and grows to 118 because
    // 6 follows 5. That piece is read at 5 * 64 + 10 = 330, and the next pass reads the last 32
    // bytes from mini sector 9.
    while (take < n && k + 1 < c.sectors.size() && c.sectors[k + 1] == c.sectors[k] + 1) {
      ++k;
      take = std::min<std::size_t>(n, take + kMiniSectorSize);
    }
    st = fat_.ReadChain(stream_, (std::uint64_t)c.sectors[first] * kMiniSectorSize + in, dst, take);
    if (st.failed()) return st;
    dst += take;
    off += take;
    n -= take;
  }
  return S_OK;
}

Status MiniStore::ReadWhole(std::uint32_t start, std::uint64_t size, void* out) {
  if (size == 0) return S_OK;
  const std::uint64_t units = CeilDiv(size, kMiniSectorSize);
  if (units > kMiniStreamCutoff / kMiniSectorSize) return Status(STG_E_DOCFILECORRUPT, "a stream is longer than the mini stream");
  // The walk first, with the checks and answers of Extend.
  std::uint32_t unit[kMiniStreamCutoff / kMiniSectorSize];
  std::uint32_t m = start;
  bool rising = true;  // every unit so far above the one before: a higher one cannot be a repeat
  for (std::uint64_t k = 0; k < units; ++k) {
    if (m >= miniSectorCount_) return Status(STG_E_DOCFILECORRUPT, "a mini-FAT chain leaves the mini stream", kNoNumber, m);
    if (!(rising && (k == 0 || m > unit[k - 1]))) {
      rising = false;
      for (std::uint64_t j = 0; j < k; ++j)
        if (unit[j] == m) return Status(STG_E_DOCFILECORRUPT, "a mini-FAT chain loops", kNoNumber, m);
    }
    unit[k] = m;
    if (k + 1 == units) break;  // the link of the last unit is not needed
    if (m >= miniFat_.size()) return Status(STG_E_DOCFILECORRUPT, "a mini sector lies past the mini FAT", kNoNumber, m);
    m = miniFat_[m];
  }
  // Each piece within one regular sector of the mini stream: straight from where the device
  // keeps it when it does, else through the chain.
  SectorCache& sectors = fat_.sectors();
  const unsigned shift = sectors.shift(), sectorSize = sectors.sectorSize();
  std::uint8_t* dst = (std::uint8_t*)out;
  for (std::uint64_t k = 0; k < units;) {
    // Units that follow each other in the mini stream are read in one piece.
    std::uint64_t run = 1;
    while (k + run < units && unit[k + run] == unit[k] + run) ++run;
    std::uint64_t off = (std::uint64_t)unit[k] * kMiniSectorSize;
    std::size_t take = (std::size_t)std::min<std::uint64_t>(run * kMiniSectorSize, size - k * kMiniSectorSize);
    k += run;
    while (take > 0) {
      const std::uint64_t at = off >> shift;
      const unsigned in = (unsigned)(off & (sectorSize - 1));
      const std::size_t piece = std::min<std::size_t>(take, sectorSize - in);
      const std::uint8_t* p = nullptr;
      if (at < stream_.sectors.size()) {
        // A whole sector's place is asked for once and noted: the device keeps it there until
        // the first change (ForgetViews). A sector it does not keep whole is asked for by the
        // piece, as before.
        if (viewsAllowed_) {
          if (views_.size() != stream_.sectors.size()) views_.assign(stream_.sectors.size(), nullptr);
          if (!views_[(std::size_t)at]) NoteViews((std::size_t)at);
          const std::uint8_t* view = views_[(std::size_t)at];
          if (view != &kNotWhole) p = view + in;
        }
        if (!p) p = sectors.Resident(stream_.sectors[(std::size_t)at], in, piece);
      }
      if (p) {
        std::memcpy(dst, p, piece);
      } else {
        Status st = fat_.ReadChain(stream_, off, dst, piece);
        if (st.failed()) return st;
      }
      dst += piece;
      off += piece;
      take -= piece;
    }
  }
  return S_OK;
}

// Notes where the device keeps sector `at` of the mini stream, and the sectors after it in the
// mini stream as far as they lie in the same piece the device keeps in place (asked for once),
// so that a mini stream laid out in order costs an ask for each piece.
void MiniStore::NoteViews(std::size_t at) {
  SectorCache& sectors = fat_.sectors();
  const unsigned sectorSize = sectors.sectorSize();
  const std::vector<std::uint32_t>& s = stream_.sectors;
  std::uint64_t start = 0;
  std::size_t bytes = 0;
  const std::uint8_t* piece = sectors.ResidentPiece(s[at], &start, &bytes);
  const std::uint64_t first = sectors.OffsetOf(s[at]);
  if (!piece || first < start || first - start + sectorSize > bytes) {
    views_[at] = &kNotWhole;
    return;
  }
  for (std::size_t i = at; i < s.size() && !views_[i]; ++i) {
    const std::uint64_t off = sectors.OffsetOf(s[i]);
    if (off < start || off - start + sectorSize > bytes) break;
    views_[i] = piece + (off - start);
  }
}

Status MiniStore::Resize(Chain& c, std::uint64_t count) {
  if (count < c.sectors.size()) {
    for (std::size_t k = (std::size_t)count; k < c.sectors.size(); ++k) Free(c.sectors[k]);
    c.sectors.resize((std::size_t)count);
    if (!c.sectors.empty()) Set(c.sectors.back(), kEndOfChain);
    return S_OK;
  }
  static const std::uint8_t zero[kMiniSectorSize] = {};
  while (c.sectors.size() < count) {
    std::uint32_t m = Allocate();
    if (!c.sectors.empty()) Set(c.sectors.back(), m);
    Set(m, kEndOfChain);
    c.sectors.push_back(m);
    Status st = fat_.WriteChain(stream_, (std::uint64_t)m * kMiniSectorSize, zero, kMiniSectorSize);
    if (st.failed()) return st;
  }
  return S_OK;
}

Status MiniStore::Write(Chain& c, std::uint64_t off, const void* in, std::size_t n) {
  Status st = Resize(c, std::max<std::uint64_t>(c.sectors.size(), CeilDiv(off + n, kMiniSectorSize)));
  if (st.failed()) return st;
  const std::uint8_t* src = (const std::uint8_t*)in;
  while (n > 0) {
    std::size_t k = (std::size_t)(off / kMiniSectorSize);
    unsigned at = (unsigned)(off % kMiniSectorSize);
    std::size_t take = std::min<std::size_t>(n, kMiniSectorSize - at);
    st = fat_.WriteChain(stream_, (std::uint64_t)c.sectors[k] * kMiniSectorSize + at, src, take);
    if (st.failed()) return st;
    src += take;
    off += take;
    n -= take;
  }
  return S_OK;
}

// Needs BeginMarking first. It stops at the first unit that is out of range or already claimed,
// and the units marked before that stay marked.
Status MiniStore::MarkUsed(const Chain& c) {
  for (std::uint32_t m : c.sectors) {
    if (m >= used_.size() || used_[m]) {
      Status why(STG_E_DOCFILECORRUPT, "a mini sector belongs to two streams", kNoNumber, m);
      fat_.Distrust(why);
      return why;
    }
    used_[m] = true;
  }
  return S_OK;
}

// No free unit lies below searchFrom_, so the search starts there. When it finds no gap, the mini
// stream grows by one unit in the count and the map; Resize writes the unit's bytes afterwards.
std::uint32_t MiniStore::Allocate() {
  while (searchFrom_ < miniSectorCount_ && used_[searchFrom_]) ++searchFrom_;
  if (searchFrom_ == miniSectorCount_) {
    ++miniSectorCount_;
    used_.push_back(false);
  }
  std::uint32_t m = searchFrom_++;
  used_[m] = true;
  return m;
}

void MiniStore::Free(std::uint32_t m) {
  used_[m] = false;
  Set(m, kFreeSector);
  // Keeps the rule Allocate relies on; without it the freed unit would be passed over.
  if (m < searchFrom_) searchFrom_ = m;
}

void MiniStore::Set(std::uint32_t m, std::uint32_t v) {
  const std::uint32_t per = fat_.entriesPerSector();
  // The table grows by whole sectors of free entries. With 128 entries per sector and 128 present,
  // setting entry 130 adds sector 1, which covers entries 128 to 255, and marks it for writing.
  while (m >= miniFat_.size()) {
    dirtyPages_.insert((std::uint32_t)(miniFat_.size() / per));
    miniFat_.resize(miniFat_.size() + per, kFreeSector);
  }
  miniFat_[m] = v;
  dirtyPages_.insert(m / per);
}

Status MiniStore::Publish(std::uint64_t* streamBytes, std::uint32_t* streamStart) {
  const std::uint32_t per = fat_.entriesPerSector();
  const unsigned sectorSize = fat_.sectors().sectorSize();
  while (miniSectorCount_ > 0 && !used_[(std::size_t)miniSectorCount_ - 1]) --miniSectorCount_;
  used_.resize((std::size_t)miniSectorCount_);
  if (searchFrom_ > miniSectorCount_) searchFrom_ = (std::uint32_t)miniSectorCount_;
  Status st = fat_.ResizeChain(stream_, CeilDiv(miniSectorCount_ * kMiniSectorSize, sectorSize));
  if (st.failed()) return st;
  std::uint64_t pages = CeilDiv(miniSectorCount_, per);
  if (miniFat_.size() > pages * per) miniFat_.resize((std::size_t)(pages * per));
  if (miniFatChain_.sectors.size() != pages) {
    st = fat_.ResizeChain(miniFatChain_, pages);
    if (st.failed()) return st;
    for (std::uint64_t p = 0; p < pages; ++p) dirtyPages_.insert((std::uint32_t)p);
  }
  std::vector<std::uint8_t> buf(sectorSize);
  for (std::uint32_t p : dirtyPages_) {
    if (p >= pages) continue;
    for (unsigned i = 0; i < per; ++i) {
      std::size_t m = (std::size_t)p * per + i;
      tv::bytes::Store32(&buf[i * 4], m < miniFat_.size() ? miniFat_[m] : kFreeSector);
    }
    st = fat_.WriteChain(miniFatChain_, (std::uint64_t)p * sectorSize, buf.data(), sectorSize);
    if (st.failed()) return st;
  }
  dirtyPages_.clear();
  *streamBytes = miniSectorCount_ * kMiniSectorSize;
  *streamStart = stream_.sectors.empty() ? kEndOfChain : stream_.sectors[0];
  return S_OK;
}

// moving holds regular sector numbers, while dirtyPages_ holds positions in the mini FAT's chain,
// so k is what gets marked. The next Publish then rewrites those sectors.
void MiniStore::MarkAllDirty(const std::set<std::uint32_t>& moving) {
  for (std::size_t k = 0; k < miniFatChain_.sectors.size(); ++k)
    if (moving.count(miniFatChain_.sectors[k])) dirtyPages_.insert((std::uint32_t)k);
}

}  // namespace tv::cfb
