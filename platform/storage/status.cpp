// Status texts and the diagnostics switch (see status.h).
#include "status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tv::cfb {

// Formats a Status as one line of text, leaving out the places still at their unset markers, and
// reads the environment switch for damage reports.
std::string Status::Describe() const {
  std::string s;
  if (reason_) {
    s = reason_;
  } else {
    char code[24];
    std::snprintf(code, sizeof code, "0x%08X", (unsigned)code_);
    s = code;
  }
  char buf[96];
  if (entry_ != kNoNumber) {
    std::snprintf(buf, sizeof buf, ", entry %u", (unsigned)entry_);
    s += buf;
  }
  if (sector_ != kNoNumber) {
    std::snprintf(buf, sizeof buf, ", sector 0x%X", (unsigned)sector_);
    s += buf;
  }
  if (offset_ != kNoOffset) {
    std::snprintf(buf, sizeof buf, " (offset 0x%llX)", (unsigned long long)offset_);
    s += buf;
  }
  return s;
}

bool DiagnosticsWanted() {
  const char* v = std::getenv("TRELVANE_STORAGE_DIAG");
  // Unset, empty and exactly "0" mean off; other text, even "00" or "no", turns the reports on.
  return v && *v && std::strcmp(v, "0") != 0;
}

}  // namespace tv::cfb
