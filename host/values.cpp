/*
 * Converts host values between the forms they take: command-line text, calendar times, VARIANTs,
 * and JSON or plain output. On the way in, ParseValueSpec picks a form from the value's prefix,
 * hands text to DecodeValueText or ReadValueFile and dates to ParseHostDate, and SpecToVariant
 * turns the finished ValueSpec into a VARIANT. On the way out, AppendVariantJson and VariantText
 * switch on the variant's type and share DateParts for dates. All calendar arithmetic goes through
 * one pair of day-number functions, with 1970-01-01 as day 0. The parsers write their result only
 * on success and otherwise return false, with a message where they take an error string.
 */
#include "host/values.h"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "host/commands.h"
#include "host/hresults.h"
#include "tv/bytes.h"
#include "tv/rounding.h"

namespace host {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's civil-day algorithm).
constexpr long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at its end and January and February belong
  // to the year before. Example 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080,
  // and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down first to get the floor; yoe
  // then stays within 0 to 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of DaysFromCivil, through the same March-based 400-year eras. Day 0 gives doe
// 135080, yoe 369, doy 306 and mp 10, hence day 1 of month 1; the year goes from 1969 to 1970
// because January and February are carried over again at the end.
void CivilFromDays(long long z, int* year, int* month, int* day) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0. Adding -9 to an unsigned value wraps around and still ends
  // at 1 or 2.
  const unsigned m = mp + (mp < 10 ? 3 : -9);
  *year = static_cast<int>(y + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

// This is -25569: subtracting it turns a 1970-based day number into an OLE date, adding it does
// the reverse.
constexpr long long kOleEpoch = DaysFromCivil(1899, 12, 30);

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, since it indexes the table; ParseLocalTime checks the month before it calls
  // this.
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Reads exactly `width` digits at `pos`.
bool Digits(std::string_view s, std::size_t& pos, std::size_t width, int* out) {
  // On failure neither pos nor *out changes. Signs and blanks are not digits, so a number parsed
  // here cannot be negative.
  if (pos + width > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += width;
  *out = v;
  return true;
}

// Steps over c if it is next and otherwise leaves pos alone, so it serves both for required
// separators and as a test for optional parts.
bool Expect(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// Only A to Z change; the bytes of multi-byte UTF-8 characters pass through as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

DATE DateFromLocalTime(const LocalTime& t) {
  const long long days = DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) - kOleEpoch;
  // The time of day as a fraction of a day, 86400000 being the milliseconds in one: 06:00 is 0.25.
  const double frac = (((t.hour * 60.0 + t.minute) * 60.0 + t.second) * 1000.0 + t.millisecond) / 86400000.0;
  // Before the epoch the integer part counts days backwards while the fraction still counts
  // the time of day forwards: 1899-12-29 06:00 is -1.25.
  return days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
}

bool LocalTimeFromDate(DATE d, LocalTime* t) {
  if (!std::isfinite(d)) return false;
  // The years 100 to 9999, as OLE Automation allows.
  if (d < -657434.0 || d >= 2958466.0) return false;
  // The integer part names the day and the distance from it the time, whatever the sign: -1.25
  // gives day -1 and 0.25 of a day, 06:00 on 1899-12-29.
  double whole = tv::Trunc(d);
  long long days = static_cast<long long>(whole);
  long long ms = tv::LlRound(std::fabs(d - whole) * 86400000.0);
  // Rounding can reach a full day, for example from 23:59:59.9999. That is midnight of the
  // following day, which is days + 1 for negative dates too, because the day numbers themselves
  // run forwards.
  if (ms >= 86400000) {
    ms -= 86400000;
    days += 1;
  }
  // A negative date with a time of day belongs to the day `days` (counted backwards), and
  // -0.5 is 1899-12-30 12:00 like 0.5.
  CivilFromDays(kOleEpoch + days, &t->year, &t->month, &t->day);
  t->hour = static_cast<int>(ms / 3600000);
  t->minute = static_cast<int>(ms / 60000 % 60);
  t->second = static_cast<int>(ms / 1000 % 60);
  t->millisecond = static_cast<int>(ms % 1000);
  // The range check above does not cover this alone: a time just before midnight on 9999-12-31 can
  // round up into the year 10000. *t has already been overwritten when this returns false.
  return t->year >= 100 && t->year <= 9999;
}

bool ParseLocalTime(std::string_view s, LocalTime* out) {
  LocalTime t;
  t.hour = t.minute = t.second = t.millisecond = 0;
  std::size_t pos = 0;
  if (!Digits(s, pos, 4, &t.year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, &t.month) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, &t.day))
    return false;
  // A date alone is complete and means midnight. Once a separator follows, hours and minutes are
  // required, seconds are optional, and a fraction must have exactly three digits: ".5" is
  // refused.
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return false;
    ++pos;
    if (!Digits(s, pos, 2, &t.hour) || !Expect(s, pos, ':') || !Digits(s, pos, 2, &t.minute)) return false;
    if (Expect(s, pos, ':')) {
      if (!Digits(s, pos, 2, &t.second)) return false;
      if (Expect(s, pos, '.')) {
        if (!Digits(s, pos, 3, &t.millisecond)) return false;
      }
    }
    if (pos != s.size()) return false;
  }
  // The month is tested before DaysInMonth uses it as an index, so the order of these conditions
  // matters. Hour 24 and second 60 are refused.
  if (t.year < 100 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > DaysInMonth(t.year, t.month) || t.hour > 23 ||
      t.minute > 59 || t.second > 59)
    return false;
  *out = t;
  return true;
}

namespace {
// Appends v as printf's "%0<width>d" writes it (width 2 to 4), digit by digit for the values a
// time's parts take, which every date of every message goes through.
void AppendPadded(std::string& s, int v, int width) {
  static constexpr int kLimit[] = {1, 10, 100, 1000, 10000};
  // kLimit[width] is the first value too long for the width. Anything outside, negative numbers
  // included, goes to snprintf, which writes more characters rather than cutting digits off.
  if (v >= 0 && width >= 1 && width <= 4 && v < kLimit[width]) {
    char digits[4];
    // Filled from the last digit to the first: 7 at width 3 gives "007".
    for (int i = width; i-- > 0; v /= 10) digits[i] = char('0' + v % 10);
    s.append(digits, std::size_t(width));
    return;
  }
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%0*d", width, v);
  s.append(buf, std::size_t(n));
}

// YYYY-MM-DDTHH:MM:SS
void AppendDateTime(std::string& s, const LocalTime& t) {
  AppendPadded(s, t.year, 4);
  s += '-';
  AppendPadded(s, t.month, 2);
  s += '-';
  AppendPadded(s, t.day, 2);
  s += 'T';
  AppendPadded(s, t.hour, 2);
  s += ':';
  AppendPadded(s, t.minute, 2);
  s += ':';
  AppendPadded(s, t.second, 2);
}
}  // namespace

// Always writes the three millisecond digits, also when they are zero; VariantText relies on this
// fixed layout when it cuts them off.
std::string FormatLocalTime(const LocalTime& t) {
  std::string s;
  s.reserve(24);
  AppendDateTime(s, t);
  s += '.';
  AppendPadded(s, t.millisecond, 3);
  return s;
}

// Seconds to add to UTC to get local time, negative west of Greenwich, and 0 if the system call
// fails. It is the offset in force now, whatever date it is then applied to. ParseHostDate and
// DateParts both use it, so a date written and read back under the same offset names the same
// instant.
int LocalOffsetNow() {
  FILETIME now, local;
  GetSystemTimeAsFileTime(&now);
  if (!FileTimeToLocalFileTime(&now, &local)) return 0;
  auto ticks = [](const FILETIME& f) {
    return static_cast<long long>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
  };
  // FILETIME counts units of 100 ns, 10000000 to the second.
  long long seconds = (ticks(local) - ticks(now)) / 10000000;
  // Zone offsets are whole minutes; the two readings may straddle a tick.
  return static_cast<int>((seconds >= 0 ? seconds + 30 : seconds - 30) / 60 * 60);
}

namespace {
long long SecondsOf(const LocalTime& t) {
  return DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) * 86400LL +
         t.hour * 3600LL + t.minute * 60LL + t.second;
}
LocalTime FromSeconds(long long s, int millisecond) {
  LocalTime t;
  // Floor division, so that rest is never negative: s = -1 gives day -1 and rest 86399, which is
  // 1969-12-31 23:59:59.
  long long days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  long long rest = s - days * 86400;
  CivilFromDays(days, &t.year, &t.month, &t.day);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  t.millisecond = millisecond;
  return t;
}
}  // namespace

