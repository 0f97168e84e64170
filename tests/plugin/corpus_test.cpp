// End to end on real message files, through the navigator directly: every .msg of the corpus is
// copied (the corpus is read-only, the navigator opens read-write), read and compared with the
// reference reader over python3-olefile (tests/support/msgref.py), then written, saved and
// checked again: the written values come back, every other stream is byte for byte what it was,
// and other readers still read the file. Damaged files must fail clearly or read what is readable.
#include <cstdio>
#include <map>
#include <sstream>

#include "child.h"
#include "fixture.h"
#include "msgstore/conversions.h"
#include "tv/msg_format.h"

namespace navtest {
namespace {

namespace fs = std::filesystem;

// Records are added in the order of these two lists and read back with a running index, so each
// function must walk them in the same order both times. Adding a row here extends the reading and
// writing checks alike.
const char* const kTextRows[] = {"SENDER_NAME", "SENT_REPRESENTING_NAME", "DISPLAY_TO", "DISPLAY_CC", "SUBJECT", "BODY"};
const char* const kTimeRows[] = {"CREATION_TIME", "LAST_MODIFICATION_TIME", "CLIENT_SUBMIT_TIME",
                                 "MESSAGE_DELIVERY_TIME"};
// A value larger than this many stored bytes does not come with the message's properties.
constexpr std::size_t kSingleFetchBytes = tv::mapi::kSingleFetchLimit;

// Lists the corpus recursively; an absent folder gives an empty list, which SetUp turns into a
// skip. The names are sorted because directory iteration has no fixed order, and a file's position
// later becomes the name of its copy.
std::vector<std::string> CorpusMessages() {
  std::vector<std::string> files;
  std::error_code ec;
  if (!fs::is_directory(TV_CORPUS_DIR, ec)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(TV_CORPUS_DIR, ec))
    if (entry.is_regular_file() && entry.path().extension() == ".msg") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// Makes one shell word of any path. Inside single quotes only the quote itself is special, so it
// closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command and splits what it printed into lines. The exit status is given only to a
// caller who passes a pointer; the others judge by the lines alone.
std::vector<std::string> RunLines(const std::string& command, int* status = nullptr) {
  const tv::test::ChildResult r = tv::test::RunShell(command);
  if (status) *status = r.Status();
  return tv::test::OutputLines(r.out);
}

// Two digits make one byte, so 6D7367 gives msg. A single digit left at the end is ignored, and
// text that is not hexadecimal makes std::stoul throw.
std::string FromHexUtf8(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Runs the decoder once over many files; answers each file's lines.
std::map<std::string, std::vector<std::string>> Decode(const std::string& mode, const std::vector<std::string>& paths) {
  // The TZ setting applies to this one command. In POSIX notation CET-1 is one hour ahead of UTC
  // with no summer time, so the decoder's local times do not depend on the machine's zone.
  std::string command = std::string("TZ=CET-1 ") + TV_NAV_PYTHON3 + " " +
                        Quote(std::string(TV_SOURCE_DIR) + "/tests/support/msgref.py") + " " + mode;
  for (const std::string& p : paths) command += " " + Quote(p);
  std::map<std::string, std::vector<std::string>> out;
  // Points into the map while other keys are added. That is sound for std::map, whose elements
  // stay in place on insertion; a vector or a flat map would leave it dangling.
  std::vector<std::string>* current = nullptr;
  for (const std::string& line : RunLines(command)) {
    // A FILE line opens a new group and the lines after it belong to that file; anything printed
    // before the first one is dropped. A path the decoder never names gets no key, so callers test
    // with count before they use at.
    if (line.rfind("FILE ", 0) == 0) {
      current = &out[FromHexUtf8(line.substr(5))];
    } else if (current) {
      current->push_back(line);
    }
  }
  return out;
}

// Rebuilds UTF-16 from bytes stored low byte first: 4100AC20 gives 0x0041 and 0x20AC. A lone dash
// stands for the empty text, because fields are split at blanks and an empty one could not be
// read. An incomplete unit at the end is dropped.
std::u16string FromHex16(const std::string& hex) {
  std::u16string out;
  if (hex == "-") return out;
  for (std::size_t i = 0; i + 3 < hex.size(); i += 4) {
    const unsigned lo = std::stoul(hex.substr(i, 2), nullptr, 16);
    const unsigned hi = std::stoul(hex.substr(i + 2, 2), nullptr, 16);
    out.push_back(static_cast<char16_t>(lo | (hi << 8)));
  }
  return out;
}

struct ExpectedText {
  std::u16string text;
  // When false, the text is not compared; only the handled flag and the value's type are checked.
  bool exact = true;
  // The stored size, held against kSingleFetchBytes to tell whether a value or an error is due for
  // a row other than BODY.
  std::size_t bytes = 0;
};
struct ExpectedTime {
  ULONGLONG filetime = 0;
  double date = 0;
};
struct Expected {
  bool error = false;
  std::string errorText;
  // A name missing from these maps means the message lacks that property, and the navigator must
  // then leave the record unhandled.
  std::map<std::string, ExpectedText> texts;
  std::map<std::string, ExpectedTime> times;
  std::u16string attachments;
  bool attachmentsExact = true;
};

// Turns the decoder's lines for one file into expectations. The first word of a line picks its
// kind, and kinds not listed here are passed over.
Expected ParseValues(const std::vector<std::string>& lines) {
  Expected e;
  // No lines at all count as an error, so a file the decoder said nothing about is never taken for
  // a message without properties.
  if (lines.empty()) {
    e.error = true;
    e.errorText = "no answer from the decoder";
  }
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "ERROR") {
      e.error = true;
      e.errorText = line;
    } else if (kind == "TEXT") {
      std::string name, hex;
      // Starts at 1 so that a line ending before this field counts as exact: extraction at the end
      // of the line leaves the variable as it was.
      int exact = 1;
      ExpectedText t;
      in >> name >> hex >> exact >> t.bytes;
      t.text = FromHex16(hex);
      t.exact = exact != 0;
      e.texts[name] = t;
    } else if (kind == "TIME") {
      std::string name;
      ExpectedTime t;
      in >> name >> t.filetime >> t.date;
      e.times[name] = t;
    } else if (kind == "ATTACH") {
      std::string hex;
      int exact = 1;
      in >> hex >> exact;
      e.attachments = FromHex16(hex);
      e.attachmentsExact = exact != 0;
    }
  }
  return e;
}

// Snapshot of a file's content, taken before and after a save. Sizes, digests, flags and values
// stay as text, since they are only ever compared for equality.
struct Streams {
  bool error = false;
  std::map<std::string, std::string> streams;  // path -> size and digest
  std::string header;
  std::map<ULONG, std::string> props;          // tag -> flags and value
};

Streams ParseStreams(const std::vector<std::string>& lines) {
  Streams s;
  s.error = lines.empty();
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "ERROR") {
      s.error = true;
    } else if (kind == "STREAM") {
      std::string name, size, digest;
      in >> name >> size >> digest;
      s.streams[FromHexUtf8(name)] = size + " " + digest;
    } else if (kind == "HEADER") {
      in >> s.header;
    } else if (kind == "PROP") {
      std::string tag, flags, value;
      in >> tag >> flags >> value;
      // The tag is parsed as hexadecimal. Flags and value are joined by one blank, and the test of
      // unchanged times cuts the string by position, so this form must not change alone.
      s.props[static_cast<ULONG>(std::stoul(tag, nullptr, 16))] = flags + " " + value;
    }
  }
  return s;
}

