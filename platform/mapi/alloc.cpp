// Initialisation count, the MAPI buffer allocators, the default allocator, interface ids and
// the test switchboard of the messaging layer.
//
// Buffer layout: every block starts with a 16-byte header (so the caller's bytes stay 16-byte
// aligned). A buffer made by MAPIAllocateBuffer is the root of a chain of allocations, which
// MAPIFreeBuffer on the root frees whole; each block of MAPIAllocateMore is an allocation of its
// own linked in its root's chain. (The fetches that deliver many values carve them from the room
// they allocate with the array: platform/mapi/propcore.cpp.) Roots are told by the set of live
// roots, never by reading memory near a pointer that may be no block at all.
#include "tv/mapi.h"
#include "tv/seams/mapi.h"
#ifndef _WIN32
#include "tv/seams/com.h"
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#ifndef _WIN32
#include <sched.h>
#endif
#include <new>
#include <vector>

extern "C" {
const IID IID_IMAPITable = {0x00020301, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMAPIAdviseSink = {0x00020302, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMAPIProp = {0x00020303, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMessage = {0x00020307, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IAttachment = {0x00020308, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMAPIProgress = {0x0002031F, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
}

namespace tv::mapi {
std::atomic<long> g_liveObjects{0};
}

namespace {
std::atomic<long> g_initCount{0};
std::atomic<long> g_liveBuffers{0};

struct alignas(16) BlockHeader {
  BlockHeader* next;  // next allocation of the chain (roots: the first one)
};
static_assert(sizeof(BlockHeader) == 16);

// The live roots, sorted by address: MAPIAllocateMore and MAPIFreeBuffer take a pointer only
// when it is one of them, so a pointer into the middle of a buffer (a value that a fetch cut
// from the room after its array, say) or to no buffer at all is refused without a read of it.
class LiveRoots {
 public:
  bool Add(BlockHeader* h) {
    Hold hold(busy_);
    try {
      roots_.insert(std::upper_bound(roots_.begin(), roots_.end(), h), h);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  // The root whose caller's bytes begin at `p`, taken out of the set; null when none does.
  BlockHeader* Take(void* p) {
    Hold hold(busy_);
    auto it = Locate(p);
    if (it == roots_.end()) return nullptr;
    BlockHeader* h = *it;
    roots_.erase(it);
    return h;
  }
  BlockHeader* Find(void* p) {
    Hold hold(busy_);
    auto it = Locate(p);
    return it == roots_.end() ? nullptr : *it;
  }

 private:
  // A lock of a few instructions: the set is held only for a search and a move of pointers.
  struct Hold {
    std::atomic_flag& f;
    explicit Hold(std::atomic_flag& flag) : f(flag) {
      while (f.test_and_set(std::memory_order_acquire)) {
#ifdef _WIN32
        SwitchToThread();
#else
        sched_yield();
#endif
      }
    }
    ~Hold() { f.clear(std::memory_order_release); }
  };
  std::vector<BlockHeader*>::iterator Locate(void* p) {
    // Compared as addresses: `p` need not point into any block.
    const std::uintptr_t want = reinterpret_cast<std::uintptr_t>(p) - sizeof(BlockHeader);
    auto it = std::lower_bound(roots_.begin(), roots_.end(), want,
                               [](BlockHeader* h, std::uintptr_t v) { return reinterpret_cast<std::uintptr_t>(h) < v; });
    return it != roots_.end() && reinterpret_cast<std::uintptr_t>(*it) == want ? it : roots_.end();
  }
  std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
  std::vector<BlockHeader*> roots_;
};

LiveRoots& Roots() {
  static LiveRoots roots;
  return roots;
}

bool AllocationRefused() {
  auto& s = tv::seams::mapi();
  ++s.allocations;
#ifndef _WIN32
  if (tv::seams::AllocationRefusedByGate()) return true;
#endif
  if (s.failAllAllocations) return true;
  return s.allocFailAt > 0 && s.allocations == s.allocFailAt;
}

// Aligned blocks with the C run-time each system has: the Windows CRT offers no aligned_alloc
// (its aligned blocks need their own free).
void* AlignedAlloc(std::size_t size) {
#ifdef _WIN32
  return _aligned_malloc(size, 16);
#else
  // Where malloc's blocks are aligned for every type to 16 bytes already (glibc on 64-bit
  // systems), it is the cheaper call; free gives back either.
  if constexpr (alignof(std::max_align_t) >= 16) return std::malloc(size);
  return std::aligned_alloc(16, size);
#endif
}
void AlignedFree(void* p) {
#ifdef _WIN32
  _aligned_free(p);
#else
  std::free(p);
#endif
}

BlockHeader* NewBlock(ULONG cb) {
  // Sizes near 4 GiB must not wrap round to a small block, here or inside the C run-time's
  // aligned allocation (which adds its own room): no block may exceed PTRDIFF_MAX bytes.
  const std::uint64_t total = sizeof(BlockHeader) + std::uint64_t(cb);
  if (total > std::uint64_t(PTRDIFF_MAX)) return nullptr;
  void* raw = AlignedAlloc(std::size_t(total));
  if (!raw) return nullptr;
  auto* h = static_cast<BlockHeader*>(raw);
  h->next = nullptr;
  return h;
}

}  // namespace

namespace tv::seams {
MapiSeams& mapi() {
  static MapiSeams s;
  return s;
}
void ResetMapi() { mapi() = MapiSeams{}; }
long MapiLiveBuffers() { return g_liveBuffers.load(); }
long MapiLiveObjects() { return tv::mapi::g_liveObjects.load(); }
long MapiInitCount() { return g_initCount.load(); }
}  // namespace tv::seams

extern "C" {

HRESULT STDAPICALLTYPE MAPIInitialize(LPVOID lpMapiInit) {
  auto& s = tv::seams::mapi();
  ++s.initializeCalls;
  if (s.MAPIInitialize) {
    HRESULT hr = s.MAPIInitialize(lpMapiInit);
    if (hr != S_OK) return hr;
  }
  if (lpMapiInit) {
    const auto* init = static_cast<const MAPIINIT_0*>(lpMapiInit);
    if (init->ulVersion != MAPI_INIT_VERSION) return MAPI_E_VERSION;
    constexpr ULONG kKnown = MAPI_MULTITHREAD_NOTIFICATIONS | MAPI_NO_COINIT | 0x00010000 /* NT service */;
    if (init->ulFlags & ~kKnown) return MAPI_E_UNKNOWN_FLAGS;
  }
  ++g_initCount;
  return S_OK;
}

void STDAPICALLTYPE MAPIUninitialize(void) {
  ++tv::seams::mapi().uninitializeCalls;
  long n = g_initCount.load();
  while (n > 0 && !g_initCount.compare_exchange_weak(n, n - 1)) {
  }
}

SCODE STDMETHODCALLTYPE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer) {
  if (!lppBuffer) return MAPI_E_INVALID_PARAMETER;
  *lppBuffer = nullptr;
  if (AllocationRefused()) return MAPI_E_NOT_ENOUGH_MEMORY;
  BlockHeader* h = NewBlock(cbSize);
  if (!h) return MAPI_E_NOT_ENOUGH_MEMORY;
  if (!Roots().Add(h)) {
    AlignedFree(h);
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  ++g_liveBuffers;
  *lppBuffer = h + 1;
  return S_OK;
}

SCODE STDMETHODCALLTYPE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer) {
  if (!lppBuffer) return MAPI_E_INVALID_PARAMETER;
  *lppBuffer = nullptr;
  if (!lpObject) return MAPI_E_INVALID_PARAMETER;
  BlockHeader* root = Roots().Find(lpObject);
  if (!root) return MAPI_E_INVALID_PARAMETER;
  if (AllocationRefused()) return MAPI_E_NOT_ENOUGH_MEMORY;
  BlockHeader* h = NewBlock(cbSize);
  if (!h) return MAPI_E_NOT_ENOUGH_MEMORY;
  // Blocks of one root are made and freed by one thread at a time, as the documentation asks.
  h->next = root->next;
  root->next = h;
  *lppBuffer = h + 1;
  return S_OK;
}

ULONG STDAPICALLTYPE MAPIFreeBuffer(LPVOID lpBuffer) {
  if (!lpBuffer) return 0;
  // Blocks of MAPIAllocateMore go with their root; freeing one alone would break the chain.
  BlockHeader* root = Roots().Take(lpBuffer);
  if (!root) return 0;
  for (BlockHeader* h = root->next; h;) {
    BlockHeader* next = h->next;
    AlignedFree(h);
    h = next;
  }
  AlignedFree(root);
  --g_liveBuffers;
  return 0;
}

LPMALLOC STDAPICALLTYPE MAPIGetDefaultMalloc(void) {
  if (tv::seams::mapi().defaultMallocNull) return nullptr;
  // The task allocator: the one IMalloc of the process.
#ifdef _WIN32
  LPMALLOC task = nullptr;
  return SUCCEEDED(CoGetMalloc(MEMCTX_TASK, &task)) ? task : nullptr;
#else
  return tv::com::TaskAllocator();
#endif
}

}  // extern "C"
