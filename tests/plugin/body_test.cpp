// The body read: a single fetch, the stream path for a body too large for it, and the failures
// of the stream path with their log entries.
#include "fixture.h"

namespace navtest {
namespace {

using tv::test::MessageSpec;

// The log checks below compare this name exactly, so it has to change together with the name the
// body read logs.
const char16_t kFunction[] = u"CMsgFile::mbGetBodyProperty";

// Each test stores a message file, opens it through m_nav, sets the seams that shape the MAPI
// calls, and reads BODY. The seams' call counters then tell which path the read took.
class Body : public NavigatorTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first and the navigator created after it; TearDown goes the other
    // way, so the navigator is gone before the base cleans up.
    NavigatorTest::SetUp();
    m_nav.Create();
  }
  void TearDown() override {
    m_nav.Release();
    NavigatorTest::TearDown();
  }
  // Opens a message whose body is `body` (none when null) and a subject.
  void OpenWithBody(const std::u16string* body) {
    MessageSpec m;
    m.props.Unicode(PR_SUBJECT_W, u"subject");
    // A null pointer leaves the property out, while an empty string stores a body with no text;
    // the two read differently.
    if (body) m.props.Unicode(PR_BODY_W, *body);
    OpenSpec(m);
  }
  void OpenSpec(const MessageSpec& m) {
    m_path = Write("m.msg", m);
    // A failing ASSERT here only leaves this helper: the test that called it goes on and will fail
    // again further down.
    ASSERT_EQ(S_OK, m_nav.Open(m_path));
  }
  // The single fetch reports every body as too large, so the stream path is taken.
  static void ForceStreamPath() {
    // The failure is given for the body's tag alone, so other properties are still read as usual.
    tv::seams::mapi().HrGetOneProp = [](ULONG tag) { return tag == PR_BODY_W ? MAPI_E_NOT_ENOUGH_MEMORY : S_OK; };
  }
  // Reads BODY through GetValues; answers the record's handled flag, with the text in `text`.
  LONG ReadBody(std::u16string* text = nullptr) {
    Records r;
    r.Add("BODY");
    // GetValues answers S_OK whether or not the body was found; only the record's handled flag
    // tells the two apart.
    EXPECT_EQ(S_OK, m_nav->GetValues(0, 0, 0, r.count(), r.data()));
    if (text) *text = r.Text(0);
    if (r[0].handled == 0) {
      EXPECT_TRUE(r[0].value.vt == VT_I4 && r[0].value.lVal == kUntouchedI4) << "a body not read leaves the host's value";
    }
    return r[0].handled;
  }

  // Members are built before SetUp runs, so Later puts off the creation until SetUp calls Create.
  Navigator m_nav{Navigator::Later{}};
  std::string m_path;
};

// Not found ends the read after the single fetch. Only a body reported as too large goes on to
// OpenProperty.
TEST_F(Body, MissingBodyIsNotFoundWithoutEntry) {
  OpenWithBody(nullptr);
  EXPECT_EQ(0, ReadBody());
  EXPECT_EQ(1, tv::seams::mapi().hrGetOnePropCalls);
  EXPECT_EQ(0, tv::seams::mapi().openPropertyCalls);
  EXPECT_TRUE(Log().empty());
}

TEST_F(Body, ShortBodyComesFromOneFetch) {
  const std::u16string body = u"Dear all,\r\nthe figures are in. \u00e9\u20ac\u4e2d";
  OpenWithBody(&body);
  std::u16string text;
  EXPECT_EQ(1, ReadBody(&text));
  EXPECT_EQ(Narrow(body), Narrow(text));
  EXPECT_EQ(1, tv::seams::mapi().hrGetOnePropCalls);
  EXPECT_EQ(0, tv::seams::mapi().openPropertyCalls);
}

// 268435487 is 0x1000001F, the tag of the Unicode body. The one counted fetch shows that the
// number takes the same path as the name.
TEST_F(Body, DecimalTagOfTheBodyTakesTheBodyPath) {
  const std::u16string body = u"by number";
  OpenWithBody(&body);
  Records r;
  r.Add("268435487");
  EXPECT_EQ(S_OK, m_nav->GetValues(0, 0, 0, r.count(), r.data()));
  EXPECT_EQ(1, r[0].handled);
  EXPECT_EQ(body, r.Text(0));
  EXPECT_EQ(1, tv::seams::mapi().hrGetOnePropCalls);
}

