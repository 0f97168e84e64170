// The property name table, tag matching, the store's first-match and type rules, and text
// ownership.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "msgstore/tag_finder.h"
#include "tv/utf.h"
#include "win32.h"

namespace {

// The value only points at the text, so the caller has to keep the text alive as long as anything
// borrows it. The cast is needed because the union member is not const.
SPropValue Unicode(ULONG tag, const WCHAR* text) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.lpszW = const_cast<WCHAR*>(text);
  return v;
}
SPropValue Ansi(ULONG tag, const char* text) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.lpszA = const_cast<char*>(text);
  return v;
}
// The bytes of the union beyond the LONG stay zero.
SPropValue Long(ULONG tag, LONG l) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.l = l;
  return v;
}

TEST(LookupName, NamesAndMarks) {
  // Names match without regard to case, and each carries the complete tag, type included. Only the
  // attachments name has mark 1.
  struct Case { const char16_t* name; ULONG tag; int mark; } cases[] = {
      {u"subject", 0x0037001F, 0},
      {u"Subject", 0x0037001F, 0},
      {u"SUBJECT", 0x0037001F, 0},
      {u"attachments", 0xFFFFFFFE, 1},
      {u"ATTACHMENTS", 0xFFFFFFFE, 1},
      {u"sender_name", 0x0C1A001F, 0},
      {u"Sent_Representing_Name", 0x0042001F, 0},
      {u"DISPLAY_TO", 0x0E04001F, 0},
      {u"display_cc", 0x0E03001F, 0},
      {u"BODY", 0x1000001F, 0},
      {u"creation_time", 0x30070040, 0},
      {u"LAST_MODIFICATION_TIME", 0x30080040, 0},
      {u"client_submit_time", 0x00390040, 0},
      {u"MESSAGE_DELIVERY_TIME", 0x0E060040, 0},
  };
  for (const auto& c : cases) {
    // Starts at 7, a value no row uses, so an expected 0 has to be written by the lookup.
    BYTE mark = 7;
    EXPECT_EQ(c.tag, TagFinder::LookupName(c.name, &mark)) << tv::ToUtf8(c.name);
    EXPECT_EQ(c.mark, mark) << tv::ToUtf8(c.name);
    // The mark is optional: a null pointer must not change the result.
    EXPECT_EQ(c.tag, TagFinder::LookupName(c.name, nullptr));
  }
}

TEST(LookupName, NoMatchLeavesTheMarkAlone) {
  // Only the whole name counts, without trimming or prefix matching. 3604511 is the subject tag
  // 0x0037001F in decimal, so numbers are not understood here. The long s would become an S under
  // full Unicode case mapping, and the full-width letters look alike but are other characters.
  for (const char16_t* name : {u" SUBJECT", u"SUBJECT ", u"SUBJ", u"SUBJECTS", u"", u"3604511", u"ſubject",
                               u"ＳＵＢＪＥＣＴ"}) {
    BYTE mark = 0x5A;
    // The "not found" result 0xFFFFFFFF is one above the attachments tag 0xFFFFFFFE, so callers
    // have to compare all 32 bits.
    EXPECT_EQ(0xFFFFFFFFu, TagFinder::LookupName(name, &mark)) << tv::ToUtf8(name);
    EXPECT_EQ(0x5A, mark);
  }
  BYTE mark = 0x5A;
  EXPECT_EQ(0xFFFFFFFFu, TagFinder::LookupName(nullptr, &mark));
  EXPECT_EQ(0x5A, mark);
}

TEST(LookupName, TableHasElevenRowsInOrder) {
  EXPECT_EQ(TAG_ATTACHMENTS, TagNameTable[0].tag);
  EXPECT_EQ(1, TagNameTable[0].readOnly);
  EXPECT_EQ(0x0E060040u, TagNameTable[10].tag);
  EXPECT_EQ(std::u16string(u"MESSAGE_DELIVERY_TIME"), std::u16string(TagNameTable[10].name));
  // Starts at 1 because row 0, the attachments, is the one read-only row.
  for (int i = 1; i < TAG_NAME_ROWS; ++i) EXPECT_EQ(0, TagNameTable[i].readOnly);
}

