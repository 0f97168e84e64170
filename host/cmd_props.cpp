// `trelvane props FILE...`: every property of a message, read through the messaging layer's
// message-on-storage facility over the compound file opened for reading only. This is the
// place where users find the decimal tags that `get` and `set` accept.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "batch.h"
#include "host/cli.h"
#include "host/commands.h"
#include "host/hresults.h"
#include "host/json.h"
#include "message_reader.h"
#include "host/named_props.h"
#include "host/text.h"
#include "host/values.h"
#include "tv/owners.h"

namespace host {
namespace {

// Values whose text is longer than this are cut in the plain output (JSON keeps them whole).
constexpr std::size_t kTextPreview = 160;
// Counts bytes, not digits: a plain-output preview has at most 64 hex digits.
constexpr std::size_t kBinaryPreview = 32;

// Returns null for a type not listed, which is how TypeText knows to print the number instead.
const char* TypeName(ULONG type) {
  switch (type) {
    case PT_NULL: return "PT_NULL";
    case PT_I2: return "PT_I2";
    case PT_LONG: return "PT_LONG";
    case PT_R4: return "PT_R4";
    case PT_DOUBLE: return "PT_DOUBLE";
    case PT_CURRENCY: return "PT_CURRENCY";
    case PT_APPTIME: return "PT_APPTIME";
    case PT_ERROR: return "PT_ERROR";
    case PT_BOOLEAN: return "PT_BOOLEAN";
    case PT_OBJECT: return "PT_OBJECT";
    case PT_I8: return "PT_I8";
    case PT_STRING8: return "PT_STRING8";
    case PT_UNICODE: return "PT_UNICODE";
    case PT_SYSTIME: return "PT_SYSTIME";
    case PT_CLSID: return "PT_CLSID";
    case PT_BINARY: return "PT_BINARY";
    case PT_MV_I2: return "PT_MV_I2";
    case PT_MV_LONG: return "PT_MV_LONG";
    case PT_MV_R4: return "PT_MV_R4";
    case PT_MV_DOUBLE: return "PT_MV_DOUBLE";
    case PT_MV_CURRENCY: return "PT_MV_CURRENCY";
    case PT_MV_APPTIME: return "PT_MV_APPTIME";
    case PT_MV_SYSTIME: return "PT_MV_SYSTIME";
    case PT_MV_STRING8: return "PT_MV_STRING8";
    case PT_MV_BINARY: return "PT_MV_BINARY";
    case PT_MV_UNICODE: return "PT_MV_UNICODE";
    case PT_MV_CLSID: return "PT_MV_CLSID";
    case PT_MV_I8: return "PT_MV_I8";
    default: return nullptr;
  }
}

std::string TypeText(ULONG type) {
  if (const char* n = TypeName(type)) return n;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(type));
  return buf;
}

// The names `get` and `set` accept, by property id.
std::string KnownName(ULONG tag) {
  struct Row {
    ULONG id;
    const char* name;
  };
  static const Row rows[] = {{0x0C1A, "SENDER_NAME"}, {0x0042, "SENT_REPRESENTING_NAME"}, {0x0E04, "DISPLAY_TO"},
                             {0x0E03, "DISPLAY_CC"},  {0x0037, "SUBJECT"},                {0x1000, "BODY"},
                             {0x3007, "CREATION_TIME"}, {0x3008, "LAST_MODIFICATION_TIME"},
                             {0x0039, "CLIENT_SUBMIT_TIME"}, {0x0E06, "MESSAGE_DELIVERY_TIME"}};
  // Only the upper 16 bits, the property id, are compared, so the type does not matter: 0x0037001F
  // and 0x0037001E both give 0x0037 and so "SUBJECT".
  for (const Row& r : rows)
    if (r.id == (tag >> 16)) return r.name;
  return std::string();
}

std::string Hex32(ULONG v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

// Writes two lowercase digits per byte, high half first: 0x3A becomes "3a". With n at 0 the
// pointer is not read, so an empty value may come with a null one.
std::string HexBytes(const BYTE* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

bool LocalFromFileTime(const FILETIME& utc, bool inUtc, LocalTime* t) {
  FILETIME local = utc;
  SYSTEMTIME st;
  // With inUtc the first conversion is skipped and local stays the plain copy of utc. If either
  // conversion fails, the result is false and *t is left untouched.
  if ((!inUtc && !FileTimeToLocalFileTime(&utc, &local)) || !FileTimeToSystemTime(&local, &st)) return false;
  t->year = st.wYear;
  t->month = st.wMonth;
  t->day = st.wDay;
  t->hour = st.wHour;
  t->minute = st.wMinute;
  t->second = st.wSecond;
  t->millisecond = st.wMilliseconds;
  return true;
}

std::string GuidText(const GUID& g) {
  WCHAR buf[40];
  int n = StringFromGUID2(g, buf, 40);
  // The returned length includes the terminator: a GUID in braces has 38 characters, so n is 39
  // and 38 are narrowed. A return of 0 means failure and gives the placeholder.
  return n > 1 ? Narrow(buf, static_cast<std::size_t>(n - 1)) : std::string("(GUID)");
}

// One value in both output forms. The json member must already be valid JSON, quotes included,
// because PropsOne inserts it raw. A size of -1 means that no size is known or applies, and the
// "size" key is then left out.
struct Shown {
  std::string text;  // plain output
  std::string json;  // JSON value
  long long size = -1;
};

// The limit counts bytes, and the cut moves back to the start of a UTF-8 character. If a
// three-byte character fills bytes 159 to 161, byte 160 is a continuation byte, n drops to 159,
// and the whole character is left out before the dots.
std::string Cut(const std::string& s) {
  if (s.size() <= kTextPreview) return s;
  std::size_t n = kTextPreview;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // whole characters only
  return s.substr(0, n) + "...";
}

std::string OneLine(const std::string& s) { return TerminalText(s, false); }

// The type in v selects the case, since it says which union member is filled. realTag and prop
// matter just for PT_ERROR, where the property's real type may differ from the fetched one.
Shown ShowValue(const SPropValue& v, ULONG realTag, IMAPIProp* prop, bool utc) {
  Shown s;
  const ULONG type = PROP_TYPE(v.ulPropTag);
  switch (type) {
    case PT_I2: s.text = s.json = std::to_string(v.Value.i); break;
    case PT_LONG: s.text = s.json = std::to_string(v.Value.l); break;
    case PT_R4: s.text = s.json = FormatReal(v.Value.flt); break;
    case PT_DOUBLE:
    case PT_APPTIME: s.text = s.json = FormatReal(v.Value.dbl); break;
    case PT_BOOLEAN: s.text = s.json = std::to_string(static_cast<int>(v.Value.b)); break;
    // Currency is a 64-bit integer scaled by 10,000 and is shown unscaled: an amount of 1.5 prints
    // as 15000.
    case PT_CURRENCY:
    case PT_I8: s.text = s.json = std::to_string(v.Value.li.QuadPart); break;
    case PT_SYSTIME: {
      LocalTime t;
      if (LocalFromFileTime(v.Value.ft, utc, &t)) {
        s.text = FormatLocalTime(t) + (utc ? "Z" : "");
        // The offset must match what LocalFromFileTime did: 0 when the time was left in UTC, the
        // local offset when it was shifted.
        s.json = JsonQuote(IsoTime(t, utc ? 0 : LocalOffsetNow(), utc));
      } else {
        s.text = "(time out of range)";
        s.json = "null";
      }
      break;
    }
    case PT_UNICODE: {
      // A null pointer is shown as an empty string with size 0.
      const WCHAR* w = v.Value.lpszW ? v.Value.lpszW : TVW("");
      std::size_t n = 0;
      while (w[n]) ++n;
      // Cutting comes before TerminalText, so the preview limit applies to the value's own UTF-8
      // bytes and not to the text made for display.
      s.text = "\"" + OneLine(Cut(Narrow(w, n))) + "\"";
      s.json = JsonQuote(w, n);
      // The size is in bytes without the terminator, at two per UTF-16 unit: "abc" gives 6.
      s.size = static_cast<long long>(n) * 2;
      break;
    }
    case PT_STRING8: {
      std::string a = v.Value.lpszA ? v.Value.lpszA : "";
      s.text = "\"" + OneLine(Cut(a)) + "\"";
      s.json = JsonQuote(a);
      s.size = static_cast<long long>(a.size());
      break;
    }
    case PT_BINARY: {
      const std::size_t n = v.Value.bin.cb;
      s.size = static_cast<long long>(n);
      // A value of 40 bytes shows "40 bytes: ", the first 32 bytes as 64 digits, then dots; its
      // JSON has all 80 digits.
      s.text = std::to_string(n) + " bytes: " + HexBytes(v.Value.bin.lpb, n < kBinaryPreview ? n : kBinaryPreview) +
               (n > kBinaryPreview ? "..." : "");
      s.json = "\"" + HexBytes(v.Value.bin.lpb, n) + "\"";
      break;
    }
    case PT_CLSID:
      s.text = v.Value.lpguid ? GuidText(*v.Value.lpguid) : "(null)";
      // A null GUID pointer therefore becomes the JSON string "(null)", not a JSON null.
      s.json = JsonQuote(s.text);
      break;
    case PT_ERROR: {
      // Both conditions are needed: the out-of-memory code marks a value not delivered, and a
      // differing realTag shows that the property list supplied its true type. Without that type
      // the value is reported as an ordinary error.
      if (realTag != v.ulPropTag && v.Value.err == E_OUTOFMEMORY) {
        // Too large for a single fetch: tell its size, from the stream the layer offers.
        tv::ComPtr<IStream> stream;
        if (prop && SUCCEEDED(prop->OpenProperty(realTag, &IID_IStream, 0, 0, stream.put_unknown())) && stream) {
          STATSTG st;
          std::memset(&st, 0, sizeof st);
          // STATFLAG_NONAME keeps Stat from allocating a name that would have to be freed here. If
          // the stream or Stat fails, size stays -1 and the text simply omits it.
          if (SUCCEEDED(stream->Stat(&st, STATFLAG_NONAME))) s.size = static_cast<long long>(st.cbSize.QuadPart);
        }
        s.text = "(large value" + (s.size >= 0 ? ", " + std::to_string(s.size) + " bytes" : std::string()) + ")";
        s.json = "null";
      } else {
        s.text = "error " + DescribeHresult(v.Value.err);
        s.json = JsonQuote(Hex32(static_cast<ULONG>(v.Value.err)));
      }
      break;
    }
    default:
      // Each multi-value structure begins with its element count, so reading it through MVl works
      // whatever the element type is.
      if (type & MV_FLAG) {
        s.text = "(" + std::to_string(v.Value.MVl.cValues) + " values)";
        s.json = "null";
      } else {
        s.text = "(no value shown for this type)";
        s.json = "null";
      }
      break;
  }
  return s;
}

FileOutcome PropsOne(const Options& o, const std::string& file, bool batch) {
  FileOutcome r;
  const std::string header = batch && !o.json ? "==> " + ShownPath(file) + " <==\n" : std::string();
  auto fail = [&](const std::string& step, HRESULT hr, const std::string& message) {
    return ReaderFailure(o, file, batch, step, hr, message);
  };
  MessageReader reader;
  std::string step, message;
  HRESULT hr = reader.Open(file, &step, &message);
  if (FAILED(hr)) return fail(step, hr, message);
  IMessage* msg = reader.Message();

  ULONG count = 0;
  tv::UniqueMapiBuffer<SPropValue> props;
  // The null tag list asks for all properties. Values that could not be fetched make this a
  // warning, which is a success code: the listing continues, and the JSON "hresult" shows the
  // warning.
  hr = msg->GetProps(nullptr, MAPI_UNICODE, &count, props.put());
  if (FAILED(hr)) return fail("GetProps", hr, "GetProps failed for " + ShownPath(file) + ": " + DescribeHresult(hr));
  // The property list tells the real type of values too large to fetch, which GetProps gives as
  // PT_ERROR.
  tv::UniqueMapiBuffer<SPropTagArray> tags;
  // The list only refines the types, so failing to get it is not fatal: the tags from GetProps are
  // then used as they are.
  if (FAILED(msg->GetPropList(MAPI_UNICODE, tags.put()))) tags.reset();
  // Named properties (ids 0x8000 and up): their set and name or number, asked in one call.
  std::vector<ULONG> ids;
  for (ULONG i = 0; i < count; ++i) ids.push_back(props[i].ulPropTag);
  const std::map<ULONG, NamedProp> named = NamedPropsOf(msg, ids);

  std::string text = header;
  JsonWriter j(batch || o.jsonl);
  j.BeginObject().Key("file").Path(file).Member("hresult", HexHresult(hr));
  // Both conditions must hold: a message whose property stream exists but yields no properties is
  // still listed, as an empty message.
  const bool noMessage = count == 0 && !reader.HasPropertyStream();
  const std::string note = NoMessagePropertiesText(file);
  if (noMessage) j.Member("message", note);
  j.Key("properties").BeginArray();
  for (ULONG i = 0; i < count; ++i) {
    const SPropValue& v = props[i];
    ULONG realTag = v.ulPropTag;
    // The two lists are paired by index, and the id check guards against a differing order. If
    // GetProps gives 0x1000000A and the list has 0x1000001F at the same index, both ids are
    // 0x1000, so the line shows PT_UNICODE. Without a match the fetched tag stands.
    if (tags && i < tags->cValues && PROP_ID(tags->aulPropTag[i]) == PROP_ID(v.ulPropTag)) realTag = tags->aulPropTag[i];
    Shown s = ShowValue(v, realTag, msg, o.utc);
    std::string name = KnownName(realTag);
    char head[96];
    // The decimal tag as the module reads one, a signed 32-bit number: a tag above 0x7FFFFFFF
    // (a named property's) is negative, since a larger number saturates at 2147483647.
    const LONG decimal = static_cast<LONG>(realTag);
    std::snprintf(head, sizeof head, "%s %10d  %-14s ", Hex32(realTag).c_str(), static_cast<int>(decimal),
                  TypeText(PROP_TYPE(realTag)).c_str());
    text += head;
    if (!name.empty()) text += name + " ";
    // The map is searched by property id, not by the full tag, and only for ids in the named
    // range.
    const auto n = PROP_ID(realTag) >= 0x8000 ? named.find(PROP_ID(realTag)) : named.end();
    if (n != named.end()) {
      const std::string canonical = CanonicalNamedName(n->second);
      text += TerminalText(NamedLabel(n->second), false) + " " + (canonical.empty() ? "" : canonical + " ");
    }
    text += s.text + "\n";
    j.BeginObject(true).Member("tag", Hex32(realTag)).MemberInt("decimal", decimal);
    j.Member("type", TypeText(PROP_TYPE(realTag))).Key("name");
    if (name.empty()) j.Null();
    else j.String(name);
    j.Key("value").Raw(s.json);
    if (s.size >= 0) j.MemberInt("size", s.size);
    // Each property in the named range gets a "named" key, null when its name was not found, so a
    // reader can tell that apart from an ordinary property, which has no such key.
    if (PROP_ID(realTag) >= 0x8000) {
      j.Key("named");
      if (n != named.end()) NamedPropJson(j, n->second);
      else j.Null();
    }
    j.EndObject();
  }
  j.EndArray().EndObject();
  if (o.json) {
    r.out = j.Text() + "\n";
  } else {
    r.out = text;
    // In JSON mode the note is already in the document as "message", so just the plain form sends
    // it to the error stream.
    if (noMessage) r.err = "trelvane: " + note + "\n";
  }
  // A file that holds no message is not a message read: it counts as failed.
  r.failed = noMessage;
  return r;
}

}  // namespace

// The last argument of PropsOne tells it whether it is part of a batch, which turns on the
// per-file header in plain output. The single-file path prints the outcome itself and derives the
// exit code from r.failed.
int RunProps(const Options& o, std::FILE* out, std::FILE* err) {
  if (o.positional.empty()) return Usage(err, "props", "which file? Give the path of a .msg file");
  if (!IsBatch(o.positional)) {
    FileOutcome r = PropsOne(o, o.positional[0], false);
    PrintWhole(out, r.out);
    Print(err, r.err);
    return r.failed ? kExitFailed : kExitOk;
  }
  return RunMessageBatch(o, o.positional, [&](const std::string& file) { return PropsOne(o, file, true); }, out, err);
}

}  // namespace host
