// A private interface of this platform's compound-file storages: a writer that was cut off
// half-way through a change it makes over several calls (the messaging layer's SaveChanges)
// asks the file never to publish what was written since its last commit.
//
// The messaging layer finds it through QueryInterface on any storage of the file; a storage
// that does not answer it (the system's own, on Windows) keeps its usual direct-mode behaviour,
// and the writer can only lessen the chance of a partial change by preparing first.
#pragma once
#ifdef _WIN32
#include "win32.h"
#else
#include "tv/base.h"
#endif

namespace tv {

// {6E0C4B52-93A1-4F3D-8C57-2B1D9A0E47C3}
inline constexpr IID IID_ITvStorageDiscard = {0x6e0c4b52, 0x93a1, 0x4f3d, {0x8c, 0x57, 0x2b, 0x1d, 0x9a, 0x0e, 0x47, 0xc3}};

struct ITvStorageDiscard : public IUnknown {
  // The file takes no further change and never publishes: it keeps its last committed state,
  // and reads go on. Answers S_OK.
  virtual HRESULT STDMETHODCALLTYPE DiscardUnpublished() = 0;
};

}  // namespace tv
