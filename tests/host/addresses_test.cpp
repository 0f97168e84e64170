// The addresses of a message: header parsing (address lists, folding, encoded words), one-off
// entry ids, and the choice of each party's SMTP address on messages made with the builder.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "host/addresses.h"
#include "host/text.h"
#include "msgbuilder/msg_builder.h"
#include "temp_dir.h"
#include "tv/owners.h"

namespace {

using host::AddressSource;
using host::RecipientKind;

TEST(HeaderAddresses, AddressListsInTheirCommonAndOddForms) {
  struct Case {
    // A std::string and not a char pointer, since one input holds a NUL. Its length is given as
    // 19: 3 for A, NUL and B, 1 for the blank, 15 for the bracketed address.
    std::string value;
    std::vector<std::pair<std::string, std::string>> want;  // name, address
  } cases[] = {
      {"Ada Lovelace <ada@example.org>", {{"Ada Lovelace", "ada@example.org"}}},
      {"ada@example.org", {{"", "ada@example.org"}}},
      {"<ada@example.org>", {{"", "ada@example.org"}}},
      // A quoted name may hold commas, angle brackets and escaped quotes.
      {"\"Lovelace, Ada\" <ada@example.org>, \"Bab\\\"bage <x>\" <cb@example.org>",
       {{"Lovelace, Ada", "ada@example.org"}, {"Bab\"bage <x>", "cb@example.org"}}},
      // The old form with the name in a comment, and comments elsewhere.
      {"ada@example.org (Ada Lovelace), Mary (the other one) <mary@example.org>",
       {{"Ada Lovelace", "ada@example.org"}, {"Mary", "mary@example.org"}}},
      // Groups: the group's name is no mailbox; an empty group gives none.
      {"Friends: ada@example.org, Mary <mary@example.org>;, undisclosed-recipients:;",
       {{"", "ada@example.org"}, {"Mary", "mary@example.org"}}},
      // Encoded words: B and Q, UTF-8 and 8-bit sets, adjacent words joined without the blank.
      {"=?UTF-8?B?0JjQstCw0L0g0J/QtdGC0YDQvtCy?= <ivan@example.org>",
       {{"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2", "ivan@example.org"}}},
      {"=?iso-8859-1?Q?Andr=E9?= =?iso-8859-1?Q?_M=FCller?= <am@example.org>",
       {{"Andr\xC3\xA9 M\xC3\xBCller", "am@example.org"}}},
      {"=?windows-1251?B?yOLg7SDP5fLw7uI=?= <ivan@example.org>",
       {{"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2", "ivan@example.org"}}},
      // A word it cannot decode stays as written.
      {"=?x-unknown?Q?abc?= <u@example.org>", {{"=?x-unknown?Q?abc?=", "u@example.org"}}},
      // An obsolete route goes; blanks around the parts do not matter.
      {"  Ada   Lovelace   < @relay.example:ada@example.org >  ", {{"Ada Lovelace", "ada@example.org"}}},
      {"", {}},
      {",,", {}},
      // Stray characters after an address, a NUL among the words: the walk goes on to the end.
      {"<a@example.org>: x, <b@example.org>>", {{"x", "a@example.org"}, {"", "b@example.org"}}},
      {std::string("A\0B <c@example.org>", 19), {{std::string("A\0B", 3), "c@example.org"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = host::ParseAddressList(c.value);
    // The fatal form is needed: with a different count the loop below could index past the end of
    // want. It also leaves the test, so the rows after a wrong count do not run.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.want[i].first);
      EXPECT_EQ(got[i].address, c.want[i].second);
    }
  }
}

// "To" has to match "to" and "TO" but not "X-To", and the "To:" line after the blank line belongs
// to the body. Repeated fields come back as separate values in their order, not joined.
TEST(HeaderAddresses, FieldsAreFoundInAnyCaseUnfoldedAndOnlyInTheHeaderBlock) {
  const std::string headers =
      "Received: from a\r\n by b\r\n"
      "to: Ada <ada@example.org>,\r\n\tMary <mary@example.org>\r\n"
      "X-To: nobody@example.org\r\n"
      "TO: third@example.org\r\n"
      "\r\n"
      "To: body@example.org\r\n";
  auto v = host::HeaderValues(headers, "To");
  ASSERT_EQ(v.size(), 2u);
  // Unfolding takes out the line break alone: CR and LF go, the tab that began the second line
  // stays, and ParseAddressList still splits the value into two mailboxes.
  EXPECT_EQ(v[0], "Ada <ada@example.org>,\tMary <mary@example.org>");
  EXPECT_EQ(v[1], "third@example.org");
  EXPECT_EQ(host::ParseAddressList(v[0]).size(), 2u);
  EXPECT_TRUE(host::HeaderValues(headers, "Cc").empty());
}

std::vector<BYTE> OneOff(const std::u16string& name, const std::u16string& type, const std::u16string& address,
                         bool unicode = true) {
  std::vector<BYTE> b = {0, 0, 0, 0, 0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19, 0x9D, 0x6E,
                         0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02, 0, 0, 0x01, BYTE(unicode ? 0x90 : 0x10)};
  for (const auto* s : {&name, &type, &address}) {
    for (char16_t c : *s) {
      b.push_back(BYTE(c & 0xFF));
      if (unicode) b.push_back(BYTE(c >> 8));
    }
    b.push_back(0);
    if (unicode) b.push_back(0);
  }
  return b;
}

TEST(HeaderAddresses, OneOffEntryIds) {
  std::string name, type, address;
  auto id = OneOff(u"Ada", u"SMTP", u"ada@example.org");
  ASSERT_TRUE(host::ParseOneOffEntryId(id.data(), id.size(), &name, &type, &address));
  EXPECT_EQ(name, "Ada");
  EXPECT_EQ(type, "SMTP");
  EXPECT_EQ(address, "ada@example.org");
  auto narrow = OneOff(u"Bob", u"SMTP", u"bob@example.org", false);
  ASSERT_TRUE(host::ParseOneOffEntryId(narrow.data(), narrow.size(), &name, &type, &address));
  EXPECT_EQ(address, "bob@example.org");
  // Cut short (no terminator of the last text), another provider, or too short: no one-off id.
  auto cut = id;
  // The three bytes are the two of the terminator and the high byte of the final "g", which leaves
  // 71 bytes, with half a character at the end and no end mark.
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(host::ParseOneOffEntryId(cut.data(), cut.size(), &name, &type, &address));
  auto other = id;
  other[4] ^= 1;
  EXPECT_FALSE(host::ParseOneOffEntryId(other.data(), other.size(), &name, &type, &address));
  EXPECT_FALSE(host::ParseOneOffEntryId(id.data(), 20, &name, &type, &address));
}

// Headers and entry ids come from the message: whatever they hold, the pieces end, stay inside
// their input and give well-formed UTF-8 (ASan builds check the bounds).
TEST(HeaderAddresses, ArbitraryInputGivesWellFormedNamesAndAddresses) {
  // Pieces of syntax rather than random bytes, so that half-built quotes, comments, routes and
  // encoded words come up often. Each token is well-formed UTF-8 by itself; an ill-formed result
  // would therefore come from the parsing, by cutting a character or by decoding, as with =E9 in a
  // word marked utf-8.
  static const char* const kTokens[] = {
      "\"", "\\", "(", ")", "<", ">", ",", ":", ";", "@", " ", "\t", "=?", "?=", "?B?", "?Q?", "?q?", "utf-8",
      "iso-8859-1", "windows-1251", "koi8-r", "x-bad", "=E9", "=C3", "=A9", "=", "=Z", "_", "0JjQstCw", "yOLg7Q==",
      "w6k", "a", "Ada", "example.org", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "!", "#"};
  // A fixed seed, and plain remainders instead of a distribution, whose results may differ between
  // libraries, so a failing round comes back on the next run.
  std::mt19937 random(20270104);
  for (int round = 0; round < 20000; ++round) {
    std::string v;
    const int n = static_cast<int>(random() % 40);
    for (int k = 0; k < n; ++k) v += kTokens[random() % std::size(kTokens)];
    SCOPED_TRACE(v);
    for (const auto& m : host::ParseAddressList(v)) {
      ASSERT_TRUE(host::IsUtf8(m.name));
      ASSERT_TRUE(host::IsUtf8(m.address));
      // An angle bracket only inside a quoted local part ("a>b"@example.org is an address).
      bool quoted = false;
      // Follows the quoting as it walks: a backslash inside quotes skips the next character, so an
      // escaped quote does not end the quoted part. In "a>b"@example.org the bracket comes while
      // quoted is true and passes; after the closing quote it would fail.
      for (std::size_t k = 0; k < m.address.size(); ++k) {
        if (m.address[k] == '\\' && quoted) ++k;
        else if (m.address[k] == '"') quoted = !quoted;
        else ASSERT_TRUE(quoted || (m.address[k] != '<' && m.address[k] != '>')) << m.address;
      }
    }
    ASSERT_TRUE(host::IsUtf8(host::DecodeEncodedWords(v)));
    for (const auto& h : host::HeaderValues("To: " + v + "\r\n " + v + "\r\nX: y\r\n", "to")) ASSERT_TRUE(host::IsUtf8(h));
  }
  // Entry ids: the one-off prefix followed by arbitrary bytes, cut anywhere.
  std::vector<BYTE> id = {0, 0, 0, 0, 0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19, 0x9D, 0x6E,
                          0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02, 0, 0, 0x01, 0x90};
  for (int round = 0; round < 2000; ++round) {
    std::vector<BYTE> b = id;
    if (round % 2) b[23] = 0x10;  // 8-bit texts
    const std::size_t extra = random() % 64;
    // About one byte in four is forced to zero. With evenly random bytes three terminators would
    // be rare among at most 63 bytes, and few ids would get as far as the UTF-8 check.
    for (std::size_t k = 0; k < extra; ++k) b.push_back(static_cast<BYTE>(random() % 4 ? random() % 256 : 0));
    std::string name, type, address;
    if (host::ParseOneOffEntryId(b.data(), b.size(), &name, &type, &address)) {
      EXPECT_TRUE(host::IsUtf8(name) && host::IsUtf8(type) && host::IsUtf8(address));
    }
  }
}

constexpr ULONG W(ULONG id) { return PROP_TAG(PT_UNICODE, id); }

// Takes a message from its description to its addresses: Read writes it as a .msg file, opens the
// storage, opens the message on it and passes that to host::ReadAddresses. The last storage and
// message stay open in the members until the next Read or TearDown.
class AddressReading : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(MAPIInitialize(nullptr))); }
  void TearDown() override {
    // The order matters: the message was opened on the storage and goes first, and both are
    // released while MAPI is still initialized. Left to the members' own destructors, that would
    // happen after MAPIUninitialize.
    msg_.reset();
    stg_.reset();
    MAPIUninitialize();
  }
  // The checks are EXPECT and not ASSERT because the fatal macros return without a value, which
  // does not compile in a function that has a result.
  host::MessageAddresses Read(const tv::test::MessageSpec& m) {
    host::MessageAddresses a;
    // A new name for each call, m0.msg, m1.msg and so on: within a test the file of the previous
    // call is still open while the next one is written.
    const std::string path = dir_.path("m" + std::to_string(n_++) + ".msg");
    EXPECT_EQ(S_OK, tv::test::WriteMsgFile(path, m));
    msg_.reset();
    stg_.reset();
    std::u16string w(path.begin(), path.end());
    EXPECT_EQ(S_OK, StgOpenStorage(reinterpret_cast<const WCHAR*>(w.c_str()), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE,
                                   nullptr, 0, stg_.put()));
    EXPECT_EQ(S_OK, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, MAPIGetDefaultMalloc(),
                                   nullptr, stg_.get(), nullptr, 0, 0, msg_.put()));
    EXPECT_EQ(S_OK, host::ReadAddresses(msg_.get(), &a));
    return a;
  }
  // Adds one row with number n and the given recipient type. A null addrType, email or smtp leaves
  // that property out altogether, which is not the same as an empty text.
  static void Recipient(tv::test::MessageSpec& m, ULONG n, LONG type, const char* name, const char* addrType,
                        const char* email, const char* smtp = nullptr) {
    auto& p = m.AddRecipient(n).props;
    p.Long(PROP_TAG(PT_LONG, 0x0C15), type).Utf8AsUnicode(W(0x3001), name);
    if (addrType) p.Utf8AsUnicode(W(0x3002), addrType);
    if (email) p.Utf8AsUnicode(W(0x3003), email);
    if (smtp) p.Utf8AsUnicode(W(0x39FE), smtp);
  }
  tv::test::TempDir dir_{"addresses"};
  int n_ = 0;
  tv::ComPtr<IStorage> stg_;
  tv::ComPtr<IMessage> msg_;
};

