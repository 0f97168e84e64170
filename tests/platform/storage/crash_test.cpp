// Changes of several streams and storages, interrupted by a crash of the machine at any moment
// (what was not flushed yet kept, lost or torn in many combinations), or by writes that start
// failing, leave a file that opens and holds one committed state whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "storage_util.h"
#include "crash_model.h"
#include "tv/seams/storage.h"

using namespace st;

namespace {

std::string Bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = (char)(seed + (char)(i % 251));
  return s;
}

tv::ComPtr<IStorage> OpenRW(const std::string& path) {
  std::u16string w = W(path);
  tv::ComPtr<IStorage> stg;
  HRESULT hr = StgOpenStorage(w.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, stg.put());
  return SUCCEEDED(hr) ? stg : nullptr;
}

void MakeBase(const std::string& path, unsigned sectorSize) {
  std::u16string w = W(path);
  tv::ComPtr<IStorage> root;
  STGOPTIONS opt = {1, 0, sectorSize, nullptr};
  ASSERT_EQ(StgCreateStorageEx(w.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, STGFMT_DOCFILE, 0, &opt,
                               nullptr, IID_IStorage, (void**)root.put()),
            S_OK);
  ASSERT_EQ(PutStream(root.get(), "A", Bytes(100, 'a')), S_OK);
  ASSERT_EQ(PutStream(root.get(), "B", Bytes(5000, 'b')), S_OK);
  ASSERT_EQ(PutStream(root.get(), "C", Bytes(300, 'c')), S_OK);
  ASSERT_EQ(PutStream(root.get(), "S/D", Bytes(2000, 'd')), S_OK);
  ASSERT_EQ(PutStream(root.get(), "S/E", Bytes(10000, 'e')), S_OK);
  for (int i = 0; i < 12; ++i) ASSERT_EQ(PutStream(root.get(), "S/T/n" + std::to_string(i), Bytes(40 * i, 'n')), S_OK);
  // Free sectors scattered through the file, so that the change writes to many places.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(PutStream(root.get(), "pad" + std::to_string(i), Bytes(4096 + 600 * i, 'p')), S_OK);
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  for (int i = 0; i < 16; i += 2) {
    std::u16string name = W("pad" + std::to_string(i));
    ASSERT_EQ(root->DestroyElement(name.c_str()), S_OK);
  }
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  root.reset();
}

// The change: A crosses the cutoff upwards, B downwards, C changes in place, a stream is added,
// one destroyed, one renamed, the class of S set.
void Change(IStorage* root) {
  (void)PutStream(root, "A", Bytes(6000, 'A'));
  (void)PutStream(root, "B", Bytes(50, 'B'));
  tv::ComPtr<IStream> c;
  if (SUCCEEDED(root->OpenStream(u"C", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, c.put()))) {
    LARGE_INTEGER at;
    at.QuadPart = 100;
    c->Seek(at, STREAM_SEEK_SET, nullptr);
    c->Write("CHANGED", 7, nullptr);
    c.reset();
  }
  (void)PutStream(root, "S/F", Bytes(700, 'f'));
  tv::ComPtr<IStorage> s;
  if (SUCCEEDED(root->OpenStorage(u"S", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, s.put()))) {
    s->DestroyElement(u"E");
    s->RenameElement(u"D", u"D2");
    CLSID cls = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    s->SetClass(cls);
    s.reset();
  }
}

// The streams written last lie at the end of the file: destroying them lets the commit cut the
// file short (after the new header is on the disk, since the old one still reaches them).
void DestroyTheLastStreams(IStorage* root) {
  for (const char* name : {"pad15", "pad13", "pad11"}) {
    std::u16string w = W(name);
    root->DestroyElement(w.c_str());
  }
}

// Frees sectors, so that the next commit can reuse them (only once this one is on the disk).
void FreeSectors(IStorage* root) {
  root->DestroyElement(u"B");
  root->DestroyElement(u"pad9");
  (void)PutStream(root, "C", Bytes(20, 'x'));
}
void ReuseFreedSectors(IStorage* root) {
  (void)PutStream(root, "N", Bytes(14000, 'N'));
  (void)PutStream(root, "A", Bytes(9000, 'a'));
}

