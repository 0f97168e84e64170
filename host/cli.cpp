#include "host/cli.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "host/cli_internal.h"
#include "host/hresults.h"
#include "host/module_host.h"
#include "host/text.h"
#include "host/values.h"
#include "plugin/host_interfaces.h"

namespace host {

const char* const kPropertyNames[11] = {"ATTACHMENTS",   "SENDER_NAME",           "SENT_REPRESENTING_NAME",
                                        "DISPLAY_TO",    "DISPLAY_CC",            "SUBJECT",
                                        "BODY",          "CREATION_TIME",         "LAST_MODIFICATION_TIME",
                                        "CLIENT_SUBMIT_TIME", "MESSAGE_DELIVERY_TIME"};

namespace {

const char kVersion[] = "trelvane 1.0";

const char kUsage[] =
    "Usage: trelvane COMMAND [OPTIONS] [ARGUMENTS]\n"
    "\n"
    "Reads and writes the properties of .msg message files through the Trelvane module,\n"
    "loaded the way a COM host loads it.\n"
    "\n"
    "Commands:\n"
    "  get FILE [ATTRIBUTE...]        print properties (default: all eleven names)\n"
    "  set FILE ATTRIBUTE=VALUE...    write properties and save the file\n"
    "  info                           the module's name, description and extensions\n"
    "  props FILE                     every property of the message, with its tag\n"
    "  register | unregister          run the module's registration entry points\n"
    "  log [PATH]                     print the error log (the user's log by default)\n"
    "\n"
    "Run 'trelvane COMMAND --help' for the options of a command; 'trelvane --version'.\n"
    "Exit status: 0 success, 1 failure (the result is printed), 2 wrong command line.\n";

const char kModuleOptions[] =
    "  --module PATH       load this module file instead of the one built beside the tool\n"
    "  --registered        create the format object through the registry (after 'trelvane register')\n";

std::string GetHelp() {
  std::string s =
      "Usage: trelvane get [--json] [--stop-at-first] [--module PATH | --registered] FILE [ATTRIBUTE...]\n"
      "\n"
      "Opens FILE with the module and reads one value per ATTRIBUTE: a property name (any case)\n"
      "or a property tag in decimal (see 'trelvane props'). Without attributes all eleven names\n"
      "are read:\n"
      "  ";
  for (int i = 0; i < 11; ++i) s += std::string(kPropertyNames[i]) + (i == 10 ? "\n" : i % 4 == 3 ? "\n  " : " ");
  s +=
      "\n"
      "Options:\n"
      "  --json              print {\"file\", \"hresult\", \"records\": [...]} (see README)\n"
      "  --stop-at-first     end the read after the first value found (the body excepted)\n";
  s += kModuleOptions;
  s += "\nExample: trelvane get message.msg SUBJECT 3604511\n";
  return s;
}

const char kSetHelp[] =
    "Usage: trelvane set [--json] [--module PATH | --registered] FILE ATTRIBUTE=VALUE...\n"
    "\n"
    "Writes each value into the property that ATTRIBUTE names (a property name or a decimal\n"
    "tag) and saves FILE. Only properties the message already has can be written; when any\n"
    "value is refused, nothing is saved. VALUE is:\n"
    "  TEXT                 a text (s:TEXT for a text that starts like one of the forms below)\n"
    "  i:42                 a 32-bit integer\n"
    "  r:1.5                a floating-point number\n"
    "  b:true               a truth value (true/false, yes/no, on/off, 1/0)\n"
    "  d:2024-03-05T07:04:00  a local date and time (seconds and .mmm optional)\n"
    "  @FILE                the UTF-8 text of a file\n"
    "\n"
    "Options:\n"
    "  --json              print {\"file\", \"hresult\", \"saved\", \"records\": [...]}\n";

const char kInfoHelp[] =
    "Usage: trelvane info [--json] [--module PATH | --registered]\n"
    "\n"
    "Prints the module's name, description and extension list (GetInfo) and the value it\n"
    "gives for the extension msg (GetExtensionValue).\n";

const char kPropsHelp[] =
    "Usage: trelvane props [--json] FILE\n"
    "\n"
    "Prints every property of the message, read through the messaging layer: the tag in hex\n"
    "and decimal (the decimal tag is what 'get' and 'set' accept), the type, and the value, or\n"
    "the size of a large value. The file is opened for reading only.\n";

const char kRegisterHelp[] =
    "Usage: trelvane register [--module PATH]\n"
    "       trelvane unregister [--module PATH]\n"
    "\n"
    "Calls the module's DllRegisterServer or DllUnregisterServer and prints its result. The\n"
    "registry lives in $TRELVANE_REGISTRY_DIR, else $XDG_DATA_HOME/trelvane/registry, else\n"
    "~/.local/share/trelvane/registry.\n";

const char kLogHelp[] =
    "Usage: trelvane log [--json] [PATH]\n"
    "\n"
    "Prints the entries of the error log: local time, code in hex with its name, level, source,\n"
    "function and message; damaged entries are marked. Without PATH the user's log is read\n"
    "($XDG_DATA_HOME, else ~/.local/share, then TALVERIDGE/<display name>/).\n";

void Print(std::FILE* f, const std::string& s) { std::fwrite(s.data(), 1, s.size(), f); }

int Usage(std::FILE* err, const std::string& command, const std::string& text) {
  Complain(err, (command.empty() ? "" : command + ": ") + text);
  Print(err, "Try 'trelvane " + (command.empty() ? std::string() : command + " ") + "--help'.\n");
  return kExitUsage;
}

struct OptionSet {
  bool json = false, stopAtFirst = false, module = false, registered = false;
};

// Options may stand anywhere before "--"; everything else is positional.
bool ParseOptions(const std::vector<std::string>& args, std::size_t from, const OptionSet& allowed, Options* o,
                  std::string* error) {
  bool optionsDone = false;
  bool moduleGiven = false;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      o->positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
    } else if (a == "--help" || a == "-h") {
      o->help = true;
    } else if (a == "--json" && allowed.json) {
      o->json = true;
    } else if (a == "--stop-at-first" && allowed.stopAtFirst) {
      o->stopAtFirst = true;
    } else if ((a == "--module" || a.rfind("--module=", 0) == 0) && allowed.module) {
      std::string path;
      if (a == "--module") {
        if (i + 1 >= args.size()) {
          *error = "--module needs the path of a module file";
          return false;
        }
        path = args[++i];
      } else {
        path = a.substr(9);
      }
      if (path.empty()) {
        *error = "--module needs the path of a module file";
        return false;
      }
      if (moduleGiven) {
        *error = "choose one module: --module PATH or --registered, once";
        return false;
      }
      moduleGiven = true;
      o->module.kind = ModuleChoice::kPath;
      o->module.path = path;
    } else if (a == "--registered" && allowed.registered) {
      if (moduleGiven) {
        *error = "choose one module: --module PATH or --registered, once";
        return false;
      }
      moduleGiven = true;
      o->module.kind = ModuleChoice::kRegistered;
    } else {
      *error = "unknown option '" + a + "'";
      return false;
    }
  }
  return true;
}

