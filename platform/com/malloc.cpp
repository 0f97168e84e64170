// The task allocator (CoGetMalloc with MEMCTX_TASK) over the C heap.
//
// One static object serves the whole process; its reference count is not tracked because it is
// never destroyed, as on Windows. Blocks carry no header, so CoTaskMemFree and IMalloc::Free are
// interchangeable with each other (not with malloc's callers' own free).
#include "tv/base.h"
#include "tv/com_object.h"
#include "tv/large_block.h"
#include "tv/seams/com.h"

#include <cstdlib>
#include <malloc.h>

namespace tv::seams {
ComSeams& com() {
  static ComSeams s;
  return s;
}
}  // namespace tv::seams

namespace {
// The one IMalloc of the platform: CoGetMalloc's task allocator, also handed out by
// MAPIGetDefaultMalloc.
class TaskMalloc final : public tv::com::StaticObject<TaskMalloc, IMalloc> {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    static constexpr tv::com::InterfaceEntry table[] = {tv::com::Entry<TaskMalloc, IMalloc>(IID_IMalloc), {}};
    return table;
  }
  void* STDMETHODCALLTYPE Alloc(SIZE_T cb) override { return CoTaskMemAlloc(cb); }
  void* STDMETHODCALLTYPE Realloc(void* pv, SIZE_T cb) override { return CoTaskMemRealloc(pv, cb); }
  void STDMETHODCALLTYPE Free(void* pv) override { CoTaskMemFree(pv); }
  SIZE_T STDMETHODCALLTYPE GetSize(void* pv) override { return pv ? malloc_usable_size(pv) : (SIZE_T)-1; }
  int STDMETHODCALLTYPE DidAlloc(void* pv) override { return pv ? -1 : 0; }
  void STDMETHODCALLTYPE HeapMinimize() override {}
};
TaskMalloc g_taskMalloc;
}  // namespace

namespace tv::com {
IMalloc* TaskAllocator() { return &g_taskMalloc; }
}  // namespace tv::com

STDAPI CoGetMalloc(DWORD ctx, LPMALLOC* out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  auto& s = tv::seams::com();
  if (s.CoGetMalloc) return s.CoGetMalloc(ctx, out);
  if (ctx != MEMCTX_TASK) return E_INVALIDARG;
  *out = &g_taskMalloc;
  return S_OK;
}

namespace {
// True when the test switchboard says this allocation is to fail.
bool AllocationFails() {
  auto& s = tv::seams::com();
  if (s.refuseAllocation && s.refuseAllocation()) return true;
  return s.allocationFailure.Refuse();
}
}  // namespace

STDAPI_(LPVOID) CoTaskMemAlloc(SIZE_T cb) {
  if (AllocationFails()) return nullptr;
  void* p = std::malloc(cb ? cb : 1);
  tv::AdviseLargeBlock(p, cb);
  return p;
}

STDAPI_(LPVOID) CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  if (AllocationFails()) return nullptr;
  void* p = std::realloc(pv, cb ? cb : 1);
  if (p != pv) tv::AdviseLargeBlock(p, cb);  // a block left where it was keeps its advice
  return p;
}

STDAPI_(void) CoTaskMemFree(LPVOID pv) { std::free(pv); }
