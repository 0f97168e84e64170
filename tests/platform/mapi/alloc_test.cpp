// Allocators, initialisation count, default allocator and the code-page rules.
#include "helpers.h"

#include "env.h"

#include <cstring>
#include <vector>

namespace tv::test {
namespace {

using AllocTest = MapiTest;

// A pointer into a buffer, short of its start, is never taken for a buffer of its own, whatever
// bytes lie before it: the values a fetch delivers sit in the array's block, after values of the
// file's, and a value whose bytes imitate a buffer's header is not freed or grown from.
TEST_F(AllocTest, PointersIntoABufferAreNeverTakenForBuffers) {
  // Bytes that hold the root magic at every 4-byte place, so that a header read before any of them looks like a root's.
  std::vector<std::uint8_t> lookalike;
  for (int i = 0; i < 64; ++i) lookalike.insert(lookalike.end(), {0x42, 0x50, 0x41, 0x4D});
  MessageSpec m;
  for (ULONG i = 0; i < 6; ++i) {
    m.props.Binary(PROP_TAG(PT_BINARY, 0x6800 + i), lookalike);
    m.props.Unicode(PROP_TAG(PT_UNICODE, 0x6810 + i), u"\u4d42\u4d41text");  // the magic as units
  }
  MemMessage mm(m);
  ASSERT_TRUE(mm.msg);
  const long before = tv::seams::MapiLiveBuffers();
  ULONG n = 0;
  SPropValue* v = nullptr;
  ASSERT_EQ(S_OK, mm.msg->GetProps(nullptr, MAPI_UNICODE, &n, &v));
  ASSERT_EQ(12u, n);
  for (ULONG i = 0; i < n; ++i) {
    void* inside = PROP_TYPE(v[i].ulPropTag) == PT_BINARY ? static_cast<void*>(v[i].Value.bin.lpb)
                                                          : static_cast<void*>(v[i].Value.lpszW);
    ASSERT_NE(nullptr, inside);
    void* more = nullptr;
    EXPECT_EQ(MAPI_E_INVALID_PARAMETER, MAPIAllocateMore(8, inside, &more)) << i;
    EXPECT_EQ(0u, MAPIFreeBuffer(inside)) << i;  // left to the buffer it lies in
    EXPECT_EQ(before + 1, tv::seams::MapiLiveBuffers()) << i;
  }
  // The values are still whole.
  for (ULONG i = 0; i < n; ++i) {
    if (PROP_TYPE(v[i].ulPropTag) == PT_BINARY) {
      ASSERT_EQ(ULONG(lookalike.size()), v[i].Value.bin.cb);
      EXPECT_EQ(0, std::memcmp(lookalike.data(), v[i].Value.bin.lpb, lookalike.size()));
    } else {
      EXPECT_EQ(u"\u4d42\u4d41text", std::u16string(reinterpret_cast<const char16_t*>(v[i].Value.lpszW)));
    }
  }
  EXPECT_EQ(0u, MAPIFreeBuffer(v));
  EXPECT_EQ(before, tv::seams::MapiLiveBuffers());
}

// Thousands of live buffers (a table's rows, a host that keeps every fetch), freed in a
// scrambled order: each stays a root that takes more blocks until it is freed, and none after.
TEST_F(AllocTest, ManyLiveBuffersStayRootsUntilFreed) {
  const long before = tv::seams::MapiLiveBuffers();
  std::vector<void*> roots(5000);
  for (auto& r : roots) ASSERT_EQ(S_OK, MAPIAllocateBuffer(24, &r));
  EXPECT_EQ(before + 5000, tv::seams::MapiLiveBuffers());
  std::vector<std::size_t> order(roots.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = (i * 2654435761u) % order.size();
  std::vector<bool> freed(roots.size(), false);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    if (freed[i]) continue;
    void* more = nullptr;
    ASSERT_EQ(S_OK, MAPIAllocateMore(8, roots[i], &more)) << i;
    EXPECT_EQ(0u, MAPIFreeBuffer(roots[i]));
    freed[i] = true;
    EXPECT_EQ(MAPI_E_INVALID_PARAMETER, MAPIAllocateMore(8, roots[i], &more)) << i;
    // A few of the others, still live, are still found.
    for (std::size_t j = i % 7; j < roots.size(); j += 997) {
      if (!freed[j]) {
        ASSERT_EQ(S_OK, MAPIAllocateMore(8, roots[j], &more)) << j;
      }
    }
  }
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (!freed[i]) {
      EXPECT_EQ(0u, MAPIFreeBuffer(roots[i]));
    }
  }
  EXPECT_EQ(before, tv::seams::MapiLiveBuffers());
}

TEST_F(AllocTest, MoreBlocksAreFreedWithTheirParent) {
  const long before = tv::seams::MapiLiveBuffers();
  void* root = nullptr;
  ASSERT_EQ(S_OK, MAPIAllocateBuffer(64, &root));
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(root) % 8);
  std::memset(root, 0xAB, 64);
  for (int i = 0; i < 10; ++i) {
    void* more = nullptr;
    ASSERT_EQ(S_OK, MAPIAllocateMore(ULONG(100 + i), root, &more));
    std::memset(more, i, ULONG(100 + i));
  }
  EXPECT_EQ(before + 1, tv::seams::MapiLiveBuffers());
  EXPECT_EQ(0u, MAPIFreeBuffer(root));
  EXPECT_EQ(before, tv::seams::MapiLiveBuffers());
  EXPECT_EQ(0u, MAPIFreeBuffer(nullptr));
}

