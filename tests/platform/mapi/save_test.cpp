// Changing properties and saving: only what changed is rewritten, failures leave the message
// as it was, and the message's references are its own.
#include "helpers.h"
#include "tv/msg_format.h"

namespace tv::test {
namespace {

using SaveTest = MapiTest;
using tv::msg::format::kPropertyStream;
using tv::msg::format::MessageHeader;
using tv::msg::format::PropertyEntry;

// Entry i of a top-level property stream starts at kHeader + i * kEntry; the byte comparisons
// below rest on this.
constexpr std::size_t kHeader = sizeof(MessageHeader), kEntry = sizeof(PropertyEntry);

// The order of the six properties matters to the tests: the subject is entry 0, the multi-valued
// text is entry 3, and a property added later becomes entry 6. The attachment, recipient and named
// property are there so that tests can see whether a save disturbs them.
MessageSpec Sample() {
  MessageSpec m;
  m.props.String8(PR_SUBJECT_A, "old subject")
      .Long(PR_MESSAGE_FLAGS, 1)
      .Unicode(PR_BODY_W, u"body text")
      .MvUnicode(PROP_TAG(PT_MV_UNICODE, 0x8001), {u"k1", u"k2", u"k3"})
      .Binary(PR_RTF_COMPRESSED, {9, 9, 9})
      .Long(PR_MESSAGE_CODEPAGE, 1252);
  m.AddAttachment(0).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"a.txt").Binary(PR_ATTACH_DATA_BIN, {1, 2, 3});
  m.AddRecipient(0).props.Unicode(PR_DISPLAY_NAME_W, u"Ann");
  m.AddNamed(kPsPublicStrings, u"Keywords");
  m.headerOverridden = true;  // distinctive header values that a save must keep
  // 7 and 9 differ from the counts of 1, so a save that rebuilt the header from the counts would
  // change its bytes.
  m.nextRecipientId = 7;
  m.nextAttachmentId = 9;
  m.recipientCount = 1;
  m.attachmentCount = 1;
  return m;
}

// The value only borrows `s`, which must stay alive while the value is in use. The const_cast is
// there because the union's pointer type has no const.
SPropValue Unicode(ULONG tag, const WCHAR* s) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.lpszW = const_cast<LPWSTR>(s);
  return v;
}

// Reads one text in the width of `tag`: a wide one is converted to UTF-8, an 8-bit one is returned
// byte for byte as the message layer gave it. Any failure reads as "<absent>", not only a missing
// property, so tests that care about the error code call HrGetOneProp themselves.
std::string Get8(IMessage* m, ULONG tag) {
  tv::UniqueMapiBuffer<SPropValue> v;
  if (FAILED(HrGetOneProp(m, tag, v.put()))) return "<absent>";
  return PROP_TYPE(tag) == PT_UNICODE ? Utf8(v->Value.lpszW) : std::string(v->Value.lpszA);
}

