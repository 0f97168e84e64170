// A private interface of this platform's compound-file storages: the reads the messaging layer
// makes of every value at an open, without a stream object for each. Reading a child stream
// whole this way answers what OpenStream (read-only, exclusive), Stat and Read until the end
// would answer, and listing the children answers the names and types EnumElements would, in
// the same order; neither allocates anything for the caller.
//
// The messaging layer finds it through QueryInterface on a storage; a storage that does not
// answer it (the system's own, on Windows) is read through IStorage as usual.
#pragma once
#ifdef _WIN32
#include "win32.h"
#else
#include "tv/base.h"
#endif

namespace tv {

// {3B8F1D27-6A4C-4E95-B0D2-7C19E5A8F364}
inline constexpr IID IID_ITvStorageRead = {0x3b8f1d27, 0x6a4c, 0x4e95, {0xb0, 0xd2, 0x7c, 0x19, 0xe5, 0xa8, 0xf3, 0x64}};

struct ITvStorageRead : public IUnknown {
  // Room for `size` bytes, or null when there is none (out of memory).
  using Room = void* (*)(void* context, ULONGLONG size);
  // Reads the child stream `name` whole when it holds at most `limit` bytes: `room` is asked
  // once for its size (never for an empty stream) and the bytes are read into what it gives. *size is the stream's size;
  // a stream above `limit` is not read (S_OK, *size > limit). Errors are those of OpenStream,
  // Stat and Read (STG_E_FILENOTFOUND, STG_E_ACCESSDENIED when the stream is open, damage),
  // and STG_E_INSUFFICIENTMEMORY when `room` gives nothing.
  virtual HRESULT STDMETHODCALLTYPE ReadChildStream(const OLECHAR* name, ULONGLONG limit, Room room, void* context,
                                                    ULONGLONG* size) = 0;
  // Calls `each` with the name (`length` units, not terminated) and type (STGTY_STREAM or
  // STGTY_STORAGE) of every child, in the order EnumElements gives them. `each` must not call
  // this storage.
  using EachChild = void (*)(void* context, const OLECHAR* name, ULONG length, DWORD type);
  virtual HRESULT STDMETHODCALLTYPE ListChildren(EachChild each, void* context) = 0;
};

}  // namespace tv
