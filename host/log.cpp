// `trelvane log [PATH]`: the error log as readable entries, through errlog's log reader. Without
// PATH the user's log is read, found by the same naming step the module uses.
#include <cstdio>
#include <string>
#include <vector>

#include "errlog/err_log.h"
#include "errlog/log_reader.h"
#include "host/cli.h"
#include "host/cli_internal.h"
#include "host/hresults.h"
#include "host/text.h"
#include "host/values.h"

namespace host {
namespace {

std::string TimeText(const SYSTEMTIME& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds);
  return buf;
}

std::string Utf8(const host::WString& w) { return Narrow(w.data(), w.size()); }
std::string Quote(const host::WString& w) { return JsonQuote(w.data(), w.size()); }

// The name is appended only when HresultName has one, so a code without a name shows as its bare
// hex form with no trailing blank.
std::string CodeText(LONG code) {
  std::string name = HresultName(code);
  return HexHresult(code) + (name.empty() ? "" : " " + name);
}

std::string EntryText(const ErrLogRecord& r) {
  // A damaged entry shows only its place and sizes and returns here; its time, code and texts are
  // not used.
  if (r.damaged)
    return "offset " + std::to_string(r.offset) + ": DAMAGED entry (Size " + std::to_string(r.size) + ", " +
           std::to_string(r.damagedBytes) + " bytes to the end of the file are not a whole entry)\n";
  std::string s = TimeText(r.time) + "  " + CodeText(r.code) + "  level " + std::to_string(r.level) + "  " +
                  Utf8(r.source) + "  " + (r.function.empty() ? std::string("(no function)") : Utf8(r.function)) + "\n";
  std::string msg = Utf8(r.message);
  // Splits the message at line feeds and indents each piece by four blanks, dropping a carriage
  // return before the break: "a\r\nb" prints as the two lines a and b. The exit test comes after
  // the append, so an empty message still gives one indented line.
  std::size_t start = 0;
  for (;;) {
    std::size_t end = msg.find('\n', start);
    std::string line = msg.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    s += "    " + line + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (r.textCut) s += "    (a text of this entry was too long and is shown cut)\n";
  return s;
}

// Both shapes carry "damaged", so a reader of the JSON can test that key before looking for the
// time, code and texts, which a damaged entry lacks.
std::string EntryJson(const ErrLogRecord& r) {
  std::string s = "{\"offset\": " + std::to_string(r.offset) + ", \"size\": " + std::to_string(r.size);
  if (r.damaged) return s + ", \"damaged\": true, \"damaged_bytes\": " + std::to_string(r.damagedBytes) + "}";
  char t[64];
  std::snprintf(t, sizeof t, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", r.time.wYear, r.time.wMonth, r.time.wDay,
                r.time.wHour, r.time.wMinute, r.time.wSecond, r.time.wMilliseconds);
  s += ", \"time\": \"" + std::string(t) + "\", \"code\": \"" + HexHresult(r.code) + "\", \"code_name\": " +
       (HresultName(r.code).empty() ? "null" : JsonQuote(HresultName(r.code))) +
       ", \"level\": " + std::to_string(r.level) + ", \"source\": " + Quote(r.source) +
       ", \"function\": " + Quote(r.function) + ", \"message\": " + Quote(r.message) +
       ", \"damaged\": false, \"text_cut\": " + (r.textCut ? "true" : "false") + "}";
  return s;
}

}  // namespace

// Collects the entries in memory and writes them once the read loop has ended, so a read that
// fails part-way still prints the entries before the failure and then returns kExitFailed.
int RunLog(const Options& o, std::FILE* out, std::FILE* err) {
  if (o.positional.size() > 1) {
    Complain(err, "log: give at most one log file");
    return kExitUsage;
  }
  host::WString path;
  const bool userLog = o.positional.empty();
  if (userLog) {
    // The same naming step the module runs before its first entry.
    ErrLog naming;
    naming.ResolveNames(nullptr);
    // The path is copied while `naming` is alive, because the end of this block destroys it and
    // the path is needed further down.
    const WCHAR* p = naming.LogPath();
    std::size_t n = 0;
    while (p[n]) ++n;
    path.assign(p, n);
    if (path.empty()) {
      Complain(err, "log: this user has no log path (neither XDG_DATA_HOME nor HOME is set, or it is too long)");
      return kExitFailed;
    }
  } else {
    path = Widen(o.positional[0]);
  }
  const std::string shown = Narrow(path);

  ErrLogReader reader;
  if (!reader.Open(path.c_str())) {
    // For the user's own log, a file that does not open is taken as the state before the first
    // entry and ends with kExitOk; for a file named on the command line it is an error.
    if (userLog) {
      // Nothing has been logged yet.
      if (o.json) std::fprintf(out, "{\n  \"path\": %s,\n  \"exists\": false,\n  \"entries\": []\n}\n", JsonQuote(shown).c_str());
      else std::fprintf(out, "no log at %s: nothing has been logged\n", shown.c_str());
      return kExitOk;
    }
    Complain(err, "log: cannot open " + shown);
    return kExitFailed;
  }
  std::string text, json;
  std::size_t count = 0;
  ErrLogRecord r;
  while (reader.Next(r)) {
    text += EntryText(r);
    // The comma goes in front of each entry but the first, so none trails the last; with no
    // entries the array closes as [].
    json += std::string(count ? ",\n" : "\n") + "    " + EntryJson(r);
    ++count;
    // A fresh record keeps the flags and texts of one entry, such as damaged or textCut, out of
    // the next.
    r = ErrLogRecord();
  }
  const bool readError = reader.HadReadError();
  if (o.json) {
    std::string doc = "{\n  \"path\": " + JsonQuote(shown) + ",\n  \"exists\": true,\n  \"damaged\": " +
                      (reader.FoundDamage() ? "true" : "false") + ",\n  \"entries\": [" + json +
                      (count ? "\n  ]" : "]") + "\n}\n";
    std::fwrite(doc.data(), 1, doc.size(), out);
  } else {
    if (count == 0) text = "the log " + shown + " is empty\n";
    std::fwrite(text.data(), 1, text.size(), out);
  }
  if (readError) {
    Complain(err, "log: reading " + shown + " failed part-way");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace host