TEST_F(SaveTest, ReplacingATextWithAnotherTypeRewritesOnlyWhatChanged) {
  MemMessage mm(Sample());
  // A copy of the bytes, not a view of the storage, so it still holds the old state after the
  // save.
  const auto before = MemAllStreams(*mm.root);
  // The same property id as the stored PR_SUBJECT_A with another type. An id has one value in a
  // message, so the 8-bit value has to give way instead of staying beside the new one.
  SPropValue v = Unicode(PR_SUBJECT_W, u"new subject ✓");
  ASSERT_EQ(S_OK, mm.msg->SetProps(1, &v, nullptr));
  // Kept in memory until the save.
  EXPECT_EQ(before, MemAllStreams(*mm.root));
  EXPECT_EQ("new subject ✓", Get8(mm.msg.get(), PR_SUBJECT_W));
  ASSERT_EQ(S_OK, mm.msg->SaveChanges(KEEP_OPEN_READWRITE));
  EXPECT_EQ(1, mm.stats->commits);
  const auto after = MemAllStreams(*mm.root);
  EXPECT_EQ(nullptr, MemStream(*mm.root, "__substg1.0_0037001E"));  // the replaced 8-bit value
  const auto* w = MemStream(*mm.root, "__substg1.0_0037001F");
  ASSERT_NE(nullptr, w);
  // Two bytes a unit and no terminating 0: the 13 units of this text take 26 bytes.
  EXPECT_EQ(tv::FromUtf8("new subject ✓").size() * 2, w->size());
  for (const auto& [path, bytes] : before) {
    // These two streams are the only old ones the save may touch. The new 001F stream is not in
    // `before`, so the loop does not meet it.
    if (path == kPropertyStream || path == "__substg1.0_0037001E") continue;
    auto it = after.find(path);
    ASSERT_NE(after.end(), it) << path;
    EXPECT_EQ(bytes, it->second) << path;
  }
  // The property stream keeps its header and every other entry byte for byte; the subject's
  // entry changes its tag and size only.
  const auto& oldPs = before.at(kPropertyStream);
  const auto& newPs = after.at(kPropertyStream);
  // Equal sizes show that the subject's entry was replaced where it stood, not removed and
  // appended; the comparisons below need the entries at the same offsets.
  ASSERT_EQ(oldPs.size(), newPs.size());
  EXPECT_TRUE(std::equal(oldPs.begin(), oldPs.begin() + kHeader, newPs.begin()));
  // Skips entry 0, the subject, and compares entries 1 to 5 in one go.
  EXPECT_TRUE(std::equal(oldPs.begin() + kHeader + kEntry, oldPs.end(), newPs.begin() + kHeader + kEntry));
  const auto* subject = reinterpret_cast<const PropertyEntry*>(newPs.data() + kHeader);
  EXPECT_EQ(PR_SUBJECT_W, subject->tag.get());
  // The message stays open for more reads and writes.
  EXPECT_EQ("new subject ✓", Get8(mm.msg.get(), PR_SUBJECT_W));
  SPropValue l{};
  l.ulPropTag = PR_MESSAGE_FLAGS;
  l.Value.l = 5;
  ASSERT_EQ(S_OK, mm.msg->SetProps(1, &l, nullptr));
  ASSERT_EQ(S_OK, mm.msg->SaveChanges(KEEP_OPEN_READWRITE));
  // The message is released before the storage is opened again, so what is read below has to come
  // from the stored streams and not from the old object's memory.
  mm.msg.reset();
  // A fresh message over the same storage sees both changes.
  tv::ComPtr<IMessage> again;
  ASSERT_EQ(S_OK, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, MAPIGetDefaultMalloc(),
                                 nullptr, mm.stg.get(), nullptr, 0, 0, again.put()));
  EXPECT_EQ("new subject ✓", Get8(again.get(), PR_SUBJECT_W));
  tv::UniqueMapiBuffer<SPropValue> f;
  ASSERT_EQ(S_OK, HrGetOneProp(again.get(), PR_MESSAGE_FLAGS, f.put()));
  EXPECT_EQ(5, f->Value.l);
}

