// The conversion of messages to Internet messages (RFC 5322 with MIME) and mbox, built with GMime:
// header encoding, RFC 2231 file names, base64 and quoted-printable are GMime's. This is the
// command of trelvane-convert (main.cpp beside this file); the tool runs that program for
// `trelvane convert`.
#include "convert.h"

#include <gmime/gmime.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "batch.h"
#include "host/addresses.h"
#include "host/cli.h"
#include "host/commands.h"
#include "host/hresults.h"
#include "host/json.h"
#include "host/values.h"
#include "message_bodies.h"
#include "message_reader.h"
#include "tv/owners.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// The limit on Build's recursion, which keeps deep nesting from exhausting the stack. The outer
// message has depth 0, so embedded messages at depths 1 to 32 are converted; one at depth 33 makes
// the whole conversion fail instead of being left out.
constexpr int kMaxDepth = 32;

// Property ids without a type, for Text and WholeTextProp; kAttachHidden alone carries its type,
// because Build compares it with the tag that comes back.
const ULONG kTransportHeaders = 0x007D;
const ULONG kSubject = 0x0037;
const ULONG kMessageId = 0x1035;
const ULONG kInReplyTo = 0x1042;
const ULONG kReferences = 0x1039;
const ULONG kAttachContentId = 0x3712;
const ULONG kAttachMimeTag = 0x370E;
const ULONG kAttachHidden = PROP_TAG(PT_BOOLEAN, 0x7FFE);
const ULONG kDisplayName = 0x3001;

// A GPtr owns one reference, not the object. GMime containers take a reference of their own when
// something is added, so the GPtr may drop its one afterwards.
struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

// What one conversion made.
struct Report {
  int attachments = 0;  // attachments with data, inline ones included
  int inlined = 0;      // of those, in multipart/related
  int embedded = 0;     // embedded messages, at every depth
  std::vector<std::string> notes;  // what was left out, and why
};

// False also when the property came back with another type; *out is then untouched, so a default
// set by the caller stands.
bool LongProp(IMAPIProp* p, ULONG tag, LONG* out) {
  tv::UniqueMapiBuffer<SPropValue> v;
  bool ok = SUCCEEDED(HrGetOneProp(p, tag, v.put())) && v && v->ulPropTag == tag;
  if (ok) *out = v->Value.l;
  return ok;
}

bool TimeProp(IMAPIProp* p, ULONG id, gint64* unixSeconds) {
  tv::UniqueMapiBuffer<SPropValue> v;
  const ULONG tag = PROP_TAG(PT_SYSTIME, id);
  if (FAILED(HrGetOneProp(p, tag, v.put())) || !v || v->ulPropTag != tag) return false;
  // A FILETIME counts 100-nanosecond steps from 1601; subtracting the steps up to 1970 and
  // dividing by ten million gives Unix seconds, so 116444736010000000 becomes 1. Earlier times are
  // refused because the unsigned subtraction would wrap.
  const unsigned long long ft =
      static_cast<unsigned long long>(v->Value.ft.dwHighDateTime) << 32 | v->Value.ft.dwLowDateTime;
  if (ft < 116444736000000000ull) return false;
  *unixSeconds = static_cast<gint64>((ft - 116444736000000000ull) / 10000000ull);
  return *unixSeconds < 253402300799;  // up to the end of 9999
}

std::string Text(IMAPIProp* p, ULONG id) {
  std::string s;
  WholeTextProp(p, id, &s);
  return s;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  std::size_t i = s.find_first_not_of(" \t\r\n");
  return i == std::string::npos ? std::string() : s.substr(i);
}