// A record array the host owns: BSTRs and VARIANTs freed when it goes.
class Records {
 public:
  explicit Records(std::size_t n) : r_(n) {
    for (auto& rec : r_) {
      std::memset(&rec, 0, sizeof rec);
      VariantInit(&rec.value);
    }
  }
  ~Records() {
    for (auto& rec : r_) {
      SysFreeString(rec.attribute);
      SysFreeString(rec.block);
      VariantClear(&rec.value);
    }
  }
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;
  VariableRecord& operator[](std::size_t i) { return r_[i]; }
  VariableRecord* data() { return r_.data(); }
  std::size_t size() const { return r_.size(); }
  // Sets attribute and block ("MSG"); false when memory runs out.
  bool Address(std::size_t i, const std::string& attribute) {
    WString a = Widen(attribute);
    r_[i].attribute = SysAllocStringLen(a.data(), static_cast<UINT>(a.size()));
    r_[i].block = SysAllocString(TVW("MSG"));
    return r_[i].attribute && r_[i].block;
  }

 private:
  std::vector<VariableRecord> r_;
};

// "SUBJECT" for a name in any case, else the attribute as given.
std::string Label(const std::string& attribute) {
  std::string c = CanonicalName(attribute);
  return c.empty() ? attribute : c;
}

std::string RecordJson(const VariableRecord& r) {
  std::string s = "{\"attribute\": " + JsonQuote(r.attribute, r.attribute ? SysStringLen(r.attribute) : 0);
  s += ", \"block\": " + JsonQuote(r.block, r.block ? SysStringLen(r.block) : 0);
  s += ", \"handled\": " + std::to_string(r.handled);
  s += ", \"vt\": " + JsonQuote(VarTypeName(r.value.vt));
  s += ", \"value\": " + VariantJson(r.value) + "}";
  return s;
}

