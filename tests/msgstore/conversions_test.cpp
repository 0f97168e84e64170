// Conversions between property values and variants (tests run with TZ=CET-1: UTC+1, no DST).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "msgstore/conversions.h"
#include "env.h"
#include "tv/owners.h"
#include "tv/seams/kernel.h"
#include "tv/seams/oleaut.h"
#include "tv/utf.h"
#include "win32.h"

namespace {

// Checks the conversions between property values, variants and plain text in both directions.
// Tests build a tagged value with Prop or a variant with Var, convert it, and compare type, value
// and return flag. Reads start from a Host variant that already holds a text, so a stale result
// shows. Writes start from a fresh _SPropValue_t whose tag is 0, and that tag must still be 0
// after a refusal. Time zone, code pages, allocation failures and platform calls are swapped per
// test through guards and seams, so each swap has to be in place before the conversion it is meant
// to affect.
constexpr ULONGLONG kJan2020NoonUtc = 0x01D5C09AFE39E000ULL;
// The same instant as kJan2020NoonUtc, seen at UTC+1: day 43831 of OLE dates is 2020-01-01, and
// noon UTC is 13:00 there, hence 13/24 of a day.
constexpr double kJan2020_13h = 43831.0 + 13.0 / 24.0;

// Takes the length from the BSTR itself, so embedded zeros count. Null and empty both come back as
// an empty string; a test that cares about the difference must look at the pointer too.
std::u16string Text(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }

using ZoneGuard = tv::test::ScopedTimeZone;

// A variant that holds a text before each conversion, so clearing is observable.
struct Host {
  Host() {
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"previous");
  }
  tv::UniqueVariant owner;
  // Members are initialised in declaration order, so owner has to stay above this reference, which
  // points into it.
  VARIANT& v = *owner.get();
};

// The high 16 bits of a tag are the property id and the low 16 its type. The value is zeroed, so a
// text property left unset has a null pointer.
SPropValue Prop(ULONG tag) {
  SPropValue p{};
  p.ulPropTag = tag;
  return p;
}

// Narrow types widen on reading: 16-bit integers arrive as VT_I4 and floats as VT_R8. The float
// case is 1.5, which is exact in both widths and so can be compared with ==.
TEST(PropToVariant, Scalars) {
  SPropValue i2 = Prop(0x00010002); i2.Value.i = -2;
  SPropValue l = Prop(0x00010003); l.Value.l = -70000;
  SPropValue r4 = Prop(0x00010004); r4.Value.flt = 1.5f;
  SPropValue r8 = Prop(0x00010005); r8.Value.dbl = 0.1;
  SPropValue err = Prop(0x0001000A); err.Value.err = MAPI_E_NOT_FOUND;
  // A stored 1 must arrive as boolVal 1, not as VARIANT_TRUE, which is -1.
  SPropValue b1 = Prop(0x0001000B); b1.Value.b = 1;
  SPropValue b0 = Prop(0x0001000B); b0.Value.b = 0;
  struct Case { SPropValue p; VARTYPE vt; double value; } cases[] = {
      {i2, VT_I4, -2}, {l, VT_I4, -70000}, {r4, VT_R8, 1.5}, {r8, VT_R8, 0.1},
      {err, VT_ERROR, double(MAPI_E_NOT_FOUND)}, {b1, VT_BOOL, 1}, {b0, VT_BOOL, 0},
  };
  for (const auto& c : cases) {
    Host h;
    ASSERT_TRUE(PropToVariant(c.p, &h.v)) << std::hex << c.p.ulPropTag;
    EXPECT_EQ(c.vt, h.v.vt);
    // The arms mix integers and doubles, so the whole expression is a double; 32-bit integers
    // convert to it exactly.
    const double got = c.vt == VT_I4 ? h.v.lVal : c.vt == VT_R8 ? h.v.dblVal : c.vt == VT_ERROR ? h.v.scode : h.v.boolVal;
    EXPECT_EQ(c.value, got) << std::hex << c.p.ulPropTag;
  }
}