// CRLF and a lone CR each become one LF, so "a\r\nb\rc" gives three lines.
std::string LfOnly(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A header text (one header per line, no NUL, a line without a colon only as a continuation
// line): the stored headers cleaned the way a parser of them needs.
std::string HeaderBlock(const std::string& stored) {
  std::string s = LfOnly(stored);
  std::string out;
  std::size_t at = 0;
  bool any = false;
  while (at < s.size()) {
    std::size_t end = s.find('\n', at);
    if (end == std::string::npos) end = s.size();
    std::string line = s.substr(at, end - at);
    at = end + 1;
    for (char& c : line)
      if (c == '\0') c = ' ';
    // Blank lines before the first kept header are skipped; the first one after it ends the block,
    // so body text stored behind the headers is not taken for more of them.
    if (line.empty()) {
      if (any) break;  // the end of the header block
      continue;
    }
    const bool continuation = line[0] == ' ' || line[0] == '\t';
    // A continuation line needs a kept header before it; another line needs a colon that is not
    // its first character. "Subject: x" stays, ": x" and "no colon here" go.
    if (continuation ? !any : line.find(':') == std::string::npos || line.find(':') == 0) continue;
    out += line + "\n";
    any = true;
  }
  return out;
}

bool IsMimeHeader(const char* name) {
  return g_ascii_strncasecmp(name, "Content-", 8) == 0 || g_ascii_strcasecmp(name, "MIME-Version") == 0;
}

bool IsAddressField(const char* name) {
  for (const char* f : {"From", "Sender", "Reply-To", "To", "Cc", "Bcc"})
    if (g_ascii_strcasecmp(name, f) == 0) return true;
  return false;
}

// Does the address field's value hold only well-formed mailboxes (a local@domain address each)?
bool SoundAddresses(const char* value) {
  GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, value ? value : ""));
  if (!list || internet_address_list_length(list.get()) == 0) return false;
  for (int i = 0, n = internet_address_list_length(list.get()); i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list.get(), i);
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;  // a group (its members are checked by GMime)
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
    if (!addr || !std::strchr(addr, '@')) return false;
  }
  return true;
}

// Copies the stored transport headers, less their MIME headers, into `msg`; false when they hold
// no header. An address field that holds a name without an address (which no reader takes for a
// mailbox) is not copied: its name goes into `broken`, to be made from the properties.
bool CopyHeaders(const std::string& stored, GMimeMessage* msg, std::set<std::string>* broken) {
  std::string block = HeaderBlock(stored);
  if (block.empty()) return false;
  block += "\n";
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(block.data(), block.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!parsed) return false;
  GMimeHeaderList* from = g_mime_object_get_header_list(GMIME_OBJECT(parsed.get()));
  GMimeHeaderList* to = g_mime_object_get_header_list(GMIME_OBJECT(msg));
  int copied = 0;
  for (int i = 0, n = g_mime_header_list_get_count(from); i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(from, i);
    const char* name = g_mime_header_get_name(h);
    // Stored MIME headers describe the body as it once was; Build makes new parts with their own
    // types and boundaries, which the old headers would contradict.
    if (!name || IsMimeHeader(name)) continue;
    const char* value = g_mime_header_get_value(h);
    if (IsAddressField(name) && !SoundAddresses(value)) {
      broken->insert(name);
      continue;
    }
    g_mime_header_list_append(to, name, value ? value : "", nullptr);
    const char* raw = g_mime_header_get_raw_value(h);
    // The raw value goes onto the header just appended, the last in the list, so that the stored
    // folding and encoding are kept instead of being made anew.
    if (raw) g_mime_header_set_raw_value(g_mime_header_list_get_header_at(to, g_mime_header_list_get_count(to) - 1), raw);
    ++copied;
  }
  // When only MIME and broken fields were stored, false makes Build take all fields from the
  // properties, and the names in `broken` are then not needed.
  return copied > 0;
}

// Adds the party's mailbox. A party without an SMTP address cannot be a mailbox of an address
// field (RFC 5322 has no form for a name alone), so it is left out and the note says so.
void AddAddress(GMimeMessage* msg, GMimeAddressType type, const Address& a, std::vector<std::string>* notes,
                const char* field) {
  if (!a.present || (a.name.empty() && a.smtp.empty())) return;
  if (a.smtp.empty()) {
    notes->push_back(std::string(field) + ": \"" + a.name + "\" has no SMTP address" +
                     (a.email.empty() ? std::string() : " (" + a.addrType + " " + a.email + ")") + " and is left out");
    return;
  }
  GPtr<InternetAddress> addr(internet_address_mailbox_new(a.name.c_str(), a.smtp.c_str()));
  internet_address_list_add(g_mime_message_get_addresses(msg, type), addr.get());
}

