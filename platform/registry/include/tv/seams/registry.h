// Test switchboard of the registry: lets a test make registry calls fail.
//
// openKey is consulted by RegOpenKeyExW and RegCreateKeyExW before any work: a non-empty hook
// that answers anything but ERROR_SUCCESS makes the call fail with that code. failWrites makes
// every change (set, delete, create of a new key) answer the given code when it is not 0.
// The registry folder itself is chosen through the environment (TRELVANE_REGISTRY_DIR), which is
// read on every call, so a test can point each case at its own folder.
#pragma once
#include <functional>
#include "tv/registry.h"

namespace tv::seams {
struct RegistrySeams {
  std::function<LSTATUS(HKEY root, LPCWSTR subKey, REGSAM sam)> openKey;
  LSTATUS failWrites = 0;
};
RegistrySeams& registry();
inline void ResetRegistry() { registry() = RegistrySeams{}; }
}  // namespace tv::seams
