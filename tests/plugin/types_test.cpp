// Written values other than texts must fit the type of the property they replace, however the
// record addresses it (by name or by a decimal tag of any type); a text replaces a property of
// any type as a PT_UNICODE text under its id; and every value read can be written back.
#include <cfloat>
#include <string>

#include "fixture.h"

namespace navtest {
namespace {

using tv::test::MessageSpec;

// Both tags lie outside the ids the sample's named rows use here, so records reach them by decimal
// tag; the values stored under them come from SetUp.
constexpr ULONG kShortTag = PROP_TAG(PT_I2, 0x6601);
constexpr ULONG kFloatTag = PROP_TAG(PT_R4, 0x6602);
constexpr std::size_t kLargeBodyUnits = 40000;  // more than a single fetch delivers

// A record addresses a property without a name by its whole tag in decimal: kShortTag, 0x66010002,
// becomes "1711341570".
std::string Decimal(ULONG tag) { return std::to_string(tag); }

class Types : public NavigatorTest {
 protected:
  // Every test starts from this file, and the later expectations lean on its values: -2 in the
  // 16-bit property, 1.5 in the float and a body of 40000 units.
  void SetUp() override {
    NavigatorTest::SetUp();
    MessageSpec m = SampleMessage();
    // The match is by id alone, so a sample body of whatever text type goes before the large one
    // is added and the message holds a single property 0x1000.
    m.props.All().erase(std::remove_if(m.props.All().begin(), m.props.All().end(),
                                       [](const tv::test::BuiltProp& p) { return PROP_ID(p.tag) == 0x1000; }),
                        m.props.All().end());
    m.props.Unicode(PR_BODY_W, std::u16string(kLargeBodyUnits, u'b')).I2(kShortTag, -2).R4(kFloatTag, 1.5f);
    m_path = Write("m.msg", m);
  }

  // The tag and the value bits of the store entry with `id`, in a fresh navigator on the file.
  struct Stored {
    // Stays 0 when the store has no entry for the id, so a property that vanishes or appears shows
    // up as a changed tag.
    ULONG tag = 0;
    std::u16string text;
    LONGLONG bits = 0;
  };
  // Asking with PT_UNSPECIFIED finds the entry under whatever type it has, and the returned tag
  // then tells that type. A Unicode text is copied, so it can still be compared after the
  // navigator is gone; any other value is kept as the raw 64 bits of the union, which needs no
  // case per type.
  static Stored Entry(const CMsgFile& nav, ULONG id) {
    Stored s;
    _SPropValue_t entry;
    if (!nav.Store().GetProp(PROP_TAG(PT_UNSPECIFIED, id), entry)) return s;
    s.tag = entry.ulPropTag;
    if (PROP_TYPE(s.tag) == PT_UNICODE) s.text = entry.Value.lpszW ? entry.Value.lpszW : u"";
    else s.bits = entry.Value.li.QuadPart;
    return s;
  }

