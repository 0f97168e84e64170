// Attachment and recipient tables, attachments and embedded messages.
#include "helpers.h"

namespace tv::test {
namespace {

using TableTest = MapiTest;

// Builds the message most tests here share. Attachments are added as 0, 3, 2, 10, 11, out of order
// and with gaps, so an attachment number can't be mistaken for a row index or for the order of
// adding. Names are stored as Unicode, as 8-bit text, as an error value or not at all. The tests
// repeat these counts, numbers and names as literals, so a change here must be carried into them.
MessageSpec WithAttachments() {
  MessageSpec m;
  m.props.Unicode(PR_SUBJECT_W, u"outer");
  m.AddAttachment(0).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"a.txt").Long(PR_ATTACH_METHOD, 1);
  m.AddAttachment(3).props.Long(PR_ATTACH_METHOD, 1);  // no long name, after a gap
  m.AddAttachment(2).props.Error(PROP_TAG(PT_ERROR, 0x3707), MAPI_E_NOT_FOUND);
  // The one attachment that stores PR_ATTACH_NUM itself; for the others the layer has to supply
  // the number.
  m.AddAttachment(10).props.String8(PR_ATTACH_LONG_FILENAME, "b.pdf").Long(PR_ATTACH_NUM, 10);
  // The inner message gets two properties and one attachment of its own, so its counts differ from
  // the outer message's and a mix-up of the two shows.
  MessageSpec& inner = m.EmbedMessage(11);
  inner.props.Unicode(PR_SUBJECT_W, u"inner subject").Long(PR_MESSAGE_CODEPAGE, 1251);
  inner.AddAttachment(0).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"deep.bin");
  // One recipient name is Unicode and the other 8-bit, so a table of either text width must
  // convert one of them.
  m.AddRecipient(0).props.Unicode(PR_DISPLAY_NAME_W, u"Ann").Long(PR_RECIPIENT_TYPE, 1);
  m.AddRecipient(1).props.String8(PR_DISPLAY_NAME, "Bob").Long(PR_RECIPIENT_TYPE, 2);
  return m;
}