TEST_F(SaveTest, NewPropertiesAreAppendedAndMultiValuesRewritten) {
  MemMessage mm(Sample());
  const auto before = MemAllStreams(*mm.root);
  // Two values replace the stored three, so the stream numbered 2 must go while 0 and 1 are
  // rewritten.
  LPWSTR two[] = {const_cast<LPWSTR>(u"only"), const_cast<LPWSTR>(u"two")};
  SPropValue vals[2]{};
  vals[0].ulPropTag = PROP_TAG(PT_MV_UNICODE, 0x8001);
  vals[0].Value.MVszW.cValues = 2;
  vals[0].Value.MVszW.lppszW = two;
  // An id the sample lacks. An 8-byte integer lives inside its property entry and needs no stream
  // of its own.
  vals[1].ulPropTag = PROP_TAG(PT_I8, 0x6700);
  vals[1].Value.li.QuadPart = 77;
  ASSERT_EQ(S_OK, mm.msg->SetProps(2, vals, nullptr));
  ASSERT_EQ(S_OK, mm.msg->SaveChanges(KEEP_OPEN_READWRITE));
  EXPECT_EQ(nullptr, MemStream(*mm.root, "__substg1.0_8001101F-00000002"));
  ASSERT_NE(nullptr, MemStream(*mm.root, "__substg1.0_8001101F-00000001"));
  const auto& ps = *MemStream(*mm.root, kPropertyStream);
  // The replaced multi-value reuses its entry and the integer adds one, so the stream grows by
  // exactly one entry.
  EXPECT_EQ(before.at(kPropertyStream).size() + kEntry, ps.size());
  ULONG n = 0;
  tv::UniqueMapiBuffer<SPropValue> v;
  // A null tag list fetches everything in stored order: the six sample properties, then the new
  // one at index 6. The multi-value is still at index 3 although it was rewritten.
  ASSERT_EQ(S_OK, mm.msg->GetProps(nullptr, MAPI_UNICODE, &n, v.put()));
  ASSERT_EQ(7u, n);
  EXPECT_EQ(PROP_TAG(PT_I8, 0x6700), v[6].ulPropTag);
  EXPECT_EQ(77, v[6].Value.li.QuadPart);
  ASSERT_EQ(2u, v[3].Value.MVszW.cValues);
  EXPECT_EQ("two", Utf8(v[3].Value.MVszW.lppszW[1]));
  // The named-property map, the attachment and the recipient are untouched.
  for (const auto& [path, bytes] : before) {
    // rfind with position 0 matches only at the start of the path, so this is a prefix test.
    if (path.rfind("__nameid", 0) == 0 || path.rfind("__attach", 0) == 0 || path.rfind("__recip", 0) == 0) {
      EXPECT_EQ(bytes, *MemStream(*mm.root, path)) << path;
    }
  }
}

// The two texts take the two possible ways. A text the message's code page can hold stays 8-bit
// and is converted into it; one it cannot hold is stored as Unicode, and the 8-bit stream goes
// away.
TEST_F(SaveTest, EightBitTextsAreStoredInTheMessageCodePageOrAsUnicode) {
  MessageSpec m;
  m.props.Long(PR_MESSAGE_CODEPAGE, 1251).String8(PR_SUBJECT_A, "\xcf\xf0\xe8").String8(PR_BODY_A, "x");
  MemMessage mm(m);
  SPropValue vals[2]{};
  vals[0].ulPropTag = PR_SUBJECT_A;
  vals[0].Value.lpszA = const_cast<LPSTR>("Мир");  // the caller's ANSI code page is UTF-8
  vals[1].ulPropTag = PR_BODY_A;
  vals[1].Value.lpszA = const_cast<LPSTR>("日本");  // 1251 cannot hold it
  ASSERT_EQ(S_OK, mm.msg->SetProps(2, vals, nullptr));
  ASSERT_EQ(S_OK, mm.msg->SaveChanges(KEEP_OPEN_READWRITE));
  const auto* s = MemStream(*mm.root, "__substg1.0_0037001E");
  ASSERT_NE(nullptr, s);
  // Three letters become three bytes in code page 1251, while the caller passed six bytes of
  // UTF-8: the text was converted, not copied.
  EXPECT_EQ(std::vector<std::uint8_t>({0xCC, 0xE8, 0xF0}), *s);
  EXPECT_EQ(nullptr, MemStream(*mm.root, "__substg1.0_1000001E"));
  EXPECT_NE(nullptr, MemStream(*mm.root, "__substg1.0_1000001F"));
  // Reading converts back to the caller's code page, so the caller gets its own six bytes and not
  // the stored three.
  EXPECT_EQ("Мир", Get8(mm.msg.get(), PR_SUBJECT_A));
  EXPECT_EQ("日本", Get8(mm.msg.get(), PR_BODY_W));
}