  std::string m_path;
};

// In each case the type in the tag agrees with the variant's type, so a check of the value against
// the addressed tag alone would let it through; only the type of the stored property gives a
// reason to refuse.
struct WrongType {
  const char* what;
  ULONG tag;  // as the host addresses it
  VARTYPE vt;
};

TEST_F(Types, AValueOfTheWrongTypeNeverReachesTheMessageHoweverItIsAddressed) {
  const WrongType cases[] = {
      {"a number to the subject by a PT_LONG tag", PROP_TAG(PT_LONG, 0x0037), VT_I4},
      {"a float to the subject by a PT_DOUBLE tag", PROP_TAG(PT_DOUBLE, 0x0037), VT_R8},
      {"a boolean to the message flags by a PT_BOOLEAN tag", PROP_TAG(PT_BOOLEAN, 0x0E07), VT_BOOL},
      {"a date to the subject by a PT_SYSTIME tag", PROP_TAG(PT_SYSTIME, 0x0037), VT_DATE},
      {"a number to the body too large to fetch", PROP_TAG(PT_LONG, 0x1000), VT_I4},
      {"a float to a 16-bit integer by a PT_DOUBLE tag", PROP_TAG(PT_DOUBLE, 0x6601), VT_R8},
      {"a number to a 32-bit float by a PT_LONG tag", PROP_TAG(PT_LONG, 0x6602), VT_I4},
  };
  // Filled in the order of the cases, as the records are, so one index serves the case, its record
  // and its earlier state.
  std::vector<std::pair<ULONG, Stored>> before;
  {
    Navigator nav;
    ASSERT_EQ(S_OK, nav.Open(m_path));
    for (const WrongType& c : cases) before.emplace_back(PROP_ID(c.tag), Entry(*nav.get(), PROP_ID(c.tag)));
    Records r;
    for (const WrongType& c : cases) {
      const std::size_t i = r.Add(Decimal(c.tag).c_str());
      VARIANT& v = r[i].value;
      v.vt = c.vt;
      if (c.vt == VT_BSTR) v.bstrVal = SysAllocString(u"wrong");
      if (c.vt == VT_I4) v.lVal = 42;
      if (c.vt == VT_R8) v.dblVal = 4.25;
      if (c.vt == VT_BOOL) v.boolVal = VARIANT_TRUE;
      if (c.vt == VT_DATE) v.date = LocalDate(2021, 5, 6, 7, 8, 9);
    }
    // The call succeeds even though it refuses every record; the refusal is told per record in
    // handled.
    ASSERT_EQ(S_OK, nav->SetValues(0, 0, 0, r.count(), r.data(), 0));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].what);
      // Records start with handled at 77, so 0 shows that the call reached this record and turned
      // it down, not that it skipped it.
      EXPECT_EQ(0, r[i].handled);
      const Stored now = Entry(*nav.get(), PROP_ID(cases[i].tag));
      EXPECT_EQ(before[i].second.tag, now.tag) << std::hex << now.tag;
      EXPECT_EQ(Narrow(before[i].second.text), Narrow(now.text));
      EXPECT_EQ(before[i].second.bits, now.bits);
    }
    EXPECT_FALSE(nav->IsDirty());
    // A value that fits is taken beside them, and the save writes only it.
    Records ok;
    ok.AddText("SENDER_NAME", u"Someone Else");
    ASSERT_EQ(S_OK, nav->SetValues(0, 0, 0, ok.count(), ok.data(), 0));
    EXPECT_EQ(1, ok[0].handled);
    ASSERT_EQ(S_OK, nav->Save());
  }
  // The first navigator has left its scope, so this compares what the save put in the file, not
  // what was held in memory.
  Navigator again;
  ASSERT_EQ(S_OK, again.Open(m_path));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const Stored now = Entry(*again.get(), PROP_ID(cases[i].tag));
    EXPECT_EQ(before[i].second.tag, now.tag) << std::hex << now.tag;
    EXPECT_EQ(Narrow(before[i].second.text), Narrow(now.text));
    EXPECT_EQ(before[i].second.bits, now.bits);
  }
  EXPECT_EQ(u"Someone Else", StoreText(*again.get(), PR_SENDER_NAME_W));
}

