// Many writers at once, in threads and in processes, and the damaged-entry pass running while
// other processes write.
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <thread>

#include "child.h"
#include "errlog_fixture.h"

namespace errlog_test {
namespace {

constexpr int kWriters = 8;
constexpr int kEntries = 200;

// A shorter random pause instead of the 1000 ms one, so that contended writers retry quickly
// without moving in lockstep. Twenty of them still span a few hundred milliseconds, far more
// than any holder keeps the file even on a loaded machine, so a writer never runs out of
// attempts unless the file really stays locked.
void ShortPauses() {
  tv::seams::kernel().sleep = [](DWORD) {
    thread_local std::minstd_rand rng(std::random_device{}());
    usleep(5000 + rng() % 20000);
  };
}

std::u16string Num(int n) { return tv::FromUtf8(std::to_string(n)); }

// Every writer's messages "<writer>:<seq>" appear whole and in order; answers per writer the
// sequence numbers found.
std::map<std::u16string, std::vector<int>> BySource(const std::vector<ErrLogRecord>& records) {
  std::map<std::u16string, std::vector<int>> out;
  for (const auto& r : records) {
    EXPECT_FALSE(r.damaged) << r.offset;
    auto colon = r.message.find(u':');
    if (r.function != u"W::w" || colon == std::u16string::npos) continue;
    EXPECT_EQ(r.source, r.message.substr(0, colon));
    out[r.source].push_back(std::stoi(tv::ToUtf8(r.message.substr(colon + 1, r.message.find(u' ') - colon - 1))));
  }
  return out;
}

TEST_F(ErrLogTest, ThreadsWritingAtOnceKeepEveryEntryWhole) {
  ShortPauses();
  fs::create_directories(Folder());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEntries; ++i) {
        ErrLogEntry e = {};
        GetLocalTime(&e.Time);
        std::u16string source = u"thread" + Num(t);
        std::u16string message = source + u":" + Num(i) + u" " + std::u16string(200 + 37 * t, u'.');
        // Each thread names its entries through the message; the source is the process's.
        if (!theErrLog.WriteEntry(&e, u"W::w", message.c_str(), nullptr)) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_TRUE(Boxes().empty());
  ErrLogReader reader;
  ASSERT_TRUE(reader.Open(tv::FromUtf8(DefaultLog()).c_str()));
  std::map<std::u16string, std::vector<int>> seen;
  ErrLogRecord r;
  int count = 0;
  while (reader.Next(r)) {
    ASSERT_FALSE(r.damaged);
    EXPECT_EQ(u"TestHost.exe", r.source);
    auto colon = r.message.find(u':');
    ASSERT_NE(std::u16string::npos, colon);
    seen[r.message.substr(0, colon)].push_back(std::stoi(tv::ToUtf8(r.message.substr(colon + 1, r.message.find(u' ') - colon - 1))));
    ++count;
  }
  EXPECT_EQ(kWriters * kEntries, count);
  ASSERT_EQ(std::size_t(kWriters), seen.size());
  for (auto& [name, seqs] : seen) {
    ASSERT_EQ(std::size_t(kEntries), seqs.size()) << tv::ToUtf8(name);
    for (int i = 0; i < kEntries; ++i) EXPECT_EQ(i, seqs[i]);
  }
}

using Process = std::unique_ptr<tv::test::ForkedChild>;

// Starts a writer process: it writes `entries` entries named "<name>:<seq> ...", each
// `padding` code units long, and exits with the number of failed writes.
Process StartWriter(const std::u16string& name, int entries, std::size_t padding, bool checkSize = false) {
  return std::make_unique<tv::test::ForkedChild>([&] {
    ShortPauses();
    tv::testing::ResetErrLog(theErrLog);
    s_sizeChecked = !checkSize;
    int failures = 0;
    for (int i = 0; i < entries; ++i) {
      ErrLogEntry e = {};
      GetLocalTime(&e.Time);
      std::u16string message = name + u":" + Num(i) + u" " + std::u16string(padding, u'.');
      if (!theErrLog.WriteEntry(&e, u"W::w", message.c_str(), i == 0 ? name.c_str() : nullptr)) ++failures;
    }
    return failures;
  });
}

TEST_F(ErrLogTest, ProcessesWritingAtOnceKeepEveryEntryWhole) {
  fs::create_directories(Folder());
  std::vector<Process> writers;
  for (int p = 0; p < kWriters; ++p) writers.push_back(StartWriter(u"proc" + Num(p), kEntries, 100 + 50 * p));
  for (auto& w : writers) EXPECT_EQ(0, w->Wait());
  auto records = Records(DefaultLog());
  EXPECT_EQ(std::size_t(kWriters * kEntries), records.size());
  auto seen = BySource(records);
  ASSERT_EQ(std::size_t(kWriters), seen.size());
  for (auto& [name, seqs] : seen) {
    ASSERT_EQ(std::size_t(kEntries), seqs.size()) << tv::ToUtf8(name);
    for (int i = 0; i < kEntries; ++i) EXPECT_EQ(i, seqs[i]);
  }
}

class RepairWhileWritingTest : public ErrLogTest {
 protected:
  static constexpr __int64 kLimit = 0x60000000LL;
  void SetUp() override {
    ErrLogTest::SetUp();
    fs::create_directories(Folder());
    // The backup name of this minute is taken, so the checking process walks the full log.
    WriteBytes(Folder() + "TALVERIDGE ORV(Backup 2024-03-05 07.04).vlg", "taken");
    WriteAt(DefaultLog(), 0, HugeHeader(DWORD(kLimit)));
  }
  // Writers of large entries (several writes each) run while one process checks the log.
  std::vector<ErrLogRecord> RunWritersAndCheck(int writers, int entries) {
    std::vector<Process> started;
    for (int p = 0; p < writers; ++p) started.push_back(StartWriter(u"writer" + Num(p), entries, 20000));
    // Let the writers get going, then start the process whose first entry runs the check.
    while (SizeOf(DefaultLog()) < kLimit + 4 * 40000) usleep(1000);
    Process checker = StartWriter(u"checker", 1, 10, true);
    EXPECT_EQ(0, checker->Wait());
    for (auto& w : started) EXPECT_EQ(0, w->Wait());
    std::vector<ErrLogRecord> records;
    ErrLogReader reader(64);
    EXPECT_TRUE(reader.Open(tv::FromUtf8(DefaultLog()).c_str()));
    ErrLogRecord r;
    while (reader.Next(r)) records.push_back(r);
    EXPECT_FALSE(reader.FoundDamage());
    return records;
  }
};

TEST_F(RepairWhileWritingTest, ASoundLogLosesNothing) {
  SetSize(DefaultLog(), kLimit);
  auto records = RunWritersAndCheck(4, 60);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(DWORD(kLimit), records[0].size);
  int writerEntries = 0, notices = 0, checker = 0;
  for (const auto& r : records) {
    if (r.code == LONG(0x8000FFFF)) ++notices;
    if (r.function == u"W::w" && r.source.rfind(u"writer", 0) == 0) ++writerEntries;
    if (r.source == u"checker") ++checker;
  }
  EXPECT_EQ(0, notices);
  EXPECT_EQ(4 * 60, writerEntries);
  EXPECT_EQ(1, checker);
}

// What the writer processes and the checking process tell each other, in memory they share.
struct PassSignals {
  std::atomic<int> passHolds;        // the checker's pass has the log open for the cut
  std::atomic<int> refused[8];       // open attempts each writer had refused so far
};

// The writers start only once the checking process's pass holds the log, and the pass goes on
// only once every writer has been refused the file at least once: every writer entry is asked
// for while the pass runs. The pass must keep them all out until it has cut, so every entry of
// every writer ends up after the notice, numbered without a hole from 0. An entry let in between
// the walk and the cut lands after the damage and is cut away with it: its writer's sequence
// then has a hole at the start.
TEST_F(RepairWhileWritingTest, EntriesAskedForDuringThePassAreAllKept) {
  constexpr int kPassWriters = 4, kPassEntries = 40;
  std::string bad = EntryBytes(u"old.exe", u"F::f", u"inconsistent", 0, 0, Now());
  bad[0] = char(bad[0] + 1);  // Size no longer 40 + lengths
  WriteAt(DefaultLog(), kLimit, bad);

  void* memory = mmap(nullptr, sizeof(PassSignals), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, memory);
  auto* signals = new (memory) PassSignals{};
  auto waitFor = [](const std::function<bool()>& ready) {
    for (int i = 0; i < 20000 && !ready(); ++i) usleep(1000);
    return ready();
  };

  std::vector<Process> writers;
  for (int w = 0; w < kPassWriters; ++w) {
    writers.push_back(std::make_unique<tv::test::ForkedChild>([&, w] {
      // A refused writer retries after 1 to 3 ms: it would find any moment the pass lets go.
      tv::seams::kernel().sleep = [signals, w](DWORD) {
        thread_local std::minstd_rand rng(std::random_device{}());
        signals->refused[w]++;
        usleep(1000 + rng() % 2000);
      };
      tv::testing::ResetErrLog(theErrLog);
      s_sizeChecked = true;
      if (!waitFor([&] { return signals->passHolds.load() != 0; })) return 100;
      int failures = 0;
      std::u16string name = u"writer" + Num(w);
      for (int i = 0; i < kPassEntries; ++i) {
        ErrLogEntry e = {};
        GetLocalTime(&e.Time);
        std::u16string message = name + u":" + Num(i) + u" " + std::u16string(500, u'.');
        if (!theErrLog.WriteEntry(&e, u"W::w", message.c_str(), i == 0 ? name.c_str() : nullptr)) ++failures;
      }
      return failures;
    }));
    ASSERT_TRUE(writers.back()->Started());
  }

  tv::test::ForkedChild checker([&] {
    tv::testing::ResetErrLog(theErrLog);
    s_sizeChecked = false;
    bool signalled = false;
    int code = 0;
    tv::seams::kernel().fileOpened = [&](const std::u16string&, const std::u16string& mode, int shflag) {
      if (signalled || mode != u"r+b" || shflag != _SH_DENYWR) return;
      signalled = true;
      signals->passHolds = 1;
      for (int w = 0; w < kPassWriters; ++w)
        if (!waitFor([&] { return signals->refused[w].load() > 0; })) code = 101;
    };
    ErrLogEntry e = {};
    GetLocalTime(&e.Time);
    if (!theErrLog.WriteEntry(&e, u"W::w", u"checker:0", u"checker")) code = 102;
    return signalled ? code : 103;
  });
  EXPECT_EQ(0, checker.Wait());
  for (auto& w : writers) EXPECT_EQ(0, w->Wait());
  munmap(memory, sizeof(PassSignals));

  std::vector<ErrLogRecord> records;
  ErrLogReader reader(64);
  ASSERT_TRUE(reader.Open(tv::FromUtf8(DefaultLog()).c_str()));
  ErrLogRecord r;
  while (reader.Next(r)) records.push_back(r);
  EXPECT_FALSE(reader.FoundDamage());
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(DWORD(kLimit), records[0].size);
  // The cut is right after the sound part, and the notice comes first after it.
  EXPECT_EQ(kLimit, records[1].offset);
  EXPECT_EQ(LONG(0x8000FFFF), records[1].code);
  EXPECT_EQ(u"", records[1].source);
  std::map<std::u16string, std::vector<int>> seqs;
  for (std::size_t i = 2; i < records.size(); ++i) {
    EXPECT_NE(LONG(0x8000FFFF), records[i].code) << "a second notice at " << records[i].offset;
    const auto& m = records[i].message;
    auto colon = m.find(u':');
    ASSERT_NE(std::u16string::npos, colon) << "an entry that no one wrote at " << records[i].offset;
    seqs[m.substr(0, colon)].push_back(std::stoi(tv::ToUtf8(m.substr(colon + 1, m.find(u' ') - colon - 1))));
  }
  EXPECT_EQ((std::vector<int>{0}), seqs[u"checker"]);
  seqs.erase(u"checker");
  ASSERT_EQ(std::size_t(kPassWriters), seqs.size());
  std::vector<int> all(kPassEntries);
  for (int i = 0; i < kPassEntries; ++i) all[i] = i;
  for (auto& [name, list] : seqs) EXPECT_EQ(all, list) << tv::ToUtf8(name) << " lost entries written during the pass";
}

}  // namespace
}  // namespace errlog_test
