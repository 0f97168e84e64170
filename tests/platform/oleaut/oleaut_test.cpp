// BSTR layout, VARIANT copy and clear, VariantChangeType and OLE dates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "tv/seams/oleaut.h"
#include "tv/utf.h"
#include "win32.h"

namespace {

// Takes the length from the prefix, so text after an embedded NUL is kept. A null BSTR and an
// empty one both give an empty string; a test that must tell them apart checks the pointer.
std::u16string Text(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }

TEST(Bstr, LayoutHasByteLengthPrefixAndTerminator) {
  BSTR s = SysAllocString(u"abc");
  ASSERT_NE(nullptr, s);
  std::uint32_t prefix;
  // The pointer of a BSTR addresses its first character; the length lies in the four bytes before
  // it and counts bytes without the terminator: 3 characters of 2 bytes give 6.
  std::memcpy(&prefix, reinterpret_cast<const char*>(s) - 4, 4);
  EXPECT_EQ(6u, prefix);
  EXPECT_EQ(3u, SysStringLen(s));
  EXPECT_EQ(6u, SysStringByteLen(s));
  EXPECT_EQ(u'\0', s[3]);
  SysFreeString(s);
}

TEST(Bstr, LengthsComeFromThePrefixNotTheTerminator) {
  // A search for the terminator would stop after "a" and report 1; the prefix gives 3.
  const char16_t withNul[] = {u'a', 0, u'b'};
  BSTR s = SysAllocStringLen(withNul, 3);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(3u, SysStringLen(s));
  EXPECT_EQ(u'b', s[2]);
  EXPECT_EQ(0, s[3]);
  SysFreeString(s);

  BSTR odd = SysAllocStringByteLen("xyz", 3);
  ASSERT_NE(nullptr, odd);
  EXPECT_EQ(3u, SysStringByteLen(odd));
  // Three bytes hold one whole 16-bit character, 3 / 2 = 1, so the character length loses the odd
  // byte while the byte length keeps it.
  EXPECT_EQ(1u, SysStringLen(odd));
  // Five bytes are compared: the three given and a full two-byte terminator, which here starts at
  // an odd offset.
  EXPECT_EQ(0, std::memcmp(odd, "xyz\0\0", 5));
  SysFreeString(odd);

  BSTR blank = SysAllocStringLen(nullptr, 4);  // room for 4 characters, terminated
  ASSERT_NE(nullptr, blank);
  // Without a source only the length and the terminator are settled, so the four characters
  // themselves are not checked.
  EXPECT_EQ(4u, SysStringLen(blank));
  EXPECT_EQ(0, blank[4]);
  SysFreeString(blank);
}

TEST(Bstr, NullAndEmpty) {
  // Null in gives null out, and the length and free functions accept null, so callers need no test
  // of their own.
  EXPECT_EQ(nullptr, SysAllocString(nullptr));
  EXPECT_EQ(0u, SysStringLen(nullptr));
  EXPECT_EQ(0u, SysStringByteLen(nullptr));
  SysFreeString(nullptr);
  BSTR empty = SysAllocString(u"");
  // Empty text is a real allocation, distinct from null, and has to be freed.
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ(0u, SysStringLen(empty));
  SysFreeString(empty);
  // 0x80000000 characters take 2^32 bytes, which would wrap to 0 in a 32-bit size. The length must
  // be refused before anything is read, as the source has a single character.
  EXPECT_EQ(nullptr, SysAllocStringLen(u"x", 0x80000000u));
}

TEST(Bstr, ReallocateFromItsOwnText) {
  BSTR s = SysAllocString(u"hello world");
  // The new text lies inside the block being replaced, so it has to be copied out before the old
  // block is freed.
  ASSERT_TRUE(SysReAllocString(&s, s + 6));
  EXPECT_EQ(u"world", Text(s));
  // Here the source is the start of the block itself, cut to two characters.
  ASSERT_TRUE(SysReAllocStringLen(&s, s, 2));
  EXPECT_EQ(u"wo", Text(s));
  SysFreeString(s);
}

TEST(Bstr, SeamMakesAllocationFail) {
  // The count runs over allocations made after this call: the first passes and the second fails.
  tv::seams::oleaut().allocationFailure.FailNth(2);
  BSTR first = SysAllocString(u"a");
  BSTR second = SysAllocString(u"b");
  EXPECT_NE(nullptr, first);
  EXPECT_EQ(nullptr, second);
  // Only the second one was refused: the next is made again.
  BSTR third = SysAllocString(u"d");
  EXPECT_NE(nullptr, third);
  SysFreeString(third);
  // Setting it again starts a new count, so the very next allocation fails.
  tv::seams::oleaut().allocationFailure.FailNth(1);
  BSTR keep = first;
  // The BSTR is passed by address, so a failure must leave the old pointer in place and its block
  // alive; otherwise the caller would lose the text or free it twice.
  EXPECT_FALSE(SysReAllocString(&first, u"c"));
  EXPECT_EQ(keep, first);  // unchanged after a failed reallocation
  tv::seams::ResetOleAut();
  SysFreeString(first);
  tv::seams::oleaut().allocationFailure.FailEvery();
  // Even a length of 0 needs a block for prefix and terminator, so it can fail as well.
  EXPECT_EQ(nullptr, SysAllocStringLen(nullptr, 0));
}

TEST(Variant, CopyIsDeepAndClearFrees) {
  VARIANT a, b;
  VariantInit(&a);
  // VariantCopy clears its destination first, so the destination must hold a valid type before the
  // call; an uninitialized one could make it free a stray pointer.
  VariantInit(&b);
  EXPECT_EQ(VT_EMPTY, V_VT(&a));
  a.vt = VT_BSTR;
  a.bstrVal = SysAllocString(u"text");
  ASSERT_EQ(S_OK, VariantCopy(&b, &a));
  EXPECT_EQ(VT_BSTR, b.vt);
  // Each variant owns its own text; with a shared pointer the two clears would free it twice.
  EXPECT_NE(a.bstrVal, b.bstrVal);
  EXPECT_EQ(u"text", Text(V_BSTR(&b)));
  EXPECT_EQ(S_OK, VariantClear(&a));
  EXPECT_EQ(VT_EMPTY, a.vt);
  EXPECT_EQ(u"text", Text(b.bstrVal));  // the copy outlives its source
  // Copying over a variant that holds a text releases that text first.
  VARIANT c;
  VariantInit(&c);
  c.vt = VT_I4;
  c.lVal = 5;
  ASSERT_EQ(S_OK, VariantCopy(&b, &c));
  EXPECT_EQ(VT_I4, b.vt);
  EXPECT_EQ(5, b.lVal);
  // Copying a variant onto itself must not clear it first, since that would destroy the source.
  EXPECT_EQ(S_OK, VariantCopy(&b, &b));
  EXPECT_EQ(S_OK, VariantClear(&b));
}

TEST(Variant, CopyOfNullBstrAndOutOfMemory) {
  VARIANT a, b;
  VariantInit(&b);
  a.vt = VT_BSTR;
  a.bstrVal = nullptr;
  ASSERT_EQ(S_OK, VariantCopy(&b, &a));
  EXPECT_EQ(VT_BSTR, b.vt);
  // A null BSTR is a valid value: the copy keeps the type VT_BSTR with a null pointer, and this is
  // not taken for a failed allocation.
  EXPECT_EQ(nullptr, b.bstrVal);
  a.bstrVal = SysAllocString(u"x");
  // Set only after the source text exists, so the allocation that fails is the one inside
  // VariantCopy.
  tv::seams::oleaut().allocationFailure.FailEvery();
  EXPECT_EQ(E_OUTOFMEMORY, VariantCopy(&b, &a));
  tv::seams::ResetOleAut();
  VariantClear(&a);
  VariantClear(&b);
}

TEST(Variant, BadTypesAreRefused) {
  VARIANT v;
  VariantInit(&v);
  v.vt = 15;  // no such type
  EXPECT_EQ(DISP_E_BADVARTYPE, VariantClear(&v));
  // VT_EMPTY has no value that a reference could point to, so the combination is invalid although
  // each part is known.
  v.vt = VT_BYREF | VT_EMPTY;
  EXPECT_EQ(DISP_E_BADVARTYPE, VariantClear(&v));
  VARIANT d;
  VariantInit(&d);
  // VT_VECTOR belongs to property sets and not to VARIANT, so the copy refuses it.
  v.vt = VT_VECTOR | VT_I4;
  EXPECT_EQ(DISP_E_BADVARTYPE, VariantCopy(&d, &v));
}

// The three builders make variants that own no memory, so their results can be copied as plain
// structs and need no VariantClear.
VARIANT MakeI4(LONG v) { VARIANT x; VariantInit(&x); x.vt = VT_I4; x.lVal = v; return x; }
VARIANT MakeR8(double v) { VARIANT x; VariantInit(&x); x.vt = VT_R8; x.dblVal = v; return x; }
VARIANT MakeBool(VARIANT_BOOL v) { VARIANT x; VariantInit(&x); x.vt = VT_BOOL; x.boolVal = v; return x; }

TEST(VariantChangeType, BooleanToUnsignedShort) {
  // VARIANT_TRUE is -1 in 16 bits, which reads as 0xFFFF unsigned. The value 1 stays 1: the bits
  // are carried over, not normalized to true.
  struct Case { VARIANT_BOOL in; USHORT out; } cases[] = {{VARIANT_TRUE, 0xFFFF}, {VARIANT_FALSE, 0}, {1, 1}};
  for (const auto& c : cases) {
    VARIANT src = MakeBool(c.in), dst;
    VariantInit(&dst);
    ASSERT_EQ(S_OK, VariantChangeType(&dst, &src, 0, VT_UI2)) << c.in;
    EXPECT_EQ(VT_UI2, dst.vt);
    EXPECT_EQ(c.out, dst.uiVal) << c.in;
  }
}

TEST(VariantChangeType, ToI4) {
  // Rounding comes before the range check: 2147483647.4 rounds to the largest LONG and passes,
  // while 2147483648.0 is one too many. NaN counts as overflow and not as a type mismatch.
  struct Case { VARIANT src; HRESULT hr; LONG out; } cases[] = {
      {MakeR8(2.5), S_OK, 2},  // half to even
      {MakeR8(3.5), S_OK, 4},
      {MakeR8(-2.5), S_OK, -2},
      {MakeR8(1.4), S_OK, 1},
      {MakeR8(2147483647.4), S_OK, 2147483647},
      {MakeR8(2147483648.0), DISP_E_OVERFLOW, 0},
      {MakeR8(-2147483649.0), DISP_E_OVERFLOW, 0},
      {MakeR8(NAN), DISP_E_OVERFLOW, 0},
      {MakeBool(VARIANT_TRUE), S_OK, -1},
  };
  for (auto& c : cases) {
    // 77 is the result of none of the cases, so it shows whether a failed conversion wrote to the
    // destination.
    VARIANT dst = MakeI4(77);
    EXPECT_EQ(c.hr, VariantChangeType(&dst, &c.src, 0, VT_I4)) << c.src.dblVal;
    if (c.hr == S_OK) {
      EXPECT_EQ(VT_I4, dst.vt);
      EXPECT_EQ(c.out, dst.lVal);
    } else {
      EXPECT_EQ(77, dst.lVal);  // failure leaves the destination as it was
    }
  }
  VARIANT u, dst;
  VariantInit(&dst);
  u.vt = VT_UI4;
  // 0x80000000 is 2147483648, one more than a LONG can hold. The bits must not be taken over as a
  // negative number.
  u.ulVal = 0x80000000u;
  EXPECT_EQ(DISP_E_OVERFLOW, VariantChangeType(&dst, &u, 0, VT_I4));
  VARIANT n;
  n.vt = VT_NULL;
  // VT_NULL has no numeric value and is refused, unlike VT_EMPTY below, which converts to 0.
  EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&dst, &n, 0, VT_I4));
  VARIANT e;
  e.vt = VT_ERROR;
  e.scode = E_FAIL;
  EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&dst, &e, 0, VT_I4));
  VARIANT empty;
  VariantInit(&empty);
  ASSERT_EQ(S_OK, VariantChangeType(&dst, &empty, 0, VT_I4));
  EXPECT_EQ(0, dst.lVal);
}