bool ShiftTime(const LocalTime& t, long long seconds, LocalTime* out) {
  // The shift is in whole seconds, so the milliseconds carry over unchanged. The result is built
  // in r first, which leaves *out untouched on failure.
  LocalTime r = FromSeconds(SecondsOf(t) + seconds, t.millisecond);
  if (r.year < 100 || r.year > 9999) return false;
  *out = r;
  return true;
}

// Only labels the time: t must already be in UTC when utc is set, or in the zone of offsetSeconds
// otherwise. Milliseconds appear only when they are not zero.
void AppendIsoTime(std::string& s, const LocalTime& t, int offsetSeconds, bool utc) {
  AppendDateTime(s, t);
  if (t.millisecond) {
    s += '.';
    AppendPadded(s, t.millisecond, 3);
  }
  if (utc) {
    s += 'Z';
    return;
  }
  // The sign is written apart from the digits, so hours and minutes are computed from the absolute
  // value: -19800 gives "-05:30".
  int a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  s += offsetSeconds < 0 ? '-' : '+';
  AppendPadded(s, a / 3600, 2);
  s += ':';
  AppendPadded(s, a / 60 % 60, 2);
}

std::string IsoTime(const LocalTime& t, int offsetSeconds, bool utc) {
  std::string s;
  s.reserve(32);
  AppendIsoTime(s, t, offsetSeconds, utc);
  return s;
}

