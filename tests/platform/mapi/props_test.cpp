// Reading properties: every type, texts and code pages, tag lists, the single-fetch limit and
// value streams.
#include "env.h"
#include "helpers.h"

#include <cstdlib>

namespace tv::test {
namespace {

// Reads messages built in memory through GetProps, HrGetOneProp and OpenProperty, and compares the
// results with what was stored. EveryType supplies one message with a wide range of types for the
// tests on order and tag lists; the other tests build small messages around a single rule. Texts
// are followed through two conversions, from the stored form and then to the form asked for, while
// size limits are checked both by the error answered and by the bytes counted in the memory
// storage.
const GUID kGuidA = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kGuidB = {0xA1B2C3D4, 0xE5F6, 0x0718, {9, 8, 7, 6, 5, 4, 3, 2}};

// The order matters: the next test finds the 27 values by index, 0 for the first I2 up to 26 for
// the code page, so a new property belongs at the end, with the count raised. The empty items
// inside the multi-valued texts and binaries are there to show that an empty item keeps its place.
MessageSpec EveryType() {
  MessageSpec m;
  m.props.I2(PROP_TAG(PT_I2, 0x6601), -12)
      .Long(PROP_TAG(PT_LONG, 0x6602), -100000)
      .R4(PROP_TAG(PT_R4, 0x6603), 1.5f)
      .Double(PROP_TAG(PT_DOUBLE, 0x6604), -2.25)
      .Currency(PROP_TAG(PT_CURRENCY, 0x6605), 123456789LL)
      .AppTime(PROP_TAG(PT_APPTIME, 0x6606), 45000.5)
      .Error(PROP_TAG(PT_ERROR, 0x6607), MAPI_E_NOT_FOUND)
      .Bool(PROP_TAG(PT_BOOLEAN, 0x6608), true)
      .I8(PROP_TAG(PT_I8, 0x6609), -9000000000LL)
      .Systime(PR_CLIENT_SUBMIT_TIME, 0x01D7D22F6FDB5520ULL)
      .String8(PR_SUBJECT_A, "plain subject")
      .Utf8AsUnicode(PR_SENDER_NAME_W, "Zoë Ünïcode ✓")
      .Clsid(PROP_TAG(PT_CLSID, 0x660A), kGuidA)
      .Binary(PROP_TAG(PT_BINARY, 0x660B), {0, 1, 2, 0xFF})
      .MvI2(PROP_TAG(PT_MV_I2, 0x6610), {1, -2, 3})
      .MvLong(PROP_TAG(PT_MV_LONG, 0x6611), {7, -8})
      .MvR4(PROP_TAG(PT_MV_R4, 0x6612), {0.5f})
      .MvDouble(PROP_TAG(PT_MV_DOUBLE, 0x6613), {1.25, 2.5})
      .MvCurrency(PROP_TAG(PT_MV_CURRENCY, 0x6614), {10, 20})
      .MvAppTime(PROP_TAG(PT_MV_APPTIME, 0x6615), {3.5})
      .MvSystime(PROP_TAG(PT_MV_SYSTIME, 0x6616), {0x01D0000000000000ULL, 0x01D1000000000000ULL})
      .MvI8(PROP_TAG(PT_MV_I8, 0x6617), {-1, 1LL << 40})
      .MvClsid(PROP_TAG(PT_MV_CLSID, 0x6618), {kGuidA, kGuidB})
      .MvString8(PROP_TAG(PT_MV_STRING8, 0x6619), {"one", "", "three"})
      .MvUnicode(PROP_TAG(PT_MV_UNICODE, 0x661A), {u"α", u"βγ"})
      .MvBinary(PROP_TAG(PT_MV_BINARY, 0x661B), {{1}, {}, {2, 3}})
      .Long(PR_MESSAGE_CODEPAGE, 1252);
  return m;
}

using PropsTest = MapiTest;

TEST_F(PropsTest, EveryTypeIsDeliveredInPropertyStreamOrder) {
  MemMessage mm(EveryType());
  ASSERT_TRUE(mm.msg);
  // The same message is read twice, once with 8-bit and once with Unicode results; only the text
  // properties may differ between the passes.
  for (ULONG flags : {ULONG(0), MAPI_UNICODE}) {
    SCOPED_TRACE(flags);
    ULONG n = 0;
    tv::UniqueMapiBuffer<SPropValue> v;
    // A stored PT_ERROR value makes the result a warning.
    ASSERT_EQ(MAPI_W_ERRORS_RETURNED, mm.msg->GetProps(nullptr, flags, &n, v.put()));
    ASSERT_EQ(27u, n);
    const ULONG text = flags ? PT_UNICODE : PT_STRING8;
    EXPECT_EQ(PROP_TAG(PT_I2, 0x6601), v[0].ulPropTag);
    EXPECT_EQ(-12, v[0].Value.i);
    EXPECT_EQ(-100000, v[1].Value.l);
    EXPECT_EQ(1.5f, v[2].Value.flt);
    EXPECT_EQ(-2.25, v[3].Value.dbl);
    EXPECT_EQ(123456789LL, v[4].Value.cur.int64);
    EXPECT_EQ(45000.5, v[5].Value.at);
    // A stored error keeps its own tag and code, so it has the same shape as a value that could
    // not be read.
    EXPECT_EQ(PROP_TAG(PT_ERROR, 0x6607), v[6].ulPropTag);
    EXPECT_EQ(MAPI_E_NOT_FOUND, v[6].Value.err);
    EXPECT_EQ(1, v[7].Value.b);
    EXPECT_EQ(-9000000000LL, v[8].Value.li.QuadPart);
    EXPECT_EQ(PR_CLIENT_SUBMIT_TIME, v[9].ulPropTag);
    // The stored 64-bit time 0x01D7D22F6FDB5520 is split into its low and high halves.
    EXPECT_EQ(0x6FDB5520u, v[9].Value.ft.dwLowDateTime);
    EXPECT_EQ(0x01D7D22Fu, v[9].Value.ft.dwHighDateTime);
    // The subject is stored as 8-bit text and the sender as Unicode, yet both come in the form the
    // flags ask for.
    EXPECT_EQ(PROP_TAG(text, 0x0037), v[10].ulPropTag);
    EXPECT_EQ(PROP_TAG(text, 0x0C1A), v[11].ulPropTag);
    if (flags) {
      EXPECT_EQ("plain subject", Utf8(v[10].Value.lpszW));
      EXPECT_EQ("Zoë Ünïcode ✓", Utf8(v[11].Value.lpszW));
    } else {
      // The default ANSI code page is UTF-8: no Unicode text is damaged.
      EXPECT_STREQ("plain subject", v[10].Value.lpszA);
      EXPECT_STREQ("Zoë Ünïcode ✓", v[11].Value.lpszA);
    }
    EXPECT_TRUE(IsEqualGUID(kGuidA, *v[12].Value.lpguid));
    // The count is asserted first, so that a short value stops the test before the index reads
    // past it.
    ASSERT_EQ(4u, v[13].Value.bin.cb);
    EXPECT_EQ(0xFF, v[13].Value.bin.lpb[3]);
    ASSERT_EQ(3u, v[14].Value.MVi.cValues);
    EXPECT_EQ(-2, v[14].Value.MVi.lpi[1]);
    ASSERT_EQ(2u, v[15].Value.MVl.cValues);
    EXPECT_EQ(-8, v[15].Value.MVl.lpl[1]);
    EXPECT_EQ(0.5f, v[16].Value.MVflt.lpflt[0]);
    EXPECT_EQ(2.5, v[17].Value.MVdbl.lpdbl[1]);
    EXPECT_EQ(20, v[18].Value.MVcur.lpcur[1].int64);
    EXPECT_EQ(3.5, v[19].Value.MVat.lpat[0]);
    ASSERT_EQ(2u, v[20].Value.MVft.cValues);
    EXPECT_EQ(0x01D10000u, v[20].Value.MVft.lpft[1].dwHighDateTime);
    // The value 1 << 40 needs more than 32 bits; cut to a LONG it would read as zero.
    EXPECT_EQ(1LL << 40, v[21].Value.MVli.lpli[1].QuadPart);
    ASSERT_EQ(2u, v[22].Value.MVguid.cValues);
    EXPECT_TRUE(IsEqualGUID(kGuidB, v[22].Value.MVguid.lpguid[1]));
    // Multi-valued texts follow the flags like single ones, again one stored as 8-bit and one as
    // Unicode.
    EXPECT_EQ(PROP_TAG(MV_FLAG | text, 0x6619), v[23].ulPropTag);
    EXPECT_EQ(PROP_TAG(MV_FLAG | text, 0x661A), v[24].ulPropTag);
    if (flags) {
      ASSERT_EQ(3u, v[23].Value.MVszW.cValues);
      // Item 2 is right only if the empty item 1 took a place of its own.
      EXPECT_EQ("three", Utf8(v[23].Value.MVszW.lppszW[2]));
      EXPECT_EQ("", Utf8(v[23].Value.MVszW.lppszW[1]));
      EXPECT_EQ("βγ", Utf8(v[24].Value.MVszW.lppszW[1]));
    } else {
      ASSERT_EQ(3u, v[23].Value.MVszA.cValues);
      EXPECT_STREQ("three", v[23].Value.MVszA.lppszA[2]);
      EXPECT_STREQ("βγ", v[24].Value.MVszA.lppszA[1]);
    }
    ASSERT_EQ(3u, v[25].Value.MVbin.cValues);
    EXPECT_EQ(0u, v[25].Value.MVbin.lpbin[1].cb);
    ASSERT_EQ(2u, v[25].Value.MVbin.lpbin[2].cb);
    EXPECT_EQ(3, v[25].Value.MVbin.lpbin[2].lpb[1]);
  }
}

TEST_F(PropsTest, TagListIsHonoured) {
  MemMessage mm(EveryType());
  // The six tags cover a match by id, both text conversions, an absent id, a wrong type and an
  // exact match. Results come one per tag in the order of the list, not in stored order.
  SizedSPropTagArray(6, tags) = {6,
                                 {PROP_TAG(PT_UNSPECIFIED, 0x6602), PR_SUBJECT_W, PROP_TAG(PT_STRING8, 0x0C1A),
                                  PROP_TAG(PT_LONG, 0x7777), PROP_TAG(PT_STRING8, 0x6602), PR_SUBJECT_A}};
  ULONG n = 0;
  tv::UniqueMapiBuffer<SPropValue> v;
  // The macro declares a struct of its own with room for the tags, laid out like SPropTagArray,
  // hence the cast.
  ASSERT_EQ(MAPI_W_ERRORS_RETURNED, mm.msg->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, v.put()));
  ASSERT_EQ(6u, n);
  EXPECT_EQ(PROP_TAG(PT_LONG, 0x6602), v[0].ulPropTag);  // PT_UNSPECIFIED: the stored type
  EXPECT_EQ(-100000, v[0].Value.l);
  EXPECT_EQ(PR_SUBJECT_W, v[1].ulPropTag);  // an 8-bit text asked for as Unicode
  EXPECT_EQ("plain subject", Utf8(v[1].Value.lpszW));
  EXPECT_EQ(PROP_TAG(PT_STRING8, 0x0C1A), v[2].ulPropTag);  // a Unicode text asked for as 8-bit
  EXPECT_STREQ("Zoë Ünïcode ✓", v[2].Value.lpszA);
  EXPECT_EQ(PROP_TAG(PT_ERROR, 0x7777), v[3].ulPropTag);  // absent
  EXPECT_EQ(MAPI_E_NOT_FOUND, v[3].Value.err);
  // The two text forms convert into each other, but a stored PT_LONG is not turned into text; the
  // error keeps the id that was asked for.
  EXPECT_EQ(PROP_TAG(PT_ERROR, 0x6602), v[4].ulPropTag);  // another type than the stored one
  EXPECT_EQ(PR_SUBJECT_A, v[5].ulPropTag);
  EXPECT_STREQ("plain subject", v[5].Value.lpszA);