TEST(VariantChangeType, FromTextToNumbers) {
  // Spaces around a number, a thousands separator and the &H prefix are accepted (&H10 is 16), and
  // "2.5" rounds half to even to 2. The whole text must be a number, so "12abc" is refused rather
  // than read as 12. Text that is a number but doesn't fit, such as 70000 for VT_UI2, gives
  // overflow and not a type mismatch.
  struct Case { const char16_t* text; VARTYPE vt; HRESULT hr; double out; } cases[] = {
      {u"42", VT_I4, S_OK, 42},          {u"  -17 ", VT_I4, S_OK, -17},   {u"1,000", VT_I4, S_OK, 1000},
      {u"2.5", VT_I4, S_OK, 2},          {u"&H10", VT_I4, S_OK, 16},      {u"abc", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"", VT_I4, DISP_E_TYPEMISMATCH, 0}, {u"12abc", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"3000000000", VT_I4, DISP_E_OVERFLOW, 0}, {u"1.5e3", VT_R8, S_OK, 1500}, {u"-0.25", VT_R8, S_OK, -0.25},
      {u"70000", VT_UI2, DISP_E_OVERFLOW, 0}, {u"-1", VT_UI2, DISP_E_OVERFLOW, 0},
  };
  for (const auto& c : cases) {
    VARIANT src, dst;
    VariantInit(&dst);
    src.vt = VT_BSTR;
    src.bstrVal = SysAllocString(c.text);
    EXPECT_EQ(c.hr, VariantChangeType(&dst, &src, 0, c.vt)) << tv::ToUtf8(c.text);
    if (c.hr == S_OK) {
      EXPECT_EQ(c.vt, dst.vt);
      // The results are widened to double so that one column of the table can serve the three
      // target types. Any type other than VT_I4 and VT_R8 is read as uiVal, so a case with a new
      // type needs its own branch.
      const double got = c.vt == VT_I4 ? dst.lVal : c.vt == VT_R8 ? dst.dblVal : dst.uiVal;
      EXPECT_EQ(c.out, got) << tv::ToUtf8(c.text);
    }
    VariantClear(&src);
    VariantClear(&dst);
  }
}