// A refused value does not fail the call: SetProps answers S_OK, names the refused values by their
// index in the caller's array, and still takes the others.
TEST_F(SaveTest, RefusedValuesAreReportedAsProblems) {
  MemMessage mm(Sample());
  SPropValue vals[3]{};
  vals[0].ulPropTag = PROP_TAG(PT_ERROR, 0x6701);
  // The array is zero-initialized, so the text pointer is null here.
  vals[1].ulPropTag = PR_SUBJECT_A;  // a null text
  vals[2].ulPropTag = PR_MESSAGE_FLAGS;
  vals[2].Value.l = 2;
  LPSPropProblemArray problems = nullptr;
  ASSERT_EQ(S_OK, mm.msg->SetProps(3, vals, &problems));
  ASSERT_NE(nullptr, problems);
  // Indexes 0 and 1 are reported; index 2 is not and must have been applied, as the last check
  // shows.
  ASSERT_EQ(2u, problems->cProblem);
  EXPECT_EQ(0u, problems->aProblem[0].ulIndex);
  EXPECT_EQ(1u, problems->aProblem[1].ulIndex);
  // The problem array is allocated for the caller, who has to free it.
  MAPIFreeBuffer(problems);
  // The refused null text neither cleared nor replaced the stored subject.
  EXPECT_EQ("old subject", Get8(mm.msg.get(), PR_SUBJECT_A));
  tv::UniqueMapiBuffer<SPropValue> f;
  ASSERT_EQ(S_OK, HrGetOneProp(mm.msg.get(), PR_MESSAGE_FLAGS, f.put()));
  EXPECT_EQ(2, f->Value.l);
}

// Makes saving fail at three successive points: before the save starts, when a stream is created,
// and at the commit. The change is set once at the top and must survive all three, so that a plain
// retry writes it.
TEST_F(SaveTest, FailuresLeaveChangesPendingAndTheFileAsItWas) {
  MemMessage mm(Sample());
  const auto before = MemAllStreams(*mm.root);
  auto& s = tv::seams::mapi();
  SPropValue v = Unicode(PR_SUBJECT_W, u"x");
  // Counted from 1, so the first call succeeds, the second fails, and the third succeeds again
  // without a reset.
  s.setPropsFailAt = 2;
  EXPECT_EQ(S_OK, mm.msg->SetProps(1, &v, nullptr));
  EXPECT_EQ(MAPI_E_CALL_FAILED, mm.msg->SetProps(1, &v, nullptr));
  EXPECT_EQ(S_OK, mm.msg->SetProps(1, &v, nullptr));
  // The failed call is counted as well.
  EXPECT_EQ(3, s.setPropsCalls);
  // The hook answers in place of the real save, so no stream may have changed by the comparison
  // below.
  s.SaveChanges = [](tv::seams::MapiObject, ULONG) { return MAPI_E_NOT_ENOUGH_DISK; };
  EXPECT_EQ(MAPI_E_NOT_ENOUGH_DISK, mm.msg->SaveChanges(KEEP_OPEN_READWRITE));
  EXPECT_EQ(before, MemAllStreams(*mm.root));
  // A null hook lets the real save run again; from here the failures come from the storage.
  s.SaveChanges = nullptr;
  mm.stats->failCreateStream = STG_E_MEDIUMFULL;
  // The storage's error code reaches the caller as it is, not mapped to a MAPI code.
  EXPECT_EQ(STG_E_MEDIUMFULL, mm.msg->SaveChanges(KEEP_OPEN_READWRITE));
  mm.stats->failCreateStream = S_OK;
  mm.stats->failCommit = STG_E_WRITEFAULT;
  EXPECT_EQ(STG_E_WRITEFAULT, mm.msg->SaveChanges(KEEP_OPEN_READWRITE));
  mm.stats->failCommit = S_OK;
  // No SetProps since the failures: this save has only the pending change from before them to
  // write.
  EXPECT_EQ(S_OK, mm.msg->SaveChanges(KEEP_OPEN_READWRITE));
  EXPECT_EQ("x", Get8(mm.msg.get(), PR_SUBJECT_W));
  // Three failed saves and the one that succeeded; the one answered by the hook counts too.
  EXPECT_EQ(4, s.saveChangesCalls);
}

TEST_F(SaveTest, ReadOnlyStorageRefusesChanges) {
  MemMessage mm(Sample(), STGM_READ | STGM_SHARE_DENY_WRITE);
  // Opening over a read-only storage has to work; only changes are refused.
  ASSERT_TRUE(mm.msg);
  SPropValue v = Unicode(PR_SUBJECT_W, u"x");
  // The refusal comes at SetProps, not later at the save, so nothing is left pending and the save
  // below has no reason to fail.
  EXPECT_EQ(MAPI_E_NO_ACCESS, mm.msg->SetProps(1, &v, nullptr));
  EXPECT_EQ(S_OK, mm.msg->SaveChanges(KEEP_OPEN_READWRITE));  // nothing to save
  EXPECT_EQ(0, mm.stats->commits);
}

