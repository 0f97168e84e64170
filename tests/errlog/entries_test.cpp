// Entry format, the append with its retries and message box, and the reader.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <thread>

#include <memory>

#include "holding_child.h"
#include "errlog_fixture.h"

namespace errlog_test {
namespace {

// Checks the bytes ErrLog appends, what it does when the log can't be opened or written, and how
// ErrLogReader walks the result. A test sends entries through Write or WriteEntry, then compares
// the file with EntryBytes or parses it back into records. Holder keeps the log busy for the retry
// tests, while the fixture's hooks record the pauses and message boxes that follow. Those recorded
// lists grow through a whole test, so a test that loops over cases either clears them under mutex_
// or compares against the counts it started with.
const std::u16string kFunction = u"CMsgFile::CMsgFile";
const std::u16string kMessage =
    u"MAPIInitialize with MAPI_NO_COINIT and MAPI_MULTITHREAD_NOTIFICATIONS failed.";

TEST_F(ErrLogTest, TheExample254ByteEntryByteForByte) {
  // 77 UTF-16 units make 154 bytes, so the whole entry is 40 + 24 + 36 + 154 = 254 bytes.
  ASSERT_EQ(77u, kMessage.size());
  ErrLog log;
  ErrLogEntry entry = {};
  GetLocalTime(&entry.Time);
  entry.Code = LONG(0x80040111);
  entry.Level = 8192;
  // Size and SourceLength start out wrong, which shows that WriteEntry works out the lengths
  // itself and overwrites what the caller left there.
  entry.Size = 7;
  entry.SourceLength = 0xFFFFFFFF;
  ASSERT_TRUE(log.WriteEntry(&entry, kFunction.c_str(), kMessage.c_str(), nullptr));

  // The caller's record holds the sizes without bit 31.
  EXPECT_EQ(254u, entry.Size);
  EXPECT_EQ(24u, entry.SourceLength);
  EXPECT_EQ(36u, entry.FunctionLength);
  EXPECT_EQ(154u, entry.MessageLength);

  std::string bytes = ReadFileBytes(DefaultLog());
  ASSERT_EQ(254u, bytes.size());
  // Spelled out by hand, so this check doesn't depend on EntryBytes. Numbers are little-endian:
  // the year 2024 is 0x07E8, stored as E8 07.
  const unsigned char header[40] = {
      0xFE, 0x00, 0x00, 0x00,                                                  // Size 254
      0xE8, 0x07, 0x03, 0x00, 0x02, 0x00, 0x05, 0x00,                          // 2024, March, Tuesday, 5th
      0x07, 0x00, 0x04, 0x00, 0x1E, 0x00, 0xFA, 0x00,                          // 07:04:30.250
      0x11, 0x01, 0x04, 0x80,                                                  // Code
      0x00, 0x20, 0x00, 0x00,                                                  // Level 8192
      0x18, 0x00, 0x00, 0x80, 0x24, 0x00, 0x00, 0x80, 0x9A, 0x00, 0x00, 0x80,  // 24, 36, 154 with bit 31
  };
  // The length 40 is passed explicitly because the header contains zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header), 40), bytes.substr(0, 40));
  std::string texts;
  PutText(texts, u"TestHost.exe");
  PutText(texts, kFunction);
  PutText(texts, kMessage);
  EXPECT_EQ(texts, bytes.substr(40));
}

TEST_F(ErrLogTest, EmptyFunctionNameAndNoticesThroughWriteMessage) {
  ErrLog log;
  ASSERT_TRUE(log.WriteMessage(u"notice", LONG(0x12345678), u""));
  // A message written this way has level 0. The empty function adds no text, so the entry takes 40
  // + 24 + 0 + 12 = 76 bytes.
  EXPECT_EQ(EntryBytes(u"TestHost.exe", u"", u"notice", 0x12345678, 0, Now()), ReadFileBytes(DefaultLog()));
}

TEST_F(ErrLogTest, EntriesAppendAndTheFirstCreatesTheFile) {
  ErrLog log;
  // Constructing an ErrLog touches no file; the first write creates it.
  EXPECT_FALSE(fs::exists(DefaultLog()));
  ASSERT_TRUE(Write(log, u"A::a", u"first", 1, 8192));
  ASSERT_TRUE(Write(log, u"B::b", u"second", 2, 4096));
  // Entries follow one another with no separator or file header. The first takes 40 + 24 + 8 + 10
  // = 82 bytes, so the second starts at offset 82.
  EXPECT_EQ(EntryBytes(u"TestHost.exe", u"A::a", u"first", 1, 8192, Now()) +
                EntryBytes(u"TestHost.exe", u"B::b", u"second", 2, 4096, Now()),
            ReadFileBytes(DefaultLog()));
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_TRUE(Boxes().empty());
}

// Holds the log open with deny-write sharing, in this process or in another one.
class Holder {
 public:
  Holder(const std::string& path, bool otherProcess) : other_(otherProcess) {
    if (!other_) {
      file_ = _wfsopen(tv::FromUtf8(path).c_str(), u"a+b", _SH_DENYWR);
      return;
    }
    // The child's FILE pointer means nothing in this process, so the letter that comes back
    // through Report() is the only sign of whether its open succeeded.
    child_ = std::make_unique<tv::test::HoldingChild>([&] {
      FILE* f = _wfsopen(tv::FromUtf8(path).c_str(), u"a+b", _SH_DENYWR);  // held until the child ends
      return f ? 'y' : 'n';
    });
    held_ = child_->Report() == 'y';
  }
  // The constructor doesn't report a failed open. Tests must assert this first, or a write to a
  // log that was never held would be misread.
  bool Held() const { return other_ ? held_ : file_ != nullptr; }
  // May be called more than once: both pointers are cleared, so the destructor does nothing after
  // an early release.
  void Release() {
    if (file_) fclose(file_);
    file_ = nullptr;
    child_.reset();  // released and reaped
  }
  ~Holder() { Release(); }