std::string Describe(const std::map<std::string, std::string>& m) {
  std::string s;
  for (auto& [k, v] : m) s += k + "(" + std::to_string(v.size()) + ") ";
  return s;
}

using Step = void (*)(IStorage*);
struct CrashCase {
  const char* name;
  std::vector<Step> commits;  // each step is followed by a commit
};
const CrashCase kCrashCases[] = {
    {"many kinds of change", {Change}},
    {"a commit that cuts the file short", {DestroyTheLastStreams}},
    {"a commit reusing what the one before freed", {FreeSectors, ReuseFreedSectors}},
};

}  // namespace

class StorageCrash : public ::testing::TestWithParam<unsigned> {};

// The commits of each case run once while the journal records what reaches the file. Every file
// a crash could have left at any moment (held writes kept, dropped or torn, in many combinations)
// must open and hold one of the committed states, never one older than the last commit that
// answered S_OK; python3-olefile must read the same streams from it. The order of the writes and
// flushes is checked as well: a flush before each header write and one right after it.
TEST_P(StorageCrash, EveryCrashLeavesACommittedState) {
  constexpr std::uint64_t kSeed = 0x7e1c4a5e;
  std::printf("[ note ] crash seed %#llx\n", (unsigned long long)tv::test::FileJournal::EffectiveSeed(kSeed));
  for (const CrashCase& cc : kCrashCases) {
    SCOPED_TRACE(cc.name);
    TempDir dir;
    std::string file = dir.path("f.cfb");
    MakeBase(file, GetParam());
    std::vector<std::map<std::string, std::string>> states(1);
    ASSERT_EQ(DumpFile(file, &states[0]), S_OK);

    tv::seams::ResetStorage();
    std::vector<tv::test::FileJournal::Crash> crashes;
    std::string journalText;
    {
      tv::test::FileJournal journal(file);
      tv::ComPtr<IStorage> root = OpenRW(file);
      ASSERT_NE(root, nullptr);
      for (Step step : cc.commits) {
        step(root.get());
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
        journal.Committed();
        states.emplace_back();
        ASSERT_EQ(DumpStorage(root.get(), &states.back()), S_OK);
        ASSERT_NE(states.back(), states[states.size() - 2]) << "the step changed nothing";
      }
      root.reset();
      journalText = journal.Describe();
      EXPECT_EQ(journal.BarrierViolation(), "") << journalText;
      crashes = journal.Crashes(kSeed, 24);
    }
    {
      std::map<std::string, std::string> now;
      ASSERT_EQ(DumpFile(file, &now), S_OK);
      ASSERT_EQ(now, states.back());
    }

    std::vector<std::string> files;
    std::vector<int> matched;
    for (std::size_t i = 0; i < crashes.size(); ++i) {
      const auto& crash = crashes[i];
      std::string f = dir.path("crash" + std::to_string(i) + ".cfb");
      WriteFileBytes(f, crash.image);
      std::map<std::string, std::string> now;
      HRESULT hr = DumpFile(f, &now);
      int state = -1;
      for (std::size_t k = 0; k < states.size() && hr == S_OK; ++k)
        if (now == states[k]) state = (int)k;
      EXPECT_GE(state, crash.oldestState)
          << crash.how << ": " << (hr == S_OK ? (state < 0 ? "neither committed state: " + Describe(now)
                                                           : "an older state than the last commit")
                                              : "does not open: " + std::to_string((unsigned)hr))
          << "\n" << journalText;
      files.push_back(f);
      matched.push_back(state);
    }
    std::printf("[ note ] %s: %zu ops, %zu crash images\n", cc.name,
                std::count(journalText.begin(), journalText.end(), '\n'), crashes.size());
    // The files read the same with an independent reader.
    auto theirs = OlefileViews(files);
    if (!theirs) continue;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (matched[i] < 0) continue;
      const OlefileResult& r = (*theirs)[files[i]];
      EXPECT_TRUE(r.opened) << crashes[i].how;
      for (auto& [path, data] : states[(std::size_t)matched[i]])
        EXPECT_EQ(r.streams.count(path) ? r.streams.at(path) : "absent", SizeCrc(data)) << crashes[i].how << ": " << path;
    }
  }
}