// An attachment is saved in two steps: its own SaveChanges hands the change on, and the message's
// SaveChanges follows as the outer save.
TEST_F(SaveTest, AttachmentChangesReachTheirStorage) {
  MemMessage mm(Sample());
  tv::ComPtr<IAttach> a;
  ASSERT_EQ(S_OK, mm.msg->OpenAttach(0, nullptr, MAPI_MODIFY, a.put()));
  SPropValue v = Unicode(PR_ATTACH_LONG_FILENAME_W, u"renamed.txt");
  ASSERT_EQ(S_OK, a->SetProps(1, &v, nullptr));
  ASSERT_EQ(S_OK, a->SaveChanges(KEEP_OPEN_READWRITE));
  // Released before the message is saved, so the change must not depend on the attachment object
  // still being alive.
  a.reset();
  ASSERT_EQ(S_OK, mm.msg->SaveChanges(KEEP_OPEN_READWRITE));
  const auto* s = MemStream(*mm.root, "__attach_version1.0_#00000000/__substg1.0_3707001F");
  ASSERT_NE(nullptr, s);
  // "renamed.txt" is 11 units, 22 bytes without a terminator; the old "a.txt" took 10.
  EXPECT_EQ(22u, s->size());
}

TEST_F(SaveTest, DeletedPropertiesLoseTheirStreams) {
  MemMessage mm(Sample());
  // One property with a single stream and one with several: a multi-valued text has a base stream
  // and one numbered stream for each value.
  SizedSPropTagArray(2, tags) = {2, {PR_RTF_COMPRESSED, PROP_TAG(PT_MV_UNICODE, 0x8001)}};
  ASSERT_EQ(S_OK, mm.msg->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr));
  ASSERT_EQ(S_OK, mm.msg->SaveChanges(KEEP_OPEN_READWRITE));
  EXPECT_EQ(nullptr, MemStream(*mm.root, "__substg1.0_10090102"));
  EXPECT_EQ(nullptr, MemStream(*mm.root, "__substg1.0_8001101F"));
  EXPECT_EQ(nullptr, MemStream(*mm.root, "__substg1.0_8001101F-00000000"));
  // Six entries less the two deleted. The stream has to shrink, not keep blank entries.
  EXPECT_EQ(kHeader + 4 * kEntry, MemStream(*mm.root, kPropertyStream)->size());
}