// Sender and represented party carry the same name and EX address, but just the sender has an SMTP
// property as well. The other's SMTP address must stay empty: neither the EX text nor the sender's
// SMTP address may fill it.
TEST_F(AddressReading, EachSourceInItsOrderAndNeverAnExchangeAddressForAnSmtpOne) {
  tv::test::MessageSpec m;
  m.props.Utf8AsUnicode(W(0x0C1A), "Ada Lovelace")
      .Utf8AsUnicode(W(0x0C1E), "EX")
      .Utf8AsUnicode(W(0x0C1F), "/O=ORG/OU=SITE/CN=RECIPIENTS/CN=ADA")
      .Utf8AsUnicode(W(0x5D01), "ada@example.org")
      .Utf8AsUnicode(W(0x0042), "Ada Lovelace")
      .Utf8AsUnicode(W(0x0064), "EX")
      .Utf8AsUnicode(W(0x0065), "/O=ORG/OU=SITE/CN=RECIPIENTS/CN=ADA");
  Recipient(m, 0, 1, "Exchange With Smtp", "EX", "/O=ORG/CN=A", "a@example.org");
  Recipient(m, 1, 2, "Plain Smtp", "SMTP", "b@example.org");
  Recipient(m, 2, 3, "Exchange Only", "EX", "/O=ORG/CN=C");
  // Three variations at once: a type with a high bit set that still counts as To, an address type
  // in lower case, and blanks around the address that have to be trimmed.
  Recipient(m, 3, 0x10000001, "Resent To", "smtp", " d@example.org ");
  // This row has neither a display name nor address properties; its name and address can come from
  // the one-off entry id alone.
  auto& oneOff = m.AddRecipient(4).props;
  oneOff.Long(PROP_TAG(PT_LONG, 0x0C15), 1).Binary(PROP_TAG(PT_BINARY, 0x0FFF),
                                                  OneOff(u"One Off", u"SMTP", u"e@example.org"));
  auto& exId = m.AddRecipient(6).props;  // a gap in the numbers
  // An entry id can be readable and still give no SMTP address: its type is FAX, so the name is
  // taken and the number is not.
  exId.Long(PROP_TAG(PT_LONG, 0x0C15), 2).Binary(PROP_TAG(PT_BINARY, 0x0FFF), OneOff(u"Fax", u"FAX", u"+1 555"));
  host::MessageAddresses a = Read(m);

  EXPECT_TRUE(a.sender.present);
  EXPECT_EQ(a.sender.smtp, "ada@example.org");
  EXPECT_EQ(host::SourceName(a.sender), "PR_SENDER_SMTP_ADDRESS");
  EXPECT_EQ(a.sender.email, "/O=ORG/OU=SITE/CN=RECIPIENTS/CN=ADA");
  EXPECT_TRUE(a.sentRepresenting.present);
  EXPECT_EQ(a.sentRepresenting.smtp, "");  // an EX address, no SMTP property, no headers
  EXPECT_EQ(host::SourceName(a.sentRepresenting), "");
  EXPECT_FALSE(a.hasHeaders);

  struct Want {
    ULONG row;
    RecipientKind kind;
    const char* name;
    const char* smtp;
    const char* source;
  } want[] = {
      {0, RecipientKind::kTo, "Exchange With Smtp", "a@example.org", "PR_SMTP_ADDRESS"},
      {1, RecipientKind::kCc, "Plain Smtp", "b@example.org", "PR_EMAIL_ADDRESS"},
      {2, RecipientKind::kBcc, "Exchange Only", "", ""},
      {3, RecipientKind::kTo, "Resent To", "d@example.org", "PR_EMAIL_ADDRESS"},
      {4, RecipientKind::kTo, "One Off", "e@example.org", "PR_ENTRYID"},
      {6, RecipientKind::kCc, "Fax", "", ""},
  };
  ASSERT_EQ(a.recipients.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    const host::Recipient& r = a.recipients[i];
    EXPECT_EQ(r.rowId, want[i].row);
    EXPECT_EQ(r.kind, want[i].kind);
    EXPECT_EQ(r.name, want[i].name);
    EXPECT_EQ(r.smtp, want[i].smtp);
    EXPECT_EQ(host::SourceName(r), want[i].source);
  }
  EXPECT_EQ(a.recipients[3].recipientType, 0x10000001);
  EXPECT_EQ(host::AddressText(a.recipients[2]), "Exchange Only [EX /O=ORG/CN=C]");
  EXPECT_EQ(host::AddressText(a.recipients[0]), "Exchange With Smtp <a@example.org>");
}

