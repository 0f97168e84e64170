// `trelvane register` and `trelvane unregister`: the module's registration entry points.
#include "host/cli.h"
#include "host/commands.h"
#include "host/hresults.h"

namespace host {

// Both commands take the same path. If Open fails, the entry point is not called and hr keeps the
// result of Open, so a single test further down covers both steps.
int RunRegistration(bool doRegister, const Options& o, std::FILE* out, std::FILE* err) {
  const char* command = doRegister ? "register" : "unregister";
  if (!o.positional.empty()) return Usage(err, command, std::string(command) + " takes no argument besides --module");
  ModuleSession session;
  std::string problem;
  HRESULT hr = session.Open(o.module, &problem);
  if (SUCCEEDED(hr)) hr = doRegister ? session.RegisterServer(&problem) : session.UnregisterServer(&problem);
  const char* entry = doRegister ? "DllRegisterServer" : "DllUnregisterServer";
  if (FAILED(hr)) {
    // The session's own explanation comes first; the entry point's name stands in when problem is
    // empty.
    Complain(err, (problem.empty() ? std::string(entry) + " failed" : problem) + ": " + DescribeHresult(hr));
    return kExitFailed;
  }
  Print(out, std::string(entry) + " of " + ShownPath(session.ModulePath()) + ": " + DescribeHresult(hr) + "\n");
  return kExitOk;
}

}  // namespace host