// Takes off the angle brackets, "<a@b>" to "a@b": GMime adds its own around message and content
// ids, and Build searches the HTML for the bare id after "cid:".
std::string Bare(std::string id) {
  id = Trimmed(id);
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  return id;
}

// The header fields made from the properties: all of them, or with `only`, just the address
// fields it names (in any case).
void HeadersFromProperties(IMessage* m, GMimeMessage* msg, std::vector<std::string>* notes,
                           const std::set<std::string>* only = nullptr) {
  auto wanted = [&](const char* field) {
    if (!only) return true;
    for (const std::string& f : *only)
      if (g_ascii_strcasecmp(f.c_str(), field) == 0) return true;
    return false;
  };
  MessageAddresses a;
  ReadAddresses(m, &a);  // what could be read is used, a failed table included
  // Without a represented sender the author is the sender itself, and the pointer comparison below
  // then suppresses a Sender field. Otherwise Sender is written just when its SMTP address differs
  // from the author's, case ignored.
  const Address& author = a.sentRepresenting.present ? a.sentRepresenting : a.sender;
  if (wanted("From")) AddAddress(msg, GMIME_ADDRESS_TYPE_FROM, author, notes, "From");
  if (wanted("Sender") && &author != &a.sender && a.sender.present && !a.sender.smtp.empty() &&
      g_ascii_strcasecmp(a.sender.smtp.c_str(), author.smtp.c_str()) != 0)
    AddAddress(msg, GMIME_ADDRESS_TYPE_SENDER, a.sender, notes, "Sender");
  for (const Recipient& r : a.recipients) {
    GMimeAddressType t = r.kind == RecipientKind::kCc    ? GMIME_ADDRESS_TYPE_CC
                         : r.kind == RecipientKind::kBcc ? GMIME_ADDRESS_TYPE_BCC
                                                         : GMIME_ADDRESS_TYPE_TO;
    const char* field = r.kind == RecipientKind::kCc ? "Cc" : r.kind == RecipientKind::kBcc ? "Bcc" : "To";
    if (wanted(field)) AddAddress(msg, t, r, notes, field);
  }
  // With `only`, the other headers were copied from the stored ones and must not be set again.
  if (only) return;
  const std::string subject = Text(m, kSubject);
  g_mime_message_set_subject(msg, subject.c_str(), "utf-8");
  gint64 when = 0;
  // The first of the three that holds a usable time wins, and the later ones are then not read;
  // with none, no date is set here.
  if (TimeProp(m, 0x0039, &when) || TimeProp(m, 0x0E06, &when) || TimeProp(m, 0x3007, &when)) {
    GDateTime* d = g_date_time_new_from_unix_utc(when);
    if (d) {
      g_mime_message_set_date(msg, d);
      g_date_time_unref(d);
    }
  }
  const std::string id = Bare(Text(m, kMessageId));
  if (!id.empty()) g_mime_message_set_message_id(msg, id.c_str());
  const std::string inReplyTo = Trimmed(Text(m, kInReplyTo)), references = Trimmed(Text(m, kReferences));
  if (!inReplyTo.empty()) g_mime_object_set_header(GMIME_OBJECT(msg), "In-Reply-To", inReplyTo.c_str(), nullptr);
  if (!references.empty()) g_mime_object_set_header(GMIME_OBJECT(msg), "References", references.c_str(), nullptr);
}

GMimeObject* TextPart(const char* subtype, const std::string& utf8) {
  GMimeTextPart* p = g_mime_text_part_new_with_subtype(subtype);
  const std::string text = LfOnly(utf8);
  g_mime_text_part_set_text(p, text.c_str());
  g_mime_part_set_content_encoding(GMIME_PART(p),
                                   g_mime_part_get_best_content_encoding(GMIME_PART(p), GMIME_ENCODING_CONSTRAINT_7BIT));
  return GMIME_OBJECT(p);
}

