/*
 * Replaces the program's global allocation operators so that a test can make chosen allocations
 * fail. Each operator new reaches one of two helpers, which consult a shared atomic hook before
 * taking memory; the throwing forms turn a null result into std::bad_alloc, while the nothrow
 * forms return it.
 */
#include "failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The replaced operators take their blocks from malloc and give them back with free, which the
// compiler would otherwise flag at every inlined delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// Constant-initialised to null, so allocations made during static initialisation already find a
// usable hook that refuses nothing.
std::atomic<tv::test::AllocationRefusal> g_refuse{nullptr};

bool Refuse() noexcept {
  // Loaded once, so the null check and the call use the same pointer even if another thread swaps
  // the hook between them.
  const tv::test::AllocationRefusal refuse = g_refuse.load(std::memory_order_relaxed);
  return refuse && refuse();
}

// Zero bytes become one, since malloc(0) may return null, which callers would take for a failure.
void* Allocate(std::size_t n) noexcept { return Refuse() ? nullptr : std::malloc(n ? n : 1); }
void* AllocateAligned(std::size_t n, std::align_val_t align) noexcept {
  if (Refuse()) return nullptr;
  const std::size_t a = static_cast<std::size_t>(align);
  // The size is rounded up to a multiple of the alignment: 20 bytes at 16 become 32, and 0 becomes
  // 16 rather than an empty request.
  return std::aligned_alloc(a, (n + a - 1) / a * a + (n ? 0 : a));
}

}  // namespace

namespace tv::test {
AllocationRefusal SetAllocationRefusal(AllocationRefusal refuse) noexcept {
  return g_refuse.exchange(refuse, std::memory_order_relaxed);
}
}  // namespace tv::test

void* operator new(std::size_t n) {
  void* p = Allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
// Forwards to the single-object form, so the hook is asked once per allocation.
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  void* p = AllocateAligned(n, a);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return AllocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return AllocateAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
