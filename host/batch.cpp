#include "batch.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>

#include "host/cli.h"
#include "host/hresults.h"
#include "workers.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// The case of the extension does not matter. A file named just .msg has no extension by the rules
// of std::filesystem and is not taken.
bool HasMsgExtension(const fs::path& p) {
  std::string ext = BytesOf(p.extension());
  return EqualsNoCase(ext, ".msg");
}

// The files the arguments name, one at a time: a folder is read when it is reached, so a tree
// of a million messages costs one folder's names at a time. Inside a folder the entry's type
// comes with its name where the system gives it, so only links and entries of unknown type
// cost a stat.
class FileWalk {
 public:
  FileWalk(const std::vector<std::string>& args, bool recursive) : recursive_(recursive) {
    Frame top;
    for (const auto& a : args) top.items.push_back({a, Item::kArgument});
    stack_.push_back(std::move(top));
  }

  // Is the next file already known, so that Next needs no look at the file system?
  bool NextIsListed() const {
    if (stack_.empty()) return false;
    const Frame& f = stack_.back();
    return f.next < f.items.size() && f.items[f.next].kind == Item::kMessage;
  }

  bool Next(std::string* file) {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next >= f.items.size()) {
        stack_.pop_back();
        continue;
      }
      Item item = std::move(f.items[f.next++]);
      const std::size_t folderArg = f.folderArg;
      if (item.kind == Item::kMessage) {
        Found(folderArg);
        *file = std::move(item.path);
        return true;
      }
      std::error_code ec;
      fs::path p = FsPath(item.path);
      // Arguments are taken as given (a missing file fails on its own); inside a folder only
      // regular .msg files are taken (a link to one too), and folder links are not followed.
      const bool argument = item.kind == Item::kArgument;
      const bool folder = argument ? fs::is_directory(fs::status(p, ec)) : item.kind == Item::kFolder;
      if (folder && (argument || recursive_)) {
        std::vector<std::pair<fs::path, Item::Kind>> names;
        bool subfoldersLeft = false;
        for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
          std::error_code typeEc;
          if (it->is_directory(typeEc) && !it->is_symlink(typeEc)) {
            if (recursive_) names.emplace_back(it->path(), Item::kFolder);
            else subfoldersLeft = true;
          } else if (HasMsgExtension(it->path())) {
            // A regular file is known from its entry; a link (or an entry the system gave no
            // type) is looked at when it is reached.
            const bool regular = !it->is_symlink(typeEc) && it->is_regular_file(typeEc);
            names.emplace_back(it->path(), regular ? Item::kMessage : Item::kCandidate);
          }
        }
        if (ec) {
          *file = item.path;  // the folder itself: its failure is reported as that file's
          return true;
        }
        std::sort(names.begin(), names.end());
        Frame sub;
        sub.folderArg = folderArg;
        if (argument) {
          sub.folderArg = folders_.size();
          folders_.push_back({item.path, 0, subfoldersLeft});
        }
        sub.items.reserve(names.size());
        for (auto& n : names) sub.items.push_back({BytesOf(n.first), n.second});
        stack_.push_back(std::move(sub));
        continue;
      }
      if (argument || (item.kind == Item::kCandidate && fs::is_regular_file(fs::status(p, ec)))) {
        Found(folderArg);
        *file = std::move(item.path);
        return true;
      }
    }
    return false;
  }

  // The folder arguments in which the walk found no .msg file (after the walk), each with
  // whether it has subfolders that were not read (no -r).
  std::vector<std::pair<std::string, bool>> EmptyFolders() const {
    std::vector<std::pair<std::string, bool>> empty;
    for (const FolderArg& f : folders_)
      if (f.files == 0) empty.emplace_back(f.path, f.subfoldersLeft);
    return empty;
  }

 private:
  struct Item {
    enum Kind { kArgument, kFolder, kMessage, kCandidate };
    std::string path;
    Kind kind;
  };
  struct Frame {
    std::vector<Item> items;
    std::size_t next = 0;
    std::size_t folderArg = kNoFolder;  // the folder argument the items lie in (folders_)
  };
  struct FolderArg {
    std::string path;
    std::size_t files;
    bool subfoldersLeft;
  };
  static constexpr std::size_t kNoFolder = static_cast<std::size_t>(-1);
  void Found(std::size_t folderArg) {
    if (folderArg != kNoFolder) ++folders_[folderArg].files;
  }
  bool recursive_;
  std::vector<Frame> stack_;
  std::vector<FolderArg> folders_;
};

