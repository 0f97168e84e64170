// Regenerates the example messages of this folder with the project's message builder:
//
//   plain.msg        a short Unicode message with one recipient
//   attachments.msg  a message with three attachments (two with long file names)
//   cyrillic.msg     a message whose texts are 8-bit, in code page 1251
//   long-body.msg    a message whose body is larger than a single fetch (over 32 KiB)
//
//   make_examples OUTPUT_DIR     (scripts: cmake --build build --target make_examples &&
//                                 build/examples/make_examples examples)
//   make_examples --untagged-cyrillic PATH   cyrillic.msg without its code page and language
#include <cstdio>
#include <string>
#include <vector>

#include "msgbuilder/msg_builder.h"

namespace {

using tv::test::MessageSpec;

// 2024-03-05 06:04:00, 06:04:30, 06:05:12 and 06:10:00 UTC as FILETIMEs.
constexpr ULONGLONG kSent = 0x01DA6EC2EAA14800ull;
// FILETIMEs count units of 100 ns: this value is 0x11E1A300 = 300,000,000 units above kSent, which
// is 30 seconds.
constexpr ULONGLONG kCreated = 0x01DA6EC2FC82EB00ull;
constexpr ULONGLONG kDelivered = 0x01DA6EC3158B9C00ull;
constexpr ULONGLONG kModified = 0x01DA6EC3C134EC00ull;

// PROP_TAG puts the property id in the high 16 bits and the type in the low ones, so this tag is
// 0x3003001F.
const ULONG kEmailW = PROP_TAG(PT_UNICODE, 0x3003);
const ULONG kAddrTypeW = PROP_TAG(PT_UNICODE, 0x3002);
const ULONG kAttachFilenameW = PROP_TAG(PT_UNICODE, 0x3704);

// The times are constants, not the clock, so they stay the same from one run to the next.
void Times(MessageSpec& m) {
  m.props.Systime(PR_CLIENT_SUBMIT_TIME, kSent)
      .Systime(PR_MESSAGE_DELIVERY_TIME, kDelivered)
      .Systime(PR_CREATION_TIME, kCreated)
      .Systime(PR_LAST_MODIFICATION_TIME, kModified);
}

// number counts from 0 within each message. The texts are UTF-8 and are stored as Unicode
// properties. The display lists (PR_DISPLAY_TO_W, PR_DISPLAY_CC_W) are written separately by the
// callers, so a changed name has to be changed there too.
void Recipient(MessageSpec& m, ULONG number, const std::string& name, const std::string& address, LONG type) {
  m.AddRecipient(number)
      .props.Utf8AsUnicode(PR_DISPLAY_NAME_W, name)
      .Utf8AsUnicode(kEmailW, address)
      .Utf8AsUnicode(kAddrTypeW, "SMTP")
      .Long(PR_RECIPIENT_TYPE, type);
}

MessageSpec Plain() {
  MessageSpec m;
  m.props.Utf8AsUnicode(PR_MESSAGE_CLASS_W, "IPM.Note")
      .Utf8AsUnicode(PR_SUBJECT_W, "Quarterly figures")
      .Utf8AsUnicode(PR_SENDER_NAME_W, "Ada Lovelace")
      .Utf8AsUnicode(PR_SENT_REPRESENTING_NAME_W, "Ada Lovelace")
      .Utf8AsUnicode(PR_DISPLAY_TO_W, "Charles Babbage")
      .Utf8AsUnicode(PR_DISPLAY_CC_W, "")
      .Utf8AsUnicode(PR_BODY_W,
                     "Dear Charles,\r\n\r\nthe figures for the quarter are attached to the next message.\r\n\r\n"
                     "Regards,\r\nAda")
      .Long(PR_MESSAGE_FLAGS, 1)
      .Long(PR_INTERNET_CPID, 65001);
  Times(m);
  Recipient(m, 0, "Charles Babbage", "charles@example.org", 1);
  return m;
}

// Takes the characters as raw bytes, so \x89 stays 0x89 even where char is signed. A literal
// passed here ends at its first zero byte, because it becomes a std::string on the way.
std::vector<std::uint8_t> Bytes(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

MessageSpec Attachments() {
  MessageSpec m;
  m.props.Utf8AsUnicode(PR_MESSAGE_CLASS_W, "IPM.Note")
      .Utf8AsUnicode(PR_SUBJECT_W, "Figures and notes")
      .Utf8AsUnicode(PR_SENDER_NAME_W, "Ada Lovelace")
      .Utf8AsUnicode(PR_SENT_REPRESENTING_NAME_W, "Ada Lovelace")
      .Utf8AsUnicode(PR_DISPLAY_TO_W, "Charles Babbage; Mary Somerville")
      .Utf8AsUnicode(PR_DISPLAY_CC_W, "Michael Faraday")
      .Utf8AsUnicode(PR_BODY_W, "Three files are attached.")
      .Long(PR_MESSAGE_FLAGS, 0x11);
  Times(m);
  Recipient(m, 0, "Charles Babbage", "charles@example.org", 1);
  Recipient(m, 1, "Mary Somerville", "mary@example.org", 1);
  // Type 2 is a CC recipient in MAPI and type 1 a To recipient, which agrees with the two display
  // lists above.
  Recipient(m, 2, "Michael Faraday", "michael@example.org", 2);
  m.AddAttachment(0)
      .props.Long(PR_ATTACH_METHOD, 1)
      .Utf8AsUnicode(kAttachFilenameW, "FIGURE~1.CSV")
      .Utf8AsUnicode(PR_ATTACH_LONG_FILENAME_W, "figures Q1.csv")
      .Binary(PR_ATTACH_DATA_BIN, Bytes("month,amount\r\njanuary,120\r\nfebruary,135\r\nmarch,160\r\n"));
  // An attachment without a long file name contributes nothing to ATTACHMENTS.
  m.AddAttachment(1)
      .props.Long(PR_ATTACH_METHOD, 1)
      .Utf8AsUnicode(kAttachFilenameW, "LOGO.PNG")
      .Binary(PR_ATTACH_DATA_BIN, Bytes("\x89PNG\r\n\x1a\n"));
  // The long name holds the UTF-8 bytes E2 80 94, which make one UTF-16 unit, U+2014. The space
  // after \x94 also ends the hex escape, which would otherwise take in the d of "draft" as a
  // digit.
  m.AddAttachment(2)
      .props.Long(PR_ATTACH_METHOD, 1)
      .Utf8AsUnicode(kAttachFilenameW, "NOTES~1.TXT")
      .Utf8AsUnicode(PR_ATTACH_LONG_FILENAME_W, "notes \xE2\x80\x94 draft.txt")
      .Binary(PR_ATTACH_DATA_BIN, Bytes("Remember the engine.\r\n"));
  return m;
}

// `tagged`: the message names its code page and language; without them its texts are read in
// the system's ANSI code page.
MessageSpec Cyrillic(bool tagged = true) {
  MessageSpec m;
  // The 8-bit texts are in code page 1251; the message says so.
  m.props.String8(PR_MESSAGE_CLASS, "IPM.Note")
      .String8(PR_SUBJECT, "\xCF\xF0\xE8\xE2\xE5\xF2\x20\xE8\xE7\x20\xCC\xEE\xF1\xEA\xE2\xFB")  // Привет из Москвы
      .String8(PR_SENDER_NAME, "\xC8\xE2\xE0\xED\x20\xCF\xE5\xF2\xF0\xEE\xE2")                  // Иван Петров
      .String8(PR_SENT_REPRESENTING_NAME, "\xC8\xE2\xE0\xED\x20\xCF\xE5\xF2\xF0\xEE\xE2")
      .String8(PR_DISPLAY_TO, "\xCE\xEB\xFC\xE3\xE0\x20\xD1\xEC\xE8\xF0\xED\xEE\xE2\xE0")       // Ольга Смирнова
      .String8(PR_BODY,
               "\xC7\xE4\xF0\xE0\xE2\xF1\xF2\xE2\xF3\xE9\xF2\xE5\x21\r\n"  // Здравствуйте!
               "\xDD\xF2\xEE\x20\xEF\xE8\xF1\xFC\xEC\xEE\x20\xE2\x20\xEA\xEE\xE4\xE8\xF0\xEE\xE2\xEA\xE5\x20\x31\x32\x35\x31\x2E");
  if (tagged) m.props.Long(PR_MESSAGE_CODEPAGE, 1251).Long(PR_MESSAGE_LOCALE_ID, 1049);
  m.props.Long(PR_MESSAGE_FLAGS, 1);
  Times(m);
  m.AddRecipient(0)
      .props.String8(PR_DISPLAY_NAME, "\xCE\xEB\xFC\xE3\xE0\x20\xD1\xEC\xE8\xF0\xED\xEE\xE2\xE0")
      .String8(PR_EMAIL_ADDRESS, "olga@example.org")
      .Long(PR_RECIPIENT_TYPE, 1);
  return m;
}

// The limit counts characters, and each of these ASCII characters takes two bytes as Unicode: 18 *
// 1024 = 18432 characters make 36864 bytes, above the 32768 of a single fetch. Lowering the limit
// to 16 * 1024 or less could lose that property.
MessageSpec LongBody() {
  MessageSpec m;
  std::string body;
  for (int i = 1; body.size() < 18 * 1024; ++i)
    body += "Line " + std::to_string(i) + " of a long body: the module reads it through a stream.\r\n";
  m.props.Utf8AsUnicode(PR_MESSAGE_CLASS_W, "IPM.Note")
      .Utf8AsUnicode(PR_SUBJECT_W, "A long body")
      .Utf8AsUnicode(PR_SENDER_NAME_W, "Ada Lovelace")
      .Utf8AsUnicode(PR_SENT_REPRESENTING_NAME_W, "Ada Lovelace")
      .Utf8AsUnicode(PR_DISPLAY_TO_W, "Charles Babbage")
      .Utf8AsUnicode(PR_BODY_W, body)
      .Long(PR_MESSAGE_FLAGS, 1);
  Times(m);
  Recipient(m, 0, "Charles Babbage", "charles@example.org", 1);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--untagged-cyrillic") {
    // Not an example: cyrillic.msg without its code page and language, for the check that a
    // message naming none is read in the system's ANSI code page (scripts/stages/10-windows.sh).
    const HRESULT hr = tv::test::WriteMsgFile(argv[2], Cyrillic(false));
    if (FAILED(hr)) std::fprintf(stderr, "make_examples: %s: 0x%08X\n", argv[2], static_cast<unsigned>(hr));
    return FAILED(hr) ? 1 : 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_examples OUTPUT_DIR\n       make_examples --untagged-cyrillic PATH\n");
    return 2;
  }
  const std::string dir = argv[1];
  struct Example {
    const char* name;
    MessageSpec msgSpec;
  } examples[] = {{"plain.msg", Plain()}, {"attachments.msg", Attachments()}, {"cyrillic.msg", Cyrillic()},
                  {"long-body.msg", LongBody()}};
  int rc = 0;
  for (const auto& e : examples) {
    std::string path = dir + "/" + e.name;
    HRESULT hr = tv::test::WriteMsgFile(path, e.msgSpec);
    if (FAILED(hr)) {
      std::fprintf(stderr, "make_examples: %s: 0x%08X\n", path.c_str(), static_cast<unsigned>(hr));
      rc = 1;
    } else {
      std::printf("wrote %s\n", path.c_str());
    }
  }
  return rc;
}
