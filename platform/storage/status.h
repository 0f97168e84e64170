// The result of an engine step: the HRESULT the COM boundary will answer, and for a damaged or
// failing file what went wrong and where (the reason, the entry, the sector, the file offset).
// Inside the engine every step returns a Status; the objects (objects.cpp) hand its bare code to
// their callers.
//
// A damaged file's first reason is kept by its File (File::firstDamage()) and, when the variable
// TRELVANE_STORAGE_DIAG is set to a non-empty value other than 0, printed to standard error as
//   trelvane storage: <file>: <reason>, entry 12, sector 0x41 (offset 0x8400)
#pragma once
#include <cstdint>
#include <string>

#include "tv/storage.h"

namespace tv::cfb {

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
  // "reason, entry 12, sector 0x41 (offset 0x8400)"; the code's name when no reason was given.
  std::string Describe() const;

 private:
  HRESULT code_ = S_OK;
  const char* reason_ = nullptr;  // static text
  std::uint32_t entry_ = kNoNumber;
  std::uint32_t sector_ = kNoNumber;
  std::uint64_t offset_ = kNoOffset;
};

// Whether TRELVANE_STORAGE_DIAG asks for damage reports on standard error.
bool DiagnosticsWanted();

}  // namespace tv::cfb
