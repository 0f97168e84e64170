// Shared helpers of the hardening tests: the corpus lists, reading the error log, python3-olefile
// snapshots of compound files, and running work on several threads. Scratch folders and child processes are tests/support's.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "child.h"
#include "temp_dir.h"

namespace hardening {

namespace fs = std::filesystem;

using tv::test::Child;
using tv::test::ChildOptions;
using tv::test::ChildResult;
using tv::test::RunChild;
using tv::test::SanitizedBuild;
using tv::test::SlowdownFactor;
using tv::test::TempDir;

// The corpus folder, or an empty path when it is absent.
fs::path CorpusDir();
// Every .msg file of the corpus, sorted.
std::vector<fs::path> CorpusMessages();
// Every file of the corpus that is damaged on purpose, and every non-message compound file.
std::vector<fs::path> CorpusDamagedAndForeign();

std::vector<uint8_t> ReadBytes(const fs::path& path);
void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes);

// The command-line host and the module it loads (empty path when not built).
fs::path ToolPath();
fs::path ModulePath();
// The helper program of these tests (tests/hardening/child).
fs::path HelperPath();

// Environment for a child that keeps its log and registry inside `dir`.
std::vector<std::pair<std::string, std::string>> IsolatedEnv(const fs::path& dir);
// Where the error log of a process with IsolatedEnv(dir) lies.
fs::path LogPathUnder(const fs::path& dir);

// One parsed log entry.
struct LogEntry {
  uint32_t size = 0;
  int32_t code = 0;
  int32_t level = 0;
  std::u16string source, function, message;
};
// Walks a log file: the whole entries, and whether the walk met damage before the end.
struct LogContents {
  std::vector<LogEntry> entries;
  bool damaged = false;
  uint64_t validBytes = 0, fileBytes = 0;
};
LogContents ReadLog(const fs::path& path);

// Runs python3 (the system's, which has olefile) with a script of this folder.
ChildResult RunPython(const std::string& script, const std::vector<std::string>& args, int timeoutMs = 60000);
// python3-olefile's view of compound files: for each file, stream path -> "size:sha256", or
// the single key "OPENERROR" when olefile cannot open it.
using Snapshot = std::map<std::string, std::string>;
std::vector<Snapshot> OlefileSnapshots(const std::vector<fs::path>& files);

// Runs fn(i) for i in [0, count) on `threads` threads.
void ParallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& fn);

// The text as UTF-8 for messages; a lone surrogate shows in its three-byte form.
std::string Utf8(const std::u16string& s);

}  // namespace hardening
