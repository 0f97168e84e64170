// Reading values (GetValues), writing them into the store (SetValues) and saving them (Save).
#include <cmath>

#include "fixture.h"

namespace navtest {
namespace {

using tv::test::MessageSpec;

// Every test gets its own sample message, written to m_path and opened in m_nav before its body
// runs. Reads and writes go through Get and Set. A test that wants to see the file rather than the
// pending values has to let go of m_nav and open m_path afresh.
class Values : public NavigatorTest {
 protected:
  // The order matters: the base class sets up first, then the message is written, and m_nav is
  // created after that because its declaration put creation off. If the ASSERT fails, googletest
  // skips the test body, so the tests can count on an open message.
  void SetUp() override {
    NavigatorTest::SetUp();
    m_path = Write("m.msg", SampleMessage());
    m_nav.Create();
    ASSERT_EQ(S_OK, m_nav.Open(m_path));
  }
  void TearDown() override {
    // The navigator goes before the base class tears down, the reverse of SetUp. Several tests
    // have released it already by then, so a second Release has to be harmless.
    m_nav.Release();
    NavigatorTest::TearDown();
  }
  HRESULT Get(Records& r, LONG stopAtFirst = 0) { return m_nav->GetValues(0, stopAtFirst, 0, r.count(), r.data()); }
  HRESULT Set(Records& r, LONG stopAtFirst = 0) {
    return m_nav->SetValues(0, stopAtFirst, 0, r.count(), r.data(), 0);
  }
  // The text read back from a navigator for one name.
  static std::u16string ReadText(CMsgFile* nav, const char* name) {
    Records r;
    r.Add(name);
    // EXPECT rather than ASSERT, because googletest's fatal assertions return without a value and
    // so do not compile in a function that returns text.
    EXPECT_EQ(S_OK, nav->GetValues(0, 0, 0, r.count(), r.data()));
    // The marker keeps a property that was not delivered apart from one that was delivered as
    // empty text.
    return r[0].handled == 1 ? r.Text(0) : u"<not found>";
  }
  // Reopens the file in a fresh navigator (after this one goes) and reads one name.
  std::u16string ReadTextAfterReopen(const char* name) {
    // Releasing first means the answer comes from the file and not from values still pending in
    // m_nav. The member is empty afterwards, so the tests call this as their last step.
    m_nav.Release();
    Navigator fresh;
    EXPECT_EQ(S_OK, fresh.Open(m_path));
    return ReadText(fresh.get(), name);
  }

