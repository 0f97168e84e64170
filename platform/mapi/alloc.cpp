// Initialisation count, the MAPI buffer allocators, the default allocator, interface ids and
// the test switchboard of the messaging layer.
//
// Buffer layout: every allocation starts with a 16-byte header (so the caller's bytes stay
// 16-byte aligned). A buffer made by MAPIAllocateBuffer is the root of a chain of allocations,
// which MAPIFreeBuffer on the root frees whole. A small block of MAPIAllocateMore is cut from a
// chunk of the root (chunks grow from 2 to 32 KiB), a large one is an allocation of its own; both
// kinds of allocation are linked in the root's chain. Roots are told by the set of live roots,
// never by reading memory near a pointer that may be no block at all.
// (A fetch of many values also carves them from the room it allocates with the array, whatever
// the caller's allocator: platform/mapi/propcore.cpp. Tables' rows take a MAPIAllocateMore block
// for each value: an allocation of its own for each cost them some 40 % at 1,000 rows.)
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

struct ChunkRoom {
  std::uint32_t used;      // bytes in use, header included
  std::uint32_t capacity;  // bytes in all
};
struct alignas(16) BlockHeader {
  BlockHeader* next;  // next allocation of the chain (roots: the first one)
  union {
    BlockHeader* chunk;  // roots: the chunk blocks are cut from now (null: none yet)
    ChunkRoom room;      // chunks
  };
};
static_assert(sizeof(BlockHeader) == 16);

// Blocks up to this size are cut from chunks.
constexpr std::uint64_t kLargestCut = 1024;
constexpr std::uint32_t kFirstChunk = 2048, kLargestChunk = 32768;

// The live roots: MAPIAllocateMore and MAPIFreeBuffer take a pointer only when it is one of
// them, so a pointer into the middle of a buffer (a value that a fetch cut from the room after
// its array, say) or to no buffer at all is refused without a read of it. A hash set of the
// roots' addresses, open addressing with linear probing: a host may hold thousands of buffers
// (a table's rows), and neither an add nor a removal moves or allocates more than a slot.
class LiveRoots {
 public:
  bool Add(BlockHeader* h) {
    Hold hold(busy_);
    if ((count_ + 1) * 2 > slots_.size() && !Grow()) return false;
    Place(slots_, Key(h));
    ++count_;
    return true;
  }
  // The root whose caller's bytes begin at `p`, taken out of the set; null when none does.
  BlockHeader* Take(void* p) {
    Hold hold(busy_);
    std::size_t i;
    if (!Locate(p, &i)) return nullptr;
    BlockHeader* h = reinterpret_cast<BlockHeader*>(slots_[i]);
    // Backward-shift removal: each later key of the run moves into the hole when its own slot
    // does not lie after the hole (cyclically), so that no probe ever stops short of it.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t j = (i + 1) & mask; slots_[j]; j = (j + 1) & mask) {
      const std::size_t home = Home(slots_[j], mask);
      if (((j - home) & mask) >= ((j - i) & mask)) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = 0;
    --count_;
    return h;
  }
  BlockHeader* Find(void* p) {
    Hold hold(busy_);
    std::size_t i;
    return Locate(p, &i) ? reinterpret_cast<BlockHeader*>(slots_[i]) : nullptr;
  }

 private:
  // A lock of a few instructions: the set is held only for a probe.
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
  static std::uintptr_t Key(BlockHeader* h) { return reinterpret_cast<std::uintptr_t>(h); }
  static std::size_t Home(std::uintptr_t key, std::size_t mask) {
    return std::size_t((std::uint64_t(key >> 4) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }
  static void Place(std::vector<std::uintptr_t>& slots, std::uintptr_t key) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = Home(key, mask);
    while (slots[i]) i = (i + 1) & mask;
    slots[i] = key;
  }
  bool Grow() {
    try {
      std::vector<std::uintptr_t> bigger(slots_.empty() ? 64 : slots_.size() * 2, 0);
      for (std::uintptr_t key : slots_)
        if (key) Place(bigger, key);
      slots_.swap(bigger);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  bool Locate(void* p, std::size_t* at) const {
    if (slots_.empty()) return false;
    // Compared as addresses: `p` need not point into any block.
    const std::uintptr_t want = reinterpret_cast<std::uintptr_t>(p) - sizeof(BlockHeader);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Home(want, mask); slots_[i]; i = (i + 1) & mask) {
      if (slots_[i] == want) {
        *at = i;
        return true;
      }
    }
    return false;
  }
  std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
  std::vector<std::uintptr_t> slots_;  // 0: empty
  std::size_t count_ = 0;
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
  return s.allocationFailure.Refuse();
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
  h->chunk = nullptr;
  return h;
}

// A block of `cb` bytes for `root`: cut from its current chunk (a new chunk when that one is
// full), or an allocation of its own when large. Null when memory is refused.
void* NewChild(BlockHeader* root, ULONG cb) {
  const std::uint64_t need = std::max<std::uint64_t>(16, (std::uint64_t(cb) + 15) / 16 * 16);
  if (need > kLargestCut) {
    BlockHeader* h = NewBlock(cb);
    if (!h) return nullptr;
    h->next = root->next;
    root->next = h;
    return h + 1;
  }
  BlockHeader* chunk = root->chunk;
  if (!chunk || chunk->room.used + need > chunk->room.capacity) {
    const std::uint32_t capacity = chunk ? std::min(chunk->room.capacity * 2, kLargestChunk) : kFirstChunk;
    void* raw = AlignedAlloc(capacity);
    if (!raw) return nullptr;
    chunk = static_cast<BlockHeader*>(raw);
    chunk->next = root->next;
    chunk->room = {std::uint32_t(sizeof(BlockHeader)), capacity};
    root->next = chunk;
    root->chunk = chunk;
  }
  void* p = reinterpret_cast<char*>(chunk) + chunk->room.used;
  chunk->room.used += std::uint32_t(need);
  return p;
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
  // Blocks of one root are made and freed by one thread at a time, as the documentation asks.
  void* p = NewChild(root, cbSize);
  if (!p) return MAPI_E_NOT_ENOUGH_MEMORY;
  *lppBuffer = p;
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
