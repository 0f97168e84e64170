// Load from many processes and threads at once:
//  * eight processes appending 500 log entries each, all released at the same instant, into a
//    log that is over the size limit and damaged, with its backup name taken, so that every
//    process's first entry runs the damaged-entry pass while the others write: every entry must
//    arrive whole, none may be lost, and the pass must cut only the damage;
//  * sixteen threads each opening, reading and releasing its own message 200 times through one
//    shared format object: every value right every time, and nothing left allocated;
//  * two processes racing to open one message: exactly one wins, the other gets E_MSG_ACCESS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "errlog/err_log.h"
#include "plugin/module_lock.h"
#include "plugin/msg_file.h"
#include "plugin/msg_format.h"
#include "env.h"
#include "harness.h"
#include "msgbuilder/msg_builder.h"
#include "tv/bytes.h"
#include "tv/owners.h"
#include "tv/seams/mapi.h"
#include "tv/utf.h"

namespace hardening {
namespace {

// Each record is a 40-byte fixed part followed by the three texts without terminators. The first
// size field counts the whole record, itself included: u"before.exe" and u"Old::Entry" take 20
// bytes each and u"kept 0" takes 12, so the field holds 40 + 20 + 20 + 12 = 92.
std::vector<uint8_t> EntryBytes(const std::u16string& source, const std::u16string& function,
                                const std::u16string& message, int32_t code) {
  std::vector<uint8_t> b;
  tv::bytes::BasicWriter w(b);
  // Lengths are in bytes, two per UTF-16 unit, not in characters.
  uint32_t s = static_cast<uint32_t>(2 * source.size()), f = static_cast<uint32_t>(2 * function.size()),
           m = static_cast<uint32_t>(2 * message.size());
  w.U32(40 + s + f + m);
  w.U16(2026);  // year and month of the local time, the rest 0
  w.U16(12);
  w.Zeros(12);
  w.U32(static_cast<uint32_t>(code));
  w.U32(8192);
  // The top bit is set on each of the three lengths and the low 31 bits hold the byte count, so a
  // 20-byte text is stored as 0x80000014.
  w.U32(s | 0x80000000u);
  w.U32(f | 0x80000000u);
  w.U32(m | 0x80000000u);
  for (const auto* text : {&source, &function, &message})
    w.Units16(text->data(), text->size());
  return b;
}

// Takes the dated backup names of the minutes around now, so that the size check's rename fails
// and its damaged-entry pass runs over the full-size log. The names are the writers' local time,
// so they are made in the writers' time zone, whatever zone this process runs in.
void TakeBackupNames(const fs::path& logPath, const char* writersZone) {
  // Must be in place before the localtime_r calls below, which convert by the zone of this
  // process.
  tv::test::ScopedTimeZone zone(writersZone);
  std::time_t now = std::time(nullptr);
  fs::path stem = logPath.parent_path() / logPath.stem();
  // The names resolve to one minute, so a single name would miss as soon as the clock moved on. At
  // 12:00 this takes 11.58 up to 12.10, thirteen names, which leaves the writers ten minutes to
  // reach their size check.
  for (int minute = -2; minute <= 10; ++minute) {
    std::time_t t = now + minute * 60;
    std::tm local{};
    localtime_r(&t, &local);
    char part[64];
    std::snprintf(part, sizeof part, "(Backup %04d-%02d-%02d %02d.%02d).vlg", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min);
    // The stem has lost its extension and the text is appended to it, not joined as a path
    // component; the ".vlg" comes from the format string. An empty file is enough, as only the
    // name has to be taken.
    WriteBytes(stem.string() + part, {});
  }
}

TEST(ConcurrentLog, EightProcessesAppendWhileTheDamagedEntryPassRuns) {
  ASSERT_FALSE(HelperPath().empty());
  TempDir dir;
  auto env = IsolatedEnv(dir.path());
  // POSIX notation for one hour east of UTC without summer time. It has to be the same string that
  // TakeBackupNames gets below, or the names taken would belong to another hour.
  env.push_back({"TZ", "CET-1"});
  fs::path log = LogPathUnder(dir.path());
  fs::create_directories(log.parent_path());
  // Three sound entries, then zeros up to the size limit: damage right after the third entry.
  std::vector<uint8_t> start;
  for (int i = 0; i < 3; ++i) {
    auto e = EntryBytes(u"before.exe", u"Old::Entry", u"kept " + std::u16string(1, char16_t(u'0' + i)), i);
    start.insert(start.end(), e.begin(), e.end());
  }
  WriteBytes(log, start);
  // Growing a file with truncate leaves a hole that reads as zeros, so the 1.5 GiB need hardly any
  // disk space where sparse files are supported. A zero size field cannot begin a record, since
  // even one with empty texts counts 40.
  ASSERT_EQ(0, truncate(log.c_str(), 0x60000000));
  TakeBackupNames(log, "CET-1");

  constexpr int kWriters = 8, kEntries = 500;
  std::vector<std::unique_ptr<Child>> children;
  for (int w = 0; w < kWriters; ++w) {
    ChildOptions o;
    // The last argument comes back as the source of the child's log entries, which is how the
    // checks below tell the writers apart.
    o.argv = {HelperPath().string(), "log", std::to_string(kEntries), "writer" + std::to_string(w)};
    o.env = env;
    o.timeoutMs = 55000;
    o.keepStdinOpen = true;
    children.push_back(std::make_unique<Child>(o));
    ASSERT_TRUE(children.back()->Started());
  }
  // Nobody is released until every child has reported ready; otherwise an early starter could
  // write its 500 entries while the others were still loading, and nothing would overlap.
  for (auto& c : children) ASSERT_TRUE(c->WaitForOutput("ready", 30000));
  for (auto& c : children) c->Send("g"), c->CloseStdin();
  for (int w = 0; w < kWriters; ++w) {
    ChildResult r = children[w]->Wait();
    EXPECT_EQ(0, r.exitCode) << "writer" << w << ": " << r.Describe() << r.out;
  }

  LogContents contents = ReadLog(log);
  EXPECT_FALSE(contents.damaged) << "sound bytes " << contents.validBytes << " of " << contents.fileBytes;
  // Fatal on purpose: the checks below index entries 0 to 3 directly.
  ASSERT_GE(contents.entries.size(), 4u);
  // The old entries stay, the damage is replaced by one notice, then every writer's entries.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(u"before.exe", contents.entries[i].source);
  // The code is stored signed, so the constant E_UNEXPECTED needs the cast to compare equal.
  EXPECT_EQ(static_cast<int32_t>(0x8000FFFF), contents.entries[3].code);
  EXPECT_EQ(u"The log has been truncated! Damaged entry was detected!", contents.entries[3].message);
  // A writer seen for the first time gets 0 from operator[], which is also the code its first
  // entry must carry.
  std::map<std::u16string, int> next;  // writer -> next index expected
  int notices = 0, others = 0;
  for (size_t i = 4; i < contents.entries.size(); ++i) {
    const LogEntry& e = contents.entries[i];
    if (e.code == static_cast<int32_t>(0x8000FFFF)) {
      ++notices;
      continue;
    }
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (e.source.rfind(u"writer", 0) != 0) {
      ++others;
      continue;
    }
    int& expected = next[e.source];
    // Writers number their entries from 0 through the code field. Entries of different writers may
    // interleave freely; only the order within one writer is checked.
    EXPECT_EQ(expected, e.code) << Utf8(e.source) << " out of order or lost";
    // The tail of x's grows and wraps with the code, from 0 to 84 characters: code 15 gives 15 %
    // 13 = 2, so 14 of them. Entries of changing length make a write that lands at a wrong offset
    // show up as broken text.
    std::string text = Utf8(e.source) + " " + std::to_string(e.code) + " " + std::string(static_cast<size_t>(e.code % 13) * 7, 'x');
    EXPECT_EQ(text, Utf8(e.message));
    EXPECT_EQ(u"Hardening::Log", e.function);
    // Resumes from the entry actually seen, so a gap is reported once: if 7 is missing, 8 fails
    // against 7 and 9 then matches again.
    expected = e.code + 1;
  }
  // The expected notice at index 3 lies before the loop's start, so any counted here is an extra
  // one.
  EXPECT_EQ(0, notices) << "the log was cut more than once";
  EXPECT_EQ(0, others);
  // A writer whose entries were all lost has no key in the map, and the loop below would not
  // notice it.
  ASSERT_EQ(static_cast<size_t>(kWriters), next.size());
  // The count is the last code plus one, so 500 means the writer's entry 499 arrived; gaps before
  // it were already reported above.
  for (const auto& [writer, count] : next) EXPECT_EQ(kEntries, count) << Utf8(writer);
  std::printf("[ hardening ] %zu log entries from %d processes, log %llu bytes\n", contents.entries.size(), kWriters,
              static_cast<unsigned long long>(contents.fileBytes));
}

// ---- sixteen threads, one format object --------------------------------------------------------

struct Expected {
  // Filled before the threads start and only read by them, so it needs no lock.
  std::u16string subject, body, sender, attachments;
};

// The length comes from the BSTR's own prefix rather than a terminator, so embedded zeros take
// part in the comparison. The marker text keeps a missing value from passing as an empty string.
std::u16string VariantText(const VARIANT& v) {
  if (v.vt != VT_BSTR || !v.bstrVal) return u"<not text>";
  return std::u16string(reinterpret_cast<const char16_t*>(v.bstrVal), SysStringLen(v.bstrVal));
}

TEST(Threads, SixteenThreadsOpenReadAndCloseThroughOneFormatObject) {
  constexpr int kThreads = 16;
  // Ordinary builds make 16 * 200 = 3200 opens, sanitized ones 800.
  const int kRounds = SanitizedBuild() ? 50 : 200;
  TempDir dir;
  std::vector<fs::path> files(kThreads);
  std::vector<Expected> expected(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    tv::test::MessageSpec m;
    std::u16string n = tv::FromUtf8(std::to_string(t));
    expected[t].subject = u"Subject of message " + n;
    expected[t].sender = u"Sender " + n;
    // Every fourth message has a body past the single-fetch limit, read through the stream.
    expected[t].body = t % 4 == 0 ? tv::test::MakeText(20000 + static_cast<size_t>(t)) : u"Body " + n;
    // The names are expected in the order the attachments are added below, with CR LF between them
    // and none at the end.
    expected[t].attachments = u"a" + n + u".txt\r\nb" + n + u".pdf";
    // The submit times count 100 ns units, so t * 10000000 sets neighbouring messages one second
    // apart and a date read from another thread's message would differ.
    m.props.Unicode(PR_SUBJECT_W, expected[t].subject)
        .Unicode(PR_SENDER_NAME_W, expected[t].sender)
        .Unicode(PR_BODY_W, expected[t].body)
        .Systime(PR_CLIENT_SUBMIT_TIME, 133540000000000000ull + static_cast<ULONGLONG>(t) * 10000000ull);
    m.AddAttachment(0).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"a" + n + u".txt");
    m.AddAttachment(1).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"b" + n + u".pdf");
    files[t] = dir / ("m" + std::to_string(t) + ".msg");
    ASSERT_EQ(S_OK, tv::test::WriteMsgFile(files[t].string(), m));
  }