// One batch run. One walker thread lists the files into a ring of slots, ahead of the workers
// and without any lock; the workers claim the listed files by an atomic index and put each
// outcome into its slot; whichever worker finishes the file next in order prints it and every
// finished file after it (one printer at a time, by a flag, never a lock). A thread sleeps only
// when it cannot go on (a worker ahead of the walker, the walker a whole window ahead of the
// printing) and is woken only then.
//
// The window is large, so that one slow message (a thousand recipients, a large body) at the
// head does not stop the others: many files and megabytes of finished output may wait for it
// (BatchWindow). Its slots are made a block at a time, as the walker first reaches them.
class BatchRun {
 public:
  BatchRun(const Options& o, const std::vector<std::string>& args,
           const std::function<FileOutcome(const std::string&)>& work, std::FILE* out, std::FILE* err,
           const BatchWindow& window)
      : block_(window.block ? window.block : 1),
        window_(block_ * (window.blocks ? window.blocks : 1)),
        windowBytes_(window.bytes ? window.bytes : 1),
        work_(work),
        out_(out),
        err_(err),
        jobs_(o.jobs ? o.jobs : ProcessorCount()),
        progress_(o.progress && IsTerminal(err)),
        outOnTerminal_(progress_ && IsTerminal(out)),
        walk_(args, o.recursive),
        blocks_(window_ / block_),
        start_(Clock::now()),
        lastProgress_(start_) {}

  int Go() {
    RunThreads(jobs_ + 1, [this](unsigned i) {
      if (i == 0) Walk();
      else Work();
    });
    ShowProgress(true);
    if (stop_.load()) return kExitFailed;  // the tool's exit path reports the write failure
    // A folder without messages is a failure, as grep -r finds nothing in an empty tree.
    const auto empty = walk_.EmptyFolders();
    for (const auto& [folder, subfoldersLeft] : empty)
      Complain(err_, "no .msg files in " + ShownPath(folder) +
                         (subfoldersLeft ? " (its subfolders are read with -r)" : std::string()));
    const std::size_t printed = printed_.load();
    std::string summary = std::to_string(printed) + (printed == 1 ? " file: " : " files: ") +
                          std::to_string(printed - failed_) + " read, " + std::to_string(failed_) + " failed";
    Complain(err_, summary);
    return failed_ || !empty.empty() ? kExitFailed : kExitOk;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    std::string file;
    FileOutcome outcome;
    std::atomic<bool> done{false};
  };

  // The slot of file `index`; its block exists once the walker has listed the file.
  Slot& At(std::size_t index) {
    const std::size_t i = index % window_;
    return blocks_[i / block_][i % block_];
  }

  // Is the listing a whole window of files ahead of the printing? `half`: half a window.
  bool Full(std::size_t listed, bool half) const {
    return listed - printed_.load() >= (half ? (window_ + 1) / 2 : window_);
  }
  // Does finished output wait to be printed up to the window's bytes? `half`: half of them.
  bool FullBytes(bool half) const {
    return waitingBytes_.load() >= (half ? (windowBytes_ + 1) / 2 : windowBytes_);
  }

