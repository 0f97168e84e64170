// Writes the seed inputs of the fuzz targets with the project's own writers: messages from the
// message builder, compound files from StgCreateDocfile, logs from ErrLog, registry files from
// the registry's own writer. Usage: fuzz_make_seeds OUTDIR (makes OUTDIR/<target>/...).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "errlog/err_log.h"
#include "errlog/test_hook.h"
#include "reg_tree.h"
#include "msgbuilder/msg_builder.h"
#include "rtf/compressed.h"
#include "tv/utf.h"

namespace fs = std::filesystem;
using tv::test::MessageSpec;

namespace {

// Binary mode writes the bytes as given, with no newline translation, and trunc replaces a file
// left by an earlier run.
void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives the file byte for byte; one that cannot be opened gives an empty string, as the stream
// then has nothing to iterate over.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds the message specs by name. main makes each name a file name, so two entries with the same
// name would end up in one file.
std::vector<std::pair<std::string, MessageSpec>> Messages() {
  std::vector<std::pair<std::string, MessageSpec>> out;
  {
    MessageSpec m;
    m.props.Unicode(PR_SUBJECT_W, u"Hello").Unicode(PR_BODY_W, u"Short body").Unicode(PR_SENDER_NAME_W, u"Ann");
    m.props.Systime(PR_CLIENT_SUBMIT_TIME, 133540000000000000ull).Systime(PR_CREATION_TIME, 133540000000000000ull);
    m.props.Unicode(PR_DISPLAY_TO_W, u"Bob; Carl");
    out.emplace_back("plain", m);
  }
  {
    MessageSpec m;
    // The 8-bit texts depend on the code page property beside them: a reader has to take 1251 from
    // the message before it can turn these bytes into characters.
    m.props.Long(PR_MESSAGE_CODEPAGE, 1251).String8(PR_SUBJECT_A, "\xcf\xf0\xe8\xe2\xe5\xf2").String8(PR_BODY_A, "\xf2\xe5\xea\xf1\xf2");
    out.emplace_back("cyrillic8", m);
  }
  {
    MessageSpec m;
    m.props.Unicode(PR_SUBJECT_W, u"Attachments");
    // The numbers passed, 0, 2 and 3, skip 1, and the three attachments differ in kind: one with
    // data, one with a method but no data, and one whose file name property is an error code.
    m.AddAttachment(0).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"a.txt").Long(PR_ATTACH_METHOD, 1).Binary(PR_ATTACH_DATA_BIN, {1, 2, 3});
    m.AddAttachment(2).props.String8(PR_ATTACH_LONG_FILENAME, "b.pdf").Long(PR_ATTACH_METHOD, 1);
    m.AddAttachment(3).props.Error(PR_ATTACH_LONG_FILENAME_W, static_cast<SCODE>(0x8004010F));
    auto& r = m.AddRecipient(0);
    r.props.Unicode(PR_DISPLAY_NAME_W, u"Bob").Long(PR_RECIPIENT_TYPE, 1);
    out.emplace_back("attachments", m);
  }
  {
    MessageSpec m;
    // A text of this size goes past the 4096 bytes below which a compound file keeps a stream in
    // its mini stream, so this seed takes the path through ordinary sectors.
    m.props.Unicode(PR_SUBJECT_W, u"Big body").Unicode(PR_BODY_W, tv::test::MakeText(20000));
    out.emplace_back("bigbody", m);
  }
  {
    MessageSpec m;
    m.props.Unicode(PR_SUBJECT_W, u"Outer");
    // The inner spec lives within m, so it has to be filled before m is copied into the list.
    MessageSpec& inner = m.EmbedMessage(0);
    inner.props.Unicode(PR_SUBJECT_W, u"Inner").Unicode(PR_BODY_W, u"inner body");
    m.AddNamed(tv::test::kPsPublicStrings, u"Keywords");
    out.emplace_back("embedded", m);
  }
  {
    MessageSpec m;  // a property entry without its value stream
    tv::test::BuiltProp p;
    p.tag = PR_SUBJECT_W;
    p.streamless = true;
    m.props.Add(p).Unicode(PR_BODY_W, u"x");
    out.emplace_back("streamless", m);
  }
  return out;
}