TEST(PropToVariant, Texts) {
  SPropValue w = Prop(0x0037001F);
  w.Value.lpszW = const_cast<WCHAR*>(u"abc");
  SPropValue a = Prop(0x0037001E);
  a.Value.lpszA = const_cast<char*>("abc");
  // This tag is a text by its whole value; its low half is not one of the two text types.
  SPropValue att = Prop(TAG_ATTACHMENTS);
  att.Value.lpszW = const_cast<WCHAR*>(u"");
  SPropValue nullW = Prop(0x0037001F);
  SPropValue nullA = Prop(0x0037001E);
  struct Case { SPropValue p; std::u16string text; bool nullBstr; } cases[] = {
      {w, u"abc", false}, {a, u"abc", false}, {att, u"", false}, {nullW, u"", true}, {nullA, u"", true},
  };
  for (const auto& c : cases) {
    Host h;
    ASSERT_TRUE(PropToVariant(c.p, &h.v));
    EXPECT_EQ(VT_BSTR, h.v.vt);
    EXPECT_EQ(c.text, Text(h.v.bstrVal));
    // Text() cannot tell null from empty, so the pointer is checked apart: a null source gives a
    // null BSTR, an empty source a real, empty one.
    EXPECT_EQ(c.nullBstr, h.v.bstrVal == nullptr);
  }
}

TEST(PropToVariant, EightBitTextUsesTheAnsiCodePage) {
  const tv::test::ScopedAnsiCodePage acp("1251");
  SPropValue a = Prop(0x0037001E);
  // "Привет" in code page 1251, one byte per letter.
  a.Value.lpszA = const_cast<char*>("\xCF\xF0\xE8\xE2\xE5\xF2");
  Host h;
  ASSERT_TRUE(PropToVariant(a, &h.v));
  EXPECT_EQ(u"Привет", Text(h.v.bstrVal));
}

// Returning false is not enough: the "previous" text must be gone as well, or a host would read
// the old value as the result.
TEST(PropToVariant, TypesNotConvertedClearTheVariant) {
  for (ULONG type : {0x0102u, 0x0014u, 0x0048u, 0x0006u, 0x0007u, 0x000Du, 0x0001u, 0x101Fu, 0x1003u}) {
    Host h;
    EXPECT_FALSE(PropToVariant(Prop(0x00010000 | type), &h.v)) << std::hex << type;
    EXPECT_EQ(VT_EMPTY, h.v.vt);
  }
}

TEST(PropToVariant, OutOfMemoryGivesFalseAndEmpty) {
  SPropValue w = Prop(0x0037001F);
  w.Value.lpszW = const_cast<WCHAR*>(u"abc");
  SPropValue a = Prop(0x0037001E);
  a.Value.lpszA = const_cast<char*>("abc");
  SPropValue att = Prop(TAG_ATTACHMENTS);
  att.Value.lpszW = const_cast<WCHAR*>(u"x.txt");
  for (const SPropValue& p : {w, a, att}) {
    Host h;
    // Armed only after Host has allocated its own text, and reset before the next round builds
    // another Host.
    tv::seams::oleaut().allocationFailure.FailEvery();
    EXPECT_FALSE(PropToVariant(p, &h.v));
    tv::seams::ResetOleAut();
    EXPECT_EQ(VT_EMPTY, h.v.vt);
  }
}

// Noon UTC is 13:00, 12:00 and 07:00 in the three zones, so EST5 expects 7/24 of a day.
TEST(PropToVariant, TimesBecomeLocalDates) {
  struct Case { const char* tz; ULONGLONG ticks; double date; } cases[] = {
      {"CET-1", kJan2020NoonUtc, kJan2020_13h},
      {"UTC0", kJan2020NoonUtc, 43831.5},
      {"EST5", kJan2020NoonUtc, 43831.0 + 7.0 / 24.0},
      {"CET-1", 0x8000000000000000ULL, 0.0},  // no system time: 0.0, still true
      {"CET-1", 0xFFFFFFFFFFFFFFFFULL, 0.0},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    SPropValue t = Prop(0x30070040);
    t.Value.ft = FILETIME{DWORD(c.ticks), DWORD(c.ticks >> 32)};
    Host h;
    ASSERT_TRUE(PropToVariant(t, &h.v)) << c.tz;
    EXPECT_EQ(VT_DATE, h.v.vt);
    // The tolerance is in days: 1e-9 is less than a tenth of a millisecond.
    EXPECT_NEAR(c.date, h.v.date, 1e-9) << c.tz << " " << std::hex << c.ticks;
  }
}