std::string RecordsJson(Records& recs) {
  std::string s = "[";
  for (std::size_t i = 0; i < recs.size(); ++i) s += std::string(i ? ",\n" : "\n") + "    " + RecordJson(recs[i]);
  s += recs.size() ? "\n  ]" : "]";
  return s;
}

// "  line" for each line of a multi-line text; a final line break adds no empty line.
std::string Indented(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) {
      if (!line.empty() || start == 0) out += (line.empty() ? "" : "  ") + line + "\n";
      break;
    }
    out += (line.empty() ? "" : "  ") + line + "\n";
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    if (start == text.size()) break;
  }
  return out;
}

std::string RecordText(const std::string& label, const VariableRecord& r) {
  if (!r.handled) return label + ": (not found)\n";
  std::string v = VariantText(r.value);
  if (r.value.vt == VT_BSTR) {
    if (v.empty()) return label + ": (empty text)\n";
    if (v.find_first_of("\r\n") != std::string::npos) return label + ":\n" + Indented(v);
  }
  return label + ": " + v + "\n";
}

std::string FailureJson(const std::string& file, HRESULT hr, const std::string& step, const std::string& message,
                        Records* recs) {
  std::string s = "{\n  \"file\": " + JsonQuote(file) + ",\n  \"hresult\": " + JsonQuote(HexHresult(hr));
  s += ",\n  \"error\": " + JsonQuote(HresultName(hr));
  s += ",\n  \"step\": " + JsonQuote(step);
  s += ",\n  \"message\": " + JsonQuote(message);
  if (recs) s += ",\n  \"records\": " + RecordsJson(*recs);
  return s + "\n}\n";
}

// Opens the module and a navigator on `file`. On failure prints the failure (text or JSON)
// and answers its result.
struct OpenedFile {
  ModuleSession session;
  tv::ComPtr<IOrbelFileFormat> format;
  tv::ComPtr<IOrbelFileNavigator> navigator;
};

