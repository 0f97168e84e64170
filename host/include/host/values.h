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

// The offset from UTC, in seconds east, that the platform's local time applies now. Host dates
// are local times converted with this offset (the offset in force now, as Windows applies it),
// so it is also the offset that turns them back into UTC.
int LocalOffsetNow();
// The same calendar time `seconds` later or earlier (false when it leaves the years 100 to 9999).
bool ShiftTime(const LocalTime& t, long long seconds, LocalTime* out);
// ISO 8601 with the offset: "2024-03-05T07:04:30+01:00", or "2024-03-05T06:04:30Z" for UTC
// (offsetSeconds 0 and utc true); milliseconds are written only when there are some.
std::string IsoTime(const LocalTime& t, int offsetSeconds, bool utc);
void AppendIsoTime(std::string& out, const LocalTime& t, int offsetSeconds, bool utc);

// The text of a d:VALUE: "YYYY-MM-DD[THH:MM[:SS]]", then "Z" or "+hh:mm"/"-hh:mm" for a time
// given in UTC or with its offset; without one it is local time, or UTC when `utc` is set.
// Refused, with the reason in `error`: a fraction of a second (host dates hold whole seconds),
// a time before 1601-01-01 00:00 UTC or after 9999-12-31 23:59:59 UTC, which a message cannot
// hold. The result is the local time the module expects.
bool ParseHostDate(std::string_view text, bool utc, LocalTime* local, std::string* error);

// A host value to write, parsed from the VALUE of ATTRIBUTE=VALUE:
//   text          VT_BSTR with that text (s:TEXT says the same, for a text that would otherwise
//                 look like one of the forms below)
//   i:42          VT_I4
//   r:1.5         VT_R8
//   b:true        VT_BOOL (true/false, yes/no, on/off, 1/0)
//   d:2024-03-05T07:04:00  VT_DATE (see ParseHostDate)
//   @file         VT_BSTR with the text of a regular file: UTF-8 (a byte order mark is dropped),
//                 or UTF-16 with a byte order mark; @- reads standard input to its end
// Texts must be well-formed UTF-8 and hold no NUL character: a text property cannot hold one,
// and a value is never stored other than it was given. On failure `error` tells what is wrong.
struct ValueSpec {
  VARTYPE vt = VT_EMPTY;
  WString text;
  LONG i4 = 0;
  double r8 = 0;
  VARIANT_BOOL boolean = VARIANT_FALSE;
  DATE date = 0;
  std::string fromFile;  // the path of an @file value, for messages
};
bool ParseValueSpec(std::string_view value, ValueSpec* form, std::string* error, bool utc = false);
// The text of an @FILE value (see above); `name` "-" is standard input.
bool ReadValueFile(const std::string& name, WString* text, std::string* error);
// A text read from bytes: UTF-16 after an FF FE or FE FF byte order mark, else UTF-8 (after an
// optional EF BB BF). `what` names the source in the error.
bool DecodeValueText(std::string_view bytes, const std::string& what, WString* text, std::string* error);

// Fills a VARIANT (VariantInit'ed by the caller) from a value form. Returns E_OUTOFMEMORY when the
// text cannot be allocated.
HRESULT SpecToVariant(const ValueSpec& form, VARIANT* v);

// "VT_BSTR", "VT_I4", ...; an unknown type as "VT_0x0042".
std::string VarTypeName(VARTYPE vt);
// The JSON value of a variant: a string, an integer, a number, the 16-bit boolean as an integer,
// an error code as a hex string, a date as ISO 8601 text with its offset (UTC with `utc`), or null.
std::string VariantJson(const VARIANT& v, bool utc = false);
// Appended to `out`, which a long text offers to `drain` (if any) as it grows.
void AppendVariantJson(std::string& out, const VARIANT& v, bool utc = false, Drain* drain = nullptr);
// The value as text for the plain output (dates without milliseconds when they are zero, in UTC
// with `utc`). Texts come as they are; the caller makes them safe for a terminal.
std::string VariantText(const VARIANT& v, bool utc = false);

// "0x%08X".
std::string HexHresult(HRESULT hr);
// Shortest text that reads back as the same double.
std::string FormatReal(double d);

}  // namespace host
