// `trelvane register` and `trelvane unregister`: the module's registration entry points.
#include "host/cli.h"
#include "host/commands.h"
#include "host/hresults.h"
#include "host/values.h"

namespace host {
namespace {

// Is the format class registered (its CLSID key in HKEY_CLASSES_ROOT)?
bool FormatClassRegistered() {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, TVW("CLSID\\{9C8F8544-DACC-47E1-A113-10A4B6744B6F}"), 0, KEY_READ, &key);
  if (rc == ERROR_SUCCESS) RegCloseKey(key);
  return rc != ERROR_FILE_NOT_FOUND;
}

}  // namespace

int RunRegistration(bool doRegister, const Options& o, std::FILE* out, std::FILE* err) {
  const char* command = doRegister ? "register" : "unregister";
  if (!o.positional.empty()) return Usage(err, command, std::string(command) + " takes no argument besides --module");
  ModuleSession session;
  std::string problem;
  HRESULT hr = session.Open(o.module, &problem);
  const bool loaded = SUCCEEDED(hr);
  if (loaded) hr = doRegister ? session.RegisterServer(&problem) : session.UnregisterServer(&problem);
  const char* entry = doRegister ? "DllRegisterServer" : "DllUnregisterServer";
  if (FAILED(hr)) {
    // Unregistering what is not registered fails on the type library first; say what it means.
    if (!doRegister && loaded && !FormatClassRegistered()) {
      Complain(err, "unregister: nothing was registered: the class MsgFormat {9C8F8544-DACC-47E1-A113-10A4B6744B6F} "
                    "is not in the registry (" + std::string(entry) + " answered " + HexHresult(hr) +
                    (HresultName(hr).empty() ? std::string() : " " + HresultName(hr)) + ")");
      return kExitFailed;
    }
    Complain(err, (problem.empty() ? std::string(entry) + " failed" : problem) + ": " + DescribeHresult(hr));
    return kExitFailed;
  }
  Print(out, std::string(entry) + " of " + ShownPath(session.ModulePath()) + ": " + DescribeHresult(hr) + "\n");
  return kExitOk;
}

}  // namespace host
