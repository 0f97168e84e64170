// RTF from arbitrary bytes through the reader that gets back the HTML or text kept in it: it must
// end on every input, never read past it, and give well-formed UTF-8 whatever the escapes say.
// The first byte chooses whether the input is the RTF itself or a compressed RTF value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtf/compressed.h"
#include "rtf/encapsulated.h"

namespace {

bool WellFormed(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!n || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string rtfText(in);
  if (data[0] & 1) {
    rtf::Decompressed d = rtf::Decompress(in);
    rtfText = d.rtf;
  }
  rtf::Unwrapped u = rtf::Unwrap(rtfText);
  if (u.source != rtf::Recognize(rtfText)) std::abort();
  if (u.source == rtf::Source::kRtf && !u.text.empty()) std::abort();
  if (!WellFormed(u.text)) std::abort();
  return 0;
}
