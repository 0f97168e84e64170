// The batch runner on its own: which files a walk takes, the order of the output whatever the
// threads do, how far the work runs ahead of a slow file, and a run that stops at a failed
// write. The work here only records its calls; the messages are empty files.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "host/cli.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// What a run printed on its two streams.
struct Printed {
  int rc = 0;
  std::string out, err;
};

std::string ReadBack(std::FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

Printed RunOn(const host::Options& o, const std::vector<std::string>& args,
            const std::function<host::FileOutcome(const std::string&)>& work,
            const host::BatchWindow& window = host::BatchWindow()) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Printed p;
  p.rc = host::RunBatch(o, args, work, out, err, window);
  p.out = ReadBack(out);
  p.err = ReadBack(err);
  std::fclose(out);
  std::fclose(err);
  return p;
}

void Touch(const fs::path& p) { std::ofstream(p) << ""; }

host::Options Jobs(unsigned jobs, bool recursive = true) {
  host::Options o;
  o.jobs = jobs;
  o.recursive = recursive;
  o.progress = false;
  return o;
}

TEST(BatchThreads, TakesRegularMessageFilesAndLinksToThemButNoFolderLinks) {
  tv::test::TempDir dir;
  const fs::path t = dir / "tree";
  fs::create_directories(t / "sub" / "deeper");
  fs::create_directories(t / "folder.msg");
  fs::create_directories(dir / "outside");
  Touch(t / "b.msg");
  Touch(t / "a.MSG");
  Touch(t / "notes.txt");
  Touch(t / "sub" / "c.msg");
  Touch(t / "sub" / "deeper" / "d.msg");
  Touch(t / "folder.msg" / "e.msg");
  Touch(dir / "outside" / "x.msg");
  fs::create_symlink(t / "b.msg", t / "link.msg");
  fs::create_symlink(dir / "outside", t / "linked-folder");
  fs::create_symlink(dir / "outside", t / "linked-folder.msg");
  fs::create_symlink(t / "missing.msg", t / "dangling.msg");

  std::mutex m;
  std::vector<std::string> seen;
  auto work = [&](const std::string& f) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(f);
    return host::FileOutcome{f + "\n", "", false};
  };
  const std::string root = t.string();
  Printed p = RunOn(Jobs(3), {root}, work);
  EXPECT_EQ(p.rc, 0) << p.err;
  EXPECT_EQ(p.out, root + "/a.MSG\n" + root + "/b.msg\n" + root + "/folder.msg/e.msg\n" + root + "/link.msg\n" +
                       root + "/sub/c.msg\n" + root + "/sub/deeper/d.msg\n");
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_NE(p.err.find("6 files: 6 read, 0 failed"), std::string::npos) << p.err;

  // Without -r a folder stands for its own files; arguments are taken as given, a missing one too.
  seen.clear();
  p = RunOn(Jobs(2, false), {root, root + "/notes.txt", root + "/none.msg"}, work);
  EXPECT_EQ(p.out, root + "/a.MSG\n" + root + "/b.msg\n" + root + "/link.msg\n" + root + "/notes.txt\n" + root +
                       "/none.msg\n");
}

// Whatever order the threads finish in, the output comes in the files' order, each file's out
// and err together, and the failures are counted.
TEST(BatchThreads, OutputKeepsTheFilesOrderWhateverTheThreadsDo) {
  tv::test::TempDir dir;
  const int n = 600;
  std::vector<std::string> expected;
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "m%04d.msg", i);
    Touch(dir / name);
    expected.push_back(dir.path(name));
  }
  auto work = [&](const std::string& f) {
    const int i = std::stoi(fs::path(f).stem().string().substr(1));
    // Some files take much longer than the others, the first one most.
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    else if (i % 37 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    host::FileOutcome o;
    o.out = "out " + std::to_string(i) + "\n";
    if (i % 100 == 7) {
      o.err = "err " + std::to_string(i) + "\n";
      o.failed = true;
    }
    return o;
  };
  for (unsigned jobs : {1u, 4u, 16u}) {
    SCOPED_TRACE(jobs);
    // A small window too, so that the walk waits for the printing again and again.
    for (host::BatchWindow w : {host::BatchWindow(), host::BatchWindow{4, 2, 64}}) {
      Printed p = RunOn(Jobs(jobs), {dir.path()}, work, w);
      EXPECT_EQ(p.rc, host::kExitFailed);
      std::string out, err;
      for (int i = 0; i < n; ++i) {
        out += "out " + std::to_string(i) + "\n";
        if (i % 100 == 7) err += "err " + std::to_string(i) + "\n";
      }
      EXPECT_EQ(p.out, out);
      EXPECT_EQ(p.err, err + "trelvane: 600 files: 594 read, 6 failed\n");
    }
  }
}

