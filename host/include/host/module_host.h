// How the host tool reaches the module: exactly as a COM host does. Either it loads the module
// file itself (LoadLibraryW) and asks its DllGetClassObject for the class object of MsgFormat,
// or it asks COM for an instance of the registered class (CoCreateInstance). Nothing of the
// module is linked into the tool; everything goes through the four exports or COM.
#pragma once
#include "win32.h"

#include <string>
#include <string_view>

#include "host/text.h"
#include "tv/owners.h"
#include "plugin/host_interfaces.h"

namespace host {

// The module's class ids.
// {9C8F8544-DACC-47E1-A113-10A4B6744B6F}
extern const CLSID kClsidMsgFormat;
// {8BA22517-EAE8-44C9-BCC9-F6ECBA2F4B47}
extern const CLSID kClsidMsgFile;
// The host interfaces' identities, kept by the host itself as any host does.
extern const IID kIidFileFormat;
extern const IID kIidFileNavigator;

struct ModuleChoice {
  enum Kind { kBeside, kPath, kRegistered } kind = kBeside;
  std::string path;  // for kPath
};

// The file name of the module as the build leaves it: Trelvane.so here, Trelvane.dll on Windows.
const char* ModuleFileName();
// The default module: build/module/<file> seen from build/host/trelvane, else
// lib/trelvane/<file> seen from PREFIX/bin/trelvane (an installed tool), else the file beside
// the executable. Empty when none exists (the first two candidates are named in `tried`).
std::string DefaultModulePath(std::string* tried);
#ifndef _WIN32
// The path as std::filesystem::path::lexically_normal writes it on POSIX: no "." parts, no
// "NAME/.." pairs, no ".." at the root, one separator between names; "." for a path that ends
// up empty. A path of separators only stays as it is, as there.
std::string NormalPath(std::string_view path);
#endif

// Loads the module (or initialises COM for the registered class) and hands out format objects.
// Objects handed out must be released before the session goes; the session then releases the
// class object, asks DllCanUnloadNow and frees the module when it answers S_OK.
class ModuleSession {
 public:
  ModuleSession();
  ~ModuleSession();
  ModuleSession(const ModuleSession&) = delete;
  ModuleSession& operator=(const ModuleSession&) = delete;

  // Loads the chosen module. On failure `problem` tells what went wrong in a sentence.
  HRESULT Open(const ModuleChoice& choice, std::string* problem);
  // A new format object, through the class object (loaded module) or CoCreateInstance.
  HRESULT CreateFormat(IOrbelFileFormat** format, std::string* problem);
  HRESULT RegisterServer(std::string* problem);
  HRESULT UnregisterServer(std::string* problem);
  // The module file in use (for the registered class: as the registry names it, if known).
  const std::string& ModulePath() const { return path_; }

 private:
  HRESULT Export(const char* name, FARPROC* fn, std::string* problem);

  bool comInitialized_ = false;
  bool registered_ = false;
  HMODULE module_ = nullptr;
  std::string path_;
  tv::ComPtr<IClassFactory> factory_;
};

}  // namespace host
