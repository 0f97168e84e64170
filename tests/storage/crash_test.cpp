// A change of several streams and storages, cut off after every single write (as if the process
// died there, or the disk refused the rest), leaves a file that opens and holds either all the
// old content or all the new.
#include <gtest/gtest.h>

#include "storage_util.h"
#include "tv/seams/storage.h"

using namespace st;

namespace {

// The pattern repeats after 251 bytes, which divides no sector size. Neighbouring sectors thus
// differ (512 bytes further on, the pattern has moved by 10), and a sector written to the wrong
// place shows up in the content.
std::string Bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = (char)(seed + (char)(i % 251));
  return s;
}

// Returns null on failure; otherwise the caller owns the reference and must release it.
IStorage* OpenRW(const std::string& path) {
  std::u16string w = W(path);
  IStorage* stg = nullptr;
  HRESULT hr = StgOpenStorage(w.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &stg);
  return SUCCEEDED(hr) ? stg : nullptr;
}

// Builds the starting file with streams on both sides of the 4096-byte cutoff, below which a
// stream lives in the mini stream, plus nested storages and an empty stream (n0).
void MakeBase(const std::string& path, unsigned sectorSize) {
  std::u16string w = W(path);
  IStorage* root = nullptr;
  STGOPTIONS opt = {1, 0, sectorSize, nullptr};
  ASSERT_EQ(StgCreateStorageEx(w.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, STGFMT_DOCFILE, 0, &opt,
                               nullptr, IID_IStorage, (void**)&root),
            S_OK);
  ASSERT_EQ(PutStream(root, "A", Bytes(100, 'a')), S_OK);
  ASSERT_EQ(PutStream(root, "B", Bytes(5000, 'b')), S_OK);
  ASSERT_EQ(PutStream(root, "C", Bytes(300, 'c')), S_OK);
  ASSERT_EQ(PutStream(root, "S/D", Bytes(2000, 'd')), S_OK);
  ASSERT_EQ(PutStream(root, "S/E", Bytes(10000, 'e')), S_OK);
  for (int i = 0; i < 12; ++i) ASSERT_EQ(PutStream(root, "S/T/n" + std::to_string(i), Bytes(40 * i, 'n')), S_OK);
  // Free sectors scattered through the file, so that the change writes to many places.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(PutStream(root, "pad" + std::to_string(i), Bytes(4096 + 600 * i, 'p')), S_OK);
  // Committed before the pads are destroyed, so that they really occupy sectors. Removing the
  // eight even ones then leaves holes between the eight odd ones that remain.
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  for (int i = 0; i < 16; i += 2) {
    std::u16string name = W("pad" + std::to_string(i));
    ASSERT_EQ(root->DestroyElement(name.c_str()), S_OK);
  }
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  root->Release();
}

// The change: A crosses the cutoff upwards, B downwards, C changes in place, a stream is added,
// one destroyed, one renamed, the class of S set; then Commit and release.
void Change(IStorage* root) {
  (void)PutStream(root, "A", Bytes(6000, 'A'));
  (void)PutStream(root, "B", Bytes(50, 'B'));
  IStream* c = nullptr;
  // Failures are passed over, here and in the other steps: under a cut-off the change has to run
  // to its end like a program that does not notice.
  if (SUCCEEDED(root->OpenStream(u"C", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &c))) {
    LARGE_INTEGER at;
    // The seven bytes land at 100 to 106 of 300, so the stream keeps its length and just its
    // content differs.
    at.QuadPart = 100;
    c->Seek(at, STREAM_SEEK_SET, nullptr);
    c->Write("CHANGED", 7, nullptr);
    c->Release();
  }
  (void)PutStream(root, "S/F", Bytes(700, 'f'));
  IStorage* s = nullptr;
  if (SUCCEEDED(root->OpenStorage(u"S", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &s))) {
    s->DestroyElement(u"E");
    s->RenameElement(u"D", u"D2");
    CLSID cls = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    s->SetClass(cls);
    s->Release();
  }
  root->Commit(STGC_DEFAULT);
}

std::string Describe(const std::map<std::string, std::string>& m) {
  std::string s;
  for (auto& [k, v] : m) s += k + "(" + std::to_string(v.size()) + ") ";
  return s;
}

}  // namespace

