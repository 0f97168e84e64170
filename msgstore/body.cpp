// The body read: PR_BODY_W from the open message, by a single fetch or, when the messaging
// interface reports the body too large for that, through a stream read in 510-byte steps.
#include <new>

#include "msgstore/conversions.h"
#include "plugin/msg_file.h"
#include "tv/owners.h"

namespace {

const WCHAR kBodyFunction[] = TVW("CMsgFile::mbGetBodyProperty");

// Bytes asked of the stream per read, and the room the buffer grows by before each read: the
// two bytes more are the room the zero terminator needs after a full read.
constexpr ULONG kReadBytes = 510;
constexpr ULONG kGrowBytes = 512;

// Hands `text` (null: empty) to the host's variant as a new VT_BSTR through VariantCopy. False
// when the variant cannot take it for a reason other than memory; throws std::bad_alloc when
// memory runs out.
bool DeliverText(VARIANT* variant, const WCHAR* text) {
  VARIANT source;
  VariantInit(&source);
  source.vt = VT_BSTR;
  source.bstrVal = SysAllocString(text ? text : TVW(""));
  if (!source.bstrVal) throw std::bad_alloc();
  HRESULT hr = VariantCopy(variant, &source);
  VariantClear(&source);
  if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
  return SUCCEEDED(hr);
}

void LogBodyFailure(HRESULT code, const WCHAR* message, const WCHAR* path) {
  WString text(message);
  text += TVW("\n");
  text += path;
  trelvane::LogNavigatorFailure(kBodyFunction, code, kBodyLogLevel, text.c_str());
}

}  // namespace

bool CMsgFile::mbGetBodyProperty(VARIANT* variant) {
  if (!m_message) return false;

  tv::UniqueMapiBuffer<SPropValue> fetched;
  HRESULT hr = HrGetOneProp(m_message.get(), PR_BODY_W, fetched.put());
  if (SUCCEEDED(hr)) {
    if (!fetched || PROP_TYPE(fetched->ulPropTag) != PT_UNICODE) return false;
    return DeliverText(variant, fetched->Value.lpszW);
  }
  if (hr != MAPI_E_NOT_ENOUGH_MEMORY) return false;  // no body, among others: not logged

  // Too large for a single fetch: read it as a stream.
  tv::ComPtr<IStream> stream;
  hr = m_message->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, stream.put_unknown());
  if (FAILED(hr) || !stream) return false;  // not logged

  enum class Outcome { Done, ReadFailed, NoMemory } outcome = Outcome::Done;
  HRESULT lastResult = hr;  // of the last stream call
  tv::UniqueTaskMem<WCHAR> buffer;
  ULONG length = 0;  // code units read so far
  for (;;) {
    void* grown = CoTaskMemRealloc(buffer.get(), static_cast<SIZE_T>(length) * 2 + kGrowBytes);
    if (!grown) {
      outcome = Outcome::NoMemory;  // the old block stays in `buffer`
      break;
    }
    (void)buffer.detach();  // moved by the reallocation
    buffer.attach(static_cast<WCHAR*>(grown));
    ULONG read = 0;
    hr = stream->Read(reinterpret_cast<BYTE*>(buffer.get()) + static_cast<SIZE_T>(length) * 2, kReadBytes, &read);
    if (FAILED(hr)) {
      lastResult = hr;
      outcome = Outcome::ReadFailed;
      break;
    }
    lastResult = hr;
    if (read > kReadBytes) read = kReadBytes;  // never past the room the read was given
    length += read / 2;                        // an odd byte is dropped
    buffer[length] = 0;
    if (read == 0) break;
  }
  stream.reset();

  if (outcome == Outcome::Done) return DeliverText(variant, buffer.get());  // up to the first zero code unit

  buffer.reset();
  if (outcome == Outcome::ReadFailed) {
    LogBodyFailure(lastResult, TVW("Failed to read from stream when extracting Body from message."), m_path.c_str());
  } else {
    LogBodyFailure(lastResult, TVW("Could not allocate memory when extracting Body from message."), m_path.c_str());
  }
  return false;
}
