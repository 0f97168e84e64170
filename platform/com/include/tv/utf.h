// UTF-16 <-> UTF-8 conversion for the platform layer (paths, registry files, diagnostics).
// A byte that is not part of well-formed UTF-8 becomes the lone surrogate U+DC00 + byte, and such
// a surrogate becomes that byte again on the way back, so native names in any encoding round-trip;
// other unpaired surrogates become U+FFFD on the way to UTF-8.
#pragma once
#include <string>
#include <string_view>
#include "tv/base.h"

namespace tv {
std::string ToUtf8(const WCHAR* s, std::size_t n);
inline std::string ToUtf8(const WCHAR* s) { return ToUtf8(s, wlen(s)); }
inline std::string ToUtf8(const std::u16string& s) { return ToUtf8(s.data(), s.size()); }
std::u16string FromUtf8(std::string_view s);
}  // namespace tv