TEST_F(TableTest, RowsComeInAttachmentNumberOrderWithTheNumberFirst) {
  MemMessage mm(WithAttachments());
  tv::ComPtr<IMAPITable> t;
  ASSERT_EQ(S_OK, mm.msg->GetAttachmentTable(0, t.put()));
  ULONG count = 0;
  EXPECT_EQ(S_OK, t->GetRowCount(0, &count));
  EXPECT_EQ(5u, count);
  tv::UniqueRowSet rows;
  ASSERT_EQ(S_OK, HrQueryAllRows(t.get(), nullptr, nullptr, nullptr, 0, rows.put()));
  ASSERT_EQ(5u, rows.get()->cRows);
  // The numbers sorted, not the order of adding (0, 3, 2, 10, 11).
  const ULONG numbers[] = {0, 2, 3, 10, 11};
  // The null entries are rows without a usable name: number 2 stores an error value, number 3 and
  // the embedded message 11 store nothing. Both kinds must look the same in the table.
  const char* longNames[] = {"a.txt", nullptr, nullptr, "b.pdf", nullptr};
  for (ULONG i = 0; i < 5; ++i) {
    const SRow& r = rows.get()->aRow[i];
    ASSERT_GE(r.cValues, 7u);
    EXPECT_EQ(PR_ATTACH_NUM, r.lpProps[0].ulPropTag);
    EXPECT_EQ(numbers[i], r.lpProps[0].Value.ul);
    // The row's keys are its attachment number, four bytes little-endian.
    for (ULONG keyTag : {PR_INSTANCE_KEY, PR_RECORD_KEY}) {
      const SPropValue* key = PpropFindProp(r.lpProps, r.cValues, keyTag);
      ASSERT_NE(nullptr, key) << std::hex << keyTag;
      ASSERT_EQ(4u, key->Value.bin.cb);
      // BYTE() keeps the low byte alone, which is enough while the numbers stay below 256: 11
      // becomes 0B 00 00 00.
      EXPECT_EQ((std::vector<BYTE>{BYTE(numbers[i]), 0, 0, 0}), std::vector<BYTE>(key->Value.bin.lpb, key->Value.bin.lpb + 4));
    }
    // PT_UNSPECIFIED makes PpropFindProp match on the property id alone, so the column is found
    // whether it came as text or as PT_ERROR.
    const SPropValue* ln = PpropFindProp(r.lpProps, r.cValues, PROP_TAG(PT_UNSPECIFIED, 0x3707));
    ASSERT_NE(nullptr, ln);
    if (longNames[i]) {
      // The table was opened without MAPI_UNICODE, so "a.txt", stored as Unicode, must arrive as
      // 8-bit text under the 8-bit tag.
      EXPECT_EQ(PR_ATTACH_LONG_FILENAME, ln->ulPropTag);
      EXPECT_STREQ(longNames[i], ln->Value.lpszA);
    } else {
      // A missing value still takes up its column, with the type replaced by PT_ERROR, so column
      // positions are the same in each row.
      EXPECT_EQ(PT_ERROR, PROP_TYPE(ln->ulPropTag));
    }
  }
  // With MAPI_UNICODE the default text columns are Unicode.
  tv::ComPtr<IMAPITable> tw;
  ASSERT_EQ(S_OK, mm.msg->GetAttachmentTable(MAPI_UNICODE, tw.put()));
  tv::UniqueRowSet wrows;
  ASSERT_EQ(S_OK, HrQueryAllRows(tw.get(), nullptr, nullptr, nullptr, 0, wrows.put()));
  // Row 3 is attachment 10, whose name is stored as 8-bit text, so this is the conversion opposite
  // to that of "a.txt" above.
  const SPropValue* ln = PpropFindProp(wrows.get()->aRow[3].lpProps, wrows.get()->aRow[3].cValues, PR_ATTACH_LONG_FILENAME_W);
  ASSERT_NE(nullptr, ln);
  EXPECT_EQ("b.pdf", Utf8(ln->Value.lpszW));
}

TEST_F(TableTest, CursorColumnsAndLimits) {
  MemMessage mm(WithAttachments());
  tv::ComPtr<IMAPITable> t;
  ASSERT_EQ(S_OK, mm.msg->GetAttachmentTable(0, t.put()));
  // From here on lpProps[0] is the method and lpProps[1] the number; the checks below index by
  // these positions.
  SizedSPropTagArray(2, cols) = {2, {PR_ATTACH_METHOD, PR_ATTACH_NUM}};
  ASSERT_EQ(S_OK, t->SetColumns(reinterpret_cast<LPSPropTagArray>(&cols), 0));
  tv::UniqueRowSet a;
  // Reads the rows of attachments 0 and 2 and leaves the cursor on row 2, where the next steps
  // start.
  ASSERT_EQ(S_OK, t->QueryRows(2, 0, a.put()));
  ASSERT_EQ(2u, a.get()->cRows);
  EXPECT_EQ(2u, a.get()->aRow[0].cValues);
  EXPECT_EQ(1, a.get()->aRow[0].lpProps[0].Value.l);
  EXPECT_EQ(2u, a.get()->aRow[1].lpProps[1].Value.ul);
  tv::UniqueRowSet b;
  // Ten rows are asked for but three are left (3, 10, 11), and a short result is no error.
  // TBL_NOADVANCE keeps the cursor on row 2, which the seek below depends on.
  ASSERT_EQ(S_OK, t->QueryRows(10, TBL_NOADVANCE, b.put()));
  EXPECT_EQ(3u, b.get()->cRows);
  EXPECT_EQ(3u, b.get()->aRow[0].lpProps[1].Value.ul);
  LONG sought = 0;
  // Five rows back from row 2 would pass the start, so the seek stops at row 0 and reports the
  // distance really moved, -2.
  EXPECT_EQ(S_OK, t->SeekRow(BOOKMARK_CURRENT, -5, &sought));
  EXPECT_EQ(-2, sought);
  // One back from the end is the last row, so the query below gets attachment 11 alone although it
  // asks for five.
  EXPECT_EQ(S_OK, t->SeekRow(BOOKMARK_END, -1, &sought));
  tv::UniqueRowSet c;
  ASSERT_EQ(S_OK, t->QueryRows(5, 0, c.put()));
  ASSERT_EQ(1u, c.get()->cRows);
  EXPECT_EQ(11u, c.get()->aRow[0].lpProps[1].Value.ul);
  tv::UniqueRowSet d;
  // The previous read left the cursor at the end. Reading there succeeds with an empty row set, so
  // callers must look at cRows to know when to stop.
  ASSERT_EQ(S_OK, t->QueryRows(5, 0, d.put()));
  EXPECT_EQ(0u, d.get()->cRows);
  tv::UniqueRowSet e;
  // The cursor is at the end, yet all five rows count against the limit of 4. On failure no
  // partial row set is handed out.
  EXPECT_EQ(MAPI_E_TABLE_TOO_BIG, HrQueryAllRows(t.get(), nullptr, nullptr, nullptr, 4, e.put()));
  EXPECT_EQ(nullptr, e.get());
  // The limit is inclusive: five rows fit a limit of five.
  EXPECT_EQ(S_OK, HrQueryAllRows(t.get(), nullptr, nullptr, nullptr, 5, e.put()));
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, t->SetColumns(nullptr, 0));
}