  // The message still holds a PT_ERROR property, but it is not in this list, so the result is S_OK
  // and not a warning.
  SizedSPropTagArray(1, one) = {1, {PROP_TAG(PT_LONG, 0x6602)}};
  tv::UniqueMapiBuffer<SPropValue> w;
  EXPECT_EQ(S_OK, mm.msg->GetProps(reinterpret_cast<LPSPropTagArray>(&one), 0, &n, w.put()));
  EXPECT_EQ(MAPI_E_UNKNOWN_FLAGS, mm.msg->GetProps(nullptr, 0x40000, &n, w.put()));
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, mm.msg->GetProps(nullptr, 0, nullptr, w.put()));
}

TEST_F(PropsTest, HrGetOnePropAnswersNotFoundAndTooBig) {
  MessageSpec m;
  // One UTF-16 unit more than half the limit makes the body just too large for a single fetch,
  // while the flags beside it can still be read.
  m.props.Unicode(PR_BODY_W, MakeText(tv::mapi::kSingleFetchLimit / 2 + 1)).Long(PR_MESSAGE_FLAGS, 3);
  MemMessage mm(m);
  tv::UniqueMapiBuffer<SPropValue> v;
  EXPECT_EQ(S_OK, HrGetOneProp(mm.msg.get(), PR_MESSAGE_FLAGS, v.put()));
  EXPECT_EQ(3, v->Value.l);
  EXPECT_EQ(MAPI_E_NOT_FOUND, HrGetOneProp(mm.msg.get(), PR_SUBJECT_W, v.put()));
  // A failed call leaves no value from the earlier successful one behind.
  EXPECT_EQ(nullptr, v.get());
  // Compares with the raw numbers, so a constant defined with the wrong value would be noticed.
  // 0x8007000E below is the number of MAPI_E_NOT_ENOUGH_MEMORY.
  EXPECT_EQ(HRESULT(0x8004010F), MAPI_E_NOT_FOUND);
  EXPECT_EQ(HRESULT(0x8007000E), HrGetOneProp(mm.msg.get(), PR_BODY_W, v.put()));
  EXPECT_EQ(nullptr, v.get());
}