// Writes one log through ErrLog itself and derives the damaged variants from its bytes, so the
// files differ only in the damage.
void LogSeeds(const fs::path& dir) {
  fs::path path = dir / "sound.vlg";
  std::u16string wpath = tv::FromUtf8(path.string());
  ErrLog log;
  tv::testing::ResetErrLog(log);
  tv::testing::SetErrLogPath(log, reinterpret_cast<const WCHAR*>(wpath.c_str()));
  for (int i = 0; i < 3; ++i) {
    ErrLogEntry e{};
    GetLocalTime(&e.Time);
    // The codes run from 0x80030005 to 0x80030007 and the middle entry has a level of its own, so
    // the records differ from one another.
    e.Code = static_cast<LONG>(0x80030005 + i);
    e.Level = i == 1 ? 4096 : 8192;
    log.WriteEntry(&e, TVW("CMsgFile::mhInitialize"), i == 2 ? TVW("") : TVW("Failed: StgOpenStorage /tmp/x.msg"),
                   TVW("host.exe"));
  }
  std::string sound = Read(path);
  // Drops the last 7 bytes, which cuts the log off before its end. substr caps the count at the
  // string's length, so even a shorter log cannot make this call fail.
  Write(dir / "cut_short.vlg", sound.substr(0, sound.size() - 7));
  std::string inconsistent = sound;
  // Only the first byte changes, going up by one, so it no longer agrees with the rest of the
  // file, whose length stays the same.
  if (inconsistent.size() > 41) inconsistent[0] = static_cast<char>(inconsistent[0] + 1);
  Write(dir / "inconsistent_size.vlg", inconsistent);
  Write(dir / "header_only.vlg", sound.substr(0, 40));
}

void RegistrySeeds(const fs::path& dir) {
  tv::reg::Key root;
  tv::reg::Key* k = root.AddSub(u"Software")->AddSub(u"Talveridge")->AddSub(u"Applications")->AddSub(u"Quillmar Enterprise");
  const char16_t name[] = u"Display";
  // sizeof counts the array's closing zero too, so the 7 letters are stored as 8 units, or 16
  // bytes.
  k->SetValue(u"", REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof name);
  DWORD n = 42;
  k->SetValue(u"Count", REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
  const BYTE bin[] = {0, 1, 2, 0xFF};
  k->SetValue(u"Bytes", REG_BINARY, bin, sizeof bin);
  // The literal's implicit zero supplies the second of the two zeros that end a REG_MULTI_SZ: a,
  // 0, b, 0, 0 makes 5 units, or 10 bytes.
  const char16_t multi[] = u"a\0b\0";
  k->SetValue(u"Multi", REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi);
  root.AddSub(u"Software")->AddSub(u"Classes")->AddSub(u"CLSID");
  // The same tree is written once per hive. The zero byte in front is even, which sends the input
  // to the registry file parser of the target.
  for (auto hive : {tv::reg::Hive::Machine, tv::reg::Hive::User})
    Write(dir / (hive == tv::reg::Hive::Machine ? "machine.reg" : "user.reg"),
          std::string(1, '\0') + tv::reg::Serialize(root, hive));
  Write(dir / "regedit4.reg",
        std::string(1, '\0') + "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\A]\r\n@=\"x\"\r\n\"n\"=dword:00000001\r\n"
                               "\"h\"=hex(2):41,00,00,00\r\n[-HKEY_CURRENT_USER\\Software\\B]\r\n\"gone\"=-\r\n");
  // The module's own registry scripts.
  for (const char* script : {"MsgFile.rgs", "MsgFormat.rgs"}) {
    fs::path p = fs::path(TV_SOURCE_DIR) / "resources" / script;
    // The leading 1 is odd and selects the script parser. A script that does not exist is skipped
    // and is not counted as a failure.
    if (fs::exists(p)) Write(dir / script, std::string(1, '\1') + Read(p));
  }
  // Uses both variables that the target replaces, %CLSID% and %MODULE%, along with nested keys, a
  // doubled percent sign and the value types s, d and b.
  Write(dir / "inline.rgs", std::string(1, '\1') +
                                "HKCR\n{\n  Trelvane.MsgFile.1 = s 'MsgFile Class'\n  {\n    CLSID = s '%CLSID%'\n  }\n"
                                "  NoRemove CLSID\n  {\n    ForceRemove %CLSID% = s 'x'\n    {\n      val AppID = s '%%x'\n"
                                "      InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Both' }\n      d = d '0x10'\n"
                                "      b = b 0102ff\n    }\n  }\n}\n");
}

}  // namespace