// A MIME type as "type/subtype", else application/octet-stream.
void SplitType(const std::string& mime, std::string* type, std::string* subtype) {
  std::string t = Trimmed(mime);
  std::size_t slash = t.find('/');
  bool ok = slash != std::string::npos && slash > 0 && slash + 1 < t.size();
  for (char c : t)
    if (!(g_ascii_isalnum(c) || std::strchr("/!#$&^_.+-", c))) ok = false;
  // A container type (multipart/signed, message/rfc822) on an attachment's data describes the
  // bytes inside it, which go out as they are: as a leaf they are opaque bytes.
  if (ok && (g_ascii_strncasecmp(t.c_str(), "multipart/", 10) == 0 || g_ascii_strncasecmp(t.c_str(), "message/", 8) == 0))
    ok = false;
  if (!ok || t.find('/', slash + 1) != std::string::npos) {
    *type = "application";
    *subtype = "octet-stream";
    return;
  }
  *type = t.substr(0, slash);
  *subtype = t.substr(slash + 1);
}

// Builds one GMime tree per message and calls itself for embedded ones. Notes from each depth
// gather in the one report, which must outlive the converter. A failure sets error_ at the level
// where it occurs, and the levels above just pass the null on, which ends the whole conversion.
class Converter {
 public:
  explicit Converter(Report* report) : report_(report) {}

