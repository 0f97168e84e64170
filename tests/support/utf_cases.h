// The hard cases of UTF-8 and UTF-16, shared by the codec's own test and by the checks that each
// subsystem converting text (kernel code pages, registry files, the host tool) treats them as the
// codec's policy for it says.
#pragma once
#include <string>
#include <vector>

#include "tv/utf.h"

namespace tv::testing {

// Byte strings: well-formed sequences of each length, and every kind of ill-formed part.
inline const std::vector<std::string>& Utf8HardCases() {
  static const std::vector<std::string> cases = {
      "A",                             // one byte
      "\xC3\xA9",                      // two bytes
      "\xE2\x82\xAC",                  // three bytes
      "\xF0\x9F\x98\x80",              // four bytes
      std::string("a\0b", 3),          // an embedded NUL
      "\xC0\xAF",                      // overlong two-byte form
      "\xC0\x80",                      // overlong NUL
      "\xE0\x80\xAF",                  // overlong three-byte form
      "\xF0\x8F\xBF\xBF",              // overlong four-byte form
      "\xED\xA0\x80",                  // a high surrogate encoded
      "\xED\xBF\xBF",                  // a low surrogate encoded
      "\xED\xA0\xBD\xED\xB8\x80",      // a surrogate pair encoded half by half
      "\xF4\x90\x80\x80",              // past U+10FFFF
      "\xF5\x80\x80\x80",              // a lead byte past U+10FFFF
      "\xF0\x9F\x98",                  // truncated at the end
      "\xE2\x82" "A",                  // truncated before an ASCII character
      "x\xC3",                         // a lead byte at the end
      "\x80",                          // a lone continuation byte
      "\xFF\xFE",                      // bytes that never occur
      "caf\xE9 ok",                    // Latin-1 text
      "ab\xE2\x82\xAC\xF0\x9F\x98\xC3\xA9",  // good, truncated, good
  };
  return cases;
}

// UTF-16 texts: pairs and unpaired surrogates in every position.
inline const std::vector<std::u16string>& Utf16HardCases() {
  static const std::vector<std::u16string> cases = {
      u"A",
      u"\u00E9\u20AC",
      u"\U0001F600",
      std::u16string(u"a\0b", 3),
      {u'a', char16_t(0xD800)},               // high surrogate at the end
      {char16_t(0xD800), u'a'},               // high surrogate before a character
      {char16_t(0xDC00), u'a'},               // low surrogate alone
      {char16_t(0xDCE9)},                     // low surrogate in the escaped-byte range
      {char16_t(0xDC00), char16_t(0xD800)},   // a pair in the wrong order
      {char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)},  // high, then a pair
  };
  return cases;
}

}  // namespace tv::testing
