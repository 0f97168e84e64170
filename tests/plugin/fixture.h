// Common ground of the navigator tests: a private log and registry folder per test, leak checks on the messaging layer's live
// buffers and objects, the MAPI initialisation count and the module lock count, and small helpers
// to make navigators, message files and read the log.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "errlog/err_log.h"
#include "errlog/log_reader.h"
#include "errlog/test_hook.h"
#include "msgbuilder/msg_builder.h"
#include "plugin/com_framework.h"
#include "plugin/module_lock.h"
#include "plugin/msg_file.h"
#include "records.h"
#include "env.h"
#include "temp_dir.h"
#include "tv/owners.h"
#include "tv/seams/com.h"
#include "tv/seams/mapi.h"
#include "tv/seams/oleaut.h"
#include "tv/seams/storage.h"
#include "tv/utf.h"
#include "win32.h"
#include "files.h"

namespace navtest {

// One navigator made the way the format object makes it (CComObject<CMsgFile>), holding one
// reference that goes with the holder.
class Navigator {
 public:
  Navigator() { Create(); }
  // A holder that makes its navigator later, with Create().
  struct Later {};
  explicit Navigator(Later) {}
  void Create() {
    Release();
    CComObject<CMsgFile>* object = nullptr;
    EXPECT_EQ(S_OK, CComObject<CMsgFile>::CreateInstance(&object));
    m_p = tv::ComPtr<CComObject<CMsgFile>>(object);  // CreateInstance hands over no reference
  }
  void Release() { m_p.reset(); }
  CMsgFile* operator->() const { return m_p.get(); }
  CMsgFile* get() const { return m_p.get(); }
  HRESULT Open(const std::string& path) { return m_p->mhInitialize(U(path).c_str()); }
  // The object's identity (its first interface).
  IUnknown* unknown() const { return static_cast<IMsgFile*>(m_p.get()); }

 private:
  tv::ComPtr<CComObject<CMsgFile>> m_p;
};

inline std::u16string W(const WString& s) { return std::u16string(s.begin(), s.end()); }

using tv::test::ReadFileBytes;

// FILETIME of a UTC calendar time (whole seconds).
inline ULONGLONG UtcFileTime(int year, int month, int day, int hour, int minute, int second) {
  // days from civil (Howard Hinnant's algorithm)
  year -= month <= 2;
  const long era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = era * 146097LL + doe - 719468;  // since 1970-01-01
  const long long seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return static_cast<ULONGLONG>(seconds + 11644473600LL) * 10000000ULL;
}

// OLE date of a local calendar time.
inline DATE LocalDate(int year, int month, int day, int hour, int minute, int second) {
  const ULONGLONG ft = UtcFileTime(year, month, day, hour, minute, second);  // as if UTC
  const double unixSeconds = static_cast<double>(ft / 10000000ULL) - 11644473600.0;
  return unixSeconds / 86400.0 + 25569.0;
}

class NavigatorTest : public ::testing::Test {
 public:
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }

 protected:
  void SetUp() override {
    m_tmp.emplace("tv-navigator");
    m_dir = m_tmp->path();
    std::filesystem::create_directories(m_dir + "/data");
    std::filesystem::create_directories(m_dir + "/registry");
    m_data.emplace("XDG_DATA_HOME", m_dir + "/data");
    m_registry.emplace("TRELVANE_REGISTRY_DIR", m_dir + "/registry");
    tv::testing::ResetErrLog();
    // The log lies in the test's folder from the start, so that no failure a test arms (an
    // allocator that fails, say) can send it elsewhere.
    tv::testing::SetErrLogPath(theErrLog, U(m_dir + "/navigator.vlg").c_str());
    m_liveBuffers = tv::seams::MapiLiveBuffers();
    m_liveObjects = tv::seams::MapiLiveObjects();
    m_initCount = tv::seams::MapiInitCount();
    m_lockCount = trelvane::ModuleLockCount();
  }

  void TearDown() override {
    EXPECT_EQ(m_liveBuffers, tv::seams::MapiLiveBuffers()) << "messaging buffers leaked";
    EXPECT_EQ(m_liveObjects, tv::seams::MapiLiveObjects()) << "messaging objects leaked";
    EXPECT_EQ(m_initCount, tv::seams::MapiInitCount()) << "MAPIInitialize not balanced";
    EXPECT_EQ(m_lockCount, trelvane::ModuleLockCount()) << "module lock count not balanced";
    tv::testing::ResetErrLog();
    m_registry.reset();
    m_data.reset();
    m_tmp.reset();
  }