  // The message as a GMime message; null with `error_` set when it cannot be converted.
  GMimeMessage* Build(IMessage* m, int depth, const std::string& where) {
    GPtr<GMimeMessage> msg(g_mime_message_new(FALSE));
    std::string stored;
    std::set<std::string> broken;
    // Three outcomes: no usable stored headers, so all fields come from the properties; some
    // address fields broken, so just those do; or the copied headers stand alone.
    if (!(WholeTextProp(m, kTransportHeaders, &stored) && CopyHeaders(stored, msg.get(), &broken)))
      HeadersFromProperties(m, msg.get(), &report_->notes);
    else if (!broken.empty())
      HeadersFromProperties(m, msg.get(), &report_->notes, &broken);

    // Both bodies are read before the attachments, because the choice between inline and attached
    // looks into the HTML.
    Body text = ReadBody(m, BodyKind::kText), html = ReadBody(m, BodyKind::kHtml);
    for (const Body* b : {&text, &html})
      if (!b->damage.empty())
        report_->notes.push_back(where + "the RTF body is damaged at offset " + std::to_string(b->offset) + ": " +
                                 b->damage);

    std::vector<GPtr<GMimeObject>> related, others;
    HRESULT hr = S_OK;
    const std::vector<ULONG> numbers = AttachmentNumbers(m, &hr);
    if (FAILED(hr)) report_->notes.push_back(where + "the attachment table cannot be read: " + DescribeHresult(hr));
    for (ULONG n : numbers) {
      const std::string here = where + "attachment " + std::to_string(n) + ": ";
      tv::ComPtr<IAttach> a;
      hr = m->OpenAttach(n, nullptr, 0, a.put());
      if (FAILED(hr) || !a) {
        report_->notes.push_back(here + "cannot be opened: " + DescribeHresult(FAILED(hr) ? hr : E_UNEXPECTED));
        continue;
      }
      // -1 stays when the method is missing, and the attachment is then treated as plain data.
      LONG method = -1;
      LongProp(a.get(), PR_ATTACH_METHOD, &method);
      if (method == 5) {
        tv::ComPtr<IMessage> inner;
        hr = a->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, inner.put_unknown());
        if (FAILED(hr) || !inner) {
          report_->notes.push_back(here + "the embedded message cannot be opened: " +
                                   DescribeHresult(FAILED(hr) ? hr : E_UNEXPECTED));
          continue;
        }
        if (depth + 1 > kMaxDepth) {
          error_ = here + "embedded messages are nested more than " + std::to_string(kMaxDepth) + " deep";
          return nullptr;
        }
        GPtr<GMimeMessage> sub(Build(inner.get(), depth + 1, here));
        if (!sub) return nullptr;
        ++report_->embedded;
        GMimeMessagePart* part = g_mime_message_part_new_with_message("rfc822", sub.get());
        others.emplace_back(GMIME_OBJECT(part));
        continue;
      }
      std::string data;
      // An attachment without readable data is skipped before it is counted, so the report's count
      // matches the parts written.
      hr = ReadValue(a.get(), PR_ATTACH_DATA_BIN, &data);
      if (FAILED(hr)) {
        report_->notes.push_back(here + (hr == MAPI_E_NOT_FOUND ? std::string("holds no data (a link or an OLE object)")
                                                                : "its data cannot be read: " + DescribeHresult(hr)));
        continue;
      }
      std::string name = Text(a.get(), 0x3707);
      if (name.empty()) name = Text(a.get(), 0x3704);
      if (name.empty()) name = Text(a.get(), kDisplayName);
      const std::string cid = Bare(Text(a.get(), kAttachContentId));
      LONG hidden = 0;
      tv::UniqueMapiBuffer<SPropValue> hv;
      if (SUCCEEDED(HrGetOneProp(a.get(), kAttachHidden, hv.put())) && hv && hv->ulPropTag == kAttachHidden)
        hidden = hv->Value.b;
      // Inline needs an HTML body and a content id, plus either the hidden flag or a mention: id
      // img1@x counts when the HTML holds cid:img1@x. The demand for HTML matters further down,
      // where `related` is used just when there is an HTML part; without it such attachments would
      // vanish from the result.
      const bool isInline = html.found && !cid.empty() && (hidden || html.content.find("cid:" + cid) != std::string::npos);
      std::string type, subtype;
      SplitType(Text(a.get(), kAttachMimeTag), &type, &subtype);
      GMimePart* part = g_mime_part_new_with_type(type.c_str(), subtype.c_str());
      // GMime copies the bytes into the stream, so `data` may go out of scope before the message
      // is written.
      GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(data.data(), data.size()));
      GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
      g_mime_part_set_content(part, wrapper.get());
      g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
      g_mime_object_set_disposition(GMIME_OBJECT(part), isInline ? "inline" : "attachment");
      if (!name.empty()) g_mime_part_set_filename(part, name.c_str());
      if (!cid.empty()) g_mime_part_set_content_id(part, cid.c_str());
      ++report_->attachments;
      if (isInline) {
        ++report_->inlined;
        related.emplace_back(GMIME_OBJECT(part));
      } else {
        others.emplace_back(GMIME_OBJECT(part));
      }
    }

    GPtr<GMimeObject> textPart(text.found ? TextPart("plain", text.content) : nullptr);
    GPtr<GMimeObject> htmlPart(html.found ? TextPart("html", html.content) : nullptr);
    // A message with neither body gets an empty text, so the steps below have a part to work with.
    if (!textPart && !htmlPart) textPart.reset(TextPart("plain", ""));
    if (htmlPart && !related.empty()) {
      // The HTML goes first because readers take the first part of multipart/related as its root,
      // and RFC 2387 requires the type parameter to name the root's type. The multipart holds its
      // own reference to the HTML, so the reset below can swap the pointer.
      GMimeMultipart* r = g_mime_multipart_new_with_subtype("related");
      g_mime_object_set_content_type_parameter(GMIME_OBJECT(r), "type", "text/html");
      g_mime_multipart_add(r, htmlPart.get());
      for (auto& p : related) g_mime_multipart_add(r, p.get());
      htmlPart.reset(GMIME_OBJECT(r));
    }
    GPtr<GMimeObject> body;
    if (textPart && htmlPart) {
      GMimeMultipart* alt = g_mime_multipart_new_with_subtype("alternative");
      // Alternatives go from plainest to richest, as readers show the last one they can handle.
      g_mime_multipart_add(alt, textPart.get());
      g_mime_multipart_add(alt, htmlPart.get());
      body.reset(GMIME_OBJECT(alt));
    } else {
      body = textPart ? std::move(textPart) : std::move(htmlPart);
    }
    // Attachments wrap whatever body was built. With text, HTML, one inline picture and one PDF
    // the result is mixed(alternative(plain, related(html, picture)), PDF).
    if (!others.empty()) {
      GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
      g_mime_multipart_add(mixed, body.get());
      for (auto& p : others) g_mime_multipart_add(mixed, p.get());
      body.reset(GMIME_OBJECT(mixed));
    }
    g_mime_message_set_mime_part(msg.get(), body.get());
    if (!g_mime_object_get_header(GMIME_OBJECT(msg.get()), "MIME-Version"))
      g_mime_object_set_header(GMIME_OBJECT(msg.get()), "MIME-Version", "1.0", nullptr);
    // The reference passes to the caller, which must put it into a GPtr.
    return msg.release();
  }

  const std::string& Error() const { return error_; }

 private:
  Report* report_;
  std::string error_;
};

