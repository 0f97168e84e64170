// Built only by the Windows readiness stage (scripts/stages/10-windows.sh): instantiates every
// owner of tv/owners.h and every object base of tv/com_object.h against the system headers, so
// that the platform code using them builds in the Windows DLL as it does here.
#include "win32.h"
#include "tv/com_object.h"
#include "tv/owners.h"
namespace {
// Gives each COM object base a small concrete class, then takes the owner types through creation,
// conversion and release in Use, so that the templates are instantiated with real interfaces. Seq,
// Agg and Mal pass themselves to their base and describe their interface in a table that closes
// with an empty entry. Their interface methods are stubs, because what counts here is that the
// code compiles. Use has external linkage, so its body is compiled without a caller.
class Seq final : public tv::com::Object<Seq, ISequentialStream> {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    // Static storage keeps the returned pointer valid after the call.
    static constexpr tv::com::InterfaceEntry table[] = {tv::com::Entry<Seq, ISequentialStream>(IID_ISequentialStream), {}};
    return table;
  }
  HRESULT STDMETHODCALLTYPE Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
};
class Agg final : public tv::com::Aggregable<Agg, ISequentialStream> {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    static constexpr tv::com::InterfaceEntry table[] = {tv::com::Entry<Agg, ISequentialStream>(IID_ISequentialStream), {}};
    return table;
  }
  explicit Agg(IUnknown* outer) : Aggregable(outer) {}
  HRESULT STDMETHODCALLTYPE Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
};
class Mal final : public tv::com::StaticObject<Mal, IMalloc> {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    static constexpr tv::com::InterfaceEntry table[] = {tv::com::Entry<Mal, IMalloc>(IID_IMalloc), {}};
    return table;
  }
  // Null is the answer IMalloc defines for a failed allocation, so the stub keeps to the
  // interface's contract.
  void* STDMETHODCALLTYPE Alloc(SIZE_T) override { return nullptr; }
  void* STDMETHODCALLTYPE Realloc(void*, SIZE_T) override { return nullptr; }
  void STDMETHODCALLTYPE Free(void*) override {}
  SIZE_T STDMETHODCALLTYPE GetSize(void*) override { return 0; }
  int STDMETHODCALLTYPE DidAlloc(void*) override { return 0; }
  void STDMETHODCALLTYPE HeapMinimize() override {}
};
}  // namespace
int Use() {
  tv::ComPtr<ISequentialStream> s = tv::Adopt<ISequentialStream>(new Seq);
  tv::ComPtr<IUnknown> u = s;
  tv::ComPtr<IUnknown> q = s.try_query<IUnknown>(IID_IUnknown);
  IUnknown* raw = nullptr;
  (void)s.copy_to(reinterpret_cast<ISequentialStream**>(&raw));
  (void)s.query_to(IID_IUnknown, &raw);
  // With a null outer object nothing aggregates this one, so the reference from its creation is
  // given back through its own inner unknown. The pointer a must not be used after that.
  Agg* a = new Agg(nullptr);
  a->InnerUnknown()->Release();
  static Mal m;
  tv::UniqueBstr b(SysAllocString(TVW("x")));
  tv::UniqueVariant v;
  (void)v.copy_from(*v.get());
  tv::UniqueMapiBuffer<SPropValue> props;
  (void)MAPIAllocateBuffer(sizeof(SPropValue), props.put_void());
  tv::UniqueRowSet rows;
  // Two bytes are room for one 16-bit WCHAR.
  tv::UniqueTaskMem<WCHAR> mem(static_cast<WCHAR*>(CoTaskMemAlloc(2)));
  // Adding up the owners instantiates length() and the boolean tests; the sum itself has no
  // meaning.
  return int(b.length()) + (props ? 1 : 0) + (rows ? 1 : 0) + (mem ? 1 : 0) + int(m.AddRef());
}