 private:
  bool other_;
  FILE* file_ = nullptr;
  std::unique_ptr<tv::test::HoldingChild> child_;
  // Set for a hold in another process only; a hold in this process is judged by file_.
  bool held_ = false;
};

// A quiet process waits just as long as any other and fails in the same way, but shows no box.
TEST_F(ErrLogTest, ABusyFileIsTriedTwentyTimesThenReportedOnce) {
  struct Case {
    const char16_t* exe;
    bool otherProcess;
    std::size_t boxes;
  } cases[] = {
      {u"/opt/app/TestHost.exe", false, 1},
      {u"/opt/app/TestHost.exe", true, 1},
      {u"/srv/w3wp.exe", false, 0},
      {u"/srv/BrenlowDbServer.exe", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tv::ToUtf8(c.exe) + (c.otherProcess ? " (other process)" : ""));
    tv::testing::ResetErrLog(theErrLog);
    // Must be set before the first Write, because a log settles its names once, and the
    // executable's name also decides whether it is quiet.
    tv::seams::kernel().exePath = std::u16string(c.exe);
    {
      std::lock_guard<std::mutex> g(mutex_);
      sleeps_.clear();
      boxes_.clear();
    }
    ErrLog log;
    ASSERT_TRUE(Write(log, u"X::x", u"before"));  // names the log and creates the file
    // Taken before the file is held and compared after the release, to show that the blocked entry
    // left no bytes behind.
    const std::string before = ReadFileBytes(DefaultLog());
    Holder holder(DefaultLog(), c.otherProcess);
    ASSERT_TRUE(holder.Held());
    EXPECT_FALSE(Write(log, u"X::x", u"blocked"));
    EXPECT_EQ(std::vector<DWORD>(20, 1000), Sleeps());
    auto boxes = Boxes();
    // Stops the test here on a wrong count, so that boxes[0] is not read from an empty list.
    ASSERT_EQ(c.boxes, boxes.size());
    if (c.boxes) {
      EXPECT_EQ(u"Can't open log file " + tv::FromUtf8(DefaultLog()), boxes[0].text);
      EXPECT_EQ(u"TALVERIDGE ORV", boxes[0].caption);
      // MB_SYSTEMMODAL (0x1000) together with MB_ICONERROR (0x10).
      EXPECT_EQ(0x1010u, boxes[0].type);
    }
    holder.Release();
    EXPECT_EQ(before, ReadFileBytes(DefaultLog()));
  }
}

TEST_F(ErrLogTest, AWriterWaitsUntilTheFileIsFree) {
  ErrLog log;
  ASSERT_TRUE(Write(log, u"X::x", u"first"));
  Holder holder(DefaultLog(), true);
  ASSERT_TRUE(holder.Held());
  // n counts the pause in progress, so the file is freed during the third one and the fourth
  // attempt opens it.
  onSleep_ = [&](std::size_t n) {
    if (n == 3) holder.Release();
  };
  EXPECT_TRUE(Write(log, u"X::x", u"second"));
  // The callback refers to the local holder, but onSleep_ belongs to the fixture and outlives it,
  // so it is cleared before the test body ends.
  onSleep_ = nullptr;
  EXPECT_EQ(std::vector<DWORD>(3, 1000), Sleeps());
  EXPECT_TRUE(Boxes().empty());
  auto records = Records(DefaultLog());
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(u"second", records[1].message);
}

TEST_F(ErrLogTest, AFolderThatCannotBeMadeMeansEveryEntryFails) {
  // The path is still settled, but its folder is never made. Opening the log then fails each time
  // and is retried just like a busy file.
  tv::seams::kernel().createDirectory = [](const std::u16string&) -> DWORD { return ERROR_ACCESS_DENIED; };
  ErrLog log;
  EXPECT_FALSE(Write(log, u"X::x", u"lost"));
  EXPECT_EQ(20u, Sleeps().size());
  ASSERT_EQ(1u, Boxes().size());
  EXPECT_EQ(u"Can't open log file " + tv::FromUtf8(DefaultLog()), Boxes()[0].text);
  // The next entry starts again with 20 fresh attempts; the naming step is not repeated.
  EXPECT_FALSE(Write(log, u"X::x", u"lost too"));
  EXPECT_EQ(40u, Sleeps().size());
  EXPECT_EQ(2u, Boxes().size());
}

TEST_F(ErrLogTest, APartialWriteIsReportedAndLeavesTheStartOfAnEntry) {
  ErrLog log;
  ASSERT_TRUE(Write(log, u"X::x", u"names the log"));
  // Opening /dev/full succeeds, but writing to it fails with "no space left on device".
  FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(nullptr, full);
  // Without a buffer the failure shows up inside WriteRecord. A buffered stream could accept these
  // 86 bytes and fail only when flushed. This has to come before any other use of the stream.
  setvbuf(full, nullptr, _IONBF, 0);
  ErrLogEntry entry = {};
  EXPECT_FALSE(log.WriteRecord(&entry, u"F::f", u"message", full));
  EXPECT_EQ(40u + 24 + 8 + 14, entry.Size);
  EXPECT_EQ(24u, entry.SourceLength);  // bit 31 cleared on the failing path too
  EXPECT_EQ(8u, entry.FunctionLength);
  EXPECT_EQ(14u, entry.MessageLength);
  std::fclose(full);
}

// The entry reaches the disk when the stream is emptied: a full disk then is a failed write,
// reported as such, not a success.
// The disk is full for a log that may not grow: the process's file size limit stands at its size.
TEST_F(ErrLogTest, AWriteThatFailsWhenTheStreamIsEmptiedIsReported) {
  fs::create_directories(Folder());
  WriteBytes(DefaultLog(), "");
  ErrLog log;
  struct rlimit before;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
  struct rlimit none = before;
  // Only the soft limit is lowered, because a process without privileges can't raise its hard
  // limit again.
  none.rlim_cur = 0;
  // Writing past the limit raises SIGXFSZ, which by default ends the process. Once it is ignored,
  // the write returns an error instead.
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &none));
  // The result is kept and checked only after the limit and the signal handler are restored, since
  // both apply to the whole process, including test output sent to a file.
  const bool written = Write(log, u"X::x", u"no room");
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(written);
  ASSERT_EQ(1u, Boxes().size());
  EXPECT_EQ(u"Can't write to log file " + tv::FromUtf8(DefaultLog()), Boxes()[0].text);
  // A failed write is reported at once; only a failed open is retried.
  EXPECT_TRUE(Sleeps().empty());
}

