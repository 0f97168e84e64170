// The compound-file engine (see cfb.h for the layout, the crash-safety protocol and the rules
// for damaged files).
#include "cfb.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tv::cfb {
namespace {

constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::uint8_t kOldSignature[8] = {0x0E, 0x11, 0xFC, 0x0D, 0xD0, 0xCF, 0x11, 0x0E};
constexpr std::size_t kCacheLimit = 8u << 20;
// Reads of files up to kWholeFileCache bytes are cached in kReadBlock blocks (the whole file at
// most); larger files cache single sectors, kSectorCache bytes of them, so that what is read from
// a large file never grows beyond the sectors actually asked for.
constexpr std::size_t kReadBlock = 64u << 10;
constexpr std::uint64_t kWholeFileCache = 4u << 20;
constexpr std::size_t kSectorCache = 256u << 10;
constexpr std::uint32_t kUnassigned = kFreeSect;  // FAT page without a location yet

std::uint16_t Get16(const std::uint8_t* p) { return (std::uint16_t)(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const std::uint8_t* p) {
  return (std::uint32_t)p[0] | ((std::uint32_t)p[1] << 8) | ((std::uint32_t)p[2] << 16) | ((std::uint32_t)p[3] << 24);
}
std::uint64_t Get64(const std::uint8_t* p) { return Get32(p) | ((std::uint64_t)Get32(p + 4) << 32); }
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = (std::uint8_t)v;
  p[1] = (std::uint8_t)(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (std::uint8_t)(v >> (8 * i));
}
void Put64(std::uint8_t* p, std::uint64_t v) {
  Put32(p, (std::uint32_t)v);
  Put32(p + 4, (std::uint32_t)(v >> 32));
}
std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

bool HasRepeats(const std::vector<std::uint32_t>& v) {
  if (v.size() <= 32) {  // short chains (most mini-stream chains): no copy
    for (std::size_t i = 1; i < v.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (v[i] == v[j]) return true;
    return false;
  }
  std::vector<std::uint32_t> sorted(v);
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

}  // namespace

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

bool NameKey::Set(std::u16string_view name) {
  if (name.size() > 31) {
    len = 0;
    return false;
  }
  len = (std::uint8_t)name.size();
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned c = name[i];
    if (c - 0x61u < 26u) c -= 0x20;
    else if (c >= 0x80) c = UpperCase((char16_t)c);
    bytes[2 * i] = (std::uint8_t)(c >> 8);
    bytes[2 * i + 1] = (std::uint8_t)c;
  }
  return true;
}

int CompareNames(const std::u16string& a, const std::u16string& b) {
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

File::File(Backing* b, bool writable, std::u16string name)
    : b_(b), writable_(writable), name_(std::move(name)) {}

File::~File() { delete b_; }

void File::Release() {
  if (refs.fetch_sub(1) != 1) return;
  {
    std::lock_guard<std::recursive_mutex> lock(mu);
    if (dirty_ && writable_) (void)Commit();
  }
  delete this;
}

bool File::IsOpen(std::uint32_t e) const {
  for (Handle* h : handles_)
    if (h->entry == e && !h->reverted) return true;
  return false;
}

std::uint64_t File::NowFiletime() const {
  using namespace std::chrono;
  auto t = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return (std::uint64_t)(t / 100) + 116444736000000000ULL;
}

std::uint64_t File::MaxStreamSize() const {
  return ss_ == 512 ? 0x80000000ULL : (std::uint64_t)kMaxRegSect * ss_;
}

// ---- sector I/O -----------------------------------------------------------------------------------

HRESULT File::ReadSector(std::uint32_t s, std::uint8_t* buf) {
  auto it = cache_.find(s);
  if (it != cache_.end()) {
    std::memcpy(buf, it->second.data(), ss_);
    return S_OK;
  }
  std::size_t got = 0;
  HRESULT hr = b_->ReadAt(SectorOffset(s), buf, ss_, &got);
  if (FAILED(hr)) return STG_E_READFAULT;
  if (got < ss_) std::memset(buf + got, 0, ss_ - got);  // a sector cut short by the end reads as zeros
  return S_OK;
}

HRESULT File::PutSector(std::uint32_t s, const std::uint8_t* buf) {
  auto& slot = cache_[s];
  if (slot.empty()) {
    slot.resize(ss_);
    cacheBytes_ += ss_;
  }
  std::memcpy(slot.data(), buf, ss_);
  dirty_ = true;
  if (cacheBytes_ > kCacheLimit) return FlushCache();
  return S_OK;
}

// Writes the cached fresh sectors, coalescing neighbours into one write. A sector leaves the cache
// only once it is written, so a failed flush can be repeated.
HRESULT File::FlushCache() {
  std::vector<std::uint8_t> run;
  while (!cache_.empty()) {
    auto first = cache_.begin();
    auto it = first;
    std::uint32_t next = first->first;
    run.clear();
    while (it != cache_.end() && it->first == next && run.size() < (4u << 20)) {
      run.insert(run.end(), it->second.begin(), it->second.end());
      ++next;
      ++it;
    }
    HRESULT hr = b_->WriteAt(SectorOffset(first->first), run.data(), run.size());
    if (FAILED(hr)) return hr;
    std::uint64_t end = SectorOffset(next);
    if (end > fileSize_) fileSize_ = end;
    cacheBytes_ -= run.size();
    cache_.erase(first, it);
  }
  cacheBytes_ = 0;
  return S_OK;
}

// ---- FAT ------------------------------------------------------------------------------------------

HRESULT File::LoadFatPage(std::uint32_t p) {
  if (p >= fatLoc_.size()) return STG_E_DOCFILECORRUPT;
  if (fatState_[p] == 1) return S_OK;
  if (fatState_[p] == 2) return STG_E_DOCFILECORRUPT;
  std::uint32_t loc = fatLoc_[p];
  if (loc >= nSect_) {
    fatState_[p] = 2;
    return STG_E_DOCFILECORRUPT;
  }
  std::vector<std::uint8_t> buf(ss_);
  HRESULT hr = ReadSector(loc, buf.data());
  if (FAILED(hr)) return hr;
  for (unsigned i = 0; i < per_; ++i) fat_[(std::size_t)p * per_ + i] = Get32(&buf[i * 4]);
  fatState_[p] = 1;
  return S_OK;
}

HRESULT File::GetFat(std::uint32_t s, std::uint32_t* next) {
  HRESULT hr = LoadFatPage(s / per_);
  if (FAILED(hr)) return hr;
  *next = fat_[s];
  return S_OK;
}

void File::SetFat(std::uint32_t s, std::uint32_t v) {
  std::uint32_t p = s / per_;
  while (p >= fatLoc_.size()) {
    fatLoc_.push_back(kUnassigned);
    fatState_.push_back(1);
    fat_.resize(fatLoc_.size() * (std::size_t)per_, kFreeSect);
    fatDirty_.insert((std::uint32_t)fatLoc_.size() - 1);
    if (fatLoc_.size() > 109) difatDirty_ = true;
  }
  fat_[s] = v;
  fatDirty_.insert(p);
  dirty_ = true;
}

// Walks `count` units of a chain (exactly that many when `exact`, else up to the end-of-chain
// mark, at most `count`). Each unit must exist and appear once.
HRESULT File::WalkChain(std::uint32_t start, std::uint64_t count, bool mini, Chain* out) {
  out->secs.clear();
  out->mini = mini;
  std::uint64_t limit = mini ? miniCount_ : total_;
  if (count > limit) return STG_E_DOCFILECORRUPT;
  out->secs.reserve((std::size_t)count);
  std::uint32_t s = start;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (s >= limit) return STG_E_DOCFILECORRUPT;
    out->secs.push_back(s);
    std::uint32_t next;
    if (mini) {
      if (s >= miniFat_.size()) return STG_E_DOCFILECORRUPT;
      next = miniFat_[s];
    } else {
      HRESULT hr = GetFat(s, &next);
      if (FAILED(hr)) return hr;
    }
    s = next;
  }
  if (HasRepeats(out->secs)) return STG_E_DOCFILECORRUPT;
  return S_OK;
}

HRESULT File::LoadMiniFat() {
  if (miniFatLoaded_) return miniFatError_;
  miniFatLoaded_ = true;
  std::uint32_t start = Get32(header_ + 60);
  std::uint32_t count = Get32(header_ + 64);
  miniFatChain_.secs.clear();
  miniFatChain_.mini = false;
  std::vector<bool> seen(total_);
  std::uint32_t s = start;
  std::vector<std::uint8_t> buf(ss_);
  // Follow the chain to its end; the header's count only caps it (some writers leave it off).
  std::uint64_t cap = count ? std::min<std::uint64_t>(count, total_) : total_;
  while (s != kEndOfChain && miniFatChain_.secs.size() < cap) {
    if (s >= nSect_ || seen[s]) {
      miniFatError_ = STG_E_DOCFILECORRUPT;
      break;
    }
    seen[s] = true;
    HRESULT hr = ReadSector(s, buf.data());
    if (FAILED(hr)) {
      miniFatError_ = hr;
      break;
    }
    miniFatChain_.secs.push_back(s);
    for (unsigned i = 0; i < per_; ++i) miniFat_.push_back(Get32(&buf[i * 4]));
    std::uint32_t next;
    hr = GetFat(s, &next);
    if (FAILED(hr)) {
      miniFatError_ = hr;
      break;
    }
    s = next;
  }
  if (FAILED(miniFatError_)) allocError_ = miniFatError_;
  return miniFatError_;
}

// The mini stream is followed as far as it is intact: mini sectors past a break read as damaged,
// those before it stay readable.
HRESULT File::LoadMiniStream() {
  if (miniStreamLoaded_) return miniStreamError_;
  miniStreamLoaded_ = true;
  miniStream_.secs.clear();
  miniStream_.mini = false;
  if (miniCount_ == 0) return S_OK;
  std::uint64_t need = CeilDiv(dir_[0].size, ss_);
  std::vector<bool> seen(total_);
  std::uint32_t s = dir_[0].start;
  while (miniStream_.secs.size() < need) {
    if (s >= total_ || seen[s]) {
      miniStreamError_ = STG_E_DOCFILECORRUPT;
      break;
    }
    seen[s] = true;
    miniStream_.secs.push_back(s);
    std::uint32_t next;
    if (FAILED(GetFat(s, &next))) {
      if (miniStream_.secs.size() < need) miniStreamError_ = STG_E_DOCFILECORRUPT;
      break;
    }
    s = next;
  }
  if (FAILED(miniStreamError_)) allocError_ = miniStreamError_;
  return miniStreamError_;
}

// ---- loading --------------------------------------------------------------------------------------

HRESULT File::Load() {
  std::uint64_t size = 0;
  if (FAILED(b_->GetSize(&size))) return STG_E_READFAULT;
  if (size <= kWholeFileCache) b_->CacheReads(kReadBlock, (std::size_t)kWholeFileCache);
  std::size_t got = 0;
  if (FAILED(b_->ReadAt(0, header_, sizeof header_, &got))) return STG_E_READFAULT;
  if (got >= 8 && std::memcmp(header_, kOldSignature, 8) == 0) return STG_E_OLDFORMAT;
  if (got < 8 || std::memcmp(header_, kSignature, 8) != 0) return STG_E_FILEALREADYEXISTS;
  if (got < sizeof header_) return STG_E_INVALIDHEADER;
  if (Get16(header_ + 28) != 0xFFFE) return STG_E_INVALIDHEADER;
  major_ = Get16(header_ + 26);
  shift_ = Get16(header_ + 30);
  // Version 3 goes with 512-byte sectors and 4 with 4096, but version-3 files with 4096-byte
  // sectors exist and read fine; any other sector size is refused.
  if ((major_ != 3 && major_ != 4) || (shift_ != 9 && shift_ != 12)) return STG_E_INVALIDHEADER;
  if (Get16(header_ + 32) != 6) return STG_E_INVALIDHEADER;
  if (Get32(header_ + 56) != kMiniCutoff) return STG_E_INVALIDHEADER;
  ss_ = 1u << shift_;
  per_ = ss_ / 4;
  if (size > kWholeFileCache) b_->CacheReads(ss_, kSectorCache);
  fileSize_ = size;
  std::uint64_t ns = size <= ss_ ? 0 : CeilDiv(size - ss_, ss_);
  nSect_ = (std::uint32_t)std::min<std::uint64_t>(ns, kMaxRegSect);
  total_ = nSect_;

  // FAT page locations: 109 in the header, the rest in the DIFAT chain.
  std::uint32_t numFat = Get32(header_ + 44);
  if (numFat > nSect_) return STG_E_DOCFILECORRUPT;
  for (std::uint32_t i = 0; i < numFat && i < 109; ++i) fatLoc_.push_back(Get32(header_ + 76 + 4 * i));
  if (numFat > 109) {
    std::uint32_t s = Get32(header_ + 68);
    std::uint32_t numDifat = Get32(header_ + 72);
    std::vector<std::uint8_t> buf(ss_);
    for (std::uint32_t i = 0; i < numDifat && fatLoc_.size() < numFat; ++i) {
      if (s >= nSect_ || std::find(difatSecs_.begin(), difatSecs_.end(), s) != difatSecs_.end()) break;
      if (FAILED(ReadSector(s, buf.data()))) break;
      difatSecs_.push_back(s);
      for (unsigned j = 0; j + 1 < per_ && fatLoc_.size() < numFat; ++j) fatLoc_.push_back(Get32(&buf[j * 4]));
      s = Get32(&buf[(per_ - 1) * 4]);
    }
    if (fatLoc_.size() < numFat) {
      allocError_ = STG_E_DOCFILECORRUPT;  // the missing FAT pages make their sectors unreadable
      fatLoc_.resize(numFat, kUnassigned);
    }
  }
  fat_.assign(fatLoc_.size() * (std::size_t)per_, kFreeSect);
  fatState_.assign(fatLoc_.size(), 0);

  // Directory: follow its chain to the end, then read it in runs of neighbouring sectors.
  std::uint32_t s = Get32(header_ + 48);
  std::vector<bool> seen(nSect_);
  while (s != kEndOfChain) {
    if (s >= nSect_ || seen[s]) {
      allocError_ = STG_E_DOCFILECORRUPT;
      break;
    }
    seen[s] = true;
    dirChain_.secs.push_back(s);
    std::uint32_t next;
    if (FAILED(GetFat(s, &next))) {
      allocError_ = STG_E_DOCFILECORRUPT;
      break;
    }
    s = next;
  }
  std::vector<std::uint8_t> buf;
  dir_.reserve(dirChain_.secs.size() * (ss_ / 128));
  for (std::size_t k = 0; k < dirChain_.secs.size();) {
    std::size_t run = 1;
    while (k + run < dirChain_.secs.size() && dirChain_.secs[k + run] == dirChain_.secs[k] + run && run < 256) ++run;
    buf.assign(run * ss_, 0);
    std::size_t got = 0;
    if (FAILED(b_->ReadAt(SectorOffset(dirChain_.secs[k]), buf.data(), buf.size(), &got))) return STG_E_READFAULT;
    for (unsigned off = 0; off < buf.size(); off += 128) {
      const std::uint8_t* p = &buf[off];
      DirEntry& d = dir_.emplace_back();
      unsigned nameLen = Get16(p + 64);
      unsigned chars = (nameLen >= 2 && nameLen <= 64 && !(nameLen & 1)) ? nameLen / 2 - 1 : 31;
      char16_t units[32];
      unsigned len = 0;
      for (; len < chars; ++len) {
        units[len] = (char16_t)Get16(p + 2 * len);
        if (!units[len]) break;
      }
      d.name.assign(units, len);
      d.key.Set(std::u16string_view(units, len));
      d.type = p[66];
      d.color = p[67];
      d.left = Get32(p + 68);
      d.right = Get32(p + 72);
      d.child = Get32(p + 76);
      std::memcpy(&d.clsid, p + 80, 16);
      d.stateBits = Get32(p + 96);
      d.ctime = Get64(p + 100);
      d.mtime = Get64(p + 108);
      d.start = Get32(p + 116);
      d.size = Get64(p + 120);
      if (shift_ == 9) d.size &= 0xFFFFFFFFULL;  // old writers left garbage in the high word
    }
    k += run;
  }
  if (dir_.empty() || dir_[0].type != kRoot) return STG_E_DOCFILECORRUPT;
  miniCount_ = CeilDiv(dir_[0].size, kMiniSectorSize);
  return BuildTrees();
}

// Reconstructs each storage's children from its tree. A damaged tree (an entry out of range, of
// a wrong type, or reached a second time) marks its storage; the children found before stay.
HRESULT File::BuildTrees() {
  std::vector<std::uint8_t> seen(dir_.size());
  seen[0] = 1;
  dir_[0].parent = kNoStream;
  std::vector<std::uint32_t> storages{0};
  std::vector<std::uint32_t> stack, order;
  while (!storages.empty()) {
    std::uint32_t p = storages.back();
    storages.pop_back();
    DirEntry& parent = dir_[p];
    parent.kids.clear();
    stack.clear();
    if (parent.child != kNoStream) stack.push_back(parent.child);
    while (!stack.empty()) {
      std::uint32_t id = stack.back();
      stack.pop_back();
      if (id >= dir_.size() || seen[id] || (dir_[id].type != kStorage && dir_[id].type != kStream)) {
        dir_[p].badTree = true;
        allocError_ = STG_E_DOCFILECORRUPT;
        continue;
      }
      seen[id] = 1;
      DirEntry& d = dir_[id];
      d.parent = p;
      dir_[p].kids.push_back(id);
      if (d.type == kStorage) storages.push_back(id);
      if (d.left != kNoStream) stack.push_back(d.left);
      if (d.right != kNoStream) stack.push_back(d.right);
    }
    // An intact tree read in order gives the children sorted already; when it does, with no two
    // names equal, that is the order the sort would give. Otherwise they are sorted.
    bool inOrder = !parent.badTree;
    if (inOrder) {
      order.clear();
      stack.clear();
      std::uint32_t cur = parent.child;
      while (inOrder && (cur != kNoStream || !stack.empty())) {
        for (; cur != kNoStream && stack.size() <= parent.kids.size(); cur = dir_[cur].left) stack.push_back(cur);
        if (cur != kNoStream) break;  // deeper than the tree has nodes: not what it seemed
        cur = stack.back();
        stack.pop_back();
        if (!order.empty() && !(dir_[order.back()].key < dir_[cur].key)) inOrder = false;
        order.push_back(cur);
        cur = dir_[cur].right;
      }
      inOrder = inOrder && cur == kNoStream && order.size() == parent.kids.size();
    }
    if (inOrder) parent.kids.swap(order);
    else SortKids(p);
  }
  // Entries not reached from the root are free for reuse (only unused ones are taken, though).
  return S_OK;
}

HRESULT File::InitNew(unsigned sectorShift) {
  shift_ = sectorShift;
  major_ = sectorShift == 12 ? 4 : 3;
  ss_ = 1u << shift_;
  per_ = ss_ / 4;
  std::memset(header_, 0, sizeof header_);
  std::memcpy(header_, kSignature, 8);
  Put32(header_ + 52, 0);
  nSect_ = total_ = 0;
  fileSize_ = 0;
  dir_.assign(ss_ / 128, DirEntry{});
  SetName(0, u"Root Entry");
  dir_[0].type = kRoot;
  dir_[0].color = 1;
  dir_[0].start = kEndOfChain;
  for (std::uint32_t i = 0; i < dir_.size(); ++i) dirDirty_.insert(i);
  miniFatLoaded_ = true;
  miniStreamLoaded_ = true;
  allocReady_ = true;
  dirty_ = true;
  return Commit();
}

// ---- allocation -----------------------------------------------------------------------------------

HRESULT File::MarkChain(const Chain& c, bool mini) {
  for (std::uint32_t s : c.secs) {
    if (mini) {
      if (s >= miniUsed_.size() || miniUsed_[s]) return STG_E_DOCFILECORRUPT;
      miniUsed_[s] = true;
    } else {
      if (s >= pub_.size() || pub_[s]) return STG_E_DOCFILECORRUPT;
      pub_[s] = true;
    }
  }
  return S_OK;
}

// Builds the allocation map of the published state before the first change: every sector that
// the header reaches is marked, whatever the FAT claims, so that nothing live is ever reused.
HRESULT File::EnsureAlloc() {
  if (!writable_) return STG_E_ACCESSDENIED;
  if (allocReady_) return S_OK;
  if (FAILED(allocError_)) return allocError_;
  auto fail = [this](HRESULT hr) {
    allocError_ = FAILED(hr) ? hr : STG_E_DOCFILECORRUPT;
    return allocError_;
  };
  for (std::uint32_t p = 0; p < fatLoc_.size(); ++p)
    if (FAILED(LoadFatPage(p))) return fail(STG_E_DOCFILECORRUPT);
  if (FAILED(LoadMiniFat())) return fail(miniFatError_);
  if (FAILED(LoadMiniStream())) return fail(STG_E_DOCFILECORRUPT);
  pub_.assign(total_, false);
  Chain sys;
  sys.secs = fatLoc_;
  if (FAILED(MarkChain(sys, false))) return fail(STG_E_DOCFILECORRUPT);
  sys.secs = difatSecs_;
  if (FAILED(MarkChain(sys, false))) return fail(STG_E_DOCFILECORRUPT);
  if (FAILED(MarkChain(dirChain_, false))) return fail(STG_E_DOCFILECORRUPT);
  if (FAILED(MarkChain(miniFatChain_, false))) return fail(STG_E_DOCFILECORRUPT);
  if (FAILED(MarkChain(miniStream_, false))) return fail(STG_E_DOCFILECORRUPT);
  miniUsed_.assign((std::size_t)miniCount_, false);
  for (std::uint32_t e = 1; e < dir_.size(); ++e) {
    if (dir_[e].type != kStream || dir_[e].parent == kNoStream) continue;
    if (FAILED(OpenStreamData(e))) return fail(STG_E_DOCFILECORRUPT);
    const Chain& c = streams_[e];
    if (FAILED(MarkChain(c, c.mini))) return fail(STG_E_DOCFILECORRUPT);
  }
  work_ = pub_;
  hint_ = 0;
  miniHint_ = 0;
  allocReady_ = true;
  return S_OK;
}

std::uint32_t File::Alloc() {
  while (hint_ < total_ && (pub_[hint_] || work_[hint_])) ++hint_;
  if (hint_ == total_) {
    ++total_;
    pub_.push_back(false);
    work_.push_back(false);
  }
  std::uint32_t s = hint_++;
  work_[s] = true;
  return s;
}

void File::FreeSector(std::uint32_t s) {
  work_[s] = false;
  SetFat(s, kFreeSect);
  auto it = cache_.find(s);
  if (it != cache_.end()) {
    cacheBytes_ -= it->second.size();
    cache_.erase(it);
  }
  if (!pub_[s] && s < hint_) hint_ = s;
}

void File::SetMiniFat(std::uint32_t m, std::uint32_t v) {
  while (m >= miniFat_.size()) {
    miniFatDirty_.insert((std::uint32_t)(miniFat_.size() / per_));
    miniFat_.resize(miniFat_.size() + per_, kFreeSect);
  }
  miniFat_[m] = v;
  miniFatDirty_.insert(m / per_);
  dirty_ = true;
}

std::uint32_t File::AllocMini() {
  while (miniHint_ < miniCount_ && miniUsed_[miniHint_]) ++miniHint_;
  if (miniHint_ == miniCount_) {
    ++miniCount_;
    miniUsed_.push_back(false);
  }
  std::uint32_t m = miniHint_++;
  miniUsed_[m] = true;
  return m;
}

void File::FreeMini(std::uint32_t m) {
  miniUsed_[m] = false;
  SetMiniFat(m, kFreeSect);
  if (m < miniHint_) miniHint_ = m;
}

// ---- chain I/O --------------------------------------------------------------------------------------

HRESULT File::ReadChain(Chain& c, std::uint64_t off, void* out, std::size_t n) {
  std::uint8_t* dst = (std::uint8_t*)out;
  while (n > 0) {
    std::uint64_t k = off / ss_;
    if (k >= c.secs.size()) return STG_E_DOCFILECORRUPT;
    unsigned in = (unsigned)(off % ss_);
    std::uint32_t s = c.secs[k];
    if (in == 0 && n >= ss_ && cache_.find(s) == cache_.end()) {
      // A run of whole sectors that follow each other in the file: one read.
      std::size_t run = 1;
      while ((run + 1) * ss_ <= n && k + run < c.secs.size() && c.secs[k + run] == s + run &&
             cache_.find(s + (std::uint32_t)run) == cache_.end() && run < 1024)
        ++run;
      std::size_t got = 0;
      if (FAILED(b_->ReadAt(SectorOffset(s), dst, run * ss_, &got))) return STG_E_READFAULT;
      if (got < run * ss_) std::memset(dst + got, 0, run * ss_ - got);
      dst += run * ss_;
      off += run * ss_;
      n -= run * ss_;
      continue;
    }
    // Part of one sector: from the fresh-sector cache, or read straight into place (a sector
    // cut short by the end of the file reads as zeros).
    std::size_t take = std::min<std::size_t>(n, ss_ - in);
    auto cached = cache_.find(s);
    if (cached != cache_.end()) {
      std::memcpy(dst, cached->second.data() + in, take);
    } else {
      std::size_t got = 0;
      if (FAILED(b_->ReadAt(SectorOffset(s) + in, dst, take, &got))) return STG_E_READFAULT;
      if (got < take) std::memset(dst + got, 0, take - got);
    }
    dst += take;
    off += take;
    n -= take;
  }
  return S_OK;
}

HRESULT File::ResizeChain(Chain& c, std::uint64_t nsecs) {
  if (nsecs < c.secs.size()) {
    for (std::size_t k = (std::size_t)nsecs; k < c.secs.size(); ++k) FreeSector(c.secs[k]);
    c.secs.resize((std::size_t)nsecs);
    if (!c.secs.empty()) SetFat(c.secs.back(), kEndOfChain);
    dirty_ = true;
    return S_OK;
  }
  std::vector<std::uint8_t> zero(ss_, 0);
  while (c.secs.size() < nsecs) {
    if (total_ >= kMaxRegSect) return STG_E_MEDIUMFULL;
    std::uint32_t s = Alloc();
    if (!c.secs.empty()) SetFat(c.secs.back(), s);
    SetFat(s, kEndOfChain);
    c.secs.push_back(s);
    HRESULT hr = PutSector(s, zero.data());
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Copy-on-write: a sector of the published state is never written; its new content goes to a
// fresh sector that takes its place in the chain.
HRESULT File::WriteChain(Chain& c, std::uint64_t off, const void* in, std::size_t n) {
  if (n == 0) return S_OK;
  HRESULT hr = ResizeChain(c, std::max<std::uint64_t>(c.secs.size(), CeilDiv(off + n, ss_)));
  if (FAILED(hr)) return hr;
  const std::uint8_t* src = (const std::uint8_t*)in;
  std::vector<std::uint8_t> tmp(ss_);
  while (n > 0) {
    std::size_t k = (std::size_t)(off / ss_);
    unsigned at = (unsigned)(off % ss_);
    std::size_t take = std::min<std::size_t>(n, ss_ - at);
    std::uint32_t s = c.secs[k];
    if (take < ss_) {
      hr = ReadSector(s, tmp.data());
      if (FAILED(hr)) return hr;
    }
    std::memcpy(tmp.data() + at, src, take);
    if (pub_[s]) {
      std::uint32_t ns = Alloc();
      if (k > 0) SetFat(c.secs[k - 1], ns);
      SetFat(ns, k + 1 < c.secs.size() ? c.secs[k + 1] : kEndOfChain);
      FreeSector(s);
      c.secs[k] = ns;
      s = ns;
    }
    hr = PutSector(s, tmp.data());
    if (FAILED(hr)) return hr;
    src += take;
    off += take;
    n -= take;
  }
  return S_OK;
}

HRESULT File::ReadMini(Chain& c, std::uint64_t off, void* out, std::size_t n) {
  std::uint8_t* dst = (std::uint8_t*)out;
  while (n > 0) {
    std::uint64_t k = off / kMiniSectorSize;
    if (k >= c.secs.size()) return STG_E_DOCFILECORRUPT;
    unsigned in = (unsigned)(off % kMiniSectorSize);
    std::size_t take = std::min<std::size_t>(n, kMiniSectorSize - in);
    // Mini sectors that follow each other in the mini stream are read in one piece.
    while (take < n && k + 1 < c.secs.size() && c.secs[k + 1] == c.secs[k] + 1) {
      ++k;
      take = std::min<std::size_t>(n, take + kMiniSectorSize);
    }
    std::uint64_t first = off / kMiniSectorSize;
    HRESULT hr = ReadChain(miniStream_, (std::uint64_t)c.secs[first] * kMiniSectorSize + in, dst, take);
    if (FAILED(hr)) return hr;
    dst += take;
    off += take;
    n -= take;
  }
  return S_OK;
}

HRESULT File::ResizeMini(Chain& c, std::uint64_t nsecs) {
  if (nsecs < c.secs.size()) {
    for (std::size_t k = (std::size_t)nsecs; k < c.secs.size(); ++k) FreeMini(c.secs[k]);
    c.secs.resize((std::size_t)nsecs);
    if (!c.secs.empty()) SetMiniFat(c.secs.back(), kEndOfChain);
    return S_OK;
  }
  static const std::uint8_t zero[kMiniSectorSize] = {};
  while (c.secs.size() < nsecs) {
    std::uint32_t m = AllocMini();
    if (!c.secs.empty()) SetMiniFat(c.secs.back(), m);
    SetMiniFat(m, kEndOfChain);
    c.secs.push_back(m);
    HRESULT hr = WriteChain(miniStream_, (std::uint64_t)m * kMiniSectorSize, zero, kMiniSectorSize);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT File::WriteMini(Chain& c, std::uint64_t off, const void* in, std::size_t n) {
  HRESULT hr = ResizeMini(c, std::max<std::uint64_t>(c.secs.size(), CeilDiv(off + n, kMiniSectorSize)));
  if (FAILED(hr)) return hr;
  const std::uint8_t* src = (const std::uint8_t*)in;
  while (n > 0) {
    std::size_t k = (std::size_t)(off / kMiniSectorSize);
    unsigned at = (unsigned)(off % kMiniSectorSize);
    std::size_t take = std::min<std::size_t>(n, kMiniSectorSize - at);
    hr = WriteChain(miniStream_, (std::uint64_t)c.secs[k] * kMiniSectorSize + at, src, take);
    if (FAILED(hr)) return hr;
    src += take;
    off += take;
    n -= take;
  }
  return S_OK;
}

// ---- streams ----------------------------------------------------------------------------------------

HRESULT File::OpenStreamData(std::uint32_t e) {
  if (e >= dir_.size() || dir_[e].type != kStream) return STG_E_FILENOTFOUND;
  if (streams_.count(e)) return S_OK;
  streams_.reserve(dir_.size());
  const DirEntry& d = dir_[e];
  Chain c;
  if (d.size >= kMiniCutoff) {
    if (d.size > (std::uint64_t)nSect_ * ss_) return STG_E_DOCFILECORRUPT;
    HRESULT hr = WalkChain(d.start, CeilDiv(d.size, ss_), false, &c);
    if (FAILED(hr)) return hr;
  } else {
    HRESULT hr = LoadMiniFat();
    if (FAILED(hr) && d.size > 0) return STG_E_DOCFILECORRUPT;
    if (d.size > 0) {
      (void)LoadMiniStream();  // a break in it shows when a sector past it is read
      hr = WalkChain(d.start, CeilDiv(d.size, kMiniSectorSize), true, &c);
      if (FAILED(hr)) return hr;
    }
    c.mini = true;
  }
  streams_[e] = std::move(c);
  return S_OK;
}

HRESULT File::ReadStreamRaw(std::uint32_t e, std::uint64_t off, void* buf, std::size_t n) {
  Chain& c = streams_[e];
  return c.mini ? ReadMini(c, off, buf, n) : ReadChain(c, off, buf, n);
}

HRESULT File::WriteStreamRaw(std::uint32_t e, std::uint64_t off, const void* buf, std::size_t n) {
  Chain& c = streams_[e];
  return c.mini ? WriteMini(c, off, buf, n) : WriteChain(c, off, buf, n);
}

HRESULT File::ReadStream(std::uint32_t e, std::uint64_t off, void* buf, std::size_t n, std::size_t* got) {
  *got = 0;
  HRESULT hr = OpenStreamData(e);
  if (FAILED(hr)) return hr;
  std::uint64_t size = dir_[e].size;
  if (off >= size || n == 0) return S_OK;
  std::size_t take = (std::size_t)std::min<std::uint64_t>(n, size - off);
  hr = ReadStreamRaw(e, off, buf, take);
  if (FAILED(hr)) return hr;
  *got = take;
  return S_OK;
}

void File::FreeStreamData(std::uint32_t e) {
  if (!streams_.count(e)) return;
  Chain& c = streams_[e];
  if (c.mini) {
    for (std::uint32_t m : c.secs) FreeMini(m);
  } else {
    for (std::uint32_t s : c.secs) FreeSector(s);
  }
  c.secs.clear();
}

// Moves a stream between the mini stream and regular sectors, keeping its first `keep` bytes.
HRESULT File::Convert(std::uint32_t e, bool toMini, std::uint64_t keep) {
  std::vector<std::uint8_t> data((std::size_t)keep);
  HRESULT hr = keep ? ReadStreamRaw(e, 0, data.data(), data.size()) : S_OK;
  if (FAILED(hr)) return hr;
  FreeStreamData(e);
  Chain& c = streams_[e];
  c.mini = toMini;
  return keep ? WriteStreamRaw(e, 0, data.data(), data.size()) : S_OK;
}

HRESULT File::SetStreamSize(std::uint32_t e, std::uint64_t ns) {
  HRESULT hr = EnsureAlloc();
  if (FAILED(hr)) return hr;
  hr = OpenStreamData(e);
  if (FAILED(hr)) return hr;
  if (ns > MaxStreamSize()) return STG_E_MEDIUMFULL;
  DirEntry& d = dir_[e];
  std::uint64_t old = d.size;
  if (ns == old) return S_OK;
  Chain& c = streams_[e];
  bool wantMini = ns < kMiniCutoff;
  bool converted = false;
  if (c.mini != wantMini) {
    hr = Convert(e, wantMini, std::min(old, ns));
    if (FAILED(hr)) return hr;
    converted = true;
  }
  std::uint64_t unit = c.mini ? kMiniSectorSize : ss_;
  if (ns > old && !converted && old % unit) {
    // Bytes past the old end in its last unit may hold old data: clear them.
    std::uint64_t end = std::min<std::uint64_t>(ns, (old / unit + 1) * unit);
    std::vector<std::uint8_t> zero((std::size_t)(end - old), 0);
    hr = WriteStreamRaw(e, old, zero.data(), zero.size());
    if (FAILED(hr)) return hr;
  }
  hr = c.mini ? ResizeMini(c, CeilDiv(ns, unit)) : ResizeChain(c, CeilDiv(ns, unit));
  if (FAILED(hr)) return hr;
  d.size = ns;
  MarkEntry(e);
  return S_OK;
}

HRESULT File::WriteStream(std::uint32_t e, std::uint64_t off, const void* buf, std::size_t n) {
  HRESULT hr = EnsureAlloc();
  if (FAILED(hr)) return hr;
  hr = OpenStreamData(e);
  if (FAILED(hr)) return hr;
  if (n == 0) return S_OK;
  if (off + n > MaxStreamSize()) return STG_E_MEDIUMFULL;
  if (off + n > dir_[e].size) {
    hr = SetStreamSize(e, off + n);
    if (FAILED(hr)) return hr;
  }
  return WriteStreamRaw(e, off, buf, n);
}

// ---- directory -----------------------------------------------------------------------------------------

void File::SetName(std::uint32_t e, const std::u16string& name) {
  dir_[e].name = name;
  dir_[e].key.Set(name);
}

void File::SortKids(std::uint32_t parent) {
  auto& kids = dir_[parent].kids;
  std::stable_sort(kids.begin(), kids.end(),
                   [this](std::uint32_t a, std::uint32_t b) { return dir_[a].key < dir_[b].key; });
}

// The children are sorted: a binary search finds the first of them that bears the name, the one
// that a walk in order would meet first.
HRESULT File::Find(std::uint32_t parent, std::u16string_view name, std::uint32_t* found) {
  NameKey key;
  const auto& kids = dir_[parent].kids;
  if (key.Set(name)) {
    auto it = std::lower_bound(kids.begin(), kids.end(), key,
                               [this](std::uint32_t k, const NameKey& v) { return dir_[k].key < v; });
    if (it != kids.end() && dir_[*it].key == key) {
      *found = *it;
      return S_OK;
    }
  }
  return dir_[parent].badTree ? STG_E_DOCFILECORRUPT : STG_E_FILENOTFOUND;
}

// The children that the tree reaches intact (a damaged link hides only what lies behind it).
HRESULT File::Children(std::uint32_t parent, std::vector<std::uint32_t>* out) {
  *out = dir_[parent].kids;
  return S_OK;
}

// Lays the children of `parent` out as a balanced tree: nodes on the deepest level red when the
// tree is not perfect, all others black, which satisfies the red-black rules.
void File::RebuildTree(std::uint32_t parent) {
  SortKids(parent);
  auto& kids = dir_[parent].kids;
  std::size_t n = kids.size();
  unsigned deepest = 0;
  while ((std::size_t(2) << deepest) - 1 < n) ++deepest;  // smallest D with 2^(D+1)-1 >= n
  bool perfect = n == (std::size_t(2) << deepest) - 1;
  struct Builder {
    File* f;
    std::vector<std::uint32_t>& kids;
    unsigned deepest;
    bool perfect;
    std::uint32_t Build(std::ptrdiff_t lo, std::ptrdiff_t hi, unsigned depth) {
      if (lo > hi) return kNoStream;
      std::ptrdiff_t mid = lo + (hi - lo) / 2;
      std::uint32_t id = kids[(std::size_t)mid];
      std::uint32_t l = Build(lo, mid - 1, depth + 1);
      std::uint32_t r = Build(mid + 1, hi, depth + 1);
      std::uint8_t color = (!perfect && depth == deepest) ? 0 : 1;
      DirEntry& d = f->dir_[id];
      if (d.left != l || d.right != r || d.color != color) {
        d.left = l;
        d.right = r;
        d.color = color;
        f->MarkEntry(id);
      }
      return id;
    }
  } b{this, kids, deepest, perfect};
  std::uint32_t root = b.Build(0, (std::ptrdiff_t)n - 1, 0);
  if (dir_[parent].child != root) {
    dir_[parent].child = root;
    MarkEntry(parent);
  }
}

std::uint32_t File::AllocEntry() {
  for (std::uint32_t i = 1; i < dir_.size(); ++i)
    if (dir_[i].type == kUnused && dir_[i].parent == kNoStream) return i;
  std::uint32_t first = (std::uint32_t)dir_.size();
  for (unsigned i = 0; i < ss_ / 128; ++i) {
    dir_.push_back(DirEntry{});
    MarkEntry((std::uint32_t)dir_.size() - 1);
  }
  return first;
}

HRESULT File::CreateEntry(std::uint32_t parent, const std::u16string& name, std::uint8_t type,
                          std::uint32_t* created) {
  HRESULT hr = EnsureAlloc();
  if (FAILED(hr)) return hr;
  std::uint32_t e = AllocEntry();
  DirEntry& d = dir_[e];
  d = DirEntry{};
  SetName(e, name);
  d.type = type;
  d.parent = parent;
  if (type == kStorage) {
    d.ctime = d.mtime = NowFiletime();
    d.start = 0;
  } else {
    Chain c;
    c.mini = true;
    streams_[e] = std::move(c);
  }
  dir_[parent].kids.push_back(e);
  MarkEntry(e);
  RebuildTree(parent);
  *created = e;
  return S_OK;
}

HRESULT File::DestroyEntry(std::uint32_t parent, std::uint32_t e) {
  HRESULT hr = EnsureAlloc();
  if (FAILED(hr)) return hr;
  std::vector<std::uint32_t> doomed{e};
  for (std::size_t i = 0; i < doomed.size(); ++i)
    for (std::uint32_t k : dir_[doomed[i]].kids) doomed.push_back(k);
  for (std::uint32_t x : doomed) {
    if (dir_[x].type == kStream) {
      (void)OpenStreamData(x);
      FreeStreamData(x);
      streams_.erase(x);
    }
    for (Handle* h : handles_)
      if (h->entry == x) h->reverted = true;
    dir_[x] = DirEntry{};
    MarkEntry(x);
  }
  auto& kids = dir_[parent].kids;
  kids.erase(std::remove(kids.begin(), kids.end(), e), kids.end());
  RebuildTree(parent);
  return S_OK;
}

HRESULT File::RenameEntry(std::uint32_t parent, std::uint32_t e, const std::u16string& newName) {
  HRESULT hr = EnsureAlloc();
  if (FAILED(hr)) return hr;
  SetName(e, newName);
  MarkEntry(e);
  RebuildTree(parent);
  return S_OK;
}

HRESULT File::TouchEntry(std::uint32_t e) {
  HRESULT hr = EnsureAlloc();
  if (FAILED(hr)) return hr;
  MarkEntry(e);
  return S_OK;
}

void File::SerializeEntry(std::uint32_t e, std::uint8_t* p) const {
  std::memset(p, 0, 128);
  const DirEntry& d = dir_[e];
  if (d.type == kUnused) {
    Put32(p + 68, kNoStream);
    Put32(p + 72, kNoStream);
    Put32(p + 76, kNoStream);
    return;
  }
  for (std::size_t i = 0; i < d.name.size() && i < 31; ++i) Put16(p + 2 * i, d.name[i]);
  Put16(p + 64, (std::uint16_t)((std::min<std::size_t>(d.name.size(), 31) + 1) * 2));
  p[66] = d.type;
  p[67] = d.color;
  Put32(p + 68, d.left);
  Put32(p + 72, d.right);
  Put32(p + 76, d.child);
  std::memcpy(p + 80, &d.clsid, 16);
  Put32(p + 96, d.stateBits);
  Put64(p + 100, d.ctime);
  Put64(p + 108, d.mtime);
  Put32(p + 116, d.start);
  Put64(p + 120, d.size);
}

// ---- publication ----------------------------------------------------------------------------------------

// Gives every changed FAT page a sector outside the published state and the DIFAT the sectors
// it needs, repeating until the FAT describes its own sectors.
HRESULT File::LayoutFat() {
  for (int round = 0; round < 1000; ++round) {
    bool changed = false;
    std::uint32_t hi = total_;
    while (hi > 0 && !work_[hi - 1]) --hi;
    std::size_t need = std::max<std::size_t>(1, CeilDiv(hi, per_));
    if (fatLoc_.size() < need) {
      SetFat((std::uint32_t)(need * per_ - 1), kFreeSect);
      changed = true;
    }
    while (fatLoc_.size() > need) {
      std::uint32_t p = (std::uint32_t)fatLoc_.size() - 1;
      std::uint32_t loc = fatLoc_[p];
      fatLoc_.pop_back();
      fatState_.pop_back();
      fat_.resize(fatLoc_.size() * (std::size_t)per_);
      fatDirty_.erase(p);
      if (p >= 109) difatDirty_ = true;
      if (loc != kUnassigned && loc < total_ && work_[loc]) FreeSector(loc);
      changed = true;
    }
    for (std::uint32_t p : std::vector<std::uint32_t>(fatDirty_.begin(), fatDirty_.end())) {
      if (p >= fatLoc_.size()) continue;
      std::uint32_t loc = fatLoc_[p];
      if (loc != kUnassigned && !pub_[loc]) continue;
      if (loc != kUnassigned) FreeSector(loc);
      std::uint32_t s = Alloc();
      SetFat(s, kFatSect);
      fatLoc_[p] = s;
      if (p >= 109) difatDirty_ = true;
      changed = true;
    }
    std::size_t nd = fatLoc_.size() > 109 ? (std::size_t)CeilDiv(fatLoc_.size() - 109, per_ - 1) : 0;
    if (nd != difatSecs_.size()) difatDirty_ = true;
    if (difatDirty_) {
      for (auto& s : difatSecs_)
        if (pub_[s]) {
          FreeSector(s);
          s = Alloc();
          SetFat(s, kDifSect);
          changed = true;
        }
      while (difatSecs_.size() > nd) {
        FreeSector(difatSecs_.back());
        difatSecs_.pop_back();
        changed = true;
      }
      while (difatSecs_.size() < nd) {
        std::uint32_t s = Alloc();
        SetFat(s, kDifSect);
        difatSecs_.push_back(s);
        changed = true;
      }
    }
    if (!changed) return S_OK;
  }
  return STG_E_DOCFILECORRUPT;
}

HRESULT File::Commit(bool durable) {
  if (!dirty_) return S_OK;
  if (!writable_) return STG_E_ACCESSDENIED;
  HRESULT hr = EnsureAlloc();
  if (FAILED(hr)) return hr;

  // Stream chains may have changed head by copy-on-write: carry the heads into the directory.
  for (std::uint32_t e = 0; e < streams_.size(); ++e) {
    if (!streams_.count(e)) continue;
    const Chain& c = streams_[e];
    DirEntry& d = dir_[e];
    if (d.type != kStream) continue;
    std::uint32_t start = c.secs.empty() ? kEndOfChain : c.secs[0];
    if (d.size == 0) start = kEndOfChain;
    if (d.start != start) {
      d.start = start;
      MarkEntry(e);
    }
  }
  // Trim unused mini sectors at the end of the mini stream, then write the changed mini FAT.
  while (miniCount_ > 0 && !miniUsed_[(std::size_t)miniCount_ - 1]) --miniCount_;
  miniUsed_.resize((std::size_t)miniCount_);
  if (miniHint_ > miniCount_) miniHint_ = (std::uint32_t)miniCount_;
  hr = ResizeChain(miniStream_, CeilDiv(miniCount_ * kMiniSectorSize, ss_));
  if (FAILED(hr)) return hr;
  std::uint64_t pages = CeilDiv(miniCount_, per_);
  if (miniFat_.size() > pages * per_) miniFat_.resize((std::size_t)(pages * per_));
  if (miniFatChain_.secs.size() != pages) {
    hr = ResizeChain(miniFatChain_, pages);
    if (FAILED(hr)) return hr;
    for (std::uint64_t p = 0; p < pages; ++p) miniFatDirty_.insert((std::uint32_t)p);
  }
  std::vector<std::uint8_t> buf(ss_);
  for (std::uint32_t p : miniFatDirty_) {
    if (p >= pages) continue;
    for (unsigned i = 0; i < per_; ++i) {
      std::size_t m = (std::size_t)p * per_ + i;
      Put32(&buf[i * 4], m < miniFat_.size() ? miniFat_[m] : kFreeSect);
    }
    hr = WriteChain(miniFatChain_, (std::uint64_t)p * ss_, buf.data(), ss_);
    if (FAILED(hr)) return hr;
  }
  miniFatDirty_.clear();
  // The root entry describes the mini stream.
  {
    DirEntry& root = dir_[0];
    std::uint64_t size = miniCount_ * kMiniSectorSize;
    std::uint32_t start = miniStream_.secs.empty() ? kEndOfChain : miniStream_.secs[0];
    if (root.size != size || root.start != start) {
      root.size = size;
      root.start = start;
      MarkEntry(0);
    }
  }
  // Directory sectors holding changed entries.
  const unsigned perDir = ss_ / 128;
  std::set<std::uint32_t> dirSecs;
  for (std::uint32_t e : dirDirty_) dirSecs.insert(e / perDir);
  for (std::uint32_t k : dirSecs) {
    for (unsigned i = 0; i < perDir; ++i) SerializeEntry(k * perDir + i, &buf[i * 128]);
    hr = WriteChain(dirChain_, (std::uint64_t)k * ss_, buf.data(), ss_);
    if (FAILED(hr)) return hr;
  }
  dirDirty_.clear();
  // FAT and DIFAT last: every other change has been made to the FAT by now.
  hr = LayoutFat();
  if (FAILED(hr)) return hr;
  for (std::uint32_t p : fatDirty_) {
    for (unsigned i = 0; i < per_; ++i) Put32(&buf[i * 4], fat_[(std::size_t)p * per_ + i]);
    hr = PutSector(fatLoc_[p], buf.data());
    if (FAILED(hr)) return hr;
  }
  if (difatDirty_) {
    for (std::size_t i = 0; i < difatSecs_.size(); ++i) {
      for (unsigned j = 0; j + 1 < per_; ++j) {
        std::size_t p = 109 + i * (per_ - 1) + j;
        Put32(&buf[j * 4], p < fatLoc_.size() ? fatLoc_[p] : kFreeSect);
      }
      Put32(&buf[(per_ - 1) * 4], i + 1 < difatSecs_.size() ? difatSecs_[i + 1] : kEndOfChain);
      hr = PutSector(difatSecs_[i], buf.data());
      if (FAILED(hr)) return hr;
    }
  }
  hr = FlushCache();
  if (FAILED(hr)) return hr;
  if (durable && FAILED(b_->Flush())) return STG_E_WRITEFAULT;
  // The path must still name the file written to: else the save would seem to succeed while the
  // file now at the path stays as it is.
  hr = b_->CheckPath();
  if (FAILED(hr)) return hr;

  // The header publishes the new state.
  std::uint8_t h[512];
  std::memcpy(h, header_, sizeof h);
  std::memcpy(h, kSignature, 8);
  Put16(h + 24, 0x3E);
  Put16(h + 26, (std::uint16_t)major_);
  Put16(h + 28, 0xFFFE);
  Put16(h + 30, (std::uint16_t)shift_);
  Put16(h + 32, 6);
  std::memset(h + 34, 0, 6);
  Put32(h + 40, major_ == 4 ? (std::uint32_t)dirChain_.secs.size() : 0);
  Put32(h + 44, (std::uint32_t)fatLoc_.size());
  Put32(h + 48, dirChain_.secs.empty() ? kEndOfChain : dirChain_.secs[0]);
  Put32(h + 56, (std::uint32_t)kMiniCutoff);
  Put32(h + 60, miniFatChain_.secs.empty() ? kEndOfChain : miniFatChain_.secs[0]);
  Put32(h + 64, (std::uint32_t)miniFatChain_.secs.size());
  Put32(h + 68, difatSecs_.empty() ? kEndOfChain : difatSecs_[0]);
  Put32(h + 72, (std::uint32_t)difatSecs_.size());
  for (std::uint32_t i = 0; i < 109; ++i) Put32(h + 76 + 4 * i, i < fatLoc_.size() ? fatLoc_[i] : kFreeSect);
  hr = b_->WriteAt(0, h, sizeof h);
  if (FAILED(hr)) return hr;
  if (durable && FAILED(b_->Flush())) return STG_E_WRITEFAULT;
  // Renamed or replaced while the header was written: the opened file holds the new state, but
  // the commit does not report success.
  const HRESULT moved = b_->CheckPath();
  std::memcpy(header_, h, sizeof h);
  fileSize_ = std::max<std::uint64_t>(fileSize_, sizeof h);

  // The new state is published: what it freed may be reused from now on.
  pub_ = work_;
  fatDirty_.clear();
  difatDirty_ = false;
  hint_ = 0;
  dirty_ = false;
  // Cut free sectors off the end (after the publication: they are free in the new state).
  std::uint32_t hi = total_;
  while (hi > 0 && !work_[hi - 1]) --hi;
  std::uint64_t want = ((std::uint64_t)hi + 1) * ss_;
  if (fileSize_ > want && SUCCEEDED(b_->SetSize(want))) fileSize_ = want;
  nSect_ = (std::uint32_t)std::min<std::uint64_t>(fileSize_ <= ss_ ? 0 : CeilDiv(fileSize_ - ss_, ss_), kMaxRegSect);
  total_ = std::max(hi, nSect_);
  pub_.resize(total_, false);
  work_.resize(total_, false);
  if (FAILED(moved)) return moved;
  return Compact(durable, hi);
}

// After a commit that freed much (a stream shrank or went away), the FAT, directory and mini
// stream sectors written by that commit may sit far behind the data, past the freed space, and
// keep the file long. When moving them down would shorten the file by at least 64 sectors and an
// eighth, one more commit moves them (copy-on-write, the same protocol) and the end is cut off.
HRESULT File::Compact(bool durable, std::uint32_t hi) {
  if (compacting_ || hi == 0) return S_OK;
  std::uint32_t data = 0;  // one past the highest sector of stream data
  for (std::uint32_t e = 0; e < streams_.size(); ++e) {
    if (!streams_.count(e)) continue;
    const Chain& c = streams_[e];
    if (!c.mini)
      for (std::uint32_t s : c.secs) data = std::max(data, s + 1);
  }
  std::vector<std::uint32_t> meta;
  auto collect = [&](const std::vector<std::uint32_t>& v) {
    for (std::uint32_t s : v)
      if (s != kUnassigned && s >= data) meta.push_back(s);
  };
  collect(fatLoc_);
  collect(difatSecs_);
  collect(dirChain_.secs);
  collect(miniFatChain_.secs);
  collect(miniStream_.secs);
  if (meta.empty()) return S_OK;
  // Where the moved sectors would end: at the meta.size()-th free sector from the start.
  std::uint32_t after = data;
  std::size_t need = meta.size();
  for (std::uint32_t s = 0; s < total_ && need > 0; ++s)
    if (!work_[s]) {
      --need;
      after = std::max(after, s + 1);
    }
  if (need > 0 || hi < after + 64 || hi - after < hi / 8) return S_OK;
  std::set<std::uint32_t> moving(meta.begin(), meta.end());
  for (std::uint32_t p = 0; p < fatLoc_.size(); ++p)
    if (moving.count(fatLoc_[p])) fatDirty_.insert(p);
  for (std::uint32_t s : difatSecs_)
    if (moving.count(s)) difatDirty_ = true;
  const unsigned perDir = ss_ / 128;
  for (std::size_t k = 0; k < dirChain_.secs.size(); ++k)
    if (moving.count(dirChain_.secs[k]))
      for (unsigned i = 0; i < perDir; ++i) dirDirty_.insert((std::uint32_t)(k * perDir + i));
  for (std::size_t k = 0; k < miniFatChain_.secs.size(); ++k)
    if (moving.count(miniFatChain_.secs[k])) miniFatDirty_.insert((std::uint32_t)k);
  std::vector<std::uint8_t> buf(ss_);
  for (std::size_t k = 0; k < miniStream_.secs.size(); ++k)
    if (moving.count(miniStream_.secs[k])) {
      HRESULT hr = ReadSector(miniStream_.secs[k], buf.data());
      if (FAILED(hr)) return S_OK;  // the commit itself succeeded; the file just stays longer
      hr = WriteChain(miniStream_, (std::uint64_t)k * ss_, buf.data(), ss_);
      if (FAILED(hr)) return S_OK;
    }
  dirty_ = true;
  compacting_ = true;
  HRESULT hr = Commit(durable);
  compacting_ = false;
  (void)hr;  // a failed move leaves the committed state in force
  return S_OK;
}

}  // namespace tv::cfb