// The outcome for one file. With ok false, hr and message tell why, and step can be empty. Callers
// also clear ok when the converted text cannot be written, so it is final only after the write.
struct Converted {
  bool ok = false;
  std::string text;         // the Internet message
  std::string fromLine;     // mbox: "From ADDR DATE"
  HRESULT hr = S_OK;
  std::string step, message;
  Report report;
};

Converted ConvertFile(const std::string& file) {
  Converted c;
  MessageReader reader;
  c.hr = reader.Open(file, &c.step, &c.message);
  if (FAILED(c.hr)) return c;
  if (!reader.HasPropertyStream()) {
    c.hr = kMsgOpen;
    c.message = ShownPath(file) + " is a compound file, but it holds no message";
    return c;
  }
  Converter conv(&c.report);
  GPtr<GMimeMessage> msg(conv.Build(reader.Message(), 0, ""));
  if (!msg) {
    c.hr = E_FAIL;
    c.step = "convert";
    c.message = "cannot convert " + ShownPath(file) + ": " + conv.Error();
    return c;
  }
  GMimeFormatOptions* fo = g_mime_format_options_get_default();
  char* s = g_mime_object_to_string(GMIME_OBJECT(msg.get()), fo);
  c.text = s ? s : "";
  g_free(s);
  // The mbox separator line: the sender's address and the date, as mbox readers expect.
  std::string sender = "MAILER-DAEMON";
  // The list, its addresses and the date read below belong to the message and are not released
  // here; just the UTC copy and the formatted text are ours.
  InternetAddressList* from = g_mime_message_get_from(msg.get());
  if (from && internet_address_list_length(from) > 0) {
    InternetAddress* a = internet_address_list_get_address(from, 0);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      // Blanks separate the fields of the line, so an address that contains one is not used and
      // the placeholder stays.
      if (addr && *addr && !std::strpbrk(addr, " \t\r\n")) sender = addr;
    }
  }
  std::string date = "Thu Jan  1 00:00:00 1970";
  if (GDateTime* d = g_mime_message_get_date(msg.get())) {
    GDateTime* utc = g_date_time_to_utc(d);
    if (utc) {
      // Gives for example "Tue Mar  5 06:04:30 2024", where %e pads the day with a blank to keep
      // the width fixed.
      char* f = g_date_time_format(utc, "%a %b %e %H:%M:%S %Y");
      if (f) date = f;
      g_free(f);
      g_date_time_unref(utc);
    }
  }
  c.fromLine = "From " + sender + " " + date;
  c.ok = true;
  return c;
}

// The message in mbox form (mboxrd: a line that starts with '>'s and "From " gets one more '>').
std::string MboxEntry(const Converted& c) {
  std::string out = c.fromLine + "\n";
  std::size_t at = 0;
  while (at < c.text.size()) {
    std::size_t end = c.text.find('\n', at);
    if (end == std::string::npos) end = c.text.size();
    // k stops at the first character that is not '>', so "From x" becomes ">From x" and ">From x"
    // becomes ">>From x"; a reader undoes this by removing one '>'. The pattern holds no line
    // break, so the comparison cannot match across lines.
    std::size_t k = at;
    while (k < end && c.text[k] == '>') ++k;
    if (c.text.compare(k, 5, "From ") == 0) out += '>';
    out.append(c.text, at, end - at);
    out += '\n';
    at = end + 1;
  }
  out += '\n';
  return out;
}