// Bodies around the mini-stream cutoff and the single-fetch limit, in both text forms.
TEST_F(PropsTest, SingleFetchLimitAndStreams) {
  const ULONG limit = tv::mapi::kSingleFetchLimit;
  // The sizes lie on both sides of 4096 bytes and of the limit, which itself can still be fetched.
  // Unicode sizes are even, since a unit takes two bytes: 4094 and 4098, against 4095 and 4097 for
  // 8-bit text.
  struct Case {
    const char* name;
    bool unicode;
    std::size_t bytes;
    bool fetchable;
  } cases[] = {
      {"unicode 4094", true, 4094, true},   {"unicode 4098", true, 4098, true},
      {"8-bit 4095", false, 4095, true},    {"8-bit 4097", false, 4097, true},
      {"unicode at limit", true, limit, true}, {"unicode over limit", true, limit + 2, false},
      {"8-bit at limit", false, limit, true},  {"8-bit over limit", false, limit + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSpec m;
    // MakeText is given a number of characters: half the bytes for Unicode, and one per byte for
    // 8-bit text, which holds as long as the text is ASCII.
    std::u16string text = MakeText(c.unicode ? c.bytes / 2 : c.bytes);
    if (c.unicode) m.props.Unicode(PR_BODY_W, text);
    else m.props.String8(PR_BODY_A, tv::ToUtf8(text));
    MemMessage mm(m);
    tv::UniqueMapiBuffer<SPropValue> v;
    // Unicode is asked for in both forms, yet the limit applies to the stored bytes: an 8-bit body
    // exactly at the limit is fetched although its UTF-16 result is about twice as long.
    HRESULT hr = HrGetOneProp(mm.msg.get(), PR_BODY_W, v.put());
    if (c.fetchable) {
      ASSERT_EQ(S_OK, hr);
      // Compared inside EXPECT_TRUE so that a failure does not print the whole body.
      EXPECT_TRUE(Utf8(v->Value.lpszW) == tv::ToUtf8(text));
    } else {
      EXPECT_EQ(MAPI_E_NOT_ENOUGH_MEMORY, hr);
      ULONG n = 0;
      tv::UniqueMapiBuffer<SPropValue> all;
      // One value that is too large does not fail the whole fetch; it becomes an error value under
      // the same id.
      EXPECT_EQ(MAPI_W_ERRORS_RETURNED, mm.msg->GetProps(nullptr, 0, &n, all.put()));
      ASSERT_EQ(1u, n);
      EXPECT_EQ(PROP_TAG(PT_ERROR, 0x1000), all[0].ulPropTag);
      EXPECT_EQ(MAPI_E_NOT_ENOUGH_MEMORY, all[0].Value.err);
    }
    // The stream always gives the whole text as UTF-16, whichever form the file holds.
    tv::ComPtr<IUnknown> unk;
    ASSERT_EQ(S_OK, mm.msg->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, unk.put()));
    tv::ComPtr<IStream> s;
    ASSERT_EQ(S_OK, unk->QueryInterface(IID_IStream, reinterpret_cast<void**>(s.put())));
    std::u16string got;
    for (;;) {
      char16_t buf[255];
      ULONG read = 0;
      // 510 bytes fill the 255 units exactly. The count must stay even, as `read / 2` would drop
      // half a unit.
      ASSERT_EQ(S_OK, s->Read(buf, 510, &read));
      if (read == 0) break;
      got.append(buf, read / 2);
    }
    EXPECT_TRUE(got == text) << got.size() << " vs " << text.size();
    ULONG w = 0;
    // Opened without MAPI_MODIFY, the stream refuses writes.
    EXPECT_EQ(STG_E_ACCESSDENIED, s->Write("x", 1, &w));
  }
}