// Reads of at most 510 bytes need 157 calls for 80000 bytes, 156 full ones and one of 440. The end
// is known only from a read that gives 0 bytes, so 158 are expected.
TEST_F(Body, LargeBodyIsReadThroughTheStream) {
  const std::u16string body = tv::test::MakeText(40000);  // 80000 bytes: past the single fetch
  OpenWithBody(&body);
  std::u16string text;
  EXPECT_EQ(1, ReadBody(&text));
  EXPECT_EQ(body.size(), text.size());
  EXPECT_TRUE(body == text);
  EXPECT_EQ(1, tv::seams::mapi().openPropertyCalls);
  // 510 bytes per read and one more read that gives 0 bytes.
  EXPECT_EQ(static_cast<int>((80000 + 509) / 510) + 1, tv::seams::mapi().streamReads);
  EXPECT_TRUE(Log().empty());
}

TEST_F(Body, EveryStreamReadAsksForExactly510Bytes) {
  // 1,024 bytes: 510 + 510 + 4, then the read that gives 0 (reads of 512 would take three).
  const std::u16string body = tv::test::MakeText(512);
  OpenWithBody(&body);
  ForceStreamPath();
  static std::vector<ULONG> asked;
  asked.clear();
  tv::seams::mapi().StreamRead = [](ULONG cb) {
    asked.push_back(cb);
    return S_OK;
  };
  std::u16string text;
  EXPECT_EQ(1, ReadBody(&text));
  EXPECT_TRUE(body == text);
  EXPECT_EQ(4, tv::seams::mapi().streamReads);
  EXPECT_EQ(std::vector<ULONG>(4, 510), asked);
}

TEST_F(Body, LargeBodyIsReadIntoTheOneTextTheHostReceives) {
  // The stream tells its size: the text is read into one BSTR of that size and handed over as
  // it is, so no other block of the body's size is needed.
  const std::u16string body = tv::test::MakeText(40000);
  OpenWithBody(&body);
  tv::seams::com().allocationFailure.FailEvery();  // no growing buffer to be had
  std::u16string text;
  EXPECT_EQ(1, ReadBody(&text));
  tv::seams::com().allocationFailure.Disarm();
  EXPECT_TRUE(body == text);
  EXPECT_EQ(static_cast<int>((80000 + 509) / 510) + 1, tv::seams::mapi().streamReads);
  EXPECT_TRUE(Log().empty());
}

struct SizeCase {
  const char* name;
  std::size_t units;                                       // of the stored body
  std::function<HRESULT(STATSTG*)> stat;                   // what the stream's Stat tells
};

