// Reads of a file opened from disk are served from a cache of the file's blocks, and names are
// looked up by a binary search over each storage's sorted children. These tests change files
// while they are open and read them back in the same open, so that a cached block that missed a
// write, a growth or a cut of the file would show, and look names up among many siblings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "msg_bytes.h"
#include "storage_util.h"
#include "tv/seams/storage.h"

using namespace st;

namespace {

constexpr DWORD kRWX = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

HRESULT Destroy(IStorage* root, const std::string& name) {
  std::u16string w = W(name);
  return root->DestroyElement(w.c_str());
}

}  // namespace

// One open: read everything (the blocks come into the cache), then change streams so that the
// file grows by many blocks, is rewritten in place, and is cut short again; after each step the
// same open must read what was written, and a fresh open must agree.
TEST(StorageReadCache, AnOpenFileReadsBackEveryChangeItMade) {
  TempDir dir;
  const std::string f = dir.path("c.cfb");
  std::map<std::string, std::string> want;
  {
    std::u16string w = W(f);
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(w.c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
    for (unsigned i = 0; i < 40; ++i) {
      std::string name = "m" + std::to_string(i);
      want[name] = Noise(100 + 37 * i, i);  // mini streams
      ASSERT_EQ(PutStream(root.get(), name, want[name]), S_OK);
    }
    want["sub/r"] = Noise(9000, 99);  // regular sectors
    ASSERT_EQ(PutStream(root.get(), "sub/r", want["sub/r"]), S_OK);
    root.reset();
  }
  ASSERT_LT(FileSize(f), 64u << 10);

  struct Step {
    const char* what;
    std::map<std::string, std::string> put;  // stream -> new bytes ("" with erase: destroyed)
    std::vector<std::string> erase;
  };
  const std::vector<Step> steps = {
      {"the file grows by many blocks", {{"big", Noise(300000, 1)}, {"m3", Noise(3000, 2)}}, {}},
      {"streams are rewritten in place", {{"big", Noise(300000, 3)}, {"sub/r", Noise(9000, 4)}, {"m0", "x"}}, {}},
      {"the file is cut short", {{"m5", Noise(5000, 6)}}, {"big"}},
      {"the file grows from inside its last block", {{"tail", Noise(70000, 5)}}, {}},
      {"a stream goes again", {}, {"tail"}},
  };

  tv::ComPtr<IStorage> root;
  ASSERT_EQ(Open(f, kRWX, root.put()), S_OK);
  std::map<std::string, std::string> got;
  ASSERT_EQ(DumpStorage(root.get(), &got), S_OK);
  EXPECT_EQ(got, want);
  std::vector<std::uint64_t> sizes;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (const auto& [name, bytes] : step.put) {
      ASSERT_EQ(PutStream(root.get(), name, bytes), S_OK);
      want[name] = bytes;
    }
    for (const auto& name : step.erase) {
      ASSERT_EQ(Destroy(root.get(), name), S_OK);
      want.erase(name);
    }
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    sizes.push_back(FileSize(f));
    got.clear();
    ASSERT_EQ(DumpStorage(root.get(), &got), S_OK);
    EXPECT_EQ(got, want);
  }
  root.reset();
  got.clear();
  ASSERT_EQ(DumpFile(f, &got), S_OK);
  EXPECT_EQ(got, want);
  // The steps did make the file grow past many blocks and then cut it while it was open.
  ASSERT_EQ(sizes.size(), steps.size());
  EXPECT_GT(sizes[0], 256u << 10);
  EXPECT_LT(sizes[2], sizes[1]);
}

