// Crash-safe saves. A save that changes several properties at once (the subject, a body past the
// single-fetch limit and a time) is interrupted on copies of real message files: by a crash of
// the machine at any moment (every file the crash could leave, rebuilt from the writes and
// flushes the save made: unflushed writes kept, lost or torn in many combinations), and with
// every write failing from each write of the save on (the disk filled up). A command-line save of a 50 MiB body is also
// killed with SIGKILL at random moments. Every time the file must open afterwards and hold either
// all old values or all new ones, python3-olefile must read it, and every stream must be either
// as it was before or as a complete save leaves it.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <functional>
#include <random>
#include <thread>

#include "msgbuilder/msg_builder.h"
#include "plugin/msg_file.h"
#include "plugin/msg_format.h"
#include "harness.h"
#include "crash_model.h"
#include "record_array.h"
#include "tv/owners.h"
#include "tv/seams/storage.h"
#include "tv/utf.h"

namespace hardening {
namespace {

struct Values {
  bool opened = false;
  std::u16string subject, body;
  double time = 0;
  bool operator==(const Values& o) const {
    return opened == o.opened && subject == o.subject && body == o.body && time == o.time;
  }
};

const char16_t* const kTimeNames[] = {u"CLIENT_SUBMIT_TIME", u"MESSAGE_DELIVERY_TIME", u"CREATION_TIME",
                                      u"LAST_MODIFICATION_TIME"};

IOrbelFileFormat* Format() {
  static IOrbelFileFormat* format = [] {
    CComObject<CMsgFormat>* object = nullptr;
    if (FAILED(CComObject<CMsgFormat>::CreateInstance(&object))) return static_cast<IOrbelFileFormat*>(nullptr);
    object->AddRef();
    return static_cast<IOrbelFileFormat*>(object);
  }();
  return format;
}

// The navigator of `file`, and the answer of OpenNavigator.
struct Nav {
  tv::ComPtr<IOrbelFileNavigator> p;
  HRESULT hr = E_FAIL;
  explicit Nav(const fs::path& file) {
    std::u16string w = tv::FromUtf8(file.string());
    tv::UniqueBstr path(SysAllocString(reinterpret_cast<const WCHAR*>(w.c_str())));
    hr = Format()->OpenNavigator(path.get(), 0, p.put());
  }
};

std::u16string Text(const VARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal ? std::u16string(reinterpret_cast<const char16_t*>(v.bstrVal), SysStringLen(v.bstrVal))
                                      : u"";
}

Values Read(const fs::path& file, const std::u16string& timeName) {
  Values v;
  Nav nav(file);
  if (FAILED(nav.hr) || !nav.p) return v;
  tv::test::RecordArray recs({u"SUBJECT", u"BODY", timeName});
  if (nav.p->GetValues(0, 0, 0, 3, recs.data()) != S_OK) return v;
  v.opened = true;
  v.subject = Text(recs[0].value);
  v.body = Text(recs[1].value);
  v.time = recs[2].value.vt == VT_DATE ? recs[2].value.date : -1;
  return v;
}

// The first time property the message has, so that all three changes reach existing properties.
std::u16string TimeNameOf(const fs::path& file) {
  Nav nav(file);
  if (!nav.p) return u"";
  for (const char16_t* name : kTimeNames) {
    tv::test::RecordArray recs({name});
    if (nav.p->GetValues(0, 0, 0, 1, recs.data()) == S_OK && recs[0].handled == 1 && recs[0].value.vt == VT_DATE)
      return name;
  }
  return u"";
}

const std::u16string kNewSubject = u"Saved whole or not at all \u00e9";
const double kNewTime = 45356.295833333334;  // 2024-03-05 07:06 local

std::u16string NewBody() { return tv::test::MakeText(20000, u'k'); }

// Opens `file`, sets the three new values, applies `arm` just before Save, saves and releases.
HRESULT ChangeAndSave(const fs::path& file, const std::u16string& timeName, const std::function<void()>& arm,
                      int* handled) {
  Nav nav(file);
  if (FAILED(nav.hr) || !nav.p) return nav.hr;
  tv::test::RecordArray recs({u"SUBJECT", u"BODY", timeName});
  recs.SetText(0, kNewSubject);
  recs.SetText(1, NewBody());
  recs.SetDate(2, kNewTime);
  nav.p->SetValues(0, 0, 0, 3, recs.data(), 0);
  *handled = recs[0].handled + recs[1].handled + recs[2].handled;
  arm();
  HRESULT hr = nav.p->Save();
  // The release happens with the seam still armed: whatever it writes is cut off as well.
  return hr;
}

struct SaveCase {
  const char* file;  // in the corpus; empty: a message made by the builder
};
void PrintTo(const SaveCase& c, std::ostream* os) { *os << (*c.file ? c.file : "built message"); }

class InterruptedSave : public testing::TestWithParam<SaveCase> {};

TEST_P(InterruptedSave, EveryWriteCutLeavesOldOrNewFile) {
  TempDir dir;
  fs::path source;
  if (*GetParam().file) {
    if (CorpusDir().empty()) GTEST_SKIP() << "corpus folder absent";
    source = CorpusDir() / GetParam().file;
    ASSERT_TRUE(fs::exists(source)) << source;
  } else {
    source = dir / "built.msg";
    tv::test::MessageSpec m;
    m.props.Unicode(PR_SUBJECT_W, u"Old subject").Unicode(PR_BODY_W, u"Old body")
        .Systime(PR_CLIENT_SUBMIT_TIME, 133540000000000000ull).Unicode(PR_SENDER_NAME_W, u"Ann");
    m.AddAttachment(0).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"a.txt").Binary(PR_ATTACH_DATA_BIN, {1, 2, 3});
    m.AddRecipient(0).props.Unicode(PR_DISPLAY_NAME_W, u"Bob");
    ASSERT_EQ(S_OK, tv::test::WriteMsgFile(source.string(), m));
  }
  fs::path original = dir / "original.msg";
  fs::copy_file(source, original);
  fs::permissions(original, fs::perms::owner_read | fs::perms::owner_write);
  std::u16string timeName = TimeNameOf(original);
  ASSERT_FALSE(timeName.empty()) << "no time property in " << source;
  const Values before = Read(original, timeName);
  ASSERT_TRUE(before.opened);

