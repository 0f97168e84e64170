// Damaged and odd message trees: every operation answers, nothing crashes, values that can be
// read are read.
#include "helpers.h"

#include <cstddef>
#include <cstdlib>
#include <string>

#include "env.h"
#include "msg_bytes.h"

#include <random>

namespace tv::test {
namespace {

using DamagedTest = MapiTest;

// Each byte is the low eight bits of one draw, so a call advances the shared generator by n draws
// and a length of 0 draws nothing.
std::vector<std::uint8_t> RandomBytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = std::uint8_t(rng());
  return out;
}

// Property streams of random entries over random value streams, read in every way.
TEST_F(DamagedTest, RandomPropertyStreamsAreReadWithoutHarm) {
  // The fixed seed makes a build repeat the same messages, so the round number printed on failure
  // is enough to find the case again. Adding, removing or reordering a draw changes the data of
  // everything after it.
  std::mt19937 rng(20261218);
  const ULONG types[] = {PT_I2, PT_LONG, PT_R4, PT_DOUBLE, PT_CURRENCY, PT_APPTIME, PT_ERROR, PT_BOOLEAN,
                         PT_OBJECT, PT_I8, PT_STRING8, PT_UNICODE, PT_SYSTIME, PT_CLSID, PT_BINARY,
                         PT_MV_I2, PT_MV_LONG, PT_MV_R4, PT_MV_DOUBLE, PT_MV_CURRENCY, PT_MV_APPTIME,
                         PT_MV_SYSTIME, PT_MV_STRING8, PT_MV_BINARY, PT_MV_UNICODE, PT_MV_CLSID, PT_MV_I8,
                         0x0000, 0x0001, 0x00FB, 0x00FD, 0x1234, 0x1000, 0x1102 | 0x2000};
  for (int round = 0; round < 300; ++round) {
    MessageSpec m;
    const int count = int(rng() % 12);
    for (int i = 0; i < count; ++i) {
      BuiltProp p;
      // Ids fall in 0x4000 to 0x4007 while a message has up to 11 entries, so with nine or more
      // some id must repeat. Repeated ids still count one by one in the check on n below.
      p.tag = PROP_TAG(types[rng() % (sizeof types / sizeof types[0])], 0x4000 + rng() % 8);
      p.flags = rng();
      for (auto& b : p.fixed) b = std::uint8_t(rng());
      p.streamless = rng() % 5 == 0;
      // One time in three the length is 0 to 69 bytes, otherwise 0 to 8, so streams often end
      // short of what their type needs.
      p.bytes = RandomBytes(rng, rng() % 3 == 0 ? rng() % 70 : rng() % 9);
      const int items = int(rng() % 4);
      for (int k = 0; k < items; ++k) p.items.push_back(RandomBytes(rng, rng() % 12));
      if (rng() % 4 == 0) {
        // About a quarter of the entries state a random size that has no tie to the bytes written
        // above.
        p.sizeOverridden = true;
        p.sizeField = rng();
      }
      m.props.Add(p);
    }
    // Half of the rounds put the same entries on an attachment too, which sends them through
    // IAttach as well as through the message.
    if (rng() % 2) m.AddAttachment(rng() % 3).props = m.props;
    MemMessage mm(m);
    ASSERT_TRUE(mm.msg) << round;
    // Odd trailing bytes after the entries are ignored.
    for (ULONG flags : {ULONG(0), MAPI_UNICODE}) {
      ULONG n = 0;
      tv::UniqueMapiBuffer<SPropValue> v;
      HRESULT hr = mm.msg->GetProps(nullptr, flags, &n, v.put());
      // GetProps returns a success code other than S_OK when single values cannot be read, so only
      // failure codes are refused here. Such values still take their place in the array, hence the
      // exact count next.
      ASSERT_TRUE(SUCCEEDED(hr)) << round;
      ASSERT_EQ(ULONG(count), n);
      for (ULONG i = 0; i < n; ++i) {
        tv::ComPtr<IUnknown> unk;
        // The returned tag may carry PT_ERROR instead of the stored type, so the property is asked
        // for by id alone. A refusal is an accepted answer.
        if (SUCCEEDED(mm.msg->OpenProperty(CHANGE_PROP_TYPE(v[i].ulPropTag, PT_UNSPECIFIED), &IID_IStream, 0, 0,
                                           unk.put()))) {
          auto* s = static_cast<IStream*>(unk.get());
          char buf[64];
          ULONG got = 0;
          while (SUCCEEDED(s->Read(buf, sizeof buf, &got)) && got) {
          }
        }
      }
    }
    tv::ComPtr<IMAPITable> t;
    ASSERT_EQ(S_OK, mm.msg->GetAttachmentTable(0, t.put()));
    tv::UniqueRowSet rows;
    ASSERT_EQ(S_OK, HrQueryAllRows(t.get(), nullptr, nullptr, nullptr, 0, rows.put()));
    for (ULONG r = 0; r < rows.get()->cRows; ++r) {
      tv::ComPtr<IAttach> a;
      // No columns are set on the table, so this relies on its first default column being the
      // attachment number.
      ASSERT_EQ(S_OK, mm.msg->OpenAttach(rows.get()->aRow[r].lpProps[0].Value.ul, nullptr, 0, a.put()));
      ULONG n = 0;
      tv::UniqueMapiBuffer<SPropValue> v;
      EXPECT_TRUE(SUCCEEDED(a->GetProps(nullptr, 0, &n, v.put())));
    }
  }
}

// With TRELVANE_STORAGE_DIAG set, a property stream too short for its header is told on standard
// error with where it ends; unset, nothing is printed. The open fails the same way both times.
TEST_F(DamagedTest, ShortPropertyStreamIsToldWithItsOffsetWhenAsked) {
  auto root = std::make_shared<MemNode>();
  root->storage = true;
  auto ps = std::make_shared<MemNode>();
  ps->name = u"__properties_version1.0";
  // These 20 bytes are the offset 0x14 expected in the message below.
  ps->data.assign(20, 0);
  root->kids[u"__PROPERTIES_VERSION1.0"] = ps;
  tv::ComPtr<IStorage> stg = tv::Adopt<IStorage>(NewMemStorage(root));
  const tv::test::SavedEnv saved{"TRELVANE_STORAGE_DIAG"};
  // The set case runs first, so a setting remembered from the first open would make the second one
  // print and fail.
  for (const bool wanted : {true, false}) {
    SCOPED_TRACE(wanted ? "TRELVANE_STORAGE_DIAG=1" : "TRELVANE_STORAGE_DIAG unset");
    if (wanted) setenv("TRELVANE_STORAGE_DIAG", "1", 1);
    else unsetenv("TRELVANE_STORAGE_DIAG");
    tv::ComPtr<IMessage> msg;
    testing::internal::CaptureStderr();
    const HRESULT hr = OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                      MAPIGetDefaultMalloc(), nullptr, stg.get(), nullptr, 0, 0, msg.put());
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(MAPI_E_CORRUPT_DATA, hr);
    if (wanted) {
      EXPECT_NE(std::string::npos, told.find("trelvane message: ")) << told;
      EXPECT_NE(std::string::npos, told.find("property stream shorter than its header (offset 0x14)")) << told;
    } else {
      EXPECT_EQ("", told);
    }
  }
}

