// Helper processes of the hardening tests. Each mode waits for one byte on its standard input
// before it starts its work, so that the test can release many processes at the same instant.
//
//   hardening_child log COUNT NAME        writes COUNT log entries whose message is
//                                         "NAME <i> " plus padding (i from 0), source NAME
//   hardening_child open PATH HOLD_MS     opens PATH through the format object, prints the
//                                         result as "result 0x%08X", keeps the file HOLD_MS ms,
//                                         releases it
// Each prints "ready" when it is about to wait for its go.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "errlog/err_log.h"
#include "plugin/msg_file.h"
#include "plugin/msg_format.h"
#include "tv/owners.h"
#include "tv/utf.h"

namespace {

// Tells the test that this process is ready, then waits for its go.
void WaitForGo() {
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) < 0) {
  }
}

std::u16string Wide(const std::string& s) { return tv::FromUtf8(s); }

int Log(int count, const std::string& name) {
  std::u16string source = Wide(name);
  WaitForGo();
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    // Entries of different lengths, so that a torn or interleaved write cannot line up by chance.
    std::u16string message = Wide(name + " " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 13) * 7, 'x'));
    ErrLogEntry entry{};
    GetLocalTime(&entry.Time);
    entry.Code = i;
    entry.Level = 8192;
    if (!theErrLog.WriteEntry(&entry, TVW("Hardening::Log"), reinterpret_cast<const WCHAR*>(message.c_str()),
                              reinterpret_cast<const WCHAR*>(source.c_str())))
      ++failed;
  }
  std::printf("failed %d\n", failed);
  return failed ? 1 : 0;
}

int Open(const std::string& path, int holdMs) {
  CComObject<CMsgFormat>* object = nullptr;
  if (FAILED(CComObject<CMsgFormat>::CreateInstance(&object)) || !object) return 3;
  tv::ComPtr<IOrbelFileFormat> format(object);  // CreateInstance hands over no reference
  std::u16string w = Wide(path);
  BSTR bpath = SysAllocString(reinterpret_cast<const WCHAR*>(w.c_str()));
  WaitForGo();
  tv::ComPtr<IOrbelFileNavigator> nav;
  HRESULT hr = format->OpenNavigator(bpath, 0, nav.put());
  std::printf("result 0x%08X\n", static_cast<unsigned>(hr));
  std::fflush(stdout);
  if (nav) {
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    nav.reset();
  }
  SysFreeString(bpath);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "log" && argc == 4) return Log(std::atoi(argv[2]), argv[3]);
  if (mode == "open" && argc == 4) return Open(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: hardening_child log COUNT NAME | open PATH HOLD_MS\n");
  return 2;
}