TEST_F(ErrLogTest, ShowErrorUsesTheDisplayNameAndNothingWhenQuiet) {
  SetDisplayName(HKEY_CURRENT_USER, REG_SZ, Text(u"Shown Product"));
  ErrLog log;
  log.ResolveNames(nullptr);
  log.ShowError(u"some text");
  ASSERT_EQ(1u, Boxes().size());
  EXPECT_EQ(u"some text", Boxes()[0].text);
  EXPECT_EQ(u"Shown Product", Boxes()[0].caption);
  EXPECT_EQ(UINT(MB_SYSTEMMODAL | MB_ICONERROR), Boxes()[0].type);
  // Needs a second ErrLog, because the first has already settled its names. The upper-case name
  // shows that quiet processes are matched without regard to case.
  tv::seams::kernel().exePath = u"/x/W3WP.EXE";
  ErrLog quiet;
  quiet.ResolveNames(nullptr);
  quiet.ShowError(u"hidden");
  EXPECT_EQ(1u, Boxes().size());
}

TEST_F(ErrLogTest, ReaderWalksEntriesAndStopsAtDamage) {
  SYSTEMTIME t = Now();
  std::string path = dir_ + "/read.vlg";
  std::string good = EntryBytes(u"Proc.exe", u"A::b", u"text one", 5, 4096, t);
  std::string second = EntryBytes(u"", u"", u"x", -1, 0, t);
  // The entries take 80 and 42 bytes, so the damage starts at offset 122. The 50 bytes there hold
  // a whole header and 10 bytes of text, while the header's Size promises 80.
  WriteBytes(path, good + second + good.substr(0, 50));
  ErrLogReader reader;
  ASSERT_TRUE(reader.Open(tv::FromUtf8(path).c_str()));
  ErrLogRecord r;
  ASSERT_TRUE(reader.Next(r));
  EXPECT_EQ(0, r.offset);
  EXPECT_EQ(DWORD(good.size()), r.size);
  EXPECT_EQ(u"Proc.exe", r.source);
  EXPECT_EQ(u"A::b", r.function);
  EXPECT_EQ(u"text one", r.message);
  EXPECT_EQ(5, r.code);
  EXPECT_EQ(4096, r.level);
  EXPECT_EQ(t.wMinute, r.time.wMinute);
  // The reader hands back the length as stored, 16 with bit 31 set, unlike the caller's record
  // after WriteEntry.
  EXPECT_EQ(0x80000010u, r.sourceLength);
  EXPECT_FALSE(r.damaged);
  ASSERT_TRUE(reader.Next(r));
  EXPECT_EQ(-1, r.code);
  EXPECT_EQ(u"x", r.message);
  // Damage comes back once, as a record of its own with its offset and byte count; the call after
  // that returns false.
  ASSERT_TRUE(reader.Next(r));
  EXPECT_TRUE(r.damaged);
  EXPECT_EQ(__int64(good.size() + second.size()), r.offset);
  EXPECT_EQ(50, r.damagedBytes);
  EXPECT_FALSE(reader.Next(r));
  EXPECT_TRUE(reader.FoundDamage());
  EXPECT_EQ(__int64(good.size() + second.size()), reader.ValidLength());
  EXPECT_FALSE(reader.Open(tv::FromUtf8(dir_ + "/missing.vlg").c_str()));
}

}  // namespace
}  // namespace errlog_test

