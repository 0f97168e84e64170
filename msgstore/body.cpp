// The body read: PR_BODY_W from the open message, by a single fetch or, when the messaging
// interface reports the body too large for that, through a stream read in 510-byte steps, into
// one BSTR of the stream's size when it tells it.
#include "msgstore/message_file.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "msgstore/conversions.h"
#include "tv/zero_unit.h"

namespace {

// Bytes asked of the stream per read, and the room the buffer grows by before each read: the
// two bytes more are the room the zero terminator needs after a full read.
constexpr ULONG kReadBytes = 510;
constexpr ULONG kGrowBytes = 512;

// Moves `text` (owned) into the host's variant as VT_BSTR. What the variant held goes first, as
// VariantCopy into it would clear it. False, with `text` freed, when the variant cannot be
// cleared.
bool HandOver(VARIANT* variant, tv::UniqueBstr text) {
  const HRESULT hr = VariantClear(variant);
  if (FAILED(hr)) return false;
  variant->vt = VT_BSTR;
  variant->bstrVal = text.detach();
  return true;
}

// Hands the first `length` code units of `text` (null: empty) to the host's variant as a new
// VT_BSTR. False when the variant cannot be cleared; throws std::bad_alloc when memory runs out.
bool DeliverText(VARIANT* variant, const WCHAR* text, std::size_t length) {
  if (length > 0x7FFFFFFE) throw std::bad_alloc();
  tv::UniqueBstr copy(SysAllocStringLen(text ? text : TVW(""), text ? UINT(length) : 0));
  if (!copy) throw std::bad_alloc();
  return HandOver(variant, std::move(copy));
}

// Ends `text`, a BSTR made for at least `units` code units, after `units` of them: the length
// it tells (the 32-bit count of bytes in the four bytes before the text, the layout of a BSTR)
// becomes that, in place. Copying the text into a shorter BSTR would hold it twice for a moment.
void EndBstrAt(BSTR text, UINT units) {
  const std::uint32_t bytes = std::uint32_t(units) * sizeof(WCHAR);
  std::memcpy(reinterpret_cast<unsigned char*>(text) - sizeof bytes, &bytes, sizeof bytes);
  text[units] = 0;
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
  // One read as described: at most 510 bytes at `at`; *got the bytes read, never more than 510.
  // False when it failed.
  auto readOnce = [&](BYTE* at, ULONG* got) {
    *got = 0;
    hr = stream->Read(at, kReadBytes, got);
    lastResult = hr;
    if (FAILED(hr)) return false;
    if (*got > kReadBytes) *got = kReadBytes;  // never past the room the read was given
    return true;
  };
  ULONG length = 0;  // code units read so far
  constexpr std::size_t kNoEnd = ~std::size_t(0);
  std::size_t textEnd = kNoEnd;  // the first zero code unit read, if any
  // The text the host gets ends at the first zero code unit: it is looked for in the units just
  // read (from `before` on), while they are still in the cache.
  auto findZero = [&](const WCHAR* text, ULONG before) {
    if (textEnd != kNoEnd) return;
    const std::size_t at = tv::FindZeroUnit(text + before, length - before);
    if (at < length - before) textEnd = before + at;
  };

  // The stream's size, when it tells it: the text is read into one BSTR of that size, which the
  // host then receives as it is, so the body is held once. The reads are those described for
  // the growing buffer: 510 bytes each, each given at least (text length x 2 + 512) bytes of
  // room; where less than that is left at the end of the BSTR, the read goes through a buffer
  // of 512 bytes and what it gave is copied on. A stream longer than its size, or a size whose
  // BSTR cannot be had, is read into the growing buffer (from where the BSTR left off), so that
  // running out of memory happens, and is logged, where the described reads put it.
  STATSTG st = {};
  const bool sized = SUCCEEDED(stream->Stat(&st, STATFLAG_NONAME)) && st.cbSize.QuadPart < 0x7FFFFFFFULL;
  const SIZE_T sizeHint = sized ? static_cast<SIZE_T>(st.cbSize.QuadPart) + kGrowBytes : 0;
  tv::UniqueBstr block;
  UINT capacity = 0;  // code units the block holds before its terminator
  if (sized) {
    capacity = UINT(st.cbSize.QuadPart / 2);
    block.attach(SysAllocStringLen(nullptr, capacity));
  }
  BYTE tail[kGrowBytes];
  ULONG tailBytes = 0;  // read into `tail` but past the end of the block
  if (block) {
    BYTE* const bytes = reinterpret_cast<BYTE*>(block.get());
    const SIZE_T room = SIZE_T(capacity) * 2 + sizeof(WCHAR);  // the text's units and the terminator's
    for (;;) {
      const ULONG before = length;
      ULONG got = 0;
      if (SIZE_T(length) * 2 + kGrowBytes <= room) {
        if (!readOnce(bytes + SIZE_T(length) * 2, &got)) {
          outcome = Outcome::ReadFailed;
          break;
        }
      } else {
        if (!readOnce(tail, &got)) {
          outcome = Outcome::ReadFailed;
          break;
        }
        if (length + got / 2 > capacity) {  // the stream is longer than it said
          tailBytes = got;
          break;
        }
        std::memcpy(bytes + SIZE_T(length) * 2, tail, got & ~ULONG(1));
      }
      length += got / 2;  // an odd byte is dropped
      findZero(block.get(), before);
      if (got == 0) break;
    }
    if (outcome == Outcome::ReadFailed) {
      block.reset();
    } else if (tailBytes == 0) {
      stream.reset();
      EndBstrAt(block.get(), textEnd == kNoEnd ? length : UINT(textEnd));  // up to the first zero unit
      return HandOver(variant, std::move(block));
    }
  }

  // The growing buffer: grown by 512 bytes before each read (reserved ahead).
  tv::UniqueTaskMem<WCHAR> buffer;
  SIZE_T reserved = 0;  // bytes of the block, at least the text, its room and the terminator
  // Grows the buffer to hold (text length x 2 + 512) bytes, keeping its contents; false when the
  // memory is not there (the old block stays in `buffer`). Most of these resizes leave the block
  // where it is; when reserving ahead fails, the exact room is asked.
  auto grow = [&]() {
    const SIZE_T needed = static_cast<SIZE_T>(length) * 2 + kGrowBytes;
    SIZE_T room = ReservedRoom(needed, reserved < sizeHint ? sizeHint : reserved);
    void* grown = CoTaskMemRealloc(buffer.get(), room);
    if (!grown && room > needed) grown = CoTaskMemRealloc(buffer.get(), room = needed);
    if (!grown) return false;
    (void)buffer.detach();  // moved by the reallocation
    buffer.attach(static_cast<WCHAR*>(grown));
    reserved = room;
    return true;
  };
  if (outcome == Outcome::Done && tailBytes) {
    // Where the block ended: its text and the read that did not fit go into the buffer.
    if (!grow()) {
      outcome = Outcome::NoMemory;
    } else {
      const ULONG before = length;
      std::memcpy(buffer.get(), block.get(), SIZE_T(length) * 2);
      std::memcpy(reinterpret_cast<BYTE*>(buffer.get()) + SIZE_T(length) * 2, tail, tailBytes);
      length += tailBytes / 2;
      buffer[length] = 0;
      findZero(buffer.get(), before);
    }
    block.reset();
  }
  while (outcome == Outcome::Done) {
    if (!grow()) {
      outcome = Outcome::NoMemory;
      break;
    }
    ULONG got = 0;
    if (!readOnce(reinterpret_cast<BYTE*>(buffer.get()) + static_cast<SIZE_T>(length) * 2, &got)) {
      outcome = Outcome::ReadFailed;
      break;
    }
    const ULONG before = length;
    length += got / 2;  // an odd byte is dropped
    buffer[length] = 0;
    findZero(buffer.get(), before);
    if (got == 0) break;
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
