// `trelvane get FILE... [ATTRIBUTE...]`: values read through the module's GetValues.
#include <cstdlib>

#include "batch.h"
#include "host/cli.h"
#include "host/commands.h"
#include "host/hresults.h"
#include "host/json.h"
#include "host/values.h"
#include "private_copy.h"

namespace host {
namespace {

// The tag of the body, which the module reads on its own path (it never ends a call).
constexpr long long kBodyTag = 0x1000001F;

bool IsBody(const std::string& attribute) {
  if (CanonicalName(attribute) == "BODY") return true;
  char* end = nullptr;
  long long v = std::strtoll(attribute.c_str(), &end, 10);
  return end && *end == 0 && !attribute.empty() && (v == kBodyTag || v == kBodyTag - 0x100000000LL);
}

bool IsAttribute(const std::string& a) {
  std::string why;
  return CheckAttribute(a, &why);
}

// One record as "LABEL: value" lines. A text goes to `out` in one pass from its UTF-16 units,
// made safe for a terminal; one of several lines is shown on the lines after the label, each
// indented (AppendTerminalText).
void AppendRecordText(std::string& out, const std::string& label, const VariableRecord& r, bool utc, Drain* drain) {
  out += label;
  if (!r.handled) {
    out += ": (not found)\n";
    return;
  }
  if (r.value.vt != VT_BSTR) {
    out += ": ";
    out += TerminalText(VariantText(r.value, utc), false);
    out += '\n';
    return;
  }
  const WCHAR* s = r.value.bstrVal;
  const std::size_t n = s ? SysStringLen(r.value.bstrVal) : 0;
  if (n == 0) {
    out += ": (empty text)\n";
    return;
  }
  bool lines = false;
  for (std::size_t i = 0; i < n && !lines; ++i) lines = s[i] == u'\r' || s[i] == u'\n';
  out += lines ? ":\n" : ": ";
  AppendTerminalText(out, s, n, true, lines, drain);
  if (!lines) out += '\n';
}

struct GetJob {
  const Options* o;
  IOrbelFileFormat* format = nullptr;  // null: the module failed to load (loadStep, loadMessage, loadHr)
  std::string loadStep, loadMessage;
  HRESULT loadHr = S_OK;
  std::vector<std::string> attrs;
  bool batch = false;
  // One file: its output goes to this stream as it is made, a long value a chunk at a time.
  std::FILE* stream = nullptr;
};

std::string FailureDoc(const GetJob& job, const std::string& file, HRESULT hr, const std::string& step,
                       const std::string& message, Records* recs, Drain* drain = nullptr) {
  JsonWriter j(job.batch || job.o->jsonl, drain);
  j.BeginObject().Key("file").Path(file).Member("hresult", HexHresult(hr));
  j.Member("error", HresultName(hr)).Member("step", step).Member("message", message);
  if (recs) {
    j.Key("records");
    RecordsJson(j, *recs, job.o->utc);
  }
  j.EndObject();
  return j.Text() + "\n";
}

// `known`: the file's kind when the caller has just looked (a single FILE), else null.
FileOutcome GetOne(const GetJob& job, const std::string& file, const FileKind* known = nullptr) {
  const Options& o = *job.o;
  FileOutcome r;
  const std::string who = job.batch ? ShownPath(file) + ": " : std::string();
  const std::string header = job.batch && !o.json ? "==> " + ShownPath(file) + " <==\n" : std::string();
  auto fail = [&](HRESULT hr, const std::string& step, const std::string& message, Records* recs) {
    r.failed = true;
    if (o.json) r.out = FailureDoc(job, file, hr, step, message, recs);
    else r.err = "trelvane: " + who + message + "\n";
    if (!o.json) r.out = header;
    return r;
  };
  Records recs(job.attrs.size());
  for (std::size_t i = 0; i < job.attrs.size(); ++i)
    if (!recs.Address(i, job.attrs[i])) return fail(E_OUTOFMEMORY, "GetValues", DescribeHresult(E_OUTOFMEMORY), nullptr);
  if (!job.format) return fail(job.loadHr, job.loadStep, job.loadMessage, &recs);
  // A FIFO or device would block the open; a folder is no message. Neither reaches the module.
  FileKind kind = known ? *known : KindOf(file);
  if (kind != FileKind::kRegular && kind != FileKind::kMissing)
    return fail(RefusalResult(kind), "check file",
                "cannot open " + ShownPath(file) + ": " + DescribeHresult(RefusalResult(kind)) + " (" +
                    KindReason(kind, file, "a message file") + "; it was not opened)",
                &recs);

  // --read-only: the module gets a private copy (a missing file is left to the module, which
  // answers for it as always).
  PrivateCopy copy;
  if (o.readOnly && kind == FileKind::kRegular) {
    std::string why;
    if (!copy.Make(file, &why))
      return fail(kMsgAccess, "copy file",
                  "cannot read " + ShownPath(file) + " for a private copy: " + DescribeHresult(kMsgAccess) + " (" +
                      why + ")",
                  &recs);
  }
  tv::ComPtr<IOrbelFileNavigator> navigator;
  std::string message;
  HRESULT hr = copy.Path().empty() ? OpenNavigatorOn(job.format, file, &navigator, &message)
                                   : OpenNavigatorOn(job.format, file, copy.Path(), &navigator, &message);
  if (FAILED(hr)) return fail(hr, "OpenNavigator", message, &recs);
  hr = navigator->GetValues(0, o.stopAtFirst ? 1 : 0, 0, static_cast<LONG>(recs.size()), recs.data());
  navigator.reset();
  // One file's output goes out as it is made, except a JSON line, which is written whole.
  StreamDrain streamDrain(job.stream);
  Drain* const drain = job.stream && !o.jsonl ? &streamDrain : nullptr;
  std::string failure;
  if (FAILED(hr)) {
    failure = "GetValues failed: " + DescribeHresult(hr);
    if (hr == E_OUTOFMEMORY)
      failure += " (the module also answers this for a property whose type has no host value, such as a binary one)";
    r.failed = true;
  }
  // Nothing found: a compound file that is no message at all (a .doc) says so, and counts as
  // failed, as for props and info. The look happens only then, so messages cost nothing more.
  std::string noMessage;
  if (SUCCEEDED(hr)) {
    bool any = false;
    // (ATTACHMENTS is an empty text for any file without attachments, a .doc too.)
    for (std::size_t i = 0; i < recs.size() && !any; ++i)
      any = recs[i].handled != 0 && !(recs[i].value.vt == VT_BSTR && SysStringLen(recs[i].value.bstrVal) == 0);
    if (!any && LacksPropertyStream(file)) {
      noMessage = NoMessagePropertiesText(file);
      r.failed = true;
    }
  }
  // A record that the message has but that could not be read: a body the module reported
  // unhandled while the message holds one (it logged why), or ATTACHMENTS left unhandled (every
  // message has it). Such a record is never "(not found)", and it fails the file.
  std::vector<bool> unreadable(recs.size(), false);
  std::string unreadableText;
  if (SUCCEEDED(hr)) {
    int bodyKnown = -1;  // looked at only when a body record came back unhandled
    for (std::size_t i = 0; i < recs.size(); ++i) {
      if (recs[i].handled != 0) continue;
      if (CanonicalName(job.attrs[i]) == "ATTACHMENTS") {
        unreadable[i] = true;
      } else if (IsBody(job.attrs[i])) {
        if (bodyKnown < 0) bodyKnown = HasBodyProperty(file) ? 1 : 0;
        unreadable[i] = bodyKnown == 1;
      }
      if (unreadable[i]) {
        if (!unreadableText.empty()) unreadableText += ", ";
        unreadableText += Label(job.attrs[i]);
      }
    }
    if (!unreadableText.empty()) {
      unreadableText += " found, but could not be read";
      // The module logs a failed read of the body's stream; a value damaged before that (its
      // fetch fails) is logged nowhere, but 'props' shows its error.
      if (bodyKnown == 1)
        unreadableText += " ('trelvane log' shows a failed read, 'trelvane props " + ShownPath(file) +
                          "' the body's error)";
      r.failed = true;
    }
  }
  if (o.json) {
    if (FAILED(hr)) {
      r.out = FailureDoc(job, file, hr, "GetValues", failure, &recs, drain);
    } else {
      JsonWriter j(job.batch || o.jsonl, drain);
      j.BeginObject().Key("file").Path(file).Member("hresult", HexHresult(hr));
      if (!noMessage.empty()) j.Member("message", noMessage);
      else if (!unreadableText.empty()) j.Member("message", unreadableText);
      j.Key("records");
      RecordsJson(j, recs, o.utc);
      j.EndObject();
      r.out = j.Take();
      r.out += '\n';
    }
    return r;
  }
  // When the call failed, the record it failed on is the first found one left empty; the
  // records after it were not read. With --stop-at-first the call ends after the first value
  // found outside the body, and the records after that one were not read either.
  std::size_t failedAt = recs.size(), stoppedAt = recs.size();
  bool endedUnseen = false;  // the call ended at a record it had not marked (memory ran out)
  if (FAILED(hr)) {
    for (std::size_t i = 0; i < recs.size() && failedAt == recs.size(); ++i)
      if (recs[i].handled == 1 && recs[i].value.vt == VT_EMPTY) failedAt = i;
    if (failedAt == recs.size()) {
      // No found record was left empty: the call ended before it marked the record it was on,
      // which is past the last record it marked found. From there on nothing was read.
      failedAt = 0;
      for (std::size_t i = 0; i < recs.size(); ++i)
        if (recs[i].handled == 1) failedAt = i + 1;
      endedUnseen = true;
    }
  } else if (o.stopAtFirst) {
    for (std::size_t i = 0; i < recs.size() && stoppedAt == recs.size(); ++i)
      if (recs[i].handled == 1 && !IsBody(job.attrs[i])) stoppedAt = i;
  }
  std::string text = header;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const std::string label = TerminalText(Label(job.attrs[i]), false);
    if (i == failedAt && !endedUnseen) text += label + ": (found, but it has no host value)\n";
    else if (i == failedAt) text += label + ": (not read: the call ended)\n";
    else if (i > failedAt) text += label + ": (not read: the call ended)\n";
    else if (i > stoppedAt) text += label + ": (not read: --stop-at-first ended the call)\n";
    else if (unreadable[i] && IsBody(job.attrs[i])) text += label + ": (found, but it could not be read: see the log)\n";
    else if (unreadable[i]) text += label + ": (found, but it could not be read)\n";
    else AppendRecordText(text, label, recs[i], o.utc, drain);
  }
  r.out = std::move(text);
  if (FAILED(hr)) r.err = "trelvane: " + ShownPath(file) + ": " + failure + "\n";
  if (!noMessage.empty()) r.err = "trelvane: " + noMessage + "\n";
  else if (!unreadableText.empty()) r.err = "trelvane: " + ShownPath(file) + ": " + unreadableText + "\n";
  return r;
}

}  // namespace

