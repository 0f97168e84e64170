// Allocation failure at every step of a host's session: open, GetValues, SetValues, Save and
// release, with the k-th allocation of the session refused, for every k until the session runs
// through without reaching a k-th allocation. An allocation is either one of operator new (this
// program replaces the global operator new) or one of the platform's C-heap family (task memory,
// BSTRs, MAPI buffers), refused through the platform's allocation gate.
//
// For every k: each call answers an HRESULT (no exception leaves the module), no messaging
// buffer, messaging object, navigator or MAPI initialisation is left behind (the sanitizer stage
// also runs this program under LeakSanitizer), and the file on disk afterwards is byte for byte
// either the file before the session or the file a whole session writes, whatever Save answered:
// a save cut off half-way never leaves a mixture of the two. Allocations of every layer are
// refused, the compound-file layer's among them. In every other session a failed Save is tried
// once more before the release, as a host may: the navigator is still dirty, so the retry either
// writes the whole change (S_OK, the new file) or fails and leaves the old one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "cfb_check.h"
#include "errlog/test_hook.h"
#include "failing_new.h"
#include "msgbuilder/msg_builder.h"
#include "plugin/module_lock.h"
#include "plugin/msg_file.h"
#include "plugin/msg_format.h"
#include "harness.h"
#include "record_array.h"
#include "tv/seams/com.h"
#include "tv/seams/mapi.h"
#include "tv/owners.h"
#include "tv/utf.h"
#include "files.h"

// ---- the allocation gate ---------------------------------------------------------------------

namespace {

// Counting happens only on the thread under test and only inside an armed call, so the test's
// own bookkeeping never takes part.
thread_local bool t_armed = false;
long g_failAt = 0;     // the allocation to refuse (1-based); 0: none
long g_seen = 0;       // allocations counted in this session
bool g_refused = false;

// The refusal of operator new (failing_new.h) and of the platform's C-heap family alike.
bool Refuse() noexcept {
  if (!t_armed) return false;
  if (++g_seen != g_failAt) return false;
  g_refused = true;
  return true;
}

}  // namespace

