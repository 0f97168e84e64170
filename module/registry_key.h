// Registry, the key wrapper the module uses for the messaging client-routing value: one open
// key at a time and the result of the last registry call made through it.
#pragma once
#include "win32.h"

class Registry {
 public:
  Registry() = default;
  // Closes the key if one is held.
  virtual ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Closes a held key first. With `create` nonzero and a path, opens the key or creates it
  // (non-volatile, empty class name); otherwise opens it. True exactly when the call answered
  // ERROR_SUCCESS; the result goes to m_lastResult.
  bool Open(HKEY root, LPCWSTR subKey, REGSAM access, BOOL create);
  // True with no key held; otherwise closes it and answers whether that succeeded.
  bool Close();

  HKEY m_key = nullptr;                 // the open key, or none
  LONG m_lastResult = ERROR_SUCCESS;    // the last registry call's result
};
