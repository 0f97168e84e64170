// Interface identities and the unsupported host operations.
#include "plugin/host_interfaces.h"

// Defines two interface identifiers and the stub bodies of host operations that the base classes
// answer without doing any work. Most stubs pass their pointer arguments to one shared helper,
// which lets a null pointer outrank the "not implemented" answer. Integer arguments are ignored,
// and nothing is written through the pointers, so a caller's output variables keep their values.
extern "C" const IID IID_IOrbelFileFormat = {0xE582AD85, 0xDE1A, 0x11D3, {0x90, 0xFA, 0x00, 0xC0, 0x4F, 0x56, 0xB3, 0xAF}};
// Differs from the identifier above in the first field alone, AD87 against AD85.
extern "C" const IID IID_IOrbelFileNavigator = {0xE582AD87, 0xDE1A, 0x11D3, {0x90, 0xFA, 0x00, 0xC0, 0x4F, 0x56, 0xB3, 0xAF}};

namespace {
// E_POINTER when any tested argument is null, else E_NOTIMPL.
template <typename... P>
HRESULT NotImplementedAfterNullTest(P... tested) {
  // The fold ORs the null tests together: for a valid p2 and a null p3 it is false || true, giving
  // E_POINTER. The trailing false is the value for an empty argument list.
  const bool anyNull = ((tested == nullptr) || ... || false);
  return anyNull ? E_POINTER : E_NOTIMPL;
}
}  // namespace

STDMETHODIMP CFileFormatBase::FormatOperation4(LONG_PTR, LONG_PTR, LONG_PTR, LONG_PTR, void* p5) {
  return NotImplementedAfterNullTest(p5);
}
STDMETHODIMP CFileFormatBase::FormatOperation5(LONG_PTR, void* p2) { return NotImplementedAfterNullTest(p2); }

STDMETHODIMP CFileNavigatorBase::NavigatorOperation1(LONG_PTR, void* p2, void* p3) {
  return NotImplementedAfterNullTest(p2, p3);
}
// With no pointer argument there is nothing to test, so the code is returned directly.
STDMETHODIMP CFileNavigatorBase::NavigatorOperation2(LONG_PTR, LONG_PTR, LONG_PTR) { return E_NOTIMPL; }
STDMETHODIMP CFileNavigatorBase::NavigatorOperation3(void* p1) { return NotImplementedAfterNullTest(p1); }
STDMETHODIMP CFileNavigatorBase::NavigatorOperation4(void* p1, void* p2, void* p3, void* p4, void* p5) {
  return NotImplementedAfterNullTest(p1, p2, p3, p4, p5);
}
STDMETHODIMP CFileNavigatorBase::NavigatorOperation5(LONG_PTR, LONG_PTR, void* p3, void* p4) {
  return NotImplementedAfterNullTest(p3, p4);
}
STDMETHODIMP CFileNavigatorBase::NavigatorOperation6(LONG_PTR, LONG_PTR, void* p3, void* p4) {
  return NotImplementedAfterNullTest(p3, p4);
}
STDMETHODIMP CFileNavigatorBase::NavigatorOperation9(void* p1, void* p2) { return NotImplementedAfterNullTest(p1, p2); }
STDMETHODIMP CFileNavigatorBase::NavigatorOperation10(LONG_PTR, LONG_PTR, void* p3) {
  return NotImplementedAfterNullTest(p3);
}
STDMETHODIMP CFileNavigatorBase::NavigatorOperation11(LONG_PTR, void* p2, void* p3, LONG_PTR, LONG_PTR) {
  return NotImplementedAfterNullTest(p2, p3);
}
STDMETHODIMP CFileNavigatorBase::NavigatorOperation12(LONG_PTR, LONG_PTR, LONG_PTR, LONG_PTR, LONG_PTR, LONG_PTR) {
  return E_NOTIMPL;
}
STDMETHODIMP CFileNavigatorBase::NavigatorOperation14(void* p1) { return NotImplementedAfterNullTest(p1); }
STDMETHODIMP CFileNavigatorBase::NavigatorOperation15(LONG_PTR, LONG_PTR, LONG_PTR, void* p4, void* p5) {
  return NotImplementedAfterNullTest(p4, p5);
}
STDMETHODIMP CFileNavigatorBase::NavigatorOperation16(LONG_PTR) { return E_NOTIMPL; }
// This operation and the next report success although they do nothing, so a caller that checks the
// result carries on, unlike with the E_NOTIMPL stubs.
STDMETHODIMP CFileNavigatorBase::NavigatorOperation17(LONG_PTR, LONG_PTR) { return S_OK; }
STDMETHODIMP CFileNavigatorBase::NavigatorOperation18(LONG_PTR, LONG_PTR, LONG_PTR, LONG_PTR) { return S_OK; }
STDMETHODIMP CFileNavigatorBase::NavigatorOperation19(LONG_PTR) { return E_NOTIMPL; }
STDMETHODIMP CFileNavigatorBase::NavigatorOperation20(LONG_PTR, LONG_PTR, LONG_PTR, LONG_PTR, LONG_PTR) {
  return E_NOTIMPL;
}
