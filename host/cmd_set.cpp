// `trelvane set FILE ATTRIBUTE=VALUE...`: values written through the module's SetValues, then
// Save. Before the module opens the file, the message is looked at read-only so that a refused
// value can be explained and a new body can be warned about.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "host/cli.h"
#include "host/commands.h"
#include "host/hresults.h"
#include "host/json.h"
#include "message_reader.h"
#include "host/values.h"

namespace host {
namespace {

// The full tag that ATTRIBUTE names for the module (the name table's tags, or the decimal tag).
ULONG TagOf(const std::string& attribute) {
  // Each tag holds the property id in its upper 16 bits and the type in its lower 16: 0x0037001F
  // is id 0x0037 with type 0x001F, PT_UNICODE. The dates end in 0x0040, PT_SYSTIME.
  static const struct {
    const char* name;
    ULONG tag;
  } rows[] = {{"SENDER_NAME", 0x0C1A001F},        {"SENT_REPRESENTING_NAME", 0x0042001F},
              {"DISPLAY_TO", 0x0E04001F},         {"DISPLAY_CC", 0x0E03001F},
              {"SUBJECT", 0x0037001F},            {"BODY", 0x1000001F},
              {"CREATION_TIME", 0x30070040},      {"LAST_MODIFICATION_TIME", 0x30080040},
              {"CLIENT_SUBMIT_TIME", 0x00390040}, {"MESSAGE_DELIVERY_TIME", 0x0E060040}};
  std::string name = CanonicalName(attribute);
  for (const auto& r : rows)
    if (name == r.name) return r.tag;
  // Not a known name, so it is read as a decimal tag: "3604511" gives 0x0037001F. Parsing in 64
  // bits keeps tags with the top bit set, such as 2147483679 for 0x8000001F.
  return static_cast<ULONG>(std::strtoll(attribute.c_str(), nullptr, 10));
}

// The phrases complete "it is ..." in RefusalReason. Null for other types makes TypeText write the
// number instead.
const char* TypeKind(ULONG type) {
  switch (type) {
    case PT_UNICODE:
    case PT_STRING8: return "a text";
    case PT_LONG: return "a 32-bit integer";
    case PT_DOUBLE: return "a floating-point number";
    case PT_BOOLEAN: return "a truth value";
    case PT_SYSTIME: return "a date and time";
    case PT_BINARY: return "binary data";
    case PT_I2: return "a 16-bit integer";
    case PT_I8: return "a 64-bit integer";
    default: return nullptr;
  }
}

const char* ValueKind(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR: return "a text";
    case VT_I4: return "an integer (i:)";
    case VT_R8: return "a number (r:)";
    case VT_BOOL: return "a truth value (b:)";
    case VT_DATE: return "a date (d:)";
    default: return "a value of another kind";
  }
}

bool Fits(VARTYPE vt, ULONG type) {
  switch (vt) {
    case VT_BSTR: return true;  // a text replaces a property of any type, as a text
    case VT_I4: return type == PT_LONG;
    case VT_R8: return type == PT_DOUBLE;
    case VT_BOOL: return type == PT_BOOLEAN;
    case VT_DATE: return type == PT_SYSTIME;
    default: return false;
  }
}

std::string TypeText(ULONG type) {
  const char* k = TypeKind(type);
  char buf[24];
  std::snprintf(buf, sizeof buf, "type 0x%04X", static_cast<unsigned>(type));
  // The result is a std::string, so the local buffer is copied before it goes away.
  return k ? k : buf;
}

// Why the module refused a value, from what the message holds.
std::string RefusalReason(const std::string& attribute, VARTYPE vt, const std::vector<ULONG>& stored, bool looked) {
  const ULONG tag = TagOf(attribute);
  if (!looked) return "the message lacks the property, or the value does not fit it";
  auto it = std::find_if(stored.begin(), stored.end(), [&](ULONG t) { return PROP_ID(t) == PROP_ID(tag); });
  if (it == stored.end())
    return "the message has no such property, and only properties it already has can be written";
  if (!Fits(vt, PROP_TYPE(tag))) {
    std::string s = std::string("it is ") + TypeText(PROP_TYPE(tag)) + " and the value given is " + ValueKind(vt);
    if (PROP_TYPE(*it) != PROP_TYPE(tag)) s += " (the message stores it as " + TypeText(PROP_TYPE(*it)) + ")";
    return s;
  }
  if (PROP_TYPE(tag) == PT_SYSTIME) return "the date is outside what the message can hold";
  // The message has the property and the value fits it: what is left is the module's own
  // failure to take the value, such as memory running out.
  return "the module could not take the value, though the message has this property and the value fits it "
         "(memory may have run out)";
}

// What `set` was asked: the file, and each attribute with the record that carries its value.
struct SetRequest {
  std::string file;
  std::vector<std::string> attrs;
  std::vector<ValueSpec> specs;
};

// The step that failed before any value reached the module, and why.
struct SetFailure {
  HRESULT hr = S_OK;
  std::string step, message;
};

// What the module did with the values, and what the message held before.
struct SetOutcome {
  HRESULT hr = S_OK;
  std::string step;
  std::size_t refused = 0;
  bool saved = false;
  std::vector<ULONG> stored;  // the tags the message held (when `looked`)
  bool looked = false;
};

// The command line as a request; a usage error's exit code when it is none (0: a request).
int ParseSet(const Options& o, SetRequest* req, std::FILE* err) {
  if (o.positional.empty()) return Usage(err, "set", "which file? Give the path of a .msg file");
  if (o.positional.size() < 2) return Usage(err, "set", "nothing to write: give one or more ATTRIBUTE=VALUE");
  req->file = o.positional[0];
  bool stdinUsed = false;
  for (std::size_t i = 1; i < o.positional.size(); ++i) {
    const std::string& a = o.positional[i];
    std::size_t eq = a.find('=');
    if (eq == std::string::npos)
      return Usage(err, "set", "'" + ShownPath(a) + "' is not ATTRIBUTE=VALUE (write SUBJECT=text, for example)");
    std::string attr = a.substr(0, eq), why;
    if (!CheckAttribute(attr, &why)) return Usage(err, "set", why);
    if (CanonicalName(attr) == "ATTACHMENTS")
      return Usage(err, "set", "ATTACHMENTS is read-only: it lists the attachments' file names");
    if (a.compare(eq + 1, std::string::npos, "@-") == 0) {
      if (stdinUsed) return Usage(err, "set", "standard input (@-) can be read for one value only");
      stdinUsed = true;
    }
    ValueSpec form;
    if (!ParseValueSpec(std::string_view(a).substr(eq + 1), &form, &why, o.utc))
      return Usage(err, "set", "bad value for " + ShownPath(Label(attr)) + ": " + why);
    req->attrs.push_back(attr);
    req->specs.push_back(std::move(form));
  }
  return 0;
}

// Looks at the message read-only, then hands the records to the module's SetValues and saves
// when every value was taken. False (and `failure` says why) when the file or the module could
// not be reached.
// The module is loaded into `module`, which keeps it for the records' values and their release.
bool ApplySet(const Options& o, const SetRequest& req, Records& recs, std::optional<ModuleContext>& module, SetOutcome* r,
              SetFailure* failure) {
  FileKind kind = KindOf(req.file);
  if (kind != FileKind::kRegular && kind != FileKind::kMissing) {
    *failure = {RefusalResult(kind), "check file",
                "cannot open " + ShownPath(req.file) + ": " + DescribeHresult(RefusalResult(kind)) + " (" +
                    KindReason(kind, req.file, "a message file") + "; it was not opened)"};
    return false;
  }
  // What the message holds, read before the module takes the file for itself.
  {
    MessageReader peek;
    std::string step, message;
    if (SUCCEEDED(peek.Open(req.file, &step, &message))) {
      r->stored = peek.Tags();
      r->looked = true;
    }
  }

  module.emplace();
  std::string step, message;
  HRESULT hr = module->Open(o.module, &step, &message);
  tv::ComPtr<IOrbelFileNavigator> navigator;
  if (SUCCEEDED(hr)) {
    step = "OpenNavigator";
    hr = OpenNavigatorOn(module->format.get(), req.file, &navigator, &message);
  }
  if (FAILED(hr)) {
    *failure = {hr, step, message};
    return false;
  }

  r->hr = navigator->SetValues(0, 0, 0, static_cast<LONG>(recs.size()), recs.data(), 0);
  for (std::size_t i = 0; i < recs.size(); ++i)
    if (recs[i].handled != 1) ++r->refused;
  r->step = "SetValues";
  if (SUCCEEDED(r->hr) && r->refused == 0) {
    r->step = "Save";
    r->hr = navigator->Save();
    r->saved = SUCCEEDED(r->hr);
  }
  return true;
}

// A failure before the values reached the module: the records as they were, or the message.
int ReportSetFailure(const Options& o, const SetRequest& req, Records& recs, const SetFailure& f, std::FILE* out,
                     std::FILE* err) {
  if (o.json) {
    JsonWriter j;
    j.BeginObject().Key("file").Path(req.file).Member("hresult", HexHresult(f.hr)).Member("error", HresultName(f.hr));
    j.Member("step", f.step).Member("message", f.message).Key("records");
    RecordsJson(j, recs, o.utc);
    j.EndObject();
    Print(out, j.Text() + "\n");
  } else {
    Complain(err, f.message);
  }
  return kExitFailed;
}

// A new plain body next to an RTF or HTML one: mail programs usually show those instead.
std::string BodyWarning(const SetRequest& req, const SetOutcome& r) {
  std::string warning;
  for (std::size_t i = 0; i < req.attrs.size() && r.saved; ++i) {
    if (PROP_ID(TagOf(req.attrs[i])) != 0x1000) continue;
    bool rtf = false, html = false;
    for (ULONG t : r.stored) {
      if (PROP_ID(t) == 0x1009) rtf = true;
      if (PROP_ID(t) == 0x1013) html = true;
    }
    if (rtf || html)
      warning = std::string("the message also has ") + (rtf && html ? "an RTF and an HTML body" : rtf ? "an RTF body" : "an HTML body") +
                ", which mail programs may show instead of the new BODY";
  }
  return warning;
}

// What became of each value, the save, and the warning about other bodies; the exit code.
int ReportSet(const Options& o, const SetRequest& req, Records& recs, const SetOutcome& r, std::FILE* out,
              std::FILE* err) {
  const HRESULT hr = r.hr;
  std::string problem;
  if (FAILED(hr)) {
    problem = r.step + " failed: " + DescribeHresult(hr) + (r.step == "Save" ? "" : "; the file was not changed");
  } else if (r.refused) {
    problem = std::to_string(r.refused) + " of " + std::to_string(recs.size()) +
              (recs.size() == 1 ? " value " : " values ") + (r.refused == 1 ? "was" : "were") + " refused; nothing was saved";
  }
  const std::string warning = BodyWarning(req, r);
  if (o.json) {
    JsonWriter j;
    j.BeginObject().Key("file").Path(req.file).Member("hresult", HexHresult(hr));
    if (FAILED(hr)) j.Member("error", HresultName(hr)).Member("step", r.step);
    if (!problem.empty()) j.Member("message", problem);
    if (!warning.empty()) j.Member("warning", warning);
    if (r.refused && SUCCEEDED(hr)) {
      // Why each refused value was refused, by its position among the records.
      j.Key("refused").BeginArray();
      for (std::size_t i = 0; i < recs.size(); ++i)
        if (recs[i].handled != 1)
          j.BeginObject(true).MemberInt("record", static_cast<long long>(i)).Member("attribute", req.attrs[i])
              .Member("reason", RefusalReason(req.attrs[i], recs[i].value.vt, r.stored, r.looked)).EndObject();
      j.EndArray();
    }
    j.MemberBool("saved", r.saved).Key("records");
    RecordsJson(j, recs, o.utc);
    j.EndObject();
    Print(out, j.Text() + "\n");
  } else {
    std::string text;
    for (std::size_t i = 0; i < recs.size(); ++i) {
      text += TerminalText(Label(req.attrs[i]), false) + ": ";
      if (recs[i].handled == 1) text += "accepted\n";
      else if (FAILED(hr)) text += "not written\n";
      else text += "refused: " + RefusalReason(req.attrs[i], recs[i].value.vt, r.stored, r.looked) + "\n";
    }
    if (r.saved) text += "saved " + ShownPath(req.file) + "\n";
    Print(out, text);
    if (!problem.empty()) Complain(err, ShownPath(req.file) + ": " + problem);
    if (!warning.empty()) Complain(err, "warning: " + warning);
  }
  return r.saved ? kExitOk : kExitFailed;
}

}  // namespace

int RunSet(const Options& o, std::FILE* out, std::FILE* err) {
  SetRequest req;
  if (const int usage = ParseSet(o, &req, err)) return usage;
  Records recs(req.attrs.size());
  for (std::size_t i = 0; i < req.attrs.size(); ++i) {
    if (!recs.Address(i, req.attrs[i]) || FAILED(SpecToVariant(req.specs[i], &recs[i].value))) {
      Complain(err, DescribeHresult(E_OUTOFMEMORY));
      return kExitFailed;
    }
  }
  std::optional<ModuleContext> module;
  SetOutcome outcome;
  SetFailure failure;
  if (!ApplySet(o, req, recs, module, &outcome, &failure)) return ReportSetFailure(o, req, recs, failure, out, err);
  return ReportSet(o, req, recs, outcome, out, err);
}

}  // namespace host