// A column set of many tags (the number repeated among others) gives rows of exactly those
// columns in order; the table's columns are then those, and its default ones stay.
TEST_F(TableTest, ManyColumnsComeInTheOrderSet) {
  MemMessage mm(WithAttachments());
  tv::ComPtr<IMAPITable> t;
  ASSERT_EQ(S_OK, mm.msg->GetAttachmentTable(0, t.put()));
  tv::UniqueMapiBuffer<SPropTagArray> defaults;
  ASSERT_EQ(S_OK, t->QueryColumns(0, defaults.put()));
  const ULONG defaultCount = defaults->cValues;
  // The same table serves each round, so a new column set must replace the one before it, whether
  // that was shorter or not.
  for (ULONG n : {1u, 15u, 16u, 17u, 40u}) {
    SCOPED_TRACE(n);
    // A vector of ULONGs stands in for SPropTagArray, which is a ULONG count followed by ULONG
    // tags; the cast below relies on that layout.
    std::vector<ULONG> words(1 + n);
    words[0] = n;
    // The three tags repeat in turn, so PR_ATTACH_NUM falls on columns 0, 3, 6 and so on. With n =
    // 1 it is the only column.
    for (ULONG c = 0; c < n; ++c) words[1 + c] = c % 3 == 0 ? PR_ATTACH_NUM : c % 3 == 1 ? PR_ATTACH_METHOD : PR_INSTANCE_KEY;
    ASSERT_EQ(S_OK, t->SetColumns(reinterpret_cast<LPSPropTagArray>(words.data()), 0));
    tv::UniqueMapiBuffer<SPropTagArray> set;
    ASSERT_EQ(S_OK, t->QueryColumns(0, set.put()));
    ASSERT_EQ(n, set->cValues);
    for (ULONG c = 0; c < n; ++c) EXPECT_EQ(words[1 + c], set->aulPropTag[c]) << c;
    tv::UniqueMapiBuffer<SPropTagArray> all;
    // TBL_ALL_COLUMNS asks for what the table can offer rather than what is set, so the count must
    // not follow n.
    ASSERT_EQ(S_OK, t->QueryColumns(1 /* TBL_ALL_COLUMNS */, all.put()));
    EXPECT_EQ(defaultCount, all->cValues);
    tv::UniqueRowSet rows;
    ASSERT_EQ(S_OK, HrQueryAllRows(t.get(), nullptr, nullptr, nullptr, 0, rows.put()));
    ASSERT_EQ(5u, rows.get()->cRows);
    const SRow& last = rows.get()->aRow[4];
    ASSERT_EQ(n, last.cValues);
    // The step of 3 matches the cycle used to fill the tags and must change with it. For n = 17 it
    // visits columns 0, 3, 6, 9, 12 and 15.
    for (ULONG c = 0; c < n; c += 3) {
      EXPECT_EQ(PR_ATTACH_NUM, last.lpProps[c].ulPropTag) << c;
      EXPECT_EQ(11u, last.lpProps[c].Value.ul) << c;
    }
  }
}

