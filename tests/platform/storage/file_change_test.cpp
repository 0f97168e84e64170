// What other programs may do to a compound file while it is open, and what may be given as one:
// a file cut short underneath a reader, a file renamed, replaced or removed at its path while a
// save runs, and paths that name no regular file (a FIFO, a folder, a device).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "storage_util.h"
#include "tv/seams/storage.h"

using namespace st;

namespace {

constexpr DWORD kRWX = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kRead = STGM_READ | STGM_SHARE_DENY_WRITE;

// A file whose stream "big" (large enough to be read past the block cache in one call) lies behind
// the directory and the FAT, so that cutting the file loses only stream data.
void MakeFile(const std::string& path, std::size_t bigSize) {
  std::u16string w = W(path);
  tv::ComPtr<IStorage> root;
  ASSERT_EQ(StgCreateDocfile(w.c_str(), kRWX | STGM_CREATE, 0, root.put()), S_OK);
  ASSERT_EQ(PutStream(root.get(), "small", Noise(300, 1)), S_OK);
  ASSERT_EQ(PutStream(root.get(), "big", Noise(bigSize, 2)), S_OK);
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  root.reset();
}

HRESULT ReadAll(IStream* s, ULONG chunk, std::string* out) {
  out->clear();
  std::vector<char> buf(chunk);
  for (;;) {
    ULONG n = 0;
    HRESULT hr = s->Read(buf.data(), chunk, &n);
    if (FAILED(hr)) return hr;
    out->append(buf.data(), n);
    if (n < chunk) break;
  }
  return S_OK;
}

}  // namespace

// ---- a file cut short by another program while it is read ----------------------------------------

