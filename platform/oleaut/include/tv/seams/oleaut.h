// Test switchboard of OLE Automation: lets a test make BSTR allocation or variant conversion
// fail, so out-of-memory and conversion-failure paths can be reached from the outside.
//
// allocationFailure: the SysAllocString* / SysReAllocString* calls to fail (null / FALSE).
// VariantChangeType: when set, answers in place of the real conversion (both Ex and plain).
#pragma once
#include <functional>
#include "tv/oleauto.h"
#include "tv/seams/allocation_failure.h"

namespace tv::seams {
struct OleAutSeams {
  AllocationFailure allocationFailure;
  std::function<HRESULT(VARIANTARG*, const VARIANTARG*, USHORT, VARTYPE)> VariantChangeType;
};
OleAutSeams& oleaut();
inline void ResetOleAut() { oleaut() = OleAutSeams{}; }
}  // namespace tv::seams
