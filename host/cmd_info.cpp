// `trelvane info`: the module's own strings, through GetInfo and GetExtensionValue.
#include <system_error>

#include "batch.h"
#include "host/addresses.h"
#include "host/cli.h"
#include "host/commands.h"
#include "host/hresults.h"
#include "host/json.h"
#include "message_reader.h"
#include "host/values.h"
#include "tv/oleauto_owners.h"
#include "tv/owners.h"

namespace host {
namespace {

// Gives one of two reports: for file arguments, what each file holds; without them, the module's
// name, description, extensions and its value for "msg". A single file goes straight to FileInfo
// and a batch reaches it through RunMessageBatch, so both forms share one reading path. FileInfo
// builds the plain text and the JSON side by side, picks one at the end, and hands output and
// failure back in a FileOutcome instead of printing. Row counts fall back to 0 when a table cannot
// be opened or counted, so a 0 does not prove that the message has no recipients or attachments.
ULONG RowCount(IMessage* msg, bool attachments) {
  tv::ComPtr<IMAPITable> table;
  HRESULT hr = attachments ? msg->GetAttachmentTable(0, table.put()) : msg->GetRecipientTable(0, table.put());
  ULONG n = 0;
  if (SUCCEEDED(hr) && table && FAILED(table->GetRowCount(0, &n))) n = 0;
  return n;
}

// What a file is: a message (its class, subject and counts), a compound file that holds no
// message, or neither, read through the messaging layer with the file opened for reading only.
FileOutcome FileInfo(const Options& o, const std::string& file, bool batch) {
  FileOutcome r;
  MessageReader reader;
  std::string step, message;
  HRESULT hr = reader.Open(file, &step, &message);
  JsonWriter j(batch || o.jsonl);
  j.BeginObject().Key("file").Path(file).Member("hresult", HexHresult(hr));
  std::string text = batch && !o.json ? "==> " + ShownPath(file) + " <==\n" : std::string();
  // The object is closed here with the failing step and its message. In plain mode the message
  // goes to r.err and r.out keeps just the batch header; in JSON mode the document alone carries
  // it.
  if (FAILED(hr)) {
    r.failed = true;
    j.Member("step", step).Member("message", message).EndObject();
    r.out = o.json ? j.Text() + "\n" : text;
    if (!o.json) r.err = "trelvane: " + message + "\n";
    return r;
  }
  // The error_code overload reports failure without throwing. An unknown size then becomes -1 in
  // JSON and "unknown" in the text, and the report goes on.
  std::error_code ec;
  auto size = std::filesystem::file_size(FsPath(file), ec);
  IMessage* msg = reader.Message();
  const bool isMessage = reader.HasPropertyStream();
  j.Key("size").Int(ec ? -1 : static_cast<long long>(size)).MemberBool("is_message", isMessage);
  text += "size: " + (ec ? std::string("unknown") : std::to_string(size) + " bytes") + "\n";
  // Open can succeed on a compound file that is no message, so this needs its own test. The
  // finding is regular output, not error text, yet the file still counts as failed.
  if (!isMessage) {
    r.failed = true;
    const std::string note = "a compound file, but it holds no message properties (no __properties_version1.0 stream)";
    j.Member("message", note).EndObject();
    text += "kind: " + note + "\n";
  } else {
    const std::string cls = TextProp(msg, PR_MESSAGE_CLASS_W), subject = TextProp(msg, PR_SUBJECT_W);
    // The lambda limits the tag list's lifetime to the count: the owner releases it on return. A
    // failed call or an empty pointer counts as 0 properties.
    const std::size_t props = [&] {
      tv::UniqueMapiBuffer<SPropTagArray> list;
      return SUCCEEDED(msg->GetPropList(MAPI_UNICODE, list.put())) && list ? std::size_t(list->cValues) : 0;
    }();
    const ULONG recipients = RowCount(msg, false), attachments = RowCount(msg, true);
    j.Member("message_class", cls).Member("subject", subject).MemberInt("properties", static_cast<long long>(props));
    j.MemberInt("recipients", recipients).MemberInt("attachments", attachments);
    if (o.json) {
      // Who sent it and to whom, as `trelvane recipients --json` tells it.
      MessageAddresses addresses;
      const HRESULT hrAddresses = ReadAddresses(msg, &addresses);
      j.Key("addresses").BeginObject();
      // A failure is recorded inside "addresses" and leaves r.failed alone. AddressesJson still
      // runs, so its three keys are present either way.
      if (FAILED(hrAddresses)) j.Member("hresult", HexHresult(hrAddresses));
      AddressesJson(j, addresses);
      j.EndObject();
    }
    j.EndObject();
    text += "kind: message (" + (cls.empty() ? std::string("no class") : TerminalText(cls, false)) + ")\n";
    text += "subject: " + TerminalText(subject, false) + "\n";
    text += "properties: " + std::to_string(props) + "\nrecipients: " + std::to_string(recipients) +
            "\nattachments: " + std::to_string(attachments) + "\n";
  }
  r.out = o.json ? j.Text() + "\n" : text;
  return r;
}

}  // namespace

int RunInfo(const Options& o, std::FILE* out, std::FILE* err) {
  if (!o.positional.empty()) {
    // A module choice other than the default contradicts file arguments, so it is refused before
    // any file is opened.
    if (o.module.kind != ModuleChoice::kBeside)
      return Usage(err, "info", "--module and --registered concern the module, not files");
    if (!IsBatch(o.positional)) {
      FileOutcome r = FileInfo(o, o.positional[0], false);
      PrintWhole(out, r.out);
      Print(err, r.err);
      return r.failed ? kExitFailed : kExitOk;
    }
    return RunMessageBatch(o, o.positional, [&](const std::string& file) { return FileInfo(o, file, true); }, out, err);
  }
  ModuleContext module;
  std::string step, message;
  HRESULT hr = module.Open(o.module, &step, &message);
  if (FAILED(hr)) {
    Complain(err, message);
    return kExitFailed;
  }
  // The two module calls are independent: the second runs even if the first failed, and each
  // result is reported by itself.
  tv::UniqueBstr name, description, extensions;
  hr = module.format->GetInfo(name.put(), description.put(), extensions.put());
  LONG value = 0;
  tv::UniqueBstr msg(SysAllocString(TVW("msg")));
  HRESULT hrValue = module.format->GetExtensionValue(msg.get(), &value);
  // One failure is enough for a failing exit code, although whatever succeeded is still printed
  // below.
  int rc = FAILED(hr) || FAILED(hrValue) ? kExitFailed : kExitOk;
  if (o.json) {
    JsonWriter j(o.jsonl);
    j.BeginObject().Key("module").Path(module.session.ModulePath()).Member("hresult", HexHresult(hr));
    j.Member("name", NarrowBstr(name.get())).Member("description", NarrowBstr(description.get()));
    j.Member("extensions", NarrowBstr(extensions.get()));
    // The extension value has its own result key, because "hresult" above speaks for GetInfo
    // alone. Check it before using the number, which starts at 0 and is written even after a
    // failure.
    j.Member("extension_value_hresult", HexHresult(hrValue)).MemberInt("extension_value", value);
    j.EndObject();
    Print(out, j.Text() + "\n");
  } else {
    if (SUCCEEDED(hr)) {
      Print(out, "name: " + TerminalText(NarrowBstr(name.get()), false) + "\ndescription: " +
                     TerminalText(NarrowBstr(description.get()), false) + "\nextensions: " +
                     TerminalText(NarrowBstr(extensions.get()), false) + "\n");
    } else {
      Complain(err, "GetInfo failed: " + DescribeHresult(hr));
    }
    if (SUCCEEDED(hrValue)) Print(out, "extension value (msg): " + std::to_string(value) + "\n");
    else Complain(err, "GetExtensionValue failed: " + DescribeHresult(hrValue));
    Print(out, "module: " + ShownPath(module.session.ModulePath()) + "\n");
  }
  return rc;
}

}  // namespace host
