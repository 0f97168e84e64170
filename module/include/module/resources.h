// The registry scripts stored in the module, by resource id (102 MsgFile, 104 MsgFormat). The
// build makes their table from resources/*.rgs (module/embed_resources.cmake); on POSIX the same
// generated source carries the type library text in the module's ".tvtypelib" section, where
// LoadTypeLib finds it.
#pragma once
#include "win32.h"

#include <cstddef>

namespace trelvane {
struct EmbeddedScript {
  UINT id;
  const char* text;  // UTF-8
  size_t length;
};
// The scripts, ended by an entry with id 0.
extern const EmbeddedScript kEmbeddedScripts[];
// The script with this id, or null.
const EmbeddedScript* FindEmbeddedScript(UINT id);
}  // namespace trelvane
