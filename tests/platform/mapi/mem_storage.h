// An IStorage held in memory, for the message layer's tests: lets them build message trees
// without files, count what is read, fail a commit, and inspect the streams directly.
#pragma once
#include "win32.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tv::test {

struct MemNode {
  bool storage = false;
  std::u16string name;
  std::vector<std::uint8_t> data;                         // streams
  std::map<std::u16string, std::shared_ptr<MemNode>> kids;  // storages, by upper-case name
};

struct MemStats {
  ULONGLONG bytesRead = 0;
  int commits = 0;
  HRESULT failCommit = S_OK;   // answered by Commit when not S_OK
  HRESULT failCreateStream = S_OK;
};

// A new empty root storage over `root` (created when null). The caller owns the reference.
IStorage* NewMemStorage(std::shared_ptr<MemNode> root = nullptr, std::shared_ptr<MemStats> stats = nullptr,
                        DWORD mode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE);

// Looks up a stream by a path of names separated by '/'; null when absent.
const std::vector<std::uint8_t>* MemStream(const MemNode& root, const std::string& path);
// Every stream below `root` as path -> bytes.
std::map<std::string, std::vector<std::uint8_t>> MemAllStreams(const MemNode& root);

}  // namespace tv::test