TEST(VariantChangeType, ToText) {
  VARIANT date;
  VariantInit(&date);
  date.vt = VT_DATE;
  date.date = 43831.5;  // 1 January 2020 12:00
  VARIANT midnight = date;
  midnight.date = 43831.0;
  VARIANT timeOnly = date;
  // A quarter of a day is 6:00. With day number 0 the text has the time alone, just as a date at
  // midnight has the date alone.
  timeOnly.date = 0.25;
  VARIANT cy;
  cy.vt = VT_CY;
  // VT_CY is an integer scaled by 10000, so -12345 means -1.2345.
  cy.cyVal.int64 = -12345;
  VARIANT empty;
  VariantInit(&empty);
  // A true boolean becomes "-1", its numeric value; the word "True" appears only with
  // VARIANT_ALPHABOOL.
  struct Case { VARIANT src; USHORT flags; const char16_t* text; } cases[] = {
      {MakeI4(-42), 0, u"-42"},
      {MakeR8(1.5), 0, u"1.5"},
      {MakeR8(0.1), 0, u"0.1"},
      {MakeR8(1e20), 0, u"1E+20"},
      {MakeBool(VARIANT_TRUE), 0, u"-1"},
      {MakeBool(VARIANT_FALSE), 0, u"0"},
      {MakeBool(VARIANT_TRUE), VARIANT_ALPHABOOL, u"True"},
      {date, 0, u"1/1/2020 12:00:00 PM"},
      {midnight, 0, u"1/1/2020"},
      {timeOnly, 0, u"6:00:00 AM"},
      {cy, 0, u"-1.2345"},
      {empty, 0, u""},
  };
  for (auto& c : cases) {
    VARIANT dst;
    VariantInit(&dst);
    ASSERT_EQ(S_OK, VariantChangeType(&dst, &c.src, c.flags, VT_BSTR)) << tv::ToUtf8(c.text);
    EXPECT_EQ(VT_BSTR, dst.vt);
    EXPECT_EQ(std::u16string(c.text), Text(dst.bstrVal));
    VariantClear(&dst);
  }
}

