// The registrar: processes registry scripts, the text form in which the module describes the
// keys and values it registers.
//
// A script is a list of roots (HKCR, HKCU, HKLM, HKU or their long names), each followed by a
// braced list of keys. A key is written
//
//   [ForceRemove | NoRemove | Delete] name [= type value] [{ sub-keys and named values }]
//
// and a named value, inside a key's braces, `val name = type value`. Names are bare words or
// texts between single quotes; values are texts between single quotes, in which a doubled quote
// stands for one. Types: s (REG_SZ), e (REG_EXPAND_SZ), d (REG_DWORD, a decimal or 0x number,
// quoted or not), b (REG_BINARY, hexadecimal digits). Tokens are separated by white space, so a
// brace stands alone, and a name that begins with a brace ({8BA22517-...}) is a name.
//
// Before parsing, replacement variables %NAME% are replaced by their texts (AddReplacement) and
// %% by one %; an unknown variable is an error.
//
// Register mode, for each key in order: a ForceRemove key is first deleted with its subtree (its
// errors ignored), a Delete key is deleted and nothing else is done; the key is opened or created,
// its default and named values are written and its sub-keys processed. If anything fails, the
// whole script is processed in unregister mode and the first failure is the result.
// Unregister mode, for each key in order: a missing key is skipped with everything under it;
// otherwise its sub-keys are processed first and its named values deleted, then the key is
// deleted unless it is marked NoRemove or still has sub-keys of any origin. Registry errors are
// answered as HRESULTs; a malformed script gives DISP_E_EXCEPTION before anything is written.
#pragma once
#include "win32.h"
#include "tv/utf.h"

#include <string>
#include <vector>

namespace trelvane {

struct RegScriptValue {
  WString name;  // empty for the default value
  DWORD type = REG_SZ;
  WString text;                // REG_SZ, REG_EXPAND_SZ
  DWORD number = 0;            // REG_DWORD
  std::vector<BYTE> bytes;     // REG_BINARY
};

struct RegScriptKey {
  WString name;
  bool forceRemove = false;
  bool noRemove = false;
  bool deleteKey = false;
  bool hasDefault = false;
  RegScriptValue defaultValue;
  std::vector<RegScriptValue> values;
  std::vector<RegScriptKey> children;
};

struct RegScriptRoot {
  HKEY root = nullptr;
  std::vector<RegScriptKey> keys;
};

struct RegScript {
  std::vector<RegScriptRoot> roots;
};

// Where parsing stopped and why, for diagnostics.
struct RegScriptError {
  size_t offset = 0;
  const char* reason = nullptr;
};

// Parses a script whose variables are already replaced. S_OK, or DISP_E_EXCEPTION with `error`
// (optional) telling where and why. Nesting deeper than kMaxScriptDepth keys is refused.
HRESULT ParseRegistryScript(const WCHAR* text, size_t length, RegScript* out, RegScriptError* error = nullptr);
constexpr int kMaxScriptDepth = 64;

// Replaces %NAME% variables from `names`/`texts` (same length) and %% by %. False when a
// variable is unknown or a % is unmatched.
bool SubstituteScriptVariables(const WString& text, const std::vector<WString>& names,
                               const std::vector<WString>& texts, WString* out);

// UTF-8 text of an embedded script as UTF-16; false for malformed UTF-8.
bool ScriptTextFromUtf8(const char* text, size_t length, WString* out);

class CRegObject {
 public:
  // Adds a replacement variable (case-insensitive name, without the % signs).
  HRESULT AddReplacement(LPCWSTR key, LPCWSTR item);
  HRESULT StringRegister(LPCWSTR script) { return Process(script, true); }
  HRESULT StringUnregister(LPCWSTR script) { return Process(script, false); }
  // From now on unregister mode leaves the keys of HKCR that the 32-bit and the 64-bit registry
  // views of 64-bit Windows share: every top-level key but CLSID, Interface and the few others
  // (IsPerViewClassKey) of which each view has its own. A module calls it while the module of
  // the other bitness still registers the same classes, whose ProgIDs those shared keys are.
  void KeepSharedClassKeys() { m_keepSharedClassKeys = true; }

 private:
  HRESULT Process(LPCWSTR script, bool doRegister);
  std::vector<WString> m_names;
  std::vector<WString> m_texts;
  bool m_keepSharedClassKeys = false;
};

// True for the top-level keys of HKCR of which each registry view has its own copy (CLSID,
// Interface, DirectShow, Media Type, MediaFoundation); all the others are shared by both views.
bool IsPerViewClassKey(const WString& name);

}  // namespace trelvane