// Reads a date and gives it in local time. A zone in the text decides first; without one, utc
// tells whether the text is UTC or local. With a local offset of +01:00, 2024-03-05T07:04:00+03:00
// is 04:04:00 UTC and yields 05:04:00.
bool ParseHostDate(std::string_view text, bool utc, LocalTime* local, std::string* error) {
  const std::string shown = "'" + TerminalText(text, false) + "'";
  const std::string form =
      " (d:VALUE takes YYYY-MM-DDTHH:MM:SS, then Z or +hh:mm for a time that is not local)";
  // The zone: a final Z, or +hh:mm / -hh:mm after the time of day.
  std::string_view body = text;
  bool zoned = false;
  int zone = 0;
  if (!body.empty() && (body.back() == 'Z' || body.back() == 'z')) {
    zoned = true;
    body.remove_suffix(1);
  } else if (body.size() > 16 && (body[body.size() - 6] == '+' || body[body.size() - 6] == '-') &&
             body[body.size() - 3] == ':') {
    std::size_t pos = body.size() - 5;
    int hh = 0, mm = 0;
    if (!Digits(body, pos, 2, &hh) || !Expect(body, pos, ':') || !Digits(body, pos, 2, &mm) || hh > 23 || mm > 59) {
      *error = shown + " has an offset that is not +hh:mm or -hh:mm";
      return false;
    }
    zoned = true;
    // The sign is read from the body, so this has to come before the suffix is removed.
    zone = (hh * 3600 + mm * 60) * (body[body.size() - 6] == '-' ? -1 : 1);
    body.remove_suffix(6);
  }
  // A fraction of a second: refused unless it is zero, because host dates hold whole seconds.
  std::size_t dot = body.find('.');
  // A time with seconds has its dot after position 16. An earlier dot, as in "2024-03-05T07:04.0",
  // is left in place and makes ParseLocalTime fail.
  if (dot != std::string_view::npos && dot > 16) {
    std::string_view fraction = body.substr(dot + 1);
    bool digits = !fraction.empty();
    bool zero = true;
    for (char c : fraction) {
      if (c < '0' || c > '9') digits = false;
      if (c != '0') zero = false;
    }
    if (!digits) {
      *error = shown + " is not a local date and time" + form;
      return false;
    }
    if (!zero) {
      *error = shown + " has a fraction of a second (." + std::string(fraction) +
               "), but dates are kept in whole seconds; give the time without it";
      return false;
    }
    // A zero fraction of whatever length is dropped, so ".000000" passes although ParseLocalTime
    // would take only three digits.
    body = body.substr(0, dot);
  }
  LocalTime t;
  if (!ParseLocalTime(body, &t)) {
    *error = shown + " is not a local date and time" + form;
    return false;
  }
  // Read once and used in both directions: a local time has the same offset taken away and added
  // back, and so comes out unchanged even if the system's offset changes meanwhile.
  const int now = LocalOffsetNow();
  // The instant in UTC, then the range a message's times can hold.
  long long utcSeconds = SecondsOf(t) - (zoned ? zone : utc ? 0 : now);
  static const long long kFirst = DaysFromCivil(1601, 1, 1) * 86400LL;
  static const long long kLast = DaysFromCivil(9999, 12, 31) * 86400LL + 86399;
  if (utcSeconds < kFirst) {
    *error = shown + " is before 1601-01-01 00:00:00 UTC, the earliest time a message can hold";
    return false;
  }
  if (utcSeconds > kLast) {
    *error = shown + " is after 9999-12-31 23:59:59 UTC, the latest time a message can hold";
    return false;
  }
  // Milliseconds can be 0 here because a fraction that was not zero has been refused above.
  LocalTime l = FromSeconds(utcSeconds + now, 0);
  // An instant within the UTC range can still leave it locally: at +01:00, 9999-12-31T23:30:00Z
  // falls in the year 10000.
  if (l.year < 100 || l.year > 9999) {
    *error = shown + " cannot be given as a local date here";
    return false;
  }
  *local = l;
  return true;
}