TEST_F(DamagedTest, ShortPropertyStreamIsCorruptData) {
  auto root = std::make_shared<MemNode>();
  root->storage = true;
  auto ps = std::make_shared<MemNode>();
  ps->name = u"__properties_version1.0";
  ps->data.assign(20, 0);  // shorter than the header of a message (MessageHeader, 32 bytes)
  root->kids[u"__PROPERTIES_VERSION1.0"] = ps;
  tv::ComPtr<IStorage> stg = tv::Adopt<IStorage>(NewMemStorage(root));
  tv::ComPtr<IMessage> msg;
  EXPECT_EQ(MAPI_E_CORRUPT_DATA, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                                MAPIGetDefaultMalloc(), nullptr, stg.get(), nullptr, 0, 0, msg.put()));
  EXPECT_EQ(nullptr, msg.get());
  // A partial last entry is ignored, and kept by a save that adds nothing.
  ps->data = PropertyStreamHeader<tv::msg::format::MessageHeader>();
  AppendFixedEntry(ps->data, PR_MESSAGE_FLAGS, 0, 4);
  // Taken before the partial entry is added, while the full entry is still last: 48 bytes less a
  // 16-byte entry, plus 8 to its value, gives 40.
  const std::size_t valueAt = ps->data.size() - sizeof(tv::msg::format::PropertyEntry) +
                              offsetof(tv::msg::format::PropertyEntry, value);
  ps->data.resize(ps->data.size() + 5, 0);  // the partial entry
  ASSERT_EQ(S_OK, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, MAPIGetDefaultMalloc(),
                                 nullptr, stg.get(), nullptr, 0, 0, msg.put()));
  tv::UniqueMapiBuffer<SPropValue> v;
  ASSERT_EQ(S_OK, HrGetOneProp(msg.get(), PR_MESSAGE_FLAGS, v.put()));
  EXPECT_EQ(4, v->Value.l);
  SPropValue nv{};
  nv.ulPropTag = PR_MESSAGE_FLAGS;
  nv.Value.l = 6;
  ASSERT_EQ(S_OK, msg->SetProps(1, &nv, nullptr));
  ASSERT_EQ(S_OK, msg->SaveChanges(KEEP_OPEN_READWRITE));
  // Looks at the stored bytes directly, not through the message, which could answer from its own
  // state.
  const auto* saved = MemStream(*root, "__properties_version1.0");
  ASSERT_NE(nullptr, saved);
  EXPECT_EQ(sizeof(tv::msg::format::MessageHeader) + sizeof(tv::msg::format::PropertyEntry) + 5, saved->size());
  // Values are stored little-endian, so the first byte alone shows 6 in place of 4.
  EXPECT_EQ(6, (*saved)[valueAt]);
}

}  // namespace
}  // namespace tv::test