// A value stream over the file reads ahead in blocks; what it hands out and where it stands are
// still those of the value, read in small or large pieces and after every kind of seek.
TEST_F(PropsTest, ValueStreamReadsAndSeeksAsTheValueLies) {
  std::u16string text(150000, u'\0');
  // The pattern repeats every 977 characters. No power of two is a multiple of that, so a block
  // delivered from a wrong power-of-two offset cannot match by chance.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = char16_t(0x4E00 + i % 977);
  MessageSpec m;
  m.props.Unicode(PR_BODY_W, text);
  MemMessage mm(m);
  const std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  ComPtr<IUnknown> unk;
  ASSERT_EQ(S_OK, mm.msg->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, unk.put()));
  ComPtr<IStream> s;
  ASSERT_EQ(S_OK, unk->QueryInterface(IID_IStream, reinterpret_cast<void**>(s.put())));
  // Cuts the result to the bytes delivered, so a short read shows up in the comparison. S_OK is
  // expected at the end of the value too.
  auto read = [&](ULONG n) {
    std::string out(n, '\0');
    ULONG got = 0;
    EXPECT_EQ(S_OK, s->Read(out.data(), n, &got));
    out.resize(got);
    return out;
  };
  auto seek = [&](LONGLONG move, DWORD origin) {
    LARGE_INTEGER li;
    li.QuadPart = move;
    ULARGE_INTEGER at{};
    EXPECT_EQ(S_OK, s->Seek(li, origin, &at));
    return at.QuadPart;
  };
  EXPECT_EQ(bytes.substr(0, 510), read(510));
  // A seek by nothing must report the 510 bytes handed out, not how far the stream has read ahead.
  EXPECT_EQ(510u, seek(0, STREAM_SEEK_CUR));
  EXPECT_EQ(bytes.substr(510, 1000), read(1000));
  // After 510 + 1000 bytes the position is 1510, and ten back is 1500, a place that has already
  // been read.
  EXPECT_EQ(1500u, seek(-10, STREAM_SEEK_CUR));
  EXPECT_EQ(bytes.substr(1500, 7), read(7));
  EXPECT_EQ(100u, seek(100, STREAM_SEEK_SET));
  EXPECT_EQ(bytes.substr(100, 4), read(4));
  // The read ends at 200104 of 300000 bytes, so the single call has to return everything asked
  // for.
  EXPECT_EQ(bytes.substr(104, 200000), read(200000));  // larger than a block
  EXPECT_EQ(bytes.size() - 10, seek(-10, STREAM_SEEK_END));
  // Ten bytes remain of the 510 asked for; the read after that is empty but does not fail.
  EXPECT_EQ(bytes.substr(bytes.size() - 10), read(510));
  EXPECT_EQ("", read(510));
  // Every byte, in the body read's steps.
  seek(0, STREAM_SEEK_SET);
  std::string all;
  // 300000 bytes take 588 full reads and a last one of 120, and the empty read after it ends the
  // loop.
  for (std::string piece = read(510); !piece.empty(); piece = read(510)) all += piece;
  EXPECT_TRUE(all == bytes) << all.size() << " vs " << bytes.size();
}

