// Real message files: every property as the reference reader over olefile
// (tests/support/msgref.py) reads it, attachment long names, 8-bit files in other code pages,
// and save round trips that leave every other stream byte for byte. Files written by the builder
// are read the same way by olefile and by libgsf.
#include "helpers.h"
#include "child.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tv::test {
namespace {

// Compares what the MAPI message code reads and writes with what independent readers make of the
// same files. OpenFile opens a message through structured storage, Canon turns each delivered
// value into hex text, and DecodeCorpus parses the same text from the script that Dumper names, so
// the two sides compare as strings. StreamHashes does the like for raw streams, which shows what a
// save changed. The CorpusTest fixture skips its tests when the corpus or olefile is absent. The
// tests that write work on copies or built files in a TempDir, never on the corpus itself.
const char* const kPython = "/usr/bin/python3";

std::string Dumper() { return std::string(TV_SOURCE_DIR) + "/tests/support/msgref.py"; }

bool HaveCorpus() { return fs::is_directory(TV_CORPUS_DIR); }

bool HaveOlefile() {
  // -1 means not asked yet; Python is started once per process and the answer is kept.
  static int ok = -1;
  if (ok < 0) ok = std::system((std::string(kPython) + " -c 'import olefile' >/dev/null 2>&1").c_str()) == 0;
  return ok == 1;
}

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Passes on nothing but the output, so a script that failed shows up as too few lines; the callers
// check counts for that reason.
std::vector<std::string> RunLines(const std::string& cmd) { return OutputLines(RunShell(cmd).out); }

// Writes bytes in memory order, two lower-case digits each, so a little-endian LONG of 0x11 gives
// "11000000".
std::string Hex(const void* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    out += d[b[i] >> 4];
    out += d[b[i] & 15];
  }
  return out;
}
// Text is compared as the hex of its UTF-8 form, which keeps spaces and line ends out of the
// line-based script output. A null pointer counts as empty text.
std::string HexText(const WCHAR* s) {
  std::string u = tv::ToUtf8(s ? s : u"");
  return Hex(u.data(), u.size());
}

// The canonical form of a delivered value, as msgref.py writes it.
std::string Canon(const SPropValue& v) {
  // Expects values fetched with MAPI_UNICODE: 8-bit strings have no case here, and the default
  // branch would read their pointer as a binary value's count and pointer.
  const ULONG type = PROP_TYPE(v.ulPropTag);
  auto join = [](const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out;
  };
  // Works from the element width alone, so types of equal size share a case. The LONGs 5, 6, 7
  // with elem 4 give "05000000,06000000,07000000".
  auto fixedItems = [&](const void* arr, ULONG count, std::size_t elem) {
    std::vector<std::string> items;
    for (ULONG i = 0; i < count; ++i) items.push_back(Hex(static_cast<const std::uint8_t*>(arr) + i * elem, elem));
    return join(items);
  };
  switch (type) {
    case PT_NULL: case PT_OBJECT: return "";
    case PT_I2: return Hex(&v.Value.i, 2);
    case PT_LONG: case PT_R4: case PT_ERROR: return Hex(&v.Value.l, 4);
    // Any non-zero value becomes "01", so the exact bits of a true do not matter.
    case PT_BOOLEAN: return v.Value.b ? "01" : "00";
    case PT_DOUBLE: case PT_CURRENCY: case PT_APPTIME: case PT_I8: case PT_SYSTIME: return Hex(&v.Value.li, 8);
    case PT_UNICODE: return HexText(v.Value.lpszW);
    case PT_CLSID: return Hex(v.Value.lpguid, 16);
    case PT_MV_I2: return fixedItems(v.Value.MVi.lpi, v.Value.MVi.cValues, 2);
    case PT_MV_LONG: case PT_MV_R4: return fixedItems(v.Value.MVl.lpl, v.Value.MVl.cValues, 4);
    case PT_MV_DOUBLE: case PT_MV_CURRENCY: case PT_MV_APPTIME: case PT_MV_I8: case PT_MV_SYSTIME:
      return fixedItems(v.Value.MVli.lpli, v.Value.MVli.cValues, 8);
    case PT_MV_CLSID: return fixedItems(v.Value.MVguid.lpguid, v.Value.MVguid.cValues, 16);
    case PT_MV_UNICODE: {
      std::vector<std::string> items;
      for (ULONG i = 0; i < v.Value.MVszW.cValues; ++i) items.push_back(HexText(v.Value.MVszW.lppszW[i]));
      return join(items);
    }
    case PT_MV_BINARY: {
      std::vector<std::string> items;
      for (ULONG i = 0; i < v.Value.MVbin.cValues; ++i)
        items.push_back(Hex(v.Value.MVbin.lpbin[i].lpb, v.Value.MVbin.lpbin[i].cb));
      return join(items);
    }
    default: return Hex(v.Value.bin.lpb, v.Value.bin.cb);
  }
}

