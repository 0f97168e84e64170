// Running out of memory inside the compound-file engine: every call answers a result (S_OK or
// STG_E_INSUFFICIENTMEMORY), never lets an exception out, leaves the objects answering, and the
// file on disk holds either all of its old content or all of the new. Allocation n of the run
// is made to fail, for every n until the run needs no more than n allocations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "cfb_check.h"
#include "failing_new.h"
#include "storage_util.h"
#include "tv/seams/allocation_failure.h"

namespace {
// The allocations of this program's operator new to refuse (the engine makes its allocations
// on the calling thread), and whether one was.
tv::seams::AllocationFailure g_newFailure;
bool g_failed = false;

// The refusal of this program's operator new (failing_new.h), as g_newFailure says.
bool RefuseOnceCountedDown() noexcept {
  if (!g_newFailure.Refuse()) return false;
  g_failed = true;
  return true;
}
}  // namespace

using namespace st;

namespace {

constexpr DWORD kRWX = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

std::string Bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = (char)(seed + (char)(i % 51));
  return s;
}

bool Allowed(HRESULT hr) { return hr == S_OK || hr == STG_E_INSUFFICIENTMEMORY; }

TEST(StorageOutOfMemory, EveryFailedAllocationAnswersAndLeavesTheOldOrTheNewFile) {
  const tv::test::WithoutPublishedFileChecks unchecked;  // its allocations would be counted too
  const tv::test::ScopedAllocationRefusal refusal(RefuseOnceCountedDown);
  TempDir dir;
  const std::string base = dir.path("base.cfb");
  {
    std::u16string w = W(base);
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(w.c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
    ASSERT_EQ(PutStream(root.get(), "A", Bytes(100, 'a')), S_OK);
    ASSERT_EQ(PutStream(root.get(), "B", Bytes(6000, 'b')), S_OK);
    ASSERT_EQ(PutStream(root.get(), "S/C", Bytes(300, 'c')), S_OK);
    root.reset();
  }
  std::map<std::string, std::string> oldContent, newContent;
  ASSERT_EQ(DumpFile(base, &oldContent), S_OK);
  newContent = oldContent;
  newContent["A"] = Bytes(100, 'a').replace(10, 40, Bytes(40, 'A'));
  newContent["D"] = Bytes(5000, 'd');
  newContent.erase("B");
  const std::string baseBytes = ReadFileBytes(base);
  const std::string path = dir.path("f.cfb");
  const std::u16string w = W(path);

  bool finished = false;
  int failedRuns = 0;
  for (long n = 0; n < 20000 && !finished; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    WriteFileBytes(path, baseBytes);
    std::vector<HRESULT> results;
    results.reserve(16);  // nothing of the test itself allocates while allocations fail
    const std::string change = Bytes(40, 'A'), data = Bytes(5000, 'd');
    tv::ComPtr<IStorage> root;
    tv::ComPtr<IStream> a;
    g_failed = false;
    g_newFailure.FailEvery(n + 1);  // n allocations are made, none after them
    HRESULT hr = StgOpenStorage(w.c_str(), nullptr, kRWX, nullptr, 0, root.put());
    results.push_back(hr);
    if (SUCCEEDED(hr)) {
      results.push_back(root->OpenStream(u"A", nullptr, kRWX, 0, a.put()));
      if (a) {
        LARGE_INTEGER at;
        at.QuadPart = 10;
        results.push_back(a->Seek(at, STREAM_SEEK_SET, nullptr));
        results.push_back(a->Write(change.data(), (ULONG)change.size(), nullptr));
      }
      tv::ComPtr<IStream> d;
      results.push_back(root->CreateStream(u"D", kRWX, 0, 0, d.put()));
      if (d) {
        results.push_back(d->Write(data.data(), (ULONG)data.size(), nullptr));
        d.reset();
      }
      results.push_back(root->DestroyElement(u"B"));
      results.push_back(root->Commit(STGC_DEFAULT));
    }
    g_newFailure.Disarm();
    finished = !g_failed;
    if (g_failed) ++failedRuns;
    for (HRESULT r : results) EXPECT_TRUE(Allowed(r)) << std::hex << r;
    // The objects still answer.
    if (a) {
      LARGE_INTEGER zero{};
      EXPECT_EQ(a->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
      char buf[200];
      ULONG got = 0;
      EXPECT_EQ(a->Read(buf, sizeof buf, &got), S_OK);
      EXPECT_EQ(got, 100u);
      a.reset();
    }
    if (root) {
      STATSTG st{};
      EXPECT_EQ(root->Stat(&st, STATFLAG_NONAME), S_OK);
      root.reset();
    }
    std::map<std::string, std::string> now;
    ASSERT_EQ(DumpFile(path, &now), S_OK);
    EXPECT_TRUE(now == oldContent || now == newContent);
    if (HasFailure()) break;
  }
  EXPECT_TRUE(finished) << "the run never got through";
  EXPECT_GT(failedRuns, 20);
}

}  // namespace