TEST_F(AllocTest, AllocateMoreNeedsARootBuffer) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, MAPIAllocateMore(8, nullptr, &out));
  EXPECT_EQ(nullptr, out);
  void* root = nullptr;
  ASSERT_EQ(S_OK, MAPIAllocateBuffer(8, &root));
  void* child = nullptr;
  ASSERT_EQ(S_OK, MAPIAllocateMore(8, root, &child));
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, MAPIAllocateMore(8, child, &out));
  MAPIFreeBuffer(child);  // a linked block alone is left to its root
  MAPIFreeBuffer(root);
}

TEST_F(AllocTest, AllocationFailuresFromTheSwitchboard) {
  tv::seams::mapi().allocationFailure.FailNth(2);
  void* a = nullptr;
  void* b = nullptr;
  EXPECT_EQ(S_OK, MAPIAllocateBuffer(8, &a));
  EXPECT_EQ(MAPI_E_NOT_ENOUGH_MEMORY, MAPIAllocateMore(8, a, &b));
  EXPECT_EQ(nullptr, b);
  EXPECT_EQ(S_OK, MAPIAllocateMore(8, a, &b));
  MAPIFreeBuffer(a);
  tv::seams::mapi().allocationFailure.FailEvery();
  EXPECT_EQ(MAPI_E_NOT_ENOUGH_MEMORY, MAPIAllocateBuffer(8, &a));
  EXPECT_EQ(nullptr, a);
}