namespace hardening {
namespace {

// Arms the gate for the length of one call into the module.
class Armed {
 public:
  Armed() { t_armed = true; }
  ~Armed() { t_armed = false; }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

bool GateForPlatform() { return Refuse(); }

using tv::test::ReadFileBytes;
void WriteBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What a compound file holds: every storage and stream by path, with each stream's bytes and
// each storage's class. A file cut off the same way by two saves can differ in its free sectors
// (a commit writes into free space before its header switches states), never in this.
using Contents = std::map<std::u16string, std::string>;

bool Collect(IStorage* stg, const std::u16string& at, Contents& out) {
  STATSTG self{};
  if (FAILED(stg->Stat(&self, STATFLAG_NONAME))) return false;
  out[at + u"/"] = std::string(reinterpret_cast<const char*>(&self.clsid), sizeof self.clsid);
  tv::ComPtr<IEnumSTATSTG> en;
  if (FAILED(stg->EnumElements(0, nullptr, 0, en.put()))) return false;
  for (;;) {
    STATSTG st{};
    ULONG got = 0;
    if (FAILED(en->Next(1, &st, &got))) return false;
    if (got == 0) return true;
    std::u16string name(reinterpret_cast<const char16_t*>(st.pwcsName));
    CoTaskMemFree(st.pwcsName);
    if (st.type == STGTY_STORAGE) {
      tv::ComPtr<IStorage> sub;
      if (FAILED(stg->OpenStorage(reinterpret_cast<const OLECHAR*>(name.c_str()), nullptr,
                                  STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, sub.put())) ||
          !Collect(sub.get(), at + u"/" + name, out))
        return false;
    } else {
      tv::ComPtr<IStream> stream;
      if (FAILED(stg->OpenStream(reinterpret_cast<const OLECHAR*>(name.c_str()), nullptr,
                                 STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.put())))
        return false;
      std::string bytes(static_cast<std::size_t>(st.cbSize.QuadPart), '\0');
      ULONG read = 0;
      if (FAILED(stream->Read(bytes.data(), ULONG(bytes.size()), &read)) || read != bytes.size()) return false;
      out[at + u"/" + name] = std::move(bytes);
    }
  }
}

// The contents of the file at `p`; empty when it does not open as a compound file.
Contents ContentsOf(const fs::path& p) {
  Contents c;
  std::u16string w = tv::FromUtf8(p.string());
  tv::ComPtr<IStorage> root;
  if (FAILED(StgOpenStorage(reinterpret_cast<const OLECHAR*>(w.c_str()), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE,
                            nullptr, 0, root.put())) ||
      !Collect(root.get(), u"", c))
    c.clear();
  return c;
}

const char16_t* const kNames[] = {u"ATTACHMENTS", u"SENDER_NAME", u"SENT_REPRESENTING_NAME", u"DISPLAY_TO",
                                  u"DISPLAY_CC", u"SUBJECT", u"BODY", u"CREATION_TIME", u"LAST_MODIFICATION_TIME",
                                  u"CLIENT_SUBMIT_TIME", u"MESSAGE_DELIVERY_TIME"};


// One call's outcome.
struct Call {
  const char* step;
  bool made = false;
  bool threw = false;
  HRESULT hr = S_OK;
};

// What one session did, with the k-th allocation refused (k = 0: none).
struct Session {
  std::vector<Call> calls;
  bool refused = false;  // the k-th allocation came and was refused
  long allocations = 0;
};

template <class F>
Call Make(const char* step, F&& f) {
  Call c{step};
  c.made = true;
  Armed armed;
  try {
    c.hr = f();
  } catch (...) {
    c.threw = true;
  }
  return c;
}

Session RunSession(IOrbelFileFormat* format, const fs::path& file, long failAt, bool retry) {
  Session s;
  std::u16string w = tv::FromUtf8(file.string());
  BSTR path = SysAllocString(w.c_str());
  // Host-owned records: names, and for writing, values; all made before any call is armed.
  tv::test::RecordArray reads(std::vector<std::u16string>(std::begin(kNames), std::end(kNames)));
  tv::test::RecordArray writes({u"SUBJECT", u"SENDER_NAME", u"CREATION_TIME"});
  writes.SetText(0, u"A subject written back under failing memory \u00e9\u4e2d");
  writes.SetText(1, u"Sender");
  writes.SetDate(2, 45356.5);
  s.calls.reserve(6);

  g_failAt = failAt;
  g_seen = 0;
  g_refused = false;
  IOrbelFileNavigator* nav = nullptr;
  s.calls.push_back(Make("open", [&] { return format->OpenNavigator(path, 0, &nav); }));
  if (nav) {
    s.calls.push_back(Make("GetValues", [&] { return nav->GetValues(0, 0, 0, reads.count(), reads.data()); }));
    s.calls.push_back(Make("SetValues", [&] { return nav->SetValues(0, 0, 0, writes.count(), writes.data(), 0); }));
    // As a host does (the tool's set command among them), a session saves only when every value
    // was taken: a refused one leaves the file as it was.
    bool allTaken = s.calls.back().hr == S_OK;
    for (const VariableRecord& r : writes) allTaken = allTaken && r.handled == 1;
    if (allTaken) s.calls.push_back(Make("Save", [&] { return nav->Save(); }));
    if (allTaken && retry && s.calls.back().hr != S_OK) s.calls.push_back(Make("retry", [&] { return nav->Save(); }));
    s.calls.push_back(Make("release", [&] { return static_cast<HRESULT>(nav->Release()); }));
  }
  s.refused = g_refused;
  s.allocations = g_seen;
  g_failAt = 0;
  SysFreeString(path);
  return s;
}

class AllocationSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    tv::seams::com().refuseAllocation = GateForPlatform;

    tv::testing::ResetErrLog();
    tv::testing::SetErrLogPath(theErrLog, tv::FromUtf8((m_dir / "sweep.vlg").string()).c_str());
    CComObject<CMsgFormat>* object = nullptr;
    ASSERT_EQ(S_OK, CComObject<CMsgFormat>::CreateInstance(&object));
    m_format = tv::ComPtr<IOrbelFileFormat>(object);  // CreateInstance hands over no reference
  }
  void TearDown() override {
    m_format.reset();
    tv::testing::ResetErrLog();
  }