// Each refusal has its own code, in this order: absent property, a type with no stream, a request
// to modify, an interface that does not fit the value, and no interface at all. The same binary
// property is then opened properly, which shows that the request was at fault and not the value.
TEST_F(PropsTest, OpenPropertyRefusals) {
  MessageSpec m;
  m.props.Long(PR_MESSAGE_FLAGS, 1).Binary(PR_RTF_COMPRESSED, {1, 2, 3});
  MemMessage mm(m);
  tv::ComPtr<IUnknown> unk;
  EXPECT_EQ(MAPI_E_NOT_FOUND, mm.msg->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, unk.put()));
  EXPECT_EQ(MAPI_E_NO_SUPPORT, mm.msg->OpenProperty(PR_MESSAGE_FLAGS, &IID_IStream, 0, 0, unk.put()));
  EXPECT_EQ(MAPI_E_NO_ACCESS, mm.msg->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, MAPI_MODIFY, unk.put()));
  EXPECT_EQ(MAPI_E_INTERFACE_NOT_SUPPORTED, mm.msg->OpenProperty(PR_RTF_COMPRESSED, &IID_IMessage, 0, 0, unk.put()));
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, mm.msg->OpenProperty(PR_RTF_COMPRESSED, nullptr, 0, 0, unk.put()));
  ASSERT_EQ(S_OK, mm.msg->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, 0, unk.put()));
  // IID_IStream was asked for, so the pointer can be cast without another query; `unk` still owns
  // the reference.
  IStream* s = static_cast<IStream*>(unk.get());
  std::uint8_t buf[8];
  ULONG read = 0;
  EXPECT_EQ(S_OK, s->Read(buf, 8, &read));
  EXPECT_EQ(3u, read);
  STATSTG st{};
  // Without a name in the result there is nothing to free.
  EXPECT_EQ(S_OK, s->Stat(&st, STATFLAG_NONAME));
  EXPECT_EQ(3u, st.cbSize.QuadPart);
}

