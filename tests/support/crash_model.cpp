/*
 * Records the writes, size changes and flushes of one file and builds the images a crash could
 * leave behind. The journal takes the file's starting bytes, then collects ops through the storage
 * switchboard's event hook until it is destroyed. Crashes replays them: what precedes the last
 * flush is taken as durable, what follows may be kept, dropped or torn by sector. BarrierViolation
 * checks the order of header writes and flushes in the same record. Commits are held as the number
 * of ops recorded when each was answered, so a commit value of i + 1 stands right after op i.
 */
#include "crash_model.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "tv/seams/storage.h"
#include "files.h"

namespace tv::test {
namespace {

// The unit in which a write can be torn; the header is taken to be the first one.
constexpr std::uint64_t kSector = 512;


// Writes the sectors of `op` that `keep` selects (all when empty) into `image`.
void Apply(const FileJournal::Op& op, const std::vector<bool>& keep, std::string* image) {
  // A size change is applied whole, with the new size in offset; growth reads as zeros.
  if (op.kind == FileJournal::Op::kSetSize) {
    image->resize((std::size_t)op.offset, '\0');
    return;
  }
  if (op.kind != FileJournal::Op::kWrite || op.bytes.empty()) return;
  const std::uint64_t end = op.offset + op.bytes.size();
  std::size_t piece = 0;
  // Cuts at sector borders of the file, not of the write: 1000 bytes at 300 give 300-512, 512-1024
  // and 1024-1300.
  for (std::uint64_t at = op.offset; at < end; ++piece) {
    std::uint64_t next = std::min(end, (at / kSector + 1) * kSector);
    if (keep.empty() || keep[piece]) {
      // Only a kept piece extends the image, so a dropped piece before it reads as zeros there.
      if (image->size() < next) image->resize((std::size_t)next, '\0');
      std::copy(op.bytes.begin() + (std::ptrdiff_t)(at - op.offset), op.bytes.begin() + (std::ptrdiff_t)(next - op.offset),
                image->begin() + (std::ptrdiff_t)at);
    }
    at = next;
  }
}

// Must count as Apply cuts, since keep has one flag for each piece: for 1000 bytes at 300 the
// sectors run from 0 to 1299 / 512 = 2, which makes 3.
std::size_t Pieces(const FileJournal::Op& op) {
  if (op.kind != FileJournal::Op::kWrite || op.bytes.empty()) return 1;
  std::uint64_t first = op.offset / kSector, last = (op.offset + op.bytes.size() - 1) / kSector;
  return (std::size_t)(last - first + 1);
}

bool IsHeaderWrite(const FileJournal::Op& op) { return op.kind == FileJournal::Op::kWrite && op.offset < kSector; }

}  // namespace

// The file must exist by now: its bytes are the base of each image, and its device and inode pick
// its events out of those of other files. The hook holds this object's address and is a single
// slot, so a second journal would replace the first.
FileJournal::FileJournal(const std::string& path) : start_(ReadFileBytes(path)) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    device_ = (std::uint64_t)st.st_dev;
    inode_ = (std::uint64_t)st.st_ino;
  }
  tv::seams::storage().onFileEvent = [this](const tv::seams::FileEvent& e) {
    if (e.device != device_ || e.inode != inode_) return;
    Op op;
    op.offset = e.offset;
    switch (e.kind) {
      case tv::seams::FileEvent::kWrite:
        op.kind = Op::kWrite;
        op.bytes.assign((const char*)e.data, (std::size_t)e.count);
        break;
      case tv::seams::FileEvent::kSetSize: op.kind = Op::kSetSize; break;
      case tv::seams::FileEvent::kFlush: op.kind = Op::kFlush; break;
    }
    ops_.push_back(std::move(op));
  };
}

FileJournal::~FileJournal() { tv::seams::storage().onFileEvent = nullptr; }

std::uint64_t FileJournal::EffectiveSeed(std::uint64_t seed) {
  // The variable overrides the test's seed, to repeat a run. Base 0 accepts both 16 and 0x10.
  if (const char* s = std::getenv("TV_CRASH_SEED"); s && *s) return std::strtoull(s, nullptr, 0);
  return seed;
}

