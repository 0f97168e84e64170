// Test switchboard of the COM core: lets a test make CoGetMalloc answer as it needs.
//
// Every platform service has one such switchboard (tv/seams/<service>.h): a struct of hooks
// that are empty by default. A service function consults its hook first; an empty hook means the
// real behaviour. Tests set hooks; tv::seams::Reset<Service>() resets one switchboard and
// tv::seams::ResetAll() (tv/seams/all.h) every one, as the test programs do around every test.
#pragma once
#include <functional>
#include "tv/base.h"
#include "tv/seams/allocation_failure.h"

namespace tv::seams {
struct ComSeams {
  std::function<HRESULT(DWORD, LPMALLOC*)> CoGetMalloc;
  // CoTaskMemAlloc/Realloc calls the test makes fail (they answer null).
  AllocationFailure allocationFailure;
  // Asked by every allocation of the platform's C-heap family (CoTaskMemAlloc/Realloc,
  // SysAllocString and its kin, MAPIAllocateBuffer/More) before it is made; answering true
  // refuses that one allocation. One gate for all lets a test fail the k-th allocation of a
  // sequence whatever allocator it falls to.
  bool (*refuseAllocation)() = nullptr;
};
ComSeams& com();
// The gate above, for the allocators of the other services.
inline bool AllocationRefusedByGate() {
  bool (*gate)() = com().refuseAllocation;
  return gate && gate();
}
inline void ResetCom() { com() = ComSeams{}; }
}  // namespace tv::seams
