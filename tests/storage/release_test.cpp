// The release of the last object on a file publishes what is pending. Release answers only a
// count, so a publication that fails there is told on standard error, and the file keeps its
// last committed state (a caller that must know commits before it releases).
#include <gtest/gtest.h>

#include "storage_util.h"
#include "tv/seams/storage.h"

using namespace st;

namespace {

constexpr DWORD kRWX = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

TEST(StorageRelease, AFailedFinalPublicationIsToldAndTheFileKeepsItsCommittedState) {
  TempDir dir;
  std::string path = dir.path("f.cfb");
  std::u16string w = W(path);
  IStorage* root = nullptr;
  ASSERT_EQ(StgCreateDocfile(w.c_str(), kRWX | STGM_CREATE, 0, &root), S_OK);
  ASSERT_EQ(PutStream(root, "kept", std::string(300, 'k')), S_OK);
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  ASSERT_EQ(PutStream(root, "lost", std::string(5000, 'l')), S_OK);
  tv::seams::storage().failWritesAfter = 0;
  testing::internal::CaptureStderr();
  root->Release();
  std::string said = testing::internal::GetCapturedStderr();
  tv::seams::ResetStorage();
  EXPECT_NE(said.find("changes since the last commit were not saved"), std::string::npos) << said;
  EXPECT_NE(said.find("f.cfb"), std::string::npos) << said;
  std::map<std::string, std::string> content;
  ASSERT_EQ(DumpFile(path, &content), S_OK);
  EXPECT_EQ(content, (std::map<std::string, std::string>{{"kept", std::string(300, 'k')}}));

  // A release that publishes without trouble says nothing.
  ASSERT_EQ(StgOpenStorage(w.c_str(), nullptr, kRWX, nullptr, 0, &root), S_OK);
  ASSERT_EQ(PutStream(root, "saved", std::string(10, 's')), S_OK);
  testing::internal::CaptureStderr();
  root->Release();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(DumpFile(path, &content), S_OK);
  EXPECT_EQ(content.count("saved"), 1u);
}

}  // namespace
