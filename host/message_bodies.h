// The bodies of a message: its plain text, its HTML and its RTF, each from the property that holds
// it or, where the message keeps only RTF, from what the RTF kept of the HTML or text it was made
// from. `body` prints them; `convert` builds the MIME parts from them.
#pragma once
#include "win32.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace host {

enum class BodyKind { kText, kHtml, kRtf };

struct Body {
  bool found = false;
  std::string content;      // UTF-8 for text and HTML; the RTF's own bytes for RTF
  std::string source;       // the property (or the RTF) it came from, as JSON names it
  unsigned codePage = 0;    // HTML: the code page its bytes were decoded from
  HRESULT hr = S_OK;        // a read that failed (a missing property is not a failure)
  std::string damage;       // the RTF is damaged: what is wrong, at `offset` of PR_RTF_COMPRESSED
  std::size_t offset = 0;
};

// The body of that kind: text from PR_BODY, else from RTF made from text (\fromtext); HTML from
// PR_HTML decoded by PR_INTERNET_CPID, else from RTF made from HTML (\fromhtml1); RTF from
// PR_RTF_COMPRESSED.
Body ReadBody(IMessage* message, BodyKind kind);

// The whole value of a property read through its stream (any size); MAPI_E_NOT_FOUND when the
// message has none of that type.
HRESULT ReadValue(IMAPIProp* object, ULONG tag, std::string* bytes);

// Bytes in a Windows code page as UTF-8 (through the platform's MultiByteToWideChar; a code page
// it does not know is read as Windows-1252). Ill-formed input becomes U+FFFD, never an error.
std::string DecodeCodePage(unsigned codePage, std::string_view bytes);

}  // namespace host