class StreamSize : public Body, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(StreamSize, TheBodyReadsWholeWhateverSizeTheStreamTells) {
  const std::u16string body = tv::test::MakeText(GetParam().units);
  OpenWithBody(&body);
  ForceStreamPath();
  tv::seams::mapi().StreamStat = GetParam().stat;
  std::u16string text;
  EXPECT_EQ(1, ReadBody(&text));
  EXPECT_EQ(body.size(), text.size());
  EXPECT_TRUE(body == text);
  // The same reads, whichever block they go into.
  EXPECT_EQ(static_cast<int>((body.size() * 2 + 509) / 510) + 1, tv::seams::mapi().streamReads);
  EXPECT_TRUE(Log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamSize,
    ::testing::Values(
        SizeCase{"TheTrueSize", 3000, nullptr},
        // Longer than it says: the reads past the size go on in the growing buffer.
        SizeCase{"ShorterThanTheStream", 3000, [](STATSTG* st) { st->cbSize.QuadPart = 1000; return S_OK; }},
        SizeCase{"ZeroForALongStream", 3000, [](STATSTG* st) { st->cbSize.QuadPart = 0; return S_OK; }},
        SizeCase{"OneByteShort", 3000, [](STATSTG* st) { st->cbSize.QuadPart -= 1; return S_OK; }},
        SizeCase{"OneUnitShort", 3000, [](STATSTG* st) { st->cbSize.QuadPart -= 2; return S_OK; }},
        // Shorter than it says: the text ends where the stream did.
        SizeCase{"LongerThanTheStream", 3000, [](STATSTG* st) { st->cbSize.QuadPart += 4096; return S_OK; }},
        SizeCase{"BeyondTwoGigabytes", 3000, [](STATSTG* st) { st->cbSize.QuadPart = 1ull << 40; return S_OK; }},
        SizeCase{"NotTold", 3000, [](STATSTG*) { return STG_E_ACCESSDENIED; }}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

struct StreamCase {
  const char* name;
  std::u16string stored;    // the body's stream content
  std::u16string expected;  // what the host receives
  // Includes the last read, which gives nothing: 256 units are 512 bytes, read as 510, 2 and 0, so
  // 3 reads, while an empty stream takes 1.
  int reads;                // stream reads made
};

class StreamPath : public Body, public ::testing::WithParamInterface<StreamCase> {};

// An empty stream still counts as a found body with handled 1. A zero inside cuts the text but
// doesn't stop the reading: the 24 bytes of ZeroInside come in one read and the second finds the
// end.
TEST_P(StreamPath, DeliversTheStreamUpToItsEndOrFirstZero) {
  OpenWithBody(&GetParam().stored);
  ForceStreamPath();
  std::u16string text;
  EXPECT_EQ(1, ReadBody(&text));
  EXPECT_EQ(Narrow(GetParam().expected), Narrow(text));
  EXPECT_EQ(GetParam().reads, tv::seams::mapi().streamReads);
  EXPECT_TRUE(Log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamPath,
    ::testing::Values(StreamCase{"Short", u"short body", u"short body", 2},
                      StreamCase{"Exactly510Bytes", tv::test::MakeText(255), tv::test::MakeText(255), 2},
                      StreamCase{"OneUnitMoreThanARead", tv::test::MakeText(256), tv::test::MakeText(256), 3},
                      StreamCase{"Empty", u"", u"", 1},
                      StreamCase{"ZeroInside", std::u16string(u"before\0after", 12), u"before", 2}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST_F(Body, OddByteAtTheEndOfTheStreamIsDropped) {
  MessageSpec m;
  tv::test::BuiltProp raw;
  raw.tag = PR_BODY_W;
  // Raw bytes are needed because text always has an even length. The fifth byte has no partner to
  // form a UTF-16 unit with.
  raw.bytes = {'a', 0, 'b', 0, 'c'};
  m.props.Add(raw);
  OpenSpec(m);
  ForceStreamPath();
  std::u16string text;
  EXPECT_EQ(1, ReadBody(&text));
  EXPECT_EQ(u"ab", text);
}

TEST_F(Body, SingleFetchFailingOtherwiseIsNotFoundWithoutStreamOrEntry) {
  const std::u16string body = u"present";
  OpenWithBody(&body);
  // This hook fails for every tag with a code other than "not enough memory", so the stream isn't
  // tried even though the body is there.
  tv::seams::mapi().HrGetOneProp = [](ULONG) { return MAPI_E_NOT_FOUND; };
  EXPECT_EQ(0, ReadBody());
  EXPECT_EQ(0, tv::seams::mapi().openPropertyCalls);
  EXPECT_TRUE(Log().empty());
}

TEST_F(Body, StreamThatCannotBeOpenedIsNotFoundWithoutEntry) {
  const std::u16string body = u"present";
  OpenWithBody(&body);
  ForceStreamPath();
  tv::seams::mapi().OpenProperty = [](ULONG, REFIID) { return MAPI_E_NO_ACCESS; };
  EXPECT_EQ(0, ReadBody());
  // The counter includes the refused call, which proves that the stream path was entered and gave
  // up silently.
  EXPECT_EQ(1, tv::seams::mapi().openPropertyCalls);
  EXPECT_TRUE(Log().empty());
}

TEST_F(Body, ReadFailingPastTheToldSizeIsLoggedWithTheReadsCode) {
  // The stream says 1,000 bytes and holds 6,000: the read that fails is one of the growing
  // buffer's, after the text read so far was moved there.
  const std::u16string body = tv::test::MakeText(3000);
  OpenWithBody(&body);
  ForceStreamPath();
  tv::seams::mapi().StreamStat = [](STATSTG* st) {
    st->cbSize.QuadPart = 1000;
    return S_OK;
  };
  tv::seams::mapi().streamReadFailAt = 5;
  tv::seams::mapi().streamReadFailCode = STG_E_READFAULT;
  EXPECT_EQ(0, ReadBody());
  EXPECT_EQ(5, tv::seams::mapi().streamReads);
  ExpectOneEntry(kFunction, u"Failed to read from stream when extracting Body from message.\n" + U(m_path),
                 STG_E_READFAULT, 4096);
}

// The 2000 bytes would take four reads with data. The failing second one is counted too, and the
// 510 bytes already read are not handed over as a partial body.
TEST_F(Body, SecondReadFailingIsLoggedWithTheReadsCode) {
  const std::u16string body = tv::test::MakeText(1000);
  OpenWithBody(&body);
  ForceStreamPath();
  tv::seams::mapi().streamReadFailAt = 2;
  tv::seams::mapi().streamReadFailCode = STG_E_READFAULT;
  EXPECT_EQ(0, ReadBody());
  EXPECT_EQ(2, tv::seams::mapi().streamReads);
  ExpectOneEntry(kFunction, u"Failed to read from stream when extracting Body from message.\n" + U(m_path),
                 STG_E_READFAULT, 4096);
}

TEST_F(Body, BufferThatCannotGrowIsLoggedWithTheLastStreamResult) {
  const std::u16string body = tv::test::MakeText(1000);
  OpenWithBody(&body);
  ForceStreamPath();
  // No text of the stream's size (the record's two texts are made, then no more), and no
  // growing buffer either.
  tv::seams::oleaut().allocationFailure.FailEvery(3);
  tv::seams::com().allocationFailure.FailEvery();
  EXPECT_EQ(0, ReadBody());
  tv::seams::com().allocationFailure.Disarm();
  tv::seams::oleaut().allocationFailure.Disarm();
  EXPECT_EQ(0, tv::seams::mapi().streamReads);
  // No read was made: the code is OpenProperty's result.
  ExpectOneEntry(kFunction, u"Could not allocate memory when extracting Body from message.\n" + U(m_path), S_OK,
                 4096);
}

TEST_F(Body, BufferThatStopsGrowingAfterSomeReadsIsReleasedAndLogged) {
  const std::u16string body = tv::test::MakeText(3000);
  OpenWithBody(&body);
  ForceStreamPath();
  tv::seams::oleaut().allocationFailure.FailEvery(3);  // the record's two texts, not the body's
  tv::seams::com().allocationFailure.FailEvery(4);    // three growths, three reads, then no memory
  EXPECT_EQ(0, ReadBody());
  tv::seams::com().allocationFailure.Disarm();
  tv::seams::oleaut().allocationFailure.Disarm();
  EXPECT_EQ(3, tv::seams::mapi().streamReads);
  // The code is the last successful read's result.
  ExpectOneEntry(kFunction, u"Could not allocate memory when extracting Body from message.\n" + U(m_path), S_OK,
                 4096);
}

TEST_F(Body, EachRequestReadsTheMessageAgain) {
  const std::u16string body = u"again";
  OpenWithBody(&body);
  EXPECT_EQ(1, ReadBody());
  EXPECT_EQ(1, ReadBody());
  EXPECT_EQ(2, tv::seams::mapi().hrGetOnePropCalls);
}

TEST_F(Body, FoundBodyDoesNotEndTheCallButTheNextFoundPropertyDoes) {
  const std::u16string body = u"the body";
  OpenWithBody(&body);
  Records r;
  r.Add("BODY");
  r.Add("SUBJECT");
  r.Add("ATTACHMENTS");
  // The second argument is 1 here and 0 in the other reads: the call then ends at the first found
  // property other than the body. The subject ends it, and ATTACHMENTS is not looked at.
  EXPECT_EQ(S_OK, m_nav->GetValues(0, 1, 0, r.count(), r.data()));
  EXPECT_EQ(1, r[0].handled);
  EXPECT_EQ(body, r.Text(0));
  EXPECT_EQ(1, r[1].handled);
  EXPECT_EQ(u"subject", r.Text(1));
  EXPECT_TRUE(r.Untouched(2));
}

TEST_F(Body, TextThatCannotBeHandedOverEndsTheRequestWithOutOfMemory) {
  const std::u16string body = u"the body";
  OpenWithBody(&body);
  Records r;
  r.Add("BODY");
  r.Add("SUBJECT");
  tv::seams::oleaut().allocationFailure.FailEvery();
  EXPECT_EQ(E_OUTOFMEMORY, m_nav->GetValues(0, 0, 0, r.count(), r.data()));
  tv::seams::oleaut().allocationFailure.Disarm();
  EXPECT_TRUE(r.Untouched(1));
}

}  // namespace
}  // namespace navtest