struct CutCase {
  const char* name;
  std::size_t bigSize;
  std::uint64_t cutTo;  // new length of the file; 0: half of it
  ULONG chunk;          // bytes per Read
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class FileCutWhileOpen : public ::testing::TestWithParam<CutCase> {};

// The reader opened the file when it was whole: the sectors now missing must answer an error,
// not zeros. What is still there reads as before.
TEST_P(FileCutWhileOpen, MissingSectorsAnswerAnErrorNotZeros) {
  const CutCase& c = GetParam();
  TempDir dir;
  std::string path = dir.path("cut.cfb");
  MakeFile(path, c.bigSize);
  tv::ComPtr<IStorage> root;
  ASSERT_EQ(Open(path, kRead, root.put()), S_OK);
  // The stream is open (its chain known) before the file is cut: only its data goes missing.
  tv::ComPtr<IStream> s;
  ASSERT_EQ(root->OpenStream(u"big", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put()), S_OK);
  std::uint64_t to = c.cutTo ? c.cutTo : FileSize(path) / 2;
  ASSERT_LT(to, FileSize(path));
  ASSERT_EQ(::truncate(path.c_str(), (off_t)to), 0);

  std::string got;
  HRESULT hr = ReadAll(s.get(), c.chunk, &got);
  s.reset();
  EXPECT_TRUE(hr == STG_E_READFAULT || hr == STG_E_DOCFILECORRUPT)
      << "read of a stream cut short answered " << std::hex << (unsigned)hr << " with " << std::dec << got.size()
      << " bytes";
  const std::string want = Noise(c.bigSize, 2);
  EXPECT_TRUE(got == want.substr(0, got.size())) << "bytes read before the failure differ";
  EXPECT_LT(got.size(), want.size());
  root.reset();
}

INSTANTIATE_TEST_SUITE_P(Cuts, FileCutWhileOpen,
                         ::testing::Values(CutCase{"half_in_sector_reads", 200000, 0, 512},
                                           CutCase{"half_in_one_large_read", 200000, 0, 1u << 20},
                                           CutCase{"mid_sector_small_reads", 200000, 150000 + 77, 4096},
                                           CutCase{"large_file_single_sector_cache", 6u << 20, 0, 510},
                                           CutCase{"large_file_large_read", 6u << 20, 0, 3u << 20}),
                         [](const ::testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

// ---- a file renamed, replaced or removed at its path during a save ------------------------------

namespace {

struct PathChange {
  const char* name;
  // Done to the file at `path` (`aside` is a free name in the same folder) before the commit, or
  // while the header is written when `duringHeader`.
  std::function<void(const std::string& path, const std::string& aside)> act;
  bool duringHeader;
  bool pathHoldsOther;   // afterwards the path names another file (its bytes must be untouched)
  bool openedFileIsNew;  // the opened file (reached by `aside` or a hard link) holds the new state
};

const std::string kOther = "not a compound file, put here by another program\n";

void Replace(const std::string& path, const std::string&) {
  std::string tmp = path + ".other";
  WriteFileBytes(tmp, kOther);
  ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

const PathChange kPathChanges[] = {
    {"renamed", [](const std::string& p, const std::string& a) { ASSERT_EQ(std::rename(p.c_str(), a.c_str()), 0); },
     false, false, false},
    {"replaced", Replace, false, true, false},
    {"removed", [](const std::string& p, const std::string&) { ASSERT_EQ(::unlink(p.c_str()), 0); }, false, false,
     false},
    {"renamed while the header is written",
     [](const std::string& p, const std::string& a) { ASSERT_EQ(std::rename(p.c_str(), a.c_str()), 0); }, true, false,
     true},
    {"replaced while the header is written", Replace, true, true, true},
};

}  // namespace

// The commit must not report success when the path no longer names the file it wrote: the file
// now at the path is never written to, and the opened file holds one whole state (the old one when
// the change was noticed before publishing, the new one when it happened during the header write).
TEST(FileMovedDuringSave, TheCommitFailsAndNothingIsLostAtEitherPath) {
  for (const PathChange& c : kPathChanges) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.path("m.cfb"), aside = dir.path("aside.cfb"), link = dir.path("link.cfb");
    MakeFile(path, 20000);
    std::map<std::string, std::string> before;
    ASSERT_EQ(DumpFile(path, &before), S_OK);
    // A second name for the opened file, so that it can be read whatever happens to its path.
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);

    tv::ComPtr<IStorage> root;
    ASSERT_EQ(Open(path, kRWX, root.put()), S_OK);
    ASSERT_EQ(PutStream(root.get(), "small", Noise(900, 7)), S_OK);
    ASSERT_EQ(PutStream(root.get(), "added", Noise(5000, 8)), S_OK);
    std::map<std::string, std::string> after;
    ASSERT_EQ(DumpStorage(root.get(), &after), S_OK);
    tv::seams::ResetStorage();
    bool done = false;
    if (c.duringHeader) {
      tv::seams::storage().onFileEvent = [&](const tv::seams::FileEvent& e) {
        if (!done && e.kind == tv::seams::FileEvent::kWrite && e.offset == 0) {
          done = true;
          c.act(path, aside);
        }
      };
    } else {
      c.act(path, aside);
    }
    EXPECT_EQ(root->Commit(STGC_DEFAULT), STG_E_NOTCURRENT);
    tv::seams::ResetStorage();
    root.reset();  // its own attempt to publish fails the same way

    if (c.pathHoldsOther) {
      const std::string there = ReadFileBytes(path);
      EXPECT_TRUE(there == kOther) << "the file now at the path was changed: " << there.size() << " bytes";
    } else {
      EXPECT_NE(::access(path.c_str(), F_OK), 0) << "a file appeared at the path";
    }
    std::map<std::string, std::string> now;
    ASSERT_EQ(DumpFile(link, &now), S_OK);
    EXPECT_TRUE(now == (c.openedFileIsNew ? after : before))
        << "the opened file holds " << (now == before ? "the old state" : now == after ? "the new state" : "neither state");
  }
}

// A file opened by a relative path stays the same file when the current folder changes.
TEST(FileMovedDuringSave, ARelativePathIsTheFileItNamedAtTheOpen) {
  TempDir dir, elsewhere;
  MakeFile(dir.path("m.cfb"), 20000);
  MakeFile(elsewhere.path("m.cfb"), 300);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path("").c_str()), 0);
  tv::ComPtr<IStorage> root;
  HRESULT opened = Open("m.cfb", kRWX, root.put());
  EXPECT_EQ(::chdir(elsewhere.path("").c_str()), 0);
  if (opened == S_OK) {
    EXPECT_EQ(PutStream(root.get(), "added", Noise(5000, 8)), S_OK);
    EXPECT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    root.reset();
  }
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_EQ(opened, S_OK);
  std::map<std::string, std::string> now;
  ASSERT_EQ(DumpFile(dir.path("m.cfb"), &now), S_OK);
  EXPECT_TRUE(now["added"] == Noise(5000, 8));
  std::map<std::string, std::string> other;
  ASSERT_EQ(DumpFile(elsewhere.path("m.cfb"), &other), S_OK);
  EXPECT_EQ(other.count("added"), 0u);
}

