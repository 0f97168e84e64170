// Many files in one call: the FILE arguments and the folders' .msg files in a stable order, the
// work spread over threads, each file's output printed whole and in order, a progress line on a
// terminal, and a summary.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "host/commands.h"

namespace host {

// What one file's work printed, and whether it failed.
struct FileOutcome {
  std::string out;
  std::string err;
  bool failed = false;
};

// Lets the C library keep freed memory for the next files instead of giving it back to the
// system after each one (glibc; elsewhere nothing). RunBatch calls it before its threads start.
void KeepMemoryForBatch();

// Do the FILE arguments ask for a batch: several of them, or a folder?
bool IsBatch(const std::vector<std::string>& files);

// How far the walk and the work may run ahead of the printing, which keeps the files' order:
// `blocks` blocks of `block` files, and `bytes` of finished output waiting to be printed.
struct BatchWindow {
  std::size_t block = 1024;
  std::size_t blocks = 64;
  std::size_t bytes = std::size_t{64} << 20;
};

// Runs `work` for each file the arguments name (a folder: its .msg files, sorted by name; with
// `o.recursive` also those of its subfolders) on o.jobs threads (default: one per processor).
// Outcomes are printed in the order of the files. Standard error gets a progress line when it is
// a terminal and the run takes more than a second, and a summary "N files read, M failed".
// Answers kExitFailed when any file failed or the output could not be written (the run stops
// at the first failed write, without a summary).
int RunBatch(const Options& o, const std::vector<std::string>& files,
             const std::function<FileOutcome(const std::string& file)>& work, std::FILE* out, std::FILE* err,
             const BatchWindow& window = BatchWindow());

// RunBatch for work that reads messages through the messaging layer: one MAPIInitialize holds
// the layer for the whole run (each file's reader adds and drops its own reference).
int RunMessageBatch(const Options& o, const std::vector<std::string>& files,
                    const std::function<FileOutcome(const std::string& file)>& work, std::FILE* out, std::FILE* err);

}  // namespace host
