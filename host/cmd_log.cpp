// `trelvane log [PATH]`: the error log as readable entries. Without PATH the user's log is read,
// found by the same naming step the module uses.
//
// The log is streamed: each entry is printed as it is read, through a 64 KiB block, so a log of
// any size costs a fixed amount of memory. An entry is sound by the module's own rule (Size is
// 40 plus the three text lengths, and it fits in the file). Past a damaged stretch the listing
// goes on at the next offset where a plausible whole entry starts (sound, lengths flagged as
// the writer flags them, a real calendar time, a known level), whatever follows it: a log
// damaged after every entry still shows every entry.
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "errlog/err_log.h"
#include "errlog/log_walk.h"
#include "host/cli.h"
#include "host/commands.h"
#include "host/hresults.h"
#include "host/json.h"
#include "host/text.h"
#include "host/values.h"

namespace host {
namespace {

// Texts longer than this are shown cut (a damaged length cannot make the tool read gigabytes).
constexpr DWORD kMaxText = 1u << 20;

std::string TimeText(const SYSTEMTIME& t, char separator) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u%c%02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, separator, t.wHour,
                t.wMinute, t.wSecond, t.wMilliseconds);
  return buf;
}

// "0x80030002 STG_E_FILENOTFOUND (the file does not exist)"; a code 0 stands for no result.
std::string CodeText(LONG code) {
  if (code == 0) return HexHresult(code);
  std::string name = HresultName(code);
  return HexHresult(code) + (name.empty() ? "" : " " + name) + " (" + HresultSentence(code) + ")";
}

struct Item {
  bool damaged = false;
  __int64 offset = 0;
  __int64 end = 0;  // where the next item starts
  ErrLogEntry header = {};
  WString source, function, message;
  bool textCut = false;
};

class LogScan {
 public:
  LogScan(FILE* f, __int64 length) : walker_(f, length), length_(length) {}

  // The next item from the current position; false at the end or on a read error.
  bool Next(Item* item, bool withTexts) {
    if (pos_ >= length_ || readError_) return false;
    *item = Item();
    item->offset = pos_;
    if (!Header(pos_, &item->header)) {
      item->header = ErrLogEntry();
    } else if (ErrLogEntryIsSound(item->header, length_ - pos_)) {
      item->end = pos_ + item->header.Size;
      if (withTexts && !Texts(item)) {
        readError_ = true;
        return false;
      }
      pos_ = item->end;
      return true;
    }
    if (readError_) return false;
    item->damaged = true;
    item->end = Resync(pos_ + 1);
    pos_ = item->end;
    damaged_ = true;
    return true;
  }

  void Seek(__int64 at) { pos_ = at; }
  bool ReadError() const { return readError_; }
  bool Damaged() const { return damaged_; }

 private:
  bool Header(__int64 at, ErrLogEntry* h) {
    if (length_ - at < static_cast<__int64>(kErrLogHeaderBytes)) return false;
    if (!walker_.ReadHeader(at, *h)) {
      readError_ = true;
      return false;
    }
    return true;
  }

  bool Plausible(__int64 at) {
    ErrLogEntry h;
    if (!Header(at, &h) || !ErrLogEntryIsSound(h, length_ - at)) return false;
    const SYSTEMTIME& t = h.Time;
    return (h.SourceLength & kErrLogLengthFlag) && (h.FunctionLength & kErrLogLengthFlag) &&
           (h.MessageLength & kErrLogLengthFlag) && t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 &&
           t.wMonth <= 12 && t.wDay >= 1 && t.wDay <= 31 && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 &&
           t.wMilliseconds < 1000 && (h.Level == 0 || h.Level == 4096 || h.Level == 8192);
  }

  // The first offset from `from` at which a plausible whole entry starts; the end of the file
  // when there is none. What follows that entry does not matter: it may be damaged again, and
  // the next stretch is found the same way, however many there are.
  __int64 Resync(__int64 from) {
    for (__int64 at = from; length_ - at >= static_cast<__int64>(kErrLogHeaderBytes) && !readError_; ++at)
      if (Plausible(at)) return at;
    return length_;
  }