// Writes that the disk refuses leave the open file reading what the file really holds: the
// commit fails, and reading goes on to show the published state.
TEST(StorageReadCache, AFailedCommitLeavesReadsShowingTheFile) {
  TempDir dir;
  const std::string f = dir.path("d.cfb");
  {
    std::u16string w = W(f);
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(w.c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
    ASSERT_EQ(PutStream(root.get(), "a", Noise(5000, 1)), S_OK);
    ASSERT_EQ(PutStream(root.get(), "b", Noise(200, 2)), S_OK);
    root.reset();
  }
  std::map<std::string, std::string> before;
  ASSERT_EQ(DumpFile(f, &before), S_OK);
  bool published = false;
  for (long cut = 0; !published && cut < 20; ++cut) {
    SCOPED_TRACE(cut);
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(Open(f, kRWX, root.put()), S_OK);
    std::map<std::string, std::string> got;
    ASSERT_EQ(DumpStorage(root.get(), &got), S_OK);
    ASSERT_EQ(PutStream(root.get(), "a", Noise(5000, 10 + (unsigned)cut)), S_OK);
    tv::seams::ResetStorage();
    tv::seams::storage().failWritesAfter = cut;
    published = root->Commit(STGC_DEFAULT) == S_OK;  // enough writes were let through
    tv::seams::ResetStorage();
    if (published) {
      root.reset();
      break;
    }
    // Other streams still read as before; the whole file reopens as it was.
    tv::ComPtr<IStream> s;
    ASSERT_EQ(root->OpenStream(u"b", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put()), S_OK);
    char buf[300];
    ULONG n = 0;
    ASSERT_EQ(s->Read(buf, sizeof buf, &n), S_OK);
    EXPECT_EQ(std::string(buf, n), before["b"]);
    s.reset();
    tv::seams::storage().failWritesAfter = 0;  // the release may not publish either
    root.reset();
    tv::seams::ResetStorage();
    got.clear();
    ASSERT_EQ(DumpFile(f, &got), S_OK);
    EXPECT_EQ(got, before);
  }
  EXPECT_TRUE(published);
}

// Names are found whatever their case, among many siblings of equal and different lengths,
// including letters outside ASCII; a near miss is not found.
TEST(StorageNames, LookupsAmongManySiblingsIgnoreCase) {
  TempDir dir;
  const std::string f = dir.path("n.cfb");
  const std::vector<std::u16string> names = {
      u"__substg1.0_0037001F", u"__substg1.0_0E1D001F", u"__substg1.0_1000001F", u"__substg1.0_8001001F",
      u"__properties_version1.0", u"__nameid_version1.0", u"a", u"B", u"ab", u"zz", u"\u00e9t\u00e9",
      u"\u03c3\u03bf\u03c6\u03ac\u03b1", u"\u043c\u0438\u0440", u"x\u00ffy",
  };
  struct Probe {
    std::u16string asked;
    int index;  // into names; -1: not found
  };
  const std::vector<Probe> probes = {
      {u"__SUBSTG1.0_0037001f", 0},  {u"__substg1.0_0e1d001f", 1}, {u"__Substg1.0_1000001F", 2},
      {u"__substg1.0_8001001f", 3},  {u"__PROPERTIES_VERSION1.0", 4}, {u"A", 6}, {u"b", 7}, {u"AB", 8},
      {u"ZZ", 9}, {u"\u00c9T\u00c9", 10}, {u"\u03a3\u039f\u03a6\u0386\u0391", 11}, {u"\u041c\u0418\u0420", 12},
      {u"X\u0178Y", 13}, {u"__substg1.0_0037001E", -1}, {u"__substg1.0_0037001", -1}, {u"c", -1}, {u"abc", -1},
  };
  {
    std::u16string w = W(f);
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(w.c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
    tv::ComPtr<IStorage> sub;
    ASSERT_EQ(root->CreateStorage(u"s", kRWX, 0, 0, sub.put()), S_OK);
    for (unsigned i = 0; i < 300; ++i) {  // filler siblings
      tv::ComPtr<IStream> s;
      ASSERT_EQ(sub->CreateStream(W(tv::test::ValueStreamName(0x10000000u + i * 0x10001u)).c_str(), kRWX, 0, 0, s.put()), S_OK);
      s.reset();
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      tv::ComPtr<IStream> s;
      ASSERT_EQ(sub->CreateStream(names[i].c_str(), kRWX, 0, 0, s.put()), S_OK);
      std::string tag = std::to_string(i);
      ASSERT_EQ(s->Write(tag.data(), (ULONG)tag.size(), nullptr), S_OK);
      s.reset();
    }
    sub.reset();
    root.reset();
  }
  for (bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "after reopening" : "in the open that made them");
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(Open(f, kRWX, root.put()), S_OK);
    tv::ComPtr<IStorage> sub;
    ASSERT_EQ(root->OpenStorage(u"s", nullptr, kRWX, nullptr, 0, sub.put()), S_OK);
    if (!reopened) {  // a rename moves a name within the sorted children
      ASSERT_EQ(sub->RenameElement(u"zz", u"ZY"), S_OK);
      ASSERT_EQ(sub->RenameElement(u"zy", u"zz"), S_OK);
    }
    for (const Probe& p : probes) {
      tv::ComPtr<IStream> s;
      HRESULT hr = sub->OpenStream(p.asked.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put());
      if (p.index < 0) {
        EXPECT_EQ(hr, STG_E_FILENOTFOUND) << p.asked.size();
        continue;
      }
      ASSERT_EQ(hr, S_OK) << p.index;
      char buf[8];
      ULONG n = 0;
      ASSERT_EQ(s->Read(buf, sizeof buf, &n), S_OK);
      EXPECT_EQ(std::string(buf, n), std::to_string(p.index));
      s.reset();
    }
    sub.reset();
    root.reset();
  }
}

// A tree whose links are intact but whose names are out of order (a writer that did not sort, or
// a name changed in place) still finds every child by name.
TEST(StorageNames, ChildrenOfAnUnsortedTreeAreAllFound) {
  TempDir dir;
  const std::string f = dir.path("u.cfb");
  {
    std::u16string w = W(f);
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(w.c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
    for (const char* name : {"aa", "bb", "cc", "dd", "ee"}) ASSERT_EQ(PutStream(root.get(), name, name), S_OK);
    root.reset();
  }
  // Rename "aa" to "zz" in the directory bytes: the tree keeps its shape, now out of order.
  std::string bytes = ReadFileBytes(f);
  const std::string aa("a\0a\0\0\0", 6);
  std::size_t at = std::string::npos;
  for (std::size_t off = 512; off + 128 <= bytes.size(); off += 128)
    if (bytes.compare(off, aa.size(), aa) == 0) at = off;
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'z';
  bytes[at + 2] = 'z';
  WriteFileBytes(f, bytes);
  tv::ComPtr<IStorage> root;
  ASSERT_EQ(Open(f, STGM_READ | STGM_SHARE_EXCLUSIVE, root.put()), S_OK);
  for (const char16_t* name : {u"zz", u"ZZ", u"bb", u"cc", u"dd", u"ee"}) {
    tv::ComPtr<IStream> s;
    EXPECT_EQ(root->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put()), S_OK);
    s.reset();
  }
  tv::ComPtr<IStream> s;
  EXPECT_EQ(root->OpenStream(u"aa", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put()), STG_E_FILENOTFOUND);
  root.reset();
}

// A small file's directory entries are decoded from the blocks the device keeps, each when first
// used, and its mini streams read from there. Entries never looked at before a change and a few
// commits (which move directory sectors and reuse the old ones) still read as they were, and
// mini streams read after changes to the mini stream give the new bytes, in the same open and
// in the next.
TEST(StorageReadCache, EntriesNotYetDecodedSurviveChangesAndCommits) {
  TempDir dir;
  const std::string f = dir.path("d.cfb");
  std::map<std::string, std::string> want;
  {
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(W(f).c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
    for (unsigned s = 0; s < 6; ++s)
      for (unsigned i = 0; i < 12; ++i) {
        const std::string path = "storage" + std::to_string(s) + "/value" + std::to_string(i);
        want[path] = Noise(50 + 97 * i + s, s * 100 + i);
        ASSERT_EQ(PutStream(root.get(), path, want[path]), S_OK);
      }
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorage(W(f).c_str(), nullptr, kRWX, nullptr, 0, root.put()), S_OK);
    // Only one storage is looked at before the change.
    const std::string changed = "storage" + std::to_string(round) + "/value3";
    want[changed] = Noise(700 + round, 9000 + round);
    ASSERT_EQ(PutStream(root.get(), changed, want[changed]), S_OK);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    const std::string added = "storage5/new" + std::to_string(round);
    want[added] = Noise(3000, 8000 + round);
    ASSERT_EQ(PutStream(root.get(), added, want[added]), S_OK);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    std::map<std::string, std::string> got;
    ASSERT_EQ(DumpStorage(root.get(), &got), S_OK);
    EXPECT_EQ(got, want);
  }
  std::map<std::string, std::string> got;
  ASSERT_EQ(DumpFile(f, &got), S_OK);
  EXPECT_EQ(got, want);
}
