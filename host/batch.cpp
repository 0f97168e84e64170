#include "batch.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>

#include "host/cli.h"
#include "host/hresults.h"
#include "workers.h"

namespace host {
namespace {

namespace fs = std::filesystem;

bool HasMsgExtension(const fs::path& p) {
  std::string ext = BytesOf(p.extension());
  return EqualsNoCase(ext, ".msg");
}

// The files the arguments name, one at a time: a folder is read when it is reached, so a tree
// of a million messages costs one folder's names at a time.
class FileWalk {
 public:
  FileWalk(const std::vector<std::string>& args, bool recursive) : recursive_(recursive) {
    Frame top;
    for (const auto& a : args) top.items.push_back({a, true});
    stack_.push_back(std::move(top));
  }

  bool Next(std::string* file) {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next >= f.items.size()) {
        stack_.pop_back();
        continue;
      }
      Item item = f.items[f.next++];
      std::error_code ec;
      fs::path p = FsPath(item.path);
      // Arguments are taken as given (a missing file fails on its own); inside a folder only
      // regular .msg files are taken, and folder links are not followed.
      auto st = item.argument ? fs::status(p, ec) : fs::symlink_status(p, ec);
      if (!ec && fs::is_directory(st) && (item.argument || recursive_)) {
        Frame sub;
        std::vector<fs::path> names;
        for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path());
        if (ec) {
          *file = item.path;  // the folder itself: its failure is reported as that file's
          return true;
        }
        std::sort(names.begin(), names.end());
        for (const auto& n : names) sub.items.push_back({BytesOf(n), false});
        stack_.push_back(std::move(sub));
        continue;
      }
      if (item.argument) {
        *file = item.path;
        return true;
      }
      if (fs::is_regular_file(fs::status(p, ec)) && HasMsgExtension(p)) {
        *file = item.path;
        return true;
      }
    }
    return false;
  }

 private:
  struct Item {
    std::string path;
    bool argument;
  };
  struct Frame {
    std::vector<Item> items;
    std::size_t next = 0;
  };
  bool recursive_;
  std::vector<Frame> stack_;
};

}  // namespace

bool IsBatch(const std::vector<std::string>& files) {
  return files.size() > 1 || (files.size() == 1 && KindOf(files[0]) == FileKind::kDirectory);
}

int RunBatch(const Options& o, const std::vector<std::string>& args,
             const std::function<FileOutcome(const std::string& file)>& work, std::FILE* out, std::FILE* err) {
  using Clock = std::chrono::steady_clock;
  const unsigned jobs = o.jobs ? o.jobs : ProcessorCount();
  const bool progress = o.progress && IsTerminal(err);
  const bool outOnTerminal = progress && IsTerminal(out);
  // How far the threads may run ahead of the file being printed.
  const std::size_t window = 16 * static_cast<std::size_t>(jobs) + 16;

  FileWalk walk(args, o.recursive);
  Mutex mutex;
  Condition advanced;
  std::size_t claimed = 0, printed = 0, failed = 0;
  bool walkDone = false, stop = false, progressVisible = false;
  std::map<std::size_t, FileOutcome> ready;
  const Clock::time_point start = Clock::now();
  Clock::time_point lastProgress = start;

  auto showProgress = [&](bool final) {
    if (!progress) return;
    const Clock::time_point now = Clock::now();
    if (!final && (now - start < std::chrono::seconds(1) || now - lastProgress < std::chrono::milliseconds(200)))
      return;
    lastProgress = now;
    if (final) {
      if (progressVisible) Print(err, "\r\x1b[K");
      progressVisible = false;
      return;
    }
    double seconds = std::chrono::duration<double>(now - start).count();
    char line[128];
    std::snprintf(line, sizeof line, "\r\x1b[K%zu files read, %zu failed, %.0f files/s", printed, failed,
                  seconds > 0 ? printed / seconds : 0.0);
    Print(err, line);
    std::fflush(err);
    progressVisible = true;
  };

  RunThreads(jobs, [&](unsigned) {
    for (;;) {
      std::size_t index = 0;
      std::string file;
      {
        Locked lock(mutex);
        while (!stop && !walkDone && claimed - printed >= window) advanced.Wait(mutex);
        if (stop || walkDone) return;
        if (!walk.Next(&file)) {
          walkDone = true;
          return;
        }
        index = claimed++;
      }
      FileOutcome outcome = work(file);
      Locked lock(mutex);
      ready.emplace(index, std::move(outcome));
      bool any = false;
      for (auto it = ready.find(printed); it != ready.end(); it = ready.find(printed)) {
        if (progressVisible && (!it->second.err.empty() || (outOnTerminal && !it->second.out.empty()))) {
          // The line is drawn again at the next update, below what this file printed.
          Print(err, "\r\x1b[K");
          progressVisible = false;
        }
        // Each file's output in one write of its own (a JSON line stays whole among the lines
        // of other processes), then what it says on standard error.
        if (!PrintWhole(out, it->second.out)) stop = true;
        Print(err, it->second.err);
        if (it->second.failed) ++failed;
        ready.erase(it);
        ++printed;
        any = true;
      }
      if (any) {
        if (std::ferror(out)) stop = true;
        showProgress(false);
        advanced.NotifyAll();
      }
    }
  });
  showProgress(true);
  if (stop) return kExitFailed;  // Run reports the write failure
  std::string summary = std::to_string(printed) + (printed == 1 ? " file: " : " files: ") +
                        std::to_string(printed - failed) + " read, " + std::to_string(failed) + " failed";
  Complain(err, summary);
  return failed ? kExitFailed : kExitOk;
}

int RunMessageBatch(const Options& o, const std::vector<std::string>& files,
                    const std::function<FileOutcome(const std::string& file)>& work, std::FILE* out, std::FILE* err) {
  HRESULT hr = MAPIInitialize(nullptr);
  if (FAILED(hr)) {
    Complain(err, "MAPIInitialize failed: " + DescribeHresult(hr));
    return kExitFailed;
  }
  int rc = RunBatch(o, files, work, out, err);
  MAPIUninitialize();
  return rc;
}

}  // namespace host