// What the script reports for one message, in the order it reports it. Tests compare by position,
// so that order must be kept. The first member of an attachment pair is the attachment number.
struct Expected {
  std::vector<std::pair<ULONG, std::string>> props;
  std::vector<std::pair<ULONG, std::string>> attachments;  // "-": no long name, "=": not a text
};

// The first letter of a line tells its kind: F starts a file, P is a property (hex tag, value), A
// an attachment (decimal number, value), X a file the script could not read. P and A lines belong
// to the last F line. Paths are normalised because callers look files up by their own normalised
// path.
std::map<std::string, Expected> DecodeCorpus(const std::string& dir, std::vector<std::string>* unreadable) {
  std::map<std::string, Expected> out;
  Expected* cur = nullptr;
  for (const auto& line : RunLines(std::string(kPython) + " " + Quote(Dumper()) + " props " + Quote(dir))) {
    if (line.size() < 2) continue;
    const std::string rest = line.substr(2);
    if (line[0] == 'F') {
      // The pointer stays valid while more files are added, since std::map does not move its
      // elements.
      cur = &out[fs::path(rest).lexically_normal().string()];
    } else if (line[0] == 'X') {
      if (unreadable) unreadable->push_back(rest);
      // Without this, lines after an unreadable file would be added to the file before it.
      cur = nullptr;
    } else if (cur && (line[0] == 'P' || line[0] == 'A')) {
      std::istringstream in(rest);
      std::string key, value;
      in >> key >> value;
      const ULONG k = line[0] == 'P' ? ULONG(std::stoul(key, nullptr, 16)) : ULONG(std::stoul(key));
      // An empty value is written as "-" so that the line still has two words. For an attachment
      // the "-" is kept, as there it means no long name.
      if (value == "-" && line[0] == 'P') value.clear();
      (line[0] == 'P' ? cur->props : cur->attachments).emplace_back(k, value);
    }
  }
  return out;
}

// Members are destroyed in reverse order, so the message is released before the storage it was
// opened on; keep stg declared first.
struct Opened {
  tv::ComPtr<IStorage> stg;
  tv::ComPtr<IMessage> msg;
  HRESULT hr = E_FAIL;
};

// hr holds the first failure, or the result of opening the message; check it before using msg,
// which is not set when the storage did not open.
Opened OpenFile(const std::string& path, DWORD mode) {
  Opened o;
  std::u16string w = tv::FromUtf8(path);
  o.hr = StgOpenStorage(w.c_str(), nullptr, mode, nullptr, 0, o.stg.put());
  if (FAILED(o.hr)) return o;
  o.hr = OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, MAPIGetDefaultMalloc(), nullptr,
                        o.stg.get(), nullptr, 0, 0, o.msg.put());
  return o;
}

// The fuzzer-made files of the corpus are damaged on purpose.
bool DamagedOnPurpose(const std::string& path) { return path.find("clusterfuzz") != std::string::npos; }