HRESULT OpenNavigatorOn(const Options& o, const std::string& file, OpenedFile* f, std::string* step,
                        std::string* message) {
  std::string problem;
  HRESULT hr = f->session.Open(o.module, &problem);
  if (FAILED(hr)) {
    *step = "load module";
    *message = problem + ": " + DescribeHresult(hr);
    return hr;
  }
  hr = f->session.CreateFormat(f->format.put(), &problem);
  if (FAILED(hr)) {
    *step = "create format object";
    *message = problem + ": " + DescribeHresult(hr);
    return hr;
  }
  WString w = Widen(file);
  BSTR path = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  if (!path) {
    *step = "OpenNavigator";
    *message = DescribeHresult(E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  hr = f->format->OpenNavigator(path, 0, f->navigator.put());
  SysFreeString(path);
  if (FAILED(hr) || !f->navigator) {
    if (SUCCEEDED(hr)) hr = E_UNEXPECTED;
    *step = "OpenNavigator";
    *message = "cannot open " + file + ": " + DescribeHresult(hr);
    std::string why = ExplainOpenFailure(hr, file);
    if (!why.empty()) *message += " (" + why + ")";
    return hr;
  }
  return S_OK;
}

int RunGet(const Options& o, std::FILE* out, std::FILE* err) {
  if (o.positional.empty()) return Usage(err, "get", "which file? Give the path of a .msg file");
  const std::string& file = o.positional[0];
  std::vector<std::string> attrs(o.positional.begin() + 1, o.positional.end());
  if (attrs.empty()) attrs.assign(std::begin(kPropertyNames), std::end(kPropertyNames));
  for (const auto& a : attrs) {
    std::string why;
    if (!CheckAttribute(a, &why)) return Usage(err, "get", why);
  }
  Records recs(attrs.size());
  for (std::size_t i = 0; i < attrs.size(); ++i)
    if (!recs.Address(i, attrs[i])) {
      Complain(err, DescribeHresult(E_OUTOFMEMORY));
      return kExitFailed;
    }

  OpenedFile f;
  std::string step, message;
  HRESULT hr = OpenNavigatorOn(o, file, &f, &step, &message);
  if (FAILED(hr)) {
    if (o.json) Print(out, FailureJson(file, hr, step, message, &recs));
    else Complain(err, message);
    return kExitFailed;
  }
  hr = f.navigator->GetValues(0, o.stopAtFirst ? 1 : 0, 0, static_cast<LONG>(recs.size()), recs.data());
  std::string failure;
  if (FAILED(hr)) {
    failure = "GetValues failed: " + DescribeHresult(hr);
    if (hr == E_OUTOFMEMORY)
      failure += " (the module also answers this for a property whose type has no host value, such as a binary one)";
  }
  if (o.json) {
    if (FAILED(hr)) {
      Print(out, FailureJson(file, hr, "GetValues", failure, &recs));
    } else {
      Print(out, "{\n  \"file\": " + JsonQuote(file) + ",\n  \"hresult\": " + JsonQuote(HexHresult(hr)) +
                     ",\n  \"records\": " + RecordsJson(recs) + "\n}\n");
    }
  } else {
    // When the call failed, the record it failed on is the first found one left empty; the
    // records after it were not read.
    std::size_t failedAt = recs.size();
    if (FAILED(hr))
      for (std::size_t i = 0; i < recs.size() && failedAt == recs.size(); ++i)
        if (recs[i].handled == 1 && recs[i].value.vt == VT_EMPTY) failedAt = i;
    std::string text;
    for (std::size_t i = 0; i < recs.size(); ++i) {
      if (i == failedAt) text += Label(attrs[i]) + ": (found, but it has no host value)\n";
      else if (i > failedAt) text += Label(attrs[i]) + ": (not read: the call ended)\n";
      else text += RecordText(Label(attrs[i]), recs[i]);
    }
    Print(out, text);
    if (FAILED(hr)) Complain(err, file + ": " + failure);
  }
  return FAILED(hr) ? kExitFailed : kExitOk;
}

int RunSet(const Options& o, std::FILE* out, std::FILE* err) {
  if (o.positional.empty()) return Usage(err, "set", "which file? Give the path of a .msg file");
  if (o.positional.size() < 2) return Usage(err, "set", "nothing to write: give one or more ATTRIBUTE=VALUE");
  const std::string& file = o.positional[0];
  std::vector<std::string> attrs;
  std::vector<ValueSpec> specs;
  for (std::size_t i = 1; i < o.positional.size(); ++i) {
    const std::string& a = o.positional[i];
    std::size_t eq = a.find('=');
    if (eq == std::string::npos)
      return Usage(err, "set", "'" + a + "' is not ATTRIBUTE=VALUE (write SUBJECT=text, for example)");
    std::string attr = a.substr(0, eq), why;
    if (!CheckAttribute(attr, &why)) return Usage(err, "set", why);
    if (CanonicalName(attr) == "ATTACHMENTS")
      return Usage(err, "set", "ATTACHMENTS is read-only: it lists the attachments' file names");
    ValueSpec form;
    if (!ParseValueSpec(std::string_view(a).substr(eq + 1), &form, &why))
      return Usage(err, "set", "bad value for " + Label(attr) + ": " + why);
    attrs.push_back(attr);
    specs.push_back(std::move(form));
  }
  Records recs(attrs.size());
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    if (!recs.Address(i, attrs[i]) || FAILED(SpecToVariant(specs[i], &recs[i].value))) {
      Complain(err, DescribeHresult(E_OUTOFMEMORY));
      return kExitFailed;
    }
  }

  OpenedFile f;
  std::string step, message;
  HRESULT hr = OpenNavigatorOn(o, file, &f, &step, &message);
  if (FAILED(hr)) {
    if (o.json) Print(out, FailureJson(file, hr, step, message, &recs));
    else Complain(err, message);
    return kExitFailed;
  }
  hr = f.navigator->SetValues(0, 0, 0, static_cast<LONG>(recs.size()), recs.data(), 0);
  std::size_t refused = 0;
  for (std::size_t i = 0; i < recs.size(); ++i)
    if (recs[i].handled != 1) ++refused;
  bool saved = false;
  if (SUCCEEDED(hr)) {
    step = "SetValues";
    if (refused == 0) {
      step = "Save";
      hr = f.navigator->Save();
      saved = SUCCEEDED(hr);
    }
  } else {
    step = "SetValues";
  }
  std::string problem;
  if (FAILED(hr)) {
    problem = step + " failed: " + DescribeHresult(hr) + "; the file was not changed";
    if (step == "Save") problem = "Save failed: " + DescribeHresult(hr);
  } else if (refused) {
    problem = std::to_string(refused) + " of " + std::to_string(recs.size()) + (refused == 1 ? " value was" : " values were") +
              " refused (the message lacks the property, or the value does not fit it); nothing was saved";
  }
  if (o.json) {
    std::string s = "{\n  \"file\": " + JsonQuote(file) + ",\n  \"hresult\": " + JsonQuote(HexHresult(hr));
    if (FAILED(hr)) s += ",\n  \"error\": " + JsonQuote(HresultName(hr)) + ",\n  \"step\": " + JsonQuote(step);
    if (!problem.empty()) s += ",\n  \"message\": " + JsonQuote(problem);
    s += std::string(",\n  \"saved\": ") + (saved ? "true" : "false");
    s += ",\n  \"records\": " + RecordsJson(recs) + "\n}\n";
    Print(out, s);
  } else {
    std::string text;
    for (std::size_t i = 0; i < recs.size(); ++i)
      text += Label(attrs[i]) + ": " + (recs[i].handled == 1 ? "accepted" : "refused") + "\n";
    if (saved) text += "saved " + file + "\n";
    Print(out, text);
    if (!problem.empty()) Complain(err, file + ": " + problem);
  }
  return saved ? kExitOk : kExitFailed;
}

int RunInfo(const Options& o, std::FILE* out, std::FILE* err) {
  if (!o.positional.empty()) return Usage(err, "info", "info takes no file or other argument");
  ModuleSession session;
  std::string problem;
  HRESULT hr = session.Open(o.module, &problem);
  tv::ComPtr<IOrbelFileFormat> format;
  if (SUCCEEDED(hr)) hr = session.CreateFormat(format.put(), &problem);
  if (FAILED(hr)) {
    Complain(err, problem + ": " + DescribeHresult(hr));
    return kExitFailed;
  }
  BSTR name = nullptr, description = nullptr, extensions = nullptr;
  hr = format->GetInfo(&name, &description, &extensions);
  LONG value = 0;
  BSTR msg = SysAllocString(TVW("msg"));
  HRESULT hrValue = format->GetExtensionValue(msg, &value);
  SysFreeString(msg);
  int rc = FAILED(hr) || FAILED(hrValue) ? kExitFailed : kExitOk;
  if (o.json) {
    std::string s = "{\n  \"module\": " + JsonQuote(session.ModulePath()) + ",\n  \"hresult\": " + JsonQuote(HexHresult(hr));
    s += ",\n  \"name\": " + JsonQuote(NarrowBstr(name)) + ",\n  \"description\": " + JsonQuote(NarrowBstr(description)) +
         ",\n  \"extensions\": " + JsonQuote(NarrowBstr(extensions));
    s += ",\n  \"extension_value_hresult\": " + JsonQuote(HexHresult(hrValue)) +
         ",\n  \"extension_value\": " + std::to_string(value) + "\n}\n";
    Print(out, s);
  } else {
    if (SUCCEEDED(hr)) {
      Print(out, "name: " + NarrowBstr(name) + "\ndescription: " + NarrowBstr(description) +
                     "\nextensions: " + NarrowBstr(extensions) + "\n");
    } else {
      Complain(err, "GetInfo failed: " + DescribeHresult(hr));
    }
    if (SUCCEEDED(hrValue)) Print(out, "extension value (msg): " + std::to_string(value) + "\n");
    else Complain(err, "GetExtensionValue failed: " + DescribeHresult(hrValue));
    Print(out, "module: " + session.ModulePath() + "\n");
  }
  SysFreeString(name);
  SysFreeString(description);
  SysFreeString(extensions);
  return rc;
}

int RunRegistration(bool doRegister, const Options& o, std::FILE* out, std::FILE* err) {
  const char* command = doRegister ? "register" : "unregister";
  if (!o.positional.empty()) return Usage(err, command, std::string(command) + " takes no argument besides --module");
  ModuleSession session;
  std::string problem;
  HRESULT hr = session.Open(o.module, &problem);
  if (SUCCEEDED(hr)) hr = doRegister ? session.RegisterServer(&problem) : session.UnregisterServer(&problem);
  const char* entry = doRegister ? "DllRegisterServer" : "DllUnregisterServer";
  if (FAILED(hr)) {
    Complain(err, (problem.empty() ? std::string(entry) + " failed" : problem) + ": " + DescribeHresult(hr));
    return kExitFailed;
  }
  Print(out, std::string(entry) + " of " + session.ModulePath() + ": " + DescribeHresult(hr) + "\n");
  return kExitOk;
}

}  // namespace