// Apart from the last one, the recipients have EX addresses alone, so an SMTP address has to be
// found by display name in the headers. The header member of a result tells which header gave it.
TEST_F(AddressReading, TransportHeadersGiveTheAddressOfEachName) {
  tv::test::MessageSpec m;
  m.props.Utf8AsUnicode(W(0x0C1A), "Ada Lovelace")
      .Utf8AsUnicode(W(0x0C1E), "EX")
      .Utf8AsUnicode(W(0x0C1F), "/O=ORG/CN=ADA")
      .Utf8AsUnicode(W(0x0042), "Ada Lovelace")
      .Utf8AsUnicode(W(0x0064), "EX")
      .Utf8AsUnicode(W(0x0065), "/O=ORG/CN=ADA")
      .Utf8AsUnicode(W(0x007D),
                     "Received: by mx\r\nFrom: \"Ada Lovelace\" <ada@example.org>\r\n"
                     "To: Charles Babbage <cb@example.org>, \"Twin\" <twin1@example.org>,\r\n"
                     " Twin <twin2@example.org>, =?UTF-8?Q?Andr=C3=A9?= <andre@example.org>\r\n"
                     "Cc: Mary Somerville <mary@example.org>, Exchange Known <known@example.org>\r\n"
                     "Subject: hi\r\n\r\n");
  Recipient(m, 0, 1, "Charles Babbage", "EX", "/O=ORG/CN=CB");
  // Two mailboxes share the name Twin: this row takes twin1 and the next takes twin2, so a mailbox
  // once given is not given again. The lower-case name shows that case does not count.
  Recipient(m, 1, 1, "twin", "EX", "/O=ORG/CN=T1");
  Recipient(m, 2, 1, "Twin", "EX", "/O=ORG/CN=T2");
  Recipient(m, 3, 1, "Mary Somerville", "EX", "/O=ORG/CN=MS");  // kind To, but in the Cc header
  // Matches once the encoded word is decoded, and across kinds again: the row is a Cc, the mailbox
  // stands under To.
  Recipient(m, 4, 2, "Andr\xC3\xA9", "EX", "/O=ORG/CN=AN");
  Recipient(m, 5, 2, "Nobody Known", "EX", "/O=ORG/CN=NK");
  // The address is in the Cc header too, but the recipient's own property comes first, hence the
  // empty header name expected below.
  Recipient(m, 6, 2, "Exchange Known", "EX", "/O=ORG/CN=EK", "known@example.org");
  host::MessageAddresses a = Read(m);
  EXPECT_TRUE(a.hasHeaders);
  EXPECT_EQ(a.sender.smtp, "ada@example.org");
  EXPECT_EQ(a.sender.header, "From");
  EXPECT_EQ(host::SourceName(a.sender), "PR_TRANSPORT_MESSAGE_HEADERS");
  EXPECT_EQ(a.sentRepresenting.smtp, "ada@example.org");
  const char* want[][2] = {{"cb@example.org", "To"},     {"twin1@example.org", "To"}, {"twin2@example.org", "To"},
                           {"mary@example.org", "Cc"},   {"andre@example.org", "To"}, {"", ""},
                           {"known@example.org", ""}};
  ASSERT_EQ(a.recipients.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.recipients[i].smtp, want[i][0]);
    EXPECT_EQ(a.recipients[i].header, want[i][1]);
  }
  EXPECT_EQ(a.recipients[6].source, AddressSource::kSmtpProperty);
  EXPECT_EQ(host::AddressText(a.recipients[0]), "Charles Babbage <cb@example.org> (from the transport headers)");
}