  Navigator m_nav{Navigator::Later{}};
  std::string m_path;
};

// ---- GetValues ------------------------------------------------------------------------------------

TEST_F(Values, NullRecordsIsAPointerFailureEvenForNoRecords) {
  // The pointer is checked before the count: no records with a null pointer is still E_POINTER,
  // while the next test gets S_OK for a count of 0 with a valid pointer.
  EXPECT_EQ(E_POINTER, m_nav->GetValues(0, 0, 0, 0, nullptr));
  EXPECT_EQ(E_POINTER, m_nav->GetValues(0, 0, 0, 3, nullptr));
  EXPECT_EQ(E_POINTER, m_nav->SetValues(0, 0, 0, 0, nullptr, 0));
  EXPECT_EQ(E_POINTER, m_nav->SetValues(0, 1, 0, 2, nullptr, 0));
}

TEST_F(Values, NoRecordsOrANegativeCountTouchNothing) {
  Records r;
  // A name the message does have, so an untouched record shows that the count stopped the work and
  // not a failed lookup.
  r.Add("SUBJECT");
  for (LONG count : {0, -1, -100}) {
    EXPECT_EQ(S_OK, m_nav->GetValues(0, 0, 0, count, r.data()));
    EXPECT_EQ(S_OK, m_nav->SetValues(0, 0, 0, count, r.data(), 0));
    EXPECT_TRUE(r.Untouched(0));
  }
  EXPECT_FALSE(m_nav->IsDirty());
}

TEST_F(Values, RecordAddressing) {
  Records r;
  const std::size_t lower = r.Add("subject", "msg");
  const std::size_t mixed = r.Add("Subject", "mSg");
  // 3604511 is 0x0037001F: property id 0x0037 in the high word and type 0x001F (Unicode text) in
  // the low word, hence the same subject as the two names above.
  const std::size_t decimal = r.Add("3604511");
  // The number -2 addresses the attachment list, which reads as the file names joined by CR LF. It
  // is the one negative number here that finds something; -1 below does not.
  const std::size_t pseudo = r.Add("-2");
  const std::size_t trailingBlank = r.Add("SUBJECT", "MSG ");
  const std::size_t emptyBlock = r.Add("SUBJECT", "");
  const std::size_t nullBlock = r.Add("SUBJECT", nullptr);
  const std::size_t zero = r.Add("0");
  const std::size_t minusOne = r.Add("-1");
  const std::size_t letters = r.Add("abc");
  // The subject's tag again, but in hexadecimal notation, which is not accepted as a number.
  const std::size_t hex = r.Add("0x0037001F");
  const std::size_t empty = r.Add("");
  const std::size_t nullName = r.Add(nullptr);
  const std::size_t leadingBlankName = r.Add(" SUBJECT");
  ASSERT_EQ(S_OK, Get(r));
  // Names and block names match whatever their case, and the decimal tag leads to the same
  // property.
  for (std::size_t i : {lower, mixed, decimal}) {
    EXPECT_EQ(1, r[i].handled) << i;
    EXPECT_EQ(u"Quarterly figures", r.Text(i)) << i;
  }
  EXPECT_EQ(1, r[pseudo].handled);
  EXPECT_EQ(u"a.txt\r\nb.pdf", r.Text(pseudo));
  for (std::size_t i : {trailingBlank, emptyBlock, nullBlock, zero, minusOne, letters, hex, empty, nullName})
    EXPECT_TRUE(r.Untouched(i)) << i;
  // " SUBJECT" is no name (no trimming), and without digits it is no number either.
  EXPECT_TRUE(r.Untouched(leadingBlankName));
  EXPECT_TRUE(r.ReservedIntact());
}

TEST_F(Values, FoundPropertiesAreConvertedAndMissingOnesKeepTheHostValue) {
  Records r;
  const std::size_t subject = r.Add("SUBJECT");
  const std::size_t cc = r.Add("DISPLAY_CC");  // the message has none
  const std::size_t created = r.Add("CREATION_TIME");
  const std::size_t delivered = r.Add("MESSAGE_DELIVERY_TIME");  // none either
  const std::size_t flags = r.Add("235339779");  // PR_MESSAGE_FLAGS by number
  const std::size_t attachments = r.Add("attachments");
  ASSERT_EQ(S_OK, Get(r));
  EXPECT_EQ(1, r[subject].handled);
  EXPECT_EQ(VT_BSTR, r[subject].value.vt);
  EXPECT_EQ(0, r[cc].handled);
  EXPECT_EQ(VT_I4, r[cc].value.vt);
  // A property that is well addressed but missing gets handled 0 and keeps its value. That differs
  // from a record whose address means nothing, which is not even marked.
  EXPECT_EQ(kUntouchedI4, r[cc].value.lVal);
  EXPECT_EQ(1, r[created].handled);
  // ASSERT, because the date member of the union means something only under VT_DATE. The tolerance
  // of 1e-8 days is just under a millisecond, so the stored time's fraction of about 0.65 seconds
  // must not show in the value read.
  ASSERT_EQ(VT_DATE, r[created].value.vt);
  // 1 January 2020 12:00 UTC is 13:00 in the test zone (UTC+1).
  EXPECT_NEAR(LocalDate(2020, 1, 1, 13, 0, 0), r[created].value.date, 1e-8);
  EXPECT_EQ(0, r[delivered].handled);
  EXPECT_EQ(1, r[flags].handled);
  EXPECT_EQ(VT_I4, r[flags].value.vt);
  EXPECT_EQ(1, r[flags].value.lVal);
  EXPECT_EQ(u"a.txt\r\nb.pdf", r.Text(attachments));
}

// A missing property does not count as the first: record 0 is answered with 0, record 1 is
// delivered and ends the call, and record 2 is not looked at.
TEST_F(Values, StopAtFirstEndsAfterTheFirstDeliveredProperty) {
  Records r;
  r.Add("DISPLAY_CC");
  r.Add("SUBJECT");
  r.Add("SENDER_NAME");
  ASSERT_EQ(S_OK, Get(r, 1));
  EXPECT_EQ(0, r[0].handled);
  EXPECT_EQ(1, r[1].handled);
  EXPECT_EQ(u"Quarterly figures", r.Text(1));
  EXPECT_TRUE(r.Untouched(2));
}

TEST_F(Values, PropertyWithoutHostEquivalentEndsTheRequestWithOutOfMemory) {
  Records r;
  r.Add("SUBJECT");
  // 269025538 is 0x10090102, id 0x1009 with the binary type 0x0102.
  const std::size_t rtf = r.Add("269025538");  // PR_RTF_COMPRESSED, a byte array
  r.Add("SENDER_NAME");
  EXPECT_EQ(E_OUTOFMEMORY, Get(r));
  EXPECT_EQ(1, r[0].handled);
  // The record that ends the request is still marked as handled, with an empty value, so a caller
  // has to look at the return code or at vt as well as at the mark. Results delivered before it
  // stay.
  EXPECT_EQ(1, r[rtf].handled);
  EXPECT_EQ(VT_EMPTY, r[rtf].value.vt);
  EXPECT_TRUE(r.Untouched(2));
}

TEST_F(Values, TextsThatCannotBeAllocatedEndTheRequestWithOutOfMemory) {
  Records r;
  r.Add("SUBJECT");
  r.Add("SENDER_NAME");
  // Armed after the records are filled, so that the failure strikes inside GetValues and not while
  // the test prepares its input.
  tv::seams::oleaut().allocationFailure.FailEvery();
  EXPECT_EQ(E_OUTOFMEMORY, Get(r));
  tv::seams::oleaut().allocationFailure.Disarm();
  EXPECT_EQ(1, r[0].handled);
  EXPECT_EQ(VT_EMPTY, r[0].value.vt);
  EXPECT_TRUE(r.Untouched(1));
}

// ---- SetValues ------------------------------------------------------------------------------------

TEST_F(Values, AcceptedValuesAreReadBackBeforeAnySaveAndNothingReachesTheFile) {
  const std::string before = ReadFileBytes(m_path);
  Records w;
  w.AddText("SUBJECT", u"New subject \u00e9");
  w.AddDate("CREATION_TIME", LocalDate(2021, 6, 1, 10, 0, 0));
  ASSERT_EQ(S_OK, Set(w));
  EXPECT_EQ(1, w[0].handled);
  EXPECT_EQ(1, w[1].handled);
  EXPECT_TRUE(m_nav->IsDirty());
  // The record's own value is never changed.
  EXPECT_EQ(u"New subject \u00e9", w.Text(0));
  EXPECT_TRUE(w.ReservedIntact());

  Records r;
  r.Add("SUBJECT");
  r.Add("CREATION_TIME");
  ASSERT_EQ(S_OK, Get(r));
  EXPECT_EQ(u"New subject \u00e9", r.Text(0));
  EXPECT_NEAR(LocalDate(2021, 6, 1, 10, 0, 0), r[1].value.date, 1e-8);

  // Accepted values wait in the navigator's store, which is where the read above found them. No
  // property is written to the message until Save.
  EXPECT_EQ(0, tv::seams::mapi().setPropsCalls);
  EXPECT_EQ(before, ReadFileBytes(m_path));
}

TEST_F(Values, DirtyNavigatorGoingAwayWritesNothing) {
  const std::string before = ReadFileBytes(m_path);
  Records w;
  w.AddText("SUBJECT", u"never saved");
  ASSERT_EQ(S_OK, Set(w));
  // Releasing a dirty navigator drops its pending values without an implicit save.
  m_nav.Release();
  EXPECT_EQ(0, tv::seams::mapi().setPropsCalls);
  EXPECT_EQ(0, tv::seams::mapi().saveChangesCalls);
  EXPECT_EQ(before, ReadFileBytes(m_path));
  Navigator fresh;
  ASSERT_EQ(S_OK, fresh.Open(m_path));
  EXPECT_EQ(u"Quarterly figures", ReadText(fresh.get(), "SUBJECT"));
}

TEST_F(Values, RefusedRecords) {
  Records w;
  const std::size_t attachments = w.AddText("ATTACHMENTS", u"x.txt");
  const std::size_t pseudoByNumber = w.AddText("-2", u"x.txt");
  const std::size_t absent = w.AddText("DISPLAY_CC", u"Dave");  // not in the message
  const std::size_t wrongKind = w.AddI4("SUBJECT", 5);            // a number for a text
  const std::size_t unconvertible = w.Add("SENDER_NAME");
  w[unconvertible].value.vt = VT_NULL;
  const std::size_t otherBlock = w.AddText("SUBJECT", u"x", "MSGX");
  const std::size_t accepted = w.AddText("SENDER_NAME", u"Eve");
  ASSERT_EQ(S_OK, Set(w));
  // Refusals show in two ways. A record whose name or block is not taken for writing keeps the
  // mark the test put there, while one that leads to a property number but cannot be applied gets
  // 0. The attachment list shows both: untouched by name, 0 by number.
  EXPECT_EQ(kHandledUntouched, w[attachments].handled);
  EXPECT_EQ(0, w[pseudoByNumber].handled);
  EXPECT_EQ(0, w[absent].handled);
  EXPECT_EQ(0, w[wrongKind].handled);
  EXPECT_EQ(0, w[unconvertible].handled);
  EXPECT_EQ(kHandledUntouched, w[otherBlock].handled);
  EXPECT_EQ(1, w[accepted].handled);
  EXPECT_TRUE(w.ReservedIntact());
  // The store is asked directly, past the conversion to host values. For the missing recipient
  // line it must also show that a refused write did not create an entry.
  EXPECT_EQ(u"a.txt\r\nb.pdf", StoreText(*m_nav.get(), TAG_ATTACHMENTS));
  EXPECT_EQ(u"<absent>", StoreText(*m_nav.get(), PR_DISPLAY_CC_W));
  EXPECT_EQ(u"Quarterly figures", StoreText(*m_nav.get(), PR_SUBJECT_W));

  ASSERT_EQ(S_OK, m_nav->Save());
  // One call for seven records: the sender name is the sole change, so a refused record that had
  // slipped in would raise this count.
  EXPECT_EQ(1, tv::seams::mapi().setPropsCalls);
  EXPECT_EQ(u"<not found>", ReadTextAfterReopen("DISPLAY_CC"));
}

TEST_F(Values, RefusalsAloneLeaveTheNavigatorClean) {
  Records w;
  w.AddText("DISPLAY_CC", u"Dave");
  w.AddI4("SUBJECT", 5);
  ASSERT_EQ(S_OK, Set(w));
  // Marking records as refused does not make the navigator dirty, so the Save below succeeds
  // without calling the message at all.
  EXPECT_FALSE(m_nav->IsDirty());
  EXPECT_EQ(S_OK, m_nav->Save());
  EXPECT_EQ(0, tv::seams::mapi().setPropsCalls);
  EXPECT_EQ(0, tv::seams::mapi().saveChangesCalls);
}

TEST_F(Values, StopAtFirstEndsAfterTheFirstAcceptedValue) {
  Records w;
  w.AddText("DISPLAY_CC", u"refused");
  w.AddText("SUBJECT", u"accepted");
  w.AddText("SENDER_NAME", u"acceptable");
  ASSERT_EQ(S_OK, Set(w, 1));
  EXPECT_EQ(0, w[0].handled);
  EXPECT_EQ(1, w[1].handled);
  // The last record would have been accepted, as its name suggests, but the call ended before it:
  // both its mark and the stored sender are as they were.
  EXPECT_EQ(kHandledUntouched, w[2].handled);
  EXPECT_EQ(u"Ann Sender", StoreText(*m_nav.get(), PR_SENDER_NAME_W));
}

TEST_F(Values, ValueThatCannotBeCopiedForWantOfMemoryEndsTheCallWithOutOfMemory) {
  Records w;
  w.AddText("SUBJECT", u"first");
  w.AddText("SENDER_NAME", u"second");
  tv::seams::oleaut().allocationFailure.FailEvery();  // the copy of the first record's text fails
  EXPECT_EQ(E_OUTOFMEMORY, Set(w));
  tv::seams::ResetOleAut();
  // Unlike in GetValues, the record that runs out of memory is not marked here. Nothing was
  // accepted either, so the navigator stays clean.
  EXPECT_EQ(kHandledUntouched, w[0].handled);
  EXPECT_EQ(kHandledUntouched, w[1].handled);
  EXPECT_FALSE(m_nav->IsDirty());
}

// ---- Save -----------------------------------------------------------------------------------------

TEST_F(Values, SaveWithoutAcceptedValuesDoesNotTouchTheMessage) {
  const std::string before = ReadFileBytes(m_path);
  EXPECT_EQ(S_OK, m_nav->Save());
  EXPECT_EQ(0, tv::seams::mapi().setPropsCalls);
  EXPECT_EQ(0, tv::seams::mapi().saveChangesCalls);
  EXPECT_EQ(before, ReadFileBytes(m_path));
}

TEST_F(Values, SaveWritesEachChangeOnceAndCommitsKeepingTheMessageOpen) {
  std::vector<ULONG> written;
  std::vector<ULONG> saveFlags;
  // Each call carries a single property, which lets the test note the order of the writes. The
  // hook only watches: after its S_OK the value must still arrive in the message, since the
  // reopened file is checked at the end.
  tv::seams::mapi().SetProps = [&](tv::seams::MapiObject, ULONG count, LPSPropValue values) {
    EXPECT_EQ(1u, count);
    EXPECT_EQ(0u, values[0].dwAlignPad);
    written.push_back(values[0].ulPropTag);
    return S_OK;
  };
  tv::seams::mapi().SaveChanges = [&](tv::seams::MapiObject, ULONG flags) {
    saveFlags.push_back(flags);
    return S_OK;
  };
  Records w;
  w.AddText("SUBJECT", u"first subject");
  w.AddText("SUBJECT", u"second subject");  // the later value wins
  ASSERT_EQ(S_OK, Set(w));
  ASSERT_EQ(S_OK, m_nav->Save());
  // Two records for one tag end in one store entry, so there is one write and not two. The braces
  // make a vector of one element holding the tag, not a vector of that length.
  EXPECT_EQ(std::vector<ULONG>{PR_SUBJECT_W}, written);
  EXPECT_EQ(std::vector<ULONG>{KEEP_OPEN_READWRITE}, saveFlags);
  EXPECT_FALSE(m_nav->IsDirty());

  // Still open for reads and writes: the body (read from the message) and a further save work.
  Records r;
  r.Add("BODY");
  ASSERT_EQ(S_OK, Get(r));
  EXPECT_EQ(1, r[0].handled);

  // A later change: every change since the open is written again, in store order.
  Records w2;
  w2.AddText("SENDER_NAME", u"New Sender");
  ASSERT_EQ(S_OK, Set(w2));
  // Only the tags are cleared. The flags of both saves add up, which is why two are expected
  // below.
  written.clear();
  ASSERT_EQ(S_OK, m_nav->Save());
  // Entries stay marked as changed after a successful save, although IsDirty is false by then. The
  // second Save therefore writes the subject again along with the sender, and the expected order
  // is taken from the store, not from the order of the Set calls.
  std::vector<ULONG> storeOrder;
  for (const Tag& entry : m_nav->Store())
    if (entry.m_changed) storeOrder.push_back(entry.m_value.ulPropTag);
  EXPECT_EQ(storeOrder, written);
  EXPECT_EQ(2u, written.size());
  EXPECT_EQ(2u, saveFlags.size());

  EXPECT_EQ(u"second subject", ReadTextAfterReopen("SUBJECT"));
}

TEST_F(Values, SavedValuesAreInTheFileAndTheBodyChangesOnlyWithTheSave) {
  Records w;
  w.AddText("BODY", u"A new body");
  w.AddText("DISPLAY_TO", u"Zed");
  w.AddDate("LAST_MODIFICATION_TIME", LocalDate(2022, 2, 3, 4, 5, 6));
  ASSERT_EQ(S_OK, Set(w));
  // The body is the exception to reading back pending values: until Save it still comes from the
  // message, so the old text is right here.
  EXPECT_EQ(u"Hello Bob,\r\nsee attached.", ReadText(m_nav.get(), "BODY"));
  ASSERT_EQ(S_OK, m_nav->Save());
  EXPECT_EQ(u"A new body", ReadText(m_nav.get(), "BODY"));
  EXPECT_EQ(u"Zed", ReadText(m_nav.get(), "DISPLAY_TO"));

  m_nav.Release();
  Navigator fresh;
  ASSERT_EQ(S_OK, fresh.Open(m_path));
  EXPECT_EQ(u"A new body", ReadText(fresh.get(), "BODY"));
  EXPECT_EQ(u"Zed", ReadText(fresh.get(), "DISPLAY_TO"));
  Records r;
  r.Add("LAST_MODIFICATION_TIME");
  ASSERT_EQ(S_OK, fresh->GetValues(0, 0, 0, r.count(), r.data()));
  EXPECT_NEAR(LocalDate(2022, 2, 3, 4, 5, 6), r[0].value.date, 1e-8);
}

TEST_F(Values, FailedPropertyWriteKeepsEverythingPendingAndTheNextSaveStartsFromTheFirst) {
  std::vector<ULONG> written;
  tv::seams::mapi().SetProps = [&](tv::seams::MapiObject, ULONG, LPSPropValue values) {
    written.push_back(values[0].ulPropTag);
    return S_OK;
  };
  Records w;
  w.AddText("SUBJECT", u"one");
  w.AddText("SENDER_NAME", u"two");
  w.AddText("DISPLAY_TO", u"three");
  ASSERT_EQ(S_OK, Set(w));
  // The second of three property writes fails, so one has already gone through when Save gives up.
  // Save must return this very code and must not commit the part that was written.
  tv::seams::mapi().setPropsFailAt = 2;
  tv::seams::mapi().setPropsFailCode = MAPI_E_NOT_ENOUGH_DISK;
  EXPECT_EQ(MAPI_E_NOT_ENOUGH_DISK, m_nav->Save());
  EXPECT_TRUE(m_nav->IsDirty());
  EXPECT_EQ(0, tv::seams::mapi().saveChangesCalls);
  for (const Tag& entry : m_nav->Store()) {
    // Comparing ids leaves the type half of the tag out, so an entry is found whichever text type
    // it is stored with.
    const ULONG id = PROP_ID(entry.m_value.ulPropTag);
    if (id == PROP_ID(PR_SUBJECT_W) || id == PROP_ID(PR_SENDER_NAME_W) || id == PROP_ID(PR_DISPLAY_TO_W)) {
      EXPECT_TRUE(entry.m_changed);
    }
  }
  const std::vector<ULONG> firstTry = written;
  // Guards the use of firstTry[0] below. The exact count is left open, since it depends on whether
  // the failing call reaches the hook.
  ASSERT_GE(firstTry.size(), 1u);

  tv::seams::mapi().setPropsFailAt = 0;
  written.clear();
  ASSERT_EQ(S_OK, m_nav->Save());
  // All three are written again, including the one that succeeded in the first try.
  ASSERT_EQ(3u, written.size());
  EXPECT_EQ(firstTry[0], written[0]);  // begins again with the first
  EXPECT_EQ(1, tv::seams::mapi().saveChangesCalls);
  EXPECT_FALSE(m_nav->IsDirty());
  EXPECT_EQ(u"two", ReadTextAfterReopen("SENDER_NAME"));
}

TEST_F(Values, FailedCommitIsPassedOnAndKeepsTheNavigatorDirty) {
  Records w;
  w.AddText("SUBJECT", u"one");
  ASSERT_EQ(S_OK, Set(w));
  // The property writes succeed and just the commit fails. The change must stay pending, so that a
  // later Save can finish the job without another SetValues.
  tv::seams::mapi().SaveChanges = [](tv::seams::MapiObject, ULONG) { return STG_E_MEDIUMFULL; };
  EXPECT_EQ(STG_E_MEDIUMFULL, m_nav->Save());
  EXPECT_TRUE(m_nav->IsDirty());
  tv::seams::mapi().SaveChanges = nullptr;
  ASSERT_EQ(S_OK, m_nav->Save());
  EXPECT_FALSE(m_nav->IsDirty());
  EXPECT_EQ(u"one", ReadTextAfterReopen("SUBJECT"));
}

// A date read by the host has lost the fraction of a second. Writing it back must not cut the
// stored time, so the times are compared as raw FILETIME values and not as dates.
TEST_F(Values, TimeReadAndWrittenBackUnchangedIsStoredUnchanged) {
  Records r;
  r.Add("CREATION_TIME");
  r.Add("LAST_MODIFICATION_TIME");
  r.Add("CLIENT_SUBMIT_TIME");
  ASSERT_EQ(S_OK, Get(r));
  std::vector<FILETIME> before;
  // Taken from the store before anything is written. This order of tags must match the names
  // written below and the second loop, because the values are paired by index.
  for (ULONG tag : {PR_CREATION_TIME, PR_LAST_MODIFICATION_TIME, PR_CLIENT_SUBMIT_TIME}) {
    _SPropValue_t v;
    ASSERT_TRUE(m_nav->Store().GetProp(tag, v));
    before.push_back(v.Value.ft);
  }
  Records w;
  for (std::size_t i = 0; i < 3; ++i) w.AddDate(i == 0 ? "CREATION_TIME" : i == 1 ? "LAST_MODIFICATION_TIME" : "CLIENT_SUBMIT_TIME",
                                               r[i].value.date);
  ASSERT_EQ(S_OK, Set(w));
  ASSERT_EQ(S_OK, m_nav->Save());
  m_nav.Release();
  Navigator fresh;
  ASSERT_EQ(S_OK, fresh.Open(m_path));
  std::size_t i = 0;
  for (ULONG tag : {PR_CREATION_TIME, PR_LAST_MODIFICATION_TIME, PR_CLIENT_SUBMIT_TIME}) {
    _SPropValue_t v;
    ASSERT_TRUE(fresh->Store().GetProp(tag, v));
    EXPECT_EQ(before[i].dwLowDateTime, v.Value.ft.dwLowDateTime) << i;
    EXPECT_EQ(before[i].dwHighDateTime, v.Value.ft.dwHighDateTime) << i;
    ++i;
  }
}

}  // namespace
}  // namespace navtest