// Small blocks of MAPIAllocateMore are cut from chunks of their root, large ones are allocations
// of their own. Thousands of blocks of every size from 0 bytes to past a chunk, each filled
// whole: every one is 16-byte aligned, none overlaps another (each keeps its own pattern), the
// blocks of two roots made in turn stay apart, a block is refused as a root and is not freed
// alone, and freeing each root gives everything back (the sanitizer build sees any leak or
// overrun).
TEST_F(AllocTest, ManyMoreBlocksOfEverySizeStayApartAndGoWithTheirRoot) {
  const long before = tv::seams::MapiLiveBuffers();
  void* roots[2] = {};
  ASSERT_EQ(S_OK, MAPIAllocateBuffer(24, &roots[0]));
  ASSERT_EQ(S_OK, MAPIAllocateBuffer(0, &roots[1]));
  struct Block {
    unsigned char* p;
    ULONG size;
    unsigned char fill;
  };
  std::vector<Block> blocks;
  const ULONG sizes[] = {0, 1, 7, 15, 16, 17, 31, 32, 33, 100, 255, 500, 959, 960, 961, 992, 993, 1000, 2000, 5000, 40000};
  for (int round = 0; round < 200; ++round) {
    for (ULONG size : sizes) {
      const std::size_t r = blocks.size() % 2;
      void* p = nullptr;
      ASSERT_EQ(S_OK, MAPIAllocateMore(size, roots[r], &p));
      ASSERT_NE(nullptr, p);
      EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(p) % 16);
      const auto fill = static_cast<unsigned char>(blocks.size() * 7 + 1);
      std::memset(p, fill, size);
      blocks.push_back({static_cast<unsigned char*>(p), size, fill});
    }
  }
  for (const Block& b : blocks)
    for (ULONG i = 0; i < b.size; ++i) ASSERT_EQ(b.fill, b.p[i]) << "a block of " << b.size << " bytes, byte " << i;
  void* out = nullptr;
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, MAPIAllocateMore(8, blocks[3].p, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0u, MAPIFreeBuffer(blocks[5].p));  // left to its root
  EXPECT_EQ(blocks[5].fill, blocks[5].p[0]);
  EXPECT_EQ(before + 2, tv::seams::MapiLiveBuffers());
  EXPECT_EQ(0u, MAPIFreeBuffer(roots[0]));
  EXPECT_EQ(0u, MAPIFreeBuffer(roots[1]));
  EXPECT_EQ(before, tv::seams::MapiLiveBuffers());
}

// A refused block leaves its root and the blocks already cut whole, and the next block is cut
// as if the refusal had not been.
TEST_F(AllocTest, RefusedMoreBlocksLeaveTheChunkAsItWas) {
  void* root = nullptr;
  ASSERT_EQ(S_OK, MAPIAllocateBuffer(8, &root));
  std::vector<std::pair<unsigned char*, unsigned char>> blocks;
  for (int i = 0; i < 300; ++i) {
    if (i % 7 == 3) tv::seams::mapi().allocationFailure.FailNth(1);
    void* p = nullptr;
    const HRESULT hr = MAPIAllocateMore(ULONG(40 + i % 90), root, &p);
    if (i % 7 == 3) {
      EXPECT_EQ(MAPI_E_NOT_ENOUGH_MEMORY, hr);
      EXPECT_EQ(nullptr, p);
      continue;
    }
    ASSERT_EQ(S_OK, hr);
    std::memset(p, i, ULONG(40 + i % 90));
    blocks.push_back({static_cast<unsigned char*>(p), static_cast<unsigned char>(i)});
  }
  for (std::size_t k = 0; k < blocks.size(); ++k)
    EXPECT_EQ(blocks[k].second, blocks[k].first[0]);
  MAPIFreeBuffer(root);
}

TEST_F(AllocTest, InitializeCountsPerProcessAndChecksTheRecord) {
  const long base = tv::seams::MapiInitCount();
  EXPECT_EQ(S_OK, MAPIInitialize(nullptr));
  MAPIINIT_0 init = {MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS | MAPI_NO_COINIT};
  EXPECT_EQ(S_OK, MAPIInitialize(&init));
  EXPECT_EQ(base + 2, tv::seams::MapiInitCount());
  MAPIINIT_0 badVersion = {1, 0};
  EXPECT_EQ(MAPI_E_VERSION, MAPIInitialize(&badVersion));
  MAPIINIT_0 badFlags = {0, 0x100};
  EXPECT_EQ(MAPI_E_UNKNOWN_FLAGS, MAPIInitialize(&badFlags));
  EXPECT_EQ(base + 2, tv::seams::MapiInitCount());
  MAPIUninitialize();
  MAPIUninitialize();
  EXPECT_EQ(base, tv::seams::MapiInitCount());
  MAPIUninitialize();  // an unbalanced call does not go below zero
  EXPECT_EQ(base > 0 ? base - 1 : 0, tv::seams::MapiInitCount());
  EXPECT_EQ(4, tv::seams::mapi().initializeCalls);
  EXPECT_EQ(3, tv::seams::mapi().uninitializeCalls);
}