  // Writes a message file into the test's folder and answers its path.
  std::string Write(const std::string& name, const tv::test::MessageSpec& msgSpec) {
    const std::string path = Path(name);
    EXPECT_EQ(S_OK, tv::test::WriteMsgFile(path, msgSpec));
    return path;
  }

  // Every entry of this process's log so far (none when nothing was logged).
  std::vector<ErrLogRecord> Log() const {
    std::vector<ErrLogRecord> records;
    if (!theErrLog.LogPath()[0]) return records;
    if (!std::filesystem::exists(tv::ToUtf8(theErrLog.LogPath()))) return records;
    EXPECT_TRUE(ReadErrLog(theErrLog.LogPath(), records));
    return records;
  }

  // Checks that the log holds exactly one entry, with these contents.
  void ExpectOneEntry(const std::u16string& function, const std::u16string& message, LONG code, LONG level) {
    const std::vector<ErrLogRecord> log = Log();
    ASSERT_EQ(1u, log.size());
    ExpectEntry(log[0], function, message, code, level);
  }
  static void ExpectEntry(const ErrLogRecord& entry, const std::u16string& function, const std::u16string& message,
                          LONG code, LONG level) {
    EXPECT_EQ(Narrow(function), Narrow(W(entry.function)));
    EXPECT_EQ(Narrow(message), Narrow(W(entry.message)));
    EXPECT_EQ(code, entry.code) << std::hex << "0x" << code << " vs 0x" << entry.code;
    EXPECT_EQ(level, entry.level);
    EXPECT_FALSE(entry.damaged);
  }

  // A message with the common text and time properties and two named attachments.
  static tv::test::MessageSpec SampleMessage() {
    tv::test::MessageSpec m;
    m.props.Unicode(PR_SUBJECT_W, u"Quarterly figures")
        .Unicode(PR_SENDER_NAME_W, u"Ann Sender")
        .Unicode(PR_SENT_REPRESENTING_NAME_W, u"Ann On Behalf")
        .Unicode(PR_DISPLAY_TO_W, u"Bob; Carol")
        .Unicode(PR_BODY_W, u"Hello Bob,\r\nsee attached.")
        // Stored times carry fractions of a second; host dates do not.
        .Systime(PR_CREATION_TIME, UtcFileTime(2020, 1, 1, 12, 0, 0) + 6543210)
        .Systime(PR_LAST_MODIFICATION_TIME, UtcFileTime(2020, 1, 2, 8, 30, 0))
        .Systime(PR_CLIENT_SUBMIT_TIME, UtcFileTime(2019, 12, 31, 23, 59, 59) + 9999999)
        .Long(PR_MESSAGE_FLAGS, 1)
        .Binary(PR_RTF_COMPRESSED, {1, 2, 3, 4});
    m.AddAttachment(0).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"a.txt");
    m.AddAttachment(1).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"b.pdf");
    return m;
  }

  std::optional<tv::test::TempDir> m_tmp;
  std::optional<tv::test::ScopedEnv> m_data, m_registry;
  std::string m_dir;

 private:
  long m_liveBuffers = 0;
  long m_liveObjects = 0;
  long m_initCount = 0;
  LONG m_lockCount = 0;
};

using tv::test::ScopedAnsiCodePage;

// The text held by the store under `tag` (PT_UNICODE or PT_STRING8), or "<absent>".
inline std::u16string StoreText(const CMsgFile& nav, ULONG tag) {
  _SPropValue_t v;
  if (!nav.Store().GetProp(tag, v)) return u"<absent>";
  if (PROP_TYPE(v.ulPropTag) == PT_UNICODE || v.ulPropTag == TAG_ATTACHMENTS)
    return v.Value.lpszW ? std::u16string(v.Value.lpszW) : std::u16string();
  if (PROP_TYPE(v.ulPropTag) == PT_STRING8) return v.Value.lpszA ? U(v.Value.lpszA) : std::u16string();
  return u"<not a text>";
}

}  // namespace navtest
