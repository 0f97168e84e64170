// Shared set-up of the log tests: a private folder for the user's data, configuration and
// registry, a chosen executable, a fixed clock, and captured message boxes and pauses.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errlog/err_log.h"
#include "errlog/log_reader.h"
#include "errlog/test_hook.h"
#include "env.h"
#include "temp_dir.h"
#include "tv/bytes.h"
#include "tv/seams/kernel.h"
#include "tv/seams/registry.h"
#include "tv/seams/shell.h"
#include "tv/seams/timefn.h"
#include "tv/seams/user.h"
#include "tv/utf.h"
#include "win32.h"
#include "files.h"

namespace errlog_test {

namespace fs = std::filesystem;

// Gives each log test its own folders, environment, time zone, executable path and clock, and
// replaces pauses and message boxes with hooks that record them. SetUp points the environment at
// the temporary folder before the log is reset, and TearDown undoes this in reverse, removing the
// folder last. The free functions build expected entries and prepare files without going through
// ErrLog, so tests can compare its output with an independent result. Hooks and accessors share
// the recorded lists under mutex_.
struct Box {
  std::u16string text;
  std::u16string caption;
  UINT type;
};

// UTF-16LE units of t appended to s.
inline void PutText(std::string& s, const std::u16string& t) {
  tv::bytes::BasicWriter w(s);
  // Writes neither a length nor a terminating zero; a surrogate pair simply goes out as two units.
  for (char16_t c : t) w.U16(WORD(c));
}

// An entry's bytes built field by field, as the format lays them out.
inline std::string EntryBytes(const std::u16string& source, const std::u16string& function,
                              const std::u16string& message, LONG code, LONG level, const SYSTEMTIME& t) {
  std::string s;
  tv::bytes::BasicWriter w(s);
  // Counts the 40-byte header too: texts of 8, 4 and 8 units give 40 + 2 * 20 = 80.
  w.U32(DWORD(40 + 2 * (source.size() + function.size() + message.size())));
  for (WORD v : {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds}) w.U16(v);
  w.U32(DWORD(code));
  w.U32(DWORD(level));
  // Lengths are in bytes, not characters, and carry bit 31: 12 units are stored as 0x80000018.
  w.U32(DWORD(2 * source.size()) | 0x80000000u);
  w.U32(DWORD(2 * function.size()) | 0x80000000u);
  w.U32(DWORD(2 * message.size()) | 0x80000000u);
  PutText(s, source);
  PutText(s, function);
  PutText(s, message);
  return s;
}

// A header only: a sound entry of `size` bytes whose message is a hole in a sparse file.
inline std::string HugeHeader(DWORD size) {
  std::string s;
  tv::bytes::BasicWriter w(s);
  w.U32(size);
  w.Zeros(16);  // the local time
  w.U32(0);     // code
  w.U32(0);     // level
  w.U32(0x80000000u);
  w.U32(0x80000000u);
  // Everything after the header is message, so size 100 gives a length of 60. size must be at
  // least 40, or the subtraction wraps around.
  w.U32((size - 40) | 0x80000000u);
  return s;
}

using tv::test::ReadFileBytes;

// Replaces the whole file. The folder must already exist, since ofstream doesn't create one.
inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Writes bytes at an offset of a (sparse) file, extending it as needed.
inline void WriteAt(const std::string& path, __int64 offset, const std::string& bytes) {
  // Opened without O_TRUNC, so bytes outside the written range stay as they are.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  // A failed ASSERT leaves only this helper; the calling test carries on, though it is marked as
  // failed.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ssize_t(bytes.size()), ::pwrite(fd, bytes.data(), bytes.size(), offset));
  ::close(fd);
}

// Cuts or extends the file; an extended part reads as zeros.
inline void SetSize(const std::string& path, __int64 size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::ftruncate(fd, size));
  ::close(fd);
}

// Gives -1 when stat fails, which sets a missing file apart from an empty one.
inline __int64 SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? __int64(st.st_size) : -1;
}

class ErrLogTest : public ::testing::Test {
 protected:
  static constexpr const char16_t* kExe = u"/opt/app/TestHost.exe";