// While the first file is slow, the others go on, but never more than the window holds: files
// or bytes of finished output.
TEST(BatchThreads, WorkRunsAheadOfASlowFileNoFurtherThanTheWindow) {
  tv::test::TempDir dir;
  for (int i = 0; i < 200; ++i) Touch(dir / ("f" + std::to_string(1000 + i) + ".msg"));
  struct Case {
    host::BatchWindow window;
    std::size_t outBytes;
    int mostStarted;  // files whose work may start while the first one's runs
  } cases[] = {
      {{8, 4, 1u << 20}, 10, 32},  // 32 files
      {{8, 4, 100}, 30, 4 + 8},    // 100 bytes: about four finished files, and one in hand for each thread
  };
  for (const Case& c : cases) {
    std::atomic<int> started{0};
    std::atomic<int> startedDuringFirst{-1};
    auto work = [&](const std::string& f) {
      const int order = started.fetch_add(1);
      (void)order;
      if (f.find("f1000.msg") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        startedDuringFirst.store(started.load());
      }
      return host::FileOutcome{std::string(c.outBytes - 1, 'x') + "\n", "", false};
    };
    Printed p = RunOn(Jobs(8), {dir.path()}, work, c.window);
    EXPECT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.out.size(), 200 * c.outBytes);
    EXPECT_LE(startedDuringFirst.load(), c.mostStarted);
    // The others did not wait for the first file to begin.
    EXPECT_GT(startedDuringFirst.load(), 2);
  }
}

// A write that fails ends the run: the threads stop taking files, and no summary claims that
// the files were read.
TEST(BatchThreads, AFailedWriteStopsTheRun) {
  tv::test::TempDir dir;
  for (int i = 0; i < 3000; ++i) Touch(dir / ("f" + std::to_string(i) + ".msg"));
  std::FILE* full = std::fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "no /dev/full";
  std::FILE* err = std::tmpfile();
  std::atomic<int> calls{0};
  auto work = [&](const std::string&) {
    calls.fetch_add(1);
    return host::FileOutcome{std::string(1000, 'x') + "\n", "", false};
  };
  host::BatchWindow small{16, 4, 1u << 20};
  const int rc = host::RunBatch(Jobs(4), {dir.path()}, work, full, err, small);
  EXPECT_EQ(rc, host::kExitFailed);
  EXPECT_LT(calls.load(), 3000);
  EXPECT_EQ(ReadBack(err).find("files:"), std::string::npos);
  std::fclose(full);
  std::fclose(err);
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// After KeepMemoryForBatch a message's worth of freed blocks stays with the process for the
// next file, where the C library would give it back to the system at once.
TEST(BatchMemory, FreedBlocksAreKeptForTheNextFile) {
  auto keptAfterFree = [] {
    std::vector<void*> blocks;
    for (int i = 0; i < 64; ++i) blocks.push_back(std::malloc(64 * 1024));  // 4 MiB at the heap's top
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
    return mallinfo2().keepcost;  // what the heap's top holds that it could give back
  };
  // A sanitizer's allocator stands in for the C library's and tells nothing of its heap.
  if (mallinfo2().arena == 0) GTEST_SKIP() << "the C library's allocator is not in use";
  const std::size_t before = keptAfterFree();
  host::KeepMemoryForBatch();
  const std::size_t after = keptAfterFree();
  EXPECT_LT(before, std::size_t{4} << 20);
  EXPECT_GE(after, std::size_t{4} << 20);
}
#endif

}  // namespace