// The shift shared by the reads of one request answers as FileTimeToLocalFileTime does for
// every time, the refused ones included (east and west of UTC, near both ends of the range).
TEST(LocalTimeShift, AnswersAsThePlatformCall) {
  // The small values fall below zero when shifted west: under EST5 one tick less than an hour
  // does, while exactly five hours lands on 0. The values just under 0x8000000000000000 cross the
  // top of the range when shifted east.
  const ULONGLONG ticks[] = {kJan2020NoonUtc, 0, 1, 3600ULL * 10000000ULL - 1, 5ULL * 3600ULL * 10000000ULL,
                             0x7FFFFFFFFFFFFFFFULL, 0x7FFFFFF000000000ULL, 0x8000000000000000ULL,
                             0xFFFFFFFFFFFFFFFFULL, kJan2020NoonUtc + 1};
  for (const char* tz : {"CET-1", "UTC0", "EST5", "NZST-12"}) {
    ZoneGuard zone(tz);
    // One shift serves all the times of a zone, and a new one is made for each zone, after the
    // guard has set it.
    LocalTimeShift shift;
    for (ULONGLONG t : ticks) {
      const FILETIME utc{DWORD(t), DWORD(t >> 32)};
      FILETIME expected{0x1234, 0x5678}, got{0x1234, 0x5678};
      // Cleared before each of the two calls, so that the error compared is the one that call
      // left, or 0 if it left none.
      SetLastError(0);
      const BOOL platform = FileTimeToLocalFileTime(&utc, &expected);
      const DWORD platformError = GetLastError();
      SetLastError(0);
      const bool shifted = shift.ToLocal(utc, &got);
      EXPECT_EQ(platform != FALSE, shifted) << tz << " " << std::hex << t;
      EXPECT_EQ(platformError, GetLastError()) << tz << " " << std::hex << t;
      // The outputs are compared only on success; what a refused call leaves in them is not part
      // of the agreement.
      if (platform && shifted) {
        EXPECT_EQ(expected.dwLowDateTime, got.dwLowDateTime) << tz << " " << std::hex << t;
        EXPECT_EQ(expected.dwHighDateTime, got.dwHighDateTime) << tz << " " << std::hex << t;
      }
    }
  }
}

// Dates read through a shared shift are those read one by one.
TEST(PropToVariant, TimesThroughASharedShiftMatchSingleReads) {
  ZoneGuard zone("EST5");
  LocalTimeShift shift;
  // A time without a date comes second, so the test also shows that a refused time does not spoil
  // the shift for those after it. The fourth value is one hour past the first.
  for (ULONGLONG t : std::initializer_list<ULONGLONG>{kJan2020NoonUtc, 0x8000000000000000ULL, 1ULL, kJan2020NoonUtc + 36000000000ULL, 0ULL}) {
    SPropValue p = Prop(0x30070040);
    p.Value.ft = FILETIME{DWORD(t), DWORD(t >> 32)};
    Host alone, shared;
    ASSERT_TRUE(PropToVariant(p, &alone.v));
    ASSERT_TRUE(PropToVariant(p, &shared.v, &shift));
    EXPECT_EQ(VT_DATE, shared.v.vt);
    // Exact equality, with no tolerance: sharing the shift may not alter even the last bit.
    EXPECT_EQ(alone.v.date, shared.v.date) << std::hex << t;
  }
}

// VariantInit sets only the type, so the caller must fill in the value before using it. Nothing
// here frees a text put in later; that stays with the caller.
VARIANT Var(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}

