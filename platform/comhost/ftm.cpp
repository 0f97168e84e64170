// The free-threaded marshaler: an object aggregated into another that answers IMarshal for it.
//
// The outer object keeps the marshaler's inner unknown and passes queries for IMarshal to it.
// The marshaler's IMarshal delegates its IUnknown to the outer object, so a client that holds
// IMarshal holds the outer object. Calls never cross apartments on POSIX (there is no
// interface marshaling here), so MarshalInterface and UnmarshalInterface are never reached
// through COM; they answer E_NOTIMPL. GetUnmarshalClass names the in-process free marshaler, as
// on Windows, and the rest answer as for a pointer that needs no marshaling data.
#include <new>

#include "tv/com_object.h"
#include "tv/comhost.h"
#include "tv/seams/comhost.h"

extern "C" const CLSID CLSID_InProcFreeMarshaler = {0x0000033A, 0x0000, 0x0000,
                                                    {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace {

// Without an outer object the marshaler controls itself, as a stand-alone object.
class FreeThreadedMarshaler final : public tv::com::Aggregable<FreeThreadedMarshaler, IMarshal> {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    static constexpr tv::com::InterfaceEntry table[] = {tv::com::Entry<FreeThreadedMarshaler, IMarshal>(IID_IMarshal), {}};
    return table;
  }
  explicit FreeThreadedMarshaler(IUnknown* outer) : Aggregable(outer) {}

  HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID* pCid) override {
    if (!pCid) return E_POINTER;
    *pCid = CLSID_InProcFreeMarshaler;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD* pSize) override {
    if (!pSize) return E_POINTER;
    // The pointer itself and a class id, the most an in-process handover carries.
    *pSize = static_cast<DWORD>(sizeof(void*) + sizeof(CLSID));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MarshalInterface(IStream*, REFIID, void*, DWORD, void*, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE UnmarshalInterface(IStream*, REFIID, void** ppv) override {
    if (ppv) *ppv = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IStream*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD) override { return S_OK; }
};

}  // namespace

STDAPI CoCreateFreeThreadedMarshaler(LPUNKNOWN punkOuter, LPUNKNOWN* ppunkMarshal) {
  if (auto& hook = tv::seams::comhost().CoCreateFreeThreadedMarshaler) return hook(punkOuter, ppunkMarshal);
  if (!ppunkMarshal) return E_POINTER;
  *ppunkMarshal = nullptr;
  FreeThreadedMarshaler* m = new (std::nothrow) FreeThreadedMarshaler(punkOuter);
  if (!m) return E_OUTOFMEMORY;
  *ppunkMarshal = m->InnerUnknown();
  return S_OK;
}