// Two readers may name an unreadable value of a damaged file differently: missing or corrupt.
bool SameValue(const std::string& want, const std::string& got, ULONG tag, bool damaged) {
  if (want == got) return true;
  // The bytes of MAPI_E_NOT_FOUND (0x8004010F) and MAPI_E_CORRUPT_DATA (0x8004011B) as Hex writes
  // them, lowest byte first. An undamaged file gets no such leeway.
  const std::string notFound = "0f010480", corrupt = "1b010480";
  return damaged && PROP_TYPE(tag) == PT_ERROR && (want == notFound || want == corrupt) &&
         (got == notFound || got == corrupt);
}

std::vector<std::string> CorpusMessages() {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(TV_CORPUS_DIR))
    if (e.is_regular_file() && e.path().extension() == ".msg") out.push_back(e.path().lexically_normal().string());
  // Directory order is unspecified; sorting makes the order of files, and the numbers the
  // round-trip test puts in their names, repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

class CorpusTest : public MapiTest {
 protected:
  void SetUp() override {
    // The base set-up runs before any skip. A skip here also keeps the test body from running.
    MapiTest::SetUp();
    if (!HaveCorpus()) GTEST_SKIP() << "no corpus at " << TV_CORPUS_DIR;
    if (!HaveOlefile()) GTEST_SKIP() << "python3-olefile is not installed";
  }
};

TEST_F(CorpusTest, EveryPropertyMatchesAnIndependentDecode) {
  const auto expected = DecodeCorpus(TV_CORPUS_DIR, nullptr);
  // An empty or cut-off decode would let every message pass uncompared, so a minimum is demanded
  // here, and again of compared at the end.
  ASSERT_GT(expected.size(), 100u);
  int compared = 0;
  for (const auto& path : CorpusMessages()) {
    SCOPED_TRACE(path);
    Opened o = OpenFile(path, STGM_READ | STGM_SHARE_DENY_WRITE);
    auto it = expected.find(path);
    if (FAILED(o.hr)) {
      // Only files damaged beyond the other reader's reach may fail to open.
      EXPECT_TRUE(it == expected.end() || DamagedOnPurpose(path)) << std::hex << o.hr;
      continue;
    }
    // Opened here but not decoded by the script: there is nothing to compare with, so the file
    // does not count.
    if (it == expected.end()) continue;
    ULONG n = 0;
    tv::UniqueMapiBuffer<SPropValue> v;
    HRESULT hr = o.msg->GetProps(nullptr, MAPI_UNICODE, &n, v.put());
    // Warnings pass too: GetProps returns MAPI_W_ERRORS_RETURNED when single values come back as
    // PT_ERROR, and the loop below compares those like the rest.
    ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    // Must stop the test on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(it->second.props.size(), n);
    for (ULONG i = 0; i < n; ++i) {
      EXPECT_EQ(it->second.props[i].first, v[i].ulPropTag) << "property " << i;
      EXPECT_TRUE(SameValue(it->second.props[i].second, Canon(v[i]), v[i].ulPropTag, DamagedOnPurpose(path)))
          << "tag " << std::hex << v[i].ulPropTag << ": " << it->second.props[i].second << " vs " << Canon(v[i]);
    }
    // Attachment long names in table order.
    tv::ComPtr<IMAPITable> t;
    ASSERT_EQ(S_OK, o.msg->GetAttachmentTable(MAPI_UNICODE, t.put()));
    tv::UniqueRowSet rows;
    ASSERT_EQ(S_OK, HrQueryAllRows(t.get(), nullptr, nullptr, nullptr, 0, rows.put()));
    ASSERT_EQ(it->second.attachments.size(), rows.get()->cRows);
    for (ULONG r = 0; r < rows.get()->cRows; ++r) {
      const SRow& row = rows.get()->aRow[r];
      EXPECT_EQ(it->second.attachments[r].first, row.lpProps[0].Value.ul);
      tv::ComPtr<IAttach> a;
      ASSERT_EQ(S_OK, o.msg->OpenAttach(row.lpProps[0].Value.ul, nullptr, 0, a.put()));
      // PT_UNSPECIFIED asks for the property whatever its stored type, so a long name stored as
      // something other than text arrives with its own type ("=") and a missing one as PT_ERROR
      // ("-").
      SizedSPropTagArray(1, tags) = {1, {PROP_TAG(PT_UNSPECIFIED, 0x3707)}};
      ULONG an = 0;
      tv::UniqueMapiBuffer<SPropValue> av;
      ASSERT_TRUE(SUCCEEDED(a->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &an, av.put())));
      const std::string& want = it->second.attachments[r].second;
      if (want == "-") EXPECT_EQ(PT_ERROR, PROP_TYPE(av[0].ulPropTag));
      else if (want == "=") EXPECT_NE(PT_UNICODE, PROP_TYPE(av[0].ulPropTag));
      else EXPECT_EQ(want, HexText(av[0].Value.lpszW));
    }
    ++compared;
  }
  EXPECT_GT(compared, 100);
}

