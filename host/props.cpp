// `trelvane props FILE`: every property of a message, read through the messaging layer's
// message-on-storage facility over the compound file opened for reading only. This is the
// place where users find the decimal tags that `get` and `set` accept.
#include <cstring>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/cli_internal.h"
#include "host/hresults.h"
#include "host/text.h"
#include "host/values.h"

namespace host {
namespace {

// Values whose text is longer than this are cut in the plain output (JSON keeps them whole).
constexpr std::size_t kTextPreview = 160;
// Plain output shows up to 32 bytes, as 64 hex digits, after the full byte count; JSON gets the
// whole value.
constexpr std::size_t kBinaryPreview = 32;

// Null means the type has no case here; TypeText relies on that to fall back to a number.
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
  for (const Row& r : rows)
    if (r.id == (tag >> 16)) return r.name;
  return std::string();
}

std::string Hex32(ULONG v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

// Writes the high half of a byte first, so 0x0A becomes "0a". With n of 0 the pointer is not read,
// so an empty binary may come with a null one.
std::string HexBytes(const BYTE* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Windows applies the zone offset in force now, not the one of the date itself, so a summer time
// looked at in winter appears with the winter offset. This agrees with LocalOffsetNow, which the
// other commands' dates go through. On false `t` is untouched.
bool LocalFromFileTime(const FILETIME& utc, LocalTime* t) {
  FILETIME local;
  SYSTEMTIME st;
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return false;
  t->year = st.wYear;
  t->month = st.wMonth;
  t->day = st.wDay;
  t->hour = st.wHour;
  t->minute = st.wMinute;
  t->second = st.wSecond;
  t->millisecond = st.wMilliseconds;
  return true;
}

// The first three fields print as numbers and Data4 as bytes in memory order. The text is 38
// characters long, which leaves room in the buffer for the terminator.
std::string GuidText(const GUID& g) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return buf;
}

// One value in both output forms. RunProps pastes `json` into the document as it stands, so it
// must already be a complete JSON value, with quotes where needed.
struct Shown {
  std::string text;  // plain output
  std::string json;  // JSON value
  // In bytes; -1 means no size is known, and RunProps then leaves the "size" member out.
  long long size = -1;
};

// The limit counts bytes of UTF-8, not characters. The loop looks at the first byte to be dropped:
// if a two-byte character covers bytes 159 and 160, s[160] is a continuation byte, n steps back to
// 159 and the character goes as a whole.
std::string Cut(const std::string& s) {
  if (s.size() <= kTextPreview) return s;
  std::size_t n = kTextPreview;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // whole characters only
  return s.substr(0, n) + "...";
}

// Keeps a property on one output line. Callers run it after Cut, so an escape is not split in the
// middle, though the result may be longer than the limit.
std::string OneLine(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

// `v` is what GetProps delivered and `realTag` the type from the property list; the two differ for
// a value too large to fetch. The switch must use the type in `v`, because that one tells which
// union member is filled. `prop` is needed just for opening the stream of a large value.
Shown ShowValue(const SPropValue& v, ULONG realTag, IMAPIProp* prop) {
  Shown s;
  const ULONG type = PROP_TYPE(v.ulPropTag);
  switch (type) {
    case PT_I2: s.text = s.json = std::to_string(v.Value.i); break;
    case PT_LONG: s.text = s.json = std::to_string(v.Value.l); break;
    // The float is widened to double first, so 0.1f shows as 0.10000000149011612.
    case PT_R4: s.text = s.json = FormatReal(v.Value.flt); break;
    case PT_DOUBLE:
    case PT_APPTIME: s.text = s.json = FormatReal(v.Value.dbl); break;
    case PT_BOOLEAN: s.text = s.json = std::to_string(static_cast<int>(v.Value.b)); break;
    // Both are 64-bit integers in the union. Currency is therefore shown in its stored unit of
    // 1/10000: an amount of 1.5 prints as 15000.
    case PT_CURRENCY:
    case PT_I8: s.text = s.json = std::to_string(v.Value.li.QuadPart); break;
    case PT_SYSTIME: {
      LocalTime t;
      if (LocalFromFileTime(v.Value.ft, &t)) {
        s.text = FormatLocalTime(t);
        s.json = JsonQuote(s.text);
      } else {
        s.text = "(time out of range)";
        s.json = "null";
      }
      break;
    }
    case PT_UNICODE: {
      const WCHAR* w = v.Value.lpszW ? v.Value.lpszW : TVW("");
      std::size_t n = 0;
      while (w[n]) ++n;
      // Narrow comes first because Cut counts UTF-8 bytes.
      s.text = "\"" + OneLine(Cut(Narrow(w, n))) + "\"";
      // Quoted from the UTF-16 units and not from the narrowed text, so an unpaired surrogate
      // survives as an escape instead of turning into U+FFFD.
      s.json = JsonQuote(w, n);
      // Two bytes for a UTF-16 unit, without the terminator.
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
      s.text = std::to_string(n) + " bytes: " + HexBytes(v.Value.bin.lpb, n < kBinaryPreview ? n : kBinaryPreview) +
               (n > kBinaryPreview ? "..." : "");
      s.json = "\"" + HexBytes(v.Value.bin.lpb, n) + "\"";
      break;
    }
    case PT_CLSID:
      s.text = v.Value.lpguid ? GuidText(*v.Value.lpguid) : "(null)";
      s.json = JsonQuote(s.text);
      break;
    // The layer reports a value it could not deliver as an error entry. Out of memory together
    // with a different type in the property list marks a large value; other errors are shown by
    // their code.
    case PT_ERROR: {
      if (realTag != v.ulPropTag && v.Value.err == E_OUTOFMEMORY) {
        // Too large for a single fetch: tell its size, from the stream the layer offers.
        IUnknown* unk = nullptr;
        // A stream that cannot be opened or measured is no failure of the command: `size` stays -1
        // and the text is "(large value)" without a number.
        if (prop && SUCCEEDED(prop->OpenProperty(realTag, &IID_IStream, 0, 0, &unk)) && unk) {
          STATSTG st;
          std::memset(&st, 0, sizeof st);
          // STATFLAG_NONAME keeps Stat from allocating a name that would have to be freed here.
          if (SUCCEEDED(static_cast<IStream*>(unk)->Stat(&st, STATFLAG_NONAME)))
            s.size = static_cast<long long>(st.cbSize.QuadPart);
          unk->Release();
        }
        s.text = "(large value" + (s.size >= 0 ? ", " + std::to_string(s.size) + " bytes" : std::string()) + ")";
        s.json = "null";
      } else {
        std::string name = HresultName(v.Value.err);
        s.text = "error " + Hex32(static_cast<ULONG>(v.Value.err)) + (name.empty() ? "" : " " + name);
        s.json = JsonQuote(Hex32(static_cast<ULONG>(v.Value.err)));
      }
      break;
    }
    default:
      // The multi-value structures of the union begin with the same count field, so MVl serves for
      // reading it whatever the element type is.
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

}  // namespace

// Collects the output in memory and writes it after the last property, so a step that fails leaves
// no half document behind; with JSON the failure is a document of its own on `out`.
int RunProps(const Options& o, std::FILE* out, std::FILE* err) {
  if (o.positional.empty()) {
    Complain(err, "props: which file? Give the path of a .msg file");
    return kExitUsage;
  }
  if (o.positional.size() > 1) {
    Complain(err, "props: give one file");
    return kExitUsage;
  }
  const std::string& file = o.positional[0];
  // Returns the exit code so that a failing step can report and leave in one statement. The step
  // name also decides whether the explanation about opening is added.
  auto fail = [&](const std::string& step, HRESULT hr) {
    std::string message = step + " failed for " + file + ": " + DescribeHresult(hr);
    // The two not-found codes are replaced by kMsgOpen for this lookup alone; the message keeps
    // the original code.
    std::string why = ExplainOpenFailure(hr == STG_E_FILENOTFOUND || hr == STG_E_PATHNOTFOUND ? kMsgOpen : hr, file);
    if (!why.empty() && step == "StgOpenStorage") message += " (" + why + ")";
    if (o.json)
      std::fprintf(out, "{\n  \"file\": %s,\n  \"hresult\": \"%s\",\n  \"step\": %s,\n  \"message\": %s\n}\n",
                   JsonQuote(file).c_str(), HexHresult(hr).c_str(), JsonQuote(step).c_str(), JsonQuote(message).c_str());
    else
      Complain(err, message);
    return kExitFailed;
  };

  HRESULT hr = MAPIInitialize(nullptr);
  if (FAILED(hr)) return fail("MAPIInitialize", hr);
  // Declared after the check, so that only a successful MAPIInitialize is balanced, and before
  // releaseMsg: destructors run in reverse order, and the message must be gone before MAPI shuts
  // down.
  struct Uninit {
    ~Uninit() { MAPIUninitialize(); }
  } uninit;

  WString w = Widen(file);
  IStorage* stg = nullptr;
  hr = StgOpenStorage(w.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, &stg);
  // A success code without an object becomes E_UNEXPECTED, so that `fail` does not report success.
  if (FAILED(hr) || !stg) return fail("StgOpenStorage", FAILED(hr) ? hr : E_UNEXPECTED);
  IMessage* msg = nullptr;
  hr = OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, MAPIGetDefaultMalloc(), nullptr,
                      stg, nullptr, 0, 0, &msg);
  // Released before the result is tested, so the failing path gives it up too; an opened message
  // holds its own reference.
  stg->Release();
  if (FAILED(hr) || !msg) return fail("OpenIMsgOnIStg", FAILED(hr) ? hr : E_UNEXPECTED);
  struct ReleaseMsg {
    IMessage* m;
    ~ReleaseMsg() { m->Release(); }
  } releaseMsg{msg};

  ULONG count = 0;
  LPSPropValue props = nullptr;
  // A null tag array asks for all properties. If some of them cannot be read the call still
  // succeeds with a warning, and those entries come back as PT_ERROR.
  hr = msg->GetProps(nullptr, MAPI_UNICODE, &count, &props);
  if (FAILED(hr)) return fail("GetProps", hr);
  // The property list tells the real type of values too large to fetch, which GetProps gives as
  // PT_ERROR.
  LPSPropTagArray tags = nullptr;
  // The list is optional: without it `realTag` stays the tag from GetProps, and a large value is
  // shown as a plain error.
  if (FAILED(msg->GetPropList(MAPI_UNICODE, &tags))) tags = nullptr;

  std::string text, json;
  for (ULONG i = 0; i < count; ++i) {
    const SPropValue& v = props[i];
    ULONG realTag = v.ulPropTag;
    // The arrays are paired by position, and the id check rejects a pair that does not belong
    // together. For a large body the entries 0x1000000A and 0x1000001F share the id 0x1000, so the
    // second becomes the real tag.
    if (tags && i < tags->cValues && PROP_ID(tags->aulPropTag[i]) == PROP_ID(v.ulPropTag)) realTag = tags->aulPropTag[i];
    Shown s = ShowValue(v, realTag, msg);
    std::string name = KnownName(realTag);
    char head[96];
    std::snprintf(head, sizeof head, "%s %10u  %-14s ", Hex32(realTag).c_str(), static_cast<unsigned>(realTag),
                  TypeText(PROP_TYPE(realTag)).c_str());
    text += head;
    if (!name.empty()) text += name + " ";
    text += s.text + "\n";
    json += std::string(i ? ",\n" : "\n") + "    {\"tag\": \"" + Hex32(realTag) + "\", \"decimal\": " +
            std::to_string(realTag) + ", \"type\": " + JsonQuote(TypeText(PROP_TYPE(realTag))) +
            ", \"name\": " + (name.empty() ? "null" : JsonQuote(name)) + ", \"value\": " + s.json +
            (s.size >= 0 ? ", \"size\": " + std::to_string(s.size) : std::string()) + "}";
  }
  if (o.json) {
    // `hr` may be a warning here, and it is reported as it came. With no properties the list
    // closes directly as "[]".
    std::string doc = "{\n  \"file\": " + JsonQuote(file) + ",\n  \"hresult\": \"" + HexHresult(hr) +
                      "\",\n  \"properties\": [" + json + (count ? "\n  ]" : "]") + "\n}\n";
    std::fwrite(doc.data(), 1, doc.size(), out);
  } else {
    std::fwrite(text.data(), 1, text.size(), out);
  }
  // Freed after the loop because `v` and the strings it points to live in these blocks.
  MAPIFreeBuffer(tags);
  MAPIFreeBuffer(props);
  return kExitOk;
}

}  // namespace host