TEST_F(TableTest, OpenAttachGivesTheAttachmentsProperties) {
  MemMessage mm(WithAttachments());
  tv::ComPtr<IAttach> a;
  // OpenAttach takes the attachment number, not the row: 10 is the fourth row of the table.
  ASSERT_EQ(S_OK, mm.msg->OpenAttach(10, nullptr, 0, a.put()));
  ULONG n = 0;
  tv::UniqueMapiBuffer<SPropValue> v;
  ASSERT_EQ(S_OK, a->GetProps(nullptr, 0, &n, v.put()));
  // The two properties are the name and the number that WithAttachments stores, in that order.
  ASSERT_EQ(2u, n);
  EXPECT_STREQ("b.pdf", v[0].Value.lpszA);
  // The attachment number is known even when the attachment does not store it.
  tv::ComPtr<IAttach> b;
  ASSERT_EQ(S_OK, mm.msg->OpenAttach(3, nullptr, 0, b.put()));
  SizedSPropTagArray(1, tags) = {1, {PR_ATTACH_NUM}};
  tv::UniqueMapiBuffer<SPropValue> w;
  ASSERT_EQ(S_OK, b->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, w.put()));
  EXPECT_EQ(3u, w[0].Value.ul);
  tv::ComPtr<IAttach> none;
  // Number 1 lies in a gap between existing attachments. It must be reported as missing, not
  // resolved to the nearest one or to the second row.
  EXPECT_EQ(MAPI_E_NOT_FOUND, mm.msg->OpenAttach(1, nullptr, 0, none.put()));
  EXPECT_EQ(nullptr, none.get());
  tv::ComPtr<IAttach> same;
  EXPECT_EQ(S_OK, a->QueryInterface(IID_IAttachment, same.put_void()));
  // Asking for the object's own interface gives the same pointer, not a second wrapper.
  EXPECT_EQ(a.get(), same.get());
  tv::ComPtr<IMessage> notAMessage;
  EXPECT_EQ(E_NOINTERFACE, a->QueryInterface(IID_IMessage, notAMessage.put_void()));
  EXPECT_EQ(nullptr, notAMessage.get());
}

TEST_F(TableTest, EmbeddedMessagesOpenAsMessages) {
  MemMessage mm(WithAttachments());
  tv::ComPtr<IAttach> a;
  ASSERT_EQ(S_OK, mm.msg->OpenAttach(11, nullptr, 0, a.put()));
  tv::ComPtr<IUnknown> unk;
  ASSERT_EQ(S_OK, a->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, unk.put()));
  // The cast holds because OpenProperty was asked for IID_IMessage. The pointer is borrowed: unk
  // owns the reference, so inner must not be used once unk is released or filled again, as the
  // last call of this test does.
  IMessage* inner = static_cast<IMessage*>(unk.get());
  ULONG n = 0;
  tv::UniqueMapiBuffer<SPropValue> v;
  ASSERT_EQ(S_OK, inner->GetProps(nullptr, MAPI_UNICODE, &n, v.put()));
  // Subject and code page, the inner message's own properties.
  ASSERT_EQ(2u, n);
  EXPECT_EQ("inner subject", Utf8(v[0].Value.lpszW));
  tv::ComPtr<IMAPITable> t;
  ASSERT_EQ(S_OK, inner->GetAttachmentTable(MAPI_UNICODE, t.put()));
  tv::UniqueRowSet rows;
  ASSERT_EQ(S_OK, HrQueryAllRows(t.get(), nullptr, nullptr, nullptr, 0, rows.put()));
  // The outer message has five attachments, so a single row shows that the table belongs to the
  // inner one.
  ASSERT_EQ(1u, rows.get()->cRows);
  const SPropValue* ln = PpropFindProp(rows.get()->aRow[0].lpProps, rows.get()->aRow[0].cValues, PR_ATTACH_LONG_FILENAME_W);
  ASSERT_NE(nullptr, ln);
  EXPECT_EQ("deep.bin", Utf8(ln->Value.lpszW));
  tv::ComPtr<IAttach> plain;
  ASSERT_EQ(S_OK, mm.msg->OpenAttach(0, nullptr, 0, plain.put()));
  // Attachment 0 is a plain file without an embedded message, so there is no object to open.
  EXPECT_EQ(MAPI_E_NOT_FOUND, plain->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, unk.put()));
}

