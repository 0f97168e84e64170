// Kernel and run-time services: share modes of _wfsopen, rename, file status, module paths,
// attributes and directories, the environment, critical sections, Sleep and formatting.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "env.h"
#include "temp_dir.h"
#include "tv/seams/kernel.h"
#include "tv/utf.h"
#include "win32.h"

namespace fs = std::filesystem;

namespace {

// Runs the Windows-style file, module, environment, locking and formatting calls against real
// files, processes and threads. Each test gets its own scratch folder; Path gives names in it as
// UTF-16 for the calls under test, while dir_ serves the standard library, which often sets up a
// state or reads the result back by a separate route. Conditions that are hard to cause for real,
// such as a refused directory or a moment in the middle of a rename, come from hooks set in
// tv::seams::kernel().
class KernelTest : public ::testing::Test {
 protected:
  std::u16string Path(const char* name) const { return tv::FromUtf8(scratch_.path(name)); }
  const tv::test::TempDir scratch_{"tv-kernel"};
  // Initialised from scratch_, so it has to be declared after it.
  const std::string dir_ = scratch_.path();
};

// Runs fn in a child process and answers its exit code (128 + the signal that ended it).
int InChild(const std::function<int()>& fn) { return tv::test::ForkedChild(fn).Wait(); }

TEST_F(KernelTest, DenyWriteKeepsOtherWritersOutUntilClosed) {
  std::u16string log = Path("shared.log");
  FILE* holder = _wfsopen(log.c_str(), u"a+b", _SH_DENYWR);
  ASSERT_NE(nullptr, holder);
  // An open must pass in both directions: the holder must not deny what it asks for, and it must
  // not deny what the holder already does. The holder writes and denies writing, so the append,
  // update and write modes fail on the first rule. "rb" with _SH_DENYWR fails on the second, and
  // "rb" with _SH_DENYNO passes both.
  struct Case { const char16_t* mode; int share; bool opens; } cases[] = {
      {u"a+b", _SH_DENYWR, false}, {u"a+b", _SH_DENYNO, false}, {u"r+b", _SH_DENYNO, false},
      {u"wb", _SH_DENYNO, false},  {u"rb", _SH_DENYNO, true},   {u"rb", _SH_DENYWR, false},
  };
  for (const auto& c : cases) {
    // Cleared so that an EACCES left by an earlier case cannot pass for this one.
    errno = 0;
    FILE* f = _wfsopen(log.c_str(), c.mode, c.share);
    EXPECT_EQ(c.opens, f != nullptr) << tv::ToUtf8(c.mode) << " " << c.share;
    // Closed at once, so that the holder is the only other open file when the child tries.
    if (f) fclose(f);
    else EXPECT_EQ(EACCES, errno);
    // Another process is kept out the same way.
    int child = InChild([&] {
      FILE* g = _wfsopen(log.c_str(), c.mode, c.share);
      // The child answers 0 for a refusal with EACCES, 2 for a refusal with another error and 1
      // for an open, so a wrong error code also fails the comparison below.
      if (!g) return errno == EACCES ? 0 : 2;
      fclose(g);
      return 1;
    });
    EXPECT_EQ(c.opens ? 1 : 0, child) << tv::ToUtf8(c.mode) << " " << c.share;
  }
  // A reader that shares nothing for writing keeps a deny-write writer from opening as well.
  fclose(holder);
  FILE* reader = _wfsopen(log.c_str(), u"rb", _SH_DENYWR);
  ASSERT_NE(nullptr, reader);
  EXPECT_EQ(nullptr, _wfsopen(log.c_str(), u"a+b", _SH_DENYWR));
  fclose(reader);
  // The same open now succeeds, which shows that the reader's share mode caused the refusal.
  FILE* again = _wfsopen(log.c_str(), u"a+b", _SH_DENYWR);
  EXPECT_NE(nullptr, again);
  if (again) fclose(again);
}

TEST_F(KernelTest, AppendModeWritesAtTheEndAndReadModeNeedsTheFile) {
  std::u16string p = Path("a.bin");
  errno = 0;
  EXPECT_EQ(nullptr, _wfsopen(p.c_str(), u"rb", _SH_DENYNO));
  EXPECT_EQ(ENOENT, errno);
  for (const char* text : {"one", "two"}) {
    FILE* f = _wfsopen(p.c_str(), u"a+b", _SH_DENYWR);
    ASSERT_NE(nullptr, f);
    // Append mode must ignore this seek when writing. If it did not, the second pass would
    // overwrite "one" and leave "two" instead of "onetwo".
    _fseeki64(f, 0, SEEK_SET);
    fwrite(text, 1, 3, f);
    fclose(f);
  }
  std::ifstream in(dir_ + "/a.bin");
  std::string s;
  in >> s;
  EXPECT_EQ("onetwo", s);
  FILE* w = _wfopen(p.c_str(), u"wb");
  ASSERT_NE(nullptr, w);
  fclose(w);
  // Mode "wb" cuts the six bytes to none on opening, without a write.
  EXPECT_EQ(0u, fs::file_size(dir_ + "/a.bin"));
  EXPECT_EQ(nullptr, _wfsopen(p.c_str(), u"q", _SH_DENYNO));
  // The hook's result becomes errno. The file exists at this point, so the failure can come only
  // from the hook.
  tv::seams::kernel().openFile = [](const std::u16string&, const std::u16string&, int) { return EMFILE; };
  errno = 0;
  EXPECT_EQ(nullptr, _wfopen(p.c_str(), u"rb"));
  EXPECT_EQ(EMFILE, errno);
}

TEST_F(KernelTest, RenameNeverReplacesAndWaitsForOpenFiles) {
  std::u16string a = Path("a"), b = Path("b"), c = Path("c");
  std::ofstream(dir_ + "/a") << "A";
  std::ofstream(dir_ + "/b") << "B";
  errno = 0;
  // A plain POSIX rename would silently replace b, so the target's content is checked as well as
  // the error.
  EXPECT_NE(0, _wrename(a.c_str(), b.c_str()));
  EXPECT_EQ(EACCES, errno);
  std::ifstream inb(dir_ + "/b");
  std::string sb;
  inb >> sb;
  EXPECT_EQ("B", sb);

  FILE* open = _wfsopen(a.c_str(), u"rb", _SH_DENYNO);
  ASSERT_NE(nullptr, open);
  EXPECT_NE(0, _wrename(a.c_str(), c.c_str()));  // in use, as on Windows
  fclose(open);
  EXPECT_EQ(0, _wrename(a.c_str(), c.c_str()));
  EXPECT_FALSE(fs::exists(dir_ + "/a"));
  EXPECT_TRUE(fs::exists(dir_ + "/c"));
  errno = 0;
  // The source is gone and the target name is taken; the missing source is the error reported.
  EXPECT_NE(0, _wrename(a.c_str(), c.c_str()));
  EXPECT_EQ(ENOENT, errno);
}

// A rename holds its file against every other open while it renames, as a move of an open file
// fails on Windows. A rename onto a taken name must fail without that hold: the log's size check
// tries a dated backup name that is often taken while other processes open the log, and a writer
// refused the log at that moment skipped its damaged-entry pass and appended behind the damage,
// where the next pass cut its entries away.
TEST_F(KernelTest, RenameHoldsTheFileOnlyWhenItCanSucceed) {
  std::u16string a = Path("a"), taken = Path("taken"), free = Path("free");
  std::ofstream(dir_ + "/a") << "A";
  std::ofstream(dir_ + "/taken") << "T";
  std::vector<bool> readerRefused;  // one per moment the rename held the file
  // Called while the rename holds the file, so trying a reader from inside it shows what any other
  // opener would meet at that moment.
  tv::seams::kernel().renameHolding = [&](const std::u16string& path) {
    FILE* reader = _wfsopen(path.c_str(), u"rb", _SH_DENYNO);
    readerRefused.push_back(reader == nullptr);
    if (reader) fclose(reader);
  };
  errno = 0;
  EXPECT_NE(0, _wrename(a.c_str(), taken.c_str()));
  EXPECT_EQ(EACCES, errno);
  EXPECT_TRUE(readerRefused.empty()) << "a rename onto a taken name held the file";

  EXPECT_EQ(0, _wrename(a.c_str(), free.c_str()));
  // One entry means the file was held once, and true means the reader was refused during it.
  EXPECT_EQ(std::vector<bool>{true}, readerRefused);  // held, and others refused, while it renames
  EXPECT_TRUE(fs::exists(dir_ + "/free"));
}

TEST_F(KernelTest, StatAndSeekAreSixtyFourBit) {
  std::string p = dir_ + "/sparse";
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 5 GiB + 3 is 5368709123. Cut to 32 bits it would read 1073741827, so a narrow size or offset
  // anywhere on the way shows up.
  const __int64 size = 5LL * 1024 * 1024 * 1024 + 3;
  // Extending by ftruncate writes no data, so on file systems with sparse files the test needs
  // hardly any disk space.
  ASSERT_EQ(0, ftruncate(fd, size));
  ::close(fd);
  struct _stat64 st;
  ASSERT_EQ(0, _wstat64(tv::FromUtf8(p).c_str(), &st));
  EXPECT_EQ(size, st.st_size);
  EXPECT_EQ(_S_IFREG, st.st_mode & _S_IFMT);
  FILE* f = _wfopen(tv::FromUtf8(p).c_str(), u"r+b");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(0, _fseeki64(f, 0, SEEK_END));
  EXPECT_EQ(size, _ftelli64(f));
  ASSERT_EQ(0, _chsize_s(_fileno(f), size - 3));
  fclose(f);
  EXPECT_EQ(std::uintmax_t(size - 3), fs::file_size(p));
  EXPECT_NE(0, _wstat64(Path("missing").c_str(), &st));
}

TEST_F(KernelTest, ModuleFileNames) {
  WCHAR buf[512] = {};
  DWORD n = GetModuleFileNameW(nullptr, buf, 512);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(fs::read_symlink("/proc/self/exe").string(), tv::ToUtf8(buf));
  EXPECT_EQ(n, tv::wlen(buf));

  // Too small a buffer: cut, terminated, nSize answered, ERROR_INSUFFICIENT_BUFFER.
  WCHAR small[5];
  // Four units and the terminator fill the buffer. The result is the buffer size, 5, and not the
  // copied length, 4; a call that fits returns the length without the terminator.
  EXPECT_EQ(5u, GetModuleFileNameW(nullptr, small, 5));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(4u, tv::wlen(small));

  // A shared library's handle gives its file.
  HMODULE libc = nullptr;
  // With this flag the name argument is an address inside the wanted module, here that of a C
  // library function.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&dlsym), &libc));
  ASSERT_GT(GetModuleFileNameW(libc, buf, 512), 0u);
  std::string lib = tv::ToUtf8(buf);
  EXPECT_EQ('/', lib[0]);
  EXPECT_NE(std::string::npos, lib.find("libc")) << lib;
  // The handle of something in the executable gives the executable.
  HMODULE self = nullptr;
  // Static, so that its address lies in the executable's own image and not on the stack.
  static int marker = 0;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&marker), &self));
  ASSERT_GT(GetModuleFileNameW(self, buf, 512), 0u);
  EXPECT_EQ(fs::read_symlink("/proc/self/exe").string(), tv::ToUtf8(buf));

  tv::seams::kernel().exePath = u"/opt/chosen/Host.exe";
  EXPECT_EQ(20u, GetModuleFileNameW(nullptr, buf, 512));
  EXPECT_EQ(u"/opt/chosen/Host.exe", std::u16string(buf));
  // The chosen path is still set, so this shows that the failure switch takes precedence over it.
  tv::seams::kernel().failExePath = true;
  EXPECT_EQ(0u, GetModuleFileNameW(nullptr, buf, 512));
}