  CComObject<CMsgFormat>* object = nullptr;
  ASSERT_EQ(S_OK, CComObject<CMsgFormat>::CreateInstance(&object));
  tv::ComPtr<IOrbelFileFormat> format(object);  // CreateInstance hands over no reference
  // Baselines are taken once the format object exists and before any navigator does, so whatever
  // the rounds leave behind shows as a difference.
  const long buffersBefore = tv::seams::MapiLiveBuffers(), objectsBefore = tv::seams::MapiLiveObjects();
  const LONG locksBefore = trelvane::ModuleLockCount();

  std::atomic<int> wrong{0}, opened{0};
  std::mutex lock;
  std::vector<std::string> problems;
  // The order fixes the index of each value in recs, which the comparisons below rely on.
  const char16_t* names[] = {u"SUBJECT", u"BODY", u"SENDER_NAME", u"ATTACHMENTS", u"CLIENT_SUBMIT_TIME"};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // t is captured by value because the loop goes on changing it; everything else is captured
      // by reference and has to outlive the join below.
      std::u16string wpath = tv::FromUtf8(files[t].string());
      BSTR path = SysAllocString(reinterpret_cast<const WCHAR*>(wpath.c_str()));
      DATE firstDate = 0;
      for (int round = 0; round < kRounds; ++round) {
        // Declared inside the loop so that the navigator is released at the end of each round,
        // before the same file is opened again.
        tv::ComPtr<IOrbelFileNavigator> nav;
        HRESULT hr = format->OpenNavigator(path, 0, nav.put());
        if (FAILED(hr) || !nav) {
          std::lock_guard<std::mutex> g(lock);
          problems.push_back("thread " + std::to_string(t) + " open " + std::to_string(hr));
          ++wrong;
          // Nothing has been allocated for this round yet, so skipping the cleanup below leaks
          // nothing.
          continue;
        }
        ++opened;
        // Zeroed records start as VT_EMPTY, so VariantClear below is valid even for a value that
        // was never filled in.
        VariableRecord recs[5] = {};
        for (int i = 0; i < 5; ++i) {
          recs[i].attribute = SysAllocString(reinterpret_cast<const WCHAR*>(names[i]));
          recs[i].block = SysAllocString(TVW("MSG"));
        }
        hr = nav->GetValues(0, 0, 0, 5, recs);
        bool ok = hr == S_OK && recs[0].handled == 1 && VariantText(recs[0].value) == expected[t].subject &&
                  recs[1].handled == 1 && VariantText(recs[1].value) == expected[t].body &&
                  recs[2].handled == 1 && VariantText(recs[2].value) == expected[t].sender &&
                  recs[3].handled == 1 && VariantText(recs[3].value) == expected[t].attachments &&
                  recs[4].handled == 1 && recs[4].value.vt == VT_DATE;
        // The date is checked for staying the same, not against the time written. If round 0
        // fails, firstDate stays 0 and the later rounds of this thread count as wrong too.
        if (ok && round == 0) firstDate = recs[4].value.date;
        if (ok && recs[4].value.date != firstDate) ok = false;
        if (!ok) {
          ++wrong;
          std::lock_guard<std::mutex> g(lock);
          // Caps the messages, not the count: wrong still goes up for every bad round.
          if (problems.size() < 20)
            problems.push_back("thread " + std::to_string(t) + " round " + std::to_string(round) + ": subject '" +
                               Utf8(VariantText(recs[0].value)) + "'");
        }
        // The names are allocated anew each round and the returned values belong to the caller, so
        // both are freed here whether or not the round passed.
        for (auto& r : recs) {
          SysFreeString(r.attribute);
          SysFreeString(r.block);
          VariantClear(&r.value);
        }
      }
      SysFreeString(path);
    });
  // After the join, problems can be read without the lock.
  for (auto& th : threads) th.join();
  // Drops the test's reference before the counts are compared; the last check expects the module
  // lock count to fall by one for it.
  format.reset();

  for (const auto& p : problems) ADD_FAILURE() << p;
  EXPECT_EQ(0, wrong.load());
  // Rounds whose open failed are missing from this sum.
  EXPECT_EQ(kThreads * kRounds, opened.load());
  EXPECT_EQ(buffersBefore, tv::seams::MapiLiveBuffers()) << "messaging buffers left allocated";
  EXPECT_EQ(objectsBefore, tv::seams::MapiLiveObjects()) << "messaging objects left alive";
  EXPECT_EQ(locksBefore - 1, trelvane::ModuleLockCount()) << "module lock count after the format object went";
}

