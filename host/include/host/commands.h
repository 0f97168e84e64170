// What the commands of the tool share: the parsed command line, output helpers, the record array
// the host hands to the module, opening a navigator, and the checks and explanations about files.
#pragma once
#include "win32.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/module_host.h"
#include "host/text.h"
#include "plugin/host_interfaces.h"

namespace host {

struct Options {
  std::string command;
  bool json = false;
  bool jsonl = false;      // --jsonl: JSON, one line per file whatever their number
  bool stopAtFirst = false;
  bool help = false;
  bool recursive = false;
  bool utc = false;
  bool force = false;
  bool progress = true;    // --no-progress turns the progress line off
  bool readOnly = false;   // get --read-only: the module reads a private copy
  unsigned jobs = 0;       // -j N; 0: one per processor
  long long tail = -1;     // log --tail N
  std::string outDir;      // extract -o DIR
  std::string outFile;     // body, convert -o FILE
  std::string bodyKind;    // body: "text", "html" or "rtf" (empty: text)
  int bodyKinds = 0;       // how many different ones were given
  bool mbox = false;       // convert --mbox
  std::string dir;         // convert -d DIR
  ModuleChoice module;
  std::vector<std::string> positional;
};

// The commands.
int RunGet(const Options& o, std::FILE* out, std::FILE* err);
int RunSet(const Options& o, std::FILE* out, std::FILE* err);
int RunInfo(const Options& o, std::FILE* out, std::FILE* err);
int RunProps(const Options& o, std::FILE* out, std::FILE* err);
int RunRegistration(bool doRegister, const Options& o, std::FILE* out, std::FILE* err);
int RunLog(const Options& o, std::FILE* out, std::FILE* err);
int RunAttachments(const Options& o, std::FILE* out, std::FILE* err);
int RunExtract(const Options& o, std::FILE* out, std::FILE* err);
int RunBody(const Options& o, std::FILE* out, std::FILE* err);
// convert: the command registered with SetConvertCommand (trelvane-convert registers the one
// built with GMime), else that program run with `args` (POSIX builds).
using ConvertCommand = int (*)(const Options& o, std::FILE* out, std::FILE* err);
void SetConvertCommand(ConvertCommand command);
int RunConvert(const Options& o, const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
int RunRecipients(const Options& o, std::FILE* out, std::FILE* err);

// Writes `s` to `f`; on the run's standard error (PairStreams), after flushing its standard
// output, so that the two keep their order when they go to one file (2>&1).
void Print(std::FILE* f, const std::string& s);
void PairStreams(std::FILE* out, std::FILE* err);
// Writes `s` with one write() of its own, after what `f` holds already: so the output of one
// file (a JSON line) never interleaves with the lines of other processes writing to the same
// file (xargs -P). False when it could not be written; Run then reports the failure.
bool PrintWhole(std::FILE* f, const std::string& s);
// Did a PrintWhole fail in this process? (errno of the failure, else 0)
int WholeWriteError();
// Prints "trelvane: <text>" on err.
void Complain(std::FILE* err, const std::string& text);
// Complains and points at the command's help; answers kExitUsage.
int Usage(std::FILE* err, const std::string& command, const std::string& text);

// The word of `candidates` nearest to `word` (case aside) when it is a slip away: at most one
// edit for short words, two for longer ones; empty when none is, or two are equally near.
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates);

// "SUBJECT" for a name in any case, else the attribute as given.
std::string Label(const std::string& attribute);

// A record array the host owns: BSTRs and VARIANTs freed when it goes.
class Records {
 public:
  explicit Records(std::size_t n);
  ~Records();
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;
  VariableRecord& operator[](std::size_t i) { return r_[i]; }
  VariableRecord* data() { return r_.data(); }
  std::size_t size() const { return r_.size(); }
  // Sets attribute and block ("MSG"); false when memory runs out.
  bool Address(std::size_t i, const std::string& attribute);

