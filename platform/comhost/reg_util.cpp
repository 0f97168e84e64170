/*
 * Wraps the registry calls so that callers pass a root and a whole path and never hold a key
 * handle: a helper that opens a key closes it before it returns. Statuses come back as plain
 * registry codes, which the callers turn into their own HRESULTs. Text is written as REG_SZ with
 * its terminator.
 */
#include "reg_util.h"

#include <vector>

namespace tv::comhost {

WString GuidText(REFGUID g) {
  // The braced form takes 38 characters and a terminator, 39 in all, so 40 is enough.
  WCHAR buf[40];
  StringFromGUID2(g, buf, 40);
  return WString(buf);
}

// Widens byte by byte without decoding, so it suits ASCII text only. Null gives an empty string.
WString Ascii(const char* s) {
  WString out;
  for (; s && *s; ++s) out.push_back(static_cast<WCHAR>(static_cast<unsigned char>(*s)));
  return out;
}

// An existing key is opened rather than replaced, and a null `value` leaves its default value as
// it was.
LSTATUS WriteKey(HKEY root, const WString& path, const WString* value) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                               nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  if (value) {
    // The size is in bytes and includes the terminator: a value of 4 characters is stored as (4 +
    // 1) * 2 = 10 bytes.
    rc = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                        static_cast<DWORD>((value->size() + 1) * sizeof(WCHAR)));
  }
  RegCloseKey(key);
  return rc;
}

LSTATUS WriteNamedValue(HKEY root, const WString& path, const WString& name, const WString& value) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                               nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  return rc;
}

bool KeyExists(HKEY root, const WString& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Asks for the size first, then reads. `out` is left untouched unless the result is ERROR_SUCCESS.
LSTATUS ReadString(HKEY root, const WString& path, const WCHAR* name, WString* out) {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return rc;
  DWORD type = 0, size = 0;
  rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (rc == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) rc = ERROR_FILE_NOT_FOUND;
  if (rc == ERROR_SUCCESS) {
    // One character more than the stored data, because a registry string may have been saved
    // without its terminator; the zero put in the last place ends it in that case.
    std::vector<WCHAR> buf(size / sizeof(WCHAR) + 1, 0);
    DWORD cb = static_cast<DWORD>(buf.size() * sizeof(WCHAR));
    rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &cb);
    if (rc == ERROR_SUCCESS) {
      buf.back() = 0;
      *out = WString(buf.data());
    }
  }
  RegCloseKey(key);
  return rc;
}

LSTATUS DeleteTree(HKEY root, const WString& path) {
  if (!KeyExists(root, path)) return ERROR_SUCCESS;
  return RegDeleteTreeW(root, path.c_str());
}

LSTATUS DeleteKeyIfNoSubKeys(HKEY root, const WString& path) {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  DWORD subKeys = 0;
  rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return rc;
  // Sub-keys are a normal outcome, not an error: the callers use this to clear a parent that
  // others may still need.
  if (subKeys != 0) return ERROR_SUCCESS;
  return RegDeleteKeyW(root, path.c_str());
}

}  // namespace tv::comhost