TEST(VariantChangeType, DereferencesByReference) {
  LONG l = 7;
  double d = 2.25;
  BSTR s = SysAllocString(u"ref");
  DATE when = 43831.0;
  VARIANT ref, dst;
  VariantInit(&dst);
  // A by-reference variant borrows the address of a local and owns nothing, so ref is never
  // cleared and can be pointed at the next value.
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &l;
  ASSERT_EQ(S_OK, VariantChangeType(&dst, &ref, 0, VT_I4));
  EXPECT_EQ(7, dst.lVal);
  ref.vt = VT_BYREF | VT_R8;
  ref.pdblVal = &d;
  ASSERT_EQ(S_OK, VariantChangeType(&dst, &ref, 0, VT_R8));
  EXPECT_EQ(2.25, dst.dblVal);
  ref.vt = VT_BYREF | VT_DATE;
  ref.pdate = &when;
  ASSERT_EQ(S_OK, VariantChangeType(&dst, &ref, 0, VT_DATE));
  EXPECT_EQ(VT_DATE, dst.vt);
  EXPECT_EQ(43831.0, dst.date);
  ref.vt = VT_BYREF | VT_BSTR;
  ref.pbstrVal = &s;
  ASSERT_EQ(S_OK, VariantChangeType(&dst, &ref, 0, VT_BSTR));
  EXPECT_NE(s, dst.bstrVal);  // its own copy
  EXPECT_EQ(u"ref", Text(dst.bstrVal));
  // The text in dst is the test's to release, and s stays valid because dst has its own copy.
  VariantClear(&dst);
  VARIANT inner = MakeI4(9);
  ref.vt = VT_BYREF | VT_VARIANT;
  // Two steps are needed here: follow the pointer to the inner variant, then convert its VT_I4
  // value 9 to 9.0.
  ref.pvarVal = &inner;
  ASSERT_EQ(S_OK, VariantChangeType(&dst, &ref, 0, VT_R8));
  EXPECT_EQ(9.0, dst.dblVal);
  SysFreeString(s);
}