// Turns raw bytes into UTF-16. A byte order mark FF FE or FE FF selects UTF-16; everything else
// has to be strict UTF-8, with or without its own mark. Empty input gives an empty text.
bool DecodeValueText(std::string_view bytes, const std::string& what, WString* text, std::string* error) {
  WString w;
  const bool le = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                  static_cast<unsigned char>(bytes[1]) == 0xFE;
  const bool be = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
                  static_cast<unsigned char>(bytes[1]) == 0xFF;
  if (le || be) {
    if (bytes.size() % 2 != 0) {
      *error = what + " starts with a UTF-16 byte order mark but holds an odd number of bytes";
      return false;
    }
    // One unit less than the bytes hold, for the mark. The mark itself guarantees two bytes, so
    // the size cannot go below zero.
    w.resize(bytes.size() / 2 - 1);
    tv::bytes::LoadUnits16(bytes.data() + 2, w.size(), w.data());
    if (be)
      for (WCHAR& c : w) c = static_cast<WCHAR>(__builtin_bswap16(static_cast<std::uint16_t>(c)));
    // A surrogate without its partner is no character, in UTF-16 as in UTF-8 (where the strict
    // decoder refuses it): the same text is refused whichever way it was given.
    for (std::size_t i = 0; i < w.size(); ++i) {
      const bool high = w[i] >= 0xD800 && w[i] <= 0xDBFF, low = w[i] >= 0xDC00 && w[i] <= 0xDFFF;
      // A complete pair is stepped over as a whole, so a surrogate that reaches the test below has
      // no partner.
      if (high && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      if (high || low) {
        char u[8];
        std::snprintf(u, sizeof u, "0x%04X", static_cast<unsigned>(w[i]));
        *error = what + " is not UTF-16 text (the surrogate " + u + " at character " + std::to_string(i) +
                 " has no partner); give UTF-8, or UTF-16 with a byte order mark";
        return false;
      }
    }
  } else {
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.remove_prefix(3);
    std::size_t bad = 0;
    // The UTF-8 mark is gone from bytes by now, so bad counts from the first byte after it.
    if (!WidenStrict(bytes, &w, &bad)) {
      char b[8];
      std::snprintf(b, sizeof b, "0x%02X", static_cast<unsigned char>(bytes[bad]));
      *error = what + " is not UTF-8 text (byte " + b + " at offset " + std::to_string(bad) +
               " does not belong to a UTF-8 character); give UTF-8, or UTF-16 with a byte order mark";
      return false;
    }
  }
  // Checked on the decoded units and not on the bytes, because plain ASCII letters in UTF-16
  // contain zero bytes of their own.
  for (std::size_t i = 0; i < w.size(); ++i)
    if (w[i] == 0) {
      *error = what + " holds a NUL character (character " + std::to_string(i) +
               "), which a text property cannot hold";
      return false;
    }
  *text = std::move(w);
  return true;
}

bool ReadValueFile(const std::string& name, WString* text, std::string* error) {
  // Larger texts than this are no message property a mail program would show.
  constexpr std::size_t kLimit = 256u << 20;
  std::string bytes;
  const std::string what = name == "-" ? std::string("standard input") : "the file '" + ShownPath(name) + "'";
  // Reads `in` to its end; false when it holds more than the limit.
  auto readAll = [&](std::FILE* in) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
      bytes.append(buf, n);
      // Stops at the first block that passes the limit, so an endless stream cannot fill memory;
      // exactly 256 MiB is still accepted.
      if (bytes.size() > kLimit) return false;
    }
    return true;
  };
  bool fits = true;
  if (name == "-") {
    fits = readAll(stdin);
    if (fits && std::ferror(stdin)) {
      *error = "cannot read standard input";
      return false;
    }
  } else {
    // Looking at the kind first gives a precise message for a missing file or a directory. The
    // open below can fail all the same, for instance for lack of permission.
    FileKind kind = KindOf(name);
    if (kind == FileKind::kMissing) {
      *error = "cannot read the file '" + ShownPath(name) + "': it does not exist";
      return false;
    }
    if (kind != FileKind::kRegular) {
      *error = "cannot read the file '" + ShownPath(name) + "': " + KindReason(kind, name, "a regular file") +
               "; @FILE takes a regular file, or @- for standard input";
      return false;
    }
    // Cleared so that the message gives a system reason only if this open set one, not a leftover
    // from an earlier call.
    errno = 0;
    std::FILE* in = OpenForReading(name);
    if (!in) {
      *error = "cannot read the file '" + ShownPath(name) + "'" +
               (errno ? std::string(": ") + std::strerror(errno) : std::string());
      return false;
    }
    fits = readAll(in);
    // The error flag belongs to the stream and must be read before fclose ends it.
    const bool bad = std::ferror(in) != 0;
    std::fclose(in);
    if (fits && bad) {
      *error = "cannot read the file '" + ShownPath(name) + "'";
      return false;
    }
  }
  if (!fits) {
    *error = what + " is larger than " + std::to_string(kLimit >> 20) + " MiB, too large for a text property";
    return false;
  }
  return DecodeValueText(bytes, what, text, error);
}