TEST(VariantToProp, NumbersAndBooleans) {
  VARIANT i4 = Var(VT_I4); i4.lVal = 42;
  VARIANT r8 = Var(VT_R8); r8.dblVal = 2.5;
  VARIANT t = Var(VT_BOOL); t.boolVal = VARIANT_TRUE;
  VARIANT f = Var(VT_BOOL); f.boolVal = VARIANT_FALSE;
  _SPropValue_t v1, v2, v3, v4;
  ASSERT_TRUE(VariantToProp(i4, v1, 0x0E080003));
  EXPECT_EQ(0x0E080003u, v1.ulPropTag);
  EXPECT_EQ(42, v1.Value.l);
  EXPECT_EQ(0u, v1.Value.ft.dwHighDateTime);  // only the integer's bytes are written
  ASSERT_TRUE(VariantToProp(r8, v2, 0x00010005));
  EXPECT_EQ(0x00010005u, v2.ulPropTag);
  EXPECT_EQ(2.5, v2.Value.dbl);
  ASSERT_TRUE(VariantToProp(t, v3, 0x0001000B));
  EXPECT_EQ(0x0001000Bu, v3.ulPropTag);
  EXPECT_NE(0, v3.Value.b);
  EXPECT_EQ(0xFFFF, v3.Value.b);  // VT_BOOL to VT_UI2 of VARIANT_TRUE
  ASSERT_TRUE(VariantToProp(f, v4, 0x0001000B));
  EXPECT_EQ(0, v4.Value.b);
  // A boolean read from the message as 1 and written back stays 1.
  SPropValue stored{};
  stored.ulPropTag = 0x0001000B;
  stored.Value.b = 1;
  VARIANT host;
  VariantInit(&host);
  // The variant now holds boolVal 1, so the way back yields 1, where a host's own VARIANT_TRUE
  // yields 0xFFFF.
  ASSERT_TRUE(PropToVariant(stored, &host));
  _SPropValue_t v5;
  ASSERT_TRUE(VariantToProp(host, v5, 0x0001000B));
  EXPECT_EQ(1, v5.Value.b);
}

// The pairing of types decides here, not the value: 42 would fit a float or a text, yet a VT_I4 is
// refused for both.
TEST(VariantToProp, ValuesThatDoNotFitTheTargetTypeAreRefused) {
  VARIANT i4 = Var(VT_I4); i4.lVal = 42;
  VARIANT r8 = Var(VT_R8); r8.dblVal = 2.5;
  VARIANT date = Var(VT_DATE); date.date = kJan2020_13h;
  VARIANT b = Var(VT_BOOL); b.boolVal = VARIANT_TRUE;
  struct Case { VARIANT v; ULONG target; } cases[] = {
      {i4, 0x0037001F}, {i4, 0x0037001E}, {i4, 0x30070040}, {i4, 0x00010004}, {r8, 0x0037001F},
      {r8, 0x00010002}, {date, 0x0037001F}, {date, 0x00010005}, {b, 0x0037001F}, {b, 0x00010003},
  };
  for (const auto& c : cases) {
    _SPropValue_t v;
    EXPECT_FALSE(VariantToProp(c.v, v, c.target)) << c.v.vt << " " << std::hex << c.target;
    EXPECT_EQ(0u, v.ulPropTag);
  }
}

// PT_I2 and PT_R4 read as VT_I4 and VT_R8; written back they keep their own type, and what does
// not fit that type is refused.
TEST(VariantToProp, NarrowNumbersTakeWhatFits) {
  // The integer cases sit on both sides of the 16-bit limits. The largest float is about 3.4e38,
  // so 3.0e38 is stored and 3.5e38 refused; 0.1 fits but comes back rounded to 0.1f.
  struct Case { VARTYPE vt; double in; ULONG target; bool ok; double stored; } cases[] = {
      {VT_I4, -2, 0x00010002, true, -2},
      {VT_I4, 32767, 0x00010002, true, 32767},
      {VT_I4, -32768, 0x00010002, true, -32768},
      {VT_I4, 32768, 0x00010002, false, 0},
      {VT_I4, -32769, 0x00010002, false, 0},
      {VT_R8, 1.5, 0x00010004, true, 1.5},
      {VT_R8, 0.1, 0x00010004, true, double(0.1f)},
      {VT_R8, 3.0e38, 0x00010004, true, double(3.0e38f)},
      {VT_R8, 3.5e38, 0x00010004, false, 0},
      {VT_R8, -1.0e300, 0x00010004, false, 0},
  };
  for (const auto& c : cases) {
    VARIANT v = Var(c.vt);
    if (c.vt == VT_I4) v.lVal = LONG(c.in);
    else v.dblVal = c.in;
    _SPropValue_t p;
    ASSERT_EQ(c.ok, VariantToProp(v, p, c.target)) << c.in;
    if (!c.ok) {
      EXPECT_EQ(0u, p.ulPropTag);
      continue;
    }
    EXPECT_EQ(c.target, p.ulPropTag);
    VARIANT back;
    VariantInit(&back);
    ASSERT_TRUE(PropToVariant(p, &back));
    EXPECT_EQ(c.stored, c.vt == VT_I4 ? double(back.lVal) : back.dblVal) << c.in;
    EXPECT_EQ(0u, p.Value.ft.dwHighDateTime);  // only the narrow value's bytes are written
  }
}

