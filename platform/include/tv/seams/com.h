// Test switchboard of the COM core: lets a test make CoGetMalloc answer as it needs.
//
// Every platform service has one such switchboard (tv/seams/<service>.h): a struct of hooks
// that are empty by default. A service function consults its hook first; an empty hook means the
// real behaviour. Tests set hooks and reset them with tv::seams::Reset... or by assigning {}.
#pragma once
#include <functional>
#include "tv/base.h"

namespace tv::seams {
struct ComSeams {
  std::function<HRESULT(DWORD, LPMALLOC*)> CoGetMalloc;
  bool failAllocations = false;  // CoTaskMemAlloc/Realloc answer null
  // When not negative: that many CoTaskMemAlloc/Realloc calls succeed, every later one fails.
  long allocationsBeforeFailure = -1;
};
ComSeams& com();
inline void ResetCom() { com() = ComSeams{}; }
}  // namespace tv::seams
