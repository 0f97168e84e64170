// The little-endian reader and writer of tv/bytes.h: byte layout whatever the value (top bits
// set included), reads at and past the end, offsets whose sum with a size wraps size_t, sticky
// failure with its offset, writes that round-trip through the reader, and UTF-16 text as bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tv/bytes.h"

namespace {

using namespace tv::bytes;
// Adding a small number to this value wraps to a small sum, so a bounds check that adds before it
// compares would let it through.
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// Builds the expected bytes by shifting, lowest byte first, so the result depends neither on the
// host's byte order nor on the functions under test. Le(0x0102, 2) gives 02 01.
std::vector<std::uint8_t> Le(std::uint64_t v, int n) {
  std::vector<std::uint8_t> b;
  for (int i = 0; i < n; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
  return b;
}

TEST(Bytes, LoadsAndStoresAreLittleEndianForEveryWidth) {
  struct Case {
    std::uint64_t value;
    int width;
  };
  const Case cases[] = {
      {0x0000, 2}, {0x0102, 2}, {0x7FFF, 2}, {0x8000, 2}, {0xFFFF, 2},
      {0x01020304u, 4}, {0x7FFFFFFFu, 4}, {0x80000000u, 4}, {0xFFFFFFFEu, 4}, {0xFFFFFFFFu, 4},
      {0x0102030405060708ull, 8}, {0x8000000000000000ull, 8}, {0xFFFFFFFFFFFFFFFFull, 8}, {0x00000000FFFFFFFFull, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.value << " in " << std::dec << c.width << " bytes");
    const std::vector<std::uint8_t> want = Le(c.value, c.width);
    // Loads at an odd address: the structures are laid over buffers of any alignment.
    std::uint8_t buf[17] = {};
    std::copy(want.begin(), want.end(), buf + 1);
    std::uint8_t out[17] = {};
    if (c.width == 2) {
      EXPECT_EQ(Load16(buf + 1), c.value);
      Store16(out + 1, std::uint16_t(c.value));
    } else if (c.width == 4) {
      EXPECT_EQ(Load32(buf + 1), c.value);
      Store32(out + 1, std::uint32_t(c.value));
    } else {
      EXPECT_EQ(Load64(buf + 1), c.value);
      Store64(out + 1, c.value);
    }
    EXPECT_EQ(std::vector<std::uint8_t>(out + 1, out + 1 + c.width), want);
    // The zero bytes on both sides of the field are guards. For a width of 8 the field fills
    // out[1] to out[8], and out[9] must still be 0.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1 + c.width], 0) << "a store wrote past its width";
  }
}

TEST(Bytes, FieldsReadAndWriteAsStored) {
  Le16 a;
  Le32 b;
  Le64 c;
  a.set(0x8001);
  b.set(0x80000001u);
  c.set(0x8000000000000001ull);
  // The raw bytes are compared as well as get(), because a set() and a get() that shared the same
  // wrong order would still agree with each other.
  EXPECT_EQ(std::vector<std::uint8_t>(a.b, a.b + 2), Le(0x8001, 2));
  EXPECT_EQ(std::vector<std::uint8_t>(b.b, b.b + 4), Le(0x80000001u, 4));
  EXPECT_EQ(std::vector<std::uint8_t>(c.b, c.b + 8), Le(0x8000000000000001ull, 8));
  EXPECT_EQ(a.get(), 0x8001);
  EXPECT_EQ(b.get(), 0x80000001u);
  EXPECT_EQ(c.get(), 0x8000000000000001ull);
}

TEST(Bytes, FitsNeverWrapsTheOffset) {
  struct Case {
    std::size_t size, offset, n;
    bool fits;
  };
  // In {16, 8, kMax - 7} the sum wraps to exactly 0 and would seem to fit. An empty range still
  // needs an offset inside the data or at its end: {16, 16, 0} fits, {16, 17, 0} does not.
  const Case cases[] = {
      {16, 0, 16, true},          {16, 12, 4, true},          {16, 13, 4, false},        {16, 16, 0, true},
      {16, 17, 0, false},         {0, 0, 0, true},            {0, 0, 1, false},          {16, 0, 17, false},
      {16, kMax, 2, false},       {16, kMax - 1, 2, false},   {16, 8, kMax - 7, false},  {16, 8, kMax, false},
      {kMax, kMax, 0, true},      {kMax, kMax - 4, 4, true},  {kMax, kMax - 3, 4, false}, {kMax, 1, kMax, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Fits(c.size, c.offset, c.n), c.fits) << c.size << " bytes, " << c.offset << " + " << c.n;
}

TEST(Bytes, ReadAtOffsetRefusesWhatIsNotThere) {
  const std::vector<std::uint8_t> b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xFF, 0xFF};
  EXPECT_EQ(Read32(b.data(), b.size(), 0), 0x04030201u);
  // Offset 5 takes 06 07 FF FF and ends at byte 9, the size. Offset 6 would need a tenth byte.
  EXPECT_EQ(Read32(b.data(), b.size(), 5), 0xFFFF0706u) << "the last four bytes";
  EXPECT_EQ(Read16(b.data(), b.size(), 7), 0xFFFFu);
  EXPECT_EQ(Read64(b.data(), b.size(), 1), 0xFFFF070605040302ull);
  // For kMax - 3 the end of a 4-byte read wraps to 0, so a check on the sum alone would pass it.
  for (std::size_t at : {std::size_t(6), std::size_t(9), std::size_t(10), kMax, kMax - 1, kMax - 3})
    EXPECT_FALSE(Read32(b.data(), b.size(), at).has_value()) << "offset " << at;
  EXPECT_FALSE(Read16(b.data(), b.size(), 8).has_value());
  EXPECT_FALSE(Read64(b.data(), b.size(), 2).has_value());
  EXPECT_FALSE(Read64(b.data(), b.size(), kMax - 7).has_value());
}

TEST(Bytes, ReaderReadsUpToTheEndAndFailsPastIt) {
  const std::vector<std::uint8_t> b = {0xFE, 0xFF, 0x00, 0x80, 0x01, 0x02, 0x03, 0x80};
  tv::bytes::Reader r(b.data(), b.size());
  // FE FF is 0xFFFE, which is -2 as a signed 16-bit value.
  EXPECT_EQ(r.I16(), -2);
  EXPECT_EQ(r.U16(), 0x8000u);
  EXPECT_TRUE(r.has(4));
  // Asking has() for too much is not a failure: the I32 that follows still succeeds and ok()
  // holds.
  EXPECT_FALSE(r.has(5));
  EXPECT_EQ(r.I32(), std::int32_t(0x80030201u)) << "top bit set: negative";
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.offset(), 8u);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(r.Bytes(0).size(), 0u) << "nothing at the end is there";
  EXPECT_TRUE(r.ok());
  // A failed read returns 0, which a stored zero byte would give too, so only failed() tells the
  // two apart.
  EXPECT_EQ(r.U8(), 0u);
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.failedAt(), 8u);
  EXPECT_EQ(r.offset(), 8u);
}

