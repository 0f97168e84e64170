// Compressed RTF and the HTML and text that RTF keeps, on hand-made values whose every byte the
// test knows, and on the corpus's real RTF bodies (tests/corpus reads those through the tool).
#include <gtest/gtest.h>

#include <string>

#include "rtf/compressed.h"
#include "rtf/encapsulated.h"

namespace {

std::string Bytes(std::initializer_list<unsigned> b) {
  std::string s;
  for (unsigned v : b) s.push_back(static_cast<char>(v));
  return s;
}

// The published example of the compressed form: a short RTF document, its CRC and its end marker.
const std::string kExample =
    Bytes({0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1, 0xc5, 0xc7, 0xa7,
           0x03, 0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32, 0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20,
           0x68, 0x65, 0x6c, 0x09, 0x00, 0x20, 0x62, 0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f,
           0xa0});

TEST(CompressedRtf, DecodesThePublishedExample) {
  rtf::Decompressed d = rtf::Decompress(kExample);
  EXPECT_TRUE(d.ok()) << d.error << " at " << d.offset;
  EXPECT_EQ(d.form, rtf::Form::kCompressed);
  EXPECT_EQ(d.rtf, "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n");
}

TEST(CompressedRtf, RoundTripsBothForms) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string longText;  // longer than the dictionary, so that writing wraps around it
  for (int i = 0; i < 700; ++i) longText += "{\\par line " + std::to_string(i % 37) + "}";
  const std::string cases[] = {"", "x", "{\\rtf1\\ansi\\mac\\deff0", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", all,
                               longText};
  for (const std::string& rtf : cases) {
    for (bool compress : {true, false}) {
      std::string value = rtf::Compress(rtf, compress);
      rtf::Decompressed d = rtf::Decompress(value);
      EXPECT_TRUE(d.ok()) << d.error << " (size " << rtf.size() << ", compressed " << compress << ")";
      EXPECT_EQ(d.form, compress ? rtf::Form::kCompressed : rtf::Form::kUncompressed);
      EXPECT_EQ(d.rtf, rtf);
    }
  }
  // The dictionary's prefix makes the RTF header cheap: a reference covers most of it.
  EXPECT_LT(rtf::Compress("{\\rtf1\\ansi\\mac\\deff0\\deftab720").size(), 16u + 10u);
}

TEST(CompressedRtf, ReportsDamageWithItsOffset) {
  std::string badCrc = kExample;
  badCrc[20] ^= 0x01;
  std::string cut = kExample.substr(0, 30);
  // Eight literals after their control byte, then nothing: no end marker.
  std::string noEnd = Bytes({21, 0, 0, 0, 8, 0, 0, 0, 0x4c, 0x5a, 0x46, 0x75, 0, 0, 0, 0}) + std::string(1, '\0') + "abcdefgh";
  {
    std::uint32_t crc = rtf::Crc(noEnd.substr(16));
    for (int i = 0; i < 4; ++i) noEnd[12 + i] = static_cast<char>(crc >> (8 * i));
  }
  std::string melaCrc = rtf::Compress("{\\rtf1 x}", false);
  melaCrc[12] = 1;
  std::string melaShort = rtf::Compress("{\\rtf1 x}", false);
  melaShort[4] = 100;  // claims more RTF than follows
  std::string unknown = kExample;
  unknown[8] = 'X';
  std::string rawSize = kExample;
  rawSize[4] = 0x20;
  std::string tinySize = kExample;
  tinySize[0] = 4;
  tinySize[1] = tinySize[2] = tinySize[3] = 0;
  struct Case {
    const char* name;
    std::string value;
    std::size_t offset;
    const char* says;
  } cases[] = {
      {"shorter than the header", kExample.substr(0, 10), 10, "16-byte header"},
      {"size field below 12", tinySize, 0, "less than the 12"},
      {"cut short", cut, 30, "cut short"},
      {"CRC", badCrc, 12, "CRC mismatch"},
      {"no end marker", noEnd, noEnd.size(), "end marker"},
      {"uncompressed with a CRC", melaCrc, 12, "CRC 0"},
      {"uncompressed cut short", melaShort, melaShort.size(), "cut short"},
      {"unknown form", unknown, 8, "unknown form"},
      {"raw size", rawSize, 4, "the data gives 43"},
  };
  for (const Case& c : cases) {
    rtf::Decompressed d = rtf::Decompress(c.value);
    EXPECT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.offset, c.offset) << c.name << ": " << d.error;
    EXPECT_NE(d.error.find(c.says), std::string::npos) << c.name << ": " << d.error;
  }
}

TEST(CompressedRtf, NeverReadsPastAReferenceCutInHalf) {
  // Every prefix of a compressed value decodes without reading past it (the sanitizer builds
  // see any stray read) and reports damage at or before its end.
  std::string value = rtf::Compress("{\\rtf1\\ansi hello hello hello hello world}");
  for (std::size_t n = 0; n < value.size(); ++n) {
    rtf::Decompressed d = rtf::Decompress(std::string_view(value.data(), n));
    EXPECT_FALSE(d.ok()) << n;
    EXPECT_LE(d.offset, n);
  }
}

