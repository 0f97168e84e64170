/*
 * Finds a script by walking the table to its zero-id end entry.
 */
#include "module/resources.h"

namespace trelvane {
const EmbeddedScript* FindEmbeddedScript(UINT id) {
  for (const EmbeddedScript* s = kEmbeddedScripts; s->id; ++s)
    if (s->id == id) return s;
  return nullptr;
}
}  // namespace trelvane