// Leaves the object open in both cases, so that the caller can add "output"; the caller must then
// call EndObject.
void ReportJson(JsonWriter& j, const std::string& file, const Converted& c) {
  j.BeginObject().Key("file").Path(file).Member("hresult", HexHresult(c.hr));
  if (!c.ok) {
    if (!c.step.empty()) j.Member("step", c.step);
    j.Member("message", c.message);
    return;
  }
  j.MemberInt("size", static_cast<long long>(c.text.size()));
  j.MemberInt("attachments", c.report.attachments).MemberInt("inline", c.report.inlined);
  j.MemberInt("embedded", c.report.embedded);
  j.Key("notes").BeginArray(true);
  for (const std::string& n : c.report.notes) j.String(n);
  j.EndArray();
}

std::string NotesText(const std::string& file, const Report& r) {
  std::string s;
  for (const std::string& n : r.notes) s += "trelvane: " + ShownPath(file) + ": " + n + "\n";
  return s;
}

// Without `replace` an existing file makes the open fail with EEXIST, which the -d loop takes as
// the sign to try the next name.
bool WriteWhole(const fs::path& path, const std::string& bytes, bool replace, int* error) {
#ifdef _WIN32
  std::FILE* f = _wfopen(path.c_str(), replace ? L"wb" : L"wbx");
#else
  // O_EXCL makes the check and the creation one step, so two writers cannot both take the same new
  // name; O_NOFOLLOW refuses a symbolic link as the last part of the path.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (replace ? O_TRUNC : O_EXCL), 0644);
  std::FILE* f = fd < 0 ? nullptr : fdopen(fd, "wb");
#endif
  if (!f) {
    *error = errno;
    return false;
  }
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  *error = ok ? 0 : errno;
  // fclose writes out what is still buffered, so a full disk may show up only here. The error of
  // an earlier failed write is kept.
  if (std::fclose(f) != 0 && ok) {
    *error = errno;
    ok = false;
  }
  return ok;
}

}  // namespace