// Goes by the path alone. Callers pass the corpus path, since a copy is named only by a number and
// would never match.
bool IsDamagedOnPurpose(const std::string& path) { return path.find("clusterfuzz") != std::string::npos; }

class Corpus : public NavigatorTest {
 protected:
  void SetUp() override {
    NavigatorTest::SetUp();
    m_files = CorpusMessages();
    // A skip inside SetUp also keeps the test body from running, so the tests may rely on files
    // and decoder both being there.
    if (m_files.empty()) GTEST_SKIP() << "no corpus at " << TV_CORPUS_DIR;
    int status = -1;
    RunLines(std::string(TV_NAV_PYTHON3) + " -c 'import olefile' 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "python3-olefile is not installed";
    std::filesystem::create_directories(Path("copies"));
    // m_copies[i] belongs to m_files[i] throughout. Naming copies by index also keeps apart files
    // that share a name in different corpus folders.
    for (std::size_t i = 0; i < m_files.size(); ++i) m_copies.push_back(Copy(m_files[i], i));
  }
  // A writable copy of a corpus file in the test's folder (the navigator opens read-write).
  std::string Copy(const std::string& source, std::size_t index) {
    const std::string target = Path("copies/" + std::to_string(index) + ".msg");
    std::error_code ec;
    fs::copy_file(source, target, ec);
    EXPECT_FALSE(ec) << ec.message();
    // copy_file carries the source's permissions over, so a read-only corpus file would give a
    // copy that cannot be opened for writing.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, ec);
    return target;
  }
  static std::string Rel(const std::string& path) { return fs::relative(path, TV_CORPUS_DIR).string(); }

  // Opens `path`; true when it opened. Otherwise the failure must be clear: E_MSG_OPEN with one
  // new "Failed: ..." entry.
  bool OpenOrFailClearly(Navigator& nav, const std::string& path) {
    // The log may hold entries from files tried earlier in the same test, so the check is for
    // exactly one more than before, not for one in all.
    const std::size_t before = Log().size();
    const HRESULT hr = nav.Open(path);
    if (hr == S_OK) return true;
    EXPECT_EQ(E_MSG_OPEN, hr) << std::hex << hr;
    const std::vector<ErrLogRecord> after = Log();
    EXPECT_EQ(before + 1, after.size());
    if (!after.empty()) {
      // rfind with position 0 can match only at the start, so a result of 0 means the message
      // begins with that prefix.
      EXPECT_EQ(0u, tv::ToUtf8(W(after.back().message)).rfind("Failed: ", 0));
    }
    return false;
  }

  std::vector<std::string> m_files;   // the corpus files
  std::vector<std::string> m_copies;  // their copies, same order
};

// ---- reading ---------------------------------------------------------------------------------------

void ExpectValues(CMsgFile* nav, const Expected& expected, bool damaged) {
  // Asks for all rows in a single request, compares them with the independent decode, then reads
  // the body once more by the other route. For a damaged file only the result code is checked.
  Records r;
  for (const char* name : kTextRows) r.Add(name);
  for (const char* name : kTimeRows) r.Add(name);
  r.Add("ATTACHMENTS");
  const HRESULT hr = nav->GetValues(0, 0, 0, r.count(), r.data());
  if (damaged || expected.error) {
    // Read what is readable; whatever comes, no crash and a clear answer.
    EXPECT_TRUE(hr == S_OK || hr == E_OUTOFMEMORY) << std::hex << hr;
    return;
  }
  ASSERT_EQ(S_OK, hr);
  // Runs on through both loops: six texts take records 0 to 5, four times take 6 to 9, and it ends
  // at 10, the ATTACHMENTS record. The increment must come before any continue, or later rows
  // would be compared with the wrong record.
  std::size_t i = 0;
  for (const char* name : kTextRows) {
    SCOPED_TRACE(name);
    const VariableRecord& rec = r[i++];
    auto found = expected.texts.find(name);
    if (found == expected.texts.end()) {
      EXPECT_EQ(0, rec.handled);
      continue;
    }
    ASSERT_EQ(1, rec.handled);
    // BODY is exempt because it has a stream path for large values. Any other text over the limit
    // is still marked handled, but carries an error instead of a string.
    if (std::string(name) != "BODY" && found->second.bytes > kSingleFetchBytes) {
      // Too large to come with the message's properties: the store holds its error.
      EXPECT_EQ(VT_ERROR, rec.value.vt);
      continue;
    }
    ASSERT_EQ(VT_BSTR, rec.value.vt);
    if (found->second.exact) {
      EXPECT_EQ(Narrow(found->second.text), Narrow(FromBstr(rec.value.bstrVal)));
    }
  }
  for (const char* name : kTimeRows) {
    SCOPED_TRACE(name);
    const VariableRecord& rec = r[i++];
    auto found = expected.times.find(name);
    if (found == expected.times.end()) {
      EXPECT_EQ(0, rec.handled);
      continue;
    }
    ASSERT_EQ(1, rec.handled);
    ASSERT_EQ(VT_DATE, rec.value.vt);
    // Dates count in days, so 1e-7 is about 0.009 seconds: room for rounding in the decimal text,
    // but not for a wrong second.
    EXPECT_NEAR(found->second.date, rec.value.date, 1e-7);  // well under a second
  }
  // Expected for every sound message, whether or not it has attachments.
  EXPECT_EQ(1, r[i].handled);
  if (expected.attachmentsExact) {
    EXPECT_EQ(Narrow(expected.attachments), Narrow(r.Text(i)));
  }

  // The body again, through the stream path.
  auto body = expected.texts.find("BODY");
  if (body == expected.texts.end()) return;
  // Fails the single fetch for the body's tag only, so a body of any size has to come through the
  // stream.
  tv::seams::mapi().HrGetOneProp = [](ULONG tag) { return tag == PR_BODY_W ? MAPI_E_NOT_ENOUGH_MEMORY : S_OK; };
  Records b;
  b.Add("BODY");
  EXPECT_EQ(S_OK, nav->GetValues(0, 0, 0, b.count(), b.data()));
  // The hook is shared state and must be cleared before the next file is read, or that file's
  // first body read would be forced onto the stream too.
  tv::seams::mapi().HrGetOneProp = nullptr;
  // At least one, not exactly one: the counter is not reset here, and a large body or an earlier
  // file may already have raised it.
  EXPECT_GE(tv::seams::mapi().openPropertyCalls, 1);
  EXPECT_EQ(1, b[0].handled);
  if (body->second.exact) {
    EXPECT_EQ(Narrow(body->second.text), Narrow(b.Text(0)));
  }
}

TEST_F(Corpus, EveryMessageReadsWhatAnIndependentDecodeGives) {
  const auto decoded = Decode("values", m_copies);
  int compared = 0;
  for (std::size_t f = 0; f < m_files.size(); ++f) {
    SCOPED_TRACE(Rel(m_files[f]));
    // A copy missing from the decoder's answer is passed on as an empty list, which ParseValues
    // reports as an error.
    const Expected expected = ParseValues(decoded.count(m_copies[f]) ? decoded.at(m_copies[f]) : std::vector<std::string>{});
    const bool damaged = IsDamagedOnPurpose(m_files[f]);
    Navigator nav;
    if (!OpenOrFailClearly(nav, m_copies[f])) {
      EXPECT_TRUE(expected.error || damaged) << "only damaged files may fail to open";
      continue;
    }
    ExpectValues(nav.get(), expected, damaged);
    if (!damaged && !expected.error) ++compared;
  }
  // Keeps the test from passing on nothing: if most files failed to open or to decode, the loop
  // would skip them and the count would fall short.
  EXPECT_GT(compared, 90);
}

// Files whose texts are 8-bit in code pages 1251, 932 and 950, read where the process's ANSI code
// page is 1252: every text still reads as the independent decode gives it, and written back and
// saved, reads again the same.
// ---- the store's index against a walk of its entries ----------------------------------------------

// The first entry matching `tag`, found by walking the entries in order.
const Tag* WalkFind(const TagFinder& store, ULONG tag) {
  // Answers the address of an entry inside the store, so the result is good only while that store
  // and its entries live. The first match wins, which is the rule the indexed look-up is held to.
  for (const Tag& entry : store)
    if (TagsMatch(entry.m_value.ulPropTag, tag)) return &entry;
  return nullptr;
}

// Compares the member that vt selects. Texts are compared by content, since two equal strings have
// different pointers. Types without a case of their own count as equal once vt agrees.
bool SameVariant(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_BSTR: return FromBstr(a.bstrVal) == FromBstr(b.bstrVal);
    case VT_DATE: return a.date == b.date;
    case VT_R8: return a.dblVal == b.dblVal;
    case VT_I4: return a.lVal == b.lVal;
    case VT_ERROR: return a.scode == b.scode;
    case VT_BOOL: return a.boolVal == b.boolVal;
    default: return true;
  }
}