  // Runs the sweep over a copy of `original`; answers the number of sessions run.
  long Sweep(const std::string& original) {
    const fs::path file = m_dir / "m.msg";
    // The file a whole session leaves.
    WriteBytes(file, original);
    const Session whole = RunSession(m_format.get(), file, 0, false);
    EXPECT_FALSE(whole.refused);
    for (const Call& c : whole.calls) EXPECT_TRUE(SUCCEEDED(c.hr) && !c.threw) << c.step << " without failures";
    const std::string saved = ReadFileBytes(file);
    EXPECT_NE(original, saved) << "the session changed nothing";
    const fs::path copy = m_dir / "compare.msg";
    WriteBytes(copy, original);
    const Contents oldContents = ContentsOf(copy);
    WriteBytes(copy, saved);
    const Contents newContents = ContentsOf(copy);
    EXPECT_FALSE(oldContents.empty());
    EXPECT_NE(oldContents, newContents);
    if (HasFailure()) return 0;

    const long buffers = tv::seams::MapiLiveBuffers(), objects = tv::seams::MapiLiveObjects();
    const long inits = tv::seams::MapiInitCount();
    const LONG locks = trelvane::ModuleLockCount();
    long k = 1;
    for (;; ++k) {
      WriteBytes(file, original);
      const bool retry = k % 2 == 0;
      const Session s = RunSession(m_format.get(), file, k, retry);
      if (!s.refused) break;  // the session ran through: every allocation has had its turn
      for (const Call& c : s.calls) EXPECT_FALSE(c.threw) << "an exception left " << c.step << " at k=" << k;
      EXPECT_EQ(buffers, tv::seams::MapiLiveBuffers()) << "MAPI buffers left at k=" << k;
      EXPECT_EQ(objects, tv::seams::MapiLiveObjects()) << "messaging objects left at k=" << k;
      EXPECT_EQ(inits, tv::seams::MapiInitCount()) << "MAPIInitialize not balanced at k=" << k;
      EXPECT_EQ(locks, trelvane::ModuleLockCount()) << "a navigator left alive at k=" << k;
      // The old file or the new one: the same bytes, or else the same contents (free sectors
      // aside); never a mixture of the two.
      const std::string bytes = ReadFileBytes(file);
      const Contents contents = bytes == original || bytes == saved ? Contents() : ContentsOf(file);
      const bool isOld = bytes == original || (!contents.empty() && contents == oldContents);
      const bool isNew = bytes == saved || (!contents.empty() && contents == newContents);
      if (!contents.empty() && (isOld || isNew)) ++m_sameContents;
      EXPECT_TRUE(isOld || isNew) << "the file is neither the old nor the new one at k=" << k;
      const Call* save = nullptr;
      const Call* again = nullptr;
      for (const Call& c : s.calls) {
        if (std::string(c.step) == "Save") save = &c;
        if (std::string(c.step) == "retry") again = &c;
      }
      if (!save) {
        EXPECT_TRUE(bytes == original) << "the file changed without a Save at k=" << k;
      } else if (save->hr == S_OK) {
        EXPECT_TRUE(isNew) << "Save answered S_OK but the file is not the new one at k=" << k;
      } else {
        ++m_failedSaves;
        if (isNew) ++m_failedSavesNew;
        if (again) {
          ++m_retries;
          if (again->hr == S_OK) ++m_retriesSaved;
          EXPECT_TRUE(again->hr == S_OK ? isNew : isOld)
              << "a retried Save answered 0x" << std::hex << again->hr << std::dec
              << " and the file does not match at k=" << k;
        }
      }
      if (HasFailure()) {
        ADD_FAILURE() << "stopped at k=" << k << " of " << whole.allocations;
        break;
      }
    }
    return k;
  }

  TempDir m_tmp;
  fs::path m_dir = m_tmp.path();
  long m_failedSaves = 0;
  long m_failedSavesNew = 0;  // failed saves whose change was published all the same
  long m_retries = 0;
  long m_sameContents = 0;  // sessions whose file matched in contents, not in bytes
  long m_retriesSaved = 0;
  tv::ComPtr<IOrbelFileFormat> m_format;
  const tv::test::WithoutPublishedFileChecks m_unchecked;  // its allocations would be counted too
  const tv::test::ScopedAllocationRefusal m_refusal{Refuse};
};

TEST_F(AllocationSweep, EveryFailedAllocationOfASessionIsAnsweredAndLeavesNothingBehind) {
  tv::test::MessageSpec m;
  m.props.Unicode(PR_SUBJECT_W, u"Quarterly figures")
      .Unicode(PR_SENDER_NAME_W, u"Ann Sender")
      .Unicode(PR_SENT_REPRESENTING_NAME_W, u"Ann On Behalf")
      .Unicode(PR_DISPLAY_TO_W, u"Bob; Carol")
      .Unicode(PR_BODY_W, u"Hello Bob,\r\nsee attached.")
      .Systime(PR_CREATION_TIME, 132223104000000000ULL)
      .Systime(PR_CLIENT_SUBMIT_TIME, 132223104000000000ULL)
      .Long(PR_MESSAGE_FLAGS, 1);
  m.AddAttachment(0).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"a.txt").Binary(PR_ATTACH_DATA_BIN, {1, 2, 3});
  m.AddAttachment(1).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"b.pdf");
  const fs::path built = m_dir / "built.msg";
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile(built.string(), m));
  const long sessions = Sweep(ReadFileBytes(built));
  RecordProperty("sessions", static_cast<int>(sessions));
  std::printf("allocation sweep: k = 1..%ld; %ld saves failed (%ld of them left the new file), %ld retried "
              "(%ld retries saved); %ld files matched in contents only\n",
              sessions - 1, m_failedSaves, m_failedSavesNew, m_retries, m_retriesSaved, m_sameContents);
}

}  // namespace
}  // namespace hardening
