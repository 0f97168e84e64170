/*
 * Holds at most one registry key and closes it before opening another or on destruction.
 */
#include "registry_key.h"

Registry::~Registry() { Close(); }

bool Registry::Open(HKEY root, LPCWSTR subKey, REGSAM access, BOOL create) {
  Close();
  HKEY key = nullptr;
  if (create && subKey) {
    WCHAR emptyClass[1] = {0};
    m_lastResult = RegCreateKeyExW(root, subKey, 0, emptyClass, REG_OPTION_NON_VOLATILE, access, nullptr, &key,
                                   nullptr);
  } else {
    m_lastResult = RegOpenKeyExW(root, subKey, 0, access, &key);
  }
  m_key = m_lastResult == ERROR_SUCCESS ? key : nullptr;
  return m_lastResult == ERROR_SUCCESS;
}

bool Registry::Close() {
  // Closing twice is harmless, and with no key held m_lastResult keeps its earlier value.
  if (!m_key) return true;
  m_lastResult = RegCloseKey(m_key);
  m_key = nullptr;
  return m_lastResult == ERROR_SUCCESS;
}