TEST(VariantChangeType, InPlaceAndArrays) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"12");
  // Source and destination are the same variant, so the number must be read from the text before
  // the text is released and overwritten.
  ASSERT_EQ(S_OK, VariantChangeType(&v, &v, 0, VT_I4));
  EXPECT_EQ(VT_I4, v.vt);
  EXPECT_EQ(12, v.lVal);
  ASSERT_EQ(S_OK, VariantChangeType(&v, &v, 0, VT_BSTR));
  EXPECT_EQ(u"12", Text(v.bstrVal));
  VariantClear(&v);
  VARIANT arr, dst;
  VariantInit(&dst);
  arr.vt = VT_ARRAY | VT_I4;
  arr.parray = nullptr;
  // Arrays don't convert to a scalar; the type alone decides this, as the array pointer is null.
  EXPECT_EQ(DISP_E_BADVARTYPE, VariantChangeType(&dst, &arr, 0, VT_I4));
  VARIANT one = MakeI4(1);
  // A reference can't be a target type, because the result would have no storage to point to.
  EXPECT_EQ(DISP_E_BADVARTYPE, VariantChangeType(&dst, &one, 0, VT_BYREF | VT_I4));
}

// ---- dates ----------------------------------------------------------------------------------------
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
  // The braces zero the fields not set below. wDayOfWeek thus stays 0 whatever the date, and the
  // conversion to a date has to ignore it.
  SYSTEMTIME st{};
  st.wYear = y; st.wMonth = mo; st.wDay = d; st.wHour = h; st.wMinute = mi; st.wSecond = s; st.wMilliseconds = ms;
  return st;
}