// Writes that fail from some point on (a full disk) leave the old file whole, and the commit
// reports the failure.
TEST_P(StorageCrash, EveryFailingWriteLeavesTheOldState) {
  TempDir dir;
  std::string file = dir.path("f.cfb");
  MakeBase(file, GetParam());
  const std::string base = ReadFileBytes(file);
  std::map<std::string, std::string> before, after;
  ASSERT_EQ(DumpFile(file, &before), S_OK);

  // The full change, counting its writes.
  tv::seams::ResetStorage();
  {
    tv::ComPtr<IStorage> root = OpenRW(file);
    ASSERT_NE(root, nullptr);
    Change(root.get());
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    root.reset();
  }
  const long total = tv::seams::storage().writes;
  tv::seams::ResetStorage();
  ASSERT_EQ(DumpFile(file, &after), S_OK);
  ASSERT_NE(before, after);
  ASSERT_GT(total, 2);

  for (long n = 0; n < total; ++n) {
    SCOPED_TRACE("failing after " + std::to_string(n) + " of " + std::to_string(total) + " writes");
    WriteFileBytes(file, base);
    tv::seams::ResetStorage();
    tv::seams::storage().failWritesAfter = n;
    tv::ComPtr<IStorage> root = OpenRW(file);
    ASSERT_NE(root, nullptr);
    Change(root.get());
    HRESULT hr = root->Commit(STGC_DEFAULT);
    root.reset();
    tv::seams::ResetStorage();

    std::map<std::string, std::string> now;
    ASSERT_EQ(DumpFile(file, &now), S_OK);
    // The header is the last of the writes that matter: once it went through, the new state is
    // published, and what fails after it (cutting the tail) does not undo that.
    if (FAILED(hr)) {
      EXPECT_EQ(now, before) << Describe(now);
    } else {
      EXPECT_EQ(now, after) << Describe(now);
    }
    bool opened = false;
    auto theirs = OlefileView(file, &opened);
    if (theirs) {
      EXPECT_TRUE(opened);
      for (auto& [path, data] : now) EXPECT_EQ((*theirs)[path], SizeCrc(data)) << path;
    }
  }
}

// A write that failed once leaves the file at its last published state for good: the commit
// answers the failure, and neither a later commit, after the disk takes writes again, nor the
// release publishes anything.
TEST_P(StorageCrash, AFailedWriteStopsTheFileAtItsLastPublishedState) {
  TempDir dir;
  std::string file = dir.path("f.cfb");
  MakeBase(file, GetParam());
  std::map<std::string, std::string> before;
  ASSERT_EQ(DumpFile(file, &before), S_OK);
  const std::string base = ReadFileBytes(file);
  tv::ComPtr<IStorage> root = OpenRW(file);
  ASSERT_NE(root, nullptr);
  tv::seams::storage().failWritesAfter = 1;
  ASSERT_EQ(PutStream(root.get(), "big", Bytes(20000, 'z')), S_OK);
  EXPECT_EQ(root->Commit(STGC_DEFAULT), STG_E_WRITEFAULT);
  tv::seams::ResetStorage();
  EXPECT_EQ(root->Commit(STGC_DEFAULT), STG_E_WRITEFAULT);
  EXPECT_EQ(PutStream(root.get(), "later", Bytes(10, 'l')), STG_E_WRITEFAULT) << "the file takes no further change";
  root.reset();
  EXPECT_EQ(tv::seams::storage().writes, 0) << "nothing was written after the failed write";
  EXPECT_EQ(ReadFileBytes(file).substr(0, 512), base.substr(0, 512)) << "the header is the old one";
  std::map<std::string, std::string> now;
  ASSERT_EQ(DumpFile(file, &now), S_OK);
  EXPECT_EQ(now, before);
}