// Values changed again, or deleted, before a save: reads see the last change, the save writes
// only it, and the object keeps taking changes after the save.
TEST_F(SaveTest, ValuesChangedAgainOrDeletedBeforeASaveLeaveTheLastChange) {
  MemMessage mm(Sample());
  // Neither id is in the sample. The first is added and kept; the second is set twice and deleted
  // before any save, so it must leave no trace in the storage.
  const ULONG kAdded = PROP_TAG(PT_UNICODE, 0x8101), kDropped = PROP_TAG(PT_UNICODE, 0x8102);
  // Three changes in a row to a property stored as 8-bit text: each must replace the pending one,
  // and the last must also hide the stored value.
  for (const WCHAR* s : {TVW("first"), TVW("second"), TVW("third")}) {
    SPropValue v = Unicode(PR_SUBJECT_W, s);
    ASSERT_EQ(S_OK, mm.msg->SetProps(1, &v, nullptr));
  }
  SPropValue added = Unicode(kAdded, TVW("added"));
  ASSERT_EQ(S_OK, mm.msg->SetProps(1, &added, nullptr));
  SPropValue dropped = Unicode(kDropped, TVW("dropped"));
  ASSERT_EQ(S_OK, mm.msg->SetProps(1, &dropped, nullptr));
  SPropValue again = Unicode(kDropped, TVW("dropped again"));
  ASSERT_EQ(S_OK, mm.msg->SetProps(1, &again, nullptr));
  // One call deletes both a value that exists only in memory and one that is in the storage.
  SizedSPropTagArray(2, gone) = {2, {kDropped, PR_BODY_W}};
  ASSERT_EQ(S_OK, mm.msg->DeleteProps(reinterpret_cast<LPSPropTagArray>(&gone), nullptr));
  SPropValue body = Unicode(PR_BODY_W, TVW("new body"));  // deleted, then set again
  ASSERT_EQ(S_OK, mm.msg->SetProps(1, &body, nullptr));

  // Run before and after the save with the same expectations, since saving must not change what a
  // reader sees. An ASSERT in here leaves only this lambda, not the test.
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ("third", Get8(mm.msg.get(), PR_SUBJECT_W));
    EXPECT_EQ("added", Get8(mm.msg.get(), kAdded));
    EXPECT_EQ("<absent>", Get8(mm.msg.get(), kDropped));
    EXPECT_EQ("new body", Get8(mm.msg.get(), PR_BODY_W));
    ULONG n = 0;
    tv::UniqueMapiBuffer<SPropValue> all;
    ASSERT_TRUE(SUCCEEDED(mm.msg->GetProps(nullptr, MAPI_UNICODE, &n, all.put())));
    int subjects = 0;
    for (ULONG i = 0; i < n; ++i) {
      // Compares ids and not tags, so the deleted property is caught even if it came back with
      // another type or as an error.
      EXPECT_NE(PROP_ID(kDropped), PROP_ID(all[i].ulPropTag));
      if (PROP_ID(all[i].ulPropTag) == PROP_ID(PR_SUBJECT_W)) {
        ++subjects;
        ASSERT_EQ(PR_SUBJECT_W, all[i].ulPropTag);
        EXPECT_EQ("third", Utf8(all[i].Value.lpszW));
      }
    }
    // The stored 8-bit subject and the earlier pending values must not be listed beside the last
    // one.
    EXPECT_EQ(1, subjects);
  };
  check("before the save");
  ASSERT_EQ(S_OK, mm.msg->SaveChanges(KEEP_OPEN_READWRITE));
  check("after the save");
  // Set and deleted between saves, so no stream was ever due for it.
  EXPECT_EQ(nullptr, MemStream(*mm.root, "__substg1.0_8102001F"));
  ASSERT_NE(nullptr, MemStream(*mm.root, "__substg1.0_8101001F"));
  // Changes after the save are taken and saved in their turn.
  SPropValue later = Unicode(PR_SUBJECT_W, TVW("fourth"));
  ASSERT_EQ(S_OK, mm.msg->SetProps(1, &later, nullptr));
  EXPECT_EQ("fourth", Get8(mm.msg.get(), PR_SUBJECT_W));
  // A second save on the same object: it has to write the new subject and keep what the first save
  // wrote, which the check of the added property shows.
  ASSERT_EQ(S_OK, mm.msg->SaveChanges(KEEP_OPEN_READWRITE));
  EXPECT_EQ("fourth", Get8(mm.msg.get(), PR_SUBJECT_W));
  EXPECT_EQ("added", Get8(mm.msg.get(), kAdded));
}

TEST_F(SaveTest, TheMessageHoldsItsOwnReferences) {
  auto root = std::make_shared<MemNode>();
  root->storage = true;
  auto stats = std::make_shared<MemStats>();
  {
    // The writing storage lives only in this block, so it is gone before the baseline count is
    // taken.
    tv::ComPtr<IStorage> w = tv::Adopt<IStorage>(NewMemStorage(root, stats));
    ASSERT_EQ(S_OK, WriteMessage(w.get(), Sample()));
  }
  const long objects = tv::seams::MapiLiveObjects();
  // The callback is a plain function pointer, so the lambda cannot capture and has to report
  // through statics.
  static int released = 0;
  static ULONG releasedData = 0;
  // Statics outlive the test body, so they are set back here in case the test runs more than once
  // in a process.
  released = 0;
  MSGCALLRELEASE* cb = [](ULONG data, LPMESSAGE) {
    ++released;
    releasedData = data;
  };
  // Raw pointers on purpose: the test checks the count that Release returns and decides itself
  // when each reference ends.
  IStorage* stg = NewMemStorage(root, stats);
  IMessage* msg = nullptr;
  ASSERT_EQ(S_OK, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, MAPIGetDefaultMalloc(),
                                 nullptr, stg, cb, 42, 0, &msg));
  // Two references existed, the caller's and the message's. Giving up the caller's leaves one, and
  // the message must still be readable through it.
  EXPECT_EQ(1u, stg->Release());  // the message's own reference remains
  EXPECT_EQ("old subject", Get8(msg, PR_SUBJECT_A));
  // Only the message adds to this count; the storage opened beside it does not.
  EXPECT_EQ(objects + 1, tv::seams::MapiLiveObjects());
  // The last reference to the message: this runs the release callback once, with the 42 given at
  // the opening.
  msg->Release();
  EXPECT_EQ(1, released);
  EXPECT_EQ(42u, releasedData);
  EXPECT_EQ(objects, tv::seams::MapiLiveObjects());
}