TEST_F(KernelTest, AttributesAndDirectories) {
  // The parent of d exists and that of nested does not. This is what separates
  // ERROR_FILE_NOT_FOUND from ERROR_PATH_NOT_FOUND below.
  std::u16string d = Path("made"), nested = Path("no/such/dir"), f = Path("file");
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(d.c_str()));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(nested.c_str()));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  ASSERT_TRUE(CreateDirectoryW(d.c_str(), nullptr));
  EXPECT_EQ(DWORD(FILE_ATTRIBUTE_DIRECTORY), GetFileAttributesW(d.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(DWORD(FILE_ATTRIBUTE_DIRECTORY), GetFileAttributesW((d + u"/").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(CreateDirectoryW(d.c_str(), nullptr));
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
  EXPECT_FALSE(CreateDirectoryW(nested.c_str(), nullptr));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  std::ofstream(dir_ + "/file") << "x";
  // Leaves no write permission, which must show as the read-only attribute.
  fs::permissions(dir_ + "/file", fs::perms::owner_read);
  DWORD a = GetFileAttributesW(f.c_str());
  EXPECT_EQ(0u, a & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(DWORD(FILE_ATTRIBUTE_READONLY), a & FILE_ATTRIBUTE_READONLY);

  std::vector<std::u16string> asked;
  // The returned code becomes the last error, and the real directory must not be made.
  tv::seams::kernel().createDirectory = [&](const std::u16string& p) -> DWORD {
    asked.push_back(p);
    return ERROR_ACCESS_DENIED;
  };
  EXPECT_FALSE(CreateDirectoryW(Path("refused").c_str(), nullptr));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_FALSE(fs::exists(dir_ + "/refused"));
  EXPECT_EQ(std::vector<std::u16string>{Path("refused")}, asked);
}

TEST_F(KernelTest, EnvironmentReadsFollowTheRunTimeRules) {
  const tv::test::SavedEnv saved{"TV_KERNEL_TEST_VAR"};
  setenv("TV_KERNEL_TEST_VAR", "value\xC3\xA4", 1);  // "valueä"
  WCHAR buf[16];
  std::size_t needed = 99;
  EXPECT_EQ(0, _wgetenv_s(&needed, buf, 16, u"TV_KERNEL_TEST_VAR"));
  // The two bytes C3 A4 become one UTF-16 unit, so the text has 6 units and the needed size, with
  // its terminator, is 7.
  EXPECT_EQ(7u, needed);
  EXPECT_EQ(u"value\u00E4", std::u16string(buf));
  // Six units would hold the text but not its terminator. The call must then fail, still report 7
  // and leave an empty string in place of the old 'x'.
  WCHAR small[6] = {u'x'};
  EXPECT_EQ(ERANGE, _wgetenv_s(&needed, small, 6, u"TV_KERNEL_TEST_VAR"));
  EXPECT_EQ(7u, needed);
  EXPECT_EQ(0, small[0]);
  unsetenv("TV_KERNEL_TEST_VAR");
  buf[0] = u'x';
  // A variable that is not set is no error: the call returns 0, with a needed size of 0 and an
  // emptied buffer.
  EXPECT_EQ(0, _wgetenv_s(&needed, buf, 16, u"TV_KERNEL_TEST_VAR"));
  EXPECT_EQ(0u, needed);
  EXPECT_EQ(0, buf[0]);
}

TEST_F(KernelTest, CriticalSectionIsReentrantAndExcludesOtherThreads) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);  // the owner enters again
  std::atomic<bool> otherGotIn{false};
  std::thread other([&] {
    // Has to run on another thread, since the owner would simply be let in again.
    if (TryEnterCriticalSection(&cs)) {
      otherGotIn = true;
      LeaveCriticalSection(&cs);
    }
  });
  // Joined before the section is left, so the attempt surely happened while it was held.
  other.join();
  EXPECT_FALSE(otherGotIn);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);

  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&cs);
        // Reading and writing back in separate steps would lose counts if two threads were inside
        // together; 8 threads of 20000 rounds must give exactly 160000.
        long v = counter;
        counter = v + 1;
        LeaveCriticalSection(&cs);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(160000, counter);
  DeleteCriticalSection(&cs);
}

