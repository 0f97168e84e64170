// Host values: the VALUE syntax of `trelvane set`, OLE Automation dates as local calendar
// times, and the text and JSON forms in which `get` and `set` print a record's value.
#pragma once
#include "win32.h"

#include <string>
#include <string_view>

#include "host/text.h"

namespace host {

// Calendar parts of a local time, milliseconds included.
struct LocalTime {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// An OLE Automation date (days since 1899-12-30 00:00, the time of day as the fraction, which
// counts forward from midnight also for days before 1899-12-30) from calendar parts and back.
// DateFromLocalTime expects valid parts (see ParseLocalTime); LocalTimeFromDate rounds to the
// millisecond and fails for dates outside the years 100 to 9999.
DATE DateFromLocalTime(const LocalTime& t);
bool LocalTimeFromDate(DATE d, LocalTime* t);

// "YYYY-MM-DDTHH:MM[:SS[.mmm]]" or "YYYY-MM-DD" (a blank may stand for the T); years 100 to
// 9999 and real calendar days only.
bool ParseLocalTime(std::string_view text, LocalTime* t);
// "YYYY-MM-DDTHH:MM:SS.mmm".
std::string FormatLocalTime(const LocalTime& t);

// A host value to write, parsed from the VALUE of ATTRIBUTE=VALUE:
//   text          VT_BSTR with that text (s:TEXT says the same, for a text that would otherwise
//                 look like one of the forms below)
//   i:42          VT_I4
//   r:1.5         VT_R8
//   b:true        VT_BOOL (true/false, yes/no, on/off, 1/0)
//   d:2024-03-05T07:04:00  VT_DATE, local time
//   @file         VT_BSTR with the UTF-8 text of the file
// On failure `error` tells what is wrong with the value.
struct ValueSpec {
  VARTYPE vt = VT_EMPTY;
  WString text;
  LONG i4 = 0;
  double r8 = 0;
  VARIANT_BOOL boolean = VARIANT_FALSE;
  DATE date = 0;
  std::string fromFile;  // the path of an @file value, for messages
};
bool ParseValueSpec(std::string_view value, ValueSpec* form, std::string* error);

// Fills a VARIANT (VariantInit'ed by the caller) from a value form. Returns E_OUTOFMEMORY when the
// text cannot be allocated.
HRESULT SpecToVariant(const ValueSpec& form, VARIANT* v);

// "VT_BSTR", "VT_I4", ...; an unknown type as "VT_0x0042".
std::string VarTypeName(VARTYPE vt);
// The JSON value of a variant: a string, an integer, a number, the 16-bit boolean as an integer,
// an error code as a hex string, a date as local time text, or null.
std::string VariantJson(const VARIANT& v);
// The value as text for the plain output (dates without milliseconds when they are zero).
std::string VariantText(const VARIANT& v);

// "0x%08X".
std::string HexHresult(HRESULT hr);
// Shortest text that reads back as the same double.
std::string FormatReal(double d);

}  // namespace host
