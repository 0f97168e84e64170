// The options of the tool's commands: one table that the parser and the help texts share.
#pragma once
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/commands.h"

namespace host {

enum OptionBit : unsigned {
  kOptJson = 1u << 0,
  kOptStopAtFirst = 1u << 1,
  kOptModule = 1u << 2,
  kOptRegistered = 1u << 3,
  kOptRecursive = 1u << 4,
  kOptJobs = 1u << 5,
  kOptUtc = 1u << 6,
  kOptTail = 1u << 7,
  kOptOutput = 1u << 8,
  kOptForce = 1u << 9,
  kOptNoProgress = 1u << 10,
  kOptJsonl = 1u << 11,
  kOptBodyKind = 1u << 12,    // --text, --html, --rtf (body)
  kOptOutputFile = 1u << 13,  // -o FILE (body, convert)
  kOptMbox = 1u << 14,
  kOptDir = 1u << 15,         // -d DIR (convert)
  kOptReadOnly = 1u << 16,
};

// "Options:" lines for the options in `allowed`, in table order (help2man reads them).
// `jsonText` and `utcText` replace the lines of --json and --utc.
std::string OptionHelp(unsigned allowed, const char* jsonText = nullptr, const char* utcText = nullptr);

// The options in `allowed`, in table order.
std::vector<OptionSpec> OptionSpecs(unsigned allowed);

// Options may stand anywhere before "--"; everything else is positional. --help and -h are
// always accepted. On false `error` says what is wrong.
bool ParseOptions(const std::vector<std::string>& args, std::size_t from, unsigned allowed, Options* o,
                  std::string* error);

}  // namespace host