// Every look-up of the store finds the entry a walk of the entries finds, and GetValues by
// decimal tag delivers what that entry converts to; again after a value was written. The walk
// is made over a copy of the store, since walking a store makes its entries: the navigator's own
// store answers the reads as the open left it (from the fetched values before the first write).
void ExpectLookUpsAgree(CMsgFile* nav) {
  const TagFinder& store = nav->Store();
  const TagFinder copy(store);
  // Starts with tags that need not be among the message's own entries, so that look-ups finding
  // nothing can be tried as well.
  std::vector<ULONG> wanted = {TAG_ATTACHMENTS, 0xFFFF001F, 0x00010003};
  for (const Tag& entry : copy) {
    const ULONG tag = entry.m_value.ulPropTag;
    wanted.push_back(tag);
    // Asks for every id under five types besides its own. An entry 0x0037001F also adds
    // 0x0037001E, 0x00370003, 0x00370040 and 0x00370102, which tries how tags of one id but
    // another type are matched.
    for (ULONG type : {PT_UNICODE, PT_STRING8, PT_LONG, PT_SYSTIME, PT_BINARY})
      wanted.push_back(PROP_TAG(type, PROP_ID(tag)));
  }
  for (ULONG tag : wanted) {
    const Tag* walked = WalkFind(copy, tag);
    const SPropValue* found = store.FindValue(tag);
    ASSERT_EQ(walked != nullptr, found != nullptr) << std::hex << tag;
    if (walked) {
      EXPECT_EQ(walked->m_value.ulPropTag, found->ulPropTag) << std::hex << tag;
      // Text is left out here because its content is compared further down, through GetValues. For
      // the rest, li.QuadPart covers eight bytes of the union and so compares the common numeric
      // types in one go.
      if (!walked->m_value.OwnsText()) {
        EXPECT_EQ(walked->m_value.Value.li.QuadPart, found->Value.li.QuadPart) << std::hex << tag;
      }
    }
    if (tag == PR_BODY_W || tag == TAG_ATTACHMENTS || tag == 0xFFFFFFFF) continue;  // read on paths of their own
    Records r;
    // The tag as a signed decimal number: one above 0x7FFFFFFF written unsigned would saturate.
    r.Add(std::to_string(static_cast<LONG>(tag)).c_str());
    const HRESULT hr = nav->GetValues(0, 0, 0, r.count(), r.data());
    if (!walked) {
      EXPECT_EQ(S_OK, hr);
      EXPECT_EQ(0, r[0].handled) << std::hex << tag;
      EXPECT_EQ(VT_I4, r[0].value.vt) << std::hex << tag;  // the host's value stays
      continue;
    }
    EXPECT_EQ(1, r[0].handled) << std::hex << tag;
    tv::UniqueVariant expected;
    // The expected value comes from the plug-in's own conversion, so this checks that the right
    // entry was found, not that the conversion is right.
    const bool converts = PropToVariant(walked->m_value, expected.get());
    // When a value does not convert, the call reports E_OUTOFMEMORY although the record is already
    // marked handled, hence the flag check before this one.
    EXPECT_EQ(converts ? S_OK : E_OUTOFMEMORY, hr) << std::hex << tag;
    if (converts) {
      EXPECT_TRUE(SameVariant(*expected.get(), r[0].value)) << std::hex << tag;
    }
  }
  // The entries the store makes for a search are those of the walk.
  for (ULONG tag : wanted) ASSERT_EQ(WalkFind(store, tag), store.Find(tag)) << std::hex << tag;
}