TEST(OleDate, KnownValuesBothWays) {
  // Day 0 is 30 December 1899, and days of the week count from Sunday as 0. The whole part is the
  // day and the fraction the time, 6:00 being 0.25. Before the epoch the sign applies to the day
  // only: -1.25 is day -1 plus a quarter day, 6:00 on the 29th, and not a quarter day before it.
  // The years 100 and 9999 are the ends of the range.
  struct Case { SYSTEMTIME st; double date; WORD dayOfWeek; } cases[] = {
      {St(1899, 12, 30), 0.0, 6},
      {St(1900, 1, 1), 2.0, 1},
      {St(1900, 1, 2, 6), 3.25, 2},
      {St(1899, 12, 29, 6), -1.25, 5},   // before the epoch: the fraction still runs forward
      {St(1899, 12, 29), -1.0, 5},
      {St(1800, 1, 1, 12), -36522.5, 3},
      {St(2020, 1, 1, 13), 43831.0 + 13.0 / 24.0, 3},
      {St(100, 1, 1), -657434.0, 5},
      {St(9999, 12, 31, 23, 59, 59), 2958465.0 + 86399.0 / 86400.0, 5},
  };
  for (auto& c : cases) {
    double d = 99;
    ASSERT_TRUE(SystemTimeToVariantTime(&c.st, &d)) << c.st.wYear;
    EXPECT_DOUBLE_EQ(c.date, d) << c.st.wYear << "-" << c.st.wMonth << "-" << c.st.wDay;
    SYSTEMTIME back{};
    // Starts from the expected date and not from d, so an error in one direction can't cancel an
    // error in the other.
    ASSERT_TRUE(VariantTimeToSystemTime(c.date, &back));
    EXPECT_EQ(c.st.wYear, back.wYear);
    EXPECT_EQ(c.st.wMonth, back.wMonth);
    EXPECT_EQ(c.st.wDay, back.wDay);
    EXPECT_EQ(c.st.wHour, back.wHour);
    EXPECT_EQ(c.st.wMinute, back.wMinute);
    EXPECT_EQ(c.st.wSecond, back.wSecond);
    EXPECT_EQ(0, back.wMilliseconds);
    EXPECT_EQ(c.dayOfWeek, back.wDayOfWeek) << c.date;
  }
}

TEST(OleDate, NegativeHalfDayIsNoonOfTheEpochDay) {
  SYSTEMTIME st{};
  // The whole part of -0.5 is day 0 and the fraction counts forward, so it means the same as 0.5:
  // noon on 30 December 1899, not noon on the 29th.
  ASSERT_TRUE(VariantTimeToSystemTime(-0.5, &st));
  EXPECT_EQ(1899, st.wYear);
  EXPECT_EQ(30, st.wDay);
  EXPECT_EQ(12, st.wHour);
}

TEST(OleDate, RangeLimits) {
  SYSTEMTIME st{};
  // One day before 1 January 100, which is -657434 and is accepted below.
  EXPECT_FALSE(VariantTimeToSystemTime(-657435.0, &st));
  // 31 December 9999 is day 2958465, so this is the first day past the range.
  EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &st));
  EXPECT_FALSE(VariantTimeToSystemTime(NAN, &st));
  EXPECT_TRUE(VariantTimeToSystemTime(-657434.0, &st));
  double d = 0;
  SYSTEMTIME y10000 = St(10000, 1, 1);
  EXPECT_FALSE(SystemTimeToVariantTime(&y10000, &d));
  SYSTEMTIME badMonth = St(2020, 13, 1);
  EXPECT_FALSE(SystemTimeToVariantTime(&badMonth, &d));
  // 32 is too large for any month. A day up to 31 in a shorter month is a different matter and
  // rolls over, as WindowsInputRules checks.
  SYSTEMTIME badDay = St(2020, 1, 32);
  EXPECT_FALSE(SystemTimeToVariantTime(&badDay, &d));
}