// The stored tag is the target's id with type 0x001F, whatever type was asked for: 0x30070040
// becomes 0x3007001F. A null BSTR is stored as an empty text, never as a null pointer.
TEST(VariantToProp, TextsAlwaysBecomeUnicodeUnderTheTargetId) {
  struct Case { const char16_t* text; ULONG target; ULONG tag; std::u16string stored; } cases[] = {
      {u"abc", 0x0037001F, 0x0037001F, u"abc"},
      {u"abc", 0x0037001E, 0x0037001F, u"abc"},
      {u"", 0x0037001F, 0x0037001F, u""},
      {nullptr, 0x0037001F, 0x0037001F, u""},
      // A target of another type: the text keeps the property id and is a PT_UNICODE text.
      {u"some text", 0x30070040, 0x3007001F, u"some text"},
      {u"7", 0x0E070003, 0x0E07001F, u"7"},
      {u"bytes", 0x10090102, 0x1009001F, u"bytes"},
      {u"flag", 0x0E1F000B, 0x0E1F001F, u"flag"},
  };
  for (const auto& c : cases) {
    VARIANT s = Var(VT_BSTR);
    s.bstrVal = c.text ? SysAllocString(c.text) : nullptr;
    _SPropValue_t v;
    ASSERT_TRUE(VariantToProp(s, v, c.target));
    EXPECT_EQ(c.tag, v.ulPropTag);
    ASSERT_NE(nullptr, v.Value.lpszW);
    EXPECT_EQ(c.stored, std::u16string(v.Value.lpszW));
    EXPECT_TRUE(v.OwnsText());
    if (s.bstrVal) {
      EXPECT_NE(static_cast<const WCHAR*>(s.bstrVal), v.Value.lpszW);
    }
    VariantClear(&s);
    EXPECT_EQ(c.stored, std::u16string(v.Value.lpszW));  // still there after the host freed its text
  }
}

TEST(VariantToProp, ModifiedVariantsAreConvertedFirst) {
  ZoneGuard zone("CET-1");
  LONG l = 17;
  double d = 0.75;
  BSTR s = SysAllocString(u"by ref");
  VARIANT_BOOL b = VARIANT_TRUE;
  DATE when = kJan2020_13h;
  VARIANT rl = Var(VT_BYREF | VT_I4); rl.plVal = &l;
  VARIANT rd = Var(VT_BYREF | VT_R8); rd.pdblVal = &d;
  VARIANT rs = Var(VT_BYREF | VT_BSTR); rs.pbstrVal = &s;
  VARIANT rb = Var(VT_BYREF | VT_BOOL); rb.pboolVal = &b;
  VARIANT rt = Var(VT_BYREF | VT_DATE); rt.pdate = &when;
  _SPropValue_t v1, v2, v3, v4, v5;
  ASSERT_TRUE(VariantToProp(rl, v1, 0x0E080003));
  EXPECT_EQ(17, v1.Value.l);
  ASSERT_TRUE(VariantToProp(rd, v2, 0x00010005));
  EXPECT_EQ(0.75, v2.Value.dbl);
  ASSERT_TRUE(VariantToProp(rs, v3, 0x0037001E));
  EXPECT_EQ(std::u16string(u"by ref"), std::u16string(v3.Value.lpszW));
  ASSERT_TRUE(VariantToProp(rb, v4, 0x0001000B));
  EXPECT_EQ(0xFFFF, v4.Value.b);
  ASSERT_TRUE(VariantToProp(rt, v5, 0x30070040));  // the date it refers to, not the pointer bits
  EXPECT_EQ(kJan2020NoonUtc, (ULONGLONG(v5.Value.ft.dwHighDateTime) << 32) | v5.Value.ft.dwLowDateTime);
  // A by-reference variant does not own what it points to, so the text is freed by hand, once v3
  // has been made from it.
  SysFreeString(s);
  VARIANT arr = Var(VT_ARRAY | VT_I4);
  arr.parray = nullptr;
  _SPropValue_t v6;
  EXPECT_FALSE(VariantToProp(arr, v6, 0x0E080003));
  EXPECT_EQ(0u, v6.ulPropTag);
}

