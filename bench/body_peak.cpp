// Peak memory of one body read: opens a navigator on FILE, reads BODY once through GetValues and
// prints the size of the text the host received. Run it under `/usr/bin/time -v` (bench/run.sh
// does, on a message with a 100 MiB body read through its stream): the maximum resident set
// against the text's size tells how many copies of the body the read held at once.
//
//   body_peak [--module PATH] FILE
#include <cstdio>
#include <string>

#include "host/module_host.h"
#include "host/text.h"
#include "record_array.h"

int main(int argc, char** argv) {
  host::ModuleChoice choice;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--module" && i + 1 < argc) choice = {host::ModuleChoice::kPath, argv[++i]};
    else file = a;
  }
  if (file.empty()) {
    std::fprintf(stderr, "usage: body_peak [--module PATH] FILE\n");
    return 2;
  }
  host::ModuleSession session;
  std::string problem;
  tv::ComPtr<IOrbelFileFormat> format;
  HRESULT hr = session.Open(choice, &problem);
  if (SUCCEEDED(hr)) hr = session.CreateFormat(format.put(), &problem);
  if (FAILED(hr)) {
    std::fprintf(stderr, "body_peak: %s (0x%08X)\n", problem.c_str(), static_cast<unsigned>(hr));
    return 1;
  }
  const WString w = host::Widen(file);
  BSTR path = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  tv::test::RecordArray recs({u"BODY"});
  tv::ComPtr<IOrbelFileNavigator> nav;
  hr = format->OpenNavigator(path, 0, nav.put());
  if (SUCCEEDED(hr) && nav) hr = nav->GetValues(0, 0, 0, recs.count(), recs.data());
  SysFreeString(path);
  if (FAILED(hr) || recs[0].handled != 1 || recs[0].value.vt != VT_BSTR) {
    std::fprintf(stderr, "body_peak: the body of %s was not read (0x%08X)\n", file.c_str(), static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("body text: %u bytes\n", SysStringByteLen(recs[0].value.bstrVal));
  return 0;
}
