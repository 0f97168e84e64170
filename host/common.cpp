/*
 * Gives the commands their common ground: ordered output, checks of attribute names, the records
 * passed to the module, opening files, and the wording of failures. A message is reached through
 * ModuleContext::Open, then OpenNavigatorOn, which on failure looks at the file itself (its kind,
 * write permission and first bytes) to turn a bare HRESULT into a reason. The paired streams and
 * the last write error are process-wide atomics. StandardInputCopy::Take has to run before the
 * file names are used, and its object has to outlive that use, because its destructor deletes the
 * copy.
 */
#include <sys/stat.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "host/cli.h"
#include "host/commands.h"
#include "host/hresults.h"
#include "host/json.h"
#include "host/values.h"
#include "message_reader.h"

namespace host {

// CanonicalName returns these spellings and CheckAttribute lists them in this order. The size 11
// is repeated as a literal in CheckAttribute's loop, so a new name means changing both.
const char* const kPropertyNames[11] = {"ATTACHMENTS",   "SENDER_NAME",           "SENT_REPRESENTING_NAME",
                                        "DISPLAY_TO",    "DISPLAY_CC",            "SUBJECT",
                                        "BODY",          "CREATION_TIME",         "LAST_MODIFICATION_TIME",
                                        "CLIENT_SUBMIT_TIME", "MESSAGE_DELIVERY_TIME"};

namespace {
// The errno of the latest failure in PrintWhole's write() loop. A later success does not clear it,
// so it means something only right after that loop has failed.
std::atomic<int> wholeWriteError{0};
// The run's standard output and error (Run sets them): what goes to standard error comes after
// what was printed before it on standard output, so `2>&1` keeps the order of events.
std::atomic<std::FILE*> pairedOut{nullptr};
std::atomic<std::FILE*> pairedErr{nullptr};
}  // namespace

// The pointers are borrowed, not owned: Print flushes pairedOut whenever it writes to pairedErr,
// so both streams must stay open for as long as anything may print.
void PairStreams(std::FILE* out, std::FILE* err) {
  pairedOut = out;
  pairedErr = err;
}

void Print(std::FILE* f, const std::string& s) {
  // When both names stand for one stream, a single buffer already keeps the order and no flush is
  // needed.
  if (f == pairedErr && pairedOut && pairedOut != f) std::fflush(pairedOut);
  std::fwrite(s.data(), 1, s.size(), f);
}

// True means that the whole text has left the process's own buffers, not merely that it was queued
// as with Print. An empty text succeeds without touching the stream.
bool PrintWhole(std::FILE* f, const std::string& s) {
  if (s.empty()) return true;
  // The write() below bypasses the stream's buffer, so text printed earlier has to go out first or
  // it would land after this one.
  if (std::fflush(f) != 0) return false;
#ifdef _WIN32
  // The console and text-mode translation live in the C library's stream: written through it,
  // and out at once.
  std::fwrite(s.data(), 1, s.size(), f);
  // A failed fwrite can leave nothing to flush, in which case fflush succeeds; the stream's error
  // flag still reveals the loss.
  return std::fflush(f) == 0 && !std::ferror(f);
#else
  // One write() for the whole text: to a file, the kernel places it at the shared offset whole,
  // whatever the other writers do. A short write (a full disk, a signal) goes on with the rest.
  const int fd = fileno(f);
  std::size_t done = 0;
  // With 100 bytes to write and a first write() that takes 60, done becomes 60 and the next call
  // asks for the remaining 40 from offset 60.
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    // A signal that arrived before any byte was written is no failure; the same range is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands in for it; treating it as a failure also keeps
    // the loop from spinning without progress.
    if (n <= 0) {
      wholeWriteError = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
#endif
}

int WholeWriteError() { return wholeWriteError; }

void Complain(std::FILE* err, const std::string& text) { Print(err, "trelvane: " + text + "\n"); }

// Returns the exit code so that a caller can report and leave in one statement. An empty command
// drops the prefix and points to the general --help.
int Usage(std::FILE* err, const std::string& command, const std::string& text) {
  Complain(err, (command.empty() ? "" : command + ": ") + text);
  Print(err, "Try 'trelvane " + (command.empty() ? std::string() : command + " ") + "--help'.\n");
  return kExitUsage;
}

namespace {
// Optimal string alignment distance (insertions, deletions, substitutions, swaps of two
// neighbours), upper and lower case alike.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  const std::string x = ToUpperAscii(a), y = ToUpperAscii(b);
  // d[i][j] is the cost of turning the first i characters of x into the first j of y; the extra
  // row and column stand for the empty prefix, where the cost is simply the other length.
  std::vector<std::vector<std::size_t>> d(x.size() + 1, std::vector<std::size_t>(y.size() + 1));
  for (std::size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i)
    for (std::size_t j = 1; j <= y.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
      // A swap of neighbours costs 1 on top of the prefixes before the pair. For BDOY against
      // BODY, d[3][3] becomes d[1][1] + 1 = 1, where two substitutions would have given 2.
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[x.size()][y.size()];
}
}  // namespace

// Returns the one candidate close enough to suggest, or an empty string when there is none or when
// two different ones are equally close. DISPLAY_CO is one substitution from both DISPLAY_TO and
// DISPLAY_CC, so it gets no suggestion.
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates) {
  // The distance table grows with the product of both lengths, so a very long word is turned away
  // before any table is built.
  if (word.size() > 64) return std::string();
  // Short words get less slack, since two edits could turn them into something unrelated: BDOY (4
  // letters, distance 1) still finds BODY, while SUBJ is 3 away from SUBJECT and finds nothing.
  const std::size_t limit = word.size() <= 4 ? 1 : 2;
  std::string best;
  std::size_t bestDistance = limit + 1;
  bool tie = false;
  for (const std::string& c : candidates) {
    const std::size_t dist = EditDistance(word, c);
    if (dist < bestDistance) {
      best = c;
      bestDistance = dist;
      // A strictly closer candidate makes an earlier tie at a larger distance irrelevant.
      tie = false;
    } else if (dist == bestDistance && c != best) {
      tie = true;
    }
  }
  return bestDistance <= limit && !tie ? best : std::string();
}

// An empty result means that the text is not one of the names, which is also the answer for a
// decimal tag; callers rely on that to tell the two apart.
std::string CanonicalName(std::string_view attribute) {
  for (const char* n : kPropertyNames)
    if (EqualsNoCase(attribute, n)) return n;
  return std::string();
}

// Accepts a known name in any letter case, or decimal digits with an optional sign. On false, why
// holds a complete sentence for the user; on true it is left untouched.
bool CheckAttribute(std::string_view a, std::string* why) {
  if (!CanonicalName(a).empty()) return true;
  std::size_t i = (!a.empty() && (a[0] == '+' || a[0] == '-')) ? 1 : 0;
  // Starts out false when nothing follows the sign, so an empty text, "+" and "-" do not pass as
  // numbers.
  bool digits = i < a.size();
  for (std::size_t k = i; k < a.size(); ++k)
    if (a[k] < '0' || a[k] > '9') digits = false;
  if (digits) return true;
  // Hexadecimal is recognised only to offer the decimal form: 0x0037001F is refused with the hint
  // to write 3604511.
  if (a.size() > 2 && a[0] == '0' && (a[1] == 'x' || a[1] == 'X')) {
    unsigned long long v = 0;
    bool hex = true;
    for (std::size_t k = 2; k < a.size() && hex; ++k) {
      char c = a[k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) hex = false;
      else v = v * 16 + static_cast<unsigned>(d);
      // Checked after each digit, so the loop stops once the value passes 32 bits and v cannot
      // overflow however long the text is.
      if (v > 0xFFFFFFFFull) hex = false;
    }
    *why = "unknown attribute '" + ShownPath(a) + "': property tags are given in decimal" +
           (hex ? " (write " + std::to_string(v) + ")" : std::string());
    return false;
  }
  std::string nearest = Nearest(std::string(a), std::vector<std::string>(std::begin(kPropertyNames), std::end(kPropertyNames)));
  if (!nearest.empty()) {
    *why = "unknown attribute '" + ShownPath(a) + "': did you mean " + nearest + "?";
    return false;
  }
  std::string names;
  for (int k = 0; k < 11; ++k) names += std::string(k ? ", " : "") + kPropertyNames[k];
  *why = "unknown attribute '" + ShownPath(a) + "': use one of " + names +
         ", or a decimal property tag (see 'trelvane props FILE')";
  return false;
}

// For display: a known name in its table spelling, anything else, such as a decimal tag, as the
// user typed it.
std::string Label(const std::string& attribute) {
  std::string c = CanonicalName(attribute);
  return c.empty() ? attribute : c;
}

// Each record starts with null strings, handled at 0 and an empty variant, so the destructor can
// release it even if Address was never called or failed halfway.
Records::Records(std::size_t n) : r_(n) {
  for (auto& rec : r_) {
    std::memset(&rec, 0, sizeof rec);
    VariantInit(&rec.value);
  }
}

// The records own their strings and whatever their variants hold at this point, including anything
// put there after construction. Null strings are fine for SysFreeString.
Records::~Records() {
  for (auto& rec : r_) {
    SysFreeString(rec.attribute);
    SysFreeString(rec.block);
    VariantClear(&rec.value);
  }
}

// Call it once per record, with i below the size: the pointers are overwritten without freeing
// what they held. False means an allocation failed; a string that did succeed stays in the record
// for the destructor.
bool Records::Address(std::size_t i, const std::string& attribute) {
  bool ascii = true;
  for (char c : attribute) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {  // a name or a tag: its bytes are its code units
    // A null source makes SysAllocStringLen reserve the length and terminator but leave the
    // characters unset, so the loop below must fill every one.
    BSTR a = SysAllocStringLen(nullptr, static_cast<UINT>(attribute.size()));
    if (a)
      for (std::size_t k = 0; k < attribute.size(); ++k) a[k] = static_cast<WCHAR>(attribute[k]);
    r_[i].attribute = a;
  } else {
    WString a = Widen(attribute);
    r_[i].attribute = SysAllocStringLen(a.data(), static_cast<UINT>(a.size()));
  }
  r_[i].block = SysAllocString(TVW("MSG"));
  return r_[i].attribute && r_[i].block;
}

void RecordsJson(JsonWriter& j, Records& recs, bool utc) {
  j.BeginArray();
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const VariableRecord& r = recs[i];
    j.BeginObject(true);
    // The length comes from the BSTR's own prefix rather than from a search for a terminator, so
    // embedded null characters do not cut the text short.
    j.Key("attribute").String(r.attribute, r.attribute ? SysStringLen(r.attribute) : 0);
    j.Key("block").String(r.block, r.block ? SysStringLen(r.block) : 0);
    j.MemberInt("handled", r.handled);
    j.Member("vt", VarTypeName(r.value.vt));
    AppendVariantJson(j.Key("value").RawValue(), r.value, utc, j.drain());
    j.EndObject();
  }
  j.EndArray();
}