TEST(VariantToProp, FailedPlatformConversionLeavesTheValue) {
  // Booleans are converted through VariantChangeType, so making it fail reaches this path; the
  // refusal must look like any other, with the tag still 0.
  tv::seams::oleaut().VariantChangeType = [](VARIANTARG*, const VARIANTARG*, USHORT, VARTYPE) {
    return DISP_E_TYPEMISMATCH;
  };
  VARIANT b = Var(VT_BOOL);
  b.boolVal = VARIANT_TRUE;
  _SPropValue_t v;
  EXPECT_FALSE(VariantToProp(b, v, 0x0001000B));
  EXPECT_EQ(0u, v.ulPropTag);
}

// Even integer types such as VT_I2 and VT_UI4 are refused for an integer target; of the integers
// only VT_I4 is taken.
TEST(VariantToProp, OtherTypesAreRefused) {
  for (VARTYPE vt : {VT_EMPTY, VT_NULL, VT_I2, VT_UI4, VT_CY, VT_DECIMAL, VT_ERROR, VT_UNKNOWN, VT_R4, VT_UI2}) {
    VARIANT x = Var(vt);
    x.llVal = 0;
    x.vt = vt;
    _SPropValue_t v;
    EXPECT_FALSE(VariantToProp(x, v, 0x00010003)) << vt;
    EXPECT_EQ(0u, v.ulPropTag);
  }
}

TEST(VariantToProp, DatesBecomeUtcFileTimes) {
  struct Case { const char* tz; double date; ULONGLONG ticks; } cases[] = {
      {"CET-1", kJan2020_13h, kJan2020NoonUtc},
      {"UTC0", 43831.5, kJan2020NoonUtc},
      {"EST5", 43831.0 + 7.0 / 24.0, kJan2020NoonUtc},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    VARIANT d = Var(VT_DATE);
    d.date = c.date;
    _SPropValue_t v;
    ASSERT_TRUE(VariantToProp(d, v, 0x30070040)) << c.tz;
    EXPECT_EQ(0x30070040u, v.ulPropTag);
    // 13/24 has no exact binary form, yet the ticks must match exactly, so the conversion has to
    // settle on whole seconds.
    EXPECT_EQ(c.ticks, (ULONGLONG(v.Value.ft.dwHighDateTime) << 32) | v.Value.ft.dwLowDateTime) << c.tz;
  }
}

TEST(VariantToProp, DatesWithoutAFileTimeAreRefused) {
  ZoneGuard zone("CET-1");
  // The first two lie one day outside the OLE date range at either end. The 1601 case is local
  // midnight at UTC+1, which is 23:00 UTC on the last day of 1600; -200000 is a valid OLE date but
  // too early for a file time.
  for (double date : {-657435.0, 2958466.0, -109205.0 /* 1601-01-01 00:00 local is before 1601 UTC */,
                      -200000.0 /* 1352 */, double(NAN)}) {
    VARIANT d = Var(VT_DATE);
    d.date = date;
    _SPropValue_t v;
    EXPECT_FALSE(VariantToProp(d, v, 0x30070040)) << date;
    EXPECT_EQ(0u, v.ulPropTag);
  }
}