TEST_F(Types, ATextReplacesAPropertyOfAnyTypeAsAUnicodeTextUnderItsId) {
  struct TextCase {
    const char* what;
    // Owns its characters because Decimal returns a temporary; a plain pointer would dangle once
    // the table is built.
    std::string attribute;
    ULONG id;
    const char16_t* text;
  };
  const TextCase cases[] = {
      {"the creation time by name", "CREATION_TIME", 0x3007, u"some text"},
      {"the last modification time by a PT_UNICODE tag", Decimal(PROP_TAG(PT_UNICODE, 0x3008)), 0x3008, u"hello"},
      {"the message flags by a PT_LONG tag", Decimal(PROP_TAG(PT_LONG, 0x0E07)), 0x0E07, u"flags"},
      {"a 16-bit integer by a PT_UNICODE tag", Decimal(PROP_TAG(PT_UNICODE, 0x6601)), 0x6601, u"short"},
      {"the compressed RTF by a PT_BINARY tag", Decimal(PROP_TAG(PT_BINARY, 0x1009)), 0x1009, u"rtf"},
  };
  {
    Navigator nav;
    ASSERT_EQ(S_OK, nav.Open(m_path));
    Records r;
    for (const TextCase& c : cases) r.AddText(c.attribute.c_str(), c.text);
    ASSERT_EQ(S_OK, nav->SetValues(0, 0, 0, r.count(), r.data(), 0));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].what);
      EXPECT_EQ(1, r[i].handled);
      const Stored now = Entry(*nav.get(), cases[i].id);
      // The type named by the record's tag is dropped and only the id kept: the flags, addressed
      // as 0x0E070003, end as 0x0E07001F.
      EXPECT_EQ(PROP_TAG(PT_UNICODE, cases[i].id), now.tag) << std::hex << now.tag;
      EXPECT_EQ(Narrow(cases[i].text), Narrow(now.text));
    }
    ASSERT_EQ(S_OK, nav->Save());
  }
  Navigator again;
  ASSERT_EQ(S_OK, again.Open(m_path));
  Records read;
  // Reads with the same attributes that wrote, so a PT_LONG or PT_BINARY tag must now deliver the
  // text stored under its id.
  for (const TextCase& c : cases) read.Add(c.attribute.c_str());
  ASSERT_EQ(S_OK, again->GetValues(0, 0, 0, read.count(), read.data()));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const Stored now = Entry(*again.get(), cases[i].id);
    EXPECT_EQ(PROP_TAG(PT_UNICODE, cases[i].id), now.tag) << std::hex << now.tag;
    EXPECT_EQ(Narrow(cases[i].text), Narrow(now.text));
    EXPECT_EQ(1, read[i].handled);
    EXPECT_EQ(Narrow(cases[i].text), Narrow(read.Text(i)));
  }
}

TEST_F(Types, ATextStillReplacesATextWhateverTextTypeTheTagNames) {
  Navigator nav;
  ASSERT_EQ(S_OK, nav.Open(m_path));
  Records r;
  r.AddText(Decimal(PROP_TAG(PT_STRING8, 0x0037)).c_str(), u"by an 8-bit tag");
  r.AddText("BODY", u"a new body");  // the entry holds the fetch error of a large body
  ASSERT_EQ(S_OK, nav->SetValues(0, 0, 0, r.count(), r.data(), 0));
  EXPECT_EQ(1, r[0].handled);
  EXPECT_EQ(1, r[1].handled);
  ASSERT_EQ(S_OK, nav->Save());
  // Lets go of the first navigator before the same file is opened again, as the inner scopes do in
  // the other tests.
  nav.Release();
  Navigator again;
  ASSERT_EQ(S_OK, again.Open(m_path));
  EXPECT_EQ(u"by an 8-bit tag", StoreText(*again.get(), PR_SUBJECT_W));
  EXPECT_EQ(u"a new body", StoreText(*again.get(), PR_BODY_W));
}

