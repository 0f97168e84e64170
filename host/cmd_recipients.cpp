// `trelvane recipients FILE...`: who sent a message, on whose behalf, and to whom, with the SMTP
// address of each (host/addresses.h says where each comes from), read through the messaging
// layer over the file opened for reading only.
#include "batch.h"
#include "host/addresses.h"
#include "host/cli.h"
#include "host/commands.h"
#include "host/hresults.h"
#include "host/json.h"
#include "message_reader.h"
#include "host/values.h"

namespace host {

// The three members "sender", "sent_representing" and "recipients" of a JSON object the caller
// has begun (`info --json` holds the same under "addresses").
void AddressesJson(JsonWriter& j, const MessageAddresses& a) {
  auto party = [&](const char* key, const Address& p) {
    j.Key(key);
    if (!p.present) {
      j.Null();
      return;
    }
    j.BeginObject(true);
    AddressMembers(j, p);
    j.EndObject();
  };
  party("sender", a.sender);
  party("sent_representing", a.sentRepresenting);
  j.Key("recipients").BeginArray();
  for (const Recipient& r : a.recipients) {
    j.BeginObject(true);
    RecipientMembers(j, r);
    j.EndObject();
  }
  j.EndArray();
}

namespace {

std::string AddressesText(const MessageAddresses& a) {
  std::string s;
  auto line = [&](const std::string& label, const std::string& text) {
    std::string l = label;
    if (l.size() < 19) l.resize(19, ' ');
    else l += ' ';
    s += l + text + "\n";
  };
  line("sender", a.sender.present ? AddressText(a.sender) : "(none)");
  line("sent representing", a.sentRepresenting.present ? AddressText(a.sentRepresenting) : "(none)");
  for (const Recipient& r : a.recipients) line(KindName(r.kind), AddressText(r));
  if (a.recipients.empty()) line("recipients", "(none)");
  return s;
}

FileOutcome RecipientsOne(const Options& o, const std::string& file, bool batch) {
  FileOutcome r;
  const std::string header = batch && !o.json ? "==> " + ShownPath(file) + " <==\n" : std::string();
  auto fail = [&](const std::string& step, HRESULT hr, const std::string& message) {
    return ReaderFailure(o, file, batch, step, hr, message);
  };
  MessageReader reader;
  std::string step, message;
  HRESULT hr = reader.Open(file, &step, &message);
  if (FAILED(hr)) return fail(step, hr, message);
  if (!reader.HasPropertyStream())
    return fail("OpenIMsgOnIStg", kMsgOpen, NoMessagePropertiesText(file));
  MessageAddresses a;
  hr = ReadAddresses(reader.Message(), &a);
  if (FAILED(hr))
    return fail("GetRecipientTable", hr,
                "the recipient table of " + ShownPath(file) + " could not be read: " + DescribeHresult(hr));
  if (o.json) {
    JsonWriter j(batch || o.jsonl);
    j.BeginObject().Key("file").Path(file).Member("hresult", HexHresult(hr));
    AddressesJson(j, a);
    j.MemberBool("transport_headers", a.hasHeaders).EndObject();
    r.out = j.Text() + "\n";
  } else {
    r.out = header + AddressesText(a);
  }
  return r;
}

}  // namespace

int RunRecipients(const Options& o, std::FILE* out, std::FILE* err) {
  if (o.positional.empty()) return Usage(err, "recipients", "which file? Give the path of a .msg file");
  if (!IsBatch(o.positional)) {
    FileOutcome r = RecipientsOne(o, o.positional[0], false);
    PrintWhole(out, r.out);
    Print(err, r.err);
    return r.failed ? kExitFailed : kExitOk;
  }
  return RunMessageBatch(o, o.positional, [&](const std::string& file) { return RecipientsOne(o, file, true); }, out,
                         err);
}

}  // namespace host
