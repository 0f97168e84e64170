// Compressed RTF, the form in which a message keeps its RTF body (PR_RTF_COMPRESSED): a 16-byte
// header (the size of what follows it, the size of the RTF, the form, a CRC) and then either the
// RTF as it is ("MELA") or the RTF compressed with a 4096-byte sliding dictionary that starts
// out holding a fixed RTF prefix ("LZFu").
//
// The decoder reads only the bytes it is given: every field and token is checked against the end
// of the input before it is read, and a damaged value is reported with the offset (from the start
// of the value) at which the damage shows. The output of the compressed form can grow at most
// eight times the input, so no size field can make it allocate more than that.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rtf {

enum class Form { kUnknown, kCompressed, kUncompressed };

struct Decompressed {
  std::string rtf;          // the RTF bytes (as far as they could be read when `error` is set)
  Form form = Form::kUnknown;
  std::string error;        // empty when the value is sound
  std::size_t offset = 0;   // where the damage shows, from the start of the value
  bool ok() const { return error.empty(); }
};

// Decodes a PR_RTF_COMPRESSED value. The CRC of a compressed value is checked; an uncompressed
// value must carry CRC 0.
Decompressed Decompress(std::string_view value);

// The CRC the format uses (the common CRC-32 table, started at 0, no final inversion).
std::uint32_t Crc(std::string_view bytes, std::uint32_t crc = 0);

// Encodes `rtf` in the compressed form (or, with `compress` false, the uncompressed form): for
// writers and for tests of the decoder. The encoder looks for the longest match in the dictionary,
// up to the 17 bytes a reference can copy.
std::string Compress(std::string_view rtf, bool compress = true);

}  // namespace rtf
