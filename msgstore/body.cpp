// The body read: PR_BODY_W from the open message, by a single fetch or, when the messaging
// interface reports the body too large for that, through a stream read in 510-byte steps.
#include "msgstore/message_file.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "msgstore/conversions.h"
#include "tv/zero_unit.h"

namespace {

// Bytes asked of the stream per read, and the room the buffer grows by before each read: the
// two bytes more are the room the zero terminator needs after a full read.
constexpr ULONG kReadBytes = 510;
constexpr ULONG kGrowBytes = 512;

// Hands the first `length` code units of `text` (null: empty) to the host's variant as a new
// VT_BSTR. What the variant held goes first, as VariantCopy into it would clear it; the new text
// is then moved in, not copied again. False when the variant cannot be cleared; throws
// std::bad_alloc when memory runs out.
bool DeliverText(VARIANT* variant, const WCHAR* text, std::size_t length) {
  if (length > 0x7FFFFFFE) throw std::bad_alloc();
  BSTR copy = SysAllocStringLen(text ? text : TVW(""), text ? UINT(length) : 0);
  if (!copy) throw std::bad_alloc();
  const HRESULT hr = VariantClear(variant);
  if (FAILED(hr)) {
    SysFreeString(copy);
    return false;
  }
  variant->vt = VT_BSTR;
  variant->bstrVal = copy;
  return true;
}

// The room asked for before a read: the buffer holds `needed` bytes, reserved ahead by doubling
// so that the growth by 512 bytes per read moves the text O(log n) times, not once per read.
SIZE_T ReservedRoom(SIZE_T needed, SIZE_T reserved) {
  if (needed <= reserved) return reserved;
  SIZE_T room = reserved < 4096 ? 4096 : reserved;
  while (room < needed && room <= (SIZE_T(-1) >> 1)) room *= 2;
  return room < needed ? needed : room;
}

void LogBodyFailure(FailureLog log, HRESULT code, const WCHAR* message, const WCHAR* path) {
  WString text(message);
  text += TVW("\n");
  text += path ? path : TVW("");
  log(code, text.c_str());
}

}  // namespace

bool ReadMessageBody(IMessage* message, const WCHAR* path, VARIANT* variant, FailureLog log) {
  if (!message) return false;

  tv::UniqueMapiBuffer<SPropValue> fetched;
  HRESULT hr = HrGetOneProp(message, PR_BODY_W, fetched.put());
  if (SUCCEEDED(hr)) {
    if (!fetched || PROP_TYPE(fetched->ulPropTag) != PT_UNICODE) return false;
    return DeliverText(variant, fetched->Value.lpszW, tv::TerminatedUnits(fetched->Value.lpszW));
  }
  if (hr != MAPI_E_NOT_ENOUGH_MEMORY) return false;  // no body, among others: not logged

  // Too large for a single fetch: read it as a stream.
  tv::ComPtr<IStream> stream;
  hr = message->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, stream.put_unknown());
  if (FAILED(hr) || !stream) return false;  // not logged

  enum class Outcome { Done, ReadFailed, NoMemory } outcome = Outcome::Done;
  HRESULT lastResult = hr;  // of the last stream call
  tv::UniqueTaskMem<WCHAR> buffer;
  ULONG length = 0;  // code units read so far
  SIZE_T reserved = 0;  // bytes of the block, at least the text, its room and the terminator
  constexpr std::size_t kNoEnd = ~std::size_t(0);
  std::size_t textEnd = kNoEnd;  // the first zero code unit read, if any
  // The stream's size, when it tells it, is the room to reserve at the first resize.
  SIZE_T sizeHint = 0;
  STATSTG st = {};
  if (SUCCEEDED(stream->Stat(&st, STATFLAG_NONAME)) && st.cbSize.QuadPart < 0x7FFFFFFFULL)
    sizeHint = static_cast<SIZE_T>(st.cbSize.QuadPart) + kGrowBytes;
  for (;;) {
    // Every read is given 512 bytes more room. The block is reserved ahead, so most of these
    // resizes leave it where it is; when reserving ahead fails, the exact room is asked.
    const SIZE_T needed = static_cast<SIZE_T>(length) * 2 + kGrowBytes;
    SIZE_T room = ReservedRoom(needed, reserved < sizeHint ? sizeHint : reserved);
    void* grown = CoTaskMemRealloc(buffer.get(), room);
    if (!grown && room > needed) grown = CoTaskMemRealloc(buffer.get(), room = needed);
    if (!grown) {
      outcome = Outcome::NoMemory;  // the old block stays in `buffer`
      break;
    }
    (void)buffer.detach();  // moved by the reallocation
    buffer.attach(static_cast<WCHAR*>(grown));
    reserved = room;
    ULONG read = 0;
    hr = stream->Read(reinterpret_cast<BYTE*>(buffer.get()) + static_cast<SIZE_T>(length) * 2, kReadBytes, &read);
    if (FAILED(hr)) {
      lastResult = hr;
      outcome = Outcome::ReadFailed;
      break;
    }
    lastResult = hr;
    if (read > kReadBytes) read = kReadBytes;  // never past the room the read was given
    const ULONG before = length;
    length += read / 2;                        // an odd byte is dropped
    buffer[length] = 0;
    // The text the host gets ends at the first zero code unit: look for it in what was just
    // read, while it is still in the cache.
    if (textEnd == kNoEnd) {
      const std::size_t at = tv::FindZeroUnit(buffer.get() + before, length - before);
      if (at < length - before) textEnd = before + at;
    }
    if (read == 0) break;
  }
  stream.reset();

  if (outcome == Outcome::Done)
    return DeliverText(variant, buffer.get(), textEnd == kNoEnd ? length : textEnd);  // up to the first zero unit

  buffer.reset();
  if (outcome == Outcome::ReadFailed) {
    LogBodyFailure(log, lastResult, TVW("Failed to read from stream when extracting Body from message."), path);
  } else {
    LogBodyFailure(log, lastResult, TVW("Could not allocate memory when extracting Body from message."), path);
  }
  return false;
}