// The same with sixteen real messages of the corpus and all eleven names: every thread must see
// exactly what a single thread saw before the threads started.
std::string ValueKey(const VariableRecord& r) {
  // The text has the form handled:type:value, so a handled string "Hi" gives "1:8:Hi". Types other
  // than the three below contribute only their number, not their content. Dates are printed with
  // six decimals of a day, so differences well under a tenth of a second do not show.
  std::string key = std::to_string(r.handled) + ":" + std::to_string(r.value.vt) + ":";
  if (r.value.vt == VT_BSTR) key += Utf8(VariantText(r.value));
  else if (r.value.vt == VT_DATE) key += std::to_string(r.value.date);
  else if (r.value.vt == VT_I4) key += std::to_string(r.value.lVal);
  return key;
}

// A failed open gives an empty list with the failure in *hr. Otherwise *hr ends up holding the
// result of GetValues, and the keys are returned even if that call failed, so callers have to
// check both.
std::vector<std::string> ReadAllNames(IOrbelFileFormat* format, BSTR path, HRESULT* hr) {
  static const char16_t* const kNames[] = {u"ATTACHMENTS", u"SENDER_NAME", u"SENT_REPRESENTING_NAME",
                                           u"DISPLAY_TO", u"DISPLAY_CC", u"SUBJECT", u"BODY", u"CREATION_TIME",
                                           u"LAST_MODIFICATION_TIME", u"CLIENT_SUBMIT_TIME",
                                           u"MESSAGE_DELIVERY_TIME"};
  std::vector<std::string> keys;
  tv::ComPtr<IOrbelFileNavigator> nav;
  *hr = format->OpenNavigator(path, 0, nav.put());
  if (FAILED(*hr) || !nav) return keys;
  VariableRecord recs[11] = {};
  for (int i = 0; i < 11; ++i) {
    recs[i].attribute = SysAllocString(reinterpret_cast<const WCHAR*>(kNames[i]));
    recs[i].block = SysAllocString(TVW("MSG"));
  }
  *hr = nav->GetValues(0, 0, 0, 11, recs);
  for (auto& r : recs) {
    // The key has to be built before VariantClear below frees the string it is made from.
    keys.push_back(ValueKey(r));
    SysFreeString(r.attribute);
    SysFreeString(r.block);
    VariantClear(&r.value);
  }
  return keys;
}

