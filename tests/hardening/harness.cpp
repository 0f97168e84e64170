#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tv/bytes.h"
#include "tv/utf.h"
#include "files.h"


namespace hardening {

// An empty path stands for an absent corpus, which callers test for in order to skip. The
// error_code overload reports failure as false instead of throwing.
fs::path CorpusDir() {
  fs::path dir = TV_CORPUS_DIR;
  std::error_code ec;
  return fs::is_directory(dir, ec) ? dir : fs::path();
}

std::vector<fs::path> CorpusMessages() {
  std::vector<fs::path> files;
  fs::path dir = CorpusDir();
  if (dir.empty()) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".msg") files.push_back(e.path());
  // Directory iteration has no defined order; sorting makes runs comparable.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<fs::path> CorpusDamagedAndForeign() {
  std::vector<fs::path> files;
  fs::path dir = CorpusDir();
  if (dir.empty()) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    // Chosen by name prefix whatever the extension, so a file can appear here and in
    // CorpusMessages too.
    bool fuzzerCase = name.rfind("clusterfuzz-", 0) == 0;
    bool foreign = e.path().parent_path().filename() == "cfb";
    if (fuzzerCase || foreign) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  const std::string bytes = tv::test::ReadFileBytes(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

fs::path ToolPath() {
  fs::path p = fs::path(TV_BINARY_DIR) / "host" / "trelvane";
  return fs::exists(p) ? p : fs::path();
}

fs::path ModulePath() {
  fs::path p = fs::path(TV_BINARY_DIR) / "module" / "Trelvane.so";
  return fs::exists(p) ? p : fs::path();
}

fs::path HelperPath() {
  fs::path p = fs::path(TV_BINARY_DIR) / "tests" / "hardening_child";
  return fs::exists(p) ? p : fs::path();
}

// Creates the folders as well as naming them. Child lets these pairs replace inherited variables.
// In POSIX notation CET-1 is one hour ahead of UTC, without daylight saving, so local times do not
// depend on the machine.
std::vector<std::pair<std::string, std::string>> IsolatedEnv(const fs::path& dir) {
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "registry");
  return {{"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_CONFIG_HOME", (dir / "config").string()},
          {"TRELVANE_REGISTRY_DIR", (dir / "registry").string()},
          {"HOME", dir.string()},
          {"TZ", "CET-1"},
          {"TRELVANE_TEST", "1"}};
}

fs::path LogPathUnder(const fs::path& dir) {
  return dir / "data" / "TALVERIDGE" / "TALVERIDGE ORV" / "TALVERIDGE ORV.vlg";
}

namespace {

// Takes a length in bytes and yields half as many UTF-16 units.
std::u16string Text(const uint8_t* p, uint32_t bytes) {
  std::u16string s(bytes / 2, u'\0');
  tv::bytes::LoadUnits16(p, s.size(), s.data());
  return s;
}

}  // namespace

// Stops at the first entry that does not add up and does not search for a later one. A missing or
// empty file gives no entries and is not damaged.
LogContents ReadLog(const fs::path& path) {
  LogContents log;
  std::vector<uint8_t> bytes = ReadBytes(path);
  log.fileBytes = bytes.size();
  uint64_t at = 0;
  while (at < bytes.size()) {
    uint64_t left = bytes.size() - at;
    if (left < 40) break;
    const uint8_t* p = bytes.data() + at;
    tv::bytes::Reader header(p, 40);
    const uint32_t size = header.U32();
    header.Skip(16);  // the local time
    const int32_t code = header.I32(), level = header.I32();
    // The top bit is masked off; the low 31 bits are the length in bytes.
    const uint32_t src = header.U32() & 0x7FFFFFFF, fn = header.U32() & 0x7FFFFFFF, msg = header.U32() & 0x7FFFFFFF;
    // The total must equal the 40-byte header plus the three texts: lengths 8, 0 and 6 require
    // size 54. The sum is 64-bit because three 31-bit lengths can exceed 32 bits. Equality also
    // guarantees a size of at least 40, so the loop advances.
    if (uint64_t(size) != 40ull + src + fn + msg || size > left) break;
    LogEntry e;
    e.size = size;
    e.code = code;
    e.level = level;
    e.source = Text(p + 40, src);
    e.function = Text(p + 40 + src, fn);
    e.message = Text(p + 40 + src + fn, msg);
    log.entries.push_back(std::move(e));
    at += size;
  }
  // Offset just past the last whole entry; leftover bytes, even fewer than a header, count as
  // damage.
  log.validBytes = at;
  log.damaged = at != bytes.size();
  return log;
}

ChildResult RunPython(const std::string& script, const std::vector<std::string>& args, int timeoutMs) {
  ChildOptions o;
  // The system interpreter: python3-olefile is a Debian package.
  o.argv = {"/usr/bin/python3", (fs::path(TV_SOURCE_DIR) / "tests" / "hardening" / script).string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeoutMs = timeoutMs;
  // Keeps Python from writing bytecode caches into the source tree.
  o.env = {{"PYTHONDONTWRITEBYTECODE", "1"}};
  return RunChild(o);
}

// Result i belongs to files[i], in one interpreter run for the whole list.
std::vector<Snapshot> OlefileSnapshots(const std::vector<fs::path>& files) {
  std::vector<Snapshot> result(files.size());
  if (files.empty()) return result;
  std::vector<std::string> args;
  for (const auto& f : files) args.push_back(f.string());
  ChildResult r = RunPython("olefile_snapshot.py", args, 120000 * SlowdownFactor());
  // Output: "FILE <index>" then "<path>\t<size>:<sha256>" lines, or "OPENERROR".
  std::istringstream in(r.out);
  std::string line;
  Snapshot* current = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("FILE ", 0) == 0) {
      size_t index = std::stoul(line.substr(5));
      // Lines following an index out of range are ignored.
      current = index < result.size() ? &result[index] : nullptr;
      continue;
    }
    if (!current) continue;
    auto tab = line.find('\t');
    if (tab == std::string::npos) (*current)[line] = "";
    else (*current)[line.substr(0, tab)] = line.substr(tab + 1);
  }
  // Marks just the files without any line, so snapshots gathered before the script failed are
  // kept.
  if (r.exitCode != 0)
    for (auto& s : result)
      if (s.empty()) s["PYTHONERROR"] = r.err.substr(0, 2000);
  return result;
}

// Threads draw the next index from a shared counter, so slow items do not hold up the rest and no
// index is handed out twice. The order is not fixed, and fn must cope with concurrent calls and
// must not throw, since an exception leaving a thread ends the process.
void ParallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i = next++; i < count; i = next++) fn(i);
    });
  for (auto& t : pool) t.join();
}

std::string Utf8(const std::u16string& s) { return tv::ToUtf8(s, tv::UtfPolicy::kWtf8Latin1); }

}  // namespace hardening