TEST_F(Corpus, TheStoreFindsWhatAWalkOfItsEntriesFindsBeforeAndAfterAWrite) {
  int opened = 0;
  for (std::size_t f = 0; f < m_files.size(); ++f) {
    SCOPED_TRACE(Rel(m_files[f]));
    Navigator nav;
    // How a file fails to open is not judged here; such files are left out and the count at the
    // end limits how many may be.
    if (nav.Open(m_copies[f]) != S_OK) continue;
    ++opened;
    ExpectLookUpsAgree(nav.get());
    // A written subject is read back, and every other value as before.
    Records w;
    w.AddText("SUBJECT", u"written subject");
    ASSERT_EQ(S_OK, nav->SetValues(0, 0, 0, w.count(), w.data(), 0));
    // A message may refuse the subject, so it is read back only when the write was accepted. The
    // look-ups are compared again in either case.
    if (w[0].handled == 1) {
      Records r;
      r.Add("SUBJECT");
      ASSERT_EQ(S_OK, nav->GetValues(0, 0, 0, r.count(), r.data()));
      EXPECT_EQ(u"written subject", r.Text(0));
    }
    ExpectLookUpsAgree(nav.get());
  }
  EXPECT_GT(opened, 90);
}

TEST_F(Corpus, EightBitTextsOfOtherCodePagesSurviveAWesternAnsiCodePage) {
  // In force until the test returns, so it covers the first reading, the write and the reading
  // after reopening.
  ScopedAnsiCodePage acp("1252");
  const char* const wanted[] = {"poi-hsmf/cyrillic_message.msg", "poi-hsmf/ASCII_CP1251_LCID1049.msg",
                                "poi-hsmf/HTMLBodyBinary_CP1251.msg", "msgreader-js/nonUnicodeCP932.msg",
                                "poi-hsmf/chinese-traditional.msg"};
  std::vector<std::size_t> picked;
  // Files are picked by their path within the corpus, and names that are absent are passed over,
  // so a partial corpus still tests what it has.
  for (const char* name : wanted)
    for (std::size_t f = 0; f < m_files.size(); ++f)
      if (Rel(m_files[f]) == name) picked.push_back(f);
  if (picked.empty()) GTEST_SKIP() << "none of the code-page files is in the corpus";
  std::vector<std::string> paths;
  for (std::size_t f : picked) paths.push_back(m_copies[f]);
  const auto decoded = Decode("values", paths);
  int nonAscii = 0;
  for (std::size_t f : picked) {
    SCOPED_TRACE(Rel(m_files[f]));
    const Expected expected = ParseValues(decoded.count(m_copies[f]) ? decoded.at(m_copies[f]) : std::vector<std::string>{});
    ASSERT_FALSE(expected.error) << expected.errorText;
    // Counts characters above 0x7F in exactly decoded texts. The check at the end needs more than
    // 100 of them, as plain ASCII would read the same under any code page.
    for (const auto& [name, text] : expected.texts)
      for (char16_t c : text.text) nonAscii += c > 0x7F && text.exact ? 1 : 0;
    std::vector<std::u16string> first;
    {
      // Its own block, so this navigator is gone before the same file is opened again. The second
      // reading then comes from what was saved, not from memory.
      Navigator nav;
      ASSERT_EQ(S_OK, nav.Open(m_copies[f]));
      ExpectValues(nav.get(), expected, false);
      Records r;
      for (const char* name : kTextRows) r.Add(name);
      ASSERT_EQ(S_OK, nav->GetValues(0, 0, 0, r.count(), r.data()));
      Records back;
      for (std::size_t i = 0; i < std::size(kTextRows); ++i) {
        first.push_back(r[i].handled == 1 ? r.Text(i) : u"<not found>");
        // Only real strings are written back. A handled row may hold an error when its text was
        // too large, and that must not be stored as a text.
        if (r[i].handled == 1 && r[i].value.vt == VT_BSTR) back.AddText(kTextRows[i], r.Text(i));
      }
      ASSERT_EQ(S_OK, nav->SetValues(0, 0, 0, back.count(), back.data(), 0));
      for (LONG i = 0; i < back.count(); ++i) EXPECT_EQ(1, back[i].handled);
      ASSERT_EQ(S_OK, nav->Save());
    }
    Navigator again;
    ASSERT_EQ(S_OK, again.Open(m_copies[f]));
    Records r;
    for (const char* name : kTextRows) r.Add(name);
    ASSERT_EQ(S_OK, again->GetValues(0, 0, 0, r.count(), r.data()));
    for (std::size_t i = 0; i < std::size(kTextRows); ++i) {
      EXPECT_EQ(Narrow(first[i]), Narrow(r[i].handled == 1 ? r.Text(i) : u"<not found>")) << kTextRows[i];
    }
  }
  EXPECT_GT(nonAscii, 100) << "the files hold texts beyond ASCII";
}

