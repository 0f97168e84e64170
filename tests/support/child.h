// Child processes of the tests: a program run to its end with its output captured, under a time
// and memory limit, or a started child the test controls (standard input, kill, wait).
//
//   tv::test::ChildResult r = tv::test::RunChild({{tool, "get", "m.msg"}, {{"TZ", "UTC0"}}});
//   EXPECT_EQ(r.Status(), 0) << r.Describe();
//
// The child keeps only its standard input, output and error: every pipe end of the parent is
// closed in it. A Child that goes out of scope kills its process and reaps it, so a failing
// test never leaves a process behind that holds the test runner's output open.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tv::test {

// True when the tests were built with AddressSanitizer or ThreadSanitizer: such builds run
// several times slower and reserve terabytes of address space, so time limits are widened and
// the address-space limit is not applied.
bool SanitizedBuild();
// Factor applied to time limits (1 in ordinary builds).
int SlowdownFactor();

struct ChildOptions {
  std::vector<std::string> argv;                         // argv[0] is the program path
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the parent's environment
  int timeoutMs = 2000;                                  // then SIGKILL; 0 = none
  uint64_t addressSpaceLimit = 0;                        // RLIMIT_AS in bytes; 0 = none
  std::string stdinText;                                 // written to the child's standard input
  bool keepStdinOpen = false;                            // leave stdin open (see Child below)
  std::filesystem::path workDir;                         // the child's working folder; empty: ours
  std::filesystem::path stdoutPath;                      // an existing file for standard output
                                                         // (empty: captured in `out`)
};

struct ChildResult {
  bool started = false;
  bool timedOut = false;
  int exitCode = -1;   // when it exited normally
  int signal = 0;      // when a signal ended it
  std::string out, err;
  double seconds = 0;
  double cpuSeconds = 0;  // user + system time the child used
  long maxRssKiB = 0;     // peak resident set of the child
  // As a shell tells it: the exit code, 128 + the signal that ended the child (128 + SIGKILL
  // when it was ended for running out of time), or -1 when it did not start.
  int Status() const;
  // "exit 1", "signal 11", "timed out after 2 s": for failure messages.
  std::string Describe() const;
};

// Runs a child to its end (or the timeout) and collects its output.
ChildResult RunChild(const ChildOptions& options);

// Where and how the tool runs in a test: in `dir`, with its data (XDG_DATA_HOME) and registry
// (TRELVANE_REGISTRY_DIR) folders below it, `env` ("NAME=VALUE") set after those, `input` on
// standard input and standard output to `outPath` when given. A run that hangs is ended after
// two minutes (more in sanitizer builds): long enough for the slowest case on a loaded machine.
struct InFolder {
  std::filesystem::path dir;
  std::vector<std::string> env;
  std::string input;
  std::string outPath;
};
ChildResult RunChild(const std::vector<std::string>& argv, const InFolder& where);

// Runs `command` with /bin/sh, with no time limit (a corpus check may take minutes), and waits
// for it: its standard output is in `out`; what it writes on standard error is passed on to ours.
ChildResult RunShell(const std::string& command);
// The lines of a command's output, without their line ends ("\n", "\r\n"); a last line without
// one is kept.
std::vector<std::string> OutputLines(const std::string& out);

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

// A forked copy of this process that runs `fn` and exits with its answer (an exit code), for a
// test that needs another process of its own code (a second opener, a racing writer). The object
// kills (SIGKILL) and reaps a child that has not been waited for when it goes out of scope, so
// an assertion that ends the test early leaves no process behind.
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<int()>& fn);
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  bool Started() const { return m_pid > 0; }
  int Pid() const { return m_pid; }
  // True while the child has not ended (it is not reaped by asking).
  bool Running() const;
  // Waits for the child's end and reaps it: its exit code, 128 + the signal that ended it, or -1
  // when there was no child (or it was waited for already).
  int Wait();

 private:
  int m_pid = -1;
};

}  // namespace tv::test