  bool Text(__int64 at, DWORD bytes, WString* text, bool* cut) {
    DWORD take = bytes;
    if (take > kMaxText) {
      take = kMaxText;
      *cut = true;
    }
    text->resize(take / 2);
    std::size_t done = 0;
    while (done < text->size() * 2) {
      std::size_t piece = text->size() * 2 - done;
      if (piece > 32768) piece = 32768;
      if (!walker_.Read(at + static_cast<__int64>(done), reinterpret_cast<BYTE*>(&(*text)[0]) + done, piece))
        return false;
      done += piece;
    }
    return true;
  }

  bool Texts(Item* item) {
    const DWORD s = item->header.SourceLength & ~kErrLogLengthFlag;
    const DWORD f = item->header.FunctionLength & ~kErrLogLengthFlag;
    const DWORD m = item->header.MessageLength & ~kErrLogLengthFlag;
    const __int64 at = item->offset + static_cast<__int64>(kErrLogHeaderBytes);
    return Text(at, s, &item->source, &item->textCut) && Text(at + s, f, &item->function, &item->textCut) &&
           Text(at + s + f, m, &item->message, &item->textCut);
  }

  ErrLogWalker walker_;
  __int64 length_;
  __int64 pos_ = 0;
  bool readError_ = false;
  bool damaged_ = false;
};

std::string Safe(const WString& w) { return TerminalText(Narrow(w), false); }

std::string DamageText(const Item& it, __int64 length) {
  std::string s = "offset " + std::to_string(it.offset) + ": DAMAGED entry (Size " + std::to_string(it.header.Size) +
                  ", " + std::to_string(it.end - it.offset) + " bytes ";
  if (it.end >= length) return s + "to the end of the file are not a whole entry)\n";
  return s + "are not a whole entry; the listing goes on at offset " + std::to_string(it.end) + ")\n";
}

std::string EntryText(const Item& r) {
  std::string s = TimeText(r.header.Time, ' ') + "  " + CodeText(r.header.Code) + "  level " +
                  std::to_string(r.header.Level) + "  " + Safe(r.source) + "  " +
                  (r.function.empty() ? std::string("(no function)") : Safe(r.function)) + "\n";
  std::string msg = Narrow(r.message);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = msg.find('\n', start);
    std::string line = msg.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    s += "    " + TerminalText(line, false) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (r.textCut) s += "    (a text of this entry was too long and is shown cut)\n";
  return s;
}

void EntryJson(JsonWriter& j, const Item& r) {
  j.BeginObject(true).MemberInt("offset", r.offset).MemberInt("size", r.header.Size);
  if (r.damaged) {
    j.MemberBool("damaged", true).MemberInt("damaged_bytes", r.end - r.offset).EndObject();
    return;
  }
  j.Member("time", TimeText(r.header.Time, 'T')).Member("code", HexHresult(r.header.Code)).Key("code_name");
  if (HresultName(r.header.Code).empty()) j.Null();
  else j.String(HresultName(r.header.Code));
  j.MemberInt("level", r.header.Level);
  j.Key("source").String(r.source.data(), r.source.size());
  j.Key("function").String(r.function.data(), r.function.size());
  j.Key("message").String(r.message.data(), r.message.size());
  j.MemberBool("damaged", false).MemberBool("text_cut", r.textCut).EndObject();
}

}  // namespace