// ---- writing ---------------------------------------------------------------------------------------

// The new values written into a copy: a text for every text row and a time for every time row
// that the message has.
struct Written {
  // Stays false when the values could not be read, when there was nothing to write or when the
  // save failed; the later checks then skip the file.
  bool saved = false;
  std::map<std::string, std::u16string> texts;
  std::map<std::string, DATE> times;
  std::vector<ULONG> ids;  // property ids written
};

// Gives the upper half of the name's tag: 0x0037001F becomes 0x0037. Written properties are
// tracked by id because the message may store the same property under another type.
ULONG IdOf(const char* name) { return PROP_ID(TagFinder::LookupName(U(name).c_str(), nullptr)); }

// Writes new values for every text and time row the message has and saves.
Written WriteAll(CMsgFile* nav, bool damaged) {
  // Reads first to learn which rows exist, then writes only those, so no property is added that
  // the message did not have.
  Written w;
  Records present;
  for (const char* name : kTextRows) present.Add(name);
  for (const char* name : kTimeRows) present.Add(name);
  if (nav->GetValues(0, 0, 0, present.count(), present.data()) != S_OK) return w;
  Records set;
  std::size_t i = 0;
  int n = 0;
  for (const char* name : kTextRows) {
    // The index advances in the condition itself, so a row that is skipped still uses up its
    // record.
    if (present[i++].handled != 1) continue;
    // Name and running number make each text unique, so two rows that changed places would be
    // noticed. The three characters beyond ASCII show a loss in an 8-bit conversion; the last of
    // them does not exist in code page 1252.
    w.texts[name] = u"Trelvane " + U(name) + u" \u00e9\u20ac\u4e2d #" + U(std::to_string(++n));
    set.AddText(name, w.texts[name]);
    w.ids.push_back(IdOf(name));
  }
  for (const char* name : kTimeRows) {
    if (present[i++].handled != 1) continue;
    // The counter goes on from the texts, so each time gets a second of its own. After six texts,
    // four times get seconds 13 to 16.
    w.times[name] = LocalDate(2023, 3, 4, 5, 6, 7 + n++);
    set.AddDate(name, w.times[name]);
    w.ids.push_back(IdOf(name));
  }
  if (set.count() == 0) return w;
  EXPECT_EQ(S_OK, nav->SetValues(0, 0, 0, set.count(), set.data(), 0));
  for (LONG k = 0; k < set.count(); ++k) EXPECT_EQ(1, set[k].handled) << k;
  const HRESULT hr = nav->Save();
  if (damaged) {
    EXPECT_TRUE(hr == S_OK || FAILED(hr));  // a damaged file may refuse the save, clearly
  } else {
    EXPECT_EQ(S_OK, hr);
  }
  w.saved = hr == S_OK;
  return w;
}