// The last case is one tick short of the next second and must drop back to the second it began in,
// not round up.
TEST(Conversions, TimeRoundTripIsExactToTheSecond) {
  constexpr ULONGLONG kSecond = 10000000ULL;
  struct Case { ULONGLONG read, stored; } cases[] = {
      {kJan2020NoonUtc, kJan2020NoonUtc},
      {kJan2020NoonUtc + kSecond * 3599, kJan2020NoonUtc + kSecond * 3599},
      {116444736000000000ULL, 116444736000000000ULL},
      {kJan2020NoonUtc + 9999999, kJan2020NoonUtc},  // OLE dates hold whole seconds
  };
  for (const auto& c : cases) {
    SPropValue t = Prop(0x0E060040);
    t.Value.ft = FILETIME{DWORD(c.read), DWORD(c.read >> 32)};
    VARIANT host;
    VariantInit(&host);
    ASSERT_TRUE(PropToVariant(t, &host));
    _SPropValue_t back;
    ASSERT_TRUE(VariantToProp(host, back, 0x0E060040));
    EXPECT_EQ(c.stored, (ULONGLONG(back.Value.ft.dwHighDateTime) << 32) | back.Value.ft.dwLowDateTime);
  }
}

// The bare union does not say which member is set; the tag passed beside it does. A null text and
// a type that is not a text both give an empty string.
TEST(PropToText, Cases) {
  _PV w{};
  w.lpszW = const_cast<WCHAR*>(u"long name.txt");
  EXPECT_EQ(WString(u"long name.txt"), PropToText(w, 0x3707001F));
  _PV a{};
  a.lpszA = const_cast<char*>("short.txt");
  EXPECT_EQ(WString(u"short.txt"), PropToText(a, 0x3707001E));
  _PV none{};
  EXPECT_EQ(WString(), PropToText(none, 0x3707001F));
  EXPECT_EQ(WString(), PropToText(none, 0x3707001E));
  _PV l{};
  l.l = 5;
  EXPECT_EQ(WString(), PropToText(l, 0x0E080003));
}

// The same six bytes are read twice: PropToText follows the thread's page 1251 and gives Cyrillic,
// PropToVariant follows the system's 1252 and gives accented Latin letters.
TEST(PropToText, EightBitTextsOfAttachmentNamesUseTheThreadsCodePageAndValuesTheSystems) {
  // The system's ANSI code page is Western, the thread's Cyrillic.
  const tv::test::ScopedAnsiCodePage acp("1252");
  tv::seams::kernel().threadAnsiCodePage = 1251;
  char bytes[] = "\xCF\xF0\xE8\xE2\xE5\xF2";
  _PV a{};
  a.lpszA = bytes;
  EXPECT_EQ(WString(u"Привет"), PropToText(a, 0x3707001E));
  SPropValue p = {};
  p.ulPropTag = 0x0037001E;
  p.Value.lpszA = bytes;
  VARIANT v;
  VariantInit(&v);
  ASSERT_TRUE(PropToVariant(p, &v));
  ASSERT_EQ(VT_BSTR, v.vt);
  EXPECT_EQ(std::u16string(u"\u00CF\u00F0\u00E8\u00E2\u00E5\u00F2"), Text(v.bstrVal));
  VariantClear(&v);
}

TEST(PropToText, LongEightBitTextUsesTheThreadCodePage) {
  const tv::test::ScopedAnsiCodePage acp("932");
  std::string bytes;
  WString expected;
  for (int i = 0; i < 200; ++i) {  // past the 128-unit first buffer
    // One character in code page 932 takes two bytes, so 200 characters are 400 bytes but 200
    // units.
    bytes += "\x93\xFA";
    expected += u"日";
  }
  _PV a{};
  a.lpszA = bytes.data();
  EXPECT_EQ(expected, PropToText(a, 0x3707001E));
  // Shrinking does not move the string's buffer, so a.lpszA stays valid and now ends at the new
  // terminator.
  bytes.resize(254);  // 127 characters + terminator: fits the first buffer exactly
  EXPECT_EQ(expected.substr(0, 127), PropToText(a, 0x3707001E));
}

}  // namespace