// Reading widens the values, the 16-bit integer to VT_I4 and the float to VT_R8, so writing them
// back has to narrow them to the stored type again. 1.5 is exact in both float widths, which
// allows a plain equality check.
TEST_F(Types, SixteenBitIntegersAndThirtyTwoBitFloatsReadAndWrittenBackAreKept) {
  {
    Navigator nav;
    ASSERT_EQ(S_OK, nav.Open(m_path));
    Records read;
    read.Add(Decimal(kShortTag).c_str());
    read.Add(Decimal(kFloatTag).c_str());
    ASSERT_EQ(S_OK, nav->GetValues(0, 0, 0, read.count(), read.data()));
    // Stops the test on another type, since lVal would then read the wrong member of the union.
    ASSERT_EQ(VT_I4, read[0].value.vt);
    EXPECT_EQ(-2, read[0].value.lVal);
    ASSERT_EQ(VT_R8, read[1].value.vt);
    EXPECT_EQ(1.5, read[1].value.dblVal);
    // The very variants read, written back.
    Records back;
    back.Add(Decimal(kShortTag).c_str());
    back.Add(Decimal(kFloatTag).c_str());
    ASSERT_EQ(S_OK, VariantCopy(&back[0].value, &read[0].value));
    ASSERT_EQ(S_OK, VariantCopy(&back[1].value, &read[1].value));
    ASSERT_EQ(S_OK, nav->SetValues(0, 0, 0, back.count(), back.data(), 0));
    EXPECT_EQ(1, back[0].handled);
    EXPECT_EQ(1, back[1].handled);
    ASSERT_EQ(S_OK, nav->Save());
  }
  Navigator again;
  ASSERT_EQ(S_OK, again.Open(m_path));
  _SPropValue_t s, f;
  ASSERT_TRUE(again->Store().GetProp(kShortTag, s));
  EXPECT_EQ(kShortTag, s.ulPropTag);
  EXPECT_EQ(-2, s.Value.i);
  ASSERT_TRUE(again->Store().GetProp(kFloatTag, f));
  EXPECT_EQ(kFloatTag, f.ulPropTag);
  EXPECT_EQ(1.5f, f.Value.flt);
}

struct NarrowWrite {
  ULONG tag;
  VARTYPE vt;
  // A double holds every 32-bit integer exactly, so one column serves both kinds of case.
  double value;
  bool accepted;
  double stored;  // read back as VT_I4 or VT_R8 when accepted
};

// Range decides, not precision: 32767 fits and 32768 is one too many; 0.1 is taken although it is
// rounded to the nearest float, while 1.0e39 lies beyond the largest float, about 3.4e38.
TEST_F(Types, NarrowPropertiesTakeWhatFitsAndRefuseTheRest) {
  const NarrowWrite cases[] = {
      {kShortTag, VT_I4, 32767, true, 32767},
      {kShortTag, VT_I4, -32768, true, -32768},
      {kShortTag, VT_I4, 32768, false, 0},
      {kShortTag, VT_I4, -32769, false, 0},
      {kShortTag, VT_I4, 2147483647, false, 0},
      {kFloatTag, VT_R8, 0.1, true, double(0.1f)},
      {kFloatTag, VT_R8, -3.0e38, true, double(-3.0e38f)},
      {kFloatTag, VT_R8, 1.0e39, false, 0},
      {kFloatTag, VT_R8, -DBL_MAX, false, 0},
  };
  for (const NarrowWrite& c : cases) {
    SCOPED_TRACE(std::to_string(c.value));
    // Opened anew for each case and never saved, so every case starts from the file's -2 and 1.5.
    Navigator nav;
    ASSERT_EQ(S_OK, nav.Open(m_path));
    Records w;
    const std::size_t i = w.Add(Decimal(c.tag).c_str());
    w[i].value.vt = c.vt;
    if (c.vt == VT_I4) w[i].value.lVal = LONG(c.value);
    else w[i].value.dblVal = c.value;
    ASSERT_EQ(S_OK, nav->SetValues(0, 0, 0, w.count(), w.data(), 0));
    EXPECT_EQ(c.accepted ? 1 : 0, w[i].handled);
    Records r;
    r.Add(Decimal(c.tag).c_str());
    ASSERT_EQ(S_OK, nav->GetValues(0, 0, 0, r.count(), r.data()));
    const double got = r[0].value.vt == VT_I4 ? double(r[0].value.lVal) : r[0].value.dblVal;
    // A refused write must leave the value from SetUp in place, neither clamped nor wrapped: after
    // 32768 the property still reads -2.
    EXPECT_EQ(c.accepted ? c.stored : (c.tag == kShortTag ? -2.0 : 1.5), got);
    _SPropValue_t entry;
    ASSERT_TRUE(nav->Store().GetProp(c.tag, entry));
    // Accepted or not, the entry keeps its narrow type; it is not replaced by a PT_LONG or
    // PT_DOUBLE one.
    EXPECT_EQ(c.tag, entry.ulPropTag);
  }
}

}  // namespace
}  // namespace navtest
