// `trelvane attachments FILE` and `trelvane extract FILE [-o DIR]`: the attachments of a message,
// read through the messaging layer over the file opened for reading only.
//
// Names inside a message are hostile input. A saved attachment's name keeps only the last part
// of the stored name (no folder separators), has control characters and the characters Windows
// forbids replaced, loses leading dots and trailing dots and blanks (so neither '.' nor '..'
// nor a hidden file), gets a '_' before a device name (CON, NUL, COM1, ...), and is created
// only if no file of that name exists (else NAME (2).EXT, ...), unless --force is given.
//
// Saving never writes through what stands at the name: each attachment is written into a new
// file of its own in the folder (created exclusively, so never through a link), and only when
// it is whole is that file given its name: linked there when nothing has the name, or, with
// --force, renamed over a regular file (a link, a hard link's other names, a FIFO or a folder
// at the name are never written into; a name held by anything but a regular file is taken, and
// the next number is used). A failed save removes only that new file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "host/cli.h"
#include "host/commands.h"
#include "host/hresults.h"
#include "host/json.h"
#include "message_reader.h"
#include "host/values.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// PROP_TAG puts the property id in the high half and the type in the low half, so 0x370E with
// PT_UNICODE (0x001F) gives 0x370E001F. The type is part of the tag, and LongProp compares the
// whole tag, so a wrong type here makes a property look absent.
const ULONG kAttachMimeTagW = PROP_TAG(PT_UNICODE, 0x370E);
const ULONG kAttachSize = PROP_TAG(PT_LONG, 0x0E20);
const ULONG kDisplayNameW = PROP_TAG(PT_UNICODE, 0x3001);

// The values are those stored in PR_ATTACH_METHOD, so they must not be renumbered. Only kEmbedded
// changes how the code reads and saves an attachment; the others all go through DataStream.
enum Method : LONG { kNone = 0, kByValue = 1, kByReference = 2, kByRefResolve = 3, kByRefOnly = 4, kEmbedded = 5, kOle = 6 };

// The three link methods share one word because none is treated differently here. -1, the value
// when no method could be read, falls to "unknown" like any other number outside 0 to 6.
const char* MethodName(LONG m) {
  switch (m) {
    case kNone: return "none";
    case kByValue: return "by value";
    case kByReference: return "link";
    case kByRefResolve: return "link";
    case kByRefOnly: return "link";
    case kEmbedded: return "embedded";
    case kOle: return "OLE";
    default: return "unknown";
  }
}

// The defaults mean "not known": empty text and -1 turn into null in InfoJson. Describe fills the
// fields one by one, so a property that cannot be read leaves its default and does not fail the
// attachment.
struct AttachmentInfo {
  ULONG number = 0;
  std::string longName, shortName, displayName, mime, subject;
  LONG method = -1;
  long long dataSize = -1;    // bytes of the data (by value, OLE), -1 when there is none
  long long attachSize = -1;  // the stored size of the whole attachment
  HRESULT hr = S_OK;          // opening the attachment
};

// Leaves *out untouched on failure, so callers keep their default. The tag comparison makes sure
// that Value.l is the member in use before it is read, since a property can come back with another
// type, such as an error value.
bool LongProp(IMAPIProp* p, ULONG tag, LONG* out) {
  tv::UniqueMapiBuffer<SPropValue> v;
  bool ok = SUCCEEDED(HrGetOneProp(p, tag, v.put())) && v && v->ulPropTag == tag;
  if (ok) *out = v->Value.l;
  return ok;
}

// The data stream of an attachment (by value or OLE), or null.
tv::ComPtr<IStream> DataStream(IAttach* a, long long* size) {
  // A null result tells RunExtract to skip the attachment. *size is written only when Stat
  // succeeds, so callers set it to -1 beforehand and read -1 as "size not known".
  tv::ComPtr<IStream> s;
  if (FAILED(a->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, s.put_unknown())) || !s) return nullptr;
  STATSTG st;
  std::memset(&st, 0, sizeof st);
  // STATFLAG_NONAME keeps Stat from allocating a name that would have to be freed here.
  if (SUCCEEDED(s->Stat(&st, STATFLAG_NONAME))) *size = static_cast<long long>(st.cbSize.QuadPart);
  return s;
}