// A save to a file that stayed where it was, and one after the file was put back at its path,
// still succeed.
TEST(FileMovedDuringSave, AFileBackAtItsPathCommits) {
  TempDir dir;
  std::string path = dir.path("m.cfb"), aside = dir.path("aside.cfb");
  MakeFile(path, 20000);
  tv::ComPtr<IStorage> root;
  ASSERT_EQ(Open(path, kRWX, root.put()), S_OK);
  ASSERT_EQ(PutStream(root.get(), "small", Noise(900, 7)), S_OK);
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  ASSERT_EQ(std::rename(path.c_str(), aside.c_str()), 0);
  ASSERT_EQ(PutStream(root.get(), "added", Noise(5000, 8)), S_OK);
  EXPECT_EQ(root->Commit(STGC_DEFAULT), STG_E_NOTCURRENT);
  ASSERT_EQ(std::rename(aside.c_str(), path.c_str()), 0);
  EXPECT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  root.reset();
  std::map<std::string, std::string> now;
  ASSERT_EQ(DumpFile(path, &now), S_OK);
  EXPECT_TRUE(now["small"] == Noise(900, 7));
  EXPECT_TRUE(now["added"] == Noise(5000, 8));
}

// ---- paths that name no regular file -----------------------------------------------------------

namespace {

// Runs `call` in a child process that an alarm ends if it blocks; answers its HRESULT, or
// nullopt (with *how set) when it did not return.
std::optional<HRESULT> InChild(const std::function<HRESULT()>& call, std::string* how) {
  int fds[2];
  if (::pipe(fds) != 0) {
    *how = "no pipe";
    return std::nullopt;
  }
  tv::test::ForkedChild child([&] {
    ::close(fds[0]);
    ::alarm(10);
    HRESULT hr = call();
    (void)!::write(fds[1], &hr, sizeof hr);
    return 0;
  });
  ::close(fds[1]);
  HRESULT hr = E_FAIL;
  ssize_t n = child.Started() ? ::read(fds[0], &hr, sizeof hr) : 0;
  ::close(fds[0]);
  const int status = child.Wait();
  if (n == (ssize_t)sizeof hr) return hr;
  *how = status == 128 + SIGALRM ? "blocked until the alarm" : status > 128 ? "died of a signal" : "ended without answering";
  return std::nullopt;
}

struct SpecialCase {
  const char* what;
  std::string path;
  HRESULT openRead, openWrite, isStorage;
};

}  // namespace

// Windows answers a folder given as a file with access denied; a FIFO or a device exists but holds
// no storage object (STG_E_FILEALREADYEXISTS from StgOpenStorage, S_FALSE from StgIsStorageFile),
// and none of them is replaced by a new compound file (access denied). None of them may block the
// caller (a FIFO without a writer blocks a plain open forever).
TEST(NotARegularFile, IsRefusedAtOnce) {
  TempDir dir;
  std::string fifo = dir.path("fifo"), folder = dir.path("folder"), lockedFifo = dir.path("locked-fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo(lockedFifo.c_str(), 0444), 0);  // asked for writing: still no storage object
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  const SpecialCase cases[] = {
      {"FIFO", fifo, STG_E_FILEALREADYEXISTS, STG_E_FILEALREADYEXISTS, S_FALSE},
      {"FIFO without write permission", lockedFifo, STG_E_FILEALREADYEXISTS, STG_E_FILEALREADYEXISTS, S_FALSE},
      {"folder", folder, STG_E_ACCESSDENIED, STG_E_ACCESSDENIED, STG_E_ACCESSDENIED},
      {"device", "/dev/null", STG_E_FILEALREADYEXISTS, STG_E_FILEALREADYEXISTS, S_FALSE},
  };
  for (const SpecialCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string w = W(c.path);
    struct Call {
      const char* name;
      std::function<HRESULT()> call;
      HRESULT want;
    } calls[] = {
        {"StgOpenStorage (read)", [&] {
           tv::ComPtr<IStorage> root;
           HRESULT hr = StgOpenStorage(w.c_str(), nullptr, kRead, nullptr, 0, root.put());
           root.reset();
           return hr;
         }, c.openRead},
        {"StgOpenStorage (read and write)", [&] {
           tv::ComPtr<IStorage> root;
           HRESULT hr = StgOpenStorage(w.c_str(), nullptr, kRWX, nullptr, 0, root.put());
           root.reset();
           return hr;
         }, c.openWrite},
        {"StgIsStorageFile", [&] { return StgIsStorageFile(w.c_str()); }, c.isStorage},
        {"StgCreateDocfile (STGM_CREATE)", [&] {
           tv::ComPtr<IStorage> root;
           HRESULT hr = StgCreateDocfile(w.c_str(), kRWX | STGM_CREATE, 0, root.put());
           root.reset();
           return hr;
         }, STG_E_ACCESSDENIED},
    };
    for (const Call& call : calls) {
      std::string how;
      auto hr = InChild(call.call, &how);
      ASSERT_TRUE(hr.has_value()) << call.name << " " << how;
      EXPECT_EQ((unsigned)*hr, (unsigned)call.want) << call.name;
    }
  }
}