bool IsWrittenStream(const std::string& stream, const Written& w) {
  // A value stream's name: the prefix, then the tag's eight digits (the id in the first four).
  const std::string prefix = tv::msg::format::kValueStreamPrefix;
  // Streams inside a storage have a slash in their path and are never counted as written, even
  // when their last part carries the same id. The length test guards the substr and stoul below,
  // which need four digits to read.
  if (stream.find('/') != std::string::npos || stream.rfind(prefix, 0) != 0 || stream.size() < prefix.size() + 4) return false;
  const ULONG id = static_cast<ULONG>(std::stoul(stream.substr(prefix.size(), 4), nullptr, 16));
  return std::find(w.ids.begin(), w.ids.end(), id) != w.ids.end();
}

void ExpectOnlyWrittenChanged(const Streams& before, const Streams& after, const Written& w) {
  ASSERT_FALSE(after.error) << "the saved file no longer reads";
  // The two loops look both ways: this one finds streams that were lost or altered, the next one
  // finds streams that were added.
  for (const auto& [name, digest] : before.streams) {
    // The property stream is bound to differ, as it holds the entries of the written values. Its
    // parts are checked one by one instead, through the header and the entries below.
    if (name == tv::msg::format::kPropertyStream || IsWrittenStream(name, w)) continue;
    auto found = after.streams.find(name);
    ASSERT_NE(after.streams.end(), found) << "stream gone: " << name;
    EXPECT_EQ(digest, found->second) << "stream changed: " << name;
  }
  for (const auto& [name, digest] : after.streams) {
    if (name == tv::msg::format::kPropertyStream || IsWrittenStream(name, w)) continue;
    EXPECT_TRUE(before.streams.count(name)) << "stream added: " << name;
  }
  EXPECT_EQ(before.header, after.header);
  for (const auto& [tag, entry] : before.props) {
    // Skips by id, so an entry whose type changed with the write is excused too, while every other
    // entry must keep both flags and value.
    if (std::find(w.ids.begin(), w.ids.end(), PROP_ID(tag)) != w.ids.end()) continue;
    auto found = after.props.find(tag);
    ASSERT_NE(after.props.end(), found) << std::hex << "entry gone: " << tag;
    EXPECT_EQ(entry, found->second) << std::hex << "entry changed: " << tag;
  }
}