namespace navtest {
namespace {

TEST_F(Values, ChangedTimeIsStoredAsWrittenInWholeSeconds) {
  // The stored creation time is 12:00:00.6543210 UTC; one second later is a change.
  Records w;
  // 13:00:01 in the test zone is 12:00:01 UTC. As it differs from the stored time by a whole
  // second, the old fraction is not carried over.
  w.AddDate("CREATION_TIME", LocalDate(2020, 1, 1, 13, 0, 1));
  ASSERT_EQ(S_OK, Set(w));
  ASSERT_EQ(1, w[0].handled);
  _SPropValue_t v;
  ASSERT_TRUE(m_nav->Store().GetProp(PR_CREATION_TIME, v));
  // FILETIME keeps a 64-bit count of 100-nanosecond steps in two halves. The high half is widened
  // before the shift, as shifting a 32-bit value by 32 is undefined.
  const ULONGLONG stored = (static_cast<ULONGLONG>(v.Value.ft.dwHighDateTime) << 32) | v.Value.ft.dwLowDateTime;
  EXPECT_EQ(UtcFileTime(2020, 1, 1, 12, 0, 1), stored);
  EXPECT_TRUE(m_nav->IsDirty());
}

TEST_F(Values, TimeWrittenBackAsReadKeepsItsFractionOfASecond) {
  Records w;
  w.AddDate("CREATION_TIME", LocalDate(2020, 1, 1, 13, 0, 0));  // what a read gives
  ASSERT_EQ(S_OK, Set(w));
  ASSERT_EQ(1, w[0].handled);
  EXPECT_TRUE(m_nav->IsDirty());  // still a write: it is saved like any other
  _SPropValue_t v;
  ASSERT_TRUE(m_nav->Store().GetProp(PR_CREATION_TIME, v));
  const ULONGLONG stored = (static_cast<ULONGLONG>(v.Value.ft.dwHighDateTime) << 32) | v.Value.ft.dwLowDateTime;
  // 6543210 steps of 100 nanoseconds are 0.6543210 seconds: the date stands for 12:00:00 exactly,
  // yet the stored fraction survives.
  EXPECT_EQ(UtcFileTime(2020, 1, 1, 12, 0, 0) + 6543210, stored);
}

}  // namespace
}  // namespace navtest

