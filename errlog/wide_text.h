// Wide-text helpers of the error log's path and notice building (fixed WCHAR buffers).
#pragma once
#include <cstddef>
#include <cstring>

#include "win32.h"

namespace errlog_detail {

// Appends text to the NUL-terminated text in buffer (capacity units, terminator included) only
// when all of it fits; false, with buffer unchanged, otherwise.
inline bool AppendWhole(WCHAR* buffer, std::size_t capacity, const WCHAR* text) {
  std::size_t have = wcslen(buffer), add = wcslen(text);
  if (have + add + 1 > capacity) return false;
  std::memcpy(buffer + have, text, (add + 1) * sizeof(WCHAR));
  return true;
}

}  // namespace errlog_detail
