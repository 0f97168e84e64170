// The command table of the tool: each command's help text and options, and the dispatch. The
// commands themselves live in one file each (cmd_*.cpp); options.cpp parses the options.
#include "host/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/commands.h"
#include "options.h"

namespace host {
namespace {

// Dispatch appends the newline when it answers --version, so the text here must not end in one.
const char kVersion[] = "trelvane 1.1";

// This text is written by hand, while the option lists in the per-command help come from
// OptionHelp. A command or option added to kCommands does not show up here by itself. Dispatch
// prints the text on standard output when help was asked for, and on standard error when the
// command line was empty.
const char kUsage[] =
    "Usage: trelvane COMMAND [OPTIONS] [ARGUMENTS]\n"
    "\n"
    "Reads and writes the properties of .msg message files through the Trelvane module,\n"
    "loaded the way a COM host loads it.\n"
    "\n"
    "Commands:\n"
    "  get FILE... [ATTRIBUTE...]     print properties (default: all eleven names)\n"
    "  set FILE ATTRIBUTE=VALUE...    write properties and save the file\n"
    "  info [FILE...]                 the module's strings; with files, what each file holds\n"
    "  props FILE...                  every property of the message, with its tag\n"
    "  recipients FILE...             sender and recipients, with their SMTP addresses\n"
    "  attachments FILE               list the attachments of a message\n"
    "  extract FILE                   save the attachments of a message as files\n"
  "  body FILE...                   print a body of a message: text, HTML or RTF\n"
  "  convert FILE...                convert messages to .eml (RFC 5322, MIME) or mbox\n"
    "  register | unregister          run the module's registration entry points\n"
    "  log [PATH]                     print the error log (the user's log by default)\n"
    "\n"
    "Options:\n"
    "  -h, --help            print this help, or a command's help after the command\n"
    "  --version             print the version\n"
    "  --json                print JSON (get, set, info, props, recipients, attachments, extract, log)\n"
    "  --jsonl               print JSON Lines, one line per file, for one file too (get, info, props, recipients)\n"
    "  -r, --recursive       read the .msg files of folders and their subfolders (get, props, info, recipients)\n"
    "  -j, --jobs N          read N files at once (get, props, info, recipients)\n"
    "  --no-progress         no progress line on standard error (get, props, info, recipients)\n"
    "  --utc                 times in UTC (get, set, props)\n"
    "  --stop-at-first       end a read after the first value found (get)\n"
    "  --module PATH         load this module file (get, set, info, register, unregister)\n"
    "  --registered          create the format object through the registry (get, set, info)\n"
    "  --tail N              only the last N entries (log)\n"
    "  -o, --output DIR      save into DIR (extract)\n"
    "  -f, --force           replace files that already exist (extract)\n"
    "\n"
    "Run 'trelvane COMMAND --help' for the options of a command.\n"
    "\n"
    "Environment:\n"
    "  TRELVANE_ACP           the ANSI code page (a Windows code page number; default 65001, UTF-8)\n"
    "  TRELVANE_REGISTRY_DIR  the folder of the registry files\n"
    "  TRELVANE_STORAGE_DIAG  1: also tell the first damage found in each compound file on standard error\n"
    "  XDG_DATA_HOME          the folder of the error log and, without TRELVANE_REGISTRY_DIR, the registry\n"
    "  XDG_CONFIG_HOME        the user's application-data folder (CSIDL_APPDATA)\n"
    "  HOME                   the home folder, for the folders above when their variable is not set\n"
    "  TZ                     the time zone of local times\n"
    "\n"
    "Exit status: 0 success, 1 failure (the result is printed; with several files, any of them failed),\n"
    "2 wrong command line.\n";

// For the commands that read messages.
const char kStandardInputNote[] =
    "FILE '-' is standard input: the message is copied to a private temporary file and read there.\n";

// Lays the property names out in rows of four for the help of get, each row indented by two
// spaces. The break comes after indexes 3 and 7, where i % 4 is 3, so eleven names make rows of 4,
// 4 and 3; index 10 ends the list with a bare newline, so no stray indent follows. The bound 11
// has to stay in step with kPropertyNames, and with the word "eleven" in the help texts.
std::string NamesList() {
  std::string s = "  ";
  for (int i = 0; i < 11; ++i) s += std::string(kPropertyNames[i]) + (i == 10 ? "\n" : i % 4 == 3 ? "\n  " : " ");
  return s;
}

// One row of the command table. The name is matched exactly, case included. The options are a mask
// of kOpt bits, which Dispatch hands to ParseOptions and CommandTable expands with OptionSpecs.
// The help is a function rather than a text because it is put together at run time from OptionHelp
// and other pieces; it is called when a command's help is asked for, so other runs do not pay for
// building it.
struct Command {
  const char* name;
  unsigned options;
  std::string (*help)();
};

// The mask given to OptionHelp repeats the one in the get row of kCommands; change both together,
// or the help and the parser disagree. The same holds for the other help functions below. The
// decimal tag in the example, 3604511, is 0x0037001F: the property id 0x0037 (PR_SUBJECT) in the
// high 16 bits and the type 0x001F (Unicode text) in the low ones, 55 * 65536 + 31.
std::string GetHelp() {
  return "Usage: trelvane get [--json | --jsonl] [--stop-at-first] [-r] [-j N] [--no-progress] [--utc]\n"
         "                    [--read-only] [--module PATH | --registered] FILE... [ATTRIBUTE...]\n"
         "\n"
         "Opens each FILE with the module and reads one value per ATTRIBUTE: a property name (any\n"
         "case) or a property tag in decimal (see 'trelvane props'). Without attributes all eleven\n"
         "names are read:\n" +
         NamesList() +
         "\n"
         "After the first FILE, an argument that is a property name or a decimal tag is an ATTRIBUTE\n"
         "(write ./NAME for a file of that name). A folder stands for the .msg files in it (-r: also\n"
         "in its subfolders). With several files, each file's records follow a '==> FILE <==' line,\n"
         "--json prints one object per file per line (JSON Lines; --jsonl does so for one file too,\n"
         "each line written whole, so parallel runs into one file keep their lines apart), standard\n"
         "error shows a progress line on a terminal and a summary, and the exit status is 1 if any\n"
         "file failed.\n"
         "\n"
         "The module opens a message for reading and writing, alone; a file that may not be written\n"
         "(read-only, on read-only media, held open by a reader) answers 0x8004020B E_MSG_ACCESS.\n"
         "--read-only copies each FILE (opened for reading only) and lets the module read the private\n"
         "copy, with the same answers; the original is never opened for writing.\n"
         "\n" +
         std::string(kStandardInputNote) +
         "\n"
         "Options:\n" +
         OptionHelp(kOptJson | kOptJsonl | kOptStopAtFirst | kOptRecursive | kOptJobs | kOptNoProgress | kOptUtc |
                        kOptReadOnly | kOptModule | kOptRegistered,
                    "print {\"file\", \"hresult\", \"records\": [...]} (see README)") +
         "\nExample: trelvane get message.msg SUBJECT 3604511\n";
}

// Standard input serves a value here (@-), not FILE: set is not among the commands for which
// Dispatch replaces a '-' argument by a copy, so the stream is still unread when RunSet starts.
// OptionHelp gets a third text because --utc does two things in this command, showing times and
// reading d: values.
std::string SetHelp() {
  return "Usage: trelvane set [--json] [--utc] [--module PATH | --registered] FILE ATTRIBUTE=VALUE...\n"
         "\n"
         "Writes each value into the property that ATTRIBUTE names (a property name or a decimal\n"
         "tag) and saves FILE. Only properties the message already has can be written; when any\n"
         "value is refused, nothing is saved. VALUE is:\n"
         "  TEXT                 a text (s:TEXT for a text that starts like one of the forms below)\n"
         "  i:42                 a 32-bit integer\n"
         "  r:1.5                a floating-point number\n"
         "  b:true               a truth value (true/false, yes/no, on/off, 1/0)\n"
         "  d:2024-03-05T07:04:00  a date and time in whole seconds: local, or UTC with Z, or with\n"
         "                       its offset (+01:00); --utc takes times without one as UTC\n"
         "  @FILE                the text of a file: UTF-8, or UTF-16 with a byte order mark\n"
         "  @-                   the text of standard input\n"
         "Texts must be UTF-8 and hold no NUL character.\n"
         "\n"
         "Options:\n" +
         OptionHelp(kOptJson | kOptUtc | kOptModule | kOptRegistered,
                    "print {\"file\", \"hresult\", \"saved\", \"records\": [...]}",
                    "show times in UTC, and read d: values without an offset as UTC");
}

// The two usage lines are two forms of one command with a single option mask. Dispatch does not
// tell them apart: ParseOptions accepts the options of both forms, and RunInfo gets the parsed
// result whether or not files were named. The note is wrapped in std::string because two character
// arrays cannot be joined with +; one operand has to be a string object.
std::string InfoHelp() {
  return "Usage: trelvane info [--json | --jsonl] [--module PATH | --registered]\n"
         "       trelvane info [--json | --jsonl] [-r] [-j N] [--no-progress] FILE...\n"
         "\n"
         "Without FILE, prints the module's name, description and extension list (GetInfo) and the\n"
         "value it gives for the extension msg (GetExtensionValue). With files, prints for each what\n"
         "it holds, read through the messaging layer (opened for reading only): its size, whether it\n"
         "is a message, its class and subject, and its numbers of properties, recipients and\n"
         "attachments. Several files and folders are read as by 'trelvane get'.\n"
         "\n" +
         std::string(kStandardInputNote) +
         "\n"
         "Options:\n" +
         OptionHelp(kOptJson | kOptJsonl | kOptRecursive | kOptJobs | kOptNoProgress | kOptModule | kOptRegistered);
}

// The decimal tags that props prints are the ones get and set take as ATTRIBUTE, so a change to
// how tags are described here also concerns GetHelp and SetHelp.
std::string PropsHelp() {
  return "Usage: trelvane props [--json | --jsonl] [-r] [-j N] [--no-progress] [--utc] FILE...\n"
         "\n"
         "Prints every property of the message, read through the messaging layer: the tag in hex\n"
         "and decimal (the decimal tag is what 'get' and 'set' accept), the type, and the value, or\n"
         "the size of a large value. A named property (id 0x8000 and up) is shown with its property\n"
         "set and its number or name, as PSETID_Appointment:0x820D or PS_INTERNET_HEADERS:\"x-mailer\"\n"
         "(a set without a well-known name by its GUID), and the canonical name of a common one\n"
         "(PidLidAppointmentStartWhole). The file is opened for reading only. Several files and\n"
         "folders are read as by 'trelvane get'.\n"
         "\n" +
         std::string(kStandardInputNote) +
         "\n"
         "Options:\n" +
         OptionHelp(kOptJson | kOptJsonl | kOptRecursive | kOptJobs | kOptNoProgress | kOptUtc);
}

// The order of address sources given here is a promise to users who read the source name in the
// JSON; keep it in step with the lookup that RunRecipients uses. The second argument of OptionHelp
// shows the shape of that JSON, and its keys need the same care.
std::string RecipientsHelp() {
  return "Usage: trelvane recipients [--json | --jsonl] [-r] [-j N] [--no-progress] FILE...\n"
         "\n"
         "Prints who sent the message (the sender, and the party it was sent on behalf of) and its\n"
         "recipients from the recipient table: kind (To, Cc, Bcc), display name and SMTP address, or\n"
         "the stored address with its type (an Exchange address, say) when no SMTP address is known.\n"
         "The SMTP address is taken from PR_SMTP_ADDRESS (PR_SENDER_SMTP_ADDRESS, ...), else from\n"
         "PR_EMAIL_ADDRESS when the address type is SMTP, else from a one-off entry id, else from the\n"
         "message's transport headers by display name; the JSON names the source. The file is opened\n"
         "for reading only. Several files and folders are read as by 'trelvane get'.\n"
         "\n" +
         std::string(kStandardInputNote) +
         "\n"
         "Options:\n" +
         OptionHelp(kOptJson | kOptJsonl | kOptRecursive | kOptJobs | kOptNoProgress,
                    "print {\"file\", \"hresult\", \"sender\", \"sent_representing\", \"recipients\": [...]}");
}

// The usage line names one FILE, and the mask accordingly leaves out the options for many files:
// kOptRecursive, kOptJobs, kOptNoProgress and kOptJsonl.
std::string AttachmentsHelp() {
  return "Usage: trelvane attachments [--json] FILE\n"
         "\n"
         "Lists the attachments of the message, read through the messaging layer (the file is\n"
         "opened for reading only), in the columns #, method, size (of the data), MIME type and\n"
         "name: the long file name and the short one, and for an embedded message its subject.\n"
         "\n" +
         std::string(kStandardInputNote) +
         "\n"
         "Options:\n" +
         OptionHelp(kOptJson, "print {\"file\", \"hresult\", \"attachments\": [...]}");
}

// This command uses kOptOutput, whose -o takes a folder. Body and convert use kOptOutputFile,
// whose -o takes a file, so the two flags cannot be exchanged although the switch has the same
// letter.
std::string ExtractHelp() {
  return "Usage: trelvane extract [--json] [-o DIR] [-f] FILE\n"
         "\n"
         "Saves the data of every attachment of the message into DIR, under its long file name\n"
         "(else its short one, else attachment-N). Names are made safe: no folder separators, no\n"
         "'..', no device names, no control characters. An existing file is kept and the\n"
         "attachment saved as NAME (2).EXT unless --force is given; an embedded message is saved\n"
         "as a .msg file. Attachments that are links or OLE objects without data are skipped.\n"
         "\n" +
         std::string(kStandardInputNote) +
         "\n"
         "Options:\n" +
         OptionHelp(kOptJson | kOptOutput | kOptForce, "print {\"file\", \"folder\", \"attachments\": [...]}");
}

// Shared by the rows of register and unregister, which is why the text names both. The commands
// differ in the bool that Dispatch passes to RunRegistration.
std::string RegisterHelp() {
  return "Usage: trelvane register [--module PATH]\n"
         "       trelvane unregister [--module PATH]\n"
         "\n"
         "Calls the module's DllRegisterServer or DllUnregisterServer and prints its result. The\n"
         "registry lives in $TRELVANE_REGISTRY_DIR, else $XDG_DATA_HOME/trelvane/registry, else\n"
         "~/.local/share/trelvane/registry.\n"
         "\n"
         "Options:\n" +
         OptionHelp(kOptModule);
}

// PATH is an ordinary positional argument, and Dispatch does no standard input step for log: a '-'
// reaches RunLog unchanged.
std::string LogHelp() {
  return "Usage: trelvane log [--json] [--tail N] [PATH]\n"
         "\n"
         "Prints the entries of the error log: local time, code in hex with its name, level, source,\n"
         "function and message. A damaged stretch is reported with its offset and the listing goes\n"
         "on at the next whole entry; the exit status is then 1. Without PATH the user's log is\n"
         "read ($XDG_DATA_HOME, else ~/.local/share, then TALVERIDGE/<display name>/).\n"
         "\n"
         "Options:\n" +
         OptionHelp(kOptJson | kOptTail, "print {\"path\", \"exists\", \"damaged\", \"entries\": [...]}");
}

// The single flag kOptBodyKind stands for the three switches --text, --html and --rtf. Unlike the
// other commands that read messages through the messaging layer, body and convert carry no
// standard input note, which matches the list of commands in Dispatch for which '-' is copied.
std::string BodyHelp() {
  return "Usage: trelvane body [--text | --html | --rtf] [--json] [-o FILE] [-r] [-j N] [--no-progress] FILE...\n"
         "\n"
         "Prints one body of the message, read through the messaging layer (the file is opened for\n"
         "reading only):\n"
         "  --text  the plain text (PR_BODY); for a message that keeps only an RTF body made from\n"
         "          plain text, the text kept in it (the default)\n"
         "  --html  the HTML (PR_HTML, decoded by its code page PR_INTERNET_CPID); for a message that\n"
         "          keeps only an RTF body made from HTML, the HTML kept in it\n"
         "  --rtf   the RTF (PR_RTF_COMPRESSED, decompressed; its CRC is checked)\n"
         "Text and HTML are printed in UTF-8, RTF as its bytes; on a terminal, control characters are\n"
         "shown escaped. A message without that body, or with a damaged RTF body (the offset of the\n"
         "damage is named), fails with exit status 1. Several files and folders are read as by\n"
         "'trelvane get'.\n"
         "\n"
         "Options:\n" +
         OptionHelp(kOptBodyKind | kOptJson | kOptOutputFile | kOptRecursive | kOptJobs | kOptNoProgress,
                    "print {\"file\", \"hresult\", \"kind\", \"found\", \"source\", \"size\", \"body\"} (see README)");
}

// The #ifdef can stand in the middle of the expression because neighbouring string literals are
// joined after preprocessing: on Windows one more literal takes part, elsewhere the texts around
// it meet directly. The command keeps its row in kCommands on Windows too, so it is still parsed
// and dispatched there, and this sentence is what tells the user about the difference.
std::string ConvertHelp() {
  return "Usage: trelvane convert [--json] [-o FILE | -d DIR [-f]] [--mbox] [-r] [-j N] [--no-progress] FILE...\n"
         "\n"
         "Converts each message into an Internet message (RFC 5322 with MIME, as .eml files hold):\n"
         "the headers it was received with (PR_TRANSPORT_MESSAGE_HEADERS; the MIME headers made\n"
         "anew, an address field without an address made from the properties), else From, Sender,\n"
         "To, Cc, Bcc, Subject, Date, Message-ID, In-Reply-To and References made from its\n"
         "properties and SMTP addresses; the text and HTML bodies as multipart/alternative;\n"
         "attachments with a content id that the HTML shows (or that are hidden) beside the HTML in\n"
         "multipart/related; the other attachments with their MIME type and file name; embedded\n"
         "messages as message/rfc822, converted the same way (at most 32 deep). One FILE goes to\n"
         "standard output or -o FILE; several need -d DIR (NAME.eml each, NAME (2).eml when the name\n"
         "is taken, unless -f) or --mbox (one mbox, to -o FILE or standard output). What is left out\n"
         "(a party without an SMTP address, an attachment without data) is named on standard error.\n"
#ifdef _WIN32
         "\nThis Windows build of the tool has no convert.\n"
#endif
         "\n"
         "Options:\n" +
         OptionHelp(kOptJson | kOptOutputFile | kOptDir | kOptForce | kOptMbox | kOptRecursive | kOptJobs | kOptNoProgress,
                    "print {\"file\", \"hresult\", \"output\", \"size\", \"attachments\", \"notes\"} a message");
}

// The one list of commands: Dispatch looks names up in it and draws its spelling suggestions from
// it, and CommandTable exports it in this order. A new command needs a row here, a line in the
// chain at the end of Dispatch, and an entry in kUsage. Names must be unique, since the lookup
// does not stop at the first match and a later duplicate would win.
const Command kCommands[] = {
    {"get",
     kOptJson | kOptJsonl | kOptStopAtFirst | kOptRecursive | kOptJobs | kOptNoProgress | kOptUtc | kOptModule |
         kOptRegistered | kOptReadOnly,
     GetHelp},
    {"set", kOptJson | kOptUtc | kOptModule | kOptRegistered, SetHelp},
    {"info", kOptJson | kOptJsonl | kOptRecursive | kOptJobs | kOptNoProgress | kOptModule | kOptRegistered, InfoHelp},
    {"props", kOptJson | kOptJsonl | kOptRecursive | kOptJobs | kOptNoProgress | kOptUtc, PropsHelp},
    {"recipients", kOptJson | kOptJsonl | kOptRecursive | kOptJobs | kOptNoProgress, RecipientsHelp},
    {"attachments", kOptJson, AttachmentsHelp},
    {"extract", kOptJson | kOptOutput | kOptForce, ExtractHelp},
    {"convert", kOptJson | kOptOutputFile | kOptDir | kOptForce | kOptMbox | kOptRecursive | kOptJobs | kOptNoProgress,
     ConvertHelp},
    {"body", kOptBodyKind | kOptJson | kOptOutputFile | kOptRecursive | kOptJobs | kOptNoProgress, BodyHelp},
    {"register", kOptModule, RegisterHelp},
    {"unregister", kOptModule, RegisterHelp},
    {"log", kOptJson | kOptTail, LogHelp},
};

// Turns the arguments into one command run and returns its exit status. The steps go from cheap to
// costly: the general help and version, the code page warning, the table lookup, option parsing,
// the command's help, the copy of standard input, and last the command itself. A wrong command
// line therefore ends the run before standard input is consumed or any message is opened. Whether
// the output really reached its file is checked afterwards by Run, not here.
int Dispatch(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  // Must come first, since args[0] is read right after it. The usage goes to standard error, so
  // that a script reading standard output does not take it for a result.
  if (args.empty()) {
    Print(err, kUsage);
    return kExitUsage;
  }
  const std::string& command = args[0];
  // Only the first argument is looked at, so "help get" prints the general help, while "get
  // --help" goes on to the parser and prints that of get. These words are not rows of kCommands
  // and so are not offered as spelling suggestions either.
  if (command == "--help" || command == "-h" || command == "help") {
    Print(out, kUsage);
    return kExitOk;
  }
  // Answered before the code page check below, so the version, like the general help, is printed
  // without that warning.
  if (command == "--version") {
    Print(out, std::string(kVersion) + "\n");
    return kExitOk;
  }
#ifndef _WIN32
  // The platform falls back to UTF-8 for a setting it cannot use; say so rather than let texts
  // come out in another code page than the one asked for.
  if (const char* acp = std::getenv("TRELVANE_ACP"); acp && *acp) {
    // Receives the place where strtoul stopped reading, which is how trailing text is noticed: for
    // "1252x" it points at the x, for "abc" at the a, and for "1252" at the closing NUL.
    char* end = nullptr;
    unsigned long v = std::strtoul(acp, &end, 10);
    // The order of the tests matters: the cast to UINT is reached when the value is known to lie
    // in 1..65535, so it cannot cut off high bits. A number too large for strtoul comes back as
    // ULONG_MAX and fails the range test, as "-1" does after wrapping around. A bad setting brings
    // a warning and the command still runs.
    if (*end || v == 0 || v > 65535 || !IsValidCodePage(static_cast<UINT>(v)))
      Complain(err, "warning: TRELVANE_ACP='" + ShownPath(acp) +
                        "' is not a Windows code page this system can convert (such as 1252 or 932); the ANSI code "
                        "page is UTF-8 (65001)");
  }
#endif
  // Points into the static table, so it stays valid for the whole run. Null after the loop means
  // that no row has this name.
  const Command* c = nullptr;
  for (const Command& k : kCommands)
    if (command == k.name) c = &k;
  if (!c) {
    // The candidates for the suggestion are taken from the table, so a new command is suggested
    // without further work. When Nearest returns an empty string, the message ends after the
    // unknown name.
    std::vector<std::string> names;
    for (const Command& k : kCommands) names.push_back(k.name);
    std::string nearest = Nearest(command, names);
    return Usage(err, "", "unknown command '" + ShownPath(command) + "'" +
                              (nearest.empty() ? std::string() : "; did you mean '" + nearest + "'?"));
  }
  Options o;
  o.command = command;
  std::string error;
  // Parsing starts at index 1, behind the command name, and the mask of the row tells the parser
  // which options belong to this command. On failure the error text is made printable with
  // ShownPath, as it may quote what the user typed.
  if (!ParseOptions(args, 1, c->options, &o, &error)) return Usage(err, command, ShownPath(error));
  // Looked at after parsing succeeded, so a command line that the parser refuses gets the usage
  // error and not the help.
  if (o.help) {
    Print(out, c->help());
    return kExitOk;
  }
  // '-' is standard input where a command reads files: copied first, so that the message can
  // be opened as a file.
  StandardInputCopy standardInput;
  // These six commands are the ones whose help carries kStandardInputNote; keep the two lists
  // equal. The copy's object is declared outside this block on purpose: it has to outlive the
  // Run... call below, which reads the message through the changed argument list.
  if (command == "get" || command == "props" || command == "info" || command == "attachments" ||
      command == "extract" || command == "recipients") {
    // Standard input can be read through once, so a second '-' would have nothing left to read.
    // The check stands before Take, so that the command line is refused with the stream still
    // untouched.
    if (std::count(o.positional.begin(), o.positional.end(), "-") > 1)
      return Usage(err, command, "'-' (standard input) can stand for one FILE only");
    // Take gets the address of the positional arguments because it may change them: the command
    // later finds a file it can open where '-' stood. A failure here is kExitFailed and not a
    // usage error, since the command line itself was right.
    if (!standardInput.Take(&o.positional, &error)) {
      Complain(err, command + ": " + error);
      return kExitFailed;
    }
  }
  // From here on the name is known to be a row of kCommands. The chain relies on that and ends in
  // RunLog without a test, so a command added to the table but not to this chain would print the
  // log.
  if (command == "get") return RunGet(o, out, err);
  if (command == "set") return RunSet(o, out, err);
  if (command == "info") return RunInfo(o, out, err);
  if (command == "props") return RunProps(o, out, err);
  if (command == "recipients") return RunRecipients(o, out, err);
  if (command == "attachments") return RunAttachments(o, out, err);
  if (command == "extract") return RunExtract(o, out, err);
  if (command == "body") return RunBody(o, out, err);
  // Convert is the one command that is also handed the raw arguments, next to the parsed options;
  // they still include the command name at index 0.
  if (command == "convert") return RunConvert(o, args, out, err);
  if (command == "register") return RunRegistration(true, o, out, err);
  if (command == "unregister") return RunRegistration(false, o, out, err);
  return RunLog(o, out, err);
}

}  // namespace

// Gives other code the names and options of the commands without exposing the Command type, which
// is private to this file. The specs are worked out from the same masks that Dispatch parses with,
// so the two cannot drift apart. The words help and --version are missing from the result, as they
// are handled outside the table.
std::vector<CommandSpec> CommandTable() {
  std::vector<CommandSpec> table;
  for (const Command& c : kCommands) table.push_back({c.name, OptionSpecs(c.options)});
  return table;
}

// The entry point: runs Dispatch and then settles the exit status by whether the output was really
// written. The streams are paired before Dispatch, so that this is in force for the first thing
// printed.
int Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  PairStreams(out, err);
  int rc = Dispatch(args, out, err);
  // Output that did not reach its file is a failure, as for the standard tools: a full disk
  // must not pass for a complete listing.
  errno = 0;
  // Buffered output may fail only when it is flushed, so the flush comes first and the error flag
  // is read after it. The flag also remembers failures of earlier writes, and WholeWriteError
  // covers those made through PrintWhole. A batch that stops on a failed write returns without a
  // message of its own and relies on this one.
  if (std::fflush(out) != 0 || std::ferror(out) || WholeWriteError()) {
    // The error kept by WholeWriteError goes before errno. Since errno was cleared before the
    // flush, a value left by unrelated earlier calls is not reported as the reason. When an
    // earlier write failed but the flush succeeds, errno may still be 0, and the message then
    // names no reason.
    int e = WholeWriteError() ? WholeWriteError() : errno;
    Complain(err, std::string("cannot write the output") + (e ? std::string(": ") + std::strerror(e) : std::string()));
    // A wrong command line keeps its own status even if the output failed as well; any other
    // status, success included, becomes kExitFailed.
    return rc == kExitUsage ? kExitUsage : kExitFailed;
  }
  return rc;
}

}  // namespace host