namespace navtest {
namespace {

TEST_F(Values, DecimalTagWritesLikeTheNameAndTheLaterOfTwoCallsIsSaved) {
  std::vector<std::u16string> written;
  tv::seams::mapi().SetProps = [&](tv::seams::MapiObject, ULONG, LPSPropValue values) {
    // The type is checked before lpszW is read, since the union holds a text pointer only for text
    // tags. The text is copied, so the list does not depend on the caller's buffer after the call.
    if (PROP_TYPE(values[0].ulPropTag) == PT_UNICODE) written.emplace_back(values[0].Value.lpszW);
    return S_OK;
  };
  Records first;
  first.AddText("3604511", u"by number");  // 0x0037001F, the subject
  ASSERT_EQ(S_OK, Set(first));
  EXPECT_EQ(1, first[0].handled);
  EXPECT_EQ(u"by number", StoreText(*m_nav.get(), PR_SUBJECT_W));
  Records second;
  second.AddText("SUBJECT", u"by name");
  ASSERT_EQ(S_OK, Set(second));
  ASSERT_EQ(S_OK, m_nav->Save());
  // The number and the name lead to the same store entry, so the second call replaces the first
  // one's text and a single write remains.
  EXPECT_EQ(std::vector<std::u16string>{u"by name"}, written);
  EXPECT_EQ(u"by name", ReadTextAfterReopen("SUBJECT"));
}

}  // namespace
}  // namespace navtest