namespace errlog_test {
namespace {

// Only a regular file at the log path is the log. A link there (to a file, or dangling), a FIFO
// or a folder is refused at once, without the 20 waits for a busy file: nothing is written
// through the link, and no file is created where it points.
TEST_F(ErrLogTest, OnlyARegularFileAtTheLogPathIsWritten) {
  const std::string outside = dir_ + "/outside.txt";
  struct Case {
    const char* what;
    // Puts something other than a regular file at the given log path, whose folder already exists
    // by then.
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"a link to a file", [&](const std::string& p) {
         WriteBytes(outside, "keep");
         fs::create_symlink(outside, p);
       }},
      {"a dangling link", [&](const std::string& p) { fs::create_symlink(outside, p); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }},
      {"a folder", [](const std::string& p) { fs::create_directories(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Folder());
    // Removed separately: it lies outside Folder(), and remove_all deletes a link without
    // following it to its target.
    fs::remove(outside);
    fs::create_directories(Folder());
    c.plant(DefaultLog());
    const std::size_t boxes = Boxes().size(), sleeps = Sleeps().size();
    tv::testing::ResetErrLog(theErrLog);
    ErrLog log;
    EXPECT_FALSE(Write(log, u"X::x", u"planted"));
    EXPECT_EQ(sleeps, Sleeps().size());
    ASSERT_EQ(boxes + 1, Boxes().size());
    EXPECT_EQ(u"Can't open log file " + tv::FromUtf8(DefaultLog()), Boxes().back().text);
    // The extra checks are picked by the case's text, so rewording a case without changing it here
    // would silently drop its check.
    if (std::string(c.what) == "a link to a file") {
      EXPECT_EQ("keep", ReadFileBytes(outside));
    }
    if (std::string(c.what) == "a dangling link") {
      EXPECT_FALSE(fs::exists(outside));
    }
  }
  // A regular file (a hard link is one) is written as ever.
  fs::remove_all(Folder());
  fs::create_directories(Folder());
  ErrLog log;
  EXPECT_TRUE(Write(log, u"X::x", u"plain"));
  EXPECT_EQ(1u, Records(DefaultLog()).size());
}

}  // namespace
}  // namespace errlog_test
