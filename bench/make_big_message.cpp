// Writes a large message for the write-amount benchmark: a short Unicode subject and body, and
// one attachment whose data fills the file to about the size asked for.
//
//   make_big_message PATH [MIB]      (default 20 MiB)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/msg_builder.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_big_message PATH [MIB]\n");
    return 2;
  }
  const double mib = argc > 2 ? std::atof(argv[2]) : 20.0;
  tv::test::MessageSpec m;
  m.props.Utf8AsUnicode(PR_MESSAGE_CLASS_W, "IPM.Note")
      .Utf8AsUnicode(PR_SUBJECT_W, "A large message")
      .Utf8AsUnicode(PR_SENDER_NAME_W, "Ada Lovelace")
      .Utf8AsUnicode(PR_DISPLAY_TO_W, "Charles Babbage")
      .Utf8AsUnicode(PR_BODY_W, "The attachment makes this message large.")
      .Systime(PR_CLIENT_SUBMIT_TIME, 0x01DA6EC2EAA14800ull)
      .Long(PR_MESSAGE_FLAGS, 1);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(mib * 1024 * 1024));
  std::uint32_t x = 2463534242u;  // incompressible, deterministic bytes
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  m.AddAttachment(0)
      .props.Long(PR_ATTACH_METHOD, 1)
      .Utf8AsUnicode(PR_ATTACH_LONG_FILENAME_W, "data.bin")
      .Binary(PR_ATTACH_DATA_BIN, data);
  HRESULT hr = tv::test::WriteMsgFile(argv[1], m);
  if (FAILED(hr)) {
    std::fprintf(stderr, "make_big_message: 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  return 0;
}