// Reads what the listing shows of one attachment; `keep`, when given, receives the open attachment.
AttachmentInfo Describe(IMessage* msg, ULONG number, tv::ComPtr<IAttach>* keep) {
  AttachmentInfo info;
  info.number = number;
  tv::ComPtr<IAttach> a;
  info.hr = msg->OpenAttach(number, nullptr, 0, a.put());
  if (FAILED(info.hr) || !a) {
    // Success without an object is turned into a failure, so that callers can rely on FAILED(hr)
    // alone to recognise an attachment that did not open.
    if (SUCCEEDED(info.hr)) info.hr = E_UNEXPECTED;
    return info;
  }
  info.longName = TextProp(a.get(), PR_ATTACH_LONG_FILENAME_W);
  info.shortName = TextProp(a.get(), PR_ATTACH_FILENAME_W);
  info.displayName = TextProp(a.get(), kDisplayNameW);
  info.mime = TextProp(a.get(), kAttachMimeTagW);
  LONG v = 0;
  if (LongProp(a.get(), PR_ATTACH_METHOD, &v)) info.method = v;
  if (LongProp(a.get(), kAttachSize, &v)) info.attachSize = v;
  // An embedded message has its data as an object, not a byte stream, so dataSize stays -1 and the
  // listing falls back to attachSize. If the message cannot be opened, only the subject is lost.
  if (info.method == kEmbedded) {
    tv::ComPtr<IMessage> embedded;
    if (SUCCEEDED(a->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, embedded.put_unknown())) && embedded)
      info.subject = TextProp(embedded.get(), PR_SUBJECT_W);
  } else {
    (void)DataStream(a.get(), &info.dataSize);  // for its size only
  }
  // Reached only after a successful open, so a pointer still null in the caller means that info.hr
  // holds a failure.
  if (keep) *keep = std::move(a);
  return info;
}

// Leaves the JSON object open on purpose: RunExtract adds "saved_as" and "outcome" to it. Each
// caller must end the object itself, on every path, including those that continue early.
void InfoJson(JsonWriter& j, const AttachmentInfo& a) {
  auto text = [&](const char* key, const std::string& s) {
    j.Key(key);
    if (s.empty()) j.Null();
    else j.String(s);
  };
  j.BeginObject(true).MemberInt("number", a.number);
  text("long_name", a.longName);
  text("short_name", a.shortName);
  j.Key("method");
  if (a.method < 0) j.Null();
  else j.Int(a.method);
  j.Member("method_name", MethodName(a.method));
  j.Key("size");
  if (a.dataSize < 0) j.Null();
  else j.Int(a.dataSize);
  j.Key("attach_size");
  if (a.attachSize < 0) j.Null();
  else j.Int(a.attachSize);
  text("mime_type", a.mime);
  // The "subject" key appears only for embedded messages, where null means an empty or unreadable
  // subject.
  if (a.method == kEmbedded) text("subject", a.subject);
  if (FAILED(a.hr)) j.Member("hresult", HexHresult(a.hr));
}

std::string Quoted(const std::string& s) { return "\"" + TerminalText(s, false) + "\""; }

// ---- safe names ---------------------------------------------------------------------------------

bool IsDeviceName(const std::string& name) {
  // Only the part before the first dot counts, since Windows reserves a device name with an
  // extension too: "con.tar.gz" gives the stem "CON", and "nul .txt" gives "NUL" once the blank is
  // dropped.
  std::string stem = ToUpperAscii(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  for (const char* d : devices)
    if (stem == d) return true;
  // Matches COM and LPT followed by exactly one digit; "COM10" has five characters and is an
  // ordinary name.
  return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '0' &&
         stem[3] <= '9';
}

}  // namespace

