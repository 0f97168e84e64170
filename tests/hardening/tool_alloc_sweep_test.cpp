// The tool under allocation failure, as a whole program: with the C heap of the process failing
// on demand (failing_malloc, preloaded), the k-th allocation from main on is refused, for every k
// of a run. Whichever allocation fails (the tool's own arguments, output and values, the loader
// and the module's static objects while the module loads, the module's calls), the tool ends
// with exit status 1 and says so on standard error, or it absorbed the failure and printed
// exactly what a run without failure prints. It is never ended by a signal (an escaped
// std::bad_alloc aborts; so does the C library when it cannot allocate a thread's block of a
// loaded module, or the record of a thread-local destructor).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

#ifndef TV_FAILING_MALLOC
#define TV_FAILING_MALLOC ""
#endif

namespace hardening {
namespace {

struct SweepCase {
  std::vector<std::string> args;  // after the tool; "@" stands for the example's path
  const char* example;
  bool copy = false;  // each run works on a fresh copy of the example (a command that writes)
};

// `text` with the folder `work` written as WORK, so that runs in different folders compare.
std::string InFolder(std::string text, const fs::path& work) {
  const std::string w = work.string();
  for (size_t at = text.find(w); at != std::string::npos; at = text.find(w, at)) text.replace(at, w.size(), "WORK");
  return text;
}

long ReadCount(const fs::path& p) {
  std::ifstream in(p);
  long n = -1;
  in >> n;
  return n;
}

TEST(ToolAllocationSweep, EveryFailedAllocationEndsWithAMessageOrIsAbsorbed) {
  if (SanitizedBuild()) GTEST_SKIP() << "the sanitizers' run-time must come first; it replaces the heap itself";
  if (ToolPath().empty()) FAIL() << "build/host/trelvane is missing";
  ASSERT_FALSE(std::string(TV_FAILING_MALLOC).empty());
  const SweepCase cases[] = {
      {{"get", "@"}, "plain.msg"},
      {{"get", "@"}, "attachments.msg"},
      {{"get", "--json", "@"}, "plain.msg"},
      {{"props", "@"}, "plain.msg"},
      {{"set", "@", "SUBJECT=new"}, "plain.msg", true},
  };
  for (const SweepCase& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += (a == "@" ? std::string(c.example) : a) + " ";
    SCOPED_TRACE(line);
    TempDir dir;
    const fs::path example = fs::path(TV_SOURCE_DIR) / "examples" / c.example;
    // The command line for a run in `work`.
    auto argvFor = [&](const fs::path& work) {
      std::vector<std::string> argv{ToolPath().string()};
      fs::path file = example;
      if (c.copy) {
        file = work / c.example;
        fs::copy_file(example, file, fs::copy_options::overwrite_existing);
      }
      for (const auto& a : c.args) argv.push_back(a == "@" ? file.string() : a);
      return argv;
    };
    ChildOptions o;
    o.timeoutMs = 20000;
    auto envFor = [&](long failAt, const fs::path& work) {
      auto env = IsolatedEnv(work);
      // Times in UTC: the C library loads the zone rules of TZ with allocations of its own, and
      // when one fails it falls back to UTC without a word, which no caller can see. That is
      // the C library's, not the tool's, and is left out of this sweep.
      for (auto& [name, value] : env)
        if (name == "TZ") value = "UTC0";
      env.push_back({"TZ", "UTC0"});
      env.push_back({"LD_PRELOAD", TV_FAILING_MALLOC});
      env.push_back({"TV_ALLOC_FAIL_AT", std::to_string(failAt)});
      env.push_back({"TV_ALLOC_COUNT_FILE", (work / "count").string()});
      return env;
    };
    fs::create_directories(dir / "base");
    o.argv = argvFor(dir / "base");
    o.env = envFor(0, dir / "base");
    ChildResult base = RunChild(o);
    base.out = InFolder(base.out, dir / "base");
    ASSERT_EQ(0, base.exitCode) << base.Describe() << base.err;
    const long total = ReadCount(dir / "base" / "count");
    ASSERT_GT(total, 20) << "the preloaded heap counted nothing: it did not take the program's allocations";

    std::mutex lock;
    std::vector<std::string> problems;
    std::atomic<long> failed{0}, absorbed{0}, refusals{0};
    ParallelFor(static_cast<size_t>(total), std::max(2u, std::thread::hardware_concurrency() / 2), [&](size_t i) {
      const long k = static_cast<long>(i) + 1;
      const fs::path work = dir / std::to_string(k);
      fs::create_directories(work);
      ChildOptions mine = o;
      mine.argv = argvFor(work);
      mine.env = envFor(k, work);
      ChildResult r = RunChild(mine);
      r.out = InFolder(r.out, work);
      std::string problem;
      // A value the module did not take for want of memory is not said to be one it never writes.
      if (r.out.find("refused: ") != std::string::npos) {
        ++refusals;
        if (r.out.find("memory may have run out") == std::string::npos)
          problem = "a refusal that does not tell that memory may have run out: " + r.out.substr(0, 300);
      }
      if (!r.started || r.timedOut || r.signal != 0) problem = r.Describe();
      else if (r.exitCode == 0 && r.out != base.out) {
        size_t at = 0;
        while (at < r.out.size() && at < base.out.size() && r.out[at] == base.out[at]) ++at;
        const size_t from = at > 80 ? at - 80 : 0;
        problem = "exit 0 with other output than without a failure, from byte " + std::to_string(at) + ": \"" +
                  r.out.substr(from, 200) + "\" instead of \"" + base.out.substr(from, 200) + "\"";
      }
      else if (r.exitCode == 1 && r.err.empty() && r.out.find("\"hresult\"") == std::string::npos)
        problem = "exit 1 without a word";
      else if (r.exitCode != 0 && r.exitCode != 1) problem = r.Describe();
      if (r.exitCode == 1) ++failed;
      if (r.exitCode == 0) ++absorbed;
      std::error_code ignored;
      fs::remove_all(work, ignored);
      if (!problem.empty()) {
        std::lock_guard<std::mutex> g(lock);
        problems.push_back("allocation " + std::to_string(k) + " of " + std::to_string(total) + ": " + problem +
                           "\n" + r.err.substr(0, 400) + r.out.substr(0, 400));
      }
    });
    for (const auto& p : problems) ADD_FAILURE() << p;
    // set meets the module refusing its value (the store's copy of the text failing) at least once.
    if (c.args[0] == "set") {
      EXPECT_GT(refusals.load(), 0);
    }
    std::printf("[ sweep ] %s: %ld allocations, %ld ended with a message, %ld absorbed\n", line.c_str(), total,
                failed.load(), absorbed.load());
  }
}

}  // namespace
}  // namespace hardening
