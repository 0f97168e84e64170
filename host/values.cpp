#include "host/values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace host {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's civil-day algorithm).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, int* year, int* month, int* day) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp + (mp < 10 ? 3 : -9);
  *year = static_cast<int>(y + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

const long long kOleEpoch = DaysFromCivil(1899, 12, 30);

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Reads exactly `width` digits at `pos`.
bool Digits(std::string_view s, std::size_t& pos, std::size_t width, int* out) {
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

bool Expect(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

DATE DateFromLocalTime(const LocalTime& t) {
  const long long days = DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) - kOleEpoch;
  const double frac = (((t.hour * 60.0 + t.minute) * 60.0 + t.second) * 1000.0 + t.millisecond) / 86400000.0;
  // Before the epoch the integer part counts days backwards while the fraction still counts
  // the time of day forwards: 1899-12-29 06:00 is -1.25.
  return days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
}

bool LocalTimeFromDate(DATE d, LocalTime* t) {
  if (!std::isfinite(d)) return false;
  // The years 100 to 9999, as OLE Automation allows.
  if (d < -657434.0 || d >= 2958466.0) return false;
  double whole = std::trunc(d);
  long long days = static_cast<long long>(whole);
  long long ms = std::llround(std::fabs(d - whole) * 86400000.0);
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
  return t->year >= 100 && t->year <= 9999;
}

bool ParseLocalTime(std::string_view s, LocalTime* out) {
  LocalTime t;
  t.hour = t.minute = t.second = t.millisecond = 0;
  std::size_t pos = 0;
  if (!Digits(s, pos, 4, &t.year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, &t.month) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, &t.day))
    return false;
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
  if (t.year < 100 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > DaysInMonth(t.year, t.month) || t.hour > 23 ||
      t.minute > 59 || t.second > 59)
    return false;
  *out = t;
  return true;
}

std::string FormatLocalTime(const LocalTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.millisecond);
  return buf;
}

bool ParseValueSpec(std::string_view value, ValueSpec* form, std::string* error) {
  ValueSpec s;
  auto rest = [&](std::size_t n) { return value.substr(n); };
  if (value.size() >= 2 && value[1] == ':' && std::string_view("sirbd").find(value[0]) != std::string_view::npos) {
    std::string_view body = rest(2);
    switch (value[0]) {
      case 's':
        s.vt = VT_BSTR;
        s.text = Widen(body);
        break;
      case 'i': {
        long long v = 0;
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
        std::string copy(body);
        char* end = nullptr;
        double v = copy.empty() ? 0 : std::strtod(copy.c_str(), &end);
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
        if (!ParseLocalTime(body, &t)) {
          *error = "'" + std::string(body) +
                   "' is not a local date and time (d:VALUE takes YYYY-MM-DDTHH:MM:SS, years 100 to 9999)";
          return false;
        }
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
    std::ifstream in(s.fromFile, std::ios::binary);
    if (!in) {
      *error = "cannot read the file '" + s.fromFile + "'";
      return false;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      *error = "cannot read the file '" + s.fromFile + "'";
      return false;
    }
    // A UTF-8 byte order mark is not part of the text.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    s.vt = VT_BSTR;
    s.text = Widen(bytes);
  } else {
    s.vt = VT_BSTR;
    s.text = Widen(value);
  }
  *form = std::move(s);
  return true;
}

HRESULT SpecToVariant(const ValueSpec& form, VARIANT* v) {
  VariantInit(v);
  switch (form.vt) {
    case VT_BSTR: {
      BSTR b = SysAllocStringLen(form.text.data(), static_cast<UINT>(form.text.size()));
      if (!b) return E_OUTOFMEMORY;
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
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "VT_0x%04X", static_cast<unsigned>(vt));
      return buf;
    }
  }
}

std::string HexHresult(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

std::string FormatReal(double d) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return "0";
  return std::string(buf, p);
}

std::string VariantJson(const VARIANT& v) {
  switch (v.vt) {
    case VT_BSTR: return v.bstrVal ? JsonQuote(v.bstrVal, SysStringLen(v.bstrVal)) : "\"\"";
    case VT_I4: return std::to_string(v.lVal);
    case VT_R8: return std::isfinite(v.dblVal) ? FormatReal(v.dblVal) : "null";
    case VT_BOOL: return std::to_string(static_cast<int>(v.boolVal));
    case VT_ERROR: return "\"" + HexHresult(v.scode) + "\"";
    case VT_DATE: {
      LocalTime t;
      return LocalTimeFromDate(v.date, &t) ? "\"" + FormatLocalTime(t) + "\"" : "null";
    }
    default: return "null";
  }
}

std::string VariantText(const VARIANT& v) {
  switch (v.vt) {
    case VT_BSTR: return NarrowBstr(v.bstrVal);
    case VT_I4: return std::to_string(v.lVal);
    case VT_R8: return FormatReal(v.dblVal);
    case VT_BOOL: {
      std::string s = v.boolVal ? "true" : "false";
      if (v.boolVal != VARIANT_TRUE && v.boolVal != VARIANT_FALSE) s += " (" + std::to_string(static_cast<int>(v.boolVal)) + ")";
      return s;
    }
    case VT_ERROR: return "error " + HexHresult(v.scode);
    case VT_DATE: {
      LocalTime t;
      if (!LocalTimeFromDate(v.date, &t)) return "(date " + FormatReal(v.date) + " out of range)";
      std::string s = FormatLocalTime(t);
      if (t.millisecond == 0) s.resize(s.size() - 4);
      s[10] = ' ';
      return s;
    }
    case VT_EMPTY: return "(empty)";
    default: return "(" + VarTypeName(v.vt) + ")";
  }
}

}  // namespace host
