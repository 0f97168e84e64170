// Text helpers of the host tool: UTF-8 <-> UTF-16 without any system service (tv/utf.h), case-blind ASCII
// comparison, and JSON string quoting that keeps every UTF-16 code unit of a value.
#pragma once
#include "win32.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "tv/utf.h"

namespace host {

// The tool's conversions, all through the one codec (tv/utf.h); the policy says what happens to
// what is not well-formed.
// UTF-8 to UTF-16; each ill-formed part becomes one U+FFFD (as MultiByteToWideChar does).
inline WString Widen(std::string_view utf8) { return tv::FromUtf8(utf8, tv::UtfPolicy::kReplace); }
// UTF-8 to UTF-16, refusing what is not well-formed UTF-8: on false `badAt` is the offset of the
// first byte that does not start a well-formed sequence.
inline bool WidenStrict(std::string_view utf8, WString* out, std::size_t* badAt) {
  return tv::Utf8ToUtf16(utf8, tv::UtfPolicy::kFail, *out, badAt);
}
// A file name as the platform's path functions take it: well-formed UTF-8 as UTF-16, and each
// byte that is not part of well-formed UTF-8 as the lone surrogate U+DC00 + byte, which the
// platform turns back into that byte. NarrowPath is the inverse.
inline WString WidenPath(std::string_view bytes) { return tv::FromUtf8(bytes, tv::UtfPolicy::kEscapeBytes); }
inline std::string NarrowPath(const WCHAR* s, std::size_t n) { return tv::ToUtf8(s, n, tv::UtfPolicy::kEscapeBytes); }
inline std::string NarrowPath(const WString& s) { return NarrowPath(s.data(), s.size()); }
// The bytes of a path as the command line gives them (on Windows, its UTF-16 through NarrowPath).
std::string BytesOf(const std::filesystem::path& p);
// Does `bytes` hold anything that is not well-formed UTF-8?
inline bool IsUtf8(std::string_view bytes) { return tv::IsUtf8(bytes); }
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string Narrow(const WCHAR* s, std::size_t n) { return tv::ToUtf8(s, n, tv::UtfPolicy::kReplace); }
inline std::string Narrow(const WString& s) { return Narrow(s.data(), s.size()); }
// The whole BSTR (its length prefix counts, embedded zeros included); a null BSTR is empty.
std::string NarrowBstr(BSTR b);

bool EqualsNoCase(std::string_view a, std::string_view b);
std::string ToUpperAscii(std::string_view s);

// Where output that may grow large goes while it is made: the writers below offer the text made
// so far at points where it may go out, so that a long value is never held whole a second time.
class Drain {
 public:
  virtual ~Drain() = default;
  // May write `text` out and clear it (it keeps what it does not write).
  virtual void Offer(std::string& text) = 0;
};

// Writes the text to a stream once it holds a chunk of 64 KiB or more.
class StreamDrain final : public Drain {
 public:
  static constexpr std::size_t kChunk = 64 * 1024;
  explicit StreamDrain(std::FILE* stream) : stream_(stream) {}
  void Offer(std::string& text) override {
    if (text.size() < kChunk) return;
    std::fwrite(text.data(), 1, text.size(), stream_);
    text.clear();
  }

 private:
  std::FILE* stream_;
};

// A JSON string literal. Well-formed UTF-16 becomes UTF-8; an unpaired surrogate is written as
// a \uXXXX escape so that a reader gets back the exact code units.
std::string JsonQuote(const WCHAR* s, std::size_t n);
std::string JsonQuote(std::string_view utf8);
// A file name as a JSON string: its bytes through WidenPath, so that a name that is not UTF-8
// keeps its bytes as \udcXX escapes.
std::string JsonQuotePath(std::string_view bytes);
// The same, appended to `out`, which is offered to `drain` (if any) as it grows.
void AppendJsonQuote(std::string& out, const WCHAR* s, std::size_t n, Drain* drain = nullptr);
// `after` (such as ": " after a key) is appended after the closing quote.
void AppendJsonQuote(std::string& out, std::string_view utf8, std::string_view after = {});
void AppendJsonQuotePath(std::string& out, std::string_view bytes);

// Text from a message made safe for a terminal: C0 and C1 control characters (ESC, BEL, ...),
// DEL and the bidirectional overrides are shown as \xHH or \uHHHH. Line breaks and tabs are kept
// when `keepLines` is true and escaped (\r, \n, \t) otherwise; a backslash stays as it is.
std::string TerminalText(std::string_view utf8, bool keepLines);
// The same for a UTF-16 text (an unpaired surrogate shown as U+FFFD), appended to `out` in one
// pass and offered to `drain` (if any) as it grows. With `indent` the line breaks (CR, LF, CRLF)
// end lines, each line that is not empty starts with two spaces, and every line ends with LF.
void AppendTerminalText(std::string& out, const WCHAR* s, std::size_t n, bool keepLines, bool indent,
                        Drain* drain = nullptr);
// A file name for a message on the terminal: bytes that are not UTF-8 as \xHH, controls escaped.
std::string ShownPath(std::string_view bytes);
// The private copy of standard input that stands for the FILE '-': shown as "-" by ShownPath and
// by JSON file names. Empty: none.
void SetStandardInputCopy(const std::string& path);
bool IsStandardInputCopy(std::string_view bytes);

}  // namespace host