// Exposed for tests through cli.h's neighbours: the safe file name for a stored name.
std::string SafeAttachmentName(const std::string& stored, ULONG number, bool embedded) {
  // The order of the steps matters: folders are cut off first, characters replaced, ends trimmed,
  // and only then is the result tested for being empty or a device name, because trimming can
  // produce either. " .con" becomes "con" and then "_con".
  std::string name = stored;
  // Both separators count on every platform, because the stored name may come from either kind of
  // system: "C:\docs/a.txt" gives "a.txt". A name that ends in a separator becomes empty and gets
  // the fallback name below.
  std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  // Control characters and what Windows forbids in a name become '_'; so do bytes that are not
  // UTF-8 (Narrow already made them U+FFFD).
  std::string clean;
  std::string escaped = TerminalText(name, false);
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || std::strchr("<>:\"|?*", c)) clean += '_';
    else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      // The bytes C2 80 to C2 9F encode U+0080 to U+009F. Both bytes become a single '_', and the
      // extra step of i keeps the second from being copied alone as broken UTF-8.
      clean += '_';  // a C1 control character
      ++i;
    } else if (c == 0xE2 && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0x80 &&
               static_cast<unsigned char>(name[i + 2]) >= 0xAA && static_cast<unsigned char>(name[i + 2]) <= 0xAE) {
      // E2 80 AA to E2 80 AE encode U+202A to U+202E, which can make a name display in another
      // order than it is stored, so that its extension seems different.
      clean += '_';  // a bidirectional override
      i += 2;
    } else {
      clean += static_cast<char>(c);
    }
  }
  (void)escaped;
  std::size_t first = clean.find_first_not_of(". ");
  clean = first == std::string::npos ? std::string() : clean.substr(first);
  while (!clean.empty() && (clean.back() == '.' || clean.back() == ' ')) clean.pop_back();
  // Names such as "..." have nothing left at this point; for attachment 3 the result is
  // "attachment-3".
  if (clean.empty()) clean = "attachment-" + std::to_string(number);
  if (IsDeviceName(clean)) clean = "_" + clean;
  // The ending is added before the length limit is applied, so the shortening below treats it as
  // the extension and keeps it.
  if (embedded && !(clean.size() >= 4 && EqualsNoCase(std::string_view(clean).substr(clean.size() - 4), ".msg")))
    clean += ".msg";
  // Room for " (NN)" within the 255-byte names most file systems allow, cut at a character.
  constexpr std::size_t kMax = 200;
  // Shortens the middle and keeps the extension: 250 ASCII bytes ending in ".pdf" keep 196 bytes
  // plus 4, which makes 200. An ending of more than 16 bytes, dot included, is not taken for an
  // extension and is cut like the rest.
  if (clean.size() > kMax) {
    std::size_t dot = clean.rfind('.');
    std::string ext = dot != std::string::npos && clean.size() - dot <= 16 ? clean.substr(dot) : std::string();
    // The loop after this steps back over UTF-8 continuation bytes (10xxxxxx), so a character of
    // several bytes is dropped whole and the result may be a little under 200 bytes.
    std::size_t keep = kMax - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(clean[keep]) & 0xC0) == 0x80) --keep;
    clean = clean.substr(0, keep) + ext;
  }
  return clean;
}

namespace {

// What stands at a name in the folder, looked at without following a link.
enum class AtName { kNothing, kRegular, kOther };

AtName WhatIsAt(const fs::path& path) {
#ifdef _WIN32
  const DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? AtName::kNothing : AtName::kOther;
  }
  return (a & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) ? AtName::kOther
                                                                                                : AtName::kRegular;
#else
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? AtName::kNothing : AtName::kOther;
  return S_ISREG(st.st_mode) ? AtName::kRegular : AtName::kOther;
#endif
}