TEST_F(AllocTest, InitializeFailsByArgumentThroughTheSwitchboard) {
  // The first form (null) fails, the second (a record) succeeds.
  tv::seams::mapi().MAPIInitialize = [](LPVOID init) { return init ? S_OK : MAPI_E_CALL_FAILED; };
  const long base = tv::seams::MapiInitCount();
  EXPECT_EQ(MAPI_E_CALL_FAILED, MAPIInitialize(nullptr));
  EXPECT_EQ(base, tv::seams::MapiInitCount());
  MAPIINIT_0 init = {0, 9};
  EXPECT_EQ(S_OK, MAPIInitialize(&init));
  EXPECT_EQ(base + 1, tv::seams::MapiInitCount());
  MAPIUninitialize();
}

TEST_F(AllocTest, DefaultMallocIsUsableAndCanBeMadeNull) {
  LPMALLOC m = MAPIGetDefaultMalloc();
  ASSERT_NE(nullptr, m);
  void* p = m->Alloc(32);
  ASSERT_NE(nullptr, p);
  m->Free(p);
  tv::seams::mapi().defaultMallocNull = true;
  EXPECT_EQ(nullptr, MAPIGetDefaultMalloc());
}

TEST(CodePageRules, AMessageThatNamesNoCodePageTakesTheSystemsAnsiCodePage) {
  // The ANSI code page the setting names; none named (the UTF-8 default), 1252.
  struct Case {
    const char* acp;
    UINT expected;
  } cases[] = {{"1251", 1251}, {"932", 932}, {nullptr, 1252}, {"65001", 65001}, {"no page", 1252}};
  for (const Case& c : cases) {
    tv::test::ScopedAnsiCodePage acp(c.acp);
    SCOPED_TRACE(c.acp ? c.acp : "(none)");
    EXPECT_EQ(c.expected, tv::mapi::SystemCodePage());
    EXPECT_EQ(c.expected, tv::mapi::MessageCodePage(0, 0, 0));
    EXPECT_EQ(c.expected, tv::mapi::MessageCodePage(0, 28591, 1081));  // neither tells one
    EXPECT_EQ(1250u, tv::mapi::MessageCodePage(0, 0, 1045));           // the language does
  }
}

TEST(CodePageRules, MessageCodePageFollowsTheOrderOfItsSources) {
  struct Case {
    ULONG cp, icpid, lcid;
    UINT expected;
  } cases[] = {
      {1251, 1252, 1033, 1251},  // PR_MESSAGE_CODEPAGE wins
      {0, 1251, 1033, 1251},     // then a Windows ANSI internet code page
      {0, 950, 0, 950},          // DBCS internet code page
      {0, 874, 0, 874},
      {0, 50220, 0, 932},        // ISO-2022-JP is stored as Shift-JIS
      {0, 50221, 0, 932},
      {0, 50222, 0, 932},
      {0, 65001, 1049, 1251},    // not a Windows ANSI code page: the locale decides
      {0, 28591, 0, 1252},
      {0, 0, 1049, 1251},        // Russian
      {0, 0, 1041, 932},         // Japanese
      {0, 0, 1028, 950},         // Chinese (Taiwan)
      {0, 0, 2052, 936},         // Chinese (PRC)
      {0, 0, 3076, 950},         // Chinese (Hong Kong)
      {0, 0, 1042, 949},         // Korean
      {0, 0, 1045, 1250},        // Polish
      {0, 0, 0x081A, 1250},      // Serbian, Latin
      {0, 0, 0x0C1A, 1251},      // Serbian, Cyrillic
      {0, 0, 1032, 1253},        // Greek
      {0, 0, 1055, 1254},        // Turkish
      {0, 0, 1037, 1255},        // Hebrew
      {0, 0, 1025, 1256},        // Arabic
      {0, 0, 1062, 1257},        // Latvian
      {0, 0, 1066, 1258},        // Vietnamese
      {0, 0, 1031, 1252},        // German
      {0, 0, 1081, 1252},        // Hindi has no ANSI code page: the default
      {0, 0, 0, 1252},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, tv::mapi::MessageCodePage(c.cp, c.icpid, c.lcid))
        << c.cp << " " << c.icpid << " " << c.lcid;
}

}  // namespace
}  // namespace tv::test