TEST_F(SaveTest, OpenIMsgOnIStgChecksItsArguments) {
  tv::ComPtr<IStorage> stg = tv::Adopt<IStorage>(NewMemStorage());
  // Starts as a non-null junk value so that the check for null below proves that a failed open
  // clears the pointer.
  IMessage* msg = reinterpret_cast<IMessage*>(1);
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                                     nullptr, nullptr, stg.get(), nullptr, 0, 0, &msg));
  EXPECT_EQ(nullptr, msg);
  // The allocator is now given and the storage is null: each call breaks one argument, so the
  // error can be tied to it.
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                                     MAPIGetDefaultMalloc(), nullptr, nullptr, nullptr, 0, 0, &msg));
  EXPECT_EQ(MAPI_E_UNKNOWN_FLAGS, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                                 MAPIGetDefaultMalloc(), nullptr, stg.get(), nullptr, 0, 0x10, &msg));
  tv::seams::mapi().OpenIMsgOnIStg = [](LPSTORAGE) { return MAPI_E_CORRUPT_DATA; };
  EXPECT_EQ(MAPI_E_CORRUPT_DATA, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                                MAPIGetDefaultMalloc(), nullptr, stg.get(), nullptr, 0, 0, &msg));
  // Must be cleared, or the open below would fail with the same error.
  tv::seams::mapi().OpenIMsgOnIStg = nullptr;
  // An empty storage is an empty new message.
  ASSERT_EQ(S_OK, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, MAPIGetDefaultMalloc(),
                                 nullptr, stg.get(), nullptr, 0, 0, &msg));
  // Takes over the reference the open returned without adding one, so it is released at the end of
  // the test.
  tv::ComPtr<IMessage> owned = tv::Adopt(msg);
  // Not 0 beforehand, so the 0 checked below has to be written by GetProps.
  ULONG n = 1;
  tv::UniqueMapiBuffer<SPropValue> v;
  EXPECT_EQ(S_OK, owned->GetProps(nullptr, 0, &n, v.put()));
  EXPECT_EQ(0u, n);
}

TEST_F(SaveTest, StreamReadsFailOnTheChosenRead) {
  MessageSpec m;
  m.props.Unicode(PR_BODY_W, MakeText(2000));
  MemMessage mm(m);
  // Set before the stream is opened; reads are counted from 1, so the second one fails.
  tv::seams::mapi().streamReadFailAt = 2;
  tv::ComPtr<IUnknown> unk;
  ASSERT_EQ(S_OK, mm.msg->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, unk.put()));
  // The object was asked for as IStream, which is what makes the cast from IUnknown valid.
  auto* s = static_cast<IStream*>(unk.get());
  // Small against the stored text, so the first read is filled completely and the failing second
  // one is not simply the end of the stream.
  char buf[510];
  ULONG got = 0;
  EXPECT_EQ(S_OK, s->Read(buf, 510, &got));
  EXPECT_EQ(510u, got);
  EXPECT_EQ(STG_E_READFAULT, s->Read(buf, 510, &got));
  // A failed read must also reset the byte count, which still held 510 from the first.
  EXPECT_EQ(0u, got);
  tv::seams::mapi().OpenProperty = [](ULONG, REFIID) { return MAPI_E_NO_ACCESS; };
  EXPECT_EQ(MAPI_E_NO_ACCESS, mm.msg->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, unk.put()));
  // The hook sees the tag, so the failure can be limited to one property.
  tv::seams::mapi().HrGetOneProp = [](ULONG tag) { return tag == PR_BODY_W ? MAPI_E_NOT_ENOUGH_MEMORY : S_OK; };
  tv::UniqueMapiBuffer<SPropValue> v;
  EXPECT_EQ(MAPI_E_NOT_ENOUGH_MEMORY, HrGetOneProp(mm.msg.get(), PR_BODY_W, v.put()));
  // The failed read is counted, while the refused OpenProperty and HrGetOneProp calls read
  // nothing.
  EXPECT_EQ(2, tv::seams::mapi().streamReads);
}