// A name in `dir` for a new file of this run, which no file had before (the caller creates it
// exclusively and asks for another name when it exists after all).
fs::path PartName(const fs::path& dir) {
  static unsigned long long counter = 0;
#ifdef _WIN32
  const unsigned long long id = GetCurrentProcessId();
#else
  const unsigned long long id = static_cast<unsigned long long>(::getpid());
#endif
  char name[64];
  std::snprintf(name, sizeof name, ".trelvane-%llu-%llu.part", id, ++counter);
  return dir / name;
}

// Removes the new file `part`, which this run made.
void RemovePart(const fs::path& part) {
  std::error_code ec;
  fs::remove(part, ec);
}

// A new file in `dir`, created exclusively (never through a link); `part` is its name.
std::FILE* CreatePart(const fs::path& dir, fs::path* part, int* error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *part = PartName(dir);
#ifdef _WIN32
    std::FILE* f = _wfopen(part->c_str(), L"wbx");
    *error = f ? 0 : errno;
    if (f || *error != EEXIST) return f;
#else
    int fd = ::open(part->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      *error = 0;
      std::FILE* f = fdopen(fd, "wb");
      if (!f) {
        *error = errno;
        ::close(fd);
        RemovePart(*part);
      }
      return f;
    }
    *error = errno;
    if (*error != EEXIST) return nullptr;
#endif
  }
  return nullptr;
}

// Gives the whole new file `part` the name `target`: when nothing has that name, without ever
// replacing what may appear there meanwhile; with `replace`, also over a regular file (renamed
// over it: the old file's other hard links keep their contents). STG_E_FILEALREADYEXISTS when
// the name is taken (by anything but a regular file, or by a regular file without `replace`);
// `part` is then still there for the next name.
HRESULT Place(const fs::path& part, const fs::path& target, bool replace, std::string* why) {
  const AtName at = WhatIsAt(target);
  if (at == AtName::kOther || (at == AtName::kRegular && !replace)) return STG_E_FILEALREADYEXISTS;
#ifdef _WIN32
  const BOOL moved = at == AtName::kRegular ? MoveFileExW(part.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)
                                            : MoveFileW(part.c_str(), target.c_str());
  if (moved) return S_OK;
  const DWORD e = GetLastError();
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return STG_E_FILEALREADYEXISTS;
  *why = "error " + std::to_string(e);
  return STG_E_ACCESSDENIED;
#else
  if (at == AtName::kRegular) {
    if (::rename(part.c_str(), target.c_str()) == 0) return S_OK;
    if (errno == EISDIR || errno == ENOTDIR || errno == ENOTEMPTY) return STG_E_FILEALREADYEXISTS;  // changed meanwhile
    *why = std::strerror(errno);
    return STG_E_ACCESSDENIED;
  }
  // A second name for the new file, which fails when anything has the name by now; then the
  // new file's own name goes. A file system without hard links takes the rename that never
  // replaces.
  if (::link(part.c_str(), target.c_str()) == 0) {
    RemovePart(part);
    return S_OK;
  }
  if (errno == EEXIST) return STG_E_FILEALREADYEXISTS;
  if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) {
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return S_OK;
    if (errno == EEXIST) return STG_E_FILEALREADYEXISTS;
  }
  *why = std::strerror(errno);
  return STG_E_ACCESSDENIED;
#endif
}

// Puts the number before the last extension so that the file type survives: "a.tar.gz" with 2
// gives "a.tar (2).gz", and "README" gives "README (2)".
std::string WithNumber(const std::string& name, int n) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + " (" + std::to_string(n) + ")";
  return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

