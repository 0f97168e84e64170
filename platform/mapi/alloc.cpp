// Initialisation count, the MAPI buffer allocators, the default allocator, interface ids and
// the test switchboard of the messaging layer.
//
// Buffer layout: every block starts with a 32-byte header (so the caller's bytes stay 16-byte
// aligned). A buffer made by MAPIAllocateBuffer is the root of a chain of allocations, which
// MAPIFreeBuffer on the root frees whole. A small block of MAPIAllocateMore is cut from a chunk
// of the root (chunks grow from 2 to 32 KiB), a large one is an allocation of its own; both kinds
// of allocation are linked in the root's chain. Under AddressSanitizer the unused part of a chunk
// and a gap after each block cut from it are poisoned, so that overruns still show.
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

#if defined(__SANITIZE_ADDRESS__)
#define TV_MAPI_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TV_MAPI_ASAN 1
#endif
#endif
#if defined(TV_MAPI_ASAN)
#include <sanitizer/asan_interface.h>
#endif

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

constexpr std::uint32_t kRootMagic = 0x4D415042;   // root of a chain
constexpr std::uint32_t kChildMagic = 0x4D41504D;  // a block of MAPIAllocateMore
constexpr std::uint32_t kChunkMagic = 0x4D415043;  // a chunk that blocks are cut from

struct alignas(16) BlockHeader {
  BlockHeader* next;  // next allocation of the chain (roots: the first one)
  std::uint32_t magic;
  std::uint32_t size;  // the caller's size (chunks: their bytes in use, header included)
  std::uint64_t extra;  // roots: the chunk blocks are cut from now; chunks: their capacity
  std::uint64_t seal;   // roots: RootSeal(this)
};
static_assert(sizeof(BlockHeader) == 32);

// A root is told by its magic and by a seal made from its own address: a pointer into the
// middle of a buffer (a value that a fetch cut from the room after its array, say) is refused
// even when the bytes before it happen to hold the magic, as a crafted value's bytes may.
std::uint64_t RootSeal(const BlockHeader* h) {
  return std::uint64_t(reinterpret_cast<std::uintptr_t>(h)) ^ 0x9E3779B97F4A7C15ull;
}


// Blocks up to this size (header included) are cut from chunks.
constexpr std::uint64_t kLargestCut = 1024;
constexpr std::uint64_t kFirstChunk = 2048, kLargestChunk = 32768;
#if defined(TV_MAPI_ASAN)
constexpr std::uint64_t kGap = 16;  // poisoned after each block cut from a chunk
#else
constexpr std::uint64_t kGap = 0;
#endif

// The root whose caller's bytes begin at `p`, or null when `p` is no such pointer: a root's
// bytes are 16-byte aligned, its header holds the magic and its seal, and (under
// AddressSanitizer) the bytes before a pointer into a buffer may be poisoned gaps, which are
// never a header.
BlockHeader* RootOf(void* p) {
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(BlockHeader) != 0) return nullptr;
  auto* h = reinterpret_cast<BlockHeader*>(static_cast<char*>(p) - sizeof(BlockHeader));
#if defined(TV_MAPI_ASAN)
  if (__asan_region_is_poisoned(h, sizeof(BlockHeader))) return nullptr;
#endif
  return h->magic == kRootMagic && h->seal == RootSeal(h) ? h : nullptr;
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

BlockHeader* NewBlock(ULONG cb, std::uint32_t magic) {
  // Sizes near 4 GiB must not wrap round to a small block.
  const std::uint64_t total = (sizeof(BlockHeader) + std::uint64_t(cb) + 15) / 16 * 16;
  if (total > SIZE_MAX) return nullptr;
  void* raw = AlignedAlloc(std::size_t(total));
  if (!raw) return nullptr;
  auto* h = static_cast<BlockHeader*>(raw);
  h->next = nullptr;
  h->magic = magic;
  h->size = cb;
  h->extra = 0;
  h->seal = magic == kRootMagic ? RootSeal(h) : 0;
  return h;
}

void Poison(void* p, std::uint64_t n) {
#if defined(TV_MAPI_ASAN)
  ASAN_POISON_MEMORY_REGION(p, std::size_t(n));
#else
  (void)p;
  (void)n;
#endif
}
void Unpoison(void* p, std::uint64_t n) {
#if defined(TV_MAPI_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(p, std::size_t(n));
#else
  (void)p;
  (void)n;
#endif
}

// A block of `cb` bytes for `root`: cut from its current chunk (a new chunk when that one is
// full), or an allocation of its own when large. Null when memory is refused.
BlockHeader* NewChild(BlockHeader* root, ULONG cb) {
  const std::uint64_t need = sizeof(BlockHeader) + (std::uint64_t(cb) + 15) / 16 * 16 + kGap;
  BlockHeader* h;
  if (need > kLargestCut) {
    h = NewBlock(cb, kChildMagic);
    if (!h) return nullptr;
    h->next = root->next;
    root->next = h;
    return h;
  }
  auto* chunk = reinterpret_cast<BlockHeader*>(static_cast<std::uintptr_t>(root->extra));
  if (!chunk || chunk->size + need > chunk->extra) {
    const std::uint64_t capacity = chunk ? std::min<std::uint64_t>(chunk->extra * 2, kLargestChunk) : kFirstChunk;
    void* raw = AlignedAlloc(std::size_t(capacity));
    if (!raw) return nullptr;
    chunk = static_cast<BlockHeader*>(raw);
    chunk->next = root->next;
    chunk->magic = kChunkMagic;
    chunk->size = sizeof(BlockHeader);
    chunk->extra = capacity;
    chunk->seal = 0;
    Poison(chunk + 1, capacity - sizeof(BlockHeader));
    root->next = chunk;
    root->extra = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(chunk));
  }
  h = reinterpret_cast<BlockHeader*>(reinterpret_cast<char*>(chunk) + chunk->size);
  Unpoison(h, need - kGap);
  chunk->size = std::uint32_t(chunk->size + need);
  h->next = nullptr;
  h->magic = kChildMagic;
  h->size = cb;
  h->extra = 0;
  h->seal = 0;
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
  BlockHeader* h = NewBlock(cbSize, kRootMagic);
  if (!h) return MAPI_E_NOT_ENOUGH_MEMORY;
  ++g_liveBuffers;
  *lppBuffer = h + 1;
  return S_OK;
}

SCODE STDMETHODCALLTYPE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer) {
  if (!lppBuffer) return MAPI_E_INVALID_PARAMETER;
  *lppBuffer = nullptr;
  if (!lpObject) return MAPI_E_INVALID_PARAMETER;
  BlockHeader* root = RootOf(lpObject);
  if (!root) return MAPI_E_INVALID_PARAMETER;
  if (AllocationRefused()) return MAPI_E_NOT_ENOUGH_MEMORY;
  BlockHeader* h = NewChild(root, cbSize);
  if (!h) return MAPI_E_NOT_ENOUGH_MEMORY;
  *lppBuffer = h + 1;
  return S_OK;
}

ULONG STDAPICALLTYPE MAPIFreeBuffer(LPVOID lpBuffer) {
  if (!lpBuffer) return 0;
  BlockHeader* root = RootOf(lpBuffer);
  // Blocks of MAPIAllocateMore go with their root; freeing one alone would break the chain.
  if (!root) return 0;
  BlockHeader* h = root->next;
  while (h) {
    BlockHeader* next = h->next;
    if (h->magic == kChunkMagic) Unpoison(h, h->extra);
    h->magic = 0;
    AlignedFree(h);
    h = next;
  }
  root->magic = 0;
  root->seal = 0;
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