// Answers the first header write that is not fenced by flushes, or "" when there is none. Without
// the flush before it, a crash could keep the new header and lose what it refers to.
std::string FileJournal::BarrierViolation() const {
  for (std::size_t i = 0; i < ops_.size(); ++i) {
    if (!IsHeaderWrite(ops_[i])) continue;
    bool wroteBefore = false;  // since the previous flush-less stretch began
    for (std::size_t j = i; j-- > 0;) {
      if (ops_[j].kind == Op::kFlush) break;
      wroteBefore = true;
    }
    if (wroteBefore)
      return "op " + std::to_string(i) + " writes the header with earlier writes not yet flushed";
    // A commit answered right after the header write, with no flush between, would promise a state
    // that a crash can still lose.
    bool committed = std::find(commits_.begin(), commits_.end(), i + 1) != commits_.end();
    if (committed || (i + 1 < ops_.size() && ops_[i + 1].kind != Op::kFlush))
      return "op " + std::to_string(i) + " writes the header and no flush follows it before " +
             (committed ? std::string("the commit returns") : "op " + std::to_string(i + 1));
    if (i + 1 == ops_.size()) return "op " + std::to_string(i) + " writes the header and the run ends unflushed";
  }
  return "";
}

std::vector<FileJournal::Crash> FileJournal::Crashes(std::uint64_t seed, int randomPerPoint) const {
  std::set<std::size_t> points(commits_.begin(), commits_.end());
  points.insert(ops_.size());
  // A point at a flush is the moment before it takes effect, when the most ops are still held.
  for (std::size_t i = 0; i < ops_.size(); ++i)
    if (ops_[i].kind == Op::kFlush) points.insert(i);

  // The picks use the generator's raw numbers, so the same seed gives the same images again.
  std::mt19937_64 rng(EffectiveSeed(seed));
  std::vector<Crash> out;
  for (std::size_t p : points) {
    std::size_t flushed = 0;  // ops before this index are on the disk
    for (std::size_t i = 0; i < p; ++i)
      if (ops_[i].kind == Op::kFlush) flushed = i + 1;
    std::string durable = start_;
    for (std::size_t i = 0; i < flushed; ++i) Apply(ops_[i], {}, &durable);
    std::vector<std::size_t> held;
    for (std::size_t i = flushed; i < p; ++i)
      if (ops_[i].kind != Op::kFlush) held.push_back(i);
    // Commits answered by this point must survive, so a recovered file may show a later state but
    // none before this one.
    int oldest = (int)std::count_if(commits_.begin(), commits_.end(), [&](std::size_t c) { return c <= p; });
    const std::string where = "crash at op " + std::to_string(p) + " (" + std::to_string(held.size()) + " held):";

    // In order up to each held op.
    for (std::size_t k = 0; k <= held.size(); ++k) {
      Crash c;
      c.image = durable;
      c.oldestState = oldest;
      c.how = where;
      for (std::size_t j = 0; j < held.size(); ++j) {
        if (j < k) Apply(ops_[held[j]], {}, &c.image);
        c.how += j < k ? " K" : " D";
      }
      out.push_back(std::move(c));
    }
    // With nothing held the single image above is the only outcome.
    if (held.empty()) continue;
    // Random combinations.
    for (int r = 0; r < randomPerPoint; ++r) {
      Crash c;
      c.image = durable;
      c.oldestState = oldest;
      c.how = where;
      for (std::size_t j : held) {
        const Op& op = ops_[j];
        unsigned pick = (unsigned)(rng() % 3);
        std::size_t pieces = Pieces(op);
        // A write within one sector cannot be torn, so the choice is drawn again between keeping
        // and dropping.
        if (pick == 2 && pieces == 1) pick = (unsigned)(rng() % 2);
        if (pick == 0) {
          Apply(op, {}, &c.image);
          c.how += " K";
        } else if (pick == 1) {
          c.how += " D";
        } else {
          std::vector<bool> keep(pieces);
          c.how += " T[";
          for (std::size_t s = 0; s < pieces; ++s) {
            keep[s] = (rng() & 1) != 0;
            // Up to 16 pieces are shown one by one; a longer write gets a count such as T[5/20].
            if (pieces <= 16) c.how += keep[s] ? '+' : '-';
          }
          if (pieces > 16) c.how += std::to_string(std::count(keep.begin(), keep.end(), true)) + "/" + std::to_string(pieces);
          c.how += "]";
          Apply(op, keep, &c.image);
        }
      }
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::string FileJournal::Describe() const {
  std::string s;
  std::size_t next = 0;
  for (std::size_t i = 0; i < ops_.size(); ++i) {
    const Op& op = ops_[i];
    s += "  op " + std::to_string(i) + ": ";
    if (op.kind == Op::kWrite) s += "write " + std::to_string(op.bytes.size()) + " bytes at " + std::to_string(op.offset);
    if (op.kind == Op::kSetSize) s += "set size " + std::to_string(op.offset);
    if (op.kind == Op::kFlush) s += "flush";
    s += "\n";
    // A loop, since two commits can be answered with no op between them.
    while (next < commits_.size() && commits_[next] == i + 1) {
      s += "  -- commit answered S_OK\n";
      ++next;
    }
  }
  return s;
}

}  // namespace tv::test
