// Text helpers of the host tool: UTF-8 <-> UTF-16 without any system service, case-blind ASCII
// comparison, and JSON string quoting that keeps every UTF-16 code unit of a value.
#pragma once
#include "win32.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace host {

using WString = std::basic_string<WCHAR>;

// UTF-8 to UTF-16; a byte that does not start a well-formed sequence becomes U+FFFD.
WString Widen(std::string_view utf8);
// UTF-8 to UTF-16, refusing what is not well-formed UTF-8: on false `badAt` is the offset of the
// first byte that does not start a well-formed sequence.
bool WidenStrict(std::string_view utf8, WString* out, std::size_t* badAt);
// A file name as the platform's path functions take it: well-formed UTF-8 as UTF-16, and each
// byte that is not part of well-formed UTF-8 as the lone surrogate U+DC00 + byte, which the
// platform turns back into that byte. NarrowPath is the inverse.
WString WidenPath(std::string_view bytes);
std::string NarrowPath(const WCHAR* s, std::size_t n);
inline std::string NarrowPath(const WString& s) { return NarrowPath(s.data(), s.size()); }
// The bytes of a path as the command line gives them (on Windows, its UTF-16 through NarrowPath).
std::string BytesOf(const std::filesystem::path& p);
// Does `bytes` hold anything that is not well-formed UTF-8?
bool IsUtf8(std::string_view bytes);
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
// A file name as a JSON string: its bytes through WidenPath, so that a name that is not UTF-8
// keeps its bytes as \udcXX escapes.
std::string JsonQuotePath(std::string_view bytes);

// Text from a message made safe for a terminal: C0 and C1 control characters (ESC, BEL, ...),
// DEL and the bidirectional overrides are shown as \xHH or \uHHHH. Line breaks and tabs are kept
// when `keepLines` is true and escaped (\r, \n, \t) otherwise; a backslash stays as it is.
std::string TerminalText(std::string_view utf8, bool keepLines);
// A file name for a message on the terminal: bytes that are not UTF-8 as \xHH, controls escaped.
std::string ShownPath(std::string_view bytes);

}  // namespace host
