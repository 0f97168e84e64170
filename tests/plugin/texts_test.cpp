// Texts reach the host unit for unit whatever the process's ANSI code page: Unicode texts as
// stored (lone surrogates included), 8-bit texts decoded with the message's own code page; read,
// written back and read again, they stay the same.
#include "fixture.h"

namespace navtest {
namespace {

using tv::test::MessageSpec;

struct TextCase {
  const char* name;
  const char* acp;  // TRELVANE_ACP; null: the default (UTF-8)
  std::function<void(MessageSpec&)> build;
  std::u16string subject, sender, to, attachments;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class Texts : public NavigatorTest, public ::testing::WithParamInterface<TextCase> {};

const char* const kRows[] = {"SUBJECT", "SENDER_NAME", "DISPLAY_TO", "ATTACHMENTS"};

std::vector<std::u16string> ReadRows(CMsgFile* nav) {
  Records r;
  for (const char* row : kRows) r.Add(row);
  EXPECT_EQ(S_OK, nav->GetValues(0, 0, 0, r.count(), r.data()));
  std::vector<std::u16string> out;
  for (std::size_t i = 0; i < std::size(kRows); ++i) out.push_back(r[i].handled == 1 ? r.Text(i) : u"<not found>");
  return out;
}

// Hex of the UTF-16 units, so that a lost or changed unit shows in the failure message.
std::string Units(const std::u16string& s) {
  std::string out;
  char buf[8];
  for (char16_t c : s) {
    std::snprintf(buf, sizeof buf, "%04X ", unsigned(c));
    out += buf;
  }
  return out;
}

TEST_P(Texts, ReadWrittenBackAndReadAgainUnchanged) {
  const TextCase& c = GetParam();
  ScopedAnsiCodePage acp(c.acp);
  MessageSpec m;
  c.build(m);
  const std::string path = Write("m.msg", m);
  const std::vector<std::u16string> expected = {c.subject, c.sender, c.to, c.attachments};
  {
    Navigator nav;
    ASSERT_EQ(S_OK, nav.Open(path));
    const std::vector<std::u16string> got = ReadRows(nav.get());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Units(expected[i]), Units(got[i])) << kRows[i];
    // Write back what was read (the attachment names are read-only) and save.
    Records back;
    for (std::size_t i = 0; i + 1 < std::size(kRows); ++i) back.AddText(kRows[i], got[i]);
    ASSERT_EQ(S_OK, nav->SetValues(0, 0, 0, back.count(), back.data(), 0));
    for (LONG i = 0; i < back.count(); ++i) EXPECT_EQ(1, back[i].handled) << kRows[i];
    ASSERT_EQ(S_OK, nav->Save());
  }
  Navigator again;
  ASSERT_EQ(S_OK, again.Open(path));
  const std::vector<std::u16string> got = ReadRows(again.get());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Units(expected[i]), Units(got[i])) << kRows[i];
}

const std::u16string kMixed = u"\u041f\u0440\u0438\u0432\u0435\u0442 \u4e2d\u6587 caf\u00e9";  // "Привет 中文 café"
const std::u16string kLoneHigh = u"a\xD800z";
const std::u16string kLoneLow = u"\xDC01 end";
const std::u16string kReversedPair = u"x\xDC00\xD800y";

void UnicodeMessage(MessageSpec& m) {
  m.props.Unicode(PR_SUBJECT_W, kMixed).Unicode(PR_SENDER_NAME_W, u"\U0001F600 smile").Unicode(PR_DISPLAY_TO_W, u"Zo\u00eb");
  m.AddAttachment(0).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"\u4e2d\u6587.txt");
  m.AddAttachment(1).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"\u041f.pdf");
}

void SurrogateMessage(MessageSpec& m) {
  m.props.Unicode(PR_SUBJECT_W, kLoneHigh).Unicode(PR_SENDER_NAME_W, kLoneLow).Unicode(PR_DISPLAY_TO_W, kReversedPair);
  m.AddAttachment(0).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"n\xD83D.txt");
}

