// Corpus throughput of the module as a host sees it: for every .msg file of a folder, the time
// of OpenNavigator + GetValues of the eleven names (the body included) + Release, next to the
// time of reading the same file's bytes. Prints per-file medians and the median over files.
//
//   corpus_bench [--json] [--repeat N] [--module PATH] CORPUS_DIR
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/module_host.h"
#include "host/text.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double MicrosSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Reads the whole file into `buf`, as a reader that parses the bytes itself would.
bool ReadBytes(const std::string& path, std::vector<char>& buf) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::fseek(f, 0, SEEK_END);
  long n = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  bool ok = std::fread(buf.data(), 1, buf.size(), f) == buf.size();
  std::fclose(f);
  return ok;
}

struct Records {
  VariableRecord r[11];
  Records() {
    std::memset(r, 0, sizeof r);
    for (int i = 0; i < 11; ++i) {
      host::WString a = host::Widen(host::kPropertyNames[i]);
      r[i].attribute = SysAllocStringLen(a.data(), static_cast<UINT>(a.size()));
      r[i].block = SysAllocString(TVW("MSG"));
      VariantInit(&r[i].value);
    }
  }
  ~Records() {
    for (auto& x : r) {
      SysFreeString(x.attribute);
      SysFreeString(x.block);
      VariantClear(&x.value);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  int repeat = 15;
  bool json = false;
  host::ModuleChoice choice;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    else if (a == "--module" && i + 1 < argc) choice = {host::ModuleChoice::kPath, argv[++i]};
    else if (a == "--json") json = true;
    else dir = a;
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: corpus_bench [--json] [--repeat N] [--module PATH] CORPUS_DIR\n");
    return 2;
  }
  std::vector<std::string> files;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".msg" || ext == ".MSG")) files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());

  host::ModuleSession session;
  std::string problem;
  tv::ComPtr<IOrbelFileFormat> format;
  HRESULT hr = session.Open(choice, &problem);
  if (SUCCEEDED(hr)) hr = session.CreateFormat(format.put(), &problem);
  if (FAILED(hr)) {
    std::fprintf(stderr, "corpus_bench: %s (0x%08X)\n", problem.c_str(), static_cast<unsigned>(hr));
    return 1;
  }

  std::vector<double> plugin, bytes, ratios;
  int failed = 0;
  long long totalBytes = 0;
  std::vector<char> buf;
  std::string perFile;
  for (const auto& f : files) {
    host::WString w = host::Widen(f);
    BSTR path = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    std::vector<double> tp, tb;
    bool ok = true;
    for (int k = 0; k < repeat + 1 && ok; ++k) {  // the first round warms the caches and is not counted
      Records recs;
      auto t0 = Clock::now();
      IOrbelFileNavigator* nav = nullptr;
      HRESULT h = format->OpenNavigator(path, 0, &nav);
      if (SUCCEEDED(h) && nav) {
        h = nav->GetValues(0, 0, 0, 11, recs.r);
        nav->Release();
      }
      double us = MicrosSince(t0);
      if (FAILED(h)) ok = false;
      auto t1 = Clock::now();
      ReadBytes(f, buf);
      double ub = MicrosSince(t1);
      if (k > 0) {
        tp.push_back(us);
        tb.push_back(ub);
      }
    }
    SysFreeString(path);
    if (!ok) {
      ++failed;
      continue;
    }
    totalBytes += static_cast<long long>(buf.size());
    double mp = Median(tp), mb = Median(tb);
    plugin.push_back(mp);
    bytes.push_back(mb);
    ratios.push_back(mb > 0 ? mp / mb : 0);
    if (!json) std::printf("%10.1f us %9.1f us  %s\n", mp, mb, f.c_str());
    perFile += std::string(perFile.empty() ? "" : ", ") + host::JsonQuote(f) + ": [" + std::to_string(mp) + ", " +
               std::to_string(mb) + "]";
  }
  double medPlugin = Median(plugin), medBytes = Median(bytes), medRatio = Median(ratios);
  if (json) {
    std::printf("{\"files\": %zu, \"opened\": %zu, \"failed\": %d, \"bytes\": %lld, \"median_us\": %.1f, "
                "\"median_read_bytes_us\": %.1f, \"median_ratio_to_read\": %.2f, \"ratio_of_medians\": %.2f, "
                "\"per_file\": {%s}}\n",
                files.size(), plugin.size(), failed, totalBytes, medPlugin, medBytes, medRatio,
                medBytes > 0 ? medPlugin / medBytes : 0, perFile.c_str());
  } else {
    std::printf("files %zu, opened %zu, failed to open %d\n", files.size(), plugin.size(), failed);
    std::printf("median per file: open+GetValues(11)+release %.1f us, reading the bytes %.1f us\n", medPlugin,
                medBytes);
    std::printf("median per-file ratio to reading the bytes: %.2fx (ratio of medians %.2fx)\n", medRatio,
                medBytes > 0 ? medPlugin / medBytes : 0);
  }
  return 0;
}
