// How a record addresses a property, and the host operations the plug-in does not support.
#include <gtest/gtest.h>

#include <string>

#include "plugin/host_interfaces.h"
#include "record_addressing.h"
#include "record_array.h"
#include "tv/utf.h"
#include "win32.h"

namespace {

// One host record with marks in the fields addressing must leave alone.
struct Record {
  // The record is made inside array and r only refers to it, so the helper owns its record and a
  // test can write through r. The marks are set in the body because Add is given just the two
  // texts.
  explicit Record(const char16_t* block, const char16_t* attribute) : r(array.Add(attribute, block)) {
    // The two marks are non-zero and differ from each other, so clearing either field, or writing
    // one in place of the other, shows up in the test that reads them back.
    r.handled = 0x11;
    r.reserved = 0x22;
  }
  // Must stay declared above r. Members are built in declaration order, and r is bound to what
  // array.Add answers; swapped, Add would run on an array not yet constructed.
  tv::test::RecordArray array;
  VariableRecord& r;
};

TEST(RecordAddressing, BlockMustBeMsgInAnyCase) {
  // The comparison ignores case but nothing else: a leading or trailing space, a shorter text such
  // as MS and a longer one such as MSGX all miss, and so do an empty and a null block.
  struct Case { const char16_t* block; bool addressed; } cases[] = {
      {u"MSG", true}, {u"msg", true}, {u"MsG", true}, {u"MSG ", false}, {u" MSG", false},
      {u"MS", false}, {u"MSGX", false}, {u"", false}, {nullptr, false}, {u"DOC", false},
  };
  for (const auto& c : cases) {
    Record rec(c.block, u"SUBJECT");
    // A value that no case expects. When the record is not addressed it must still be there
    // afterwards, which shows that a refusal leaves the caller's tag alone.
    ULONG tag = 0x77;
    // The attribute is a valid name throughout, so the block alone decides the answer. A null
    // block has no text to convert for the message and is printed as a word instead.
    EXPECT_EQ(c.addressed, trelvane::ResolveRecordTag(rec.r, &tag, nullptr)) << (c.block ? tv::ToUtf8(c.block) : "null");
    if (!c.addressed) {
      EXPECT_EQ(0x77u, tag);
    }
  }
}

TEST(RecordAddressing, NamesThenDecimalTags) {
  // A known name wins; otherwise the text is read as a decimal number. Leading blanks and a sign
  // are accepted and reading stops at the first other character, so 12abc gives 12, while 0x37
  // stops after its 0. 3604511 is 55 * 65536 + 31, or 0x0037001F. Results 0 and 0xFFFFFFFF (from
  // -1) address nothing. Blanks are skipped for numbers only, which is why SUBJECT with a space
  // before it fails.
  struct Case { const char16_t* attribute; bool resolves; ULONG tag; } cases[] = {
      {u"subject", true, 0x0037001F},
      {u"ATTACHMENTS", true, 0xFFFFFFFE},
      {u"3604511", true, 0x0037001F},
      {u"-2", true, 0xFFFFFFFE},
      {u"12abc", true, 12},
      {u"  +42", true, 42},
      {u"\t7", true, 7},
      {u"2147483647", true, 0x7FFFFFFF},
      {u"-2147483648", true, 0x80000000},
      {u"-1073676257", true, 0xC001001F},
      {u"0", false, 0},
      {u"-1", false, 0},
      {u"-0", false, 0},
      {u"0x37", false, 0},
      {u"abc", false, 0},
      {u"", false, 0},
      {nullptr, false, 0},
      {u"- 5", false, 0},
      {u" SUBJECT", false, 0},
  };
  for (const auto& c : cases) {
    Record rec(u"MSG", c.attribute);
    ULONG tag = 0x77;
    const std::string name = c.attribute ? tv::ToUtf8(c.attribute) : "null";
    // An ASSERT, so the first case with the wrong answer ends the test: the tag check below means
    // nothing once the answer itself is wrong.
    ASSERT_EQ(c.resolves, trelvane::ResolveRecordTag(rec.r, &tag, nullptr)) << name;
    // One line covers both outcomes: a resolved case must give its tag, an unresolved one must
    // leave the 0x77 put there before the call.
    EXPECT_EQ(c.resolves ? c.tag : 0x77u, tag) << name;
  }
}

TEST(RecordAddressing, DecimalTagsBeyondThirtyTwoBitsSaturateAsTheRunTimesConversionDoes) {
  // A number above 2147483647 reads as 2147483647 and one below -2147483648 as -2147483648,
  // however far out, as _wtol answers on Windows; no number wraps round to another tag.
  struct Case { const char16_t* attribute; ULONG tag; } cases[] = {
      {u"2147483648", 0x7FFFFFFF},
      {u"3221291039", 0x7FFFFFFF},  // not 0xC001001F
      {u"4294967294", 0x7FFFFFFF},  // not ATTACHMENTS (0xFFFFFFFE)
      {u"4294967295", 0x7FFFFFFF},  // not 0xFFFFFFFF, which addresses nothing
      {u"4294967296", 0x7FFFFFFF},  // not 0
      {u"4294967297", 0x7FFFFFFF},  // not 1
      {u"8589934590", 0x7FFFFFFF},
      {u"99999999999999999999999999999999", 0x7FFFFFFF},
      {u"  +2147483648xyz", 0x7FFFFFFF},
      {u"-2147483649", 0x80000000},
      {u"-4294967295", 0x80000000},  // not 1
      {u"-4294967296", 0x80000000},  // not 0
      {u"-99999999999999999999999999999999", 0x80000000},
      {u"00000000000000000000000000000042", 42},  // leading zeros are no overflow
  };
  for (const auto& c : cases) {
    Record rec(u"MSG", c.attribute);
    ULONG tag = 0x77;
    const std::string name = tv::ToUtf8(c.attribute);
    // Each case resolves, because neither limit is one of the two refused values: saturation gives
    // 0x7FFFFFFF or 0x80000000, never 0 or 0xFFFFFFFF.
    ASSERT_TRUE(trelvane::ResolveRecordTag(rec.r, &tag, nullptr)) << name;
    EXPECT_EQ(c.tag, tag) << name;
  }
}

TEST(RecordAddressing, ReadOnlyMarkComesFromTheNameTableOnly) {
  // A name sets the mark to 1 or 0; a number leaves the caller's byte as it was, here 0x5A. The
  // case -2 shows that the way of addressing decides, not the tag: it is the same tag as
  // attachments, yet the mark stays untouched.
  struct Case { const char16_t* attribute; BYTE mark; } cases[] = {
      {u"attachments", 1}, {u"Subject", 0}, {u"-2", 0x5A}, {u"3604511", 0x5A},
  };
  for (const auto& c : cases) {
    Record rec(u"msg", c.attribute);
    ULONG tag = 0;
    // Neither 0 nor 1, so a byte left alone can be told from one that was set to either.
    BYTE mark = 0x5A;
    ASSERT_TRUE(trelvane::ResolveRecordTag(rec.r, &tag, &mark));
    EXPECT_EQ(c.mark, mark) << tv::ToUtf8(c.attribute);
  }
}

TEST(RecordAddressing, ResolvingTouchesNothingInTheRecord) {
  Record rec(u"MSG", u"SUBJECT");
  // The value gets a known type and content first, so that a resolver clearing or retyping it
  // would be noticed below.
  rec.r.value.vt = VT_I4;
  rec.r.value.lVal = 5;
  ULONG tag = 0;
  ASSERT_TRUE(trelvane::ResolveRecordTag(rec.r, &tag, nullptr));
  EXPECT_EQ(0x11, rec.r.handled);
  EXPECT_EQ(0x22, rec.r.reserved);
  EXPECT_EQ(VT_I4, rec.r.value.vt);
  EXPECT_EQ(5, rec.r.value.lVal);
}

TEST(HostInterfaces, RecordLayout) {
  EXPECT_EQ(16u, sizeof(VARIANT));
  // Offsets are compared with one another rather than with fixed numbers, since the pointer size
  // moves value. The gaps of 16 and 4 bytes after it hold for either pointer size.
  EXPECT_EQ(0u, offsetof(VariableRecord, attribute));
  EXPECT_LT(offsetof(VariableRecord, block), offsetof(VariableRecord, value));
  EXPECT_EQ(offsetof(VariableRecord, value) + 16, offsetof(VariableRecord, handled));
  EXPECT_EQ(offsetof(VariableRecord, handled) + 4, offsetof(VariableRecord, reserved));
  // The total size depends on pointer width and padding, so it is pinned for four-byte pointers
  // only.
  if (sizeof(void*) == 4) {
    EXPECT_EQ(32u, sizeof(VariableRecord));
  }
}

TEST(HostInterfaces, Identities) {
  // A GUID in braces takes 38 characters, and the terminating zero makes 39. StringFromGUID2
  // counts that zero in its answer and gives 0 when the buffer is too small, so 39 means the whole
  // text was written.
  OLECHAR text[39];
  ASSERT_EQ(39, StringFromGUID2(IID_IOrbelFileFormat, text, 39));
  EXPECT_EQ(std::u16string(u"{E582AD85-DE1A-11D3-90FA-00C04F56B3AF}"), std::u16string(text));
  ASSERT_EQ(39, StringFromGUID2(IID_IOrbelFileNavigator, text, 39));
  EXPECT_EQ(std::u16string(u"{E582AD87-DE1A-11D3-90FA-00C04F56B3AF}"), std::u16string(text));
}

// Minimal objects with only the base classes' operations.
class Navigator final : public CFileNavigatorBase {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The object lives on the test's stack, so the counts are constants and Release must not delete
  // anything.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // The overrides below answer S_FALSE, a code none of the expectations further down accepts. A
  // numbered operation that ended up in one of them would therefore fail its check.
  HRESULT STDMETHODCALLTYPE SetValues(LONG_PTR, LONG, LONG_PTR, LONG, VariableRecord*, LONG_PTR) override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE GetValues(LONG_PTR, LONG, LONG_PTR, LONG, VariableRecord*) override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE Save() override { return S_FALSE; }
};

class Format final : public CFileFormatBase {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetInfo(BSTR*, BSTR*, BSTR*) override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE GetExtensionValue(BSTR, LONG*) override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE OpenNavigator(BSTR, LONG_PTR, IOrbelFileNavigator**) override { return S_FALSE; }
};

TEST(HostInterfaces, UnsupportedNavigatorOperationsTestTheirPointers) {
  Navigator object;
  // The calls go through the interface pointer, so they are dispatched virtually to what the base
  // class supplies.
  IOrbelFileNavigator* n = &object;
  // Only its address matters: it serves as a pointer that is not null.
  int x = 0;
  void* p = &x;
  // Zero for the plain words on purpose: E_NOTIMPL with them shows that a zero word is not
  // mistaken for a missing pointer.
  const LONG_PTR w = 0;
  // All pointers given: E_NOTIMPL (S_OK for 17 and 18).
  EXPECT_EQ(E_NOTIMPL, n->NavigatorOperation1(w, p, p));
  EXPECT_EQ(E_NOTIMPL, n->NavigatorOperation2(w, w, w));
  EXPECT_EQ(E_NOTIMPL, n->NavigatorOperation3(p));
  EXPECT_EQ(E_NOTIMPL, n->NavigatorOperation4(p, p, p, p, p));
  EXPECT_EQ(E_NOTIMPL, n->NavigatorOperation5(w, w, p, p));
  EXPECT_EQ(E_NOTIMPL, n->NavigatorOperation6(w, w, p, p));
  EXPECT_EQ(E_NOTIMPL, n->NavigatorOperation9(p, p));
  EXPECT_EQ(E_NOTIMPL, n->NavigatorOperation10(w, w, p));
  EXPECT_EQ(E_NOTIMPL, n->NavigatorOperation11(w, p, p, w, w));
  EXPECT_EQ(E_NOTIMPL, n->NavigatorOperation12(w, w, w, w, w, w));
  EXPECT_EQ(E_NOTIMPL, n->NavigatorOperation14(p));
  EXPECT_EQ(E_NOTIMPL, n->NavigatorOperation15(w, w, w, p, p));
  EXPECT_EQ(E_NOTIMPL, n->NavigatorOperation16(w));
  EXPECT_EQ(S_OK, n->NavigatorOperation17(w, w));
  EXPECT_EQ(S_OK, n->NavigatorOperation18(w, w, w, w));
  EXPECT_EQ(E_NOTIMPL, n->NavigatorOperation19(w));
  EXPECT_EQ(E_NOTIMPL, n->NavigatorOperation20(w, w, w, w, w));
  // Each tested pointer null in turn: E_POINTER.
  EXPECT_EQ(E_POINTER, n->NavigatorOperation1(w, nullptr, p));
  EXPECT_EQ(E_POINTER, n->NavigatorOperation1(w, p, nullptr));
  EXPECT_EQ(E_POINTER, n->NavigatorOperation3(nullptr));
  // Each pass starts from five good pointers and clears just one. With i = 2, for instance, only
  // the third argument is null, so a test missing for that position cannot hide behind another.
  for (int i = 0; i < 5; ++i) {
    void* a[5] = {p, p, p, p, p};
    a[i] = nullptr;
    EXPECT_EQ(E_POINTER, n->NavigatorOperation4(a[0], a[1], a[2], a[3], a[4])) << i;
  }
  EXPECT_EQ(E_POINTER, n->NavigatorOperation5(w, w, nullptr, p));
  EXPECT_EQ(E_POINTER, n->NavigatorOperation5(w, w, p, nullptr));
  EXPECT_EQ(E_POINTER, n->NavigatorOperation6(w, w, nullptr, p));
  EXPECT_EQ(E_POINTER, n->NavigatorOperation6(w, w, p, nullptr));
  EXPECT_EQ(E_POINTER, n->NavigatorOperation9(nullptr, p));
  EXPECT_EQ(E_POINTER, n->NavigatorOperation9(p, nullptr));
  EXPECT_EQ(E_POINTER, n->NavigatorOperation10(w, w, nullptr));
  EXPECT_EQ(E_POINTER, n->NavigatorOperation11(w, nullptr, p, w, w));
  EXPECT_EQ(E_POINTER, n->NavigatorOperation11(w, p, nullptr, w, w));
  EXPECT_EQ(E_POINTER, n->NavigatorOperation14(nullptr));
  EXPECT_EQ(E_POINTER, n->NavigatorOperation15(w, w, w, nullptr, p));
  EXPECT_EQ(E_POINTER, n->NavigatorOperation15(w, w, w, p, nullptr));
  // Words that are not tested may be zero.
  EXPECT_EQ(E_NOTIMPL, n->NavigatorOperation1(0, p, p));
  EXPECT_EQ(E_NOTIMPL, n->NavigatorOperation11(0, p, p, 0, 0));
}

TEST(HostInterfaces, UnsupportedFormatOperationsTestTheirPointers) {
  Format object;
  IOrbelFileFormat* f = &object;
  int x = 0;
  // The words are zero with a good pointer here and non-zero with a null one in the next call, so
  // the answer is seen to follow the pointer alone.
  EXPECT_EQ(E_NOTIMPL, f->FormatOperation4(0, 0, 0, 0, &x));
  EXPECT_EQ(E_POINTER, f->FormatOperation4(1, 2, 3, 4, nullptr));
  EXPECT_EQ(E_NOTIMPL, f->FormatOperation5(0, &x));
  EXPECT_EQ(E_POINTER, f->FormatOperation5(1, nullptr));
}

}  // namespace