// The 8-bit subject is fetched and searched for a UTF-8 literal, so it matches only if the text
// was converted from the message's own code page; the stored bytes passed through would not
// contain it.
TEST_F(CorpusTest, EightBitMessagesInOtherCodePagesReadRight) {
  struct Case {
    const char* file;
    const char* subjectPart;
  } cases[] = {
      {"poi-hsmf/cyrillic_message.msg", "Почта России"},
      {"msgreader-js/nonUnicodeCP932.msg", "日本語"},
      {"poi-hsmf/chinese-traditional.msg", "格式測試"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Opened o = OpenFile(std::string(TV_CORPUS_DIR) + "/" + c.file, STGM_READ | STGM_SHARE_DENY_WRITE);
    ASSERT_EQ(S_OK, o.hr);
    tv::UniqueMapiBuffer<SPropValue> v;
    ASSERT_EQ(S_OK, HrGetOneProp(o.msg.get(), PR_SUBJECT_A, v.put()));
    EXPECT_NE(nullptr, std::strstr(v->Value.lpszA, c.subjectPart)) << v->Value.lpszA;
  }
}

// Keyed by bare file name, not by path, so that the same file in two folders can be looked up
// under one key. Names must therefore be unique within dir.
std::map<std::string, std::map<std::string, std::string>> StreamHashes(const std::string& dir) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::map<std::string, std::string>* cur = nullptr;
  for (const auto& line : RunLines(std::string(kPython) + " " + Quote(Dumper()) + " hashes " + Quote(dir))) {
    // A stream line is "S ", 64 hash digits, a space and the stream's name, so the name starts at
    // 2 + 64 + 1 = 67.
    if (line.rfind("F ", 0) == 0) cur = &out[fs::path(line.substr(2)).filename().string()];
    else if (line.rfind("S ", 0) == 0 && cur) (*cur)[line.substr(67)] = line.substr(2, 64);
  }
  return out;
}