TEST_F(TableTest, RecipientTable) {
  MemMessage mm(WithAttachments());
  tv::ComPtr<IMAPITable> t;
  ASSERT_EQ(S_OK, mm.msg->GetRecipientTable(MAPI_UNICODE, t.put()));
  tv::UniqueRowSet rows;
  ASSERT_EQ(S_OK, HrQueryAllRows(t.get(), nullptr, nullptr, nullptr, 0, rows.put()));
  ASSERT_EQ(2u, rows.get()->cRows);
  // Recipient rows start with PR_ROWID, just as attachment rows start with PR_ATTACH_NUM.
  EXPECT_EQ(PR_ROWID, rows.get()->aRow[1].lpProps[0].ulPropTag);
  EXPECT_EQ(1u, rows.get()->aRow[1].lpProps[0].Value.ul);
  const SPropValue* name = PpropFindProp(rows.get()->aRow[1].lpProps, rows.get()->aRow[1].cValues, PR_DISPLAY_NAME_W);
  ASSERT_NE(nullptr, name);
  // Bob's name is stored as 8-bit text and converted because the table was opened with
  // MAPI_UNICODE.
  EXPECT_EQ("Bob", Utf8(name->Value.lpszW));
  const SPropValue* type = PpropFindProp(rows.get()->aRow[0].lpProps, rows.get()->aRow[0].cValues, PR_RECIPIENT_TYPE);
  ASSERT_NE(nullptr, type);
  EXPECT_EQ(1, type->Value.l);
}

TEST_F(TableTest, SwitchboardFailsTheTableOperations) {
  MemMessage mm(WithAttachments());
  // A function set in the switchboard decides the outcome of the call it is named after: a failure
  // code is returned to the caller, while S_OK lets the real work go on. Setting nullptr removes
  // the function.
  auto& s = tv::seams::mapi();
  tv::ComPtr<IMAPITable> t;
  s.GetAttachmentTable = [](ULONG) { return MAPI_E_NO_ACCESS; };
  EXPECT_EQ(MAPI_E_NO_ACCESS, mm.msg->GetAttachmentTable(0, t.put()));
  EXPECT_EQ(nullptr, t.get());
  // Restored because the next steps need a real table, so that the only thing failing there is
  // HrQueryAllRows.
  s.GetAttachmentTable = nullptr;
  ASSERT_EQ(S_OK, mm.msg->GetAttachmentTable(0, t.put()));
  tv::UniqueRowSet rows;
  s.HrQueryAllRows = [](LPMAPITABLE) { return MAPI_E_NOT_ENOUGH_MEMORY; };
  EXPECT_EQ(MAPI_E_NOT_ENOUGH_MEMORY, HrQueryAllRows(t.get(), nullptr, nullptr, nullptr, 0, rows.put()));
  EXPECT_EQ(nullptr, rows.get());
  s.HrQueryAllRows = nullptr;
  // The function sees the attachment number, so one attachment can fail while its neighbours open
  // normally.
  s.OpenAttach = [](ULONG num) { return num == 2 ? MAPI_E_CORRUPT_DATA : S_OK; };
  tv::ComPtr<IAttach> a;
  EXPECT_EQ(MAPI_E_CORRUPT_DATA, mm.msg->OpenAttach(2, nullptr, 0, a.put()));
  EXPECT_EQ(S_OK, mm.msg->OpenAttach(3, nullptr, 0, a.put()));
  // The object kind tells an attachment's GetProps from a message's; the last check of this test
  // reads the message while attachments still fail.
  s.GetProps = [](tv::seams::MapiObject o, LPSPropTagArray, ULONG) {
    return o == tv::seams::MapiObject::Attachment ? MAPI_E_CALL_FAILED : S_OK;
  };
  // A value that is neither 0 nor a likely count, so the check below proves that a failed GetProps
  // resets the count.
  ULONG n = 7;
  tv::UniqueMapiBuffer<SPropValue> v;
  EXPECT_EQ(MAPI_E_CALL_FAILED, a->GetProps(nullptr, 0, &n, v.put()));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(S_OK, mm.msg->GetProps(nullptr, 0, &n, v.put()));
}

