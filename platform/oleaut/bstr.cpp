// BSTR: a 32-bit byte length, the UTF-16 characters, then a zero terminator (one WCHAR). The BSTR
// points at the first character; the length sits in the four bytes before it. Texts are on the C
// heap; a null BSTR is the empty text for every function that reads one.
#include "tv/large_block.h"
#include "tv/oleauto.h"
#include "tv/seams/com.h"
#include "tv/seams/oleaut.h"

#include <cstdlib>
#include <cstring>

namespace tv::seams {
OleAutSeams& oleaut() {
  static OleAutSeams s;
  return s;
}
}  // namespace tv::seams

namespace {
constexpr std::size_t kPrefix = sizeof(std::uint32_t);

bool AllocationFails() {
  if (tv::seams::AllocationRefusedByGate()) return true;
  return tv::seams::oleaut().allocationFailure.Refuse();
}

// A new BSTR of `bytes` bytes; copies `bytes` bytes from `src` when it is not null.
BSTR Allocate(const void* src, std::size_t bytes) {
  if (bytes > 0xFFFFFFFFu - kPrefix - sizeof(WCHAR) - 1) return nullptr;
  if (AllocationFails()) return nullptr;
  // Round the block up so the terminator WCHAR after an odd byte count is still whole.
  const std::size_t total = kPrefix + bytes + sizeof(WCHAR) + (bytes & 1);
  auto* block = static_cast<unsigned char*>(std::malloc(total));
  if (!block) return nullptr;
  tv::AdviseLargeBlock(block, total);
  const std::uint32_t len = std::uint32_t(bytes);
  std::memcpy(block, &len, kPrefix);
  unsigned char* text = block + kPrefix;
  if (src) std::memcpy(text, src, bytes);
  std::memset(text + bytes, 0, sizeof(WCHAR) + (bytes & 1));
  return reinterpret_cast<BSTR>(text);
}

void* BlockOf(BSTR s) { return reinterpret_cast<unsigned char*>(s) - kPrefix; }
}  // namespace

STDAPI_(BSTR) SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  return Allocate(psz, tv::wlen(psz) * sizeof(OLECHAR));
}

STDAPI_(BSTR) SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  if (ui >= 0x80000000u) return nullptr;
  return Allocate(strIn, std::size_t(ui) * sizeof(OLECHAR));
}

STDAPI_(BSTR) SysAllocStringByteLen(LPCSTR psz, UINT len) { return Allocate(psz, len); }

STDAPI_(INT) SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (!pbstr) return FALSE;
  BSTR fresh = SysAllocStringLen(psz, len);  // before freeing: psz may point into *pbstr
  if (!fresh) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

STDAPI_(INT) SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr) return FALSE;
  BSTR fresh = psz ? SysAllocString(psz) : SysAllocStringLen(nullptr, 0);
  if (!fresh) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

STDAPI_(void) SysFreeString(BSTR s) {
  if (s) std::free(BlockOf(s));
}

STDAPI_(UINT) SysStringByteLen(BSTR s) {
  if (!s) return 0;
  std::uint32_t len;
  std::memcpy(&len, BlockOf(s), kPrefix);
  return len;
}

STDAPI_(UINT) SysStringLen(BSTR s) { return SysStringByteLen(s) / sizeof(OLECHAR); }
