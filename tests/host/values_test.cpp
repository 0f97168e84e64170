// The host tool's own pieces: dates, the VALUE syntax, JSON quoting, attribute checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/hresults.h"
#include "host/text.h"
#include "host/values.h"
#include "temp_dir.h"
#include "utf_cases.h"

namespace {

using host::LocalTime;

// The date is a count of days from 1899-12-30, with the time of day as the fraction. Before that
// day the fraction still adds to the magnitude: 1899-12-29 06:00 is one day back plus a quarter
// day, so -1.25 and not -0.75.
struct DateCase {
  LocalTime t;
  double date;
};

TEST(HostDates, KnownDatesConvertBothWays) {
  const DateCase cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
      {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
      {{1899, 12, 30, 12, 0, 0, 0}, 0.5},
      {{1899, 12, 29, 6, 0, 0, 0}, -1.25},
      {{1800, 1, 1, 18, 0, 0, 0}, -36522.75},
      {{2024, 3, 5, 7, 4, 0, 0}, 45356.0 + (7 * 60 + 4) / 1440.0},
      {{2020, 1, 1, 13, 0, 0, 500}, 43831.0 + (13 * 3600 + 0.5) / 86400.0},
      {{9999, 12, 31, 23, 59, 59, 0}, 2958465.0 + 86399.0 / 86400.0},
      {{100, 1, 1, 0, 0, 0, 0}, -657434.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(host::FormatLocalTime(c.t));
    // The tolerance of 1e-9 day is about 0.09 ms, so an error of a whole millisecond would show.
    EXPECT_NEAR(host::DateFromLocalTime(c.t), c.date, 1e-9);
    LocalTime back;
    ASSERT_TRUE(host::LocalTimeFromDate(c.date, &back));
    // Comparing the printed forms checks each part down to the millisecond. Fractions such as
    // 424/1440 have no exact binary value, so the way back has to round to the nearest millisecond
    // instead of cutting off.
    EXPECT_EQ(host::FormatLocalTime(back), host::FormatLocalTime(c.t));
  }
}

TEST(HostDates, AgreeWithThePlatformConversionOverManyDays) {
  // The platform's SystemTimeToVariantTime is an independent implementation of the same calendar.
  for (int y = 1601; y <= 2400; y += 7) {
    for (int m = 1; m <= 12; m += 5) {
      // The day stays between 26 and 28, so it exists in any month, leap year or not, while the
      // time varies with the year. For 1601 and month 1 this gives 1601-01-26 17:47:53. The years
      // lie on both sides of day zero, so negative dates are compared too.
      LocalTime t{y, m, 28 - (y % 3), y % 24, (y * 7) % 60, (y * 13) % 60, 0};
      SYSTEMTIME st{};
      st.wYear = static_cast<WORD>(t.year);
      st.wMonth = static_cast<WORD>(t.month);
      st.wDay = static_cast<WORD>(t.day);
      st.wHour = static_cast<WORD>(t.hour);
      st.wMinute = static_cast<WORD>(t.minute);
      st.wSecond = static_cast<WORD>(t.second);
      double platform = 0;
      ASSERT_TRUE(SystemTimeToVariantTime(&st, &platform));
      // 1e-7 day is about 9 ms, well below the one-second resolution of these times.
      EXPECT_NEAR(host::DateFromLocalTime(t), platform, 1e-7) << host::FormatLocalTime(t);
    }
  }
}

// The forms the tool prints a date in: ISO 8601 with the zone offset or Z (JSON), and the
// plain local form with milliseconds. Padding holds for the smallest and largest parts.
TEST(HostDates, PrintedFormsPadEveryPart) {
  // The offset is in seconds east of UTC: -34200 is nine and a half hours behind, printed as
  // -09:30. With -60 the hour part is zero, so the sign has to come from the whole offset to give
  // -00:01. The ISO form shows milliseconds just when they are not zero; the plain form has them
  // in each case.
  struct Case {
    LocalTime t;
    int offset;
    bool utc;
    const char* iso;
    const char* plain;
  } cases[] = {
      {{2024, 1, 5, 3, 4, 5, 0}, 3600, false, "2024-01-05T03:04:05+01:00", "2024-01-05T03:04:05.000"},
      {{2024, 1, 5, 3, 4, 5, 7}, 0, true, "2024-01-05T03:04:05.007Z", "2024-01-05T03:04:05.007"},
      {{100, 12, 31, 23, 59, 59, 999}, -34200, false, "0100-12-31T23:59:59.999-09:30", "0100-12-31T23:59:59.999"},
      {{9999, 10, 10, 0, 0, 0, 40}, 50400, false, "9999-10-10T00:00:00.040+14:00", "9999-10-10T00:00:00.040"},
      {{1899, 12, 30, 12, 30, 0, 0}, -60, false, "1899-12-30T12:30:00-00:01", "1899-12-30T12:30:00.000"},
      {{1601, 1, 1, 0, 0, 0, 0}, 0, false, "1601-01-01T00:00:00+00:00", "1601-01-01T00:00:00.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iso);
    EXPECT_EQ(host::IsoTime(c.t, c.offset, c.utc), c.iso);
    EXPECT_EQ(host::FormatLocalTime(c.t), c.plain);
  }
}

// The first two values lie outside the span from -657434 (0100-01-01) to 2958465 (9999-12-31). NaN
// compares false with any bound, so a plain test for too small or too large would let it through.
TEST(HostDates, OutOfRangeDatesAreNotShown) {
  LocalTime t;
  EXPECT_FALSE(host::LocalTimeFromDate(-700000.0, &t));
  EXPECT_FALSE(host::LocalTimeFromDate(3000000.0, &t));
  EXPECT_FALSE(host::LocalTimeFromDate(NAN, &t));
}

// The time may be left out, or its seconds, and a space may stand for the T. A fraction needs
// three digits, parts keep their full width, and a zone mark is refused because the text is taken
// as local time. Year 100 is the lowest: 0099-12-31 fails where 0100-01-01 passes.
TEST(HostDates, ParseAcceptsOnlyRealLocalTimes) {
  const char* good[] = {"2024-03-05T07:04:00", "2024-03-05 07:04", "2024-03-05", "2024-02-29T23:59:59.999",
                        "0100-01-01T00:00"};
  for (const char* g : good) {
    LocalTime t;
    EXPECT_TRUE(host::ParseLocalTime(g, &t)) << g;
  }
  const char* bad[] = {"2023-02-29",          "2024-13-01",      "2024-03-05T24:00", "2024-03-05T07:60",
                       "2024-03-05T07:04:00Z", "24-03-05",       "2024-3-5",         "0099-12-31",
                       "2024-03-05T07:04:00.5", "2024-03-05T",   "", "now"};
  for (const char* b : bad) {
    LocalTime t;
    EXPECT_FALSE(host::ParseLocalTime(b, &t)) << b;
  }
}

// A prefix chooses the type, and text without a known prefix is a string, so "x:5" is no error.
// The s: prefix lets a string begin with what would otherwise be read as another form: "s:i:42"
// gives the text "i:42". The table checks types; the lines after it check the stored values.
TEST(HostValues, ValueFormsGiveTheirVariantTypes) {
  struct Case {
    const char* text;
    VARTYPE vt;
  } cases[] = {{"hello", VT_BSTR},      {"", VT_BSTR},        {"s:i:42", VT_BSTR},  {"x:5", VT_BSTR},
               {"i:42", VT_I4},         {"i:-2147483648", VT_I4}, {"r:1.5", VT_R8}, {"r:-1e300", VT_R8},
               {"b:true", VT_BOOL},     {"b:No", VT_BOOL},    {"d:2024-03-05T07:04:00", VT_DATE}};
  for (const auto& c : cases) {
    host::ValueSpec form;
    std::string error;
    ASSERT_TRUE(host::ParseValueSpec(c.text, &form, &error)) << c.text << ": " << error;
    EXPECT_EQ(form.vt, c.vt) << c.text;
  }
  host::ValueSpec form;
  std::string error;
  ASSERT_TRUE(host::ParseValueSpec("s:i:42", &form, &error));
  EXPECT_EQ(host::Narrow(form.text), "i:42");
  ASSERT_TRUE(host::ParseValueSpec("i:-7", &form, &error));
  EXPECT_EQ(form.i4, -7);
  ASSERT_TRUE(host::ParseValueSpec("b:TRUE", &form, &error));
  EXPECT_EQ(form.boolean, VARIANT_TRUE);
  ASSERT_TRUE(host::ParseValueSpec("d:2024-03-05T07:04:00", &form, &error));
  EXPECT_NEAR(form.date, 45356.0 + (7 * 60 + 4) / 1440.0, 1e-9);
}

TEST(HostValues, MalformedValuesAreRefusedWithAReason) {
  // 2147483648 is one past the largest 32-bit signed integer. The words inf and nan are refused
  // although common number parsers such as strtod accept them.
  const char* bad[] = {"i:",    "i:4x",  "i:2147483648", "i:1.5", "r:",       "r:abc", "r:inf", "r:nan",
                       "b:",    "b:maybe", "d:2024-02-30", "d:tomorrow", "@", "@/no/such/file/anywhere"};
  for (const char* b : bad) {
    host::ValueSpec form;
    std::string error;
    EXPECT_FALSE(host::ParseValueSpec(b, &form, &error)) << b;
    EXPECT_FALSE(error.empty()) << b;
  }
}

TEST(HostValues, FileValueIsUtf8TextWithoutItsByteOrderMark) {
  const tv::test::TempDir dir("trelvane-host-value");
  const auto path = dir / "value.txt";
  {
    // Binary mode keeps the bytes as written, including \r\n. The enclosing block closes the
    // stream, so the content is flushed before ParseValueSpec reads the file.
    std::ofstream f(path, std::ios::binary);
    f << "\xEF\xBB\xBF" << "line 1\r\n\xD0\x96 \xF0\x9F\x98\x80";
  }
  host::ValueSpec form;
  std::string error;
  ASSERT_TRUE(host::ParseValueSpec("@" + path.string(), &form, &error)) << error;
  EXPECT_EQ(form.vt, VT_BSTR);
  // The expected text starts at 'l', without U+FEFF. The four-byte character U+1F600 becomes the
  // pair D83D DE00, and the final 0 ends the array for the WString constructor.
  const WCHAR want[] = {'l', 'i', 'n', 'e', ' ', '1', '\r', '\n', 0x0416, ' ', 0xD83D, 0xDE00, 0};
  EXPECT_EQ(form.text, WString(want));
}

TEST(HostText, Utf8AndUtf16RoundTripAndReplaceMalformedInput) {
  EXPECT_EQ(host::Narrow(host::Widen("a\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80")), "a\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80");
  const WCHAR replaced[] = {0xFFFD, 0xFFFD, 'x', 0xFFFD, 0};
  // C0 cannot begin a sequence and 80 cannot stand alone, so each becomes its own U+FFFD before
  // the x.
  EXPECT_EQ(host::Widen("\xC0\x80x\xED\xA0\x80").substr(0, 3), WString(replaced).substr(0, 3));
  const WCHAR lone[] = {'a', 0xDC00, 'b'};
  // The array has no terminator, so the length is passed. The expected literal is split because
  // "\xBDb" would be read as one longer hex escape.
  EXPECT_EQ(host::Narrow(lone, 3), "a\xEF\xBF\xBD" "b");
}

// The tool's conversions are the codec's policies: text as MultiByteToWideChar gives it (one
// U+FFFD per ill-formed part), file values strictly, file names with their bytes kept.
TEST(HostText, ConversionsTreatIllFormedInputAsTheCodecsPolicies) {
  for (const std::string& b : tv::testing::Utf8HardCases()) {
    SCOPED_TRACE(b);
    EXPECT_EQ(tv::FromUtf8(b, tv::UtfPolicy::kReplace), host::Widen(b));
    EXPECT_EQ(tv::FromUtf8(b, tv::UtfPolicy::kEscapeBytes), host::WidenPath(b));
    // Replacement loses the original bytes, but the path conversion must give them back even when
    // they are ill-formed, or a file with such a name could not be opened again.
    EXPECT_EQ(b, host::NarrowPath(host::WidenPath(b)));
    WString strict;
    std::size_t bad = 999, codecBad = 999;
    const bool ok = host::WidenStrict(b, &strict, &bad);
    // Both strict checks must reach the same verdict, and on failure the values they report
    // through their last argument must match as well.
    EXPECT_EQ(tv::IsUtf8(b, &codecBad), ok);
    EXPECT_EQ(ok, host::IsUtf8(b));
    if (ok) {
      EXPECT_EQ(host::Widen(b), strict);
    } else {
      EXPECT_EQ(codecBad, bad);
    }
  }
  for (const std::u16string& w : tv::testing::Utf16HardCases())
    EXPECT_EQ(tv::ToUtf8(w, tv::UtfPolicy::kReplace), host::Narrow(w));
  // The terminal shows each byte of an ill-formed part, and a well-formed sequence as it is.
  struct Case { std::string in, shown; } cases[] = {
      {"\xE2\x82" "A", "\\xe2\\x82A"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"\xF0\x9F\x98", "\\xf0\\x9f\\x98"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\x80", "\\xc0\\x80"},
      {"\xF4\x90\x80\x80!", "\\xf4\\x90\\x80\\x80!"},
  };
  // An encoded surrogate (ED A0 80), an overlong form (C0 80) and a value above U+10FFFF (F4 90 80
  // 80) are as ill-formed as a truncated sequence. The character after the bad part is kept, as
  // the A after E2 82 shows.
  for (const Case& c : cases) EXPECT_EQ(c.shown, host::TerminalText(c.in, false)) << c.in;
  // JSON keeps each lone surrogate as its escape.
  const WCHAR lone[] = {0xD800, 'a', 0xDCE9, 0xD800, 0xD800, 0xDC00};
  // The fourth unit is lone because another high surrogate follows it. The fifth and sixth form a
  // pair, U+10000, written as the UTF-8 bytes F0 90 80 80.
  EXPECT_EQ("\"\\ud800a\\udce9\\ud800\xF0\x90\x80\x80\"", host::JsonQuote(lone, 6));
}

TEST(HostText, JsonQuoteEscapesAndKeepsLoneSurrogates) {
  // The last DC00 follows a completed pair, so it must be escaped by itself and not joined to the
  // DE00 before it.
  const WCHAR s[] = {'"', '\\', '\n', 0x01, 0xE9, 0xD83D, 0xDE00, 0xDC00};
  EXPECT_EQ(host::JsonQuote(s, 8), "\"\\\"\\\\\\n\\u0001\xC3\xA9\xF0\x9F\x98\x80\\udc00\"");
  EXPECT_EQ(host::JsonQuote(std::string_view("")), "\"\"");
}

// Runs of printable ASCII are copied as they are; each character around or between them is
// written in its own form, in both overloads (UTF-16 and UTF-8).
TEST(HostText, JsonQuoteRunsOfPlainCharactersAndWhatBreaksThem) {
  struct Case {
    std::u16string in;
    std::string json;
  } cases[] = {
      {u"plain text, 100% (ASCII) ~ {ok} [/]", "\"plain text, 100% (ASCII) ~ {ok} [/]\""},
      {u" ", "\" \""},
      {u"~\x7f~", "\"~\\u007f~\""},
      {u"a\x1f" "b", "\"a\\u001fb\""},
      {u"say \"hi\"", "\"say \\\"hi\\\"\""},
      {u"C:\\dir\\", "\"C:\\\\dir\\\\\""},
      {u"tab\there\r\n", "\"tab\\there\\r\\n\""},
      {u"caf\u00e9 \u20ac5", "\"caf\xC3\xA9 \xE2\x82\xAC" "5\""},
      {u"\u0080x", "\"\xC2\x80x\""},
      {u"x\U0001F600y", "\"x\xF0\x9F\x98\x80y\""},
  };
  // No input holds a lone surrogate, so converting it to UTF-8 loses nothing and both overloads
  // must give identical JSON. U+007F is escaped, while U+0080 and above are written as UTF-8.
  for (const Case& c : cases) {
    EXPECT_EQ(c.json, host::JsonQuote(reinterpret_cast<const WCHAR*>(c.in.data()), c.in.size())) << c.json;
    EXPECT_EQ(c.json, host::JsonQuote(std::string_view(tv::ToUtf8(c.in, tv::UtfPolicy::kReplace)))) << c.json;
  }
}

// The quoting as the rules say it, one code unit after another: the short escapes, \u00XX for
// the other controls and DEL, UTF-8 for the rest, \uXXXX for an unpaired surrogate.
std::string ReferenceJsonQuote(const std::u16string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    char buf[16];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      tv::AppendUtf8(out, c);
    }
  }
  return out + "\"";
}

std::string Quoted(const std::u16string& s) {
  return host::JsonQuote(reinterpret_cast<const WCHAR*>(s.data()), s.size());
}

// Every code unit, alone, between plain characters and next to each kind of surrogate; and long
// texts, where the writer's blocks end in the middle of escapes and multi-byte characters.
TEST(HostText, JsonQuoteWritesEveryCodeUnitAsTheRulesSay) {
  for (char32_t u = 0; u <= 0xFFFF; ++u) {
    const char16_t c = static_cast<char16_t>(u);
    for (const std::u16string& s : {std::u16string(1, c), std::u16string(u"a") + c + u"b",
                                    std::u16string(1, c) + u"\xDC00", std::u16string(u"\xD800") + c}) {
      ASSERT_EQ(Quoted(s), ReferenceJsonQuote(s)) << "unit " << static_cast<unsigned>(u);
    }
  }
  const char16_t mix[] = {u'a', u'"', u'\n', 0x01, 0x7F, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0xDC00, u'\\', u'z'};
  for (std::size_t length : {500u, 507u, 511u, 512u, 513u, 1000u, 4099u}) {
    for (std::size_t start = 0; start < std::size(mix); ++start) {
      std::u16string s;
      for (std::size_t k = 0; k < length; ++k) s += mix[(start + k * 7) % std::size(mix)];
      ASSERT_EQ(Quoted(s), ReferenceJsonQuote(s)) << "length " << length << " from " << start;
      const std::u16string plainThenEscape = std::u16string(length, u'x') + u"\"\xD800\U0001F600";
      ASSERT_EQ(Quoted(plainThenEscape), ReferenceJsonQuote(plainThenEscape)) << length;
    }
  }
}

// Plain characters go out several at a time: every code unit, at each place among sixteen
// plain ones, and long plain texts that end a block of the writer anywhere, come out as the
// rules say (a unit the block copy took for plain, or one it lost, shows here).
TEST(HostText, JsonQuoteOfEachUnitInsideRunsOfPlainCharacters) {
  const std::u16string plain = u"abcdefghijklmnop";
  for (char32_t u = 0; u <= 0xFFFF; ++u) {
    const char16_t c = static_cast<char16_t>(u);
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      std::u16string s = plain;
      s.insert(at, 1, c);
      ASSERT_EQ(Quoted(s), ReferenceJsonQuote(s)) << "unit " << static_cast<unsigned>(u) << " at " << at;
    }
  }
  for (std::size_t length = 490; length <= 530; ++length) {
    std::u16string s;
    for (std::size_t k = 0; k < length; ++k) s += static_cast<char16_t>(u' ' + (k * 5) % 95);
    ASSERT_EQ(Quoted(s), ReferenceJsonQuote(s)) << length;
    for (const char16_t odd : {u'"', u'\x01', u'\xE9', u'\xD800'}) {
      std::u16string t = s;
      t[length - 1 - length % 9] = odd;
      ASSERT_EQ(Quoted(t), ReferenceJsonQuote(t)) << length << " " << static_cast<unsigned>(odd);
    }
  }
}

// HexHresult writes what printf's "0x%08X" writes, for the codes the tool meets and for every
// hex digit in every place.
TEST(HostValues, HexHresultIsPrintfsHexForm) {
  std::vector<unsigned> codes = {0u, 1u, 0x8004020Bu, 0x80040229u, 0x80004005u, 0x8007000Eu, 0xFFFFFFFFu, 0x7FFFFFFFu};
  for (unsigned place = 0; place < 8; ++place)
    for (unsigned digit = 0; digit < 16; ++digit) codes.push_back(digit << (4 * place) | 0x10000000u * (place != 7));
  for (unsigned code : codes) {
    char want[16];
    std::snprintf(want, sizeof want, "0x%08X", code);
    EXPECT_EQ(host::HexHresult(static_cast<HRESULT>(code)), want);
  }
}

TEST(HostValues, VariantJsonFollowsTheDocumentedForms) {
  // One VARIANT is reused for each type. The numeric types own no memory, so changing vt without
  // clearing is fine until the string is stored.
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(host::VariantJson(v), "null");
  v.vt = VT_I4;
  v.lVal = -5;
  EXPECT_EQ(host::VariantJson(v), "-5");
  v.vt = VT_R8;
  v.dblVal = 1.5;
  EXPECT_EQ(host::VariantJson(v), "1.5");
  v.vt = VT_BOOL;
  v.boolVal = 1;  // the 16-bit value as it is, not normalised
  EXPECT_EQ(host::VariantJson(v), "1");
  v.boolVal = VARIANT_TRUE;
  EXPECT_EQ(host::VariantJson(v), "-1");
  v.vt = VT_ERROR;
  v.scode = static_cast<SCODE>(0x8007000E);
  EXPECT_EQ(host::VariantJson(v), "\"0x8007000E\"");
  v.vt = VT_DATE;
  v.date = 45356.0 + (7 * 60 + 4) / 1440.0;
  // Local time with the offset in force (the tests run at UTC+1), or UTC.
  EXPECT_EQ(host::VariantJson(v), "\"2024-03-05T07:04:00+01:00\"");
  EXPECT_EQ(host::VariantJson(v, true), "\"2024-03-05T06:04:00Z\"");
  v.date += 0.5 / 86400.0;  // half a second: milliseconds are shown when there are some
  EXPECT_EQ(host::VariantJson(v), "\"2024-03-05T07:04:00.500+01:00\"");
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(TVW("a\"b"));
  EXPECT_EQ(host::VariantJson(v), "\"a\\\"b\"");
  // Frees the string allocated above, which the VARIANT owns.
  VariantClear(&v);
}

TEST(HostAttributes, NamesInAnyCaseAndDecimalTagsPass) {
  const char* good[] = {"SUBJECT", "subject", "Display_To", "3604511", "-2", "+12", "0"};
  for (const char* g : good) {
    std::string why;
    EXPECT_TRUE(host::CheckAttribute(g, &why)) << g;
  }
  std::string why;
  // Tags are accepted in decimal, and the refusal of a hex tag offers the decimal form: 0x0037001F
  // is 55 * 65536 + 31 = 3604511.
  EXPECT_FALSE(host::CheckAttribute("0x0037001F", &why));
  EXPECT_NE(why.find("3604511"), std::string::npos) << why;
  EXPECT_FALSE(host::CheckAttribute("SUBJ", &why));
  EXPECT_NE(why.find("unknown attribute"), std::string::npos) << why;
  // Leading digits do not make a tag; the whole text has to be a number.
  EXPECT_FALSE(host::CheckAttribute("12abc", &why));
  EXPECT_FALSE(host::CheckAttribute("", &why));
  EXPECT_EQ(host::CanonicalName("sender_name"), "SENDER_NAME");
}

// A description is the hex code, the name if there is one, and a sentence. For 0x80071234 the name
// is absent and the sentence gives the low 16 bits in decimal: 0x1234 is 4660.
TEST(HostResults, FailuresAreNamedAndExplained) {
  EXPECT_EQ(host::DescribeHresult(static_cast<HRESULT>(0x8004020B)),
            "0x8004020B E_MSG_ACCESS: the file is in use by another program, or it may not be written");
  EXPECT_EQ(host::HresultName(static_cast<HRESULT>(0x80040229)), "E_MSG_OPEN");
  EXPECT_EQ(host::HresultName(static_cast<HRESULT>(0x80030020)), "STG_E_SHAREVIOLATION");
  // An unknown code still gets its hex form and a sentence.
  EXPECT_EQ(host::DescribeHresult(static_cast<HRESULT>(0x80071234)), "0x80071234: the system reported error 4660");
}

}  // namespace
