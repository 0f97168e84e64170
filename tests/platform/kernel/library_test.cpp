// Library loading by Windows names: handles are mapping bases, references are counted, and
// failures set the last-error code.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "win32.h"

namespace {

// Loads the maths library by name, looks up its functions and frees it again, checking the handle,
// the reference count and the last-error code on the way. A handle from LoadLibraryW must equal
// the one GetModuleHandleExW finds from an address in the same library, so the calls can be mixed.
// Tests that load the library pair each load with a FreeLibrary, since a reference left over would
// upset the count that another test relies on.
typedef double (*CosFn)(double);

std::string ModuleFile(HMODULE h) {
  WCHAR buf[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(h, buf, MAX_PATH);
  std::string s;
  // Narrows unit by unit, which is right for ASCII and enough for the search for "libm"; a failed
  // call gives n = 0 and an empty string.
  for (DWORD i = 0; i < n; ++i) s += static_cast<char>(buf[i]);
  return s;
}

TEST(LibraryLoading, LoadsFindsEntryPointsAndHandsOutTheMappingBase) {
  HMODULE h = LoadLibraryW(TVW("libm.so.6"));
  ASSERT_NE(h, nullptr) << tv::LastLoaderMessage();
  FARPROC p = GetProcAddress(h, "cos");
  ASSERT_NE(p, nullptr);
  auto cosFn = reinterpret_cast<CosFn>(reinterpret_cast<void (*)()>(p));
  EXPECT_DOUBLE_EQ(cosFn(0.0), 1.0);
  // The handle is the value the rest of the platform knows the library by.
  EXPECT_NE(ModuleFile(h).find("libm"), std::string::npos) << ModuleFile(h);
  HMODULE same = nullptr;
  // Leaves the reference count alone, so the single FreeLibrary below balances the single load.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(p), &same));
  EXPECT_EQ(same, h);
  EXPECT_TRUE(FreeLibrary(h));
}

TEST(LibraryLoading, EveryLoadNeedsItsOwnFree) {
  HMODULE a = LoadLibraryW(TVW("libm.so.6"));
  HMODULE b = LoadLibraryW(TVW("libm.so.6"));
  ASSERT_NE(a, nullptr);
  // Both loads give the same value, so the count alone tells them apart.
  EXPECT_EQ(a, b);
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_NE(GetProcAddress(b, "sin"), nullptr) << "the second reference keeps the library usable";
  EXPECT_TRUE(FreeLibrary(b));
  SetLastError(0);
  // Refused because the loads made through LoadLibraryW are used up, even if the library is still
  // mapped for other reasons.
  EXPECT_FALSE(FreeLibrary(b)) << "no reference left";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(LibraryLoading, FailuresSetTheLastError) {
  // Cleared before each failing call, so that the code read afterwards must come from that call.
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(TVW("/no/such/library.so")), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_FALSE(tv::LastLoaderMessage().empty());
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  HMODULE h = LoadLibraryW(TVW("libm.so.6"));
  ASSERT_NE(h, nullptr);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(h, "no_such_entry_point_anywhere"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(nullptr, "cos"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(FreeLibrary(h));
  SetLastError(0);
  EXPECT_FALSE(FreeLibrary(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(LibraryLoading, ModuleImportingAFunctionNoLibraryDefinesFailsToLoad) {
  // As the Windows loader does, every import is bound at load: a module whose entry points call
  // a function that nothing defines is refused there, instead of ending the process at the
  // first call of such an entry point.
  std::u16string path;
  for (const char* c = TV_UNBOUND_MODULE; *c; ++c) path += static_cast<char16_t>(*c);
  SetLastError(0);
  HMODULE h = LoadLibraryW(path.c_str());
  if (h) {
    FreeLibrary(h);
    FAIL() << "the module was loaded with an unresolved import";
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_NE(tv::LastLoaderMessage().find("tv_test_function_that_no_library_defines"), std::string::npos)
      << tv::LastLoaderMessage();
}

TEST(LibraryLoading, EntryPointsOfAModuleLoadedOtherwiseAreFound) {
  // libm is mapped at start, not through LoadLibraryW; its base still works as a handle.
  HMODULE libm = nullptr;
  // The inner cast picks the double version among the overloads of cos. No reference is taken, so
  // no FreeLibrary follows.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(static_cast<double (*)(double)>(&::cos)), &libm));
  EXPECT_NE(GetProcAddress(libm, "cos"), nullptr) << tv::LastLoaderMessage();
}

}  // namespace