// Adds the records and reads them back by walking the same two maps. They iterate in key order
// each time, so the index fits although the order is not that of the row lists.
void ExpectReadBack(CMsgFile* nav, const Written& w) {
  Records r;
  for (const auto& [name, text] : w.texts) r.Add(name.c_str());
  for (const auto& [name, date] : w.times) r.Add(name.c_str());
  ASSERT_EQ(S_OK, nav->GetValues(0, 0, 0, r.count(), r.data()));
  std::size_t i = 0;
  for (const auto& [name, text] : w.texts) {
    EXPECT_EQ(1, r[i].handled) << name;
    EXPECT_EQ(Narrow(text), Narrow(r.Text(i))) << name;
    ++i;
  }
  for (const auto& [name, date] : w.times) {
    EXPECT_EQ(1, r[i].handled) << name;
    EXPECT_EQ(VT_DATE, r[i].value.vt) << name;
    EXPECT_NEAR(date, r[i].value.date, 1e-7) << name;
    ++i;
  }
}

TEST_F(Corpus, WrittenValuesComeBackAndEverythingElseStaysByteForByte) {
  const auto beforeAll = Decode("streams", m_copies);
  std::vector<Written> written(m_files.size());
  for (std::size_t f = 0; f < m_files.size(); ++f) {
    SCOPED_TRACE(Rel(m_files[f]));
    // Lives for one pass only, so each copy has been let go before the decoder reads all of them
    // again after the loop.
    Navigator nav;
    if (!OpenOrFailClearly(nav, m_copies[f])) continue;
    written[f] = WriteAll(nav.get(), IsDamagedOnPurpose(m_files[f]));
  }
  const auto afterAll = Decode("streams", m_copies);
  const bool haveGsf = std::string(TV_NAV_GSF).size() > 0;
  int checked = 0;
  for (std::size_t f = 0; f < m_files.size(); ++f) {
    if (!written[f].saved) continue;
    SCOPED_TRACE(Rel(m_files[f]));
    const Streams before = ParseStreams(beforeAll.count(m_copies[f]) ? beforeAll.at(m_copies[f]) : std::vector<std::string>{});
    const Streams after = ParseStreams(afterAll.count(m_copies[f]) ? afterAll.at(m_copies[f]) : std::vector<std::string>{});
    if (!before.error && !IsDamagedOnPurpose(m_files[f])) {
      ExpectOnlyWrittenChanged(before, after, written[f]);
      ++checked;
    }
    if (haveGsf) {
      int status = -1;
      RunLines(std::string(TV_NAV_GSF) + " list " + Quote(m_copies[f]) + " 2>&1", &status);
      EXPECT_EQ(0, status) << "gsf list failed";
    }
    // A fresh navigator on the saved file, so the values have to come from disk and not from the
    // store that took the write.
    Navigator again;
    ASSERT_EQ(S_OK, again.Open(m_copies[f]));
    ExpectReadBack(again.get(), written[f]);
  }
  EXPECT_GT(checked, 90);
}

