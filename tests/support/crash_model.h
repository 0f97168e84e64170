// What a crash of the machine could leave of a file, rebuilt from what a run wrote to it.
//
// A FileJournal listens to the storage switchboard (tv/seams/storage.h) for the writes, size
// changes and flushes that reach one file. Everything before a flush is on the disk; everything
// after the last flush is held, as a disk cache holds it: at a crash each held write may have
// reached the disk whole, not at all, or torn (some of its 512-byte sectors written, others not,
// in any order), and each held size change may or may not have happened. A write of one
// 512-byte sector (the header of a compound file) is atomic: it is whole or absent.
//
//   tv::test::FileJournal journal(path);          // the file's bytes now are what the disk holds
//   ... change the file; journal.Committed() each time a commit answers S_OK ...
//   for (const auto& crash : journal.Crashes(seed, 24)) { open crash.image, expect one of the
//       committed states numbered crash.oldestState or later }
//
// Crashes are taken just before each flush, at the end of the run, and just after each
// Committed() (a commit that answered S_OK must survive any crash after it). At each such point
// the images are: the held writes kept in order up to each one (the process died there, or the
// disk wrote them in order), and `randomPerPoint` random combinations of kept, dropped and torn,
// drawn from `seed` (the same seed gives the same images; TV_CRASH_SEED in the environment
// replaces it, to explore other combinations).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tv::test {

class FileJournal {
 public:
  struct Op {
    enum Kind { kWrite, kSetSize, kFlush } kind = kWrite;
    std::uint64_t offset = 0;  // kWrite: where; kSetSize: the new size
    std::string bytes;         // kWrite
  };
  struct Crash {
    std::string image;     // the bytes the file holds after the crash
    int oldestState = 0;   // number of commits that had answered S_OK before the crash
    std::string how;       // which ops were kept (K), dropped (D) or torn (T[sectors kept: +/-])
  };

  // Starts listening (the storage switchboard's file observer is taken over until destruction).
  explicit FileJournal(const std::string& path);
  ~FileJournal();
  FileJournal(const FileJournal&) = delete;
  FileJournal& operator=(const FileJournal&) = delete;

  // The program was just told that its changes are durable.
  void Committed() { commits_.push_back(ops_.size()); }

  const std::vector<Op>& ops() const { return ops_; }
  // A flush between the data and each header write, and one after it before anything else is
  // written or cut: empty when the run kept that order, else what broke it.
  std::string BarrierViolation() const;
  // The files a crash could leave (see above).
  std::vector<Crash> Crashes(std::uint64_t seed, int randomPerPoint) const;
  // One line per op, for failure messages.
  std::string Describe() const;
  // The seed Crashes() will use for `seed` (TV_CRASH_SEED replaces it).
  static std::uint64_t EffectiveSeed(std::uint64_t seed);

 private:
  std::uint64_t device_ = 0, inode_ = 0;
  std::string start_;
  std::vector<Op> ops_;
  std::vector<std::size_t> commits_;  // ops_.size() at each Committed()
};

}  // namespace tv::test