// Each thread keeps its id once asked; it is the kernel's id of that thread, in other threads
// and in a child forked after the parent asked (its one thread has another id).
TEST_F(KernelTest, ThreadIdIsTheCallingThreadsAlsoAfterAFork) {
  EXPECT_EQ(GetCurrentThreadId(), DWORD(::gettid()));
  EXPECT_EQ(GetCurrentThreadId(), DWORD(::gettid()));  // asked again: the kept id
  DWORD inThread = 0, kernelInThread = 0;
  std::thread other([&] {
    inThread = GetCurrentThreadId();
    kernelInThread = DWORD(::gettid());
  });
  other.join();
  EXPECT_EQ(inThread, kernelInThread);
  EXPECT_NE(inThread, GetCurrentThreadId());
  EXPECT_EQ(0, InChild([] {
    return GetCurrentThreadId() == DWORD(::gettid()) && GetCurrentProcessId() == DWORD(::getpid()) ? 0 : 1;
  })) << "the forked child got another thread's id";
}

TEST_F(KernelTest, SleepPausesOrIsRecorded) {
  std::vector<DWORD> slept;
  tv::seams::kernel().sleep = [&](DWORD ms) { slept.push_back(ms); };
  Sleep(1000);
  Sleep(5);
  EXPECT_EQ((std::vector<DWORD>{1000, 5}), slept);
  // Takes the recording hook away, so the next Sleep really waits.
  tv::seams::ResetKernel();
  auto start = std::chrono::steady_clock::now();
  Sleep(30);
  // Only a lower bound is checked, as the scheduler may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST_F(KernelTest, WideFormatting) {
  WCHAR buf[64];
  // The count leaves out the terminator: 8 units for "(Backup ", 10 for the date, a space, 5 for
  // the time and the closing bracket make 25.
  EXPECT_EQ(25, swprintf_s(buf, 64, u"(Backup %04d-%02d-%02d %02d.%02d)", 2024, 3, 5, 7, 4));
  EXPECT_EQ(u"(Backup 2024-03-05 07.04)", std::u16string(buf));
  // In these wide functions %s takes wide text and %hs narrow text, unlike standard C. The two
  // numbers lie outside the signed 32-bit range, so a narrowed argument would print wrongly.
  swprintf_s(buf, 64, u"%s|%5s|%-4s|%hs|%c|%x|%X|%u|%I64d|%%", u"w", u"ab", u"c", "n", u'Z', 255u, 255u, 4000000000u,
             (long long)-5000000000LL);
  EXPECT_EQ(u"w|   ab|c   |n|Z|ff|FF|4000000000|-5000000000|%", std::u16string(buf));
  WCHAR small[4] = {u'x'};
  // Five digits and a terminator do not fit in 4 units. swprintf_s then empties the buffer, while
  // _TRUNCATE below keeps "123"; both return -1.
  EXPECT_EQ(-1, swprintf_s(small, 4, u"%d", 12345));
  EXPECT_EQ(0, small[0]);
  EXPECT_EQ(-1, _snwprintf_s(small, 4, _TRUNCATE, u"%d", 12345));
  EXPECT_EQ(u"123", std::u16string(small));
}

}  // namespace