TEST_F(Corpus, TimesReadAndWrittenBackUnchangedAreStoredUnchanged) {
  const auto beforeAll = Decode("streams", m_copies);
  std::vector<std::vector<ULONG>> ids(m_files.size());
  for (std::size_t f = 0; f < m_files.size(); ++f) {
    SCOPED_TRACE(Rel(m_files[f]));
    Navigator nav;
    if (!OpenOrFailClearly(nav, m_copies[f])) continue;
    Records r;
    for (const char* name : kTimeRows) r.Add(name);
    if (nav->GetValues(0, 0, 0, r.count(), r.data()) != S_OK) continue;
    Records w;
    for (std::size_t i = 0; i < std::size(kTimeRows); ++i) {
      // Only rows that gave a date are written back; ids keeps the same selection for the
      // comparison after the save.
      if (r[i].handled != 1 || r[i].value.vt != VT_DATE) continue;
      w.AddDate(kTimeRows[i], r[i].value.date);
      ids[f].push_back(IdOf(kTimeRows[i]));
    }
    if (w.count() == 0) continue;
    EXPECT_EQ(S_OK, nav->SetValues(0, 0, 0, w.count(), w.data(), 0));
    if (nav->Save() != S_OK) {
      EXPECT_TRUE(IsDamagedOnPurpose(m_files[f]));
      // Without a save there is nothing to compare, and an empty list makes the second loop pass
      // the file over.
      ids[f].clear();
    }
  }
  const auto afterAll = Decode("streams", m_copies);
  int checked = 0;
  for (std::size_t f = 0; f < m_files.size(); ++f) {
    if (ids[f].empty()) continue;
    SCOPED_TRACE(Rel(m_files[f]));
    const Streams before = ParseStreams(beforeAll.count(m_copies[f]) ? beforeAll.at(m_copies[f]) : std::vector<std::string>{});
    const Streams after = ParseStreams(afterAll.count(m_copies[f]) ? afterAll.at(m_copies[f]) : std::vector<std::string>{});
    if (before.error) continue;
    for (const auto& [tag, entry] : before.props) {
      if (std::find(ids[f].begin(), ids[f].end(), PROP_ID(tag)) == ids[f].end()) continue;
      auto found = after.props.find(tag);
      ASSERT_NE(after.props.end(), found);
      // Nine characters are cut off: eight of flags and the blank that ParseStreams puts after
      // them. The flags may change with a write, but the stored time must not, so going to a date
      // and back may not lose even the smallest step.
      EXPECT_EQ(entry.substr(9), found->second.substr(9)) << std::hex << tag;  // the value after the flags
      ++checked;
    }
  }
  // Counts properties, not files; one message can add several.
  EXPECT_GT(checked, 100);
}

TEST_F(Corpus, CompoundFilesThatAreNoMessagesFailClearlyOrOpen) {
  std::error_code ec;
  const std::string folder = std::string(TV_CORPUS_DIR) + "/cfb";
  if (!fs::is_directory(folder, ec)) GTEST_SKIP() << "no compound files in the corpus";
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    SCOPED_TRACE(entry.path().filename().string());
    // Numbering from 100000 keeps these copies clear of the corpus copies SetUp made in the same
    // folder, which are numbered from 0.
    const std::string path = Copy(entry.path().string(), 100000 + n++);
    Navigator nav;
    if (!OpenOrFailClearly(nav, path)) continue;
    Records r;
    for (const char* name : kTextRows) r.Add(name);
    r.Add("ATTACHMENTS");
    // A compound file may open although it is no message. Then the values do not matter, only that
    // the request ends with one of the two accepted results.
    const HRESULT hr = nav->GetValues(0, 0, 0, r.count(), r.data());
    EXPECT_TRUE(hr == S_OK || hr == E_OUTOFMEMORY);
  }
}

}  // namespace
}  // namespace navtest