TEST(OleDate, WindowsInputRules) {
  double d = 0, expect = 0;
  SYSTEMTIME ms = St(2020, 1, 1, 0, 0, 1, 999);  // milliseconds are ignored
  SYSTEMTIME noMs = St(2020, 1, 1, 0, 0, 1);
  ASSERT_TRUE(SystemTimeToVariantTime(&ms, &d));
  ASSERT_TRUE(SystemTimeToVariantTime(&noMs, &expect));
  EXPECT_EQ(expect, d);
  // 2001 is not a leap year, so 29 February is one day past the month's end and must equal 1
  // March.
  SYSTEMTIME feb29 = St(2001, 2, 29), mar1 = St(2001, 3, 1);  // past the month's end rolls over
  ASSERT_TRUE(SystemTimeToVariantTime(&feb29, &d));
  ASSERT_TRUE(SystemTimeToVariantTime(&mar1, &expect));
  EXPECT_EQ(expect, d);
  SYSTEMTIME day0 = St(2001, 2, 0), jan31 = St(2001, 1, 31);  // day 0 is the previous month's last
  ASSERT_TRUE(SystemTimeToVariantTime(&day0, &d));
  ASSERT_TRUE(SystemTimeToVariantTime(&jan31, &expect));
  EXPECT_EQ(expect, d);
  // Each shorthand is compared with the date of its full year, so no day numbers need to be
  // spelled out. Year 0 stands for 2000.
  SYSTEMTIME twoDigit = St(0, 1, 1), y2000 = St(2000, 1, 1);  // two-digit years
  ASSERT_TRUE(SystemTimeToVariantTime(&twoDigit, &d));
  ASSERT_TRUE(SystemTimeToVariantTime(&y2000, &expect));
  EXPECT_EQ(expect, d);
  // Year 30 falls in the 1900s, so the switch between the centuries lies somewhere after 0 and no
  // later than 30.
  SYSTEMTIME y30 = St(30, 1, 1), y1930 = St(1930, 1, 1);
  ASSERT_TRUE(SystemTimeToVariantTime(&y30, &d));
  ASSERT_TRUE(SystemTimeToVariantTime(&y1930, &expect));
  EXPECT_EQ(expect, d);
}

TEST(OleDate, OutputRoundsToTheNearestSecond) {
  SYSTEMTIME st{};
  // 59.6 seconds round to 60, which must carry into the minute and give 0:01:00, never a second
  // field of 60.
  ASSERT_TRUE(VariantTimeToSystemTime(43831.0 + 59.6 / 86400.0, &st));
  EXPECT_EQ(1, st.wMinute);
  EXPECT_EQ(0, st.wSecond);
  // 86399.7 seconds round to 86400, a full day, so the carry runs through minutes and hours to
  // midnight of 2 January.
  ASSERT_TRUE(VariantTimeToSystemTime(43831.0 + 86399.7 / 86400.0, &st));  // into the next day
  EXPECT_EQ(2, st.wDay);
  EXPECT_EQ(0, st.wHour);
}

TEST(OleDate, EverySecondOfADayRoundTrips) {
  // A step of 7 takes 12343 samples of the day; as 7 and 60 share no factor, the samples still
  // reach each value of the seconds field.
  for (int s = 0; s < 86400; s += 7) {
    for (double day : {-700.0, 0.0, 44000.0}) {
      // For a negative day the time is subtracted, since the fraction's size counts forward: 6:00
      // on day -700 is -700.25. Adding it would give -699.75, which is 18:00 on day -699.
      const double date = day >= 0 ? day + s / 86400.0 : day - s / 86400.0;
      SYSTEMTIME st{};
      ASSERT_TRUE(VariantTimeToSystemTime(date, &st));
      double back = 0;
      ASSERT_TRUE(SystemTimeToVariantTime(&st, &back));
      // The tolerance is about 0.09 milliseconds, while a second is about 1.16e-5 days.
      // Floating-point noise passes, but a result off by one second does not.
      ASSERT_NEAR(date, back, 1e-9) << day << " " << s;
    }
  }
}

}  // namespace