void Complain(std::FILE* err, const std::string& text) { Print(err, "trelvane: " + text + "\n"); }

std::string CanonicalName(std::string_view attribute) {
  for (const char* n : kPropertyNames)
    if (EqualsNoCase(attribute, n)) return n;
  return std::string();
}

bool CheckAttribute(std::string_view a, std::string* why) {
  if (!CanonicalName(a).empty()) return true;
  std::size_t i = (!a.empty() && (a[0] == '+' || a[0] == '-')) ? 1 : 0;
  bool digits = i < a.size();
  for (std::size_t k = i; k < a.size(); ++k)
    if (a[k] < '0' || a[k] > '9') digits = false;
  if (digits) return true;
  if (a.size() > 2 && a[0] == '0' && (a[1] == 'x' || a[1] == 'X')) {
    unsigned long long v = 0;
    bool hex = true;
    for (std::size_t k = 2; k < a.size() && hex; ++k) {
      char c = a[k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) hex = false;
      else v = v * 16 + static_cast<unsigned>(d);
      if (v > 0xFFFFFFFFull) hex = false;
    }
    *why = "unknown attribute '" + std::string(a) + "': property tags are given in decimal" +
           (hex ? " (write " + std::to_string(v) + ")" : std::string());
    return false;
  }
  std::string names;
  for (int k = 0; k < 11; ++k) names += std::string(k ? ", " : "") + kPropertyNames[k];
  *why = "unknown attribute '" + std::string(a) + "': use one of " + names +
         ", or a decimal property tag (see 'trelvane props FILE')";
  return false;
}

