// Shared helpers of the hardening tests: child processes under a time and memory limit, the
// corpus lists, reading the error log, python3-olefile snapshots of compound files, and running
// work on several threads. Scratch folders are tests/support's TempDir.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace hardening {

namespace fs = std::filesystem;

// True when the tests were built with AddressSanitizer, ThreadSanitizer or UBSan: such builds
// run several times slower and reserve terabytes of address space, so time limits are widened and
// the address-space limit is not applied.
bool SanitizedBuild();
// Factor applied to time limits (1 in ordinary builds).
int SlowdownFactor();

struct ChildOptions {
  std::vector<std::string> argv;                             // argv[0] is the program path
  std::vector<std::pair<std::string, std::string>> env;      // set on top of the parent's environment
  int timeoutMs = 2000;                                      // then SIGKILL; 0 = none
  uint64_t addressSpaceLimit = 0;                            // RLIMIT_AS in bytes; 0 = none
  std::string stdinText;                                     // written to the child's standard input
  bool keepStdinOpen = false;                                // leave stdin open (see Child below)
};

struct ChildResult {
  bool started = false;
  bool timedOut = false;
  int exitCode = -1;   // when it exited normally
  int signal = 0;      // when a signal ended it
  std::string out, err;
  double seconds = 0;
  double cpuSeconds = 0;  // user + system time the child used
  long maxRssKiB = 0;  // peak resident set of the child
  // "exit 1", "signal 11", "timed out after 2000 ms": for failure messages.
  std::string Describe() const;
};

// Runs a child to its end (or the timeout) and collects its output.
ChildResult RunChild(const ChildOptions& options);

// A started child that the caller controls: it can be sent bytes on its standard input, killed,
// and waited for.
class Child {
 public:
  explicit Child(const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool Started() const { return m_pid > 0; }
  int Pid() const { return m_pid; }
  void Send(const std::string& bytes);  // to standard input
  // Reads the child's standard output until it holds `token` (kept for Wait); false on timeout
  // or end of output.
  bool WaitForOutput(const std::string& token, int timeoutMs);
  void CloseStdin();
  void Kill(int signal);
  ChildResult Wait();  // collects output until exit, honours the timeout

 private:
  int m_pid = -1;
  int m_in = -1, m_out = -1, m_err = -1;
  int m_timeoutMs;
  double m_start;
  ChildResult m_result;
};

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
