// Host-side record arrays for the navigator tests, over tests/support's RecordArray: every record
// starts with marks that tell "untouched" from "written".
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "plugin/host_interfaces.h"
#include "record_array.h"
#include "tv/utf.h"
#include "win32.h"
#include "text.h"

namespace navtest {

inline std::u16string U(const std::string& utf8) { return tv::FromUtf8(utf8); }
using tv::test::Narrow;

inline std::u16string FromBstr(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// Marks written into every record so a test can tell "untouched" from "written".
constexpr LONG kHandledUntouched = 77;
constexpr LONG kReservedMark = 0x5A5A1234;
constexpr LONG kUntouchedI4 = -4242;

class Records {
 public:
  Records() = default;

  // Adds a record whose value is VT_I4 kUntouchedI4 and handled kHandledUntouched. A null
  // block or attribute is passed as a null BSTR.
  std::size_t Add(const char* attribute, const char* block = "MSG") {
    const std::u16string a = attribute ? U(attribute) : u"", b = block ? U(block) : u"";
    VariableRecord& r = m_records.Add(attribute ? a.c_str() : nullptr, block ? b.c_str() : nullptr);
    r.value.vt = VT_I4;
    r.value.lVal = kUntouchedI4;
    r.handled = kHandledUntouched;
    r.reserved = kReservedMark;
    return m_records.size() - 1;
  }
  std::size_t AddText(const char* attribute, const std::u16string& text, const char* block = "MSG") {
    std::size_t i = Add(attribute, block);
    VARIANT& v = m_records[i].value;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return i;
  }
  std::size_t AddDate(const char* attribute, DATE date, const char* block = "MSG") {
    std::size_t i = Add(attribute, block);
    m_records[i].value.vt = VT_DATE;
    m_records[i].value.date = date;
    return i;
  }
  std::size_t AddI4(const char* attribute, LONG value, const char* block = "MSG") {
    std::size_t i = Add(attribute, block);
    m_records[i].value.lVal = value;
    return i;
  }

  VariableRecord* data() { return m_records.data(); }
  LONG count() const { return static_cast<LONG>(m_records.size()); }
  VariableRecord& operator[](std::size_t i) { return m_records[i]; }

  bool Untouched(std::size_t i) const {
    const VariableRecord& r = m_records[i];
    return r.handled == kHandledUntouched && r.value.vt == VT_I4 && r.value.lVal == kUntouchedI4 &&
           r.reserved == kReservedMark;
  }
  std::u16string Text(std::size_t i) const {
    return m_records[i].value.vt == VT_BSTR ? FromBstr(m_records[i].value.bstrVal) : u"<not a text>";
  }
  bool ReservedIntact() const {
    for (const VariableRecord& r : m_records)
      if (r.reserved != kReservedMark) return false;
    return true;
  }

 private:
  tv::test::RecordArray m_records;
};

}  // namespace navtest
