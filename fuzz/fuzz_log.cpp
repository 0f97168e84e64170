// Error logs from arbitrary bytes: the log reader walks the file, then the file is made to look
// over the size limit (a sparse tail of zeros up to 0x60000000 bytes) with its backup name already
// taken, so that the next process's first entry runs the damaged-entry pass over these very bytes.
// After that entry the log must read back without damage and end with the entry just written.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "errlog/err_log.h"
#include "errlog/log_reader.h"
#include "errlog/test_hook.h"
#include "fuzz_env.h"
#include "tv/utf.h"

namespace {

std::string g_dir, g_path;

// Blocks the dated backup names for the minutes a fuzzing run may last, so that the size check's
// rename fails and the pass runs over the full-size file.
void TakeBackupNames() {
  std::time_t now = std::time(nullptr);
  for (int minute = -5; minute < 24 * 60; ++minute) {
    std::time_t t = now + minute * 60;
    std::tm local{};
    localtime_r(&t, &local);
    char name[128];
    std::snprintf(name, sizeof name, "/fuzz(Backup %04d-%02d-%02d %02d.%02d).vlg", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    fuzz::WriteFile(g_dir + name, nullptr, 0);
  }
}

void CheckReadable(const std::u16string& wpath, bool mustBeSound) {
  std::vector<ErrLogRecord> records;
  ReadErrLog(reinterpret_cast<const WCHAR*>(wpath.c_str()), records, 4096);
  __int64 last = -1;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].offset <= last) __builtin_trap();                            // the walk goes forward
    if (records[i].damaged && i + 1 != records.size()) __builtin_trap();        // damage ends the walk
    if (mustBeSound && records[i].damaged) __builtin_trap();                    // the pass left damage
    last = records[i].offset;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpEnvironment();
  tzset();
  g_dir = fuzz::ScratchDir() + "/log";
  std::filesystem::create_directories(g_dir);
  g_path = g_dir + "/fuzz.vlg";
  TakeBackupNames();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzz::WriteFile(g_path, data, size)) return 0;
  std::u16string wpath = tv::FromUtf8(g_path);
  CheckReadable(wpath, false);

  if (truncate(g_path.c_str(), kErrLogSizeLimit) != 0) return 0;
  static ErrLog* log = new ErrLog();  // one object, brought back to its first state each time
  tv::testing::ResetErrLog(*log);
  tv::testing::SetErrLogPath(*log, reinterpret_cast<const WCHAR*>(wpath.c_str()));
  ErrLogEntry entry{};
  GetLocalTime(&entry.Time);
  entry.Code = static_cast<LONG>(0x80040229);
  entry.Level = 8192;
  const WCHAR message[] = TVW("entry after the damaged-entry pass");
  log->WriteEntry(&entry, TVW("Fuzz::Entry"), message, TVW("fuzz"));

  std::vector<ErrLogRecord> records;
  ReadErrLog(reinterpret_cast<const WCHAR*>(wpath.c_str()), records, 4096);
  if (records.empty() || records.back().damaged) __builtin_trap();
  if (records.back().message != WString(message)) __builtin_trap();
  CheckReadable(wpath, true);
  return 0;
}