bool ParseValueSpec(std::string_view value, ValueSpec* form, std::string* error, bool utc) {
  ValueSpec s;
  auto rest = [&](std::size_t n) { return value.substr(n); };
  // The prefix is one lower-case letter of this set and a colon. Other text stays text: "a:1" is
  // the string itself, while a text that looks like a form needs s:, so "s:i:42" gives "i:42".
  if (value.size() >= 2 && value[1] == ':' && std::string_view("sirbd").find(value[0]) != std::string_view::npos) {
    std::string_view body = rest(2);
    switch (value[0]) {
      case 's':
        s.vt = VT_BSTR;
        if (!DecodeValueText(body, "the value", &s.text, error)) return false;
        break;
      case 'i': {
        long long v = 0;
        // Parsed as 64 bits first, so that 2147483648 can be reported as too large for 32 bits
        // instead of being cut. p must reach the end, which refuses "42x"; from_chars takes no
        // leading blank or plus sign.
        auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
        if (body.empty() || ec != std::errc() || p != body.data() + body.size()) {
          *error = "'" + std::string(body) + "' is not a whole number (i:VALUE takes a decimal integer such as i:42)";
          return false;
        }
        if (v < -2147483648LL || v > 2147483647LL) {
          *error = "'" + std::string(body) + "' does not fit in 32 bits (i:VALUE takes -2147483648 to 2147483647)";
          return false;
        }
        s.vt = VT_I4;
        s.i4 = static_cast<LONG>(v);
        break;
      }
      case 'r': {
        // strtod needs a terminating zero, which a string_view does not promise.
        std::string copy(body);
        char* end = nullptr;
        double v = copy.empty() ? 0 : std::strtod(copy.c_str(), &end);
        // Comparing end with the full length also refuses text after an embedded zero. The finite
        // test refuses "nan", "inf" and overflow such as 1e999.
        if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(v)) {
          *error = "'" + copy + "' is not a finite number (r:VALUE takes a number such as r:1.5)";
          return false;
        }
        s.vt = VT_R8;
        s.r8 = v;
        break;
      }
      case 'b': {
        std::string b = Lower(body);
        if (b == "true" || b == "yes" || b == "on" || b == "1") {
          s.boolean = VARIANT_TRUE;
        } else if (b == "false" || b == "no" || b == "off" || b == "0") {
          s.boolean = VARIANT_FALSE;
        } else {
          *error = "'" + std::string(body) + "' is not a truth value (b:VALUE takes true or false)";
          return false;
        }
        s.vt = VT_BOOL;
        break;
      }
      case 'd': {
        LocalTime t;
        if (!ParseHostDate(body, utc, &t, error)) return false;
        s.vt = VT_DATE;
        s.date = DateFromLocalTime(t);
        break;
      }
    }
  } else if (!value.empty() && value[0] == '@') {
    s.fromFile = std::string(rest(1));
    if (s.fromFile.empty()) {
      *error = "'@' must be followed by the name of a file holding the text";
      return false;
    }
    if (!ReadValueFile(s.fromFile, &s.text, error)) return false;
    s.vt = VT_BSTR;
  } else {
    s.vt = VT_BSTR;
    if (!DecodeValueText(value, "the value", &s.text, error)) return false;
  }
  *form = std::move(s);
  return true;
}

