/*
 * Turns the words of a command line into an Options record and builds the matching help text, with
 * one static table behind both. The caller passes a mask of option bits, and table rows whose bit
 * is not in it are skipped, so a command knows only its own options. ParseOptions first has
 * Ungrouped split words such as "-rj2", then looks up the option words in the table, fetches their
 * values and stores the results through a switch on the bit. The first error ends the parse with a
 * message; what was stored before it stays in the record.
 */
#include "options.h"

#include <charconv>

namespace host {
namespace {

// A row is one spelling, not one bit: --text, --html and --rtf share a bit, so code that must tell
// them apart reads longName.
struct OptionDoc {
  unsigned bit;
  const char* shortName;  // "-r", or nullptr
  const char* longName;   // "--recursive"
  const char* argument;   // "N", or nullptr
  const char* help;
};

// Row order is also the order of the help lines. The two --output rows have the same names but
// different bits; with both bits in the mask ParseOptions would take the later row, so a command
// should allow only one of them.
const OptionDoc kOptions[] = {
    {kOptJson, nullptr, "--json", nullptr, "print JSON (one object per file per line when there are several files)"},
    {kOptJsonl, nullptr, "--jsonl", nullptr, "print JSON Lines: one object per file on one line, for a single file too"},
    {kOptStopAtFirst, nullptr, "--stop-at-first", nullptr, "end the read after the first value found (the body excepted)"},
    {kOptModule, nullptr, "--module", "PATH", "load this module file instead of the tool's own (build/module, or lib/trelvane installed)"},
    {kOptRegistered, nullptr, "--registered", nullptr,
     "create the format object through the registry (after 'trelvane register')"},
    {kOptRecursive, "-r", "--recursive", nullptr, "read the .msg files of folders and of all their subfolders"},
    {kOptJobs, "-j", "--jobs", "N", "read N files at once (default: the number of processors)"},
    {kOptNoProgress, nullptr, "--no-progress", nullptr, "no progress line on standard error"},
    {kOptUtc, nullptr, "--utc", nullptr, "show times in UTC"},
    {kOptTail, nullptr, "--tail", "N", "only the last N entries"},
    {kOptOutput, "-o", "--output", "DIR", "save into DIR (default: the current folder)"},
    {kOptForce, "-f", "--force", nullptr, "replace files that already exist"},
    {kOptBodyKind, nullptr, "--text", nullptr, "the plain-text body (the default)"},
    {kOptBodyKind, nullptr, "--html", nullptr, "the HTML body"},
    {kOptBodyKind, nullptr, "--rtf", nullptr, "the RTF body, decompressed"},
    {kOptOutputFile, "-o", "--output", "FILE", "write into FILE instead of standard output"},
    {kOptDir, "-d", "--dir", "DIR", "write one .eml file a message into DIR"},
    {kOptMbox, nullptr, "--mbox", nullptr, "write all messages as one mbox (to -o FILE or standard output)"},
    {kOptReadOnly, nullptr, "--read-only", nullptr,
     "let the module read a private copy, so that FILE is never opened for writing (a read-only file or medium)"},
};

// std::from_chars skips no blanks and takes no plus sign, so " 5" and "+5" are refused. *out is
// written only on success, so the caller's earlier value survives a bad one.
bool TakeNumber(const std::string& text, const char* option, long long min, long long* out, std::string* error) {
  long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The pointer check refuses trailing text: "12x" yields 12 but stops at the x. A number too
  // large for long long is reported through ec.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < min) {
    *error = std::string(option) + " needs a whole number" + (min > 0 ? " of at least 1" : " of 0 or more") +
             ", not '" + text + "'";
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

// A bit shared by several rows yields an entry for each, so kOptBodyKind adds three.
std::vector<OptionSpec> OptionSpecs(unsigned allowed) {
  std::vector<OptionSpec> specs;
  for (const OptionDoc& d : kOptions)
    if (allowed & d.bit) specs.push_back({d.longName, d.shortName ? d.shortName : "", d.argument != nullptr});
  return specs;
}

std::string OptionHelp(unsigned allowed, const char* jsonText, const char* utcText) {
  std::string s;
  for (const OptionDoc& d : kOptions) {
    if (!(allowed & d.bit)) continue;
    std::string left = "  ";
    left += d.shortName ? std::string(d.shortName) + ", " : std::string();
    left += d.longName;
    if (d.argument) left += std::string(" ") + d.argument;
    // Help texts line up after 24 characters: "  -o, --output DIR" has 18 and gets 6 spaces. A
    // left part that already fills the column is still kept apart by two spaces.
    if (left.size() < 24) left.resize(24, ' ');
    else left += "  ";
    // --jsonl has a bit of its own, so jsonText does not replace its line.
    s += left + (d.bit == kOptJson && jsonText ? jsonText : d.bit == kOptUtc && utcText ? utcText : d.help) + "\n";
  }
  // Help has no table row and no bit, so its line is added for every mask, with spaces typed to
  // reach the same column.
  s += "  -h, --help            print this help\n";
  return s;
}

namespace {

const OptionDoc* ShortOption(char c, unsigned allowed) {
  for (const OptionDoc& d : kOptions)
    if ((allowed & d.bit) && d.shortName && d.shortName[1] == c) return &d;
  return nullptr;
}

// Grouped short options as separate words: "-rj2" is "-r" "-j2", "-rfo" "DIR" is "-r" "-f"
// "-o" "DIR". A letter that takes a value takes the rest of the word (or the next word). The
// words after "--" are left alone.
std::vector<std::string> Ungrouped(const std::vector<std::string>& args, std::size_t from, unsigned allowed) {
  // Words before `from` are copied unchanged, so the same index still marks the first word to
  // parse in the result. `from` must not exceed the number of words.
  std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(from));
  bool done = false;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") done = true;
    if (done || a.size() <= 2 || a[0] != '-' || a[1] == '-') {
      out.push_back(a);
      continue;
    }
    std::vector<std::string> parts;
    std::size_t k = 1;
    for (; k < a.size(); ++k) {
      // h has no table row but is valid in a group for every command, so it is let through before
      // the lookup.
      const OptionDoc* d = a[k] == 'h' ? nullptr : ShortOption(a[k], allowed);
      if (a[k] != 'h' && !d) break;  // not a group: the parser says what is wrong with it
      if (d && d->argument) {
        // With "-rfj8" the j takes "8" and gives "-j8". With "-rfo" nothing is left, so a bare
        // "-o" comes out and ParseOptions takes the next word as its value.
        parts.push_back(std::string("-") + a[k] + a.substr(k + 1));
        // Marks the word as fully read; a smaller k after the loop means that an unknown letter
        // stopped it.
        k = a.size();
        break;
      }
      parts.push_back(std::string("-") + a[k]);
    }
    // One unknown letter discards all the parts, so the error message can quote the word as it was
    // typed.
    if (k < a.size()) out.push_back(a);
    else out.insert(out.end(), parts.begin(), parts.end());
  }
  return out;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& given, std::size_t from, unsigned allowed, Options* o,
                  std::string* error) {
  const std::vector<std::string> args = Ungrouped(given, from, allowed);
  bool optionsDone = false;
  bool moduleGiven = false;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty word are positional. After "--" so is everything else, a second "--"
    // included.
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      o->positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
      continue;
    }
    // Parsing goes on after a help request, so a later bad option still makes the call fail.
    if (a == "--help" || a == "-h") {
      o->help = true;
      continue;
    }
    // --name=value and -jN forms.
    std::string name = a, value;
    bool hasValue = false;
    if (a.rfind("--", 0) == 0) {
      // The split is at the first '=', so a value may contain more of them: "--output=a=b" gives
      // the value "a=b".
      std::size_t eq = a.find('=');
      if (eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        hasValue = true;
      }
    } else if (a.size() > 2) {
      name = a.substr(0, 2);
      value = a.substr(2);
      hasValue = true;
    }
    const OptionDoc* doc = nullptr;
    for (const OptionDoc& d : kOptions)
      if ((allowed & d.bit) && (name == d.longName || (d.shortName && name == d.shortName))) doc = &d;
    // A value given to a flag, as in "--json=1", is refused with the same message, but without a
    // suggestion because the name was found.
    if (!doc || (hasValue && !doc->argument)) {
      *error = "unknown option '" + a + "'";
      // The nearest option of the command, for a slip of the keyboard (--josn).
      if (!doc && name.size() > 2) {
        std::vector<std::string> names;
        for (const OptionDoc& d : kOptions)
          if (allowed & d.bit) names.push_back(d.longName);
        names.push_back("--help");
        std::string nearest = Nearest(name, names);
        if (!nearest.empty()) *error += "; did you mean " + nearest + "?";
      }
      return false;
    }
    if (doc->argument && !hasValue) {
      if (i + 1 >= args.size()) {
        *error = std::string(doc->longName) + " needs " +
                 (doc->bit == kOptModule      ? "the path of a module file"
                  : doc->bit == kOptOutput   ? "a folder"
                  : doc->bit == kOptOutputFile ? "a file name"
                  : doc->bit == kOptDir      ? "a folder"
                                             : "a number");
        return false;
      }
      // The next word is taken even if it starts with a dash: "--tail -5" reaches TakeNumber as
      // "-5" and is refused there as below 0.
      value = args[++i];
    }
    switch (doc->bit) {
      case kOptJson: o->json = true; break;
      // Sets json too, so code that only asks whether JSON is wanted need not know about JSON
      // Lines.
      case kOptJsonl: o->json = o->jsonl = true; break;
      case kOptStopAtFirst: o->stopAtFirst = true; break;
      case kOptRecursive: o->recursive = true; break;
      case kOptUtc: o->utc = true; break;
      case kOptForce: o->force = true; break;
      case kOptReadOnly: o->readOnly = true; break;
      case kOptNoProgress: o->progress = false; break;
      case kOptBodyKind:
        // Skipping the two dashes turns "--html" into "html". The count rises only when the kind
        // changes: a repeated --html adds nothing, while --rtf after it adds one.
        if (o->bodyKind != doc->longName + 2) ++o->bodyKinds;
        o->bodyKind = doc->longName + 2;
        break;
      case kOptMbox: o->mbox = true; break;
      case kOptDir:
        if (value.empty()) {
          *error = "--dir needs a folder";
          return false;
        }
        o->dir = value;
        break;
      case kOptOutputFile:
        if (value.empty()) {
          *error = "--output needs a file name";
          return false;
        }
        o->outFile = value;
        break;
      case kOptJobs: {
        long long n = 0;
        if (!TakeNumber(value, "--jobs", 1, &n, error)) return false;
        // The cap is applied while n is still a long long, so a huge value cannot wrap in the
        // narrower type: 5000 becomes 1024.
        o->jobs = static_cast<unsigned>(n > 1024 ? 1024 : n);
        break;
      }
      case kOptTail:
        if (!TakeNumber(value, "--tail", 0, &o->tail, error)) return false;
        break;
      case kOptOutput:
        if (value.empty()) {
          *error = "--output needs a folder";
          return false;
        }
        o->outDir = value;
        break;
      case kOptModule:
      case kOptRegistered:
        if (doc->bit == kOptModule && value.empty()) {
          *error = "--module needs the path of a module file";
          return false;
        }
        // Other options may be repeated, but a second module choice is an error, even the same one
        // again.
        if (moduleGiven) {
          *error = "choose one module: --module PATH or --registered, once";
          return false;
        }
        moduleGiven = true;
        o->module.kind = doc->bit == kOptModule ? ModuleChoice::kPath : ModuleChoice::kRegistered;
        // For --registered the value is empty, so the path is empty as well.
        o->module.path = value;
        break;
    }
  }
  return true;
}

}  // namespace host