TEST(Threads, SixteenThreadsReadDistinctCorpusMessagesThroughOneFormatObject) {
  auto corpus = CorpusMessages();
  if (corpus.empty()) GTEST_SKIP() << "corpus folder absent";
  constexpr int kThreads = 16;
  const int kRounds = SanitizedBuild() ? 20 : 100;
  CComObject<CMsgFormat>* object = nullptr;
  ASSERT_EQ(S_OK, CComObject<CMsgFormat>::CreateInstance(&object));
  tv::ComPtr<IOrbelFileFormat> format(object);  // CreateInstance hands over no reference
  TempDir dir;
  // Owns the strings: the threads borrow them by index, and they are freed at the end of the test,
  // after the join.
  std::vector<BSTR> paths;
  std::vector<std::vector<std::string>> expected;
  // Sixteen messages spread over the corpus that open and read in one thread.
  for (size_t i = 0; i < corpus.size() && paths.size() < kThreads; i += std::max<size_t>(1, corpus.size() / 40)) {
    fs::path copy = dir / (std::to_string(paths.size()) + ".msg");
    fs::copy_file(corpus[i], copy);
    // The copy can take over the mode of its source, so a read-only corpus file would otherwise
    // give a read-only copy.
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    std::u16string w = tv::FromUtf8(copy.string());
    BSTR path = SysAllocString(reinterpret_cast<const WCHAR*>(w.c_str()));
    HRESULT hr;
    auto keys = ReadAllNames(format.get(), path, &hr);
    if (hr != S_OK) {
      SysFreeString(path);
      continue;
    }
    paths.push_back(path);
    expected.push_back(keys);
  }
  // Fatal, because thread t indexes paths[t] and expected[t] without a check.
  ASSERT_EQ(static_cast<size_t>(kThreads), paths.size());
  size_t found = 0;
  for (const auto& keys : expected)
    for (const auto& k : keys) found += k.rfind("1:", 0) == 0;
  // Keys starting with "1:" are values reported as handled. Of 16 * 11 = 176, more than 88 must
  // be, or the comparison below could pass on lists that agree only in being empty.
  EXPECT_GT(found, expected.size() * 11 / 2) << "most of the eleven values should be found";
  const long buffersBefore = tv::seams::MapiLiveBuffers(), objectsBefore = tv::seams::MapiLiveObjects();

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        HRESULT hr;
        // The left side of || is evaluated completely first, so hr has been set by the call when
        // it is tested.
        if (ReadAllNames(format.get(), paths[t], &hr) != expected[t] || hr != S_OK) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, wrong.load()) << "reads that differed from the single-threaded read";
  EXPECT_EQ(buffersBefore, tv::seams::MapiLiveBuffers());
  EXPECT_EQ(objectsBefore, tv::seams::MapiLiveObjects());
  for (BSTR p : paths) SysFreeString(p);
}