// Stored 8-bit texts are read in the message's code page, whatever the process's is.
TEST_F(PropsTest, EightBitTextsUseTheMessageCodePage) {
  const std::string cyrillic1251 = "\xcf\xf0\xe8\xe2\xe5\xf2";  // "Привет"
  const std::string sjis = "\x93\xfa\x96\x7b";                  // "日本"
  const std::string big5 = "\xa4\xa4\xa4\xe5";                  // "中文"
  // Each case names the property that gives the code page, or none when the tag is 0. The locales
  // stand for a page: 1049 for Cyrillic 1251, 1028 for Big5. With internet code page 50220 the
  // stored bytes are nevertheless Shift-JIS, and with no property at all the byte 0xE9 must read
  // as "é".
  struct Case {
    const char* name;
    ULONG tag;
    ULONG value;
    std::string stored;
    const char* expected;
  } cases[] = {
      {"codepage", PR_MESSAGE_CODEPAGE, 1251, cyrillic1251, "Привет"},
      {"internet cpid", PR_INTERNET_CPID, 1251, cyrillic1251, "Привет"},
      {"iso-2022-jp", PR_INTERNET_CPID, 50220, sjis, "日本"},
      {"locale", PR_MESSAGE_LOCALE_ID, 1049, cyrillic1251, "Привет"},
      {"big5 locale", PR_MESSAGE_LOCALE_ID, 1028, big5, "中文"},
      {"none", 0, 0, "caf\xe9", "café"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSpec m;
    if (c.tag) m.props.Long(c.tag, LONG(c.value));
    m.props.String8(PR_SUBJECT_A, c.stored).String8(PR_BODY_A, c.stored);
    MemMessage mm(m);
    // Asks for the subject alone, so it is value 0 even when a code page property is stored before
    // it.
    SizedSPropTagArray(1, tags) = {1, {PR_SUBJECT_A}};
    ULONG n = 0;
    tv::UniqueMapiBuffer<SPropValue> v;
    ASSERT_EQ(S_OK, mm.msg->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, v.put()));
    // The result is UTF-8, the default ANSI code page, so the stored bytes have been converted and
    // not passed through.
    EXPECT_STREQ(c.expected, v[0].Value.lpszA);
    tv::UniqueMapiBuffer<SPropValue> body;
    ASSERT_EQ(S_OK, HrGetOneProp(mm.msg.get(), PR_BODY_W, body.put()));
    EXPECT_EQ(c.expected, Utf8(body->Value.lpszW));
  }
}

