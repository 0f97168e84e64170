#include "rtf/compressed.h"

#include <array>

namespace rtf {
namespace {

constexpr std::uint32_t kCompressed = 0x75465A4C;    // "LZFu"
constexpr std::uint32_t kUncompressed = 0x414C454D;  // "MELA"
constexpr std::size_t kHeader = 16;
constexpr std::size_t kDictionary = 4096;

// What the dictionary holds before the first byte is decoded; writing starts right after it.
constexpr std::string_view kPrefix =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
static_assert(kPrefix.size() == 207);

constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<std::uint32_t, 256> kTable = MakeTable();

std::uint32_t Le32(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

void PutLe32(std::string* s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string Hex(std::uint32_t v) {
  char b[16];
  static const char digits[] = "0123456789ABCDEF";
  b[0] = '0';
  b[1] = 'x';
  for (int i = 0; i < 8; ++i) b[2 + i] = digits[(v >> (28 - 4 * i)) & 0xF];
  return std::string(b, 10);
}

}  // namespace

std::uint32_t Crc(std::string_view bytes, std::uint32_t crc) {
  for (unsigned char c : bytes) crc = kTable[(crc ^ c) & 0xFF] ^ (crc >> 8);
  return crc;
}

Decompressed Decompress(std::string_view in) {
  Decompressed r;
  auto fail = [&](std::size_t offset, std::string what) {
    if (r.error.empty()) {
      r.error = std::move(what);
      r.offset = offset;
    }
  };
  if (in.size() < kHeader) {
    fail(in.size(), "the value holds " + std::to_string(in.size()) + " bytes, less than its 16-byte header");
    return r;
  }
  const std::uint32_t compSize = Le32(in, 0), rawSize = Le32(in, 4), type = Le32(in, 8), crc = Le32(in, 12);
  if (compSize < kHeader - 4) {
    fail(0, "the size field says " + std::to_string(compSize) + ", less than the 12 header bytes after it");
    return r;
  }
  // The value may carry bytes after the stated size (they are not part of it); a stated size
  // beyond the value means it was cut short.
  std::size_t end = 4 + static_cast<std::size_t>(compSize);
  if (end > in.size()) {
    fail(in.size(), "the value is cut short: its size field says " + std::to_string(end) + " bytes, it holds " +
                        std::to_string(in.size()));
    end = in.size();
  }
  if (type == kUncompressed) {
    r.form = Form::kUncompressed;
    if (crc != 0) fail(12, "an uncompressed value must carry CRC 0, this one carries " + Hex(crc));
    std::size_t n = end - kHeader;
    if (rawSize < n) n = rawSize;
    else if (rawSize > n) fail(end, "the RTF is cut short: the header says " + std::to_string(rawSize) + " bytes, " +
                                        std::to_string(n) + " follow it");
    r.rtf.assign(in.substr(kHeader, n));
    return r;
  }
  if (type != kCompressed) {
    fail(8, "unknown form " + Hex(type) + " (neither compressed, LZFu, nor uncompressed, MELA)");
    return r;
  }
  r.form = Form::kCompressed;
  const std::uint32_t actual = Crc(in.substr(kHeader, end - kHeader));
  if (actual != crc) fail(12, "CRC mismatch: the header says " + Hex(crc) + ", the data gives " + Hex(actual));

  std::array<char, kDictionary> dict{};
  for (std::size_t i = 0; i < kPrefix.size(); ++i) dict[i] = kPrefix[i];
  std::size_t write = kPrefix.size();
  r.rtf.reserve(rawSize < 8 * in.size() ? rawSize : 8 * in.size());
  std::size_t pos = kHeader;
  bool ended = false;
  while (!ended && pos < end) {
    const unsigned control = static_cast<unsigned char>(in[pos++]);
    for (int bit = 0; bit < 8 && !ended; ++bit) {
      if (pos >= end) {
        fail(pos, "the data ends without its end marker");
        return r;
      }
      if (!(control & (1u << bit))) {
        r.rtf.push_back(in[pos]);
        dict[write] = in[pos++];
        write = (write + 1) % kDictionary;
        continue;
      }
      if (pos + 2 > end) {
        fail(pos, "the data ends inside a dictionary reference");
        return r;
      }
      const unsigned ref = static_cast<unsigned>(static_cast<unsigned char>(in[pos])) << 8 |
                           static_cast<unsigned char>(in[pos + 1]);
      pos += 2;
      std::size_t from = ref >> 4;
      const std::size_t length = (ref & 0xF) + 2;
      if (from == write) {
        ended = true;
        break;
      }
      for (std::size_t k = 0; k < length; ++k) {
        const char c = dict[from];
        from = (from + 1) % kDictionary;
        r.rtf.push_back(c);
        dict[write] = c;
        write = (write + 1) % kDictionary;
      }
    }
  }
  if (!ended) {
    fail(pos, "the data ends without its end marker");
    return r;
  }
  if (r.rtf.size() != rawSize)
    fail(4, "the header says the RTF holds " + std::to_string(rawSize) + " bytes, the data gives " +
                std::to_string(r.rtf.size()));
  return r;
}

std::string Compress(std::string_view rtf, bool compress) {
  std::string content;
  if (!compress) {
    content.assign(rtf);
  } else {
    std::array<char, kDictionary> dict{};
    for (std::size_t i = 0; i < kPrefix.size(); ++i) dict[i] = kPrefix[i];
    std::size_t write = kPrefix.size(), filled = kPrefix.size();
    std::size_t i = 0;
    bool done = false;
    while (!done) {
      const std::size_t controlAt = content.size();
      content.push_back(0);
      unsigned control = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (i >= rtf.size()) {
          // The end marker: a reference to the place the next byte would be written.
          control |= 1u << bit;
          content.push_back(static_cast<char>((write >> 4) & 0xFF));
          content.push_back(static_cast<char>((write & 0xF) << 4));
          done = true;
          break;
        }
        // The longest match whose source neither reaches the write position nor is written over
        // while it is copied, among the dictionary bytes written so far.
        std::size_t best = 0, bestAt = 0;
        const std::size_t most = rtf.size() - i < 17 ? rtf.size() - i : 17;
        for (std::size_t at = 0; at < filled && most >= 2; ++at) {
          if (at == write) continue;
          const std::size_t ahead = (write + kDictionary - at) % kDictionary, behind = (at + kDictionary - write) % kDictionary;
          std::size_t limit = most;
          if (ahead < limit) limit = ahead;
          if (behind < limit) limit = behind;
          std::size_t n = 0;
          while (n < limit && dict[(at + n) % kDictionary] == rtf[i + n]) ++n;
          if (n > best) {
            best = n;
            bestAt = at;
          }
        }
        std::size_t take = 1;
        if (best >= 2) {
          control |= 1u << bit;
          const unsigned ref = static_cast<unsigned>(bestAt << 4 | (best - 2));
          content.push_back(static_cast<char>(ref >> 8));
          content.push_back(static_cast<char>(ref & 0xFF));
          take = best;
        } else {
          content.push_back(rtf[i]);
        }
        for (std::size_t k = 0; k < take; ++k) {
          dict[write] = rtf[i++];
          write = (write + 1) % kDictionary;
          if (filled < kDictionary) ++filled;
        }
      }
      content[controlAt] = static_cast<char>(control);
    }
  }
  std::string out;
  PutLe32(&out, static_cast<std::uint32_t>(content.size() + 12));
  PutLe32(&out, static_cast<std::uint32_t>(rtf.size()));
  PutLe32(&out, compress ? kCompressed : kUncompressed);
  PutLe32(&out, compress ? Crc(content) : 0);
  return out + content;
}

}  // namespace rtf