int RunGet(const Options& o, std::FILE* out, std::FILE* err) {
  if (o.positional.empty()) return Usage(err, "get", "which file? Give the path of a .msg file");
  // The first argument is a FILE; after it, property names and decimal tags are ATTRIBUTEs and
  // anything that exists or looks like a path is a FILE.
  std::vector<std::string> files{o.positional[0]};
  GetJob job;
  job.o = &o;
  for (std::size_t i = 1; i < o.positional.size(); ++i) {
    const std::string& a = o.positional[i];
    if (IsAttribute(a)) {
      job.attrs.push_back(a);
    } else if (KindOf(a) != FileKind::kMissing || a.find('/') != std::string::npos ||
               a.find('.') != std::string::npos) {
      if (!job.attrs.empty()) return Usage(err, "get", "give the files first, then the attributes ('" + ShownPath(a) + "')");
      files.push_back(a);
    } else {
      std::string why;
      CheckAttribute(a, &why);
      return Usage(err, "get", why);
    }
  }
  if (job.attrs.empty()) job.attrs.assign(std::begin(kPropertyNames), std::end(kPropertyNames));
  // One look at a single FILE serves both questions: is it a folder (a batch), and can it be
  // opened at all (GetOne).
  const FileKind firstKind = files.size() == 1 ? KindOf(files[0]) : FileKind::kMissing;
  job.batch = files.size() > 1 || firstKind == FileKind::kDirectory;

  ModuleContext module;
  job.loadHr = module.Open(o.module, &job.loadStep, &job.loadMessage);
  if (SUCCEEDED(job.loadHr)) job.format = module.format.get();
  if (!job.batch) {
    job.stream = out;
    FileOutcome r = GetOne(job, files[0], &firstKind);
    PrintWhole(out, r.out);
    Print(err, r.err);
    return r.failed ? kExitFailed : kExitOk;
  }
  if (!job.format) {
    Complain(err, job.loadMessage);
    return kExitFailed;
  }
  return RunBatch(o, files, [&](const std::string& file) { return GetOne(job, file); }, out, err);
}

}  // namespace host