int RunLog(const Options& o, std::FILE* out, std::FILE* err) {
  if (o.positional.size() > 1) return Usage(err, "log", "give at most one log file");
  WString path;
  const bool userLog = o.positional.empty();
  if (userLog) {
    // The same naming step the module runs before its first entry, without creating the
    // folders: the tool only reads.
    ErrLog naming;
    naming.ResolveNames(nullptr, false);
    const WCHAR* p = naming.LogPath();
    std::size_t n = 0;
    while (p[n]) ++n;
    path.assign(p, n);
    if (path.empty()) {
      Complain(err, "log: this user has no log path (neither XDG_DATA_HOME nor HOME is set, or it is too long)");
      return kExitFailed;
    }
  } else {
    path = WidenPath(o.positional[0]);
  }
  const std::string raw = NarrowPath(path);
  const std::string shown = ShownPath(raw);

  FileKind kind = KindOf(raw);
  if (kind != FileKind::kRegular && kind != FileKind::kMissing) {
    Complain(err, "log: cannot read " + shown + ": " + KindReason(kind, raw, "a log file"));
    return kExitFailed;
  }
  FILE* f = kind == FileKind::kMissing ? nullptr : _wfsopen(path.c_str(), TVW("rb"), _SH_DENYNO);
  if (!f) {
    if (userLog && kind == FileKind::kMissing) {
      // Nothing has been logged yet.
      if (o.json) {
        JsonWriter j;
        j.BeginObject().Key("path").Path(raw).MemberBool("exists", false).Key("entries").BeginArray().EndArray();
        Print(out, j.EndObject().Text() + "\n");
      } else {
        Print(out, "no log at " + shown + ": nothing has been logged\n");
      }
      return kExitOk;
    }
    Complain(err, "log: cannot open " + shown + (kind == FileKind::kMissing ? ": the file does not exist" : ""));
    return kExitFailed;
  }
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  __int64 length = -1;
  if (_fseeki64(f, 0, SEEK_END) == 0) length = _ftelli64(f);
  if (length < 0) {
    Complain(err, "log: cannot read " + shown + ": its length cannot be found");
    return kExitFailed;
  }

  LogScan scan(f, length);
  Item item;
  // A file of which no part is a log entry (a message, say) is not a log, rather than a log
  // damaged from its first byte to its last.
  if (length > 0 && scan.Next(&item, false) && item.damaged && item.offset == 0 && item.end >= length) {
    const std::string why = shown + " is not an error log: none of its " + std::to_string(length) +
                            " bytes is a whole log entry";
    if (o.json) {
      JsonWriter j;
      j.BeginObject().Key("path").Path(raw).MemberBool("exists", true).MemberBool("damaged", true);
      j.Member("message", why).Key("entries").BeginArray().EndArray();
      Print(out, j.EndObject().Text() + "\n");
    }
    Complain(err, "log: " + why);
    return kExitFailed;
  }
  scan = LogScan(f, length);
  // A first pass over the headers only finds where the last N entries start and, for JSON,
  // whether the log is damaged (its key comes before the entries).
  __int64 start = 0;
  bool damaged = false;
  if (o.tail >= 0 || o.json) {
    std::deque<__int64> last;
    while (scan.Next(&item, false)) {
      if (item.damaged) continue;
      if (o.tail >= 0) {
        last.push_back(item.offset);
        if (static_cast<long long>(last.size()) > o.tail) last.pop_front();
      }
    }
    damaged = scan.Damaged();
    if (o.tail >= 0) start = last.empty() ? length : last.front();
    scan = LogScan(f, length);
    scan.Seek(start);
  }

  std::size_t count = 0, damages = 0;
  __int64 damagedBytes = 0;
  if (o.json) {
    // The document is written piece by piece: head, one line per entry, tail.
    JsonWriter head;
    head.BeginObject().Key("path").Path(raw).MemberBool("exists", true).MemberBool("damaged", damaged);
    std::string h = head.Text();
    Print(out, h + ",\n  \"entries\": [");
    while (scan.Next(&item, true)) {
      JsonWriter j(true);
      EntryJson(j, item);
      Print(out, std::string(count ? ",\n" : "\n") + "    " + j.Text());
      ++count;
      if (item.damaged) {
        ++damages;
        damagedBytes += item.end - item.offset;
      }
    }
    Print(out, std::string(count ? "\n  ]" : "]") + "\n}\n");
  } else {
    while (scan.Next(&item, true)) {
      if (item.damaged) {
        ++damages;
        damagedBytes += item.end - item.offset;
        Print(out, DamageText(item, length));
      } else {
        Print(out, EntryText(item));
        ++count;
      }
    }
    // (--tail 0 asks for no entry: it gets none, without a word.)
    if (count == 0 && damages == 0 && o.tail != 0) Print(out, "the log " + shown + " is empty\n");
  }
  if (scan.ReadError()) {
    Complain(err, "log: reading " + shown + " failed part-way");
    return kExitFailed;
  }
  if (damages) {
    Complain(err, "log: " + shown + " is damaged: " + std::to_string(damagedBytes) + " bytes in " +
                      std::to_string(damages) + (damages == 1 ? " stretch are" : " stretches are") +
                      " not whole entries (shown as DAMAGED)");
    return kExitFailed;
  }
  if (damaged) {
    Complain(err, "log: " + shown + " is damaged before the entries shown (run without --tail to see where)");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace host