// The author is named Boss in all the cases and neither party has an address property, so the
// results rest on names and headers. The second and third cases differ in the sender's name:
// Assistant is someone other than the author and gets nothing from From, while Boss is the author
// and gets that address.
TEST_F(AddressReading, SentOnBehalfTheSenderHeaderNamesTheSenderAndFromTheAuthor) {
  struct Case {
    const char* what;
    const char* headers;
    const char* senderName;
    const char* sender;
    const char* author;
  } cases[] = {
      {"Sender header", "From: Boss <boss@example.org>\r\nSender: Assistant <asst@example.org>\r\n", "Assistant",
       "asst@example.org", "boss@example.org"},
      // Without a Sender header the From mailbox is the author's, not another sender's.
      {"no Sender header", "From: Boss <boss@example.org>\r\n", "Assistant", "", "boss@example.org"},
      // The author's name may be spelled otherwise: a single From mailbox is still the author.
      {"one From mailbox", "From: \"Boss, The\" <boss@example.org>\r\n", "Boss", "boss@example.org",
       "boss@example.org"},
      // A From without an address gives nothing.
      {"no address", "From: \"Boss\"\r\n", "Boss", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tv::test::MessageSpec m;
    m.props.Utf8AsUnicode(W(0x0C1A), c.senderName)
        .Utf8AsUnicode(W(0x0C1E), "EX")
        .Utf8AsUnicode(W(0x0042), "Boss")
        .Utf8AsUnicode(W(0x0064), "EX")
        .Utf8AsUnicode(W(0x007D), c.headers);
    host::MessageAddresses a = Read(m);
    EXPECT_EQ(a.sender.smtp, c.sender);
    EXPECT_EQ(a.sentRepresenting.smtp, c.author);
  }
}

TEST_F(AddressReading, EightBitTextsAndAMessageThatNamesNobody) {
  tv::test::MessageSpec m;
  // The 8-bit name has to be read in the message's code page: in 1251 the byte 0xC8 becomes D0 98
  // in UTF-8. The recipient's name below depends on this same property of the message.
  m.props.String8(PR_SENDER_NAME, "\xC8\xE2\xE0\xED").Long(PR_MESSAGE_CODEPAGE, 1251);
  auto& r = m.AddRecipient(0).props;
  r.String8(PR_DISPLAY_NAME, "\xCE\xEB\xFC\xE3\xE0").String8(PR_ADDRTYPE, "SMTP").String8(PR_EMAIL_ADDRESS, "olga@example.org");
  host::MessageAddresses a = Read(m);
  EXPECT_EQ(a.sender.name, "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD");  // Иван
  EXPECT_FALSE(a.sentRepresenting.present);
  ASSERT_EQ(a.recipients.size(), 1u);
  EXPECT_EQ(a.recipients[0].name, "\xD0\x9E\xD0\xBB\xD1\x8C\xD0\xB3\xD0\xB0");  // Ольга
  EXPECT_EQ(a.recipients[0].smtp, "olga@example.org");
  // No recipient type was written for this row; that is reported as a kind of its own instead of
  // being taken as To.
  EXPECT_EQ(a.recipients[0].kind, RecipientKind::kMissing);

  host::MessageAddresses none = Read(tv::test::MessageSpec());
  EXPECT_FALSE(none.sender.present);
  EXPECT_FALSE(none.sentRepresenting.present);
  EXPECT_TRUE(none.recipients.empty());
}

}  // namespace
