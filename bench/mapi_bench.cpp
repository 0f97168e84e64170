// Benchmarks of the messaging layer.
//
//   mapi_bench [CORPUS_DIR] [--big MIB]
//
// 1. Every .msg below CORPUS_DIR (default: the project's corpus): open the file, lay a message
//    over it and fetch all its properties (GetProps, no tag list, flags 0); the time per message
//    is the best of several rounds.
// 2. A message with one attachment of MIB MiB (default 100), written with the message builder:
//    the open of the plug-in (message, all properties, attachment table, each attachment and its
//    properties), with the bytes this process read from files (/proc/self/io rchar) and the
//    growth of its resident memory (VmRSS).
#include "msgbuilder/msg_builder.h"
#include "temp_dir.h"
#include "tv/owners.h"
#include "tv/utf.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

long long ProcField(const char* file, const char* key) {
  std::ifstream in(file);
  std::string k;
  long long v = -1;
  while (in >> k) {
    if (k == key) {
      in >> v;
      return v;
    }
  }
  return -1;
}

// A message on its storage; the message goes first (members go in reverse order).
struct Message {
  tv::ComPtr<IStorage> stg;
  tv::ComPtr<IMessage> msg;
};

HRESULT Open(const std::string& path, DWORD mode, Message& m) {
  std::u16string w = tv::FromUtf8(path);
  HRESULT hr = StgOpenStorage(w.c_str(), nullptr, mode, nullptr, 0, m.stg.put());
  if (FAILED(hr)) return hr;
  return OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, MAPIGetDefaultMalloc(), nullptr,
                        m.stg.get(), nullptr, 0, 0, m.msg.put());
}

// What the plug-in's open does: all properties, then every attachment's properties.
HRESULT FetchLikeThePlugin(IMessage* msg, ULONG& props, ULONG& attachments) {
  ULONG n = 0;
  tv::UniqueMapiBuffer<SPropValue> v;
  HRESULT hr = msg->GetProps(nullptr, 0, &n, v.put());
  if (FAILED(hr)) return hr;
  props = n;
  v.reset();
  tv::ComPtr<IMAPITable> t;
  if (FAILED(msg->GetAttachmentTable(0, t.put()))) return S_OK;
  tv::UniqueRowSet rows;
  if (SUCCEEDED(HrQueryAllRows(t.get(), nullptr, nullptr, nullptr, 0, rows.put()))) {
    for (ULONG i = 0; i < rows->cRows; ++i) {
      tv::ComPtr<IAttach> a;
      if (FAILED(msg->OpenAttach(rows->aRow[i].lpProps[0].Value.ul, nullptr, 0, a.put()))) continue;
      tv::UniqueMapiBuffer<SPropValue> av;
      ULONG an = 0;
      if (SUCCEEDED(a->GetProps(nullptr, 0, &an, av.put()))) ++attachments;
    }
  }
  return S_OK;
}

void CorpusFigures(const std::string& dir) {
  std::vector<std::string> files;
  if (fs::is_directory(dir))
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file() && e.path().extension() == ".msg") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  std::printf("%-70s %8s %6s %10s\n", "message", "bytes", "props", "GetProps us");
  double total = 0;
  int counted = 0;
  for (const auto& f : files) {
    double best = 1e30;
    ULONG props = 0;
    bool ok = true;
    for (int round = 0; round < 5 && ok; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      Message m;
      if (FAILED(Open(f, STGM_READ | STGM_SHARE_DENY_WRITE, m))) {
        ok = false;
        break;
      }
      ULONG n = 0;
      tv::UniqueMapiBuffer<SPropValue> v;
      if (FAILED(m.msg->GetProps(nullptr, 0, &n, v.put()))) ok = false;
      props = n;
      auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::string name = fs::path(f).lexically_relative(dir).string();
    if (name.size() > 70) name = "..." + name.substr(name.size() - 67);
    if (!ok) {
      std::printf("%-70s %8lld %6s %10s\n", name.c_str(), (long long)fs::file_size(f), "-", "fails");
      continue;
    }
    std::printf("%-70s %8lld %6u %10.0f\n", name.c_str(), (long long)fs::file_size(f), unsigned(props), best);
    total += best;
    ++counted;
  }
  if (counted) std::printf("%d messages, mean open + GetProps %.0f us\n", counted, total / counted);
}

int BigFigures(double mib) {
  const tv::test::TempDir dir("tv_mapi_bench");
  const std::string file = dir.path("big.msg");
  {
    tv::test::MessageSpec m;
    m.props.Utf8AsUnicode(PR_SUBJECT_W, "A message with a large attachment")
        .Utf8AsUnicode(PR_BODY_W, "Short body.")
        .Long(PR_MESSAGE_FLAGS, 1);
    std::vector<std::uint8_t> data(std::size_t(mib * 1024 * 1024));
    std::uint32_t x = 2463534242u;
    for (auto& b : data) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = std::uint8_t(x);
    }
    m.AddAttachment(0)
        .props.Long(PR_ATTACH_METHOD, 1)
        .Utf8AsUnicode(PR_ATTACH_LONG_FILENAME_W, "data.bin")
        .Binary(PR_ATTACH_DATA_BIN, data);
    HRESULT hr = tv::test::WriteMsgFile(file, m);
    if (FAILED(hr)) {
      std::fprintf(stderr, "writing the message failed: 0x%08X\n", unsigned(hr));
      return 1;
    }
  }
  // Measured in a fresh process, so that the writing above leaves no trace in the figures.
  std::printf("\n%.0f MiB attachment (file %lld bytes): open + all properties + attachment properties\n", mib,
              (long long)fs::file_size(file));
  std::fflush(stdout);
  const std::string cmd = "'" + fs::read_symlink("/proc/self/exe").string() + "' --measure '" + file + "'";
  const int rc = std::system(cmd.c_str());
  return rc == 0 ? 0 : 1;
}

int Measure(const std::string& file) {
  const long long rss0 = ProcField("/proc/self/status", "VmRSS:");
  const long long read0 = ProcField("/proc/self/io", "rchar:");
  auto t0 = std::chrono::steady_clock::now();
  ULONG props = 0, attachments = 0;
  Message m;
  HRESULT hr = Open(file, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, m);
  if (SUCCEEDED(hr)) hr = FetchLikeThePlugin(m.msg.get(), props, attachments);
  auto t1 = std::chrono::steady_clock::now();
  const long long rss1 = ProcField("/proc/self/status", "VmRSS:");
  const long long read1 = ProcField("/proc/self/io", "rchar:");
  std::printf("  result 0x%08X, %u properties, %u attachments opened\n", unsigned(hr), unsigned(props),
              unsigned(attachments));
  std::printf("  bytes read from files: %lld (%.1f KiB)\n", read1 - read0, (read1 - read0) / 1024.0);
  std::printf("  resident memory added: %lld KiB\n", rss1 - rss0);
  std::printf("  time: %.1f ms\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
  return FAILED(hr) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = TV_CORPUS_DIR;
  double mib = 100;
  if (argc == 3 && !std::strcmp(argv[1], "--measure")) return Measure(argv[2]);
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--big") && i + 1 < argc) mib = std::atof(argv[++i]);
    else dir = argv[i];
  }
  CorpusFigures(dir);
  return BigFigures(mib);
}