TEST(EncapsulatedRtf, RecognizesTheSourceInTheHeaderOnly) {
  struct Case {
    const char* rtf;
    rtf::Source source;
  } cases[] = {
      {"{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl}}", rtf::Source::kHtml},
      {"{\\rtf1\\ansi\\fromtext \\deff0 text}", rtf::Source::kText},
      {"{\\rtf1\\ansi\\deff0 text}", rtf::Source::kRtf},
      {"{\\rtf1\\ansi\\fromhtml0 x}", rtf::Source::kRtf},
      {"{\\rtf1\\ansi{\\fonttbl}\\fromhtml1 x}", rtf::Source::kRtf},  // after the first group
      {"{\\rtf1\\ansi text \\fromhtml1}", rtf::Source::kRtf},         // after text
      {"{\\rtf1\\a\\b\\c\\d\\e\\f\\g\\h\\i\\j\\fromhtml1 x}", rtf::Source::kRtf},  // past ten words
      {"\\rtf1\\fromhtml1", rtf::Source::kRtf},
      {"", rtf::Source::kRtf},
  };
  for (const Case& c : cases) EXPECT_EQ(rtf::Recognize(c.rtf), c.source) << c.rtf;
}

TEST(EncapsulatedRtf, UnwrapsHtml) {
  const std::string doc =
      "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl\n"
      "{\\f0\\fswiss\\fcharset0 Arial;}{\\f1\\fmodern Courier New;}{\\f2\\fnil\\fcharset204 Arial Cyr;}}\n"
      "{\\colortbl\\red0\\green0\\blue0;}\n"
      "{\\*\\htmltag19 <html>}{\\*\\htmltag34 <head>}{\\*\\htmltag161 <title>}\\htmlrtf {\\htmlrtf0 Caf\\'e9\\htmlrtf }\\htmlrtf0 "
      "{\\*\\htmltag169 </title>}\n"
      "{\\*\\htmltag50 <body>}\\htmlrtf {\\f1 \\htmlrtf0 a\\{b\\}\\\\c\\tab d\\par\n"
      "{\\*\\htmltag84 &nbsp;}\\htmlrtf \\'a0\\htmlrtf0 {\\f2 \\'c0\\'c1}\\u8364?\\uc2\\u8212\\'3f\\'3fz\\htmlrtf }\\htmlrtf0 "
      "{\\*\\mhtmltag84 <img src=\"cid:1\">}{\\*\\htmltag84 <img src=\"cid:1\">}"
      "{\\*\\htmltag84 \\'e9\\u55357?\\u56832?}"
      "{\\*\\htmltag58 </body>}{\\*\\htmltag27 </html>}}";
  // Code page 1251 for the font of charset 204: its two letters here are U+0410 and U+0411.
  rtf::Decoder decode = [](unsigned cp, std::string_view b) {
    return cp == 1251 && b == "\xc0\xc1" ? std::string("\u0410\u0411") : rtf::DecodeLatin(cp, b);
  };
  rtf::Unwrapped u = rtf::Unwrap(doc, decode);
  ASSERT_EQ(u.source, rtf::Source::kHtml);
  EXPECT_EQ(u.codePage, 1252u);
  EXPECT_EQ(u.text,
            "<html><head><title>Caf\u00e9</title><body>a{b}\\c\td\r\n&nbsp;\u0410\u0411\u20ac\u2014z<img src=\"cid:1\">"
            "\u00e9\U0001F600</body></html>");
}

TEST(EncapsulatedRtf, UnwrapsTextWithItsFontsCodePages) {
  const std::string doc =
      "{\\rtf1\\ansi\\ansicpg1251\\fromtext \\deff0{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\fcharset238 Arial CE;}}\n"
      "{\\*\\generator Writer;}{\\info{\\title skipped}}\\uc1\\pard\\plain \\'cf\\'f0\\'e8\\par\n"
      "{\\f1 \\'b9}\\line \\lquote x\\rquote {\\field{\\*\\fldinst HYPERLINK x}{\\fldrslt link}}\\~end\\bin3 abcdef}";
  rtf::Decoder decode = [](unsigned cp, std::string_view b) { return "[" + std::to_string(cp) + ":" + std::string(b) + "]"; };
  rtf::Unwrapped u = rtf::Unwrap(doc, decode);
  ASSERT_EQ(u.source, rtf::Source::kText);
  EXPECT_EQ(u.codePage, 1251u);
  EXPECT_EQ(u.text, "[1251:\xcf\xf0\xe8]\r\n[1250:\xb9]\r\n\u2018[1251:x]\u2019[1251:link]\u00A0[1251:enddef]");
}

TEST(EncapsulatedRtf, HostileStructureEndsQuietly) {
  // Groups nested far deeper than any call stack, unclosed and over-closed groups, a \bin that
  // claims more than is there, broken escapes and huge numbers.
  std::string deep = "{\\rtf1\\fromhtml1 " + std::string(200000, '{') + "x";
  EXPECT_EQ(rtf::Unwrap(deep).text, "x");
  EXPECT_EQ(rtf::Unwrap("{\\rtf1\\fromtext a}}}}b\\bin999999 cd").text, "a");
  EXPECT_EQ(rtf::Unwrap("{\\rtf1\\fromtext \\u99999999999?\\uc-5\\u65?B\\").text, "\uFFFDA?B");
  EXPECT_EQ(rtf::Unwrap("{\\rtf1\\fromtext a\\'zz\\'4").text, "azz4");
  EXPECT_EQ(rtf::Unwrap("{\\rtf1\\fromtext \\u-10179?\\u-8704?\\u-10179?x").text, "\U0001F600\uFFFDx");
}

TEST(EncapsulatedRtf, LeavesOrdinaryRtfAlone) {
  rtf::Unwrapped u = rtf::Unwrap("{\\rtf1\\ansi\\deff0 {\\fonttbl}hello}");
  EXPECT_EQ(u.source, rtf::Source::kRtf);
  EXPECT_TRUE(u.text.empty());
}

}  // namespace
