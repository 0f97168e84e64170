// An independent check of a compound file's allocation: read from the raw bytes by the layout
// the format documents (not through the engine), so that a fault of the engine's own tables
// shows here even where every reader still returns the right bytes.
//
// Every chain the header reaches (the FAT sectors through the DIFAT, the DIFAT chain, the
// directory, the mini FAT, the mini stream and each stream of 4096 bytes or more; the mini
// streams through the mini FAT) must end in ENDOFCHAIN after as many sectors as its size asks
// for, link only to sectors in use, share no sector with another chain, and the FAT must mark
// its own sectors and the DIFAT's as such.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tv::test {

// "" when the allocation is consistent, else what is wrong (the first few faults).
std::string AllocationProblems(const std::uint8_t* data, std::size_t size);

// Makes every test of the program check each file the compound-file engine publishes (through
// the storage switchboard's publication check); a fault fails the running test.
void CheckEveryPublishedFile();

// Leaves the check out for a scope: a test that counts or refuses the program's allocations
// must not see the check's own.
class WithoutPublishedFileChecks {
 public:
  WithoutPublishedFileChecks();
  ~WithoutPublishedFileChecks();
  WithoutPublishedFileChecks(const WithoutPublishedFileChecks&) = delete;
  WithoutPublishedFileChecks& operator=(const WithoutPublishedFileChecks&) = delete;

 private:
  std::function<void(const std::uint8_t*, std::uint64_t)> saved_;
};

}  // namespace tv::test