// VariantInit overwrites v without releasing anything, so v must not own a value on entry. On
// success with text, the new BSTR belongs to the caller, who frees it with VariantClear.
HRESULT SpecToVariant(const ValueSpec& form, VARIANT* v) {
  VariantInit(v);
  switch (form.vt) {
    case VT_BSTR: {
      BSTR b = SysAllocStringLen(form.text.data(), static_cast<UINT>(form.text.size()));
      if (!b) return E_OUTOFMEMORY;
      // The type is set only once the string exists, so after E_OUTOFMEMORY the variant is still
      // VT_EMPTY and can be cleared as usual.
      v->vt = VT_BSTR;
      v->bstrVal = b;
      return S_OK;
    }
    case VT_I4:
      v->vt = VT_I4;
      v->lVal = form.i4;
      return S_OK;
    case VT_R8:
      v->vt = VT_R8;
      v->dblVal = form.r8;
      return S_OK;
    case VT_BOOL:
      v->vt = VT_BOOL;
      v->boolVal = form.boolean;
      return S_OK;
    case VT_DATE:
      v->vt = VT_DATE;
      v->date = form.date;
      return S_OK;
    // A form without a value leaves the variant VT_EMPTY and counts as success.
    default:
      return S_OK;
  }
}

std::string VarTypeName(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: return "VT_EMPTY";
    case VT_NULL: return "VT_NULL";
    case VT_I2: return "VT_I2";
    case VT_I4: return "VT_I4";
    case VT_R4: return "VT_R4";
    case VT_R8: return "VT_R8";
    case VT_CY: return "VT_CY";
    case VT_DATE: return "VT_DATE";
    case VT_BSTR: return "VT_BSTR";
    case VT_ERROR: return "VT_ERROR";
    case VT_BOOL: return "VT_BOOL";
    case VT_UI2: return "VT_UI2";
    case VT_UI4: return "VT_UI4";
    // Combined types come here as well: an array of strings, 0x2008, becomes "VT_0x2008".
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "VT_0x%04X", static_cast<unsigned>(vt));
      return buf;
    }
  }
}

std::string HexHresult(HRESULT hr) {
  // "0x%08X", written digit by digit: every JSON document of the tool carries one.
  static const char kDigits[] = "0123456789ABCDEF";
  // Unsigned, so that shifting a failure code, whose top bit is set, brings in zeros.
  const unsigned v = static_cast<unsigned>(hr);
  std::string s = "0x00000000";
  // The lowest four bits go to the last place: for 0x8007000E, i = 0 puts 'E' at index 9.
  for (int i = 0; i < 8; ++i) s[9 - i] = kDigits[(v >> (4 * i)) & 0xF];
  return s;
}