std::string ExplainOpenFailure(long hr, const std::string& file) {
  std::error_code ec;
#ifdef _WIN32
  WString w = Widen(file);
  std::filesystem::path p(std::wstring(w.begin(), w.end()));
#else
  std::filesystem::path p(file);
#endif
  auto st = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::exists(st)) return "the file does not exist";
  if (std::filesystem::is_directory(st)) return "it is a folder, not a file";
  if (hr == kMsgAccess) {
    using std::filesystem::perms;
    if ((st.permissions() & (perms::owner_write | perms::group_write | perms::others_write)) == perms::none)
      return "the file is read-only";
    return "the file is in use by another program";
  }
  if (hr == kMsgOpen) {
    std::ifstream in(p, std::ios::binary);
    unsigned char sig[8] = {};
    in.read(reinterpret_cast<char*>(sig), 8);
    static const unsigned char kCompound[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (in.gcount() < 8 || std::memcmp(sig, kCompound, 8) != 0) return "it is not a compound file, so not a .msg message";
    return "it is a compound file but not a readable message, or it is damaged";
  }
  return std::string();
}

int Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    Print(err, kUsage);
    return kExitUsage;
  }
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    Print(out, kUsage);
    return kExitOk;
  }
  if (command == "--version") {
    Print(out, std::string(kVersion) + "\n");
    return kExitOk;
  }
  struct Command {
    OptionSet options;
    std::string help;
  };
  const std::map<std::string, Command> commands = {
      {"get", {{true, true, true, true}, GetHelp()}},
      {"set", {{true, false, true, true}, kSetHelp}},
      {"info", {{true, false, true, true}, kInfoHelp}},
      {"props", {{true, false, false, false}, kPropsHelp}},
      {"register", {{false, false, true, false}, kRegisterHelp}},
      {"unregister", {{false, false, true, false}, kRegisterHelp}},
      {"log", {{true, false, false, false}, kLogHelp}},
  };
  auto it = commands.find(command);
  if (it == commands.end()) return Usage(err, "", "unknown command '" + command + "'");
  Options o;
  std::string error;
  if (!ParseOptions(args, 1, it->second.options, &o, &error)) return Usage(err, command, error);
  if (o.help) {
    Print(out, it->second.help);
    return kExitOk;
  }
  if (command == "get") return RunGet(o, out, err);
  if (command == "set") return RunSet(o, out, err);
  if (command == "info") return RunInfo(o, out, err);
  if (command == "props") return RunProps(o, out, err);
  if (command == "register") return RunRegistration(true, o, out, err);
  if (command == "unregister") return RunRegistration(false, o, out, err);
  return RunLog(o, out, err);
}

}  // namespace host