TEST_F(TableTest, EveryTableAndBufferIsReleased) {
  // Counts are compared with their values at the start rather than with zero, so whatever already
  // lives outside this test doesn't matter.
  const long buffers = tv::seams::MapiLiveBuffers();
  const long objects = tv::seams::MapiLiveObjects();
  {
    MemMessage mm(WithAttachments());
    tv::ComPtr<IMAPITable> t;
    ASSERT_EQ(S_OK, mm.msg->GetAttachmentTable(0, t.put()));
    tv::UniqueRowSet rows;
    ASSERT_EQ(S_OK, HrQueryAllRows(t.get(), nullptr, nullptr, nullptr, 0, rows.put()));
    for (ULONG i = 0; i < rows.get()->cRows; ++i) {
      tv::ComPtr<IAttach> a;
      // Relies on the first column being the attachment number, as the row order test checks.
      ASSERT_EQ(S_OK, mm.msg->OpenAttach(rows.get()->aRow[i].lpProps[0].Value.ul, nullptr, 0, a.put()));
      ULONG n = 0;
      tv::UniqueMapiBuffer<SPropValue> v;
      // SUCCEEDED also accepts warnings such as MAPI_W_ERRORS_RETURNED, which a comparison with
      // S_OK would reject; attachment 2 stores an error-typed property.
      EXPECT_TRUE(SUCCEEDED(a->GetProps(nullptr, 0, &n, v.put())));
    }
  }
  // The block above has ended, so its smart pointers have released everything by the time the
  // counters are read.
  EXPECT_EQ(buffers, tv::seams::MapiLiveBuffers());
  EXPECT_EQ(objects, tv::seams::MapiLiveObjects());
}

}  // namespace
}  // namespace tv::test