TEST(Bytes, ReaderFailureIsStickyAndKeepsItsOffset) {
  const std::vector<std::uint8_t> b = {1, 2, 3, 4, 5, 6, 7};
  struct Case {
    const char* what;
    std::size_t before;  // bytes read first
    // Makes the one call that must fail and checks what it returns; the loop below checks the
    // state it leaves in the reader.
    std::function<void(tv::bytes::Reader&)> fail;
  };
  const Case cases[] = {
      {"a 4-byte read with 3 left", 4, [](tv::bytes::Reader& r) { EXPECT_EQ(r.U32(), 0u); }},
      {"an 8-byte read of 7", 0, [](tv::bytes::Reader& r) { EXPECT_EQ(r.U64(), 0u); }},
      {"a 2-byte read with 1 left", 6, [](tv::bytes::Reader& r) { EXPECT_EQ(r.I16(), 0); }},
      {"bytes past the end", 2, [](tv::bytes::Reader& r) { EXPECT_TRUE(r.Bytes(6).empty()); }},
      {"a skip whose end wraps", 3, [](tv::bytes::Reader& r) { EXPECT_FALSE(r.Skip(kMax - 1)); }},
      {"bytes whose end wraps", 1, [](tv::bytes::Reader& r) { EXPECT_TRUE(r.Bytes(kMax).empty()); }},
      {"a copy past the end", 5, [](tv::bytes::Reader& r) {
         // Two bytes are left and four are asked for. The 9s would show a copy that wrote what it
         // could before it failed.
         std::uint8_t out[4] = {9, 9, 9, 9};
         EXPECT_FALSE(r.Copy(out, 4));
         EXPECT_EQ(out[0], 9) << "a failed copy writes nothing";
       }},
      {"a sub-reader past the end", 4, [](tv::bytes::Reader& r) { EXPECT_TRUE(r.Sub(4).failed()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a new reader, because a failure cannot be undone: even Seek(0) is refused
    // afterwards.
    tv::bytes::Reader r(b.data(), b.size());
    ASSERT_TRUE(r.Skip(c.before));
    c.fail(r);
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.failedAt(), c.before);
    EXPECT_EQ(r.offset(), c.before) << "a failed read leaves the cursor";
    // Later reads fail too, even those that would fit, and the first failure's offset stays.
    EXPECT_EQ(r.U8(), 0u);
    // Zero bytes would fit anywhere, so this is false only because the reader has failed.
    EXPECT_FALSE(r.has(0));
    EXPECT_FALSE(r.Seek(0));
    EXPECT_EQ(r.failedAt(), c.before);
  }
}

TEST(Bytes, ReaderSeeksWithinTheDataOnly) {
  const std::vector<std::uint8_t> b = {0x11, 0x22, 0x33, 0x44, 0x55};
  tv::bytes::Reader r(b.data(), b.size());
  ASSERT_TRUE(r.Seek(1));
  EXPECT_EQ(r.U32(), 0x55443322u);
  // The end itself, offset 5 of 5, is a valid place to seek to; only the read there fails.
  ASSERT_TRUE(r.Seek(5));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.U8(), 0u);
  EXPECT_EQ(r.failedAt(), 5u);

  for (std::size_t at : {std::size_t(6), kMax}) {
    tv::bytes::Reader s(b.data(), b.size());
    EXPECT_FALSE(s.Seek(at));
    EXPECT_TRUE(s.failed());
    // A failed seek reports the offset that was asked for, while the cursor stays at 0. A failed
    // read or skip reports the cursor.
    EXPECT_EQ(s.failedAt(), at);
    EXPECT_EQ(s.offset(), 0u);
  }
}

TEST(Bytes, SubReaderSeesOnlyItsPart) {
  const std::vector<std::uint8_t> b = {1, 0, 0, 0, 2, 0, 0, 0, 3};
  tv::bytes::Reader r(b.data(), b.size());
  r.Skip(1);
  // Sub() moves the parent past the part, from 1 to 5. The part holds 00 00 00 02, which reads as
  // 0x02000000.
  tv::bytes::Reader part = r.Sub(4);
  EXPECT_EQ(r.offset(), 5u);
  EXPECT_EQ(part.size(), 4u);
  EXPECT_EQ(part.U32(), 0x02000000u);
  // The parent's next byte is 0 as well, so the value alone would not show a read past the part;
  // failed() does.
  EXPECT_EQ(part.U8(), 0u);
  EXPECT_TRUE(part.failed());
  EXPECT_TRUE(r.ok()) << "the sub-reader's failure is its own";
}

TEST(Bytes, EmptyReaderHasNothing) {
  tv::bytes::Reader none;
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.U8(), 0u);
  EXPECT_TRUE(none.failed());
  // With a null pointer the stated size of 100 is dropped, so the bounds check refuses a read
  // before the pointer is used.
  tv::bytes::Reader null(nullptr, 100);
  EXPECT_EQ(null.size(), 0u) << "no data, no bytes";
  EXPECT_FALSE(null.has(1));
}