// Writes an embedded message into a new compound file in `dir` (`part`): its storage copied
// whole, its property stream given the top-level message's header (8 more reserved bytes), and
// the named-property map of the message that holds it, which embedded messages share. On
// failure the new file is removed.
HRESULT WriteEmbedded(IStorage* parent, IAttach* a, const fs::path& dir, fs::path* part) {
  tv::ComPtr<IStorage> src;
  HRESULT hr = a->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IStorage, 0, 0, src.put_unknown());
  if (FAILED(hr) || !src) return FAILED(hr) ? hr : E_UNEXPECTED;
  tv::ComPtr<IStorage> dst;
  hr = STG_E_FILEALREADYEXISTS;
  for (int attempt = 0; attempt < 100 && hr == STG_E_FILEALREADYEXISTS; ++attempt) {
    *part = PartName(dir);
    WString name = WidenPath(BytesOf(*part));
    hr = StgCreateDocfile(name.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_FAILIFTHERE, 0, dst.put());
  }
  if (FAILED(hr)) return hr;
  hr = src->CopyTo(0, nullptr, nullptr, dst.get());
  src.reset();
  if (SUCCEEDED(hr)) {
    tv::ComPtr<IStream> props;
    hr = dst->OpenStream(TVW("__properties_version1.0"), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, props.put());
    if (SUCCEEDED(hr)) {
      STATSTG st;
      std::memset(&st, 0, sizeof st);
      props->Stat(&st, STATFLAG_NONAME);
      std::vector<BYTE> bytes(static_cast<std::size_t>(st.cbSize.QuadPart));
      ULONG got = 0;
      hr = bytes.empty() ? S_OK : props->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
      if (SUCCEEDED(hr) && got == bytes.size() && bytes.size() >= 24) {
        bytes.insert(bytes.begin() + 24, 8, 0);
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        props->Seek(zero, STREAM_SEEK_SET, nullptr);
        ULONG written = 0;
        hr = props->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
      }
    } else {
      hr = S_OK;  // an embedded message without properties is copied as it is
    }
  }
  if (SUCCEEDED(hr)) {
    tv::ComPtr<IStorage> names;
    if (SUCCEEDED(parent->OpenStorage(TVW("__nameid_version1.0"), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                      names.put())) &&
        names) {
      tv::ComPtr<IStorage> copy;
      hr = dst->CreateStorage(TVW("__nameid_version1.0"), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0, 0,
                              copy.put());
      if (SUCCEEDED(hr)) hr = names->CopyTo(0, nullptr, nullptr, copy.get());
    }
  }
  if (SUCCEEDED(hr)) hr = dst->Commit(STGC_DEFAULT);
  dst.reset();  // the file is closed before a failed one is removed
  if (FAILED(hr)) RemovePart(*part);
  return hr;
}

// Writes the stream `s` into a new file in `dir` (`part`). On failure the new file is removed.
HRESULT WriteStream(IStream* s, const fs::path& dir, fs::path* part, std::string* why) {
  int e = 0;
  std::FILE* f = CreatePart(dir, part, &e);
  if (!f) {
    *why = std::strerror(e);
    return STG_E_ACCESSDENIED;
  }
  std::vector<BYTE> buf(1 << 16);
  HRESULT hr = S_OK;
  for (;;) {
    ULONG got = 0;
    hr = s->Read(buf.data(), static_cast<ULONG>(buf.size()), &got);
    if (FAILED(hr) || got == 0) break;
    if (std::fwrite(buf.data(), 1, got, f) != got) {
      *why = std::strerror(errno);
      hr = STG_E_WRITEFAULT;
      break;
    }
  }
  if (std::fclose(f) != 0 && SUCCEEDED(hr)) {
    *why = std::strerror(errno);
    hr = STG_E_WRITEFAULT;
  }
  if (FAILED(hr)) RemovePart(*part);
  return hr == S_FALSE ? S_OK : hr;
}

}  // namespace