// ---- two processes, one file --------------------------------------------------------------------

TEST(ConcurrentOpen, TwoProcessesRaceForOneFileAndExactlyOneWins) {
  ASSERT_FALSE(HelperPath().empty());
  TempDir dir;
  fs::path file = dir / "raced.msg";
  tv::test::MessageSpec m;
  m.props.Unicode(PR_SUBJECT_W, u"Raced");
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile(file.string(), m));
  // Both children of every round share this environment, so all refusals collect in one log, which
  // is counted at the end.
  auto env = IsolatedEnv(dir.path());
  constexpr int kRounds = 8;
  int wins = 0, refusals = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Child>> pair;
    for (int i = 0; i < 2; ++i) {
      ChildOptions o;
      o.argv = {HelperPath().string(), "open", file.string(), "1000"};
      o.env = env;
      o.timeoutMs = 20000;
      o.keepStdinOpen = true;
      pair.push_back(std::make_unique<Child>(o));
    }
    // Both children must be waiting before either gets its byte; otherwise the first could open
    // the file and finish before the second tried.
    for (auto& c : pair) ASSERT_TRUE(c->WaitForOutput("ready\n", 30000));
    for (auto& c : pair) c->Send("g"), c->CloseStdin();
    std::vector<std::string> answers;
    for (auto& c : pair) {
      ChildResult r = c->Wait();
      EXPECT_EQ(0, r.exitCode) << r.Describe();
      // "result " is 7 characters long and the code after it 10, as in 0x8004020B. Without the
      // marker the whole output becomes the answer, so the failure message shows what the child
      // printed.
      size_t at = r.out.find("result ");
      answers.push_back(at == std::string::npos ? r.out : r.out.substr(at + 7, 10));
    }
    // Either child may win. Sorting puts 0x00000000 before 0x8004020B, so the checks need not know
    // which one did.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ("0x00000000", answers[0]) << "round " << round;
    EXPECT_EQ("0x8004020B", answers[1]) << "round " << round;
    wins += answers[0] == "0x00000000";
    refusals += answers[1] == "0x8004020B";
  }
  EXPECT_EQ(kRounds, wins);
  EXPECT_EQ(kRounds, refusals);
  // Every refusal was logged once by the refused process; the log is whole.
  LogContents log = ReadLog(LogPathUnder(dir.path()));
  EXPECT_FALSE(log.damaged);
  // One entry per round in total, so this also fails if a winner logs something.
  EXPECT_EQ(static_cast<size_t>(kRounds), log.entries.size());
}

}  // namespace
}  // namespace hardening
