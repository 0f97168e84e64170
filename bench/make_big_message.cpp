// Writes large messages for the benchmarks, with the project's message builder.
//
//   make_big_message PATH [MIB]                   short texts and one attachment whose data fills
//                                                 the file to about MIB MiB (default 20)
//   make_big_message --body PATH MIB              a Unicode body of MIB MiB, no attachment
//   make_big_message --attachments PATH N KIB     N attachments, each with a long file name and
//                                                 KIB KiB of data
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msgbuilder/msg_builder.h"

namespace {

// Incompressible, deterministic bytes.
std::vector<std::uint8_t> Noise(std::size_t n) {
  std::vector<std::uint8_t> data(n);
  std::uint32_t x = 2463534242u;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return data;
}

tv::test::MessageSpec Base(const char* body) {
  tv::test::MessageSpec m;
  m.props.Utf8AsUnicode(PR_MESSAGE_CLASS_W, "IPM.Note")
      .Utf8AsUnicode(PR_SUBJECT_W, "A large message")
      .Utf8AsUnicode(PR_SENDER_NAME_W, "Ada Lovelace")
      .Utf8AsUnicode(PR_DISPLAY_TO_W, "Charles Babbage")
      .Systime(PR_CLIENT_SUBMIT_TIME, 0x01DA6EC2EAA14800ull)
      .Long(PR_MESSAGE_FLAGS, 1);
  if (body) m.props.Utf8AsUnicode(PR_BODY_W, body);
  return m;
}

int Write(const char* path, const tv::test::MessageSpec& m) {
  HRESULT hr = tv::test::WriteMsgFile(path, m);
  if (FAILED(hr)) {
    std::fprintf(stderr, "make_big_message: 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && !std::strcmp(argv[1], "--body")) {
    tv::test::MessageSpec m = Base(nullptr);
    const std::size_t units = static_cast<std::size_t>(std::atof(argv[3]) * 1024 * 1024 / 2);
    std::u16string body(units, u' ');
    const char16_t* line = u"The quick brown fox jumps over the lazy dog \u00e9\u4e2d\r\n";
    const std::size_t len = std::char_traits<char16_t>::length(line);
    for (std::size_t i = 0; i < units; ++i) body[i] = line[i % len];
    m.props.Unicode(PR_BODY_W, body);
    return Write(argv[2], m);
  }
  if (argc >= 5 && !std::strcmp(argv[1], "--attachments")) {
    tv::test::MessageSpec m = Base("A message with many attachments.");
    const int n = std::atoi(argv[3]);
    const std::vector<std::uint8_t> data = Noise(static_cast<std::size_t>(std::atof(argv[4]) * 1024));
    for (int i = 0; i < n; ++i) {
      m.AddAttachment(static_cast<ULONG>(i))
          .props.Long(PR_ATTACH_METHOD, 1)
          .Utf8AsUnicode(PR_ATTACH_LONG_FILENAME_W, "file " + std::to_string(i) + ".bin")
          .Binary(PR_ATTACH_DATA_BIN, data);
    }
    return Write(argv[2], m);
  }
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: make_big_message PATH [MIB] | --body PATH MIB | --attachments PATH N KIB\n");
    return 2;
  }
  const double mib = argc > 2 ? std::atof(argv[2]) : 20.0;
  tv::test::MessageSpec m = Base("The attachment makes this message large.");
  m.AddAttachment(0)
      .props.Long(PR_ATTACH_METHOD, 1)
      .Utf8AsUnicode(PR_ATTACH_LONG_FILENAME_W, "data.bin")
      .Binary(PR_ATTACH_DATA_BIN, Noise(static_cast<std::size_t>(mib * 1024 * 1024)));
  return Write(argv[1], m);
}
