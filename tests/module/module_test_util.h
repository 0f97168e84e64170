// Helpers of the module tests: a private registry folder per test, registry reads, and a
// controlling unknown for aggregation.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "env.h"
#include "reg_util.h"
#include "temp_dir.h"
#include "tv/owners.h"
#include "tv/seams/comhost.h"
#include "tv/utf.h"
#include "tv/seams/kernel.h"
#include "tv/seams/registry.h"
#include "win32.h"
#include "text.h"

namespace tv::test {

inline bool HasKey(const std::u16string& path) { return tv::comhost::KeyExists(HKEY_CLASSES_ROOT, path); }
inline bool HasKey(HKEY root, const std::u16string& path) { return tv::comhost::KeyExists(root, path); }

// The default value (name null) or a named value of a key; "<missing>" when absent.
inline std::u16string Value(HKEY root, const std::u16string& path, const char16_t* name = nullptr) {
  std::u16string out;
  if (tv::comhost::ReadString(root, path, name, &out) != ERROR_SUCCESS) return u"<missing>";
  return out;
}
inline std::u16string Value(const std::u16string& path, const char16_t* name = nullptr) {
  return Value(HKEY_CLASSES_ROOT, path, name);
}

inline std::u16string SubKeyNames(HKEY root, const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<missing>";
  std::u16string names;
  for (DWORD i = 0;; ++i) {
    WCHAR sub[256];
    DWORD len = 256;
    if (RegEnumKeyExW(key, i, sub, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (!names.empty()) names += u",";
    names += sub;
  }
  RegCloseKey(key);
  return names;
}

// An outer object for aggregation tests: counts the AddRef and Release calls that reach it.
class CountingOuter : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown)) return E_NOINTERFACE;
    *ppv = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++addRefs; }
  ULONG STDMETHODCALLTYPE Release() override { return ++releases; }
  std::atomic<ULONG> addRefs{0}, releases{0};
};

}  // namespace tv::test