namespace tv::test {
namespace {

TEST_F(TableTest, NamedPropertiesMapBothWays) {
  MessageSpec m;
  // AddNamed returns the property id given to the name. Only byId gets a value below: a name is in
  // the map whether or not a property uses it.
  const ULONG byId = m.AddNamed(kPsetidCommon, 0x8580);
  const ULONG byName = m.AddNamed(kPsPublicStrings, u"Keywords");
  const GUID own = {0xDEADBEEF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  const ULONG ownId = m.AddNamed(own, u"Custom");
  m.props.Long(PROP_TAG(PT_LONG, byId), 1);
  MessageSpec& inner = m.EmbedMessage(0);
  inner.props.Unicode(PR_SUBJECT_W, u"inner");
  MemMessage mm(m);

  ULONG n = 0;
  LPMAPINAMEID* names = nullptr;
  // The types differ on purpose, as the lookup goes by id. No name is registered for 0x8123, so
  // that entry alone turns the result into a warning.
  SizedSPropTagArray(4, tags) = {4, {PROP_TAG(PT_LONG, byId), PROP_TAG(PT_UNSPECIFIED, byName),
                                     PROP_TAG(PT_UNSPECIFIED, ownId), PROP_TAG(PT_LONG, 0x8123)}};
  LPSPropTagArray tp = reinterpret_cast<LPSPropTagArray>(&tags);
  ASSERT_EQ(MAPI_W_ERRORS_RETURNED, mm.msg->GetNamesFromIDs(&tp, nullptr, 0, &n, &names));
  ASSERT_EQ(4u, n);
  ASSERT_NE(nullptr, names[0]);
  EXPECT_TRUE(IsEqualGUID(kPsetidCommon, *names[0]->lpguid));
  EXPECT_EQ(ULONG(MNID_ID), names[0]->ulKind);
  EXPECT_EQ(0x8580, names[0]->Kind.lID);
  ASSERT_NE(nullptr, names[1]);
  EXPECT_EQ("Keywords", Utf8(names[1]->Kind.lpwstrName));
  ASSERT_NE(nullptr, names[2]);
  EXPECT_TRUE(IsEqualGUID(own, *names[2]->lpguid));
  // An unknown id leaves a null entry in its own place, so the results still line up with the tags
  // asked for. Callers must test each entry before using it.
  EXPECT_EQ(nullptr, names[3]);
  // One call frees the array together with the names and GUIDs it points to, so those are not to
  // be read after this.
  MAPIFreeBuffer(names);

  // Names to ids, also from an embedded message (the map is the top-level message's).
  tv::ComPtr<IAttach> a;
  ASSERT_EQ(S_OK, mm.msg->OpenAttach(0, nullptr, 0, a.put()));
  tv::ComPtr<IUnknown> unk;
  ASSERT_EQ(S_OK, a->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, unk.put()));
  IMessage* embedded = static_cast<IMessage*>(unk.get());
  // MAPINAMEID has non-const pointers even for input, hence the casts. Its Kind is a union:
  // lpwstrName counts for MNID_STRING and lID for MNID_ID.
  MAPINAMEID custom{const_cast<LPGUID>(&own), MNID_STRING, {0}};
  custom.Kind.lpwstrName = const_cast<LPWSTR>(u"Custom");
  MAPINAMEID missing{const_cast<LPGUID>(&own), MNID_ID, {0}};
  missing.Kind.lID = 7;
  MAPINAMEID common{const_cast<LPGUID>(&kPsetidCommon), MNID_ID, {0}};
  common.Kind.lID = 0x8580;
  LPMAPINAMEID ask[] = {&custom, &missing, &common};
  LPSPropTagArray ids = nullptr;
  // Flags are 0, without MAPI_CREATE, so the unknown name is reported rather than added to the
  // map.
  ASSERT_EQ(MAPI_W_ERRORS_RETURNED, embedded->GetIDsFromNames(3, ask, 0, &ids));
  ASSERT_EQ(3u, ids->cValues);
  EXPECT_EQ(PROP_TAG(PT_UNSPECIFIED, ownId), ids->aulPropTag[0]);
  // The missing name keeps its place as a PT_ERROR tag, so the third answer still belongs to the
  // third question.
  EXPECT_EQ(PT_ERROR, PROP_TYPE(ids->aulPropTag[1]));
  EXPECT_EQ(PROP_TAG(PT_UNSPECIFIED, byId), ids->aulPropTag[2]);
  MAPIFreeBuffer(ids);

  // No tag list: every name.
  LPSPropTagArray all = nullptr;
  // With a null list the method allocates the tag list too, which is why it takes a pointer to a
  // pointer. The caller then has two buffers to free: tags and names.
  ASSERT_EQ(S_OK, mm.msg->GetNamesFromIDs(&all, nullptr, 0, &n, &names));
  EXPECT_EQ(3u, n);
  ASSERT_NE(nullptr, all);
  EXPECT_EQ(3u, all->cValues);
  MAPIFreeBuffer(all);
  MAPIFreeBuffer(names);
}

}  // namespace
}  // namespace tv::test
