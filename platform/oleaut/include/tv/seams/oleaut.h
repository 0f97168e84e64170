// Test switchboard of OLE Automation: lets a test make BSTR allocation or variant conversion
// fail, so out-of-memory and conversion-failure paths can be reached from the outside.
//
// failAllocations: every SysAllocString* / SysReAllocString* fails (null / FALSE).
// failAllocationAfter: when >= 0, that many allocations succeed, then every later one fails.
// VariantChangeType: when set, answers in place of the real conversion (both Ex and plain).
#pragma once
#include <functional>
#include "tv/oleauto.h"

namespace tv::seams {
struct OleAutSeams {
  bool failAllocations = false;
  long failAllocationAfter = -1;
  std::function<HRESULT(VARIANTARG*, const VARIANTARG*, USHORT, VARTYPE)> VariantChangeType;
};
OleAutSeams& oleaut();
inline void ResetOleAut() { oleaut() = OleAutSeams{}; }
}  // namespace tv::seams
