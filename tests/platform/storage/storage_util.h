// Helpers of the structured-storage tests: reading a whole compound file
// through our IStorage, and reading it through the independent tools (python3-olefile, libgsf,
// libolecf) for comparison.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "tv/com_owners.h"
#include "win32.h"
#include "files.h"

namespace st {

std::u16string W(const std::string& s);
std::uint32_t Crc32(const std::string& data);

using tv::test::TempDir;

// StgOpenStorage on a path of this file system; *out is null when it fails.
HRESULT Open(const std::string& path, DWORD mode, IStorage** out);

using tv::test::ReadFileBytes;
void WriteFileBytes(const std::string& path, const std::string& bytes);
// The size of the file at path; 0 when there is none.
std::uint64_t FileSize(const std::string& path);
// n bytes of a fixed pseudo-random sequence chosen by seed: the same seed gives the same bytes,
// neighbouring seeds unrelated ones.
std::string Noise(std::size_t n, unsigned seed);

// path ("a/b/c") -> stream bytes, for every stream below `stg`. Answers the first failure.
// Streams that could not be read land in *refused (path -> size the directory gives), when given.
HRESULT DumpStorage(IStorage* stg, std::map<std::string, std::string>* out, const std::string& prefix = "",
                    std::map<std::string, std::uint64_t>* refused = nullptr);
// Opens read-only and dumps; S_OK or the failure.
HRESULT DumpFile(const std::string& path, std::map<std::string, std::string>* out,
                 std::map<std::string, std::uint64_t>* refused = nullptr);

// Output of a command; nullopt when it could not be run.
std::optional<std::string> RunCommand(const std::string& cmd, int* exitCode = nullptr);
std::string Quote(const std::string& s);
bool HaveTool(const std::string& name);
std::string Python();

// olefile's view: path -> "size\tcrc" (or "ERROR"); nullopt when olefile is unavailable.
std::optional<std::map<std::string, std::string>> OlefileView(const std::string& file, bool* opened);
struct OlefileResult {
  bool opened = false;
  std::map<std::string, std::string> streams;
};
// The same for many files in one run of the helper.
std::optional<std::map<std::string, OlefileResult>> OlefileViews(const std::vector<std::string>& files);
std::string SizeCrc(const std::string& bytes);

// Writes a stream (creating it) below the root of an open storage, "a/b" creating storage a.
HRESULT PutStream(IStorage* root, const std::string& path, const std::string& bytes);

}  // namespace st