TEST_F(CorpusTest, SaveRoundTripsLeaveEveryOtherStreamAsItWas) {
  TempDir tmp;
  // Untouched copies in orig/ (decoded while the copies in work/ are changed), saved ones in work/.
  const fs::path orig = tmp / "orig", work = tmp / "work";
  fs::create_directory(orig);
  fs::create_directory(work);
  std::vector<std::string> names;
  int i = 0;
  for (const auto& path : CorpusMessages()) {
    if (DamagedOnPurpose(path)) continue;
    // The running number keeps files of the same name from different corpus folders apart once
    // they share one folder.
    std::string name = std::to_string(i++) + "_" + fs::path(path).filename().string();
    fs::copy_file(path, orig / name);
    fs::copy_file(path, work / name);
    // A copy takes over the permissions of its source, and a read-only one could not be opened for
    // writing.
    fs::permissions(work / name, fs::perms::owner_read | fs::perms::owner_write);
    names.push_back(name);
  }
  // Both readings of orig/ may run during the saves because nothing writes there. The reading of
  // work/ has to wait until the loop below has closed its last file.
  auto beforeTask = std::async(std::launch::async, StreamHashes, orig.string());
  auto origDecodeTask = std::async(std::launch::async, [&] { return DecodeCorpus(orig.string(), nullptr); });
  int saved = 0;
  std::vector<std::string> refused;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::string path = (work / name).string();
    Opened o = OpenFile(path, STGM_READWRITE | STGM_SHARE_EXCLUSIVE);
    if (FAILED(o.hr)) continue;
    SPropValue vals[2]{};
    vals[0].ulPropTag = PR_SUBJECT_W;
    vals[0].Value.lpszW = const_cast<LPWSTR>(u"Saved ✓ Сохранено");
    vals[1].ulPropTag = PR_MESSAGE_FLAGS;
    vals[1].Value.l = 0x11;
    ASSERT_EQ(S_OK, o.msg->SetProps(2, vals, nullptr));
    // KEEP_OPEN_READWRITE leaves the message usable after the save, which the read-back below
    // needs.
    HRESULT hr = o.msg->SaveChanges(KEEP_OPEN_READWRITE);
    if (FAILED(hr) && fs::file_size(path) % 512 != 0) {
      // A file whose last sector is cut short may be refused by the storage layer, cleanly.
      std::printf("  save refused (0x%08X) for %s with a short last sector\n", unsigned(hr), name.c_str());
      // The message goes before its storage, the same order in which Opened destroys them.
      o.msg.reset();
      o.stg.reset();
      refused.push_back(name);
      continue;
    }
    ASSERT_EQ(S_OK, hr);
    tv::UniqueMapiBuffer<SPropValue> v;
    ASSERT_EQ(S_OK, HrGetOneProp(o.msg.get(), PR_SUBJECT_W, v.put()));
    EXPECT_EQ("Saved ✓ Сохранено", Utf8(v->Value.lpszW));
    ++saved;
  }
  EXPECT_GT(saved, 100);
  auto afterTask = std::async(std::launch::async, StreamHashes, work.string());
  std::vector<std::string> unreadable;
  const auto decoded = DecodeCorpus(work.string(), &unreadable);
  const auto after = afterTask.get();
  const auto before = beforeTask.get();
  const auto origDecoded = origDecodeTask.get();
  ASSERT_GT(before.size(), 100u) << "the reference reader listed the streams of too few files";
  for (const auto& [file, streams] : before) {
    SCOPED_TRACE(file);
    if (std::find(refused.begin(), refused.end(), file) != refused.end()) {
      // A refused save leaves the file as it was.
      EXPECT_EQ(streams, after.at(file));
      continue;
    }
    auto a = after.find(file);
    ASSERT_NE(after.end(), a);
    for (const auto& [stream, sha] : streams) {
      // The two changed properties touch just these: the flags are a fixed-size value inside the
      // properties stream, and the subject has a substg stream of its own, 0037 with any type
      // suffix. The match is at the start of the name, so a name that merely contains the text is
      // still compared.
      if (stream == "__properties_version1.0" || stream.rfind("__substg1.0_0037", 0) == 0) continue;
      auto s = a->second.find(stream);
      ASSERT_NE(a->second.end(), s) << stream;
      EXPECT_EQ(sha, s->second) << stream;
    }
    // The opposite direction: the loop above finds lost or altered streams, this one finds added
    // ones.
    for (const auto& [stream, sha] : a->second) {
      if (stream == "__properties_version1.0" || stream.rfind("__substg1.0_0037", 0) == 0) continue;
      EXPECT_TRUE(streams.count(stream)) << "new stream " << stream;
    }
    // The other reader sees the new values.
    auto d = decoded.find((work / file).lexically_normal().string());
    ASSERT_NE(decoded.end(), d);
    bool subject = false, flags = false;
    for (const auto& [tag, canon] : d->second.props) {
      if (tag == PR_SUBJECT_W) subject = canon == HexText(u"Saved ✓ Сохранено");
      // 0x11 as a LONG, lowest byte first.
      if (tag == PR_MESSAGE_FLAGS) flags = canon == "11000000";
    }
    EXPECT_TRUE(subject);
    EXPECT_TRUE(flags);
    // Every other property reads as before, in the same order; a subject or flags property the
    // message lacked comes last.
    auto o = origDecoded.find((orig / file).lexically_normal().string());
    ASSERT_NE(origDecoded.end(), o);
    // The subject is left out by property id, whatever its type, since the save may replace an
    // 8-bit subject with a Unicode one. Comparing the lists whole also checks the order of what
    // remains.
    std::vector<std::pair<ULONG, std::string>> was, now;
    for (const auto& p : o->second.props)
      if (PROP_ID(p.first) != 0x0037 && p.first != PR_MESSAGE_FLAGS) was.push_back(p);
    for (const auto& p : d->second.props)
      if (PROP_ID(p.first) != 0x0037 && p.first != PR_MESSAGE_FLAGS) now.push_back(p);
    EXPECT_EQ(was, now);
    EXPECT_EQ(o->second.attachments, d->second.attachments);
  }
  // Every file in work/, saved or refused, must still be readable by the script.
  EXPECT_TRUE(unreadable.empty());
}