TEST(Bytes, WriterAppendsWhatTheReaderReadsBack) {
  std::vector<std::uint8_t> out = {0xAA};
  // The writer appends straight to out, so the vector's own size can be checked while the writer
  // is in use.
  tv::bytes::BasicWriter w(out);
  w.U8(0x80);
  w.U16(0x8001);
  w.U32(0x80000002u);
  w.U64(0x8000000000000003ull);
  const std::uint8_t raw[3] = {0xFF, 0x00, 0x7F};
  w.Bytes(raw, 3);
  // A null source is accepted with a length of 0 and adds nothing to the total below.
  w.Bytes(nullptr, 0);
  w.Zeros(2);
  ASSERT_EQ(out.size(), 1u + 1 + 2 + 4 + 8 + 3 + 2);
  EXPECT_EQ(w.size(), out.size());

  tv::bytes::Reader r(out.data(), out.size());
  EXPECT_EQ(r.U8(), 0xAAu) << "appended after what was there";
  EXPECT_EQ(r.U8(), 0x80u);
  EXPECT_EQ(r.U16(), 0x8001u);
  EXPECT_EQ(r.U32(), 0x80000002u);
  EXPECT_EQ(r.I64(), std::int64_t(0x8000000000000003ull));
  // These five bytes are the three raw ones followed by the two from Zeros(2).
  auto tail = r.Bytes(5);
  EXPECT_EQ(std::vector<std::uint8_t>(tail.begin(), tail.end()), (std::vector<std::uint8_t>{0xFF, 0x00, 0x7F, 0, 0}));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Bytes, TextUnitsAreTwoLittleEndianBytesEach) {
  // Units with either byte 0 or 0xFF, a surrogate and the largest unit, at an odd address.
  const char16_t text[] = {u'A', 0x0100, 0x00FF, 0xFF00, 0xD83D, 0xFFFF, 0};
  // The count takes in the closing 0, which must be stored like the other units and not end the
  // copy.
  const std::size_t n = 7;
  std::vector<std::uint8_t> want;
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<std::uint8_t> b = Le(text[i], 2);
    want.insert(want.end(), b.begin(), b.end());
  }
  // One guard byte before the 14 bytes of text and one after.
  std::uint8_t stored[2 * n + 2] = {};
  StoreUnits16(stored + 1, text, n);
  EXPECT_EQ(std::vector<std::uint8_t>(stored + 1, stored + 1 + 2 * n), want);
  EXPECT_EQ(stored[0], 0);
  EXPECT_EQ(stored[2 * n + 1], 0) << "a store wrote past its units";

  std::uint16_t back[n + 1] = {};
  // The mark is not zero because the last unit of the text is: a stray zero written here would
  // otherwise go unseen.
  back[n] = 0x5A5A;
  LoadUnits16(stored + 1, n, back);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(back[i], text[i]) << "unit " << i;
  EXPECT_EQ(back[n], 0x5A5A) << "a load wrote past its units";

  std::vector<std::uint8_t> out = {0xAA};
  BasicWriter w(out);
  w.Units16(text, n);
  w.Units16(text, 0);
  ASSERT_EQ(out.size(), 1 + 2 * n);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 1, out.end()), want);
}