// Compressed RTF values (sound, uncompressed, damaged) and RTF that keeps HTML or text; the
// de-encapsulation target's first byte says whether the rest is compressed (odd) or plain RTF.
void RtfSeeds(const fs::path& cp, const fs::path& ex) {
  const std::string html =
      "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\fcharset204 Cyr;}}"
      "{\\*\\htmltag19 <html>}\\htmlrtf {\\htmlrtf0 caf\\'e9 {\\f1 \\'c0}\\uc2\\u8364??\\htmlrtf }\\htmlrtf0 "
      "{\\*\\mhtmltag84 <img>}{\\*\\htmltag84 <img>}\\par\\tab\\bin3 xyz{\\*\\htmltag27 </html>}}";
  const std::string text = "{\\rtf1\\ansi\\fromtext \\deff0{\\fonttbl{\\f0 Arial;}}line\\par\\lquote x\\u-10179?\\u-8704?}";
  const std::string plain = "{\\rtf1\\ansi\\deff0 {\\fonttbl{\\f0 Arial;}}Hello \\b world\\b0\\par}";
  Write(cp / "html.lzfu", rtf::Compress(html));
  Write(cp / "text.mela", rtf::Compress(text, false));
  std::string bad = rtf::Compress(plain);
  // XOR with a non-zero value always changes the byte, so the damage is certain while the length
  // stays as it was.
  bad[bad.size() / 2] ^= 0x21;
  Write(cp / "bad_crc.lzfu", bad);
  Write(cp / "cut.lzfu", rtf::Compress(plain).substr(0, 30));
  Write(ex / "html.rtf", "\0" + html);
  Write(ex / "text.rtf", "\0" + text);
  // The leading 1 has its low bit set, which makes the target decompress the rest before it reads
  // the RTF.
  Write(ex / "plain.lzfu", "\1" + rtf::Compress(plain));
  Write(ex / "html.lzfu", "\1" + rtf::Compress(html));
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  fs::path out = argv[1];
  // The folders must exist before the writers run, because an ofstream does not create them;
  // create_directories accepts folders that are already there.
  for (const char* t : {"cfb", "msg", "log", "reg", "rtfcp", "rtfex"}) fs::create_directories(out / t);
  int failures = 0;
  for (const auto& [name, msgSpec] : Messages()) {
    fs::path p = out / "msg" / (name + ".msg");
    if (FAILED(tv::test::WriteMsgFile(p.string(), msgSpec))) {
      std::fprintf(stderr, "cannot write %s\n", p.c_str());
      // One message that cannot be written does not stop the rest; the count only turns the exit
      // code into 1 at the end.
      ++failures;
      continue;
    }
    // A .msg file is itself a compound file, so the same bytes also seed the cfb target.
    fs::copy_file(p, out / "cfb" / (name + ".msg"), fs::copy_options::overwrite_existing);
  }
  LogSeeds(out / "log");
  RegistrySeeds(out / "reg");
  RtfSeeds(out / "rtfcp", out / "rtfex");
  return failures ? 1 : 0;
}
