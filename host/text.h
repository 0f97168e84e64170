// Text helpers of the host tool: UTF-8 <-> UTF-16 without any system service, case-blind ASCII
// comparison, and JSON string quoting that keeps every UTF-16 code unit of a value.
#pragma once
#include "win32.h"

#include <string>
#include <string_view>

namespace host {

using WString = std::basic_string<WCHAR>;

// UTF-8 to UTF-16; a byte that does not start a well-formed sequence becomes U+FFFD.
WString Widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Narrow(const WCHAR* s, std::size_t n);
inline std::string Narrow(const WString& s) { return Narrow(s.data(), s.size()); }
// The whole BSTR (its length prefix counts, embedded zeros included); a null BSTR is empty.
std::string NarrowBstr(BSTR b);

bool EqualsNoCase(std::string_view a, std::string_view b);
std::string ToUpperAscii(std::string_view s);

// A JSON string literal. Well-formed UTF-16 becomes UTF-8; an unpaired surrogate is written as
// a \uXXXX escape so that a reader gets back the exact code units.
std::string JsonQuote(const WCHAR* s, std::size_t n);
std::string JsonQuote(std::string_view utf8);

}  // namespace host