int RunAttachments(const Options& o, std::FILE* out, std::FILE* err) {
  if (o.positional.empty()) return Usage(err, "attachments", "which file? Give the path of a .msg file");
  if (o.positional.size() > 1) return Usage(err, "attachments", "give one file");
  const std::string& file = o.positional[0];
  MessageReader reader;
  std::string step, message;
  HRESULT hr = reader.Open(file, &step, &message);
  std::vector<ULONG> numbers;
  if (SUCCEEDED(hr)) {
    // Passing &hr lets a failed table call take the same exit below as a failed open; step and
    // message are filled in here because AttachmentNumbers sets neither.
    numbers = AttachmentNumbers(reader.Message(), &hr);
    if (FAILED(hr)) {
      step = "GetAttachmentTable";
      message = "GetAttachmentTable failed for " + ShownPath(file) + ": " + DescribeHresult(hr);
    }
  }
  if (FAILED(hr)) {
    if (o.json) {
      // With --json the failure is a document on out, so a program reading the output gets JSON
      // either way; without it, the message goes to err.
      JsonWriter j;
      j.BeginObject().Key("file").Path(file).Member("hresult", HexHresult(hr)).Member("step", step);
      Print(out, j.Member("message", message).EndObject().Text() + "\n");
    } else {
      Complain(err, message);
    }
    return kExitFailed;
  }
  std::vector<AttachmentInfo> infos;
  // Nothing is kept open: the null argument makes Describe release each attachment before the next
  // is read.
  for (ULONG n : numbers) infos.push_back(Describe(reader.Message(), n, nullptr));
  if (o.json) {
    JsonWriter j;
    j.BeginObject().Key("file").Path(file).Member("hresult", HexHresult(S_OK)).Key("attachments").BeginArray();
    for (const auto& a : infos) {
      InfoJson(j, a);
      j.EndObject();
    }
    Print(out, j.EndArray().EndObject().Text() + "\n");
    return kExitOk;
  }
  if (infos.empty()) {
    Print(out, ShownPath(file) + " has no attachments\n");
    return kExitOk;
  }
  std::string text = "  #  method          size  MIME type                 name\n";
  bool failed = false;
  for (const auto& a : infos) {
    char head[96];
    // Prefers the exact size of the data. The '~' marks the stored size of the whole attachment,
    // which includes its properties: with no data size and 5120 stored, the column shows "~5120".
    std::string size = a.dataSize >= 0 ? std::to_string(a.dataSize) : a.attachSize >= 0 ? "~" + std::to_string(a.attachSize) : "-";
    std::snprintf(head, sizeof head, "%3u  %-9s %10s  ", static_cast<unsigned>(a.number), MethodName(a.method),
                  size.c_str());
    std::string mime = a.mime.empty() ? "-" : TerminalText(a.mime, false);
    // Pads short types to the column width; a longer one is shown in full and pushes the name to
    // the right.
    if (mime.size() < 24) mime.resize(24, ' ');
    text += head + mime + "  ";
    if (FAILED(a.hr)) {
      text += "(cannot be opened: " + DescribeHresult(a.hr) + ")\n";
      // The other attachments are still listed; only the exit code tells of the failure.
      failed = true;
      continue;
    }
    std::string name = !a.longName.empty() ? a.longName : !a.shortName.empty() ? a.shortName : a.displayName;
    text += name.empty() ? std::string("(no name)") : Quoted(name);
    // The short name is left out when it is already the name shown.
    if (!a.shortName.empty() && a.shortName != name) text += " short " + Quoted(a.shortName);
    if (a.method == kEmbedded) text += " subject " + Quoted(a.subject);
    text += "\n";
  }
  Print(out, text);
  return failed ? kExitFailed : kExitOk;
}