  // The complete save: how many writes it makes, and what it leaves.
  fs::path complete = dir / "complete.msg";
  fs::copy_file(original, complete);
  int handled = 0;
  ASSERT_EQ(S_OK, ChangeAndSave(complete, timeName, [] { tv::seams::ResetStorage(); }, &handled));
  const long writes = tv::seams::storage().writes;
  tv::seams::ResetStorage();
  ASSERT_EQ(3, handled);
  const Values after = Read(complete, timeName);
  ASSERT_TRUE(after.opened);
  ASSERT_EQ(kNewSubject, after.subject);
  ASSERT_EQ(NewBody(), after.body);
  ASSERT_GT(writes, 0);

  std::vector<fs::path> results;
  std::vector<bool> resultIsNew;
  int survived = 0;
  // A crash of the machine at any moment of the save: what reached the file is recorded once, and
  // every file the crash could leave (unflushed writes kept, lost or torn) is rebuilt from it.
  std::vector<tv::test::FileJournal::Crash> crashes;
  {
    fs::path file = dir / "journaled.msg";
    fs::copy_file(original, file);
    tv::seams::ResetStorage();
    tv::test::FileJournal journal(file.string());
    ASSERT_EQ(S_OK, ChangeAndSave(file, timeName, [] {}, &handled));
    journal.Committed();
    EXPECT_EQ(journal.BarrierViolation(), "") << journal.Describe();
    crashes = journal.Crashes(0x5a7e5eed, 24);
  }
  tv::seams::ResetStorage();
  for (std::size_t i = 0; i < crashes.size(); ++i) {
    fs::path file = dir / ("crash" + std::to_string(i) + ".msg");
    WriteBytes(file, std::vector<uint8_t>(crashes[i].image.begin(), crashes[i].image.end()));
    Values v = Read(file, timeName);
    bool isOld = v == before, isNew = v == after;
    EXPECT_TRUE(isNew || (isOld && crashes[i].oldestState == 0))
        << crashes[i].how << ": opened " << v.opened << ", subject '" << Utf8(v.subject) << "'"
        << (isOld ? " (the old file, though the save had answered S_OK)" : "");
    survived += isOld || isNew;
    results.push_back(file);
    resultIsNew.push_back(isNew);
  }
  for (long n = 0; n < writes; ++n) {
    fs::path file = dir / ("fail" + std::to_string(n) + ".msg");
    fs::copy_file(original, file);
    HRESULT hr = ChangeAndSave(file, timeName, [&] {
      tv::seams::ResetStorage();
      tv::seams::storage().failWritesAfter = n;
    }, &handled);
    tv::seams::ResetStorage();
    EXPECT_TRUE(FAILED(hr)) << "save reported success with write " << n + 1 << " of " << writes << " failing";
    Values v = Read(file, timeName);
    bool isOld = v == before, isNew = v == after;
    EXPECT_TRUE(isOld) << "a failed save changed the file (write " << n + 1 << " of " << writes << "): opened "
                       << v.opened << ", subject '" << Utf8(v.subject) << "'";
    survived += isOld || isNew;
    results.push_back(file);
    resultIsNew.push_back(isNew);
  }

