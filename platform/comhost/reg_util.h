// Registry helpers shared by the COM host services: whole-path writes, reads and deletions.
#pragma once
#include <string>

#include "tv/base.h"
#include "tv/registry.h"
#include "tv/utf.h"

namespace tv::comhost {

WString GuidText(REFGUID g);
WString Ascii(const char* s);
// Creates the key (and its missing parents) and, when `value` is given, sets its default value.
LSTATUS WriteKey(HKEY root, const WString& path, const WString* value);
LSTATUS WriteNamedValue(HKEY root, const WString& path, const WString& name, const WString& value);
bool KeyExists(HKEY root, const WString& path);
// The key's default or named REG_SZ value; ERROR_FILE_NOT_FOUND when key or value is missing.
LSTATUS ReadString(HKEY root, const WString& path, const WCHAR* name, WString* out);
// Deletes the key with everything under it; a missing key is no error.
LSTATUS DeleteTree(HKEY root, const WString& path);
// Deletes the key when it has no sub-keys; a missing key is no error.
LSTATUS DeleteKeyIfNoSubKeys(HKEY root, const WString& path);
}  // namespace tv::comhost
