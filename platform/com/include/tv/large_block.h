// Heap blocks of many megabytes (a large body being read, the text handed to the host): on Linux
// the kernel is told that huge pages suit them, so that filling one costs a few hundred page
// faults instead of tens of thousands. Advice only: where it is not honoured nothing changes.
#pragma once
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tv {

inline constexpr std::size_t kLargeBlockBytes = std::size_t(4) << 20;

inline void AdviseLargeBlock(void* p, std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (!p || n < kLargeBlockBytes) return;
  const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096);
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace tv