TEST_F(PropsTest, AnsiCodePageSettingShapesEightBitResults) {
  // A named object, because the setting has to last through the fetch; a temporary would be gone
  // at the end of this line.
  const tv::test::ScopedAnsiCodePage acp("1251");
  MessageSpec m;
  m.props.Utf8AsUnicode(PR_SUBJECT_W, "Привет");
  MemMessage mm(m);
  ULONG n = 0;
  tv::UniqueMapiBuffer<SPropValue> v;
  ASSERT_EQ(S_OK, mm.msg->GetProps(nullptr, 0, &n, v.put()));
  EXPECT_EQ(PR_SUBJECT_A, v[0].ulPropTag);
  // Six letters become six bytes in 1251, where UTF-8 would take twelve.
  EXPECT_STREQ("\xcf\xf0\xe8\xe2\xe5\xf2", v[0].Value.lpszA);
}

TEST_F(PropsTest, DamagedValuesComeAsErrorsAndTheRestIsRead) {
  MessageSpec m;
  // An entry whose value stream does not exist: the property is listed, but there is nothing to
  // read.
  BuiltProp missing;
  missing.tag = PR_SUBJECT_W;
  missing.streamless = true;
  m.props.Add(missing).Long(PR_MESSAGE_FLAGS, 9);
  BuiltProp shortGuid;
  shortGuid.tag = PROP_TAG(PT_CLSID, 0x6700);
  // Three bytes, where a GUID needs sixteen.
  shortGuid.bytes = {1, 2, 3};
  m.props.Add(shortGuid);
  MemMessage mm(m);
  ULONG n = 0;
  tv::UniqueMapiBuffer<SPropValue> v;
  ASSERT_EQ(MAPI_W_ERRORS_RETURNED, mm.msg->GetProps(nullptr, 0, &n, v.put()));
  ASSERT_EQ(3u, n);
  EXPECT_EQ(PROP_TAG(PT_ERROR, 0x0037), v[0].ulPropTag);
  EXPECT_EQ(MAPI_E_NOT_FOUND, v[0].Value.err);
  // The sound value between the two damaged ones keeps its place and its content.
  EXPECT_EQ(9, v[1].Value.l);
  EXPECT_EQ(PROP_TAG(PT_ERROR, 0x6700), v[2].ulPropTag);
}

TEST_F(PropsTest, TopLevelFetchReadsNoAttachmentData) {
  MessageSpec m;
  m.props.Unicode(PR_SUBJECT_W, u"small");
  // 4 << 20 is 4 MiB of data, far above the few kilobytes the checks below allow.
  m.AddAttachment(0).props.Binary(PR_ATTACH_DATA_BIN, std::vector<std::uint8_t>(4 << 20, 0x5A));
  MemMessage mm(m);
  ULONG n = 0;
  tv::UniqueMapiBuffer<SPropValue> v;
  ASSERT_EQ(S_OK, mm.msg->GetProps(nullptr, 0, &n, v.put()));
  // MemMessage sets the counter to zero after building, so this covers opening the message and the
  // fetch.
  EXPECT_LT(mm.stats->bytesRead, 4096u);
  // The attachment's own fetch names the data too large instead of reading it.
  tv::ComPtr<IAttach> a;
  ASSERT_EQ(S_OK, mm.msg->OpenAttach(0, nullptr, 0, a.put()));
  tv::UniqueMapiBuffer<SPropValue> av;
  ASSERT_EQ(MAPI_W_ERRORS_RETURNED, a->GetProps(nullptr, 0, &n, av.put()));
  EXPECT_EQ(PROP_TAG(PT_ERROR, 0x3701), av[0].ulPropTag);
  // The counter is not reset in between: the 8192 bytes include the reads already made for the
  // message.
  EXPECT_LT(mm.stats->bytesRead, 8192u);
}

}  // namespace
}  // namespace tv::test
