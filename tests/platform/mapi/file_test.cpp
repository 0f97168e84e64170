// The message over a real compound file: it keeps the file open until its last reference goes,
// and a save reaches the file.
#include "helpers.h"

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tv::test {
namespace {

using FileTest = MapiTest;

// A message file of its own for the test, gone with its folder at the end.
struct TempFile {
  TempDir dir{"tv_mapi_file"};
  std::string path = dir.path("m.msg");
};

HRESULT OpenExclusive(const std::string& path, IStorage** stg) {
  std::u16string w = tv::FromUtf8(path);
  return StgOpenStorage(w.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, stg);
}

TEST_F(FileTest, ReleasingTheLastReferenceClosesTheFile) {
  TempFile f;
  MessageSpec m;
  m.props.Unicode(PR_SUBJECT_W, u"held open").Long(PR_MESSAGE_FLAGS, 1);
  m.AddAttachment(0).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"a.txt");
  ASSERT_EQ(S_OK, WriteMsgFile(f.path, m));

  tv::ComPtr<IStorage> stg;
  ASSERT_EQ(S_OK, OpenExclusive(f.path, stg.put()));
  tv::ComPtr<IMessage> msg;
  ASSERT_EQ(S_OK, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, MAPIGetDefaultMalloc(),
                                 nullptr, stg.get(), nullptr, 0, 0, msg.put()));
  stg.reset();  // as the plug-in's open does

  tv::ComPtr<IStorage> other;
  EXPECT_EQ(STG_E_SHAREVIOLATION, OpenExclusive(f.path, other.put()));
  // An attachment keeps the message, and so the file, alive.
  tv::ComPtr<IAttach> a;
  ASSERT_EQ(S_OK, msg->OpenAttach(0, nullptr, 0, a.put()));
  msg.reset();
  EXPECT_EQ(STG_E_SHAREVIOLATION, OpenExclusive(f.path, other.put()));
  ULONG n = 0;
  tv::UniqueMapiBuffer<SPropValue> v;
  ASSERT_EQ(S_OK, a->GetProps(nullptr, MAPI_UNICODE, &n, v.put()));
  EXPECT_EQ("a.txt", Utf8(v[0].Value.lpszW));
  a.reset();
  ASSERT_EQ(S_OK, OpenExclusive(f.path, other.put()));
}

TEST_F(FileTest, SavedValuesReachTheFileAndTheMessageStaysOpen) {
  TempFile f;
  MessageSpec m;
  m.props.String8(PR_SUBJECT_A, "before").Long(PR_MESSAGE_FLAGS, 1);
  ASSERT_EQ(S_OK, WriteMsgFile(f.path, m));
  {
    tv::ComPtr<IStorage> stg;
    ASSERT_EQ(S_OK, OpenExclusive(f.path, stg.put()));
    tv::ComPtr<IMessage> msg;
    ASSERT_EQ(S_OK, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                   MAPIGetDefaultMalloc(), nullptr, stg.get(), nullptr, 0, 0, msg.put()));
    for (const WCHAR* text : {u"first save", u"second save"}) {
      SPropValue v{};
      v.ulPropTag = PR_SUBJECT_W;
      v.Value.lpszW = const_cast<LPWSTR>(text);
      ASSERT_EQ(S_OK, msg->SetProps(1, &v, nullptr));
      ASSERT_EQ(S_OK, msg->SaveChanges(KEEP_OPEN_READWRITE));
    }
  }
  tv::ComPtr<IStorage> stg;
  ASSERT_EQ(S_OK, OpenExclusive(f.path, stg.put()));
  tv::ComPtr<IMessage> msg;
  ASSERT_EQ(S_OK, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, MAPIGetDefaultMalloc(),
                                 nullptr, stg.get(), nullptr, 0, 0, msg.put()));
  tv::UniqueMapiBuffer<SPropValue> v;
  ASSERT_EQ(S_OK, HrGetOneProp(msg.get(), PR_SUBJECT_W, v.put()));
  EXPECT_EQ("second save", Utf8(v->Value.lpszW));
  ULONG n = 0;
  tv::UniqueMapiBuffer<SPropValue> all;
  ASSERT_EQ(S_OK, msg->GetProps(nullptr, 0, &n, all.put()));
  EXPECT_EQ(2u, n);  // replaced in place, not added
}

}  // namespace
}  // namespace tv::test
