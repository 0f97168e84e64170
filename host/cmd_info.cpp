// `trelvane info`: the module's own strings, through GetInfo and GetExtensionValue.
#include "host/cli.h"
#include "host/commands.h"
#include "host/hresults.h"
#include "host/json.h"
#include "host/values.h"

namespace host {

int RunInfo(const Options& o, std::FILE* out, std::FILE* err) {
  if (!o.positional.empty()) return Usage(err, "info", "info takes no file or other argument");
  ModuleContext module;
  std::string step, message;
  HRESULT hr = module.Open(o.module, &step, &message);
  if (FAILED(hr)) {
    Complain(err, message);
    return kExitFailed;
  }
  BSTR name = nullptr, description = nullptr, extensions = nullptr;
  hr = module.format->GetInfo(&name, &description, &extensions);
  LONG value = 0;
  BSTR msg = SysAllocString(TVW("msg"));
  HRESULT hrValue = module.format->GetExtensionValue(msg, &value);
  SysFreeString(msg);
  int rc = FAILED(hr) || FAILED(hrValue) ? kExitFailed : kExitOk;
  if (o.json) {
    JsonWriter j;
    j.BeginObject().Key("module").Path(module.session.ModulePath()).Member("hresult", HexHresult(hr));
    j.Member("name", NarrowBstr(name)).Member("description", NarrowBstr(description));
    j.Member("extensions", NarrowBstr(extensions));
    j.Member("extension_value_hresult", HexHresult(hrValue)).MemberInt("extension_value", value);
    j.EndObject();
    Print(out, j.Text() + "\n");
  } else {
    if (SUCCEEDED(hr)) {
      Print(out, "name: " + TerminalText(NarrowBstr(name), false) + "\ndescription: " +
                     TerminalText(NarrowBstr(description), false) + "\nextensions: " +
                     TerminalText(NarrowBstr(extensions), false) + "\n");
    } else {
      Complain(err, "GetInfo failed: " + DescribeHresult(hr));
    }
    if (SUCCEEDED(hrValue)) Print(out, "extension value (msg): " + std::to_string(value) + "\n");
    else Complain(err, "GetExtensionValue failed: " + DescribeHresult(hrValue));
    Print(out, "module: " + ShownPath(module.session.ModulePath()) + "\n");
  }
  SysFreeString(name);
  SysFreeString(description);
  SysFreeString(extensions);
  return rc;
}

}  // namespace host
