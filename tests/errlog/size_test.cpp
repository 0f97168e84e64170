// The size limit, the dated backup and the damaged-entry pass, 64-bit sizes included.
#include "errlog_fixture.h"

namespace errlog_test {
namespace {

constexpr __int64 kLimit = 1610612736;  // 0x60000000
const std::u16string kDamagedText = u"The log has been truncated! Damaged entry was detected!";

std::string DamagedNotice(const SYSTEMTIME& t) { return EntryBytes(u"", u"", kDamagedText, LONG(0x8000FFFF), 8192, t); }

std::string BackupName(const std::string& folder) { return folder + "TALVERIDGE ORV(Backup 2024-03-05 07.04).vlg"; }

class SizeTest : public ErrLogTest {
 protected:
  void SetUp() override {
    ErrLogTest::SetUp();
    fs::create_directories(Folder());
  }
  // Names `log` on the default path without writing anything.
  void Name(ErrLog& log) {
    log.ResolveNames(nullptr);
    ASSERT_EQ(tv::FromUtf8(DefaultLog()), std::u16string(log.LogPath()));
  }
};

TEST_F(SizeTest, TheDamagedEntryNoticeByteForByte) {
  const unsigned char header[40] = {
      0x96, 0x00, 0x00, 0x00,                                                  // Size 150
      0xE8, 0x07, 0x03, 0x00, 0x02, 0x00, 0x05, 0x00,                          // 2024-03-05, Tuesday
      0x07, 0x00, 0x04, 0x00, 0x1E, 0x00, 0xFA, 0x00,                          // 07:04:30.250
      0xFF, 0xFF, 0x00, 0x80,                                                  // 0x8000FFFF
      0x00, 0x20, 0x00, 0x00,                                                  // 8192
      0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80, 0x6E, 0x00, 0x00, 0x80,  // 0, 0, 110 with bit 31
  };
  std::string expected(reinterpret_cast<const char*>(header), 40);
  PutText(expected, kDamagedText);
  ASSERT_EQ(150u, expected.size());
  EXPECT_EQ(expected, DamagedNotice(Now()));

  // 254 + 150 + a 40-byte header whose Size is 41: cut to 404, notice appended, 554 in all.
  ErrLog log;
  Name(log);
  std::string e254 = EntryBytes(u"TestHost.exe", u"CMsgFile::CMsgFile",
                                u"MAPIInitialize with MAPI_NO_COINIT and MAPI_MULTITHREAD_NOTIFICATIONS failed.",
                                LONG(0x80040111), 8192, Now());
  ASSERT_EQ(254u, e254.size());
  std::string e150 = DamagedNotice(Now());
  std::string bad = EntryBytes(u"", u"", u"", 0, 0, Now());
  bad[0] = 41;
  bad[36] = 1;  // MessageLength 1: consistent, but runs past the end of the file
  WriteBytes(DefaultLog(), e254 + e150 + bad);
  log.RepairDamagedEntries();
  std::string after = ReadFileBytes(DefaultLog());
  ASSERT_EQ(554u, after.size());
  EXPECT_EQ(e254 + e150, after.substr(0, 404));
  EXPECT_EQ(expected, after.substr(404));
}

TEST_F(SizeTest, DamagedEntryPassCases) {
  const SYSTEMTIME t = Now();
  const std::string a = EntryBytes(u"P.exe", u"F::f", u"first", 1, 8192, t);
  const std::string b = EntryBytes(u"Q.exe", u"G::g", u"second one", 2, 4096, t);
  std::string inconsistent = b;
  inconsistent[0] = char(inconsistent[0] + 2);  // Size no longer 40 + lengths
  std::string lengthsWithoutBit = a;
  lengthsWithoutBit[31] = 0;  // bit 31 is not part of the length: still consistent
  struct Case {
    const char* name;
    std::string contents;
    std::string expected;  // "" with unchanged: the file is left alone
    bool unchanged;
  } cases[] = {
      {"truncated last entry", a + b + a.substr(0, 60), a + b + DamagedNotice(t), false},
      {"header cut short", a + b.substr(0, 39), a + DamagedNotice(t), false},
      {"inconsistent header in the middle", a + inconsistent + a, a + DamagedNotice(t), false},
      {"damaged first entry", inconsistent, DamagedNotice(t), false},
      {"all sound", a + b + a, "", true},
      {"lengths stored without bit 31", lengthsWithoutBit + b, "", true},
      {"empty log", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrLog log;
    Name(log);
    WriteBytes(DefaultLog(), c.contents);
    struct stat before;
    ASSERT_EQ(0, stat(DefaultLog().c_str(), &before));
    log.RepairDamagedEntries();
    if (c.unchanged) {
      EXPECT_EQ(c.contents, ReadFileBytes(DefaultLog()));
      struct stat after;
      ASSERT_EQ(0, stat(DefaultLog().c_str(), &after));
      EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
      EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    } else {
      EXPECT_EQ(c.expected, ReadFileBytes(DefaultLog()));
    }
  }
  // No file: nothing happens and nothing waits.
  ErrLog log;
  Name(log);
  fs::remove(DefaultLog());
  log.RepairDamagedEntries();
  EXPECT_FALSE(fs::exists(DefaultLog()));
  EXPECT_TRUE(Sleeps().empty());
}

// A log that cannot be opened for writing is walked read-only at once: the pass adds no pause
// of its own before the writer's attempts. A writer holding the log is still waited for, and the
// cut is made once it lets go.
TEST_F(SizeTest, ThePassWaitsOnlyForWriters) {
  const SYSTEMTIME t = Now();
  const std::string a = EntryBytes(u"P.exe", u"F::f", u"first", 1, 8192, t);
  const std::string damaged = a + a.substr(0, 50);
  struct Case {
    const char* what;
    bool readOnly;        // the file has no write permission
    int holderShare;      // a holder's share flag, or -1 for none
    const char16_t* holderMode;
    std::size_t pauses;   // pauses the pass takes
    bool cut;             // the pass cuts the log
  } cases[] = {
      {"a read-only log", true, -1, nullptr, 0, false},
      {"a reader that denies writing", false, _SH_DENYWR, u"rb", 0, false},
      {"a reader that denies everything", false, _SH_DENYRW, u"rb", 0, false},
      {"a writer that lets go after two pauses", false, _SH_DENYWR, u"a+b", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ErrLog log;
    Name(log);
    if (fs::exists(DefaultLog())) fs::permissions(DefaultLog(), fs::perms::owner_write, fs::perm_options::add);
    WriteBytes(DefaultLog(), damaged);
    if (c.readOnly) fs::permissions(DefaultLog(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    FILE* holder = c.holderMode ? _wfsopen(tv::FromUtf8(DefaultLog()).c_str(), c.holderMode, c.holderShare) : nullptr;
    if (c.holderMode) {
      ASSERT_NE(nullptr, holder);
    }
    {
      std::lock_guard<std::mutex> g(mutex_);
      sleeps_.clear();
    }
    onSleep_ = [&](std::size_t n) {
      if (n == c.pauses && holder) {
        std::fclose(holder);
        holder = nullptr;
      }
    };
    log.RepairDamagedEntries();
    onSleep_ = nullptr;
    if (holder) std::fclose(holder);
    EXPECT_EQ(std::vector<DWORD>(c.pauses, 1000), Sleeps());
    EXPECT_EQ(c.cut ? a + DamagedNotice(t) : damaged, ReadFileBytes(DefaultLog()));
  }

  // Through the first entry of a process: a read-only log over the limit costs the writer's
  // twenty attempts and nothing more.
  fs::permissions(DefaultLog(), fs::perms::owner_write, fs::perm_options::add);
  SetSize(DefaultLog(), kLimit);
  WriteAt(DefaultLog(), kLimit - 30, std::string(30, '\x7f'));
  WriteBytes(BackupName(Folder()), "taken");
  fs::permissions(DefaultLog(), fs::perms::owner_read);
  {
    std::lock_guard<std::mutex> g(mutex_);
    sleeps_.clear();
  }
  EXPECT_FALSE(Write(theErrLog, u"F::f", u"entry"));
  EXPECT_EQ(std::vector<DWORD>(20, 1000), Sleeps());
  EXPECT_EQ(kLimit, SizeOf(DefaultLog()));
  fs::permissions(DefaultLog(), fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(SizeTest, ALogJustBelowTheLimitIsLeftAlone) {
  SetSize(DefaultLog(), kLimit - 1);  // all zeros: the pass, if it ran, would cut it to nothing
  ErrLog log;
  ASSERT_TRUE(Write(log, u"X::x", u"after"));
  EXPECT_EQ(kLimit - 1 + 40 + 24 + 8 + 10, SizeOf(DefaultLog()));
  EXPECT_FALSE(fs::exists(BackupName(Folder())));
  EXPECT_EQ(1, std::distance(fs::directory_iterator(Folder()), fs::directory_iterator()));  // the log only
}

TEST_F(SizeTest, ALogAtTheLimitIsBackedUpAndANewLogBeginsWithTheNotice) {
  SetSize(DefaultLog(), kLimit);
  ErrLog log;
  ASSERT_TRUE(Write(log, u"CMsgFile::mhInitialize", u"the caller's entry", 5, 8192));
  const std::string backup = BackupName(Folder());
  ASSERT_TRUE(fs::exists(backup));
  EXPECT_EQ(kLimit, SizeOf(backup));

  auto records = Records(DefaultLog());
  ASSERT_EQ(2u, records.size());
  const ErrLogRecord& notice = records[0];
  EXPECT_EQ(0, notice.code);
  EXPECT_EQ(0, notice.level);
  EXPECT_EQ(u"TestHost.exe", notice.source);
  EXPECT_EQ(u"", notice.function);
  EXPECT_EQ(0x80000000u, notice.functionLength);
  EXPECT_EQ(u"The log has been truncated! File backed up at: \n" + tv::FromUtf8(backup), notice.message);
  EXPECT_FALSE(notice.damaged);
  EXPECT_EQ(u"the caller's entry", records[1].message);
  EXPECT_EQ(5, records[1].code);

  // The check ran in this process: a second entry never starts one, whatever the size.
  SetSize(DefaultLog(), kLimit + 10);
  ASSERT_TRUE(Write(log, u"X::x", u"third"));
  EXPECT_EQ(kLimit + 10 + 40 + 24 + 8 + 10, SizeOf(DefaultLog()));
  EXPECT_EQ(2, std::distance(fs::directory_iterator(Folder()), fs::directory_iterator()));  // log and backup
}

TEST_F(SizeTest, ASecondBackupInTheSameMinuteFindsTheNameTaken) {
  const std::string backup = BackupName(Folder());
  WriteBytes(backup, "earlier backup");
  WriteAt(DefaultLog(), 0, HugeHeader(DWORD(kLimit)));  // one sound entry filling the log
  SetSize(DefaultLog(), kLimit);
  ErrLog log;
  ASSERT_TRUE(Write(log, u"X::x", u"after"));
  EXPECT_EQ("earlier backup", ReadFileBytes(backup));
  ErrLogReader reader;
  ASSERT_TRUE(reader.Open(tv::FromUtf8(DefaultLog()).c_str()));
  ErrLogRecord r;
  ASSERT_TRUE(reader.Next(r));
  EXPECT_EQ(DWORD(kLimit), r.size);
  EXPECT_TRUE(r.textCut);
  ASSERT_TRUE(reader.Next(r));
  EXPECT_EQ(u"after", r.message);  // no notice between them
  EXPECT_FALSE(reader.Next(r));
  EXPECT_FALSE(reader.FoundDamage());
}

TEST_F(SizeTest, ABackupPathThatDoesNotFitMeansNoBackup) {
  // A log path of 258 characters: its backup name would need 283.
  std::string base = dir_ + "/";
  base += std::string(258 - 27 - 18 - base.size(), 'r');
  fs::create_directories(base);
  setenv("XDG_DATA_HOME", base.c_str(), 1);
  ErrLog log;
  log.ResolveNames(nullptr);
  const std::string path = tv::ToUtf8(log.LogPath());
  ASSERT_EQ(258u, path.size());
  WriteAt(path, 0, HugeHeader(DWORD(kLimit)));
  SetSize(path, kLimit);
  ASSERT_TRUE(Write(log, u"X::x", u"after"));
  EXPECT_EQ(kLimit + 40 + 24 + 8 + 10, SizeOf(path));
  std::string folder = path.substr(0, path.rfind('/'));
  EXPECT_EQ(1, std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Logs of 4 GiB and more: offsets beyond 32 bits are walked and cut correctly.
TEST_F(SizeTest, ALogOfMoreThanFourGibibytesIsWalkedAndCut) {
  constexpr __int64 kHalf = 0x80000000LL;  // two sound entries of 2 GiB each
  const std::string backup = BackupName(Folder());
  WriteBytes(backup, "taken");  // the rename fails, so the pass walks the full log
  WriteAt(DefaultLog(), 0, HugeHeader(DWORD(kHalf)));
  WriteAt(DefaultLog(), kHalf, HugeHeader(DWORD(kHalf)));
  const std::string small = EntryBytes(u"P.exe", u"F::f", u"beyond four gibibytes", 3, 4096, Now());
  std::string bad = EntryBytes(u"", u"", u"x", 0, 0, Now());
  WriteAt(DefaultLog(), 2 * kHalf, small + bad.substr(0, 41));  // the last entry is cut short
  ErrLog log;
  ASSERT_TRUE(Write(log, u"X::x", u"caller"));

  const __int64 cut = 2 * kHalf + __int64(small.size());
  const std::string caller = EntryBytes(u"TestHost.exe", u"X::x", u"caller", 0, 8192, Now());
  EXPECT_EQ(cut + 150 + __int64(caller.size()), SizeOf(DefaultLog()));
  ErrLogReader reader;
  ASSERT_TRUE(reader.Open(tv::FromUtf8(DefaultLog()).c_str()));
  std::vector<ErrLogRecord> records;
  ErrLogRecord r;
  while (reader.Next(r)) records.push_back(r);
  EXPECT_FALSE(reader.FoundDamage());
  ASSERT_EQ(5u, records.size());
  EXPECT_EQ(kHalf, records[1].offset);
  EXPECT_EQ(2 * kHalf, records[2].offset);
  EXPECT_EQ(u"beyond four gibibytes", records[2].message);
  EXPECT_EQ(cut, records[3].offset);
  EXPECT_EQ(LONG(0x8000FFFF), records[3].code);
  EXPECT_EQ(kDamagedText, records[3].message);
  EXPECT_EQ(u"caller", records[4].message);
  EXPECT_EQ("taken", ReadFileBytes(backup));
}

}  // namespace
}  // namespace errlog_test