class StorageCrash : public ::testing::TestWithParam<unsigned> {
 protected:
  // Also runs when an ASSERT leaves a test early, so a write limit cannot leak into the next test.
  void TearDown() override { tv::seams::ResetStorage(); }
};

// One undisturbed run gives the number of writes and the new content. Then the same change is
// repeated from the same bytes for each cut-off from 0 to that number, first with the later writes
// dropped silently, then with them failing.
TEST_P(StorageCrash, EveryCutOffLeavesAllOldOrAllNew) {
  TempDir dir;
  std::string file = dir.path("f.cfb");
  MakeBase(file, GetParam());
  const std::string base = ReadFileBytes(file);
  std::map<std::string, std::string> before, after;
  ASSERT_EQ(DumpFile(file, &before), S_OK);

  // The full change, counting its writes.
  tv::seams::ResetStorage();
  {
    IStorage* root = OpenRW(file);
    ASSERT_NE(root, nullptr);
    Change(root);
    root->Release();
  }
  // Read after the root is released, so that writes made by the release count too, and before the
  // reset clears the counter.
  const long total = tv::seams::storage().writes;
  tv::seams::ResetStorage();
  ASSERT_EQ(DumpFile(file, &after), S_OK);
  // If the two states were equal, the comparison in the loop would prove nothing.
  ASSERT_NE(before, after);
  ASSERT_GT(total, 2);
  std::printf("[ note ] the change makes %ld writes\n", total);

  for (int mode = 0; mode < 2; ++mode) {
    for (long n = 0; n <= total; ++n) {
      SCOPED_TRACE((mode == 0 ? "dropped after " : "failing after ") + std::to_string(n) + " of " +
                   std::to_string(total) + " writes");
      WriteFileBytes(file, base);
      // Clears the counter and the limit of the previous round; the new limit has to be set after
      // this and before the file is opened.
      tv::seams::ResetStorage();
      (mode == 0 ? tv::seams::storage().dropWritesAfter : tv::seams::storage().failWritesAfter) = n;
      IStorage* root = OpenRW(file);
      ASSERT_NE(root, nullptr);
      Change(root);
      root->Release();
      // The limit is lifted before the check, so that the file is judged by what was left in it.
      tv::seams::ResetStorage();

      std::map<std::string, std::string> now;
      ASSERT_EQ(DumpFile(file, &now), S_OK);
      EXPECT_TRUE(now == before || now == after) << Describe(now);
      // With the limit at the full count nothing is cut off, so the old state is no longer
      // acceptable.
      if (n == total) {
        EXPECT_EQ(now, after);
      }
      // The file also reads whole with an independent reader.
      bool opened = false;
      auto theirs = OlefileView(file, &opened);
      // Without a result from the other reader this comparison is skipped and the round rests on
      // DumpFile alone.
      if (theirs) {
        EXPECT_TRUE(opened);
        for (auto& [path, data] : now) EXPECT_EQ((*theirs)[path], SizeCrc(data)) << path;
      }
    }
  }
}

// After a failed commit the open root still holds its pending change: a second Commit on the same
// object, without putting the stream again, must write it whole and leave older streams intact.
TEST_P(StorageCrash, AFailedCommitCanBeRepeatedOnceTheDiskTakesWritesAgain) {
  TempDir dir;
  std::string file = dir.path("f.cfb");
  MakeBase(file, GetParam());
  IStorage* root = OpenRW(file);
  ASSERT_NE(root, nullptr);
  // One write gets through before the rest fail, so the commit breaks off partway and not at its
  // start.
  tv::seams::storage().failWritesAfter = 1;
  ASSERT_EQ(PutStream(root, "big", Bytes(20000, 'z')), S_OK);
  EXPECT_EQ(root->Commit(STGC_DEFAULT), STG_E_WRITEFAULT);
  tv::seams::ResetStorage();
  EXPECT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  root->Release();
  std::map<std::string, std::string> now;
  ASSERT_EQ(DumpFile(file, &now), S_OK);
  EXPECT_EQ(now["big"], Bytes(20000, 'z'));
  EXPECT_EQ(now["S/E"], Bytes(10000, 'e'));
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, StorageCrash, ::testing::Values(512u, 4096u));