 private:
  std::vector<VariableRecord> r_;
};

class JsonWriter;
// {"attribute", "block", "handled", "vt", "value"} for each record, as an array.
void RecordsJson(JsonWriter& j, Records& recs, bool utc);

// The module loaded and one format object, shared by every file of a call.
struct ModuleContext {
  ModuleSession session;
  tv::ComPtr<IOrbelFileFormat> format;
  // Loads the module and creates the format object; on failure `step` and `message` say why.
  HRESULT Open(const ModuleChoice& choice, std::string* step, std::string* message);
};

// Opens a navigator on `file`; on failure `message` says why, with the file's own story.
HRESULT OpenNavigatorOn(IOrbelFileFormat* format, const std::string& file, tv::ComPtr<IOrbelFileNavigator>* navigator,
                        std::string* message);
// The same, the module opening `openPath` (a private copy of `file`, for get --read-only) while
// the messages tell of `file`.
HRESULT OpenNavigatorOn(IOrbelFileFormat* format, const std::string& file, const std::string& openPath,
                        tv::ComPtr<IOrbelFileNavigator>* navigator, std::string* message);

// The file as the standard library names it (its bytes here; on Windows the UTF-16 name).
std::filesystem::path FsPath(const std::string& file);
// The file opened for reading bytes (fopen "rb"; on Windows through its UTF-16 name), or null.
std::FILE* OpenForReading(const std::string& file);

// What a FILE argument is, found without opening it.
enum class FileKind { kMissing, kRegular, kDirectory, kFifo, kDevice, kSocket, kOther };
FileKind KindOf(const std::string& file);
// "it is a folder, not a file", ... for anything but kRegular.
std::string KindReason(FileKind kind);
// The same for `file`, which the command wanted as `wanted` ("a message file", "a log file", "a
// regular file"): a missing file says why it cannot be reached (a folder on the way that this
// user may not search is no missing file), and a folder this user may not read says so.
std::string KindReason(FileKind kind, const std::string& file, const char* wanted);
// The result the tool reports when it refuses such a file without opening it: the one the
// compound-file layer answers for it (STG_E_ACCESSDENIED for a folder, STG_E_FILEALREADYEXISTS,
// "exists but is no compound file", for the rest).
HRESULT RefusalResult(FileKind kind);

// Explains why opening `file` failed, beyond the result's own sentence: a missing file, a
// file that is not a compound file, a read-only file, a file another program holds. It never
// opens anything but a regular file.
std::string ExplainOpenFailure(HRESULT hr, const std::string& file);

// For a regular file that does not start with the compound-file signature (an empty file, a
// .eml): "it is not a compound file, so not a .msg message"; else empty. Every command gives
// this one explanation for such a file.
std::string NotCompoundReason(const std::string& file);
// "cannot open FILE: it is not a compound file, so not a .msg message (STEP answered 0x... NAME)"
// for such a file, in place of the result's own sentence (which for STG_E_FILEALREADYEXISTS
// speaks of a file that already exists); empty for any other file.
std::string OpenFailureText(const std::string& file, const std::string& step, HRESULT hr);
// "FILE is a compound file, but it holds no message properties (...)": a compound file that is
// not a message, such as a .doc.
std::string NoMessagePropertiesText(const std::string& file);
// Is `file` a compound file that opens and has no message property stream? False when it holds
// one, and when it cannot be told (a damaged file). Opened for reading only.
bool LacksPropertyStream(const std::string& file);
// Does the message in `file` list a body property (PR_BODY, of any type), readable or not? False
// when the message cannot be opened. Opened for reading only, through the messaging layer.
bool HasBodyProperty(const std::string& file);

// The FILE '-': standard input copied into a private temporary file (mode 0600, in $TMPDIR or
// /tmp), which stands for it until the copy goes. Take replaces a '-' of `files` with the
// copy's path; false (with `error`) when '-' is given twice or the copy fails.
class StandardInputCopy {
 public:
  StandardInputCopy() = default;
  ~StandardInputCopy();
  StandardInputCopy(const StandardInputCopy&) = delete;
  StandardInputCopy& operator=(const StandardInputCopy&) = delete;
  bool Take(std::vector<std::string>* files, std::string* error);

 private:
  std::string path_;
};

// The file name under which `extract` saves an attachment whose stored name is `stored` (see
// cmd_attachments.cpp): safe on every system, never a path, never empty.
std::string SafeAttachmentName(const std::string& stored, ULONG number, bool embedded);

}  // namespace host