  // Sleeping workers are woken when there are files for all of them, or before the walker may
  // have to wait itself (for room, or for a folder to be read), not for every file listed.
  void Walk() {
    std::size_t listed = 0, woken = 0;
    std::string file;
    while (!stop_.load() && walk_.Next(&file)) {
      if (Full(listed, false)) {
        if (woken != listed) WakeWorkers(&woken, listed);
        WaitForRoom(listed);
        if (stop_.load()) break;
      }
      std::unique_ptr<Slot[]>& block = blocks_[(listed % window_) / block_];
      if (!block) block.reset(new Slot[block_]);
      At(listed).file = std::move(file);
      listed_.store(++listed);
      const unsigned sleeping = sleepingWorkers_.load();
      if (sleeping && (listed - woken >= sleeping || !walk_.NextIsListed())) WakeWorkers(&woken, listed);
    }
    walkDone_.store(true);
    WakeWorkers(&woken, listed);
  }

  // The walker waits until the printing has made room for half a window, so that it is woken
  // once for many files, not for each.
  void WaitForRoom(std::size_t listed) {
    Locked lock(mutex_);
    walkerSleeping_.store(true);
    while (!stop_.load() && Full(listed, true)) roomMade_.Wait(mutex_);
    walkerSleeping_.store(false);
  }

  void WakeWorkers(std::size_t* woken, std::size_t listed) {
    *woken = listed;
    Locked lock(mutex_);
    listedMore_.NotifyAll();
  }

  // Waits until file `index` is listed; false when the list ended before it (or the run stops).
  bool WaitListed(std::size_t index) {
    if (listed_.load() > index) return true;
    Locked lock(mutex_);
    sleepingWorkers_.fetch_add(1);
    while (listed_.load() <= index && !walkDone_.load() && !stop_.load()) listedMore_.Wait(mutex_);
    sleepingWorkers_.fetch_sub(1);
    return listed_.load() > index && !stop_.load();
  }

  // A worker takes no new file while the finished output waiting for the file at the head holds
  // the window's bytes; that file is in the hands of a worker already, so the wait ends.
  void WaitForBytes() {
    Locked lock(mutex_);
    sleepingForBytes_.fetch_add(1);
    while (!stop_.load() && FullBytes(true)) bytesPrinted_.Wait(mutex_);
    sleepingForBytes_.fetch_sub(1);
  }

  void Work() {
    while (!stop_.load()) {
      if (FullBytes(false)) WaitForBytes();
      const std::size_t index = claimed_.fetch_add(1);
      if (!WaitListed(index)) return;
      Slot& s = At(index);
      s.outcome = work_(s.file);
      waitingBytes_.fetch_add(s.outcome.out.size() + s.outcome.err.size());
      s.done.store(true);
      PrintReady();
    }
  }

  // Prints the finished files from the next one in order on, if no other thread is printing.
  // A worker that finds the flag taken leaves its file to the printer, which looks at the next
  // slot again after it lets the flag go.
  void PrintReady() {
    for (;;) {
      if (printing_.exchange(true)) return;
      std::size_t printed = printed_.load();
      const std::size_t before = printed;
      std::string pendingOut;
      while (printed < listed_.load()) {
        Slot& s = At(printed);
        if (!s.done.load()) break;
        PrintOne(s.outcome, &pendingOut);
        waitingBytes_.fetch_sub(s.outcome.out.size() + s.outcome.err.size());
        s.outcome = FileOutcome();
        s.file.clear();
        s.done.store(false);
        printed_.store(++printed);
        if (printed - before >= block_) break;  // let the walker go on (below)
      }
      if (!pendingOut.empty()) PrintPending(&pendingOut);
      if (printed != before) {
        if (std::ferror(out_) || WholeWriteError()) Stop();
        ShowProgress(false);
      }
      printing_.store(false);
      if (printed != before && walkerSleeping_.load() && !Full(listed_.load(), true)) {
        Locked lock(mutex_);
        roomMade_.NotifyAll();
      }
      if (printed != before && sleepingForBytes_.load() && !FullBytes(true)) {
        Locked lock(mutex_);
        bytesPrinted_.NotifyAll();
      }
      if (stop_.load() || printed >= listed_.load() || !At(printed).done.load()) return;
    }
  }