  // python3-olefile's view: every stream as before, or every stream as the complete save left it.
  std::vector<fs::path> all = {original, complete};
  all.insert(all.end(), results.begin(), results.end());
  std::vector<Snapshot> snaps = OlefileSnapshots(all);
  ASSERT_EQ(all.size(), snaps.size());
  ASSERT_FALSE(snaps[0].count("OPENERROR") || snaps[0].count("PYTHONERROR")) << snaps[0].begin()->second;
  ASSERT_FALSE(snaps[1].count("OPENERROR")) << "olefile cannot read the completely saved file";
  for (size_t i = 0; i < results.size(); ++i) {
    const Snapshot& s = snaps[i + 2];
    EXPECT_FALSE(s.count("OPENERROR")) << results[i].filename() << ": " << (s.count("OPENERROR") ? s.at("OPENERROR") : "");
    const Snapshot& want = resultIsNew[i] ? snaps[1] : snaps[0];
    if (s != want) {
      std::string diff;
      for (const auto& [k, v] : want)
        if (!s.count(k) || s.at(k) != v) diff += " " + k;
      for (const auto& [k, v] : s)
        if (!want.count(k)) diff += " +" + k;
      ADD_FAILURE() << results[i].filename() << " differs from the " << (resultIsNew[i] ? "saved" : "original")
                    << " file in:" << diff;
    }
  }
  std::printf("[ hardening ] %s: %ld writes per save, %zu crash images and %ld failing saves, %d survived\n",
              *GetParam().file ? GetParam().file : "built message", writes, crashes.size(), writes, survived);
}

INSTANTIATE_TEST_SUITE_P(Files, InterruptedSave,
                         testing::Values(SaveCase{""}, SaveCase{"poi-hsmf/simple_test_msg.msg"},
                                         SaveCase{"msgreader-js/nonUnicodeCP932.msg"},
                                         SaveCase{"poi-hsmf/example_sent_regular.msg"},
                                         SaveCase{"msg-extractor/unicode.msg"},
                                         SaveCase{"msgreader-js/msgInMsg.msg"},
                                         SaveCase{"msgreader-net/EmailWithAttachments.msg"},
                                         SaveCase{"email-outlook-message/plain_uc_unsent.msg"},
                                         SaveCase{"msgreader-js/longerFat.msg"}),
                         [](const testing::TestParamInfo<SaveCase>& info) {
                           std::string name = *info.param.file ? fs::path(info.param.file).stem().string() : "built";
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// ---- SIGKILL during a command-line save of a 50 MiB body ------------------------------------------

TEST(KilledSave, SigkillAtRandomMomentsOfALargeBodySaveLeavesOldOrNewFile) {
  // The kill moments are spread over the length of a complete save measured first.
  if (ToolPath().empty() || ModulePath().empty()) FAIL() << "build/host/trelvane or the module is missing";
  TempDir dir;
  fs::path original = dir / "original.msg";
  tv::test::MessageSpec m;
  m.props.Unicode(PR_SUBJECT_W, u"Old subject").Unicode(PR_BODY_W, u"Old body")
      .Systime(PR_CLIENT_SUBMIT_TIME, 133540000000000000ull).Unicode(PR_SENDER_NAME_W, u"Ann");
  m.AddAttachment(0).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"a.txt").Binary(PR_ATTACH_DATA_BIN, std::vector<uint8_t>(70000, 7));
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile(original.string(), m));
  fs::path bodyFile = dir / "body.txt";
  {
    // 25 Mi characters: 50 MiB as UTF-16 (8 MiB in sanitizer builds, which are many times slower).
    std::string body(SanitizedBuild() ? (4u << 20) : (25u << 20), 'z');
    for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
    WriteBytes(bodyFile, std::vector<uint8_t>(body.begin(), body.end()));
  }
  auto env = IsolatedEnv(dir.path());
  auto setArgs = [&](const fs::path& file) {
    return std::vector<std::string>{ToolPath().string(), "set", file.string(), "SUBJECT=New subject",
                                    "BODY=@" + bodyFile.string(), "CLIENT_SUBMIT_TIME=d:2024-03-05T07:04:00"};
  };

  fs::path complete = dir / "complete.msg";
  fs::copy_file(original, complete);
  ChildOptions o;
  o.argv = setArgs(complete);
  o.env = env;
  o.timeoutMs = 50000;
  ChildResult full = RunChild(o);
  ASSERT_EQ(0, full.exitCode) << full.Describe() << full.out;
  const double duration = full.seconds;

  // Half the kills anywhere in the run, half in its last fifth, where the commit happens.
  constexpr int kKills = 8;
  std::mt19937 rng(0x51c0de);
  std::uniform_real_distribution<double> anywhere(0.02, 1.0), late(0.8, 1.02);
  std::vector<fs::path> results;
  std::vector<double> when;
  for (int k = 0; k < kKills; ++k) {
    fs::path file = dir / ("killed" + std::to_string(k) + ".msg");
    fs::copy_file(original, file);
    o.argv = setArgs(file);
    Child child(o);
    ASSERT_TRUE(child.Started());
    double at = (k % 2 == 0 ? anywhere(rng) : late(rng)) * duration;
    std::this_thread::sleep_for(std::chrono::duration<double>(at));
    child.Kill(SIGKILL);
    ChildResult r = child.Wait();
    results.push_back(file);
    when.push_back(at);
    // The file opens afterwards, whatever moment the kill hit.
    ChildOptions g;
    g.argv = {ToolPath().string(), "get", "--json", file.string(), "SUBJECT", "CLIENT_SUBMIT_TIME"};
    g.env = env;
    g.timeoutMs = 20000;
    ChildResult got = RunChild(g);
    EXPECT_EQ(0, got.exitCode) << "killed at " << at << " s of " << duration << " s: " << got.Describe() << got.out;
  }

  std::vector<fs::path> all = {original, complete};
  all.insert(all.end(), results.begin(), results.end());
  std::vector<Snapshot> snaps = OlefileSnapshots(all);
  ASSERT_FALSE(snaps[0].count("OPENERROR") || snaps[0].count("PYTHONERROR"));
  ASSERT_FALSE(snaps[1].count("OPENERROR"));
  ASSERT_NE(snaps[0], snaps[1]);
  int oldOnes = 0, newOnes = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    const Snapshot& s = snaps[i + 2];
    bool isOld = s == snaps[0], isNew = s == snaps[1];
    oldOnes += isOld;
    newOnes += isNew;
    EXPECT_TRUE(isOld || isNew) << results[i].filename() << " killed at " << when[i] << " s of " << duration
                                << " s is neither the old nor the new file"
                                << (s.count("OPENERROR") ? ": " + s.at("OPENERROR") : std::string());
  }
  std::printf("[ hardening ] save of %d MiB body: %.2f s; %d kills: %d left old, %d left new\n",
              SanitizedBuild() ? 8 : 50, duration, kKills, oldOnes, newOnes);
}

}  // namespace
}  // namespace hardening