// Damaged files and compound files that are not messages: every operation answers.
TEST_F(CorpusTest, DamagedAndForeignFilesAnswerWithoutHarm) {
  TempDir tmp;
  int i = 0;
  for (const auto& e : fs::recursive_directory_iterator(TV_CORPUS_DIR)) {
    if (!e.is_regular_file()) continue;
    const std::string path = e.path().string();
    // Keeps the damaged messages and every file that is not a .msg; sound messages are covered by
    // the other tests.
    if (e.path().extension() == ".msg" && !DamagedOnPurpose(path)) continue;
    SCOPED_TRACE(path);
    const fs::path copy = tmp / (std::to_string(i++) + e.path().extension().string());
    fs::copy_file(e.path(), copy);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    Opened o = OpenFile(copy.string(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE);
    // Refusing to open is a valid answer. Once a file does open, the calls below must return, and
    // only GetProps and SetProps are held to particular results.
    if (FAILED(o.hr)) continue;
    ULONG n = 0;
    tv::UniqueMapiBuffer<SPropValue> v;
    HRESULT hr = o.msg->GetProps(nullptr, 0, &n, v.put());
    EXPECT_TRUE(SUCCEEDED(hr) || hr == MAPI_E_CORRUPT_DATA) << std::hex << hr;
    tv::ComPtr<IMAPITable> t;
    if (SUCCEEDED(o.msg->GetAttachmentTable(0, t.put()))) {
      tv::UniqueRowSet rows;
      (void)HrQueryAllRows(t.get(), nullptr, nullptr, nullptr, 0, rows.put());
    }
    SPropValue s{};
    s.ulPropTag = PR_SUBJECT_W;
    s.Value.lpszW = const_cast<LPWSTR>(u"x");
    EXPECT_EQ(S_OK, o.msg->SetProps(1, &s, nullptr));
    (void)o.msg->SaveChanges(KEEP_OPEN_READWRITE);
  }
}

TEST_F(CorpusTest, BuilderFilesReadTheSameInEveryReader) {
  TempDir tmp;
  // One property for each of many value kinds, so that the builder's encoding of each is read by
  // two readers. The 5000-byte binary can be fetched whole, while the 20000-character text takes
  // 40000 bytes.
  MessageSpec m;
  m.props.Utf8AsUnicode(PR_SUBJECT_W, "Builder ✓")
      .String8(PR_BODY_A, "plain body")
      .Long(PR_MESSAGE_FLAGS, 3)
      .Bool(PROP_TAG(PT_BOOLEAN, 0x6600), true)
      .Double(PROP_TAG(PT_DOUBLE, 0x6601), 0.25)
      .Systime(PR_CREATION_TIME, 0x01D7000000000000ULL)
      .MvUnicode(PROP_TAG(PT_MV_UNICODE, 0x6602), {u"x", u"yz"})
      .MvBinary(PROP_TAG(PT_MV_BINARY, 0x6603), {{1, 2}, {3}})
      .MvLong(PROP_TAG(PT_MV_LONG, 0x6604), {5, 6, 7})
      .Binary(PROP_TAG(PT_BINARY, 0x6605), std::vector<std::uint8_t>(5000, 0x42))
      .Unicode(PROP_TAG(PT_UNICODE, 0x6606), MakeText(20000));
  // A named property has no fixed id; the builder returns the one it assigned, and the tag is made
  // from that.
  const ULONG named = m.AddNamed(kPsetidCommon, 0x8580);
  m.props.Long(PROP_TAG(PT_LONG, named), 99);
  // The numbers 0, 2 and 5 leave gaps on purpose of the check: storages are named by attachment
  // number, not by position, as the names looked up below show.
  m.AddAttachment(0).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"one.txt");
  // The long-name id with a binary value, which the script must report as "=".
  m.AddAttachment(2).props.Binary(PROP_TAG(PT_BINARY, 0x3707), {1, 2, 3});
  m.EmbedMessage(5).props.Unicode(PR_SUBJECT_W, u"inner");
  m.AddRecipient(0).props.Unicode(PR_DISPLAY_NAME_W, u"Ann");
  const std::string file = (tmp / "built.msg").string();
  ASSERT_EQ(S_OK, WriteMsgFile(file, m));

  const auto decoded = DecodeCorpus(tmp.path(), nullptr);
  // Has to stop the test if it fails, as begin() of an empty map must not be dereferenced.
  ASSERT_EQ(1u, decoded.size());
  const Expected& e = decoded.begin()->second;
  Opened o = OpenFile(file, STGM_READ | STGM_SHARE_DENY_WRITE);
  ASSERT_EQ(S_OK, o.hr);
  ULONG n = 0;
  tv::UniqueMapiBuffer<SPropValue> v;
  // The 40000-byte text is above the single-fetch limit: both readers report it so.
  ASSERT_EQ(MAPI_W_ERRORS_RETURNED, o.msg->GetProps(nullptr, MAPI_UNICODE, &n, v.put()));
  ASSERT_EQ(e.props.size(), n);
  for (ULONG i = 0; i < n; ++i) {
    EXPECT_EQ(e.props[i].first, v[i].ulPropTag);
    EXPECT_EQ(e.props[i].second, Canon(v[i]));
  }
  ASSERT_EQ(3u, e.attachments.size());
  EXPECT_EQ("=", e.attachments[1].second);  // the long name that is not a text

  // libgsf sees the same streams with the same bytes.
  if (std::system("command -v gsf >/dev/null 2>&1") != 0) GTEST_SKIP() << "gsf (libgsf-bin) is not installed";
  const auto listing = RunLines("gsf list " + Quote(file));
  // A substring search, because a line of the listing holds more than the name.
  auto listed = [&](const std::string& name) {
    for (const auto& l : listing)
      if (l.find(name) != std::string::npos) return true;
    return false;
  };
  for (const char* name : {"__properties_version1.0", "__substg1.0_0037001F", "__nameid_version1.0",
                           "__attach_version1.0_#00000000", "__attach_version1.0_#00000002",
                           "__attach_version1.0_#00000005", "__recip_version1.0_#00000000"})
    EXPECT_TRUE(listed(name)) << name;
  // od and tr turn the stream into one unbroken line of hex, the same form Hex gives.
  const auto cat = RunLines("gsf cat " + Quote(file) + " __substg1.0_0037001F | od -An -tx1 -v | tr -d ' \\n'");
  ASSERT_EQ(1u, cat.size());
  const std::u16string subject = tv::FromUtf8("Builder ✓");
  // Here the raw UTF-16 bytes are compared, not the UTF-8 form of HexText: 9 units make 18 bytes.
  EXPECT_EQ(Hex(subject.data(), subject.size() * 2), cat[0]);
  // Follows the path into attachment 5, through its embedded message object (3701000D), to the
  // subject of the inner message.
  const auto inner =
      RunLines("gsf cat " + Quote(file) + " __attach_version1.0_#00000005/__substg1.0_3701000D/__substg1.0_0037001F"
          " | od -An -tx1 -v | tr -d ' \\n'");
  ASSERT_EQ(1u, inner.size());
  // Five UTF-16 units, 10 bytes; the terminating null is not stored in the stream.
  EXPECT_EQ(Hex(u"inner", 10), inner[0]);
}

}  // namespace
}  // namespace tv::test