  // The standard output of the files printed in one turn goes out in one write made of whole
  // files (a JSON line stays whole among the lines of other processes writing to the same
  // file), and before anything a file says on standard error, which keeps the two in order.
  void PrintOne(const FileOutcome& o, std::string* pendingOut) {
    const bool clearProgress = progressVisible_ && (!o.err.empty() || (outOnTerminal_ && !o.out.empty()));
    if (clearProgress || pendingOut->size() + o.out.size() > kPendingOut) PrintPending(pendingOut);
    if (clearProgress) {
      // The line is drawn again at the next update, below what this file printed.
      Print(err_, "\r\x1b[K");
      progressVisible_ = false;
    }
    if (o.out.size() > kPendingOut) PrintWhole(out_, o.out);  // a long output is not copied again
    else pendingOut->append(o.out);
    if (!o.err.empty()) {
      PrintPending(pendingOut);
      Print(err_, o.err);
    }
    if (o.failed) ++failed_;
  }

  void PrintPending(std::string* pendingOut) {
    PrintWhole(out_, *pendingOut);
    pendingOut->clear();
  }

  void Stop() {
    stop_.store(true);
    Locked lock(mutex_);
    roomMade_.NotifyAll();
    listedMore_.NotifyAll();
    bytesPrinted_.NotifyAll();
  }

  // Called by the printer only (or after every thread ended).
  void ShowProgress(bool final) {
    if (!progress_) return;
    const Clock::time_point now = Clock::now();
    if (!final && (now - start_ < std::chrono::seconds(1) || now - lastProgress_ < std::chrono::milliseconds(200)))
      return;
    lastProgress_ = now;
    if (final) {
      if (progressVisible_) Print(err_, "\r\x1b[K");
      progressVisible_ = false;
      return;
    }
    const std::size_t printed = printed_.load();
    double seconds = std::chrono::duration<double>(now - start_).count();
    char line[128];
    std::snprintf(line, sizeof line, "\r\x1b[K%zu files read, %zu failed, %.0f files/s", printed, failed_,
                  seconds > 0 ? printed / seconds : 0.0);
    Print(err_, line);
    std::fflush(err_);
    progressVisible_ = true;
  }

  const std::size_t block_, window_, windowBytes_;
  const std::function<FileOutcome(const std::string&)>& work_;
  std::FILE* const out_;
  std::FILE* const err_;
  const unsigned jobs_;
  const bool progress_, outOnTerminal_;
  FileWalk walk_;
  std::vector<std::unique_ptr<Slot[]>> blocks_;

  std::atomic<std::size_t> listed_{0}, claimed_{0}, printed_{0}, waitingBytes_{0};
  std::atomic<bool> walkDone_{false}, stop_{false}, printing_{false};
  std::atomic<unsigned> sleepingWorkers_{0}, sleepingForBytes_{0};
  std::atomic<bool> walkerSleeping_{false};
  Mutex mutex_;  // only for sleeping and waking
  Condition listedMore_, roomMade_, bytesPrinted_;

  // The printer's own (see PrintReady).
  static constexpr std::size_t kPendingOut = 1 << 20;
  std::size_t failed_ = 0;
  bool progressVisible_ = false;
  const Clock::time_point start_;
  Clock::time_point lastProgress_;
};

}  // namespace

void KeepMemoryForBatch() {
#if defined(__GLIBC__)
  // Each message's blocks would otherwise go back to the system when it is closed and be taken
  // again for the next one; every such change of a thread's heap takes the process's lock on
  // its memory map, which the other threads' reads (page faults) then wait for.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
#endif
}

bool IsBatch(const std::vector<std::string>& files) {
  return files.size() > 1 || (files.size() == 1 && KindOf(files[0]) == FileKind::kDirectory);
}

int RunBatch(const Options& o, const std::vector<std::string>& args,
             const std::function<FileOutcome(const std::string& file)>& work, std::FILE* out, std::FILE* err,
             const BatchWindow& window) {
  KeepMemoryForBatch();
  BatchRun run(o, args, work, out, err, window);
  return run.Go();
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