int RunExtract(const Options& o, std::FILE* out, std::FILE* err) {
  if (o.positional.empty()) return Usage(err, "extract", "which file? Give the path of a .msg file");
  if (o.positional.size() > 1) return Usage(err, "extract", "give one file (and the folder with -o DIR)");
  const std::string& file = o.positional[0];
  const fs::path dir = FsPath(o.outDir.empty() ? std::string(".") : o.outDir);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) {
      Complain(err, "extract: cannot make the folder " + ShownPath(o.outDir) + ": " + ec.message());
      return kExitFailed;
    }
  }
  MessageReader reader;
  std::string step, message;
  HRESULT hr = reader.Open(file, &step, &message);
  std::vector<ULONG> numbers;
  if (SUCCEEDED(hr)) numbers = AttachmentNumbers(reader.Message(), &hr);
  if (FAILED(hr)) {
    Complain(err, message.empty() ? "GetAttachmentTable failed: " + DescribeHresult(hr) : message);
    return kExitFailed;
  }
  JsonWriter j;
  j.BeginObject().Key("file").Path(file).Key("folder").Path(BytesOf(dir)).Key("attachments").BeginArray();
  std::string text;
  std::set<std::string> taken;  // names used in this run, so two attachments never share one
  std::map<std::string, int> nextNumber;  // for each safe name, the next number to try
  std::string errors;  // failures, for standard error
  bool failed = false;
  for (ULONG n : numbers) {
    tv::ComPtr<IAttach> a;
    AttachmentInfo info = Describe(reader.Message(), n, &a);
    InfoJson(j, info);
    auto note = [&](const std::string& outcome, const std::string& line) {
      j.Member("outcome", outcome);
      text += line + "\n";
    };
    if (!a) {
      j.Member("outcome", "failed");
      errors += "attachment " + std::to_string(n) + ": cannot be opened: " + DescribeHresult(info.hr) + "\n";
      failed = true;
      j.EndObject();
      continue;
    }
    const bool embedded = info.method == kEmbedded;
    long long size = -1;
    tv::ComPtr<IStream> data = embedded ? nullptr : DataStream(a.get(), &size);
    if (!embedded && !data) {
      note("skipped", "attachment " + std::to_string(n) + ": skipped, it holds no data (" + MethodName(info.method) + ")");
      j.EndObject();
      continue;
    }
    std::string stored = !info.longName.empty() ? info.longName : !info.shortName.empty() ? info.shortName
                         : embedded && !info.subject.empty() ? info.subject : info.displayName;
    const std::string base = SafeAttachmentName(stored, n, embedded);
    std::string why;
    // The data is written once, into a new file; then names are tried for it: the safe name,
    // then NAME (2).EXT, (3), ... from the first number this run has not tried for this name
    // yet, so many attachments of one name cost one try each, whatever their number.
    fs::path part;
    hr = embedded ? WriteEmbedded(reader.Storage(), a.get(), dir, &part) : WriteStream(data.get(), dir, &part, &why);
    std::string name = base;
    if (SUCCEEDED(hr)) {
      const std::string key = ToUpperAscii(base);
      int& next = nextNumber[key];
      if (next == 0) next = 2;
      else name = WithNumber(base, next++);
      for (;;) {
        if (!taken.count(ToUpperAscii(name))) {
          hr = Place(part, dir / FsPath(name), o.force, &why);
          if (hr != STG_E_FILEALREADYEXISTS) break;
        }
        name = WithNumber(base, next++);
      }
      if (FAILED(hr)) RemovePart(part);
    }
    taken.insert(ToUpperAscii(name));
    data.reset();
    a.reset();
    if (FAILED(hr)) {
      failed = true;
      j.Member("outcome", "failed");
      errors += "attachment " + std::to_string(n) + ": cannot save " + Quoted(name) + ": " + DescribeHresult(hr) +
                (why.empty() ? "" : " (" + why + ")") + "\n";
    } else {
      j.Key("saved_as").Path(name);
      std::string line = "saved " + Quoted(name);
      if (size >= 0) line += " (" + std::to_string(size) + " bytes)";
      if (embedded) line += " (embedded message)";
      if (name != stored && !stored.empty()) line += " from " + Quoted(stored);
      note("saved", line);
    }
    j.EndObject();
  }
  j.EndArray().EndObject();
  if (o.json) Print(out, j.Text() + "\n");
  else Print(out, numbers.empty() ? ShownPath(file) + " has no attachments\n" : text);
  if (!errors.empty()) {
    std::fflush(out);  // the saved ones first, then what failed
    std::size_t start = 0;
    while (start < errors.size()) {
      std::size_t end = errors.find('\n', start);
      Complain(err, "extract: " + errors.substr(start, end - start));
      start = end + 1;
    }
  }
  return failed ? kExitFailed : kExitOk;
}

}  // namespace host