  void SetUp() override {
    tmp_ = std::make_unique<tv::test::TempDir>("tv-errlog");
    dir_ = tmp_->path();
    data_ = dir_ + "/data";
    config_ = dir_ + "/config";
    fs::create_directories(data_);
    fs::create_directories(config_);
    env_.push_back(std::make_unique<tv::test::ScopedEnv>("HOME", dir_ + "/home"));
    env_.push_back(std::make_unique<tv::test::ScopedEnv>("XDG_DATA_HOME", data_));
    env_.push_back(std::make_unique<tv::test::ScopedEnv>("XDG_CONFIG_HOME", config_));
    env_.push_back(std::make_unique<tv::test::ScopedEnv>("TRELVANE_REGISTRY_DIR", dir_ + "/registry"));
    env_.push_back(std::make_unique<tv::test::ScopedEnv>("APPDATA", nullptr));
    // POSIX counts offsets westwards, so CET-1 means UTC+1; no daylight saving rule is given.
    zone_ = std::make_unique<tv::test::ScopedTimeZone>("CET-1");

    tv::seams::kernel().exePath = std::u16string(kExe);
    // Returns at once, so twenty pauses of 1000 ms cost no real time. onSleep_ runs while mutex_
    // is held, so a callback that calls Sleeps() or Boxes() would deadlock.
    tv::seams::kernel().sleep = [this](DWORD ms) {
      std::lock_guard<std::mutex> g(mutex_);
      sleeps_.push_back(ms);
      if (onSleep_) onSleep_(sleeps_.size());
    };
    tv::seams::user().messageBox = [this](HWND, const std::u16string& text, const std::u16string& caption, UINT type) {
      std::lock_guard<std::mutex> g(mutex_);
      boxes_.push_back({text, caption, type});
      return IDOK;
    };
    // 5 March 2024, 06:04:30.250 UTC: 07:04:30.250 local time in UTC+1, a Tuesday.
    SYSTEMTIME utc = {2024, 3, 0, 5, 6, 4, 30, 250};
    FILETIME ft;
    // The conversion ignores the day of the week, so the 0 given for it above does no harm.
    SystemTimeToFileTime(&utc, &ft);
    // Captures ft by value, because the clock is read long after SetUp has returned.
    tv::seams::time().now = [ft] { return ft; };
    tv::testing::ResetErrLog(theErrLog);
  }

  void TearDown() override {
    tv::testing::ResetErrLog(theErrLog);
    zone_.reset();
    while (!env_.empty()) env_.pop_back();  // the last set first
    tmp_.reset();
  }

  // SetUp doesn't create this folder, so a test that plants a file here must make it first.
  std::string Folder() const { return data_ + "/TALVERIDGE/TALVERIDGE ORV/"; }
  std::string DefaultLog() const { return Folder() + "TALVERIDGE ORV.vlg"; }
  // The clock stands still, so expected bytes built after a write carry the same time as the
  // entry.
  static SYSTEMTIME Now() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return t;
  }

  // Writes one entry as the system's writers do.
  static bool Write(ErrLog& log, const std::u16string& function, const std::u16string& message, LONG code = 0,
                    LONG level = 8192, const char16_t* sourceOverride = nullptr) {
    // The length fields stay zero for WriteEntry to fill in. A sourceOverride also stays in force
    // for later entries of the same log.
    ErrLogEntry entry = {};
    GetLocalTime(&entry.Time);
    entry.Code = code;
    entry.Level = level;
    return log.WriteEntry(&entry, function.c_str(), message.c_str(), sourceOverride);
  }

  // The type matters: the display name look-up accepts REG_SZ, but passes over REG_EXPAND_SZ and
  // REG_DWORD values.
  static void SetDisplayName(HKEY root, DWORD type, const std::vector<BYTE>& data) {
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, u"Software\\Talveridge\\Applications\\Quillmar Enterprise", 0, nullptr,
                                             0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, u"", 0, type, data.data(), DWORD(data.size())));
    RegCloseKey(k);
  }
  static std::vector<BYTE> Text(const std::u16string& s, bool terminated = true) {
    std::vector<BYTE> b;
    tv::bytes::BasicWriter w(b);
    w.Units16(s.data(), s.size());
    // With the terminator u"ab" gives 6 bytes, without it 4.
    if (terminated) w.U16(0);
    return b;
  }

  static std::vector<ErrLogRecord> Records(const std::string& path) {
    std::vector<ErrLogRecord> r;
    // ASSERT can't be used in a function that returns a value, so callers check the record count
    // before indexing.
    EXPECT_TRUE(ReadErrLog(tv::FromUtf8(path).c_str(), r)) << path;
    return r;
  }

  std::vector<DWORD> Sleeps() {
    std::lock_guard<std::mutex> g(mutex_);
    return sleeps_;
  }
  std::vector<Box> Boxes() {
    std::lock_guard<std::mutex> g(mutex_);
    return boxes_;
  }

  std::unique_ptr<tv::test::TempDir> tmp_;
  std::vector<std::unique_ptr<tv::test::ScopedEnv>> env_;
  std::unique_ptr<tv::test::ScopedTimeZone> zone_;
  std::string dir_, data_, config_;
  std::mutex mutex_;
  std::vector<DWORD> sleeps_;
  std::vector<Box> boxes_;
  // Called with the number of pauses so far, the current one included. Set it only while no writer
  // is running, because tests assign it without the lock.
  std::function<void(std::size_t)> onSleep_;
};

}  // namespace errlog_test
