// The two text parsers of the registry side from arbitrary bytes. The first byte picks one:
//  even: the registry file parser (registry editor format, UTF-16 or UTF-8): parse, write the
//        tree back, parse that again; the written file must read whole and its second writing
//        must equal the first (nothing a parse accepts may be lost or changed by a round trip).
//  odd:  the registrar's script parser: UTF-8 to UTF-16, variable replacement, then parsing;
//        a parsed script must respect the nesting limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "module/registrar.h"
#include "reg_tree.h"
#include "tv/bytes.h"

namespace {

int Depth(const trelvane::RegScriptKey& key) {
  int deepest = 0;
  for (const auto& child : key.children) deepest = std::max(deepest, Depth(child));
  return deepest + 1;
}

void RegistryFile(std::string_view bytes) {
  for (auto hive : {tv::reg::Hive::Machine, tv::reg::Hive::User}) {
    tv::reg::Key first;
    tv::reg::Parse(bytes, first, hive);
    std::string written = tv::reg::Serialize(first, hive);
    tv::reg::Key second;
    if (!tv::reg::Parse(written, second, hive).whole) __builtin_trap();
    if (tv::reg::Serialize(second, hive) != written) __builtin_trap();
  }
}

void RegistrarScript(std::string_view bytes) {
  WString text;
  if (!trelvane::ScriptTextFromUtf8(bytes.data(), bytes.size(), &text)) {
    // Also feed the raw bytes as UTF-16 units, to reach the parser with any code unit.
    text.resize(bytes.size() / 2);
    tv::bytes::LoadUnits16(bytes.data(), text.size(), text.data());
  }
  WString replaced;
  const std::vector<WString> names = {TVW("MODULE"), TVW("CLSID")};
  const std::vector<WString> texts = {TVW("/opt/x/Trelvane.so"), TVW("{8BA22517-EAE8-44C9-BCC9-F6ECBA2F4B47}")};
  if (!trelvane::SubstituteScriptVariables(text, names, texts, &replaced)) replaced = text;
  trelvane::RegScript script;
  trelvane::RegScriptError error;
  HRESULT hr = trelvane::ParseRegistryScript(replaced.c_str(), replaced.size(), &script, &error);
  if (SUCCEEDED(hr)) {
    for (const auto& root : script.roots)
      for (const auto& key : root.keys)
        if (Depth(key) > trelvane::kMaxScriptDepth) __builtin_trap();
  } else if (error.offset > replaced.size()) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) RegistryFile(rest);
  else RegistrarScript(rest);
  return 0;
}
