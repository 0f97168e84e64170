// Compressed RTF from arbitrary bytes: the decoder must never read past its input, and what it
// reports must hold together: a sound compressed value re-encodes to a value that decodes to the
// same RTF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtf/compressed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  rtf::Decompressed d = rtf::Decompress(in);
  if (d.offset > size) std::abort();
  if (d.form == rtf::Form::kCompressed && d.rtf.size() > 8 * size) std::abort();
  if (d.ok() && d.rtf.size() <= 256) {
    rtf::Decompressed again = rtf::Decompress(rtf::Compress(d.rtf));
    if (!again.ok() || again.rtf != d.rtf) std::abort();
  }
  return 0;
}