// 8-bit texts stored in code page 1251 ("Привет", "Иван") and a name in 1251 as well.
void Cyrillic8BitMessage(MessageSpec& m) {
  m.props.Long(PR_MESSAGE_CODEPAGE, 1251)
      .String8(PR_SUBJECT_A, "\xCF\xF0\xE8\xE2\xE5\xF2")
      .String8(PROP_TAG(PT_STRING8, 0x0C1A), "\xC8\xE2\xE0\xED")
      .String8(PROP_TAG(PT_STRING8, 0x0E04), "abc");
  m.AddAttachment(0).props.String8(PROP_TAG(PT_STRING8, 0x3707), "\xF4\xE0\xE9\xEB.txt");
}

// The same 8-bit texts in a message that names no code page (nor a language), and a To line
// holding bytes that 1252 leaves undefined: they are read with the system's ANSI code page.
void Untagged8BitMessage(MessageSpec& m) {
  m.props.String8(PR_SUBJECT_A, "\xCF\xF0\xE8\xE2\xE5\xF2")
      .String8(PROP_TAG(PT_STRING8, 0x0C1A), "\xC8\xE2\xE0\xED")
      .String8(PROP_TAG(PT_STRING8, 0x0E04), "a\x81\x8D\x8F\x90\x9D");
  m.AddAttachment(0).props.String8(PROP_TAG(PT_STRING8, 0x3707), "\xF4\xE0\xE9\xEB.txt");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Texts,
    ::testing::Values(
        TextCase{"UnicodeUnderWestern", "1252", UnicodeMessage, kMixed, u"\U0001F600 smile", u"Zo\u00eb",
                 u"\u4e2d\u6587.txt\r\n\u041f.pdf"},
        TextCase{"UnicodeUnderJapanese", "932", UnicodeMessage, kMixed, u"\U0001F600 smile", u"Zo\u00eb",
                 u"\u4e2d\u6587.txt\r\n\u041f.pdf"},
        TextCase{"LoneSurrogatesUnderUtf8", nullptr, SurrogateMessage, kLoneHigh, kLoneLow, kReversedPair,
                 u"n\xD83D.txt"},
        TextCase{"LoneSurrogatesUnderWestern", "1252", SurrogateMessage, kLoneHigh, kLoneLow, kReversedPair,
                 u"n\xD83D.txt"},
        TextCase{"EightBitCyrillicUnderWestern", "1252", Cyrillic8BitMessage,
                 u"\u041f\u0440\u0438\u0432\u0435\u0442", u"\u0418\u0432\u0430\u043d", u"abc", u"\u0444\u0430\u0439\u043b.txt"},
        TextCase{"EightBitCyrillicUnderUtf8", nullptr, Cyrillic8BitMessage, u"\u041f\u0440\u0438\u0432\u0435\u0442",
                 u"\u0418\u0432\u0430\u043d", u"abc", u"\u0444\u0430\u0439\u043b.txt"},
        // Named as the system's ANSI code page, 1251 reads them; none named, 1252 does, its
        // undefined bytes as the controls of the same value (as Windows converts them).
        TextCase{"UntaggedEightBitUnderCyrillic", "1251", Untagged8BitMessage,
                 u"\u041f\u0440\u0438\u0432\u0435\u0442", u"\u0418\u0432\u0430\u043d",
                 u"a\u0403\u040C\u040F\u0452\u045C", u"\u0444\u0430\u0439\u043b.txt"},
        TextCase{"UntaggedEightBitUnderNoNamedCodePage", nullptr, Untagged8BitMessage,
                 u"\u00CF\u00F0\u00E8\u00E2\u00E5\u00F2", u"\u00C8\u00E2\u00E0\u00ED",
                 u"a\u0081\u008D\u008F\u0090\u009D", u"\u00F4\u00E0\u00E9\u00EB.txt"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace navtest