// A flush that fails (fdatasync's error: the kernel may have dropped the data it could not
// write, and a later flush that succeeds does not bring it back) at each of the flushes the
// commits of every case make: nothing reaches the file after the failed flush, so a flush that
// fails before a header write leaves the old state and the commit answers the failure; once one
// failed, no later commit and no release publishes.
TEST_P(StorageCrash, AFailingFlushAtEachBarrierPublishesNothingAfterIt) {
  auto isHeader = [](const tv::test::FileJournal::Op& op) {
    return op.kind == tv::test::FileJournal::Op::kWrite && op.offset == 0 && op.bytes.size() == 512;
  };
  for (const CrashCase& cc : kCrashCases) {
    SCOPED_TRACE(cc.name);
    TempDir dir;
    std::string file = dir.path("f.cfb");
    MakeBase(file, GetParam());
    const std::string base = ReadFileBytes(file);
    std::vector<std::map<std::string, std::string>> states(1);
    ASSERT_EQ(DumpFile(file, &states[0]), S_OK);
    // The run without a failure: where each flush comes, and in which commit.
    std::vector<std::size_t> flushAt;        // ops before each flush
    std::vector<std::size_t> flushCommit;    // the commit (1, 2, ...) each flush belongs to
    std::vector<bool> beforeItsCommitsHeader;  // the commit's first flush, ahead of its header
    std::vector<std::ptrdiff_t> headersBefore;  // header writes before each flush
    tv::seams::ResetStorage();
    {
      tv::test::FileJournal journal(file);
      tv::ComPtr<IStorage> root = OpenRW(file);
      ASSERT_NE(root, nullptr);
      std::size_t from = 0;
      for (Step step : cc.commits) {
        step(root.get());
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
        states.emplace_back();
        ASSERT_EQ(DumpStorage(root.get(), &states.back()), S_OK);
        bool first = true;
        for (std::size_t i = from; i < journal.ops().size(); ++i)
          if (journal.ops()[i].kind == tv::test::FileJournal::Op::kFlush) {
            flushAt.push_back(i);
            headersBefore.push_back(std::count_if(journal.ops().begin(), journal.ops().begin() + (std::ptrdiff_t)i, isHeader));
            flushCommit.push_back(states.size() - 1);
            beforeItsCommitsHeader.push_back(first);
            first = false;
          }
        from = journal.ops().size();
      }
      root.reset();
      ASSERT_EQ(journal.ops().size(), from) << "the release wrote after the last commit";
    }
    ASSERT_GE(flushAt.size(), 2 * cc.commits.size());
    for (std::size_t f = 0; f < flushAt.size(); ++f) {
      SCOPED_TRACE("flush " + std::to_string(f) + " of " + std::to_string(flushAt.size()) + " fails");
      WriteFileBytes(file, base);
      tv::seams::ResetStorage();
      tv::seams::storage().failFlushAt = (long)f;
      std::vector<HRESULT> answers;
      std::size_t ops = 0;
      {
        tv::test::FileJournal journal(file);
        tv::ComPtr<IStorage> root = OpenRW(file);
        ASSERT_NE(root, nullptr);
        for (Step step : cc.commits) {
          step(root.get());
          answers.push_back(root->Commit(STGC_DEFAULT));
        }
        root.reset();
        ops = journal.ops().size();
        EXPECT_EQ(ops, flushAt[f]) << "the file was written to after the failed flush\n" << journal.Describe();
        EXPECT_EQ(std::count_if(journal.ops().begin(), journal.ops().end(), isHeader), headersBefore[f])
            << "a header was written after the failed flush\n" << journal.Describe();
      }
      tv::seams::ResetStorage();
      const std::size_t k = flushCommit[f];
      for (std::size_t c = 0; c < answers.size(); ++c) {
        if (c + 1 < k) {
          EXPECT_EQ(answers[c], S_OK) << "commit " << c + 1;
        } else if (c + 1 > k) {
          EXPECT_TRUE(FAILED(answers[c])) << "commit " << c + 1 << " after the failed flush";
        }
      }
      if (beforeItsCommitsHeader[f]) {
        EXPECT_EQ(answers[k - 1], STG_E_WRITEFAULT) << "the commit whose flush failed";
      }
      std::map<std::string, std::string> now;
      ASSERT_EQ(DumpFile(file, &now), S_OK);
      if (beforeItsCommitsHeader[f]) {
        EXPECT_EQ(now, states[k - 1]) << "the failed commit left the state before it";
      } else {
        // The header went out before the flush that failed: the file holds that commit's state
        // (or, had the kernel dropped the header, the one before), never a later one.
        EXPECT_TRUE(now == states[k] || now == states[k - 1]) << Describe(now);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, StorageCrash, ::testing::Values(512u, 4096u));