TEST(Bytes, WriterStoresOnlyOverBytesItHolds) {
  std::string out(10, '\0');  // any container of bytes: std::string too
  tv::bytes::BasicWriter w(out);
  EXPECT_TRUE(w.Store64At(2, 0x8000000000000000ull)) << "8 bytes at 2 of 10 end at the end";
  EXPECT_FALSE(w.Store64At(3, 0)) << "8 bytes at 3 of 10 run past the end";
  // This overwrites bytes 6 to 9, the upper half of the 64-bit value stored at 2. The reads at the
  // end therefore find 0 in bytes 2 to 5 and 0xFFFFFFFE after them.
  EXPECT_TRUE(w.Store32At(6, 0xFFFFFFFEu));
  EXPECT_TRUE(w.Store16At(0, 0x8000));
  const std::string before = out;
  // Offset 7 is the first that is too late, since 7 + 4 is 11 and the string holds 10. For kMax -
  // 3 the sum wraps to 0.
  for (std::size_t at : {std::size_t(7), std::size_t(10), kMax, kMax - 3}) EXPECT_FALSE(w.Store32At(at, 1)) << at;
  EXPECT_FALSE(w.Store16At(9, 1));
  EXPECT_EQ(out, before) << "a refused store changes nothing";
  EXPECT_EQ(out.size(), 10u);
  tv::bytes::Reader r(out.data(), out.size());
  EXPECT_EQ(r.U16(), 0x8000u);
  EXPECT_EQ(r.U32(), 0u);
  EXPECT_EQ(r.U32(), 0xFFFFFFFEu);
}

TEST(Bytes, SpanWriterFillsItsBufferAndRefusesMore) {
  std::uint8_t buf[8] = {};
  // The writer is told of 7 of the 8 bytes, so buf[7] shows any write past its limit.
  tv::bytes::SpanWriter w(buf, 7);
  EXPECT_TRUE(w.U16(0xFFFF));
  EXPECT_TRUE(w.U32(0x80000000u));
  EXPECT_FALSE(w.U16(0x1234)) << "2 bytes with 1 left";
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.failedAt(), 6u);
  EXPECT_FALSE(w.U8(0x55)) << "sticky: a byte that would fit is refused too";
  EXPECT_FALSE(w.Bytes("x", 1));
  EXPECT_EQ(w.offset(), 6u);
  // The refused U16 left buf[6] at 0 although one byte was free: a write that does not fit is not
  // done in part.
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 8), (std::vector<std::uint8_t>{0xFF, 0xFF, 0, 0, 0, 0x80, 0, 0}));

  tv::bytes::SpanWriter exact(buf, 8);
  EXPECT_TRUE(exact.U64(0x0102030405060708ull));
  EXPECT_TRUE(exact.ok());
  EXPECT_EQ(exact.remaining(), 0u);
  // Zero bytes fit even in a full writer. This has to come before the refused request, whose
  // failure would stick.
  EXPECT_TRUE(exact.Zeros(0));
  EXPECT_FALSE(exact.Zeros(kMax)) << "a size that would wrap the end";
  // The refused Zeros() has not cleared the bytes already written.
  EXPECT_EQ(Load64(buf), 0x0102030405060708ull);
}

}  // namespace
