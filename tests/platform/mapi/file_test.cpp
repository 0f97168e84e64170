// The message over a real compound file: it keeps the file open until its last reference goes,
// and a save reaches the file.
#include "helpers.h"

#include <cstring>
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

// A fetch sizes the room for its values from the sizes the entries give. Entries that give too
// little, too much, or nothing like the real size, and values together larger than the room a
// fetch makes ahead, are all delivered whole and unchanged, from a file and from a storage in
// memory alike, fetched whole and by tag, and freeing the buffer leaves nothing behind.
TEST_F(FileTest, ValuesAreDeliveredWholeWhateverSizesTheirEntriesGive) {
  std::u16string text;
  for (int i = 0; i < 700; ++i) text += char16_t(u'a' + i % 26);
  text += u"\u00e9\u4e2d";
  std::string narrow(900, 'n');
  narrow += "\xe9";
  std::vector<std::uint8_t> small{1, 2, 3};
  std::vector<std::uint8_t> large(5000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = std::uint8_t(i * 7);
  const GUID guid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Stored sizes given by the entries: the true one, none, half, and far too much.
  const ULONG kTrue = 0xFFFFFFFF;
  for (ULONG given : {kTrue, ULONG(0), ULONG(1), ULONG(0x7FFFFFF0), ULONG(30000)}) {
    MessageSpec m;
    m.props.Unicode(PROP_TAG(PT_UNICODE, 0x6701), text)
        .String8(PROP_TAG(PT_STRING8, 0x6702), narrow)
        .Binary(PROP_TAG(PT_BINARY, 0x6703), small)
        .Binary(PROP_TAG(PT_BINARY, 0x6704), large)
        .Clsid(PROP_TAG(PT_CLSID, 0x6705), guid)
        .MvLong(PROP_TAG(PT_MV_LONG, 0x6706), {5, -6, 7})
        .Unicode(PROP_TAG(PT_UNICODE, 0x6707), u"")
        .Long(PR_MESSAGE_CODEPAGE, 1252);
    // Twelve binaries of 20000 bytes each: together more than one fetch makes room for ahead.
    for (ULONG i = 0; i < 12; ++i) m.props.Binary(PROP_TAG(PT_BINARY, 0x6710 + i), std::vector<std::uint8_t>(20000, std::uint8_t(i)));
    if (given != kTrue) {
      for (BuiltProp& p : m.props.All()) {
        if (PROP_TYPE(p.tag) == PT_LONG) continue;
        p.sizeOverridden = true;
        p.sizeField = given;
      }
    }
    TempFile f;
    ASSERT_EQ(S_OK, WriteMsgFile(f.path, m));
    tv::ComPtr<IStorage> stg;
    ASSERT_EQ(S_OK, OpenExclusive(f.path, stg.put()));
    tv::ComPtr<IMessage> fromFile;
    ASSERT_EQ(S_OK, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                   MAPIGetDefaultMalloc(), nullptr, stg.get(), nullptr, 0, 0, fromFile.put()));
    MemMessage inMemory(m);
    ASSERT_TRUE(inMemory.msg);
    const long buffersBefore = tv::seams::MapiLiveBuffers();
    for (IMessage* msg : {fromFile.get(), inMemory.msg.get()}) {
      SCOPED_TRACE(::testing::Message() << "entry size " << given << (msg == fromFile.get() ? ", file" : ", memory"));
      ULONG n = 0;
      tv::UniqueMapiBuffer<SPropValue> v;
      ASSERT_EQ(S_OK, msg->GetProps(nullptr, MAPI_UNICODE, &n, v.put()));
      ASSERT_EQ(ULONG(m.props.All().size()), n);
      // Fetched whole, then each value alone.
      for (int pass = 0; pass < 2; ++pass) {
        for (ULONG i = 0; i < n; ++i) {
          tv::UniqueMapiBuffer<SPropValue> alone;
          const SPropValue* got = &v[i];
          if (pass == 1) {
            SizedSPropTagArray(1, one) = {1, {CHANGE_PROP_TYPE(m.props.All()[i].tag, PT_UNSPECIFIED)}};
            ULONG k = 0;
            ASSERT_EQ(S_OK, msg->GetProps(reinterpret_cast<LPSPropTagArray>(&one), MAPI_UNICODE, &k, alone.put()));
            ASSERT_EQ(ULONG(1), k);
            got = &alone[0];
          }
          const ULONG id = PROP_ID(m.props.All()[i].tag);
          if (id == 0x6701) {
            ASSERT_EQ(PROP_TAG(PT_UNICODE, id), got->ulPropTag);
            EXPECT_EQ(text, std::u16string(reinterpret_cast<const char16_t*>(got->Value.lpszW)));
          } else if (id == 0x6702) {
            ASSERT_EQ(PROP_TAG(PT_UNICODE, id), got->ulPropTag);
            EXPECT_EQ(std::u16string(900, u'n') + u"\u00e9", std::u16string(reinterpret_cast<const char16_t*>(got->Value.lpszW)));
          } else if (id == 0x6703 || id == 0x6704 || id >= 0x6710) {
            const std::vector<std::uint8_t>& want =
                id == 0x6703 ? small : id == 0x6704 ? large : std::vector<std::uint8_t>(20000, std::uint8_t(id - 0x6710));
            ASSERT_EQ(PROP_TAG(PT_BINARY, id), got->ulPropTag);
            ASSERT_EQ(ULONG(want.size()), got->Value.bin.cb);
            EXPECT_EQ(0, std::memcmp(want.data(), got->Value.bin.lpb, want.size()));
          } else if (id == 0x6705) {
            ASSERT_EQ(PROP_TAG(PT_CLSID, id), got->ulPropTag);
            EXPECT_EQ(0, std::memcmp(&guid, got->Value.lpguid, sizeof guid));
          } else if (id == 0x6706) {
            ASSERT_EQ(PROP_TAG(PT_MV_LONG, id), got->ulPropTag);
            ASSERT_EQ(ULONG(3), got->Value.MVl.cValues);
            EXPECT_EQ(5, got->Value.MVl.lpl[0]);
            EXPECT_EQ(-6, got->Value.MVl.lpl[1]);
            EXPECT_EQ(7, got->Value.MVl.lpl[2]);
          } else if (id == 0x6707) {
            ASSERT_EQ(PROP_TAG(PT_UNICODE, id), got->ulPropTag);
            EXPECT_EQ(u"", std::u16string(reinterpret_cast<const char16_t*>(got->Value.lpszW)));
          }
        }
      }
    }
    EXPECT_EQ(buffersBefore, tv::seams::MapiLiveBuffers());
  }
}

}  // namespace
}  // namespace tv::test
