// The tool's smaller pieces: the JSON writer's layouts, safe names for saved attachments, the
// round trip of file names that are not UTF-8 through the platform's path conversion, and text
// made safe for a terminal.
#include <gtest/gtest.h>

#include <string>

#include "host/commands.h"
#include "host/json.h"
#include "host/text.h"
#include "tv/utf.h"

namespace {

TEST(HostJson, LayoutsAndQuoting) {
  host::JsonWriter pretty;
  pretty.BeginObject().Member("a", "x").Key("list").BeginArray();
  pretty.BeginObject(true).MemberInt("n", 1).MemberBool("b", true).Key("z").Null().EndObject();
  pretty.BeginObject(true).EndObject();
  pretty.EndArray().Key("empty").BeginArray().EndArray().EndObject();
  EXPECT_EQ(pretty.Text(),
            "{\n  \"a\": \"x\",\n  \"list\": [\n    {\"n\": 1, \"b\": true, \"z\": null},\n    {}\n  ],\n"
            "  \"empty\": []\n}");
  host::JsonWriter compact(true);
  compact.BeginObject().Member("a", "x").Key("list").BeginArray().Int(1).Int(2).EndArray().EndObject();
  EXPECT_EQ(compact.Text(), "{\"a\": \"x\", \"list\": [1, 2]}");
  // Lone surrogates keep their code units; controls are escaped; file names keep their bytes.
  const WCHAR lone[] = {u'a', 0xD800, u'b', 0x0007};
  host::JsonWriter q(true);
  q.BeginArray().String(lone, 4).Path("caf\xE9").String("\"\\").EndArray();
  EXPECT_EQ(q.Text(), "[\"a\\ud800b\\u0007\", \"caf\\udce9\", \"\\\"\\\\\"]");
}

TEST(HostNames, AttachmentNamesAreSafeAndNeverEmpty) {
  struct Case {
    const char* stored;
    bool embedded;
    const char* safe;
  } cases[] = {
      {"report.pdf", false, "report.pdf"},
      {"../../etc/passwd", false, "passwd"},
      {"C:\\Windows\\system32\\evil.dll", false, "evil.dll"},
      {"..", false, "attachment-7"},
      {"", false, "attachment-7"},
      {"...hidden", false, "hidden"},
      {"name. . ", false, "name"},
      {"CON", false, "_CON"},
      {"nul.txt", false, "_nul.txt"},
      {"com1.log", false, "_com1.log"},
      {"LPT9", false, "_LPT9"},
      {"console.txt", false, "console.txt"},
      {"a<b>c:d\"e|f?g*h.txt", false, "a_b_c_d_e_f_g_h.txt"},
      {"bell\x07" "esc\x1b.txt", false, "bell_esc_.txt"},
      {"c1\xC2\x9B" "x.txt", false, "c1_x.txt"},
      {"rtl\xE2\x80\xAE" "txt.exe", false, "rtl_txt.exe"},
      {"Re: hello", true, "Re_ hello.msg"},
      {"forward.MSG", true, "forward.MSG"},
      {"", true, "attachment-7.msg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(host::SafeAttachmentName(c.stored, 7, c.embedded), c.safe);
  }
  // Long names are cut at a character and keep their extension.
  std::string longName;
  for (int i = 0; i < 150; ++i) longName += "\xC3\xA9";  // 300 bytes
  std::string safe = host::SafeAttachmentName(longName + ".txt", 0, false);
  EXPECT_LE(safe.size(), 200u);
  EXPECT_EQ(safe.substr(safe.size() - 4), ".txt");
  EXPECT_TRUE(host::IsUtf8(safe));
}

TEST(HostPaths, NamesThatAreNotUtf8RoundTripThroughThePlatform) {
  const std::string names[] = {"caf\xE9.msg", "\xFF\xFE", "a\xC3(b", "\xED\xA0\x80.msg", "ok \xE2\x9C\x93", "\xF0\x9F\x98"};
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    WString w = host::WidenPath(n);
    EXPECT_EQ(host::NarrowPath(w), n);
    // The platform converts the same way in both directions.
    EXPECT_EQ(std::u16string(w.begin(), w.end()), tv::FromUtf8(n));
    EXPECT_EQ(tv::ToUtf8(reinterpret_cast<const WCHAR*>(w.data()), w.size()), n);
  }
}

TEST(HostText, TerminalTextEscapesControlsAndKeepsTheRest) {
  EXPECT_EQ(host::TerminalText("a\x1b[31mb\x07", false), "a\\x1b[31mb\\x07");
  EXPECT_EQ(host::TerminalText("one\r\ntwo\tx", true), "one\r\ntwo\tx");
  EXPECT_EQ(host::TerminalText("one\r\ntwo\tx", false), "one\\r\\ntwo\\tx");
  EXPECT_EQ(host::TerminalText("\xC2\x85\xE2\x81\xA6\x7F", false), "\\u0085\\u2066\\x7f");
  EXPECT_EQ(host::TerminalText("caf\xE9 \xE2\x9C\x93", false), "caf\\xe9 \xE2\x9C\x93");
}

// The one-pass form for UTF-16 values gives what the UTF-8 form gives for the same text, over
// texts made of every kind of unit the escapes tell apart, at every length around the vector
// loop's eight units and the output block's size.
TEST(HostText, TerminalTextOfUtf16IsTheUtf8FormInOnePass) {
  const std::u16string pieces[] = {u"a",     u"Zz~ ",  u"\"\\",   u"\x1b",  u"\x7f", u"\t",   u"\r",
                                   u"\n",    u"\r\n",  u"\x85",   u"\x9f",  u"\xa0", u"\xe9", u"\x202e",
                                   u"\x2069", u"\x2070", u"\x2713", u"\xd83d\xde00", std::u16string(1, u'\xd800'),
                                   std::u16string(1, u'\xdc00'), std::u16string(1, u'\0')};
  const std::size_t kinds = sizeof pieces / sizeof pieces[0];
  unsigned seed = 12345;
  for (int round = 0; round < 3000; ++round) {
    std::u16string w;
    const std::size_t parts = round % 300;
    for (std::size_t i = 0; i < parts; ++i) {
      seed = seed * 1103515245u + 12345u;
      // Mostly plain runs, so that the vector loop meets every kind of unit at every position.
      w += (seed >> 28) % 3 ? std::u16string(1 + (seed >> 8) % 11, u'p') : pieces[(seed >> 12) % kinds];
    }
    const WCHAR* units = reinterpret_cast<const WCHAR*>(w.data());
    for (bool keepLines : {false, true}) {
      std::string got = "x";
      host::AppendTerminalText(got, units, w.size(), keepLines, false);
      ASSERT_EQ(got, "x" + host::TerminalText(tv::ToUtf8(w, tv::UtfPolicy::kReplace), keepLines)) << round;
    }
  }
}

// With indentation, line breaks of every kind end lines; empty lines stay empty, and a final
// break adds no empty line.
TEST(HostText, IndentedTerminalTextOfUtf16) {
  struct Case {
    std::u16string text;
    const char* shown;
  } cases[] = {
      {u"one\ntwo", "  one\n  two\n"},
      {u"one\r\ntwo\r\n", "  one\n  two\n"},
      {u"one\rtwo\n\n", "  one\n  two\n\n"},
      {u"\nafter", "\n  after\n"},
      {u"\n", "\n"},
      {u"a\r\n\r\nb", "  a\n\n  b\n"},
      {u"\r\r\n", "\n\n"},
      {u"\ttab\n\x1b[0m", "  \ttab\n  \\x1b[0m\n"},
      {u"long line that is longer than eight\nx", "  long line that is longer than eight\n  x\n"},
  };
  for (const Case& c : cases) {
    std::string got;
    host::AppendTerminalText(got, reinterpret_cast<const WCHAR*>(c.text.data()), c.text.size(), true, true);
    EXPECT_EQ(got, c.shown) << tv::ToUtf8(c.text);
  }
}

// A drain takes the text in pieces as it is made; together they are the text made without one.
TEST(HostText, LongValuesGoOutThroughADrainInPieces) {
  struct Collect : host::Drain {
    std::string all;
    int pieces = 0;
    void Offer(std::string& text) override {
      if (text.size() < 1000) return;
      all += text;
      text.clear();
      ++pieces;
    }
  };
  std::u16string w;
  for (int i = 0; i < 20000; ++i) w += i % 50 == 49 ? u"\r\n" : i % 7 ? u"ab" : u"\"\xe9\x1b";
  const WCHAR* units = reinterpret_cast<const WCHAR*>(w.data());
  for (int form = 0; form < 2; ++form) {
    std::string whole, part;
    Collect drain;
    if (form == 0) {
      host::AppendJsonQuote(whole, units, w.size());
      host::AppendJsonQuote(part, units, w.size(), &drain);
    } else {
      host::AppendTerminalText(whole, units, w.size(), true, true);
      host::AppendTerminalText(part, units, w.size(), true, true, &drain);
    }
    EXPECT_GT(drain.pieces, 10) << form;
    EXPECT_EQ(drain.all + part, whole) << form;
  }
}

}  // namespace
