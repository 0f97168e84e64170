// The recipient table as its readers use it: a column set of their own (texts in the width
// asked, entry ids, absent columns as errors), recipients numbered with gaps, 8-bit texts in the
// message's code page, and the recipients of an embedded message.
#include "helpers.h"

namespace tv::test {
namespace {

using RecipientTableTest = MapiTest;

// The sample stores id 0x3003 only as the 8-bit PR_EMAIL_ADDRESS, so asking for it by this wide
// tag makes the table convert the text.
constexpr ULONG kEmailW = PROP_TAG(PT_UNICODE, 0x3003);
// Stored on Ann but left out of the column set below; a row of exactly five values shows that it
// does not slip in.
constexpr ULONG kSmtpW = PROP_TAG(PT_UNICODE, 0x39FE);

// Recipients are added as 0, 4, 2, so insertion order differs from number order and the numbers
// have gaps. The embedded message also has a recipient 0, which would be confused with Ann if the
// two messages shared a recipient list.
MessageSpec WithRecipients() {
  MessageSpec m;
  m.props.Long(PR_MESSAGE_CODEPAGE, 1251);
  m.AddRecipient(0).props.Unicode(PR_DISPLAY_NAME_W, u"Ann").Long(PR_RECIPIENT_TYPE, 1).Unicode(kSmtpW, u"ann@x.org");
  // These bytes spell a Cyrillic name in code page 1251, named by PR_MESSAGE_CODEPAGE above;
  // another code page would turn them into other letters.
  m.AddRecipient(4).props.String8(PR_DISPLAY_NAME, "\xC1\xEE\xF0\xE8\xF1").Long(PR_RECIPIENT_TYPE, 2).Binary(
      PR_ENTRYID, {1, 2, 3});
  // Has no display name, which gives the table an absent column to report for row 1.
  m.AddRecipient(2).props.Long(PR_RECIPIENT_TYPE, 3).String8(PR_EMAIL_ADDRESS, "c@x.org");
  MessageSpec& inner = m.EmbedMessage(0);
  inner.AddRecipient(0).props.Unicode(PR_DISPLAY_NAME_W, u"Inner").Long(PR_RECIPIENT_TYPE, 1);
  return m;
}

TEST_F(RecipientTableTest, ColumnsOfTheCallersChoiceInRecipientNumberOrder) {
  MemMessage mm(WithRecipients());
  tv::ComPtr<IMAPITable> t;
  ASSERT_EQ(S_OK, mm.msg->GetRecipientTable(MAPI_UNICODE, t.put()));
  SizedSPropTagArray(5, cols) = {5, {PR_ROWID, PR_RECIPIENT_TYPE, PR_DISPLAY_NAME_W, kEmailW, PR_ENTRYID}};
  tv::UniqueRowSet rows;
  // The cast works because the sized array has the layout of SPropTagArray. Null restriction and
  // sort order leave the row order to the table, and a row limit of 0 means no limit.
  ASSERT_EQ(S_OK, HrQueryAllRows(t.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, rows.put()));
  ASSERT_EQ(3u, rows.get()->cRows);
  // The expected arrays run in row order: insertion 0, 4, 2 becomes rows 0, 2, 4, so the types 1,
  // 2, 3 appear as 1, 3, 2.
  const ULONG ids[] = {0, 2, 4};
  const LONG types[] = {1, 3, 2};
  const char* names[] = {"Ann", nullptr, "\xD0\x91\xD0\xBE\xD1\x80\xD0\xB8\xD1\x81"};  // Борис, from code page 1251
  const char* emails[] = {nullptr, "c@x.org", nullptr};
  for (ULONG i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const SRow& r = rows.get()->aRow[i];
    ASSERT_EQ(5u, r.cValues);
    EXPECT_EQ(PR_ROWID, r.lpProps[0].ulPropTag);
    EXPECT_EQ(ids[i], r.lpProps[0].Value.ul);
    EXPECT_EQ(PR_RECIPIENT_TYPE, r.lpProps[1].ulPropTag);
    EXPECT_EQ(types[i], r.lpProps[1].Value.l);
    if (names[i]) {
      // The tag has to be asserted before the text is read: in an error column the same union
      // holds an error code, not a pointer.
      ASSERT_EQ(PR_DISPLAY_NAME_W, r.lpProps[2].ulPropTag);
      EXPECT_EQ(names[i], Utf8(r.lpProps[2].Value.lpszW));
    } else {
      // An absent column keeps its place and its property id and changes only its type to
      // PT_ERROR, so position i in a row still answers column i of the request.
      EXPECT_EQ(PROP_TAG(PT_ERROR, 0x3001), r.lpProps[2].ulPropTag);
      EXPECT_EQ(MAPI_E_NOT_FOUND, r.lpProps[2].Value.err);
    }
    if (emails[i]) {
      ASSERT_EQ(kEmailW, r.lpProps[3].ulPropTag);  // an 8-bit text in the width asked for
      EXPECT_EQ(emails[i], Utf8(r.lpProps[3].Value.lpszW));
    } else {
      EXPECT_EQ(PT_ERROR, PROP_TYPE(r.lpProps[3].ulPropTag));
    }
  }
  // Row 2 is recipient 4, the only one given an entry id.
  const SPropValue& id = rows.get()->aRow[2].lpProps[4];
  ASSERT_EQ(PR_ENTRYID, id.ulPropTag);
  ASSERT_EQ(3u, id.Value.bin.cb);
  EXPECT_EQ(3, id.Value.bin.lpb[2]);
}

TEST_F(RecipientTableTest, AnEmbeddedMessageHasItsOwnRecipients) {
  MemMessage mm(WithRecipients());
  tv::ComPtr<IAttach> a;
  ASSERT_EQ(S_OK, mm.msg->OpenAttach(0, nullptr, 0, a.put()));
  tv::ComPtr<IMessage> inner;
  ASSERT_EQ(S_OK, a->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, inner.put_unknown()));
  tv::ComPtr<IMAPITable> t;
  ASSERT_EQ(S_OK, inner->GetRecipientTable(MAPI_UNICODE, t.put()));
  tv::UniqueRowSet rows;
  // Without a column set the table returns its default columns, so the name is looked up by tag
  // below and not by position. One row shows that the outer message's three recipients stay out.
  ASSERT_EQ(S_OK, HrQueryAllRows(t.get(), nullptr, nullptr, nullptr, 0, rows.put()));
  ASSERT_EQ(1u, rows.get()->cRows);
  const SPropValue* name = PpropFindProp(rows.get()->aRow[0].lpProps, rows.get()->aRow[0].cValues, PR_DISPLAY_NAME_W);
  ASSERT_NE(nullptr, name);
  EXPECT_EQ("Inner", Utf8(name->Value.lpszW));
}

}  // namespace
}  // namespace tv::test
