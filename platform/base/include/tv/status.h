// The result of a step that reads a file's structures: the HRESULT the COM boundary will answer,
// and for a damaged or failing file what went wrong and where (the reason, the entry, the
// sector, the file offset). The compound-file engine and the messaging layer return it from
// their steps and hand its bare code to their callers.
//
// The first reason found in a damaged file is printed to standard error when the variable
// TRELVANE_STORAGE_DIAG is set to a non-empty value other than 0, as
//   trelvane storage: <file>: <reason>, entry 12, sector 0x41 (offset 0x8400)
// Header-only, usable in both builds.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include "tv/base.h"
#endif

namespace tv {

inline constexpr std::uint32_t kNoNumber = 0xFFFFFFFF;
inline constexpr std::uint64_t kNoOffset = ~0ULL;

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(HRESULT code) : code_(code) {}  // NOLINT: a bare code is a Status without a place
  Status(HRESULT code, const char* reason, std::uint32_t entry = kNoNumber, std::uint32_t sector = kNoNumber,
         std::uint64_t offset = kNoOffset)
      : code_(code), reason_(reason), entry_(entry), sector_(sector), offset_(offset) {}

  HRESULT code() const { return code_; }
  bool ok() const { return code_ >= 0; }
  bool failed() const { return code_ < 0; }
  // FAILED()/SUCCEEDED() cast to HRESULT: they work on a Status as on a code.
  explicit operator HRESULT() const { return code_; }
  const char* reason() const { return reason_; }
  std::uint32_t entry() const { return entry_; }
  std::uint32_t sector() const { return sector_; }
  std::uint64_t offset() const { return offset_; }
  // The same failure with another code (a read fault met while checking becomes corruption).
  Status As(HRESULT code) const {
    Status s = *this;
    s.code_ = code;
    return s;
  }
  // Adds the entry the failure concerns when the step that found it did not know it.
  Status About(std::uint32_t entry) const {
    Status s = *this;
    if (s.entry_ == kNoNumber) s.entry_ = entry;
    return s;
  }
  // "reason, entry 12, sector 0x41 (offset 0x8400)"; the code when no reason was given.
  std::string Describe() const {
    std::string s;
    char buf[96];
    if (reason_) {
      s = reason_;
    } else {
      std::snprintf(buf, sizeof buf, "0x%08X", (unsigned)code_);
      s = buf;
    }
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

 private:
  HRESULT code_ = S_OK;
  const char* reason_ = nullptr;  // static text
  std::uint32_t entry_ = kNoNumber;
  std::uint32_t sector_ = kNoNumber;
  std::uint64_t offset_ = kNoOffset;
};

// Whether TRELVANE_STORAGE_DIAG asks for damage reports on standard error.
inline bool DiagnosticsWanted() {
  const char* v = std::getenv("TRELVANE_STORAGE_DIAG");
  return v && *v && std::strcmp(v, "0") != 0;
}

}  // namespace tv