std::string FormatReal(double d) {
  char buf[64];
  // to_chars ignores the locale, so the decimal separator is a point everywhere. It writes
  // infinities and NaN as words, which is why the JSON writer tests for finite values first.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return "0";
  return std::string(buf, p);
}

namespace {
// A host date (local time, see LocalOffsetNow) as the time it names in UTC or with its offset.
bool DateParts(DATE d, bool utc, LocalTime* t, int* offset) {
  LocalTime local;
  if (!LocalTimeFromDate(d, &local)) return false;
  *offset = LocalOffsetNow();
  if (!utc) {
    *t = local;
    return true;
  }
  // The offset is what local time is ahead of UTC, so it is subtracted. This can fail at the
  // edges: 0100-01-01 00:30 at +01:00 falls in the year 99.
  return ShiftTime(local, -*offset, t);
}
}  // namespace

void AppendVariantJson(std::string& out, const VARIANT& v, bool utc, Drain* drain) {
  char buf[24];
  switch (v.vt) {
    case VT_BSTR:
      // The length comes from the BSTR's prefix, so embedded zeros are kept; a null BSTR is an
      // empty string.
      if (v.bstrVal) AppendJsonQuote(out, v.bstrVal, SysStringLen(v.bstrVal), drain);
      else out.append("\"\"", 2);
      return;
    case VT_I4:
    case VT_BOOL: {
      // A boolean keeps its stored number: VARIANT_TRUE is written as -1.
      const long long n = v.vt == VT_I4 ? static_cast<long long>(v.lVal) : static_cast<long long>(v.boolVal);
      const auto r = std::to_chars(buf, buf + sizeof buf, n);
      out.append(buf, static_cast<std::size_t>(r.ptr - buf));
      return;
    }
    case VT_R8:
      // JSON has no notation for infinity or NaN, hence null.
      if (std::isfinite(v.dblVal)) out += FormatReal(v.dblVal);
      else out.append("null", 4);
      return;
    case VT_ERROR:
      out += '"';
      out += HexHresult(v.scode);
      out += '"';
      return;
    case VT_DATE: {
      LocalTime t;
      int offset = 0;
      // The conversion is complete before the opening quote is written, so a date out of range
      // leaves a plain null and no half-written string.
      if (DateParts(v.date, utc, &t, &offset)) {
        out += '"';
        AppendIsoTime(out, t, offset, utc);
        out += '"';
      } else {
        out.append("null", 4);
      }
      return;
    }
    default: out.append("null", 4); return;
  }
}

std::string VariantJson(const VARIANT& v, bool utc) {
  std::string out;
  AppendVariantJson(out, v, utc);
  return out;
}

std::string VariantText(const VARIANT& v, bool utc) {
  switch (v.vt) {
    case VT_BSTR: return NarrowBstr(v.bstrVal);
    case VT_I4: return std::to_string(v.lVal);
    case VT_R8: return FormatReal(v.dblVal);
    case VT_BOOL: {
      std::string s = v.boolVal ? "true" : "false";
      // A boolean other than -1 and 0 counts as true but shows its number too: 1 gives "true (1)".
      if (v.boolVal != VARIANT_TRUE && v.boolVal != VARIANT_FALSE) s += " (" + std::to_string(static_cast<int>(v.boolVal)) + ")";
      return s;
    }
    case VT_ERROR: return "error " + DescribeHresult(v.scode);
    case VT_DATE: {
      LocalTime t;
      int offset = 0;
      if (!DateParts(v.date, utc, &t, &offset)) return "(date " + FormatReal(v.date) + " out of range)";
      std::string s = FormatLocalTime(t);
      // Cuts ".000", the last four characters: "2024-03-05T07:04:00.000" goes from 23 to 19.
      if (t.millisecond == 0) s.resize(s.size() - 4);
      // Index 10 is the T after the ten characters of the date; it stays there because the year is
      // padded to four digits and cannot exceed 9999.
      s[10] = ' ';
      return utc ? s + " UTC" : s;
    }
    case VT_EMPTY: return "(empty)";
    default: return "(" + VarTypeName(v.vt) + ")";
  }
}

}  // namespace host
