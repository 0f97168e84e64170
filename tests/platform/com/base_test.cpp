// The base layer: GUID text round trips and the task allocator.
#include <gtest/gtest.h>

#include <string>

#include "win32.h"
#include "tv/seams/com.h"

// Checks that the COM and wide-string calls return the right codes and leave the right output
// behind when they refuse. The allocator test puts its own CoGetMalloc into the shared state
// behind tv::seams::com(), so it has to call ResetCom() before it ends, or later calls would go on
// failing. The other two tests work on local buffers alone.
TEST(Guid, TextRoundTripAndRejects) {
  const CLSID clsid = {0x9C8F8544, 0xDACC, 0x47E1, {0xA1, 0x13, 0x10, 0xA4, 0xB6, 0x74, 0x4B, 0x6F}};
  OLECHAR text[39];
  ASSERT_EQ(39, StringFromGUID2(clsid, text, 39));
  EXPECT_EQ(std::u16string(u"{9C8F8544-DACC-47E1-A113-10A4B6744B6F}"), std::u16string(text));
  // The text is 38 characters plus a terminator: 39 units are enough, 38 are refused.
  EXPECT_EQ(0, StringFromGUID2(clsid, text, 38));
  CLSID back{};
  ASSERT_EQ(S_OK, CLSIDFromString(text, &back));
  EXPECT_TRUE(IsEqualCLSID(clsid, back));
  EXPECT_EQ(S_OK, CLSIDFromString(u"{9c8f8544-dacc-47e1-a113-10a4b6744b6f}", &back));
  EXPECT_TRUE(IsEqualCLSID(clsid, back));
  for (const char16_t* bad : {u"9C8F8544-DACC-47E1-A113-10A4B6744B6F", u"{9C8F8544-DACC-47E1-A113-10A4B6744B6G}",
                              u"{9C8F8544-DACC-47E1-A113-10A4B6744B6F}x", u""}) {
    EXPECT_TRUE(FAILED(CLSIDFromString(bad, &back))) << std::string(bad, bad + wcslen(bad));
  }
}

TEST(TaskAllocator, ServesAndFailsThroughSeam) {
  IMalloc* m = nullptr;
  ASSERT_EQ(S_OK, CoGetMalloc(MEMCTX_TASK, &m));
  ASSERT_NE(nullptr, m);
  void* p = m->Alloc(100);
  ASSERT_NE(nullptr, p);
  EXPECT_GE(m->GetSize(p), 100u);
  m->Free(p);
  EXPECT_EQ(E_INVALIDARG, CoGetMalloc(2, &m));
  EXPECT_EQ(nullptr, m);

  tv::seams::com().CoGetMalloc = [](DWORD, LPMALLOC* out) { *out = nullptr; return E_FAIL; };
  EXPECT_EQ(E_FAIL, CoGetMalloc(MEMCTX_TASK, &m));
  tv::seams::com().allocationFailure.FailEvery();
  EXPECT_EQ(nullptr, CoTaskMemAlloc(8));
  tv::seams::ResetCom();
  EXPECT_EQ(S_OK, CoGetMalloc(MEMCTX_TASK, &m));
}

// The one allocation-failure hook of the switchboards, through the task allocator: which of
// the next six allocations each setting refuses ('x'), counted from the moment it is set.
TEST(TaskAllocator, AllocationFailureCountsFromNow) {
  struct Case {
    const char* name;
    void (*arm)(tv::seams::AllocationFailure&);
    const char* refused;
  };
  const Case cases[] = {
      {"disarmed", [](tv::seams::AllocationFailure&) {}, "......"},
      {"FailNth(1)", [](tv::seams::AllocationFailure& f) { f.FailNth(1); }, "x....."},
      {"FailNth(3)", [](tv::seams::AllocationFailure& f) { f.FailNth(3); }, "..x..."},
      {"FailNth(0)", [](tv::seams::AllocationFailure& f) { f.FailNth(0); }, "......"},
      {"FailEvery()", [](tv::seams::AllocationFailure& f) { f.FailEvery(); }, "xxxxxx"},
      {"FailEvery(4)", [](tv::seams::AllocationFailure& f) { f.FailEvery(4); }, "...xxx"},
      {"FailEvery then Disarm", [](tv::seams::AllocationFailure& f) { f.FailEvery(); f.Disarm(); }, "......"},
      {"FailEvery then FailNth(2)", [](tv::seams::AllocationFailure& f) { f.FailEvery(); f.FailNth(2); }, ".x...."},
  };
  for (const Case& c : cases) {
    tv::seams::ResetCom();
    void* before = CoTaskMemAlloc(8);  // made before the hook is set: not counted
    ASSERT_NE(nullptr, before) << c.name;
    c.arm(tv::seams::com().allocationFailure);
    std::string seen;
    for (int i = 0; i < 6; ++i) {
      // Reallocations count like allocations.
      void* p = (i % 2) ? CoTaskMemRealloc(before, 16 + i) : CoTaskMemAlloc(8);
      seen += p ? '.' : 'x';
      if (!p) continue;
      if (i % 2) before = p;
      else CoTaskMemFree(p);
    }
    EXPECT_EQ(std::string(c.refused), seen) << c.name;
    CoTaskMemFree(before);
  }
  tv::seams::ResetCom();
}

TEST(WideStrings, BoundedCopiesNeverOverrun) {
  WCHAR buf[6];
  EXPECT_EQ(0, wcscpy_s(buf, 6, u"abcde"));
  // Six characters need seven units. Without _TRUNCATE the copy is refused and the buffer emptied.
  EXPECT_EQ(ERANGE, wcscpy_s(buf, 6, u"abcdef"));
  EXPECT_EQ(0, buf[0]);
  EXPECT_EQ(STRUNCATE, wcsncpy_s(buf, 6, u"abcdefgh", _TRUNCATE));
  EXPECT_EQ(std::u16string(u"abcde"), std::u16string(buf));
  wcscpy_s(buf, 6, u"ab");
  // Two characters, three more and the terminator fill all six units.
  EXPECT_EQ(STRUNCATE, wcsncat_s(buf, 6, u"cdefg", _TRUNCATE));
  EXPECT_EQ(std::u16string(u"abcde"), std::u16string(buf));
  EXPECT_EQ(0, _wcsicmp(u"W3WP.EXE", u"w3wp.exe"));
  EXPECT_NE(0, _wcsicmp(u"w3wp.ex", u"w3wp.exe"));
}
