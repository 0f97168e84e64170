// Structured-storage benchmarks (Google Benchmark):
//  * StorageCorpus/OpenEnumerateRead: open each corpus compound file, enumerate its root and read
//    one small stream, next to StorageCorpus/ReadFileBytes: reading the same files' bytes.
//  * StorageReplace200In20MiB: replace one 200-byte stream of a 20 MiB file and commit; the
//    counters give the bytes and writes that reached the file per replacement (goal < 64 KiB).
// Run: build/bench/storage_bench [--benchmark_filter=...]; the corpus folder is TV_CORPUS_DIR.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "tv/com_owners.h"
#include "tv/seams/storage.h"
#include "tv/utf.h"
#include "win32.h"

namespace {

// Lists the regular files under the corpus folder that lie in a cfb directory or end in .msg. The
// error code keeps a missing folder from throwing: the iterator is then already at its end, the
// list stays empty, and both corpus benchmarks skip with a message.
std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  std::error_code ec;
  std::filesystem::path root(TV_CORPUS_DIR);
  for (auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (!e.is_regular_file()) continue;
    std::string p = e.path().string();
    if (p.find("/cfb/") != std::string::npos || e.path().extension() == ".msg") files.push_back(p);
  }
  return files;
}

// Returns the number of bytes read from the chosen stream, or 0 when the file can't be opened or
// no stream qualifies. The sum only gives the caller a result to keep alive.
std::uint64_t OpenEnumerateRead(const std::string& path) {
  std::u16string w = tv::FromUtf8(path);
  tv::ComPtr<IStorage> stg;
  if (FAILED(StgOpenStorage(w.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, stg.put()))) return 0;
  tv::ComPtr<IEnumSTATSTG> en;
  std::uint64_t bytes = 0;
  bool read = false;
  if (SUCCEEDED(stg->EnumElements(0, nullptr, 0, en.put()))) {
    STATSTG st;
    ULONG got = 0;
    while (en->Next(1, &st, &got) == S_OK) {
      // Only the first small stream that opens is read, but the loop goes on, so the whole root is
      // enumerated for every file. A stream of at most 4095 bytes fits the buffer, so one Read
      // call is enough.
      if (!read && st.type == STGTY_STREAM && st.cbSize.QuadPart < 4096) {
        tv::ComPtr<IStream> s;
        if (SUCCEEDED(stg->OpenStream(st.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put()))) {
          char buf[4096];
          ULONG n = 0;
          s->Read(buf, sizeof buf, &n);
          bytes += n;
          read = true;
        }
      }
      // Next allocates the name for each element, storages included, and the caller owns it. It is
      // freed here, after OpenStream has used it.
      CoTaskMemFree(st.pwcsName);
    }
  }
  return bytes;
}

void StorageCorpusOpenEnumerateRead(benchmark::State& state) {
  // The file list is built before the timed loop, so walking the folder doesn't count towards the
  // result.
  auto files = CorpusFiles();
  if (files.empty()) {
    state.SkipWithError("corpus folder absent");
    return;
  }
  for (auto _ : state) {
    std::uint64_t bytes = 0;
    for (const auto& f : files) bytes += OpenEnumerateRead(f);
    // Keeps the compiler from dropping the work as unused.
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["files"] = (double)files.size();
}
// Both corpus benchmarks share the prefix before the slash, so one filter on StorageCorpus runs
// the pair side by side.
BENCHMARK(StorageCorpusOpenEnumerateRead)->Name("StorageCorpus/OpenEnumerateRead")->Unit(benchmark::kMillisecond);

void StorageCorpusReadFileBytes(benchmark::State& state) {
  auto files = CorpusFiles();
  if (files.empty()) {
    state.SkipWithError("corpus folder absent");
    return;
  }
  // One 1 MiB buffer serves all files and iterations, which keeps allocation out of the timing. A
  // file of 2.5 MiB takes reads of 1, 1 and 0.5 MiB, then one that returns 0 and ends the loop.
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    std::uint64_t bytes = 0;
    for (const auto& f : files) {
      FILE* fp = std::fopen(f.c_str(), "rb");
      if (!fp) continue;
      std::size_t n;
      while ((n = std::fread(buf.data(), 1, buf.size(), fp)) > 0) bytes += n;
      std::fclose(fp);
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["files"] = (double)files.size();
}
BENCHMARK(StorageCorpusReadFileBytes)->Name("StorageCorpus/ReadFileBytes")->Unit(benchmark::kMillisecond);

// A 20 MiB file: 40 streams of 500 KiB and 300 small streams, the one to replace among them.
std::string MakeBigFile() {
  // Static, so the folder outlives this call and the returned path stays usable. An empty return
  // value means the file could not be created.
  static const tv::test::TempDir dir("tv_storage_bench");
  std::string path = dir.path("20mib.cfb");
  std::u16string w = tv::FromUtf8(path);
  tv::ComPtr<IStorage> root;
  if (FAILED(StgCreateDocfile(w.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0, root.put()))) return "";
  // 40 times 500 KiB is 20000 KiB, about 19.5 MiB; the 300 small streams add 60000 bytes of data.
  std::string big(500 * 1024, 'x'), small(200, 's');
  auto put = [&](const std::string& name, const std::string& data) {
    std::u16string n = tv::FromUtf8(name);
    tv::ComPtr<IStream> s;
    if (SUCCEEDED(root->CreateStream(n.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, s.put())))
      s->Write(data.data(), (ULONG)data.size(), nullptr);
  };
  for (int i = 0; i < 40; ++i) put("big" + std::to_string(i), big);
  for (int i = 0; i < 300; ++i) put("small" + std::to_string(i), small);
  root.reset();  // the final release writes the file
  return path;
}

void StorageReplace200In20MiB(benchmark::State& state) {
  std::string path = MakeBigFile();
  if (path.empty()) {
    state.SkipWithError("could not create the file");
    return;
  }
  std::u16string w = tv::FromUtf8(path);
  std::uint64_t bytes = 0, writes = 0, rounds = 0;
  char fill = 'a';
  for (auto _ : state) {
    // Resetting inside the loop makes the counters cover this replacement alone, including
    // whatever opening the file writes. The totals are kept in the local sums.
    tv::seams::ResetStorage();
    tv::ComPtr<IStorage> root;
    StgOpenStorage(w.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, root.put());
    tv::ComPtr<IStream> s;
    root->OpenStream(u"small150", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, s.put());
    // The letter moves on each round and wraps from z to a, so successive rounds write different
    // content. The length stays 200, the size the stream already has, so the stream doesn't grow.
    std::string data(200, fill++);
    if (fill > 'z') fill = 'a';
    s->Write(data.data(), 200, nullptr);
    // The stream is released before the commit and the root before the counters are read, so
    // writes made by either release are counted too.
    s.reset();
    root->Commit(STGC_DEFAULT);
    root.reset();
    bytes += tv::seams::storage().bytesWritten;
    writes += (std::uint64_t)tv::seams::storage().writes;
    ++rounds;
  }
  tv::seams::ResetStorage();
  // The sums become averages per replacement: 30000 bytes over 3 rounds would show as 10000.
  state.counters["bytes_written"] = (double)bytes / (double)rounds;
  state.counters["writes"] = (double)writes / (double)rounds;
  // The size must be taken before the file is removed.
  state.counters["file_MiB"] = (double)std::filesystem::file_size(path) / (1024.0 * 1024.0);
  std::filesystem::remove(path);
}
BENCHMARK(StorageReplace200In20MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