// The session comes first because the format object is created from it. step and message are
// filled in only on failure, and the caller's text is otherwise left alone.
HRESULT ModuleContext::Open(const ModuleChoice& choice, std::string* step, std::string* message) {
  std::string problem;
  HRESULT hr = session.Open(choice, &problem);
  if (FAILED(hr)) {
    *step = "load module";
    *message = problem + ": " + DescribeHresult(hr);
    return hr;
  }
  hr = session.CreateFormat(format.put(), &problem);
  if (FAILED(hr)) {
    *step = "create format object";
    *message = problem + ": " + DescribeHresult(hr);
    return hr;
  }
  return S_OK;
}

HRESULT OpenNavigatorOn(IOrbelFileFormat* format, const std::string& file, tv::ComPtr<IOrbelFileNavigator>* navigator,
                        std::string* message) {
  // The usual case, where the path that is opened is also the name shown in messages.
  return OpenNavigatorOn(format, file, file, navigator, message);
}

// openPath is what the module opens, while file is the name used in messages and examined for the
// reason of a failure. The two differ when the module is given another path than the one to be
// reported.
HRESULT OpenNavigatorOn(IOrbelFileFormat* format, const std::string& file, const std::string& openPath,
                        tv::ComPtr<IOrbelFileNavigator>* navigator, std::string* message) {
  WString w = WidenPath(openPath);
  tv::UniqueBstr path(SysAllocStringLen(w.data(), static_cast<UINT>(w.size())));
  if (!path) {
    *message = DescribeHresult(E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  HRESULT hr = format->OpenNavigator(path.get(), 0, navigator->put());
  path.reset();
  if (FAILED(hr) || !*navigator) {
    // Success without a navigator would leave the caller with a null pointer to use, so it is
    // turned into a failure.
    if (SUCCEEDED(hr)) hr = E_UNEXPECTED;
    *message = hr == kMsgOpen ? OpenFailureText(file, "OpenNavigator", hr) : std::string();
    // OpenFailureText already names the file, the step and the code. Only when it has nothing to
    // say, because the signature is right or the file could not be read, is the general wording
    // below built.
    if (!message->empty()) return hr;
    *message = "cannot open " + ShownPath(file) + ": " + DescribeHresult(hr);
    std::string why = ExplainOpenFailure(hr, file);
    if (!why.empty()) *message += " (" + why + ")";
    return hr;
  }
  return S_OK;
}

std::filesystem::path FsPath(const std::string& file) {
#ifdef _WIN32
  WString w = WidenPath(file);
  return std::filesystem::path(std::wstring(w.begin(), w.end()));
#else
  return std::filesystem::path(file);
#endif
}

std::FILE* OpenForReading(const std::string& file) {
#ifdef _WIN32
  WString w = WidenPath(file);
  return _wfopen(reinterpret_cast<const wchar_t*>(w.c_str()), L"rb");
#else
  return std::fopen(file.c_str(), "rb");
#endif
}

namespace {
// The file's status as stat() gives it, following links; false when there is none.
bool StatusOf(const std::string& file, FileKind* kind, bool* writable) {
#ifdef _WIN32
  // The error_code overload reports failure through ec instead of throwing, which matches the
  // stat() branch.
  std::error_code ec;
  auto st = std::filesystem::status(FsPath(file), ec);
  if (ec || !std::filesystem::exists(st)) return false;
  switch (st.type()) {
    case std::filesystem::file_type::regular: *kind = FileKind::kRegular; break;
    case std::filesystem::file_type::directory: *kind = FileKind::kDirectory; break;
    case std::filesystem::file_type::fifo: *kind = FileKind::kFifo; break;
    case std::filesystem::file_type::character:
    case std::filesystem::file_type::block: *kind = FileKind::kDevice; break;
    case std::filesystem::file_type::socket: *kind = FileKind::kSocket; break;
    default: *kind = FileKind::kOther; break;
  }
  using std::filesystem::perms;
  *writable = (st.permissions() & (perms::owner_write | perms::group_write | perms::others_write)) != perms::none;
  return true;
#else
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return false;
  const mode_t m = st.st_mode;
  *kind = S_ISREG(m)                ? FileKind::kRegular
          : S_ISDIR(m)              ? FileKind::kDirectory
          : S_ISFIFO(m)             ? FileKind::kFifo
          : S_ISCHR(m) || S_ISBLK(m) ? FileKind::kDevice
          : S_ISSOCK(m)             ? FileKind::kSocket
                                    : FileKind::kOther;
  *writable = (m & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
  return true;
#endif
}
}  // namespace

// Every failure to get a status counts as missing, even a denied folder on the path; the
// KindReason that takes the file name asks again to tell these cases apart.
FileKind KindOf(const std::string& file) {
  FileKind kind = FileKind::kMissing;
  bool writable = false;
  return StatusOf(file, &kind, &writable) ? kind : FileKind::kMissing;
}

std::string KindReason(FileKind kind) {
  switch (kind) {
    case FileKind::kMissing: return "the file does not exist";
    case FileKind::kRegular: return std::string();
    case FileKind::kDirectory: return "it is a folder, not a file";
    case FileKind::kFifo: return "it is a FIFO (a named pipe), not a message file";
    case FileKind::kDevice: return "it is a device, not a message file";
    case FileKind::kSocket: return "it is a socket, not a message file";
    default: return "it is not a regular file";
  }
}

std::string KindReason(FileKind kind, const std::string& file, const char* wanted) {
  const std::string w = wanted;
  switch (kind) {
    case FileKind::kRegular: return std::string();
    case FileKind::kFifo: return "it is a FIFO (a named pipe), not " + w;
    case FileKind::kDevice: return "it is a device, not " + w;
    case FileKind::kSocket: return "it is a socket, not " + w;
    case FileKind::kOther: return "it is not a regular file";
    // Only a folder or a missing file goes on from here, since their reason depends on what the
    // system says about this very path.
    default: break;
  }
#ifndef _WIN32
  if (kind == FileKind::kDirectory) {
    // Listing a folder takes read permission and reaching its entries takes search permission, so
    // both are asked for.
    if (::access(file.c_str(), R_OK | X_OK) != 0 && (errno == EACCES || errno == EPERM))
      return "it is a folder that this user may not read (permission denied): the files in it cannot be listed";
    return "it is a folder, not a file";
  }
  // What stat() said, rather than "does not exist" for every failure.
  struct stat st;
  errno = 0;
  if (::stat(file.c_str(), &st) != 0) {
    switch (errno) {
      case ENOENT: return "the file does not exist";
      case EACCES:
      case EPERM: return "a folder on its path may not be searched by this user: permission denied";
      case ENOTDIR: return "a part of its path is a file, not a folder";
      case ELOOP: return "its path has too many symbolic links (a loop)";
      case ENAMETOOLONG: return "its name is too long";
      default: return std::string("it cannot be reached: ") + std::strerror(errno);
    }
  }
  // Reached when stat() succeeds now although the kind was taken as missing: the file appeared in
  // between, and the answer keeps to the earlier look.
  return "the file does not exist";
#else
  (void)file;
  return KindReason(kind);
#endif
}

// Anything but a folder gets the code that StgOpenStorage gives for a file that is no compound
// file, so a refusal made before opening reads like one from the storage layer.
HRESULT RefusalResult(FileKind kind) {
  return kind == FileKind::kDirectory ? STG_E_ACCESSDENIED : STG_E_FILEALREADYEXISTS;
}

// Goes from the plainest cause to the least certain: first the kind of file, then permissions,
// then content. An empty result means there is nothing to add to the HRESULT.
std::string ExplainOpenFailure(HRESULT hr, const std::string& file) {
  FileKind kind = KindOf(file);
  if (kind != FileKind::kRegular) {
    std::string why = KindReason(kind, file, "a message file");
    if (kind == FileKind::kMissing && !IsUtf8(file))
      why += " (its name is not UTF-8; the name's bytes were passed on unchanged)";
    return why;
  }
  FileKind status = FileKind::kMissing;
  bool writable = false;
  StatusOf(file, &status, &writable);
  if (hr == kMsgAccess) {
    const char* kReadOnlyHint =
        ", and the module opens a message for reading and writing; 'trelvane get --read-only' lets the module "
        "read a private copy of it, and 'trelvane props' lists its properties, opening it for reading only";
    // No write bit is set for anyone, as with mode 0444. A file of mode 0644 owned by another user
    // passes this test and is caught by access() below.
    if (!writable) return std::string("the file is read-only") + kReadOnlyHint;
#ifndef _WIN32
    // What this user may do, not what the mode bits say: a read-only file system, or a file
    // another user owns, refuses the open as a sharing conflict would.
    errno = 0;
    if (::access(file.c_str(), W_OK) != 0) {
      if (errno == EROFS) return std::string("the file lies on a read-only file system") + kReadOnlyHint;
      if (errno == EACCES || errno == EPERM) return std::string("this user may not write the file") + kReadOnlyHint;
    }
#endif
    // With the mode bits and this user's rights ruled out, a sharing conflict is the explanation
    // left.
    return "the file is in use by another program; 'trelvane get --read-only' lets the module read a private copy "
           "of it while the other program lets it be read";
  }
  if (hr == kMsgOpen) {
    std::string why = NotCompoundReason(file);
    return why.empty() ? "it is a compound file but not a readable message, or it is damaged" : why;
  }
  if (hr == STG_E_FILEALREADYEXISTS || hr == STG_E_INVALIDHEADER) return NotCompoundReason(file);
  return std::string();
}

// Empty covers two cases: the signature is present, or the file could not be examined. It must not
// be taken as proof that the file is a compound file.
std::string NotCompoundReason(const std::string& file) {
  if (KindOf(file) != FileKind::kRegular) return std::string();
  unsigned char sig[8] = {};
  std::size_t got = 0;
  if (std::FILE* in = OpenForReading(file)) {
    got = std::fread(sig, 1, sizeof sig, in);
    std::fclose(in);
  } else {
    return std::string();
  }
  static const unsigned char kCompound[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  // A file shorter than the signature, an empty one included, is refused on its length, before the
  // zero-filled rest of sig is compared.
  if (got < 8 || std::memcmp(sig, kCompound, 8) != 0) return "it is not a compound file, so not a .msg message";
  return std::string();
}

std::string OpenFailureText(const std::string& file, const std::string& step, HRESULT hr) {
  std::string why = NotCompoundReason(file);
  if (why.empty()) return std::string();
  std::string name = HresultName(hr);
  return "cannot open " + ShownPath(file) + ": " + why + " (" + step + " answered " + HexHresult(hr) +
         (name.empty() ? std::string() : " " + name) + ")";
}

std::string NoMessagePropertiesText(const std::string& file) {
  return ShownPath(file) + " is a compound file, but it holds no message properties (it has no "
                           "__properties_version1.0 stream, so it is not a .msg message)";
}

// True only when the storage opened and the stream was definitely not found. Any other failure
// gives false, so false does not prove that the stream exists.
bool LacksPropertyStream(const std::string& file) {
  WString w = WidenPath(file);
  tv::ComPtr<IStorage> storage;
  if (FAILED(StgOpenStorage(w.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, storage.put())) ||
      !storage)
    return false;
  tv::ComPtr<IStream> s;
  // Storage streams can only be opened with exclusive sharing, even for reading, whatever mode the
  // storage itself has.
  HRESULT hr = storage->OpenStream(TVW("__properties_version1.0"), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put());
  return hr == STG_E_FILENOTFOUND;
}

bool HasBodyProperty(const std::string& file) {
  // The property list, read through the messaging layer: a body stream that the list does not
  // name (a stray stream) is no body of the message.
  MessageReader reader;
  std::string step, message;
  if (FAILED(reader.Open(file, &step, &message))) return false;
  for (ULONG tag : reader.Tags())
    if (PROP_ID(tag) == 0x1000) return true;
  return false;
}

// path_ is set as soon as the temporary file exists, so this also removes a partial copy left by a
// Take that failed. The registered path is cleared before the file goes.
StandardInputCopy::~StandardInputCopy() {
  if (path_.empty()) return;
  SetStandardInputCopy(std::string());
#ifdef _WIN32
  WString w = WidenPath(path_);
  _wremove(reinterpret_cast<const wchar_t*>(w.c_str()));
#else
  ::unlink(path_.c_str());
#endif
}

// Copies standard input to a temporary file and puts its path in place of "-", so later code deals
// with ordinary files. Without a "-" it succeeds and reads nothing.
bool StandardInputCopy::Take(std::vector<std::string>* files, std::string* error) {
  std::size_t dashes = 0;
  for (const std::string& f : *files) dashes += f == "-";
  if (dashes == 0) return true;
  if (dashes > 1) {
    *error = "'-' (standard input) can stand for one FILE only";
    return false;
  }
  std::FILE* copy = nullptr;
#ifdef _WIN32
  // Text mode would change line endings and could stop at a Ctrl-Z byte, damaging a binary
  // message.
  _setmode(_fileno(stdin), _O_BINARY);
  WCHAR dir[MAX_PATH + 1], name[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, dir) && GetTempFileNameW(dir, TVW("tvs"), 0, name)) {
    // GetTempFileNameW has already created the file when its number argument is 0, so the path is
    // recorded before the open, which may still fail.
    path_ = NarrowPath(name, std::wcslen(reinterpret_cast<const wchar_t*>(name)));
    copy = _wfopen(reinterpret_cast<const wchar_t*>(name), L"wb");
  }
#else
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/trelvane-stdin-XXXXXX";
  int fd = ::mkstemp(pattern.data());  // created for this user only (0600)
  if (fd >= 0) {
    path_ = pattern;
    copy = ::fdopen(fd, "wb");
    // Without a stream nothing else would close the descriptor; the file itself is left to the
    // destructor through path_.
    if (!copy) ::close(fd);
  }
#endif
  if (!copy) {
    *error = "cannot make a temporary copy of standard input: " + std::string(std::strerror(errno));
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;)
    if (std::fwrite(buf, 1, n, copy) != n) ok = false;
  if (std::ferror(stdin)) ok = false;
  // Buffered data may reach the disk only here, so a full disk can first show up as a failed
  // close.
  if (std::fclose(copy) != 0) ok = false;
  if (!ok) {
    *error = "cannot copy standard input into " + ShownPath(path_) + ": " + std::strerror(errno);
    return false;
  }
  // Names are replaced only once the copy is complete; after a failure the caller's list is
  // unchanged.
  for (std::string& f : *files)
    if (f == "-") f = path_;
  SetStandardInputCopy(path_);
  return true;
}

}  // namespace host