// Checks the options, then takes one of three routes: a single message to standard output or -o,
// messages into one mbox, or one .eml each into -d. Conflicting options are refused before a
// message is converted or a file written.
int RunConvertWithGmime(const Options& o, std::FILE* out, std::FILE* err) {
  if (o.positional.empty()) return Usage(err, "convert", "which file? Give the path of a .msg file");
  if (!o.outFile.empty() && !o.dir.empty()) return Usage(err, "convert", "choose -o FILE or -d DIR, not both");
  if (o.mbox && !o.dir.empty()) return Usage(err, "convert", "--mbox writes one file: give -o FILE, not -d DIR");
  // Without a file to write to, the message itself goes to standard output and would mix with the
  // JSON.
  if (o.json && o.dir.empty() && (o.mbox || o.outFile.empty()))
    return Usage(err, "convert", "--json reports the files that -d DIR or -o FILE writes; give one of them (not --mbox)");
  const bool batch = IsBatch(o.positional);
  if (batch && !o.mbox && o.dir.empty())
    return Usage(err, "convert", "several messages need -d DIR (one .eml each) or --mbox (one mbox)");
  g_mime_init();

  if (!batch && !o.mbox && o.dir.empty()) {
    const std::string& file = o.positional[0];
    MAPIInitialize(nullptr);
    Converted c = ConvertFile(file);
    MAPIUninitialize();
    int rc = c.ok ? kExitOk : kExitFailed;
    std::string text;
    if (!c.ok) {
      Complain(err, c.message);
    } else if (o.outFile.empty()) {
      Print(out, c.text);
    } else {
      int e = 0;
      // -o replaces an existing file even without -f, unlike the -d route.
      if (!WriteWhole(FsPath(o.outFile), c.text, true, &e)) {
        c.ok = false;
        c.hr = STG_E_WRITEFAULT;
        c.message = "cannot write " + ShownPath(o.outFile) + ": " + std::strerror(e);
        Complain(err, c.message);
        rc = kExitFailed;
      }
    }
    // Notes go to standard error, so that standard output carries just the message or the JSON.
    if (c.ok) Print(err, NotesText(file, c.report));
    if (o.json) {
      JsonWriter j;
      ReportJson(j, file, c);
      if (c.ok) j.Key("output").Path(o.outFile);
      Print(out, j.EndObject().Text() + "\n");
    }
    return rc;
  }

  if (o.mbox) {
    std::FILE* target = out;
    if (!o.outFile.empty()) {
#ifdef _WIN32
      target = _wfopen(FsPath(o.outFile).c_str(), L"wb");
#else
      target = std::fopen(o.outFile.c_str(), "wb");
#endif
      if (!target) {
        Complain(err, "convert: cannot write " + ShownPath(o.outFile) + ": " + std::strerror(errno));
        return kExitFailed;
      }
    }
    // The batch gets `target` in place of standard output, so each outcome's `out` is an mbox
    // entry; a message that fails adds none.
    int rc = RunMessageBatch(o, o.positional, [&](const std::string& file) {
      FileOutcome r;
      Converted c = ConvertFile(file);
      if (!c.ok) {
        r.failed = true;
        r.err = "trelvane: " + c.message + "\n";
        return r;
      }
      r.out = MboxEntry(c);
      r.err = NotesText(file, c.report);
      return r;
    }, target, err);
    // Closing can report a late write error, so it decides the exit status too. Standard output is
    // not ours to close.
    if (target != out && std::fclose(target) != 0) {
      Complain(err, "convert: cannot write " + ShownPath(o.outFile) + ": " + std::strerror(errno));
      rc = kExitFailed;
    }
    return rc;
  }

  // -d DIR: NAME.eml for each message, NAME (2).eml when the name is taken (by a file there, or
  // by another message of this run), unless -f.
  const fs::path dir = FsPath(o.dir);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) {
      Complain(err, "convert: cannot make the folder " + ShownPath(o.dir) + ": " + ec.message());
      return kExitFailed;
    }
  }
  // Guards `taken`, the names claimed by this run, which the callback shares between messages.
  std::mutex mutex;
  std::set<std::string> taken;
  return RunMessageBatch(o, o.positional, [&](const std::string& file) {
    FileOutcome r;
    Converted c = ConvertFile(file);
    std::string saved;
    if (c.ok) {
      std::string stem = BytesOf(FsPath(file).stem());
      if (stem.empty()) stem = "message";
      const std::string base = SafeAttachmentName(stem + ".eml", 0, false);
      const std::size_t dot = base.rfind('.');
      // EEXIST as the start value lets the loop run. It goes on while names are taken, from
      // "a.eml" to "a (2).eml" and so on up to 9999, and stops at another error or when the
      // success below sets e to 0.
      int e = EEXIST;
      for (int k = 1; k < 10000 && e == EEXIST; ++k) {
        const std::string name = k == 1 ? base : base.substr(0, dot) + " (" + std::to_string(k) + ")" + base.substr(dot);
        {
          std::lock_guard<std::mutex> lock(mutex);
          // Names are compared in upper case, since on a file system that ignores case "A.eml" and
          // "a.eml" are one file. The claim is made under the lock but the file is written outside
          // it, so writes do not wait for each other.
          if (!taken.insert(ToUpperAscii(name)).second) continue;
        }
        // With -f a file already there is replaced, yet two messages of this run still get
        // different names through `taken`.
        if (WriteWhole(dir / FsPath(name), c.text, o.force, &e)) {
          saved = BytesOf(dir / FsPath(name));
          e = 0;
        }
      }
      if (saved.empty()) {
        c.ok = false;
        c.hr = STG_E_WRITEFAULT;
        c.message = "cannot write the .eml file of " + ShownPath(file) + " into " + ShownPath(o.dir) + ": " +
                    std::strerror(e ? e : EEXIST);
      }
    }
    r.failed = !c.ok;
    if (o.json) {
      JsonWriter j(true);
      ReportJson(j, file, c);
      if (c.ok) j.Key("output").Path(saved);
      r.out = j.EndObject().Text() + "\n";
    } else if (c.ok) {
      r.out = ShownPath(file) + " -> " + ShownPath(saved) + "\n";
    }
    if (!c.ok) r.err = "trelvane: " + c.message + "\n";
    else r.err = NotesText(file, c.report);
    return r;
  }, out, err);
}

}  // namespace host
