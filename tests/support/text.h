// Texts of the tests: a UTF-16 text as UTF-8, for messages and comparisons with narrow texts.
#pragma once
#include <string>

#include "tv/utf.h"

namespace tv::test {

inline std::string Narrow(const std::u16string& s) { return tv::ToUtf8(s); }

}  // namespace tv::test