// Fails the first, second, third and fourth allocation of a fetch in turn. Whatever was allocated
// before the failing one has to be freed again and the caller must get no buffer.
TEST_F(SaveTest, AllocationFailureFailsTheFetchWithoutLeaks) {
  MemMessage mm(Sample());
  // Taken with the message already open, so buffers the message may hold itself are part of the
  // baseline.
  const long buffers = tv::seams::MapiLiveBuffers();
  for (int at = 1; at <= 4; ++at) {
    // Clears the counters of the previous round, so `at` counts from the first allocation of this
    // fetch.
    tv::seams::ResetMapi();
    tv::seams::mapi().allocFailAt = at;
    ULONG n = 0;
    tv::UniqueMapiBuffer<SPropValue> v;
    EXPECT_EQ(MAPI_E_NOT_ENOUGH_MEMORY, mm.msg->GetProps(nullptr, 0, &n, v.put())) << at;
    EXPECT_EQ(nullptr, v.get());
    EXPECT_EQ(buffers, tv::seams::MapiLiveBuffers());
  }
}

}  // namespace
}  // namespace tv::test

namespace tv::test {
namespace {

TEST_F(SaveTest, NoCommitFlagLeavesTheCommitToTheCaller) {
  auto root = std::make_shared<MemNode>();
  root->storage = true;
  auto stats = std::make_shared<MemStats>();
  {
    tv::ComPtr<IStorage> w = tv::Adopt<IStorage>(NewMemStorage(root, stats));
    ASSERT_EQ(S_OK, WriteMessage(w.get(), Sample()));
  }
  // The stats object is shared with the storage used for writing, so commits counted there are
  // dropped first.
  stats->commits = 0;
  tv::ComPtr<IStorage> stg = tv::Adopt<IStorage>(NewMemStorage(root, stats));
  tv::ComPtr<IMessage> msg;
  ASSERT_EQ(S_OK, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, MAPIGetDefaultMalloc(),
                                 nullptr, stg.get(), nullptr, 0, IMSG_NO_ISTG_COMMIT, msg.put()));
  // Gives the save a change to write; without one, the missing commit would prove nothing.
  ASSERT_EQ(S_OK, msg->SetReadFlag(CLEAR_READ_FLAG));
  ASSERT_EQ(S_OK, msg->SaveChanges(KEEP_OPEN_READWRITE));
  // The save succeeded and left the commit out; whoever opened the message with this flag has to
  // commit the storage.
  EXPECT_EQ(0, stats->commits);
  tv::UniqueMapiBuffer<SPropValue> f;
  ASSERT_EQ(S_OK, HrGetOneProp(msg.get(), PR_MESSAGE_FLAGS, f.put()));
  EXPECT_EQ(0, f->Value.l);  // the read flag (1) cleared
  // With no flag the call sets the read bit again: the value goes from 1 to 0 above and back to 1
  // here, this time without a save.
  ASSERT_EQ(S_OK, msg->SetReadFlag(0));
  ASSERT_EQ(S_OK, HrGetOneProp(msg.get(), PR_MESSAGE_FLAGS, f.put()));
  EXPECT_EQ(1, f->Value.l);
}

TEST_F(SaveTest, SaveWithoutChangesWritesNothing) {
  MemMessage mm(Sample());
  const auto before = MemAllStreams(*mm.root);
  ASSERT_EQ(S_OK, mm.msg->SaveChanges(KEEP_OPEN_READWRITE));
  EXPECT_EQ(before, MemAllStreams(*mm.root));
  // An unknown flag is refused even when there is nothing to save.
  EXPECT_EQ(MAPI_E_UNKNOWN_FLAGS, mm.msg->SaveChanges(0x100));
}

}  // namespace
}  // namespace tv::test
