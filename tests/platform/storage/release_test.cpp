// The release of the last object on a file publishes what is pending. Release answers only a
// count, so a publication that fails there is told on standard error, and the file keeps its
// last committed state (a caller that must know commits before it releases).
#include <gtest/gtest.h>

#include "storage_util.h"
#include "tv/seams/storage.h"
#include "tv/storage_discard.h"

using namespace st;

namespace {

constexpr DWORD kRWX = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

TEST(StorageRelease, AFailedFinalPublicationIsToldAndTheFileKeepsItsCommittedState) {
  TempDir dir;
  std::string path = dir.path("f.cfb");
  std::u16string w = W(path);
  tv::ComPtr<IStorage> root;
  ASSERT_EQ(StgCreateDocfile(w.c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
  ASSERT_EQ(PutStream(root.get(), "kept", std::string(300, 'k')), S_OK);
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  ASSERT_EQ(PutStream(root.get(), "lost", std::string(5000, 'l')), S_OK);
  tv::seams::storage().failWritesAfter = 0;
  testing::internal::CaptureStderr();
  root.reset();
  std::string said = testing::internal::GetCapturedStderr();
  tv::seams::ResetStorage();
  EXPECT_NE(said.find("changes since the last commit were not saved"), std::string::npos) << said;
  EXPECT_NE(said.find("f.cfb"), std::string::npos) << said;
  std::map<std::string, std::string> content;
  ASSERT_EQ(DumpFile(path, &content), S_OK);
  EXPECT_EQ(content, (std::map<std::string, std::string>{{"kept", std::string(300, 'k')}}));

  // A release that publishes without trouble says nothing.
  ASSERT_EQ(StgOpenStorage(w.c_str(), nullptr, kRWX, nullptr, 0, root.put()), S_OK);
  ASSERT_EQ(PutStream(root.get(), "saved", std::string(10, 's')), S_OK);
  testing::internal::CaptureStderr();
  root.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(DumpFile(path, &content), S_OK);
  EXPECT_EQ(content.count("saved"), 1u);
}

// A writer cut off half-way through a change of several calls asks, through the private
// interface of any storage of the file, that nothing since the last commit be published: the
// release then leaves the file as committed, later changes are refused, and reads go on. Asked
// of the root and of a storage below it alike.
TEST(StorageRelease, DiscardingUnpublishedChangesKeepsTheCommittedFile) {
  for (const char* asked : {"root", "substorage"}) {
    SCOPED_TRACE(asked);
    TempDir dir;
    std::string path = dir.path("d.cfb");
    std::u16string w = W(path);
    tv::ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(w.c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
    ASSERT_EQ(PutStream(root.get(), "kept", std::string(300, 'k')), S_OK);
    tv::ComPtr<IStorage> sub;
    ASSERT_EQ(root->CreateStorage(u"sub", kRWX | STGM_CREATE, 0, 0, sub.put()), S_OK);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    const std::string committed = ReadFileBytes(path);

    ASSERT_EQ(PutStream(root.get(), "kept", std::string(6000, 'n')), S_OK);  // replaced, half a change
    ASSERT_EQ(PutStream(root.get(), "added", std::string(10, 'a')), S_OK);
    tv::ComPtr<tv::ITvStorageDiscard> discard;
    IStorage* target = std::string(asked) == "root" ? root.get() : sub.get();
    ASSERT_EQ(target->QueryInterface(tv::IID_ITvStorageDiscard, discard.put_void()), S_OK);
    ASSERT_NE(discard.get(), nullptr);
    EXPECT_EQ(discard->DiscardUnpublished(), S_OK);
    discard.reset();

    EXPECT_TRUE(FAILED(PutStream(root.get(), "later", "x")));
    EXPECT_NE(root->Commit(STGC_DEFAULT), S_OK);
    sub.reset();
    std::map<std::string, std::string> seen;
    EXPECT_EQ(DumpStorage(root.get(), &seen), S_OK);  // reads go on
    EXPECT_EQ(seen.count("added"), 1u);
    testing::internal::CaptureStderr();
    root.reset();
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFileBytes(path), committed);
  }
}

}  // namespace
