/*
 * Follows the sector chains of a compound file image by its raw bytes and collects what is
 * inconsistent as text. A Checker first loads the FAT through the header and the DIFAT, because
 * each later step looks sectors up in it; then it walks the directory, the mini FAT, the mini
 * stream and the streams the directory names. The walks share one set of claimed sectors, so a
 * sector used by two chains shows whichever chains they are. The rest hooks this check into the
 * storage switchboard's publication callback, or takes it out for a scope.
 */
#include "cfb_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <vector>

#include "tv/seams/storage.h"

namespace tv::test {
namespace {

// The marks lie above the highest possible sector count, so a plain range check such as Valid also
// refuses them.
constexpr std::uint32_t kFree = 0xFFFFFFFF, kEnd = 0xFFFFFFFE, kFatSect = 0xFFFFFFFD, kDifSect = 0xFFFFFFFC;
constexpr std::uint32_t kMaxRegular = 0xFFFFFFFA;

// The top byte is widened to unsigned before its shift: 0x80 or more shifted by 24 would not fit
// an int.
std::uint32_t Load32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (std::uint32_t)p[3] << 24; }
std::uint16_t Load16(const std::uint8_t* p) { return (std::uint16_t)(p[0] | p[1] << 8); }
std::uint64_t Load64(const std::uint8_t* p) { return Load32(p) | (std::uint64_t)Load32(p + 4) << 32; }

// Serves one Run only: the claimed sectors and the fault count are not reset, so a second Run
// would find the same sectors claimed twice.
class Checker {
 public:
  Checker(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::string Run() {
    if (size_ < 512) return "";  // not a compound file the engine wrote
    // h stays on the caller's bytes when data_ moves to the padded copy below. The furthest header
    // read is the last of the 109 FAT entries, which ends at 76 + 109 * 4 = 512, the size just
    // required.
    const std::uint8_t* h = data_;
    shift_ = Load16(h + 0x1E);
    // 9 gives sectors of 512 bytes and 12 gives 4096. Another value leaves the image unjudged
    // instead of reporting a fault.
    if (shift_ != 9 && shift_ != 12) return "";
    ss_ = 1u << shift_;
    // Sector s lies at (s + 1) * sector size; one cut short at the end reads as zeros after it.
    sectors_ = size_ > ss_ ? (std::uint32_t)std::min<std::uint64_t>((size_ - 1) / ss_, kMaxRegular) : 0;
    // The zero-filled copy lets Sector hand out whole sectors. With 512-byte sectors, 1025 bytes
    // give 1024 / 512 = 2 sectors and a copy of 3 * 512 = 1536 bytes.
    padded_.assign(data_, data_ + size_);
    padded_.resize(((std::size_t)sectors_ + 1) * ss_, 0);
    data_ = padded_.data();
    // FAT sectors: 109 in the header, the rest in the DIFAT chain.
    std::vector<std::uint32_t> fatSectors;
    const std::uint32_t fatCount = Load32(h + 0x2C);
    for (unsigned i = 0; i < 109 && fatSectors.size() < fatCount; ++i) fatSectors.push_back(Load32(h + 0x4C + 4 * i));
    std::vector<std::uint32_t> difat;
    std::uint32_t d = Load32(h + 0x44);
    // The header's count bounds the loop, so a DIFAT chain that runs in a circle still ends; its
    // repeated sectors show when they are claimed. The last word of each sector is the link to the
    // next, which leaves 127 FAT entries in 512 bytes.
    for (std::uint32_t n = Load32(h + 0x48); n > 0 && d < kMaxRegular; --n) {
      // Without the whole FAT no chain can be followed, so this ends the check at once, while
      // later faults are gathered.
      if (!Valid(d)) return Fault("a DIFAT sector lies outside the file"), out_.str();
      difat.push_back(d);
      const std::uint8_t* p = Sector(d);
      for (unsigned i = 0; i + 1 < ss_ / 4 && fatSectors.size() < fatCount; ++i) fatSectors.push_back(Load32(p + 4 * i));
      d = Load32(p + ss_ - 4);
    }
    for (std::uint32_t s : fatSectors)
      if (!Valid(s)) return Fault("a FAT sector lies outside the file"), out_.str();
    fat_.clear();
    // The order of fatSectors matters: entry s of the joined table speaks for sector s.
    for (std::uint32_t s : fatSectors)
      for (unsigned i = 0; i < ss_ / 4; ++i) fat_.push_back(Load32(Sector(s) + 4 * i));
    // Needs fat_ filled, since Expect reads it. Claiming these sectors first puts the blame on a
    // later chain that runs into them.
    for (std::uint32_t s : fatSectors) Claim(s, "a FAT sector"), Expect(s, kFatSect, "a FAT sector");
    for (std::uint32_t s : difat) Claim(s, "a DIFAT sector"), Expect(s, kDifSect, "a DIFAT sector");
    // The directory, then what it describes.
    std::vector<std::uint32_t> dir = Walk(Load32(h + 0x30), 0, "the directory");
    std::vector<std::uint8_t> entries;
    for (std::uint32_t s : dir) entries.insert(entries.end(), Sector(s), Sector(s) + ss_);
    const std::size_t count = entries.size() / 128;
    // Without a first entry there is no root to read the mini stream from.
    if (count == 0) return out_.str();
    std::vector<std::uint32_t> miniFat = Walk(Load32(h + 0x3C), 0, "the mini FAT");
    // This Walk had no length to hold the chain to, so the header's count is compared here.
    if (miniFat.size() != Load32(h + 0x40)) Fault("the header counts " + std::to_string(Load32(h + 0x40)) + " mini FAT sectors, the chain has " + std::to_string(miniFat.size()));
    std::vector<std::uint32_t> mini;
    for (std::uint32_t s : miniFat)
      for (unsigned i = 0; i < ss_ / 4; ++i) mini.push_back(Load32(Sector(s) + 4 * i));
    const std::uint8_t* root = entries.data();
    const std::uint64_t miniBytes = Size(root);
    // The root entry's start and size describe the mini stream, which lies in ordinary sectors.
    std::vector<std::uint32_t> miniStream = Walk(Load32(root + 0x74), (miniBytes + ss_ - 1) / ss_, "the mini stream", true);
    std::set<std::uint32_t> miniUsed;
    for (std::size_t e = 1; e < count; ++e) {
      const std::uint8_t* p = entries.data() + 128 * e;
      if (p[0x42] != 2) continue;  // streams only
      const std::uint64_t bytes = Size(p);
      const std::uint32_t start = Load32(p + 0x74);
      const std::string what = "the stream of entry " + std::to_string(e);
      // From 4096 bytes on a stream lies in ordinary sectors: 5000 bytes in 512-byte sectors need
      // (5000 + 511) / 512 = 10.
      if (bytes >= 4096) {
        Walk(start, (bytes + ss_ - 1) / ss_, what, true);
        continue;
      }
      // A mini stream: its chain in the mini FAT, within the mini stream's sectors.
      const std::uint64_t want = (bytes + 63) / 64;
      std::uint32_t s = start;
      for (std::uint64_t k = 0; k < want; ++k) {
        // The mini FAT must hold the link and the mini stream the bytes; one 512-byte sector holds
        // 8 mini sectors. The test comes before mini[s] is read.
        if (s >= mini.size() || s >= miniStream.size() * (ss_ / 64)) {
          Fault(what + ": mini sector " + std::to_string(s) + " lies outside the mini FAT or the mini stream");
          break;
        }
        if (!miniUsed.insert(s).second) Fault(what + ": mini sector " + std::to_string(s) + " is in two chains");
        const std::uint32_t next = mini[s];
        if (k + 1 == want) {
          if (next != kEnd) Fault(what + ": mini sector " + std::to_string(s) + " links on to " + Name(next) + " where the chain ends");
        } else if (next >= mini.size() || mini[next] == kFree) {
          // A chain that ends too early arrives here as well, because ENDOFCHAIN is beyond the
          // table's size.
          Fault(what + ": mini sector " + std::to_string(s) + " links to " + Name(next) + ", which is free or outside");
          break;
        }
        s = next;
      }
    }
    return out_.str();
  }

 private:
  bool Valid(std::uint32_t s) const { return s < sectors_; }
  const std::uint8_t* Sector(std::uint32_t s) const { return data_ + ((std::size_t)s + 1) * ss_; }
  std::uint64_t Size(const std::uint8_t* entry) const {
    std::uint64_t n = Load64(entry + 0x78);
    // With 512-byte sectors only the low half counts as the size, so whatever the high half holds
    // cannot inflate the sector count.
    return shift_ == 9 ? (n & 0xFFFFFFFFu) : n;
  }
  static std::string Name(std::uint32_t s) {
    switch (s) {
      case kFree: return "FREESECT";
      case kEnd: return "ENDOFCHAIN";
      case kFatSect: return "FATSECT";
      case kDifSect: return "DIFSECT";
      default: return std::to_string(s);
    }
  }
  void Fault(const std::string& what) {
    // Only the first eight faults are written, so one broken table does not flood the message.
    if (++faults_ <= 8) out_ << what << "; ";
  }
  void Claim(std::uint32_t s, const std::string& what) {
    if (!claimed_.insert(s).second) Fault(what + ": sector " + std::to_string(s) + " is in two chains");
  }
  void Expect(std::uint32_t s, std::uint32_t mark, const std::string& what) {
    // A sector beyond the FAT has no entry to vouch for it and counts as free.
    const std::uint32_t v = s < fat_.size() ? fat_[s] : kFree;
    if (v != mark) Fault(what + " " + std::to_string(s) + " is marked " + Name(v) + " in the FAT");
  }
  // The chain from `start`: `want` sectors when `counted`, else up to ENDOFCHAIN.
  std::vector<std::uint32_t> Walk(std::uint32_t start, std::uint64_t want, const std::string& what, bool counted = false) {
    std::vector<std::uint32_t> chain;
    if (counted && want == 0) return chain;
    std::uint32_t s = start;
    // A counted walk goes on even at ENDOFCHAIN, so a stream with bytes but no first sector fails
    // the range check below.
    while (s != kEnd || counted) {
      if (!Valid(s) || s >= fat_.size()) {
        Fault(what + ": sector " + Name(s) + " lies outside the file or the FAT");
        break;
      }
      Claim(s, what);
      chain.push_back(s);
      // More sectors than the FAT has entries means one was repeated; this ends a circular chain
      // that has no count.
      if (chain.size() > fat_.size()) {
        Fault(what + ": the chain loops");
        break;
      }
      const std::uint32_t next = fat_[s];
      // At the wanted length the link must be ENDOFCHAIN: for want = 3 the third sector has to
      // hold it.
      if (counted && chain.size() == want) {
        if (next != kEnd) Fault(what + ": sector " + std::to_string(s) + " links on to " + Name(next) + " where the chain ends");
        break;
      }
      if (next == kEnd) {
        if (counted) Fault(what + ": the chain ends after " + std::to_string(chain.size()) + " of " + std::to_string(want) + " sectors");
        break;
      }
      if (next >= fat_.size() || fat_[next] == kFree) {
        Fault(what + ": sector " + std::to_string(s) + " links to " + Name(next) + ", which is free or outside the FAT");
        break;
      }
      s = next;
    }
    return chain;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::vector<std::uint8_t> padded_;
  unsigned shift_ = 9, ss_ = 512;
  std::uint32_t sectors_ = 0;
  std::vector<std::uint32_t> fat_;
  std::set<std::uint32_t> claimed_;
  std::ostringstream out_;
  int faults_ = 0;
};

}  // namespace

std::string AllocationProblems(const std::uint8_t* data, std::size_t size) { return Checker(data, size).Run(); }

void CheckEveryPublishedFile() {
  tv::seams::storageChecks().onPublished = [](const std::uint8_t* image, std::uint64_t size) {
    const std::string problems = AllocationProblems(image, (std::size_t)size);
    // ADD_FAILURE does not end the test, so the publication goes on and later ones are checked
    // too.
    if (!problems.empty()) ADD_FAILURE() << "a published compound file's allocation is inconsistent: " << problems;
  };
}

WithoutPublishedFileChecks::WithoutPublishedFileChecks() : saved_(std::move(tv::seams::storageChecks().onPublished)) {
  // A moved-from std::function is in an unspecified state, so it is emptied explicitly.
  tv::seams::storageChecks().onPublished = nullptr;
}
WithoutPublishedFileChecks::~WithoutPublishedFileChecks() { tv::seams::storageChecks().onPublished = std::move(saved_); }

}  // namespace tv::test