TEST(TagsMatch, Rules) {
  // Normally only the id in the high half is compared. The attachments tag 0xFFFFFFFE also has the
  // id 0xFFFF, so it matches nothing but itself, while two other tags with that id still match
  // each other.
  struct Case { ULONG entry, wanted; bool match; } cases[] = {
      {0x0037001E, 0x0037001F, true},  {0x0037001F, 0x0037001E, true},  {0x0037001F, 0x00370003, true},
      {0x0037001F, 0x0038001F, false}, {TAG_ATTACHMENTS, TAG_ATTACHMENTS, true},
      {TAG_ATTACHMENTS, 0xFFFF001F, false}, {0xFFFF001F, TAG_ATTACHMENTS, false},
      {0xFFFF0003, 0xFFFF001F, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.match, TagsMatch(c.entry, c.wanted)) << std::hex << c.entry << " " << c.wanted;
}

class StoreTest : public ::testing::Test {
 protected:
  // The order matters to the tests below: the 8-bit subject has to come before the Unicode one to
  // be the first match for id 0x0037.
  void SetUp() override {
    store.AddProp(Ansi(0x0037001E, "ansi subject"));
    store.AddProp(Unicode(0x0037001F, u"second subject"));  // same id, added later
    store.AddProp(Long(0x0E080003, 1234));
    store.AddProp(Unicode(TAG_ATTACHMENTS, attachments.c_str()));
  }
  // Declared before the store, so it is destroyed after it; the fixture's text stays valid for the
  // store's whole life.
  std::u16string attachments = u"a.txt\r\nb.doc";
  TagFinder store;
};

TEST_F(StoreTest, GetPropFindsTheFirstEntryOfAnId) {
  // The type half of the wanted tag does not take part in the search. Even a request for an
  // integer returns the 8-bit subject under the entry's own tag.
  for (ULONG wanted : {0x0037001Fu, 0x0037001Eu, 0x00370003u}) {
    _SPropValue_t v;
    ASSERT_TRUE(store.GetProp(wanted, v)) << std::hex << wanted;
    EXPECT_EQ(0x0037001Eu, v.ulPropTag);
    EXPECT_STREQ("ansi subject", v.Value.lpszA);
  }
}

TEST_F(StoreTest, PseudoTagFindsOnlyTheAttachmentsEntry) {
  _SPropValue_t v;
  ASSERT_TRUE(store.GetProp(TAG_ATTACHMENTS, v));
  EXPECT_EQ(TAG_ATTACHMENTS, v.ulPropTag);
  EXPECT_EQ(attachments, std::u16string(v.Value.lpszW));
  EXPECT_NE(attachments.c_str(), v.Value.lpszW);  // its own copy
  _SPropValue_t other;
  // A made-up tag shows that a failed GetProp leaves the caller's value alone instead of clearing
  // it.
  other.ulPropTag = 0x1234;
  EXPECT_FALSE(store.GetProp(0xFFFF001F, other));
  EXPECT_EQ(0x1234u, other.ulPropTag);  // untouched
}

TEST_F(StoreTest, SetPropReplacesTheFirstMatchWithItsOwnText) {
  std::u16string text = u"new subject";
  {
    _SPropValue_t w;
    w.SetString(text.c_str(), 0x0037001F);
    ASSERT_TRUE(store.SetProp(w));
  }  // the written value is gone; the entry keeps its own copy
  // The new text has the same 11 units and overwrites the buffer in place, so an entry still
  // pointing there would read X's.
  text.assign(u"XXXXXXXXXXX");
  _SPropValue_t v;
  ASSERT_TRUE(store.GetProp(0x0037001E, v));
  EXPECT_EQ(0x0037001Fu, v.ulPropTag);  // the entry took the new tag, type included
  EXPECT_EQ(std::u16string(u"new subject"), std::u16string(v.Value.lpszW));
  // The changed flag is set on that entry only.
  int changed = 0;
  for (const Tag& t : store) changed += t.m_changed ? 1 : 0;
  EXPECT_EQ(1, changed);
  EXPECT_TRUE(store.begin()->m_changed);
  // The second entry of the same id is untouched.
  auto second = std::next(store.begin());
  // The search ends at the first match, so a later duplicate keeps both its old text and its clear
  // flag.
  EXPECT_EQ(std::u16string(u"second subject"), std::u16string(second->m_value.Value.lpszW));
  EXPECT_FALSE(second->m_changed);
}

TEST_F(StoreTest, SetPropRefusals) {
  _SPropValue_t w;
  w.SetString(u"x", TAG_ATTACHMENTS);
  // The entry's m_readOnly flag is false, as the walk test below shows, so this refusal has to
  // come from the tag itself.
  EXPECT_FALSE(store.SetProp(w));  // the pseudo property is read-only
  _SPropValue_t v;
  ASSERT_TRUE(store.GetProp(TAG_ATTACHMENTS, v));
  EXPECT_EQ(attachments, std::u16string(v.Value.lpszW));

  // SetProp only replaces: an id without an entry is refused and no entry is added for it.
  EXPECT_FALSE(store.SetProp(Long(0x0E070003, 1)));  // an id the message did not have
  _SPropValue_t missing;
  EXPECT_FALSE(store.GetProp(0x0E070003, missing));

  SPropValue bin{};
  // The id is that of the integer entry, so an entry is found and the type alone leads to the
  // refusal.
  bin.ulPropTag = 0x0E080102;  // a pointer the entry could not keep valid
  EXPECT_FALSE(store.SetProp(bin));
  for (const Tag& t : store) EXPECT_FALSE(t.m_changed);
}

// The entry decides which type fits: a write tagged with another type of the same id is refused,
// a text replaces a text of either width, and an entry holding a fetch error takes what comes.
TEST(Store, SetPropJudgesTheTypeAgainstTheMatchedEntry) {
  TagFinder store;
  store.AddProp(Unicode(0x0037001F, u"subject"));
  store.AddProp(Long(0x0E070003, 1));
  store.AddProp(Ansi(0x0C1A001E, "sender"));
  SPropValue error{};
  // The error type 0x000A under id 0x1000 stands in for the body, whose real type is not known
  // after a failed fetch. That is why the Unicode body is accepted below.
  error.ulPropTag = 0x1000000A;
  error.Value.err = MAPI_E_NOT_ENOUGH_MEMORY;
  store.AddProp(error);
  _SPropValue_t text;
  text.SetString(u"t", 0x0E07001F);
  _SPropValue_t sender;
  sender.SetString(u"s", 0x0C1A001F);
  _SPropValue_t body;
  body.SetString(u"b", 0x1000001F);
  // Storing the values as plain SPropValue copies only their pointers. The texts still belong to
  // text, sender and body, which have to outlive this array.
  struct Case { SPropValue v; bool ok; } cases[] = {
      {Long(0x00370003, 42), false}, {text, false}, {Long(0x0E070003, 7), true}, {sender, true}, {body, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ok, store.SetProp(c.v)) << std::hex << c.v.ulPropTag;
  _SPropValue_t v;
  ASSERT_TRUE(store.GetProp(0x00370003, v));
  // The refused integer write left the entry's tag unchanged as well as its value.
  EXPECT_EQ(0x0037001Fu, v.ulPropTag);
  ASSERT_TRUE(store.GetProp(0x0E07001F, v));
  EXPECT_EQ(0x0E070003u, v.ulPropTag);
  EXPECT_EQ(7, v.Value.l);
}

TEST(Store, ReadOnlyFirstMatchStopsTheSearch) {
  TagFinder store;
  store.AddProp(Long(0x0E080003, 1));
  store.AddProp(Long(0x0E080003, 2));
  // AddProp leaves the flag false, so the test sets it on the first entry directly, through the
  // const iterator.
  const_cast<Tag&>(*store.begin()).m_readOnly = true;
  // The second entry has the same tag and is writable, so a false here means the search did not go
  // on to it.
  EXPECT_FALSE(store.SetProp(Long(0x0E080003, 9)));
  for (const Tag& t : store) {
    EXPECT_FALSE(t.m_changed);
    EXPECT_NE(9, t.m_value.Value.l);
  }
}

TEST_F(StoreTest, ClearRemovesEverything) {
  ASSERT_TRUE(store.Clear());
  _SPropValue_t v;
  for (ULONG tag : {0x0037001Fu, 0x0E080003u, TAG_ATTACHMENTS}) EXPECT_FALSE(store.GetProp(tag, v));
  // Checked besides the lookups, because a failed lookup alone does not prove that the entries are
  // gone.
  EXPECT_EQ(0u, store.size());
}

TEST_F(StoreTest, WalkVisitsEntriesInOrder) {
  std::vector<ULONG> tags;
  for (const Tag& t : store) tags.push_back(t.m_value.ulPropTag);
  // Entries stay in the order they were added, duplicates included, and the first-match rule
  // depends on that order.
  EXPECT_EQ((std::vector<ULONG>{0x0037001E, 0x0037001F, 0x0E080003, TAG_ATTACHMENTS}), tags);
  for (const Tag& t : store) {
    EXPECT_FALSE(t.m_readOnly);
    EXPECT_FALSE(t.m_changed);
  }
}

TEST(Ownership, AttachmentsCopyOutlivesItsSource) {
  auto source = std::make_unique<std::u16string>(u"report.pdf");
  _SPropValue_t copy;
  {
    // The attachments tag makes this constructor copy the text; with an ordinary tag the value
    // would only borrow it, as the next test shows.
    _SPropValue_t first(Unicode(TAG_ATTACHMENTS, source->c_str()));
    source.reset();  // the text the first value was made from is gone
    _SPropValue_t second(first);
    // Covers assignment after copy construction; each step has to duplicate the text, since both
    // sources end with this block.
    copy = second;
  }  // and so are the values copied on the way
  ASSERT_NE(nullptr, copy.Value.lpszW);
  EXPECT_EQ(std::u16string(u"report.pdf"), std::u16string(copy.Value.lpszW));
  EXPECT_TRUE(copy.OwnsText());
}

TEST(Ownership, FetchedValuesBorrow) {
  std::u16string text = u"borrowed";
  _SPropValue_t v(Unicode(0x0037001F, text.c_str()));
  // The same address means no copy was made, so the source text has to outlive the value.
  EXPECT_EQ(text.c_str(), v.Value.lpszW);
  EXPECT_FALSE(v.OwnsText());
}

TEST(Ownership, ClearAndDefaultAreAllZero) {
  _SPropValue_t v;
  EXPECT_EQ(0u, v.ulPropTag);
  EXPECT_EQ(0u, v.dwAlignPad);
  // QuadPart spans eight bytes of the union, so this covers the pointer and the numeric members in
  // one check.
  EXPECT_EQ(0, v.Value.li.QuadPart);
  v.SetString(u"abc", 0x0037001F);
  v.Clear();
  EXPECT_EQ(0u, v.ulPropTag);
  EXPECT_EQ(0, v.Value.li.QuadPart);
  EXPECT_FALSE(v.OwnsText());
}

TEST(Ownership, AssignAndSetStringFromTheValuesOwnText) {
  _SPropValue_t v;
  v.SetString(u"self", TAG_ATTACHMENTS);
  // The source is the very buffer being replaced, so the new copy has to be made before the old
  // text is released.
  v.SetString(v.Value.lpszW, TAG_ATTACHMENTS);  // from its own text
  EXPECT_EQ(std::u16string(u"self"), std::u16string(v.Value.lpszW));
  v.Assign(v);
  EXPECT_EQ(std::u16string(u"self"), std::u16string(v.Value.lpszW));
  SPropValue plain = v;  // a plain copy pointing at v's own text
  // Here the two objects differ and only their text pointers agree, so a test for self-assignment
  // by object address would not catch it.
  v.Assign(plain);
  EXPECT_EQ(std::u16string(u"self"), std::u16string(v.Value.lpszW));
  // A null text becomes an empty one, so readers of a text value set this way can follow the
  // pointer.
  v.SetString(nullptr, 0x0037001F);
  ASSERT_NE(nullptr, v.Value.lpszW);
  EXPECT_EQ(0, v.Value.lpszW[0]);
}

TEST(Ownership, StoreCopiesOwnTheirTexts) {
  auto store = std::make_unique<TagFinder>();
  store->AddProp(Unicode(TAG_ATTACHMENTS, u"x.txt"));
  store->AddProp(Ansi(0x0037001E, "old"));
  // Gives the subject entry a text it owns; until now it pointed at the literal "old".
  _SPropValue_t w;
  w.SetString(u"written", 0x0037001F);
  ASSERT_TRUE(store->SetProp(w));
  TagFinder copy(*store);
  // Destroys the original first, so the checks below succeed only if the copied entries hold texts
  // of their own.
  store.reset();
  _SPropValue_t v;
  ASSERT_TRUE(copy.GetProp(0x0037001F, v));
  EXPECT_EQ(std::u16string(u"written"), std::u16string(v.Value.lpszW));
  ASSERT_TRUE(copy.GetProp(TAG_ATTACHMENTS, v));
  EXPECT_EQ(std::u16string(u"x.txt"), std::u16string(v.Value.lpszW));
}

TEST(Ownership, ValueCopiedFromAnEntryOwnsWhatTheEntryOwned) {
  auto store = std::make_unique<TagFinder>();
  store->AddProp(Ansi(0x0037001E, "old"));
  _SPropValue_t w;
  w.SetString(u"written", 0x0037001F);
  ASSERT_TRUE(store->SetProp(w));
  // Built from the entry itself. The subject tag alone would mean borrowing, so the copy has to
  // follow the entry's ownership, or its text would vanish with the store.
  _SPropValue_t fromEntry(*store->begin());
  store.reset();
  EXPECT_EQ(std::u16string(u"written"), std::u16string(fromEntry.Value.lpszW));
}

TEST(Ownership, SetPropCopiesEightBitTexts) {
  TagFinder store;
  store.AddProp(Ansi(0x0037001E, "old"));
  std::string text = "eight-bit";
  ASSERT_TRUE(store.SetProp(Ansi(0x0037001E, text.c_str())));
  // Overwrites the nine characters in place, which would show through if the entry had kept the
  // caller's pointer.
  text.assign("XXXXXXXXX");
  _SPropValue_t v;
  ASSERT_TRUE(store.GetProp(0x0037001E, v));
  // The text stays 8-bit under its 0x001E tag; SetProp copies it without converting it to Unicode.
  EXPECT_STREQ("eight-bit", v.Value.lpszA);
}

}  // namespace
