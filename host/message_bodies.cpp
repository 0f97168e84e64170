/*
 * Fetches a message's text, HTML or RTF and hands it back together with the place it came from.
 * ReadBody tries the direct property first, read whole by ReadValue and decoded to UTF-8, then
 * falls back to the compressed RTF, which ReadRtf decompresses and rtf::Unwrap searches for the
 * text or HTML inside. Body keeps found content, a failed read and damaged RTF in separate fields,
 * so that an absent body is not mistaken for an error.
 */
#include "message_bodies.h"

#include <vector>

#include "host/text.h"
#include "tv/owners.h"
#include "rtf/compressed.h"
#include "rtf/encapsulated.h"

namespace host {
namespace {

const ULONG kBodyW = PROP_TAG(PT_UNICODE, 0x1000);
const ULONG kHtmlBinary = PROP_TAG(PT_BINARY, 0x1013);
const ULONG kHtmlW = PROP_TAG(PT_UNICODE, 0x1013);
const ULONG kRtfCompressed = PROP_TAG(PT_BINARY, 0x1009);
const ULONG kInternetCpid = PROP_TAG(PT_LONG, 0x3FDE);

// The bytes are paired low byte first, so 41 00 gives A; an odd last byte is dropped by the
// halving.
std::string FromUtf16Le(std::string_view b) {
  std::size_t n = b.size() / 2;
  WString w(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    w[i] = static_cast<WCHAR>(static_cast<unsigned char>(b[2 * i]) | static_cast<unsigned char>(b[2 * i + 1]) << 8);
  while (!w.empty() && w.back() == 0) w.pop_back();  // a stored terminator is no text
  return Narrow(w);
}

// The full tag is compared, type included, because Value is a union and l holds a number just for
// that type. On false, *out keeps the caller's default.
bool LongValue(IMAPIProp* p, ULONG tag, LONG* out) {
  tv::UniqueMapiBuffer<SPropValue> v;
  const bool ok = SUCCEEDED(HrGetOneProp(p, tag, v.put())) && v && v->ulPropTag == tag;
  if (ok) *out = v->Value.l;
  return ok;
}

std::string DecodeRtfText(unsigned codePage, std::string_view bytes) { return DecodeCodePage(codePage, bytes); }

// The RTF body, decompressed; on damage `body` says what and where.
bool ReadRtf(IMessage* m, Body* body, std::string* rtf) {
  std::string value;
  HRESULT hr = ReadValue(m, kRtfCompressed, &value);
  if (hr == MAPI_E_NOT_FOUND) return false;
  if (FAILED(hr)) {
    body->hr = hr;
    return false;
  }
  rtf::Decompressed d = rtf::Decompress(value);
  if (!d.ok()) {
    body->damage = d.error;
    body->offset = d.offset;
    return false;
  }
  *rtf = std::move(d.rtf);
  return true;
}

}  // namespace

HRESULT ReadValue(IMAPIProp* object, ULONG tag, std::string* bytes) {
  bytes->clear();
  tv::ComPtr<IStream> s;
  HRESULT hr = object->OpenProperty(tag, &IID_IStream, 0, 0, s.put_unknown());
  // A success without a stream counts as a missing property, so callers need no null check.
  if (FAILED(hr) || !s) return FAILED(hr) ? hr : MAPI_E_NOT_FOUND;
  char buf[1 << 16];
  for (;;) {
    ULONG got = 0;
    hr = s->Read(buf, sizeof buf, &got);
    if (FAILED(hr)) return hr;
    if (got == 0) break;
    bytes->append(buf, got);
  }
  return S_OK;
}

std::string DecodeCodePage(unsigned codePage, std::string_view bytes) {
  if (bytes.empty()) return std::string();
  if (codePage == 65001 || codePage == 20127) {
    // UTF-8 (and ASCII, a part of it): checked, with what is not well-formed replaced.
    return Narrow(Widen(bytes));
  }
  if (codePage == 1200) return FromUtf16Le(bytes);
  const int n = static_cast<int>(bytes.size());
  // MultiByteToWideChar takes 0 as the system's own code page, which would make the result depend
  // on the machine, so 0 goes to Windows-1252 like an unknown page. This first call only measures.
  int need = codePage ? MultiByteToWideChar(codePage, 0, bytes.data(), n, nullptr, 0) : 0;
  if (need <= 0) return rtf::DecodeLatin(1252, bytes);
  std::vector<WCHAR> w(static_cast<std::size_t>(need));
  need = MultiByteToWideChar(codePage, 0, bytes.data(), n, w.data(), need);
  if (need <= 0) return rtf::DecodeLatin(1252, bytes);
  return Narrow(w.data(), static_cast<std::size_t>(need));
}

Body ReadBody(IMessage* m, BodyKind kind) {
  Body body;
  std::string value;
  if (kind == BodyKind::kText) {
    HRESULT hr = ReadValue(m, kBodyW, &value);
    if (SUCCEEDED(hr)) {
      body.found = true;
      body.content = FromUtf16Le(value);
      body.source = "PR_BODY";
      return body;
    }
    // Recorded, but the RTF is still tried, so a body can come back found with hr failed.
    if (hr != MAPI_E_NOT_FOUND) body.hr = hr;
  } else if (kind == BodyKind::kHtml) {
    HRESULT hr = ReadValue(m, kHtmlBinary, &value);
    if (SUCCEEDED(hr)) {
      // The HTML's bytes are in the message's Internet code page; without one, UTF-8 when they
      // are well-formed UTF-8, else Windows-1252.
      LONG cpid = 0;
      unsigned cp = LongValue(m, kInternetCpid, &cpid) && cpid > 0 ? static_cast<unsigned>(cpid)
                    : IsUtf8(value)                                 ? 65001u
                                                                    : 1252u;
      body.found = true;
      body.codePage = cp;
      body.content = DecodeCodePage(cp, value);
      body.source = "PR_HTML";
      return body;
    }
    // The Unicode type is tried when the binary one is absent, and hr then holds the second read's
    // result for the check below.
    if (hr == MAPI_E_NOT_FOUND && SUCCEEDED(hr = ReadValue(m, kHtmlW, &value))) {
      body.found = true;
      body.codePage = 1200;
      body.content = FromUtf16Le(value);
      body.source = "PR_BODY_HTML";
      return body;
    }
    if (hr != MAPI_E_NOT_FOUND) body.hr = hr;
  }
  std::string rtfText;
  if (!ReadRtf(m, &body, &rtfText)) return body;
  if (kind == BodyKind::kRtf) {
    body.found = true;
    body.content = std::move(rtfText);
    body.source = "PR_RTF_COMPRESSED";
    return body;
  }
  rtf::Unwrapped u = rtf::Unwrap(rtfText, DecodeRtfText);
  // RTF made from text yields no HTML, and the reverse; found then stays false and this step sets
  // no error.
  if ((kind == BodyKind::kHtml && u.source == rtf::Source::kHtml) ||
      (kind == BodyKind::kText && u.source == rtf::Source::kText)) {
    body.found = true;
    body.content = std::move(u.text);
    body.codePage = u.codePage;
    body.source = kind == BodyKind::kHtml ? "PR_RTF_COMPRESSED (\\fromhtml1)" : "PR_RTF_COMPRESSED (\\fromtext)";
  }
  return body;
}

}  // namespace host
