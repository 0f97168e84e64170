// `trelvane body [--text | --html | --rtf] [-o FILE] FILE...`: one body of each message, read
// through the messaging layer over the file opened for reading only (see message_bodies.h for
// where each body comes from).
#include <cerrno>
#include <cstring>

#include "batch.h"
#include "host/cli.h"
#include "host/commands.h"
#include "host/hresults.h"
#include "host/json.h"
#include "host/values.h"
#include "message_bodies.h"
#include "message_reader.h"
#include "workers.h"

namespace host {
namespace {

const char* KindName(BodyKind k) { return k == BodyKind::kText ? "text" : k == BodyKind::kHtml ? "html" : "rtf"; }

std::string Missing(BodyKind k) {
  switch (k) {
    case BodyKind::kText: return "it has no plain-text body (no PR_BODY, and no RTF body made from text)";
    case BodyKind::kHtml: return "it has no HTML body (no PR_HTML, and no RTF body made from HTML)";
    default: return "it has no RTF body (no PR_RTF_COMPRESSED)";
  }
}

// Writes `bytes` to `path` (replacing what is there); false with `why` on failure.
bool WriteFile(const std::string& path, const std::string& bytes, std::string* why) {
#ifdef _WIN32
  std::FILE* f = _wfopen(FsPath(path).c_str(), L"wb");
#else
  std::FILE* f = std::fopen(path.c_str(), "wb");
#endif
  if (!f) {
    *why = std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (!ok) *why = std::strerror(errno);
  if (std::fclose(f) != 0 && ok) {
    *why = std::strerror(errno);
    ok = false;
  }
  return ok;
}

FileOutcome BodyOf(const Options& o, BodyKind kind, const std::string& file, bool batch, bool terminal) {
  FileOutcome r;
  MessageReader reader;
  std::string step, message;
  HRESULT hr = reader.Open(file, &step, &message);
  JsonWriter j(batch);
  j.BeginObject().Key("file").Path(file);
  const std::string head = batch && !o.json ? "==> " + ShownPath(file) + " <==\n" : std::string();
  std::string failure;
  auto failWith = [&](HRESULT code, const std::string& text) {
    r.failed = true;
    failure = text;
    j.Member("hresult", HexHresult(code)).Member("kind", KindName(kind)).MemberBool("found", false);
    if (!step.empty()) j.Member("step", step);
    j.Member("message", text);
  };
  Body body;
  if (FAILED(hr)) {
    failWith(hr, message);
  } else {
    body = ReadBody(reader.Message(), kind);
    if (FAILED(body.hr)) {
      failWith(body.hr, "reading the " + std::string(KindName(kind)) + " body of " + ShownPath(file) +
                            " failed: " + DescribeHresult(body.hr));
    } else if (!body.damage.empty()) {
      failWith(MAPI_E_CORRUPT_DATA, "the RTF body (PR_RTF_COMPRESSED) of " + ShownPath(file) + " is damaged at offset " +
                                        std::to_string(body.offset) + ": " + body.damage);
      j.Key("damage").BeginObject(true).MemberInt("offset", static_cast<long long>(body.offset));
      j.Member("message", body.damage).EndObject();
    } else if (!body.found) {
      failWith(MAPI_E_NOT_FOUND, ShownPath(file) + ": " + Missing(kind));
    }
  }
  if (r.failed) {
    j.EndObject();
    r.out = o.json ? j.Text() + "\n" : head;
    if (!o.json) r.err = "trelvane: " + failure + "\n";
    return r;
  }
  j.Member("hresult", HexHresult(S_OK)).Member("kind", KindName(kind)).MemberBool("found", true);
  j.Member("source", body.source);
  if (kind == BodyKind::kHtml) j.MemberInt("code_page", body.codePage);
  j.MemberInt("size", static_cast<long long>(body.content.size()));
  if (!o.outFile.empty()) {
    std::string why;
    if (!WriteFile(o.outFile, body.content, &why)) {
      r.failed = true;
      const std::string text = "cannot write " + ShownPath(o.outFile) + ": " + why;
      j.Member("message", text);
      if (!o.json) r.err = "trelvane: " + text + "\n";
    } else {
      j.Key("saved_as").Path(o.outFile);
    }
    j.EndObject();
    if (o.json) r.out = j.Text() + "\n";
    return r;
  }
  if (o.json) {
    // RTF is bytes (7-bit in practice); JSON gets them as text, each byte that is not UTF-8 as U+FFFD.
    j.Member("body", kind == BodyKind::kRtf ? Narrow(Widen(body.content)) : body.content).EndObject();
    r.out = j.Text() + "\n";
    return r;
  }
  r.out = head + (terminal ? TerminalText(body.content, true) : body.content);
  if (batch && !r.out.empty() && r.out.back() != '\n') r.out += '\n';
  return r;
}

}  // namespace

int RunBody(const Options& o, std::FILE* out, std::FILE* err) {
  if (o.positional.empty()) return Usage(err, "body", "which file? Give the path of a .msg file");
  if (o.bodyKinds > 1) return Usage(err, "body", "choose one of --text, --html and --rtf");
  const BodyKind kind = o.bodyKind == "html" ? BodyKind::kHtml : o.bodyKind == "rtf" ? BodyKind::kRtf : BodyKind::kText;
  const bool terminal = IsTerminal(out);
  if (!IsBatch(o.positional)) {
    FileOutcome r = BodyOf(o, kind, o.positional[0], false, terminal);
    Print(out, r.out);
    Print(err, r.err);
    return r.failed ? kExitFailed : kExitOk;
  }
  if (!o.outFile.empty()) return Usage(err, "body", "-o FILE takes the body of one message; give one file");
  return RunMessageBatch(o, o.positional, [&](const std::string& file) { return BodyOf(o, kind, file, true, terminal); },
                         out, err);
}

}  // namespace host
