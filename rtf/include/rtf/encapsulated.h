// HTML and plain text kept inside an RTF body: a writer that turned HTML (or plain text) into RTF
// marks the RTF header with \fromhtml1 (or \fromtext) and keeps what RTF cannot say in
// {\*\htmltag N ...} groups, and marks the RTF it added itself with \htmlrtf ... \htmlrtf0. The
// reader here gets the original back: the text of the tag groups and the text outside the marked
// RTF, with the RTF escapes turned into characters in the code page of the place they stand.
//
// The reader works on the bytes it is given and nothing else; groups nest without limit (their
// states live on a vector, not the call stack); \binN skips at most the bytes that are there.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace rtf {

enum class Source { kRtf, kHtml, kText };

// Turns bytes in a Windows code page into UTF-8. The reader groups the bytes of one code page,
// so that a two-byte character (932, 936, 949, 950) arrives whole.
using Decoder = std::function<std::string(unsigned codePage, std::string_view bytes)>;

// A decoder that knows UTF-8 (65001), Windows-1252 (also for 0, unknown, and every other code page)
// and ISO-8859-1 (28591): enough for tests and the fuzz targets; hosts pass their system's.
std::string DecodeLatin(unsigned codePage, std::string_view bytes);

// What the RTF was made from, told by its header: \fromhtml1 or \fromtext among the control
// words between {\rtf1 and the first text or group.
Source Recognize(std::string_view rtf);

struct Unwrapped {
  Source source = Source::kRtf;  // kRtf: nothing was unwrapped, `text` is empty
  std::string text;              // the HTML or the plain text in UTF-8, line ends as CR LF
  unsigned codePage = 0;         // the document's default code page (\ansicpgN; 1252 when absent)
};

// Gets back the HTML or plain text that `rtf` was made from.
Unwrapped Unwrap(std::string_view rtf, const Decoder& decode = DecodeLatin);

}  // namespace rtf
