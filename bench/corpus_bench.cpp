// Throughput of the module as a host sees it: for every .msg file given (folders are searched),
// the time of OpenNavigator + GetValues of the eleven names (the body included) + Release, next
// to the floor: open() + read() of every byte + close() of the same file. The two are measured
// interleaved, file by file and round by round, so that the machine's noise hits both alike.
// Prints per-file medians and the median over files.
//
//   corpus_bench [--json] [--repeat N] [--cold] [--floor-apart] [--names A,B,...] [--module PATH] PATH...
//
// --cold drops the file's pages from the page cache (posix_fadvise DONTNEED) before every
// measured step, so both sides read from the disk. --names reads those attributes instead of
// the eleven names. --floor-apart measures a file's floor after all of its module rounds
// instead of between them: reading every byte of a file far larger than the processor's caches
// evicts them, and the module round after it would pay for the floor's reads (the attachment
// benchmarks, whose files hold up to 100 MiB of data the module never reads, use it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "record_array.h"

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

// The floor: what any reader must do at least, open the file, read every byte, close it.
bool ReadBytes(const std::string& path, std::vector<char>& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && buf.size() < std::size_t(st.st_size)) buf.resize(std::size_t(st.st_size));
  std::size_t done = 0;
  while (ok && done < std::size_t(st.st_size)) {
    const ssize_t n = ::read(fd, buf.data() + done, std::size_t(st.st_size) - done);
    if (n <= 0) ok = n == 0;
    if (n <= 0) break;
    done += std::size_t(n);
  }
  ::close(fd);
  return ok;
}

// Drops the file's pages from the page cache (they are clean: nothing is lost).
void DropFromCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}


std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 15;
  bool json = false, cold = false, floorApart = false;
  host::ModuleChoice choice;
  std::vector<std::string> names(host::kPropertyNames, host::kPropertyNames + 11);
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    else if (a == "--module" && i + 1 < argc) choice = {host::ModuleChoice::kPath, argv[++i]};
    else if (a == "--names" && i + 1 < argc) names = Split(argv[++i]);
    else if (a == "--json") json = true;
    else if (a == "--cold") cold = true;
    else if (a == "--floor-apart") floorApart = true;
    else if (std::filesystem::is_directory(a)) {
      std::vector<std::string> found;
      for (auto& e : std::filesystem::recursive_directory_iterator(a)) {
        std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".msg" || ext == ".MSG")) found.push_back(e.path().string());
      }
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else files.push_back(a);
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: corpus_bench [--json] [--repeat N] [--cold] [--floor-apart] [--names A,B,...] [--module PATH] PATH...\n");
    return 2;
  }

  host::ModuleSession session;
  std::string problem;
  tv::ComPtr<IOrbelFileFormat> format;
  HRESULT hr = session.Open(choice, &problem);
  if (SUCCEEDED(hr)) hr = session.CreateFormat(format.put(), &problem);
  if (FAILED(hr)) {
    std::fprintf(stderr, "corpus_bench: %s (0x%08X)\n", problem.c_str(), static_cast<unsigned>(hr));
    return 1;
  }

  std::vector<std::u16string> attributes;
  for (const auto& n : names) attributes.push_back(host::Widen(n));
  std::vector<double> plugin, bytes, ratios;
  int failed = 0;
  long long totalBytes = 0;
  std::vector<char> buf;
  std::string perFile;
  for (const auto& f : files) {
    WString w = host::Widen(f);
    BSTR path = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    std::vector<double> tp, tb;
    bool ok = true;
    for (int k = 0; k < repeat + 1 && ok; ++k) {  // the first round warms the caches and is not counted
      tv::test::RecordArray recs(attributes);
      if (cold) DropFromCache(f);
      auto t0 = Clock::now();
      tv::ComPtr<IOrbelFileNavigator> nav;
      HRESULT h = format->OpenNavigator(path, 0, nav.put());
      if (SUCCEEDED(h) && nav) h = nav->GetValues(0, 0, 0, recs.count(), recs.data());
      nav.reset();  // the release is part of the time measured
      double us = MicrosSince(t0);
      if (FAILED(h)) ok = false;
      if (k > 0) tp.push_back(us);
      if (floorApart) continue;
      if (cold) DropFromCache(f);
      auto t1 = Clock::now();
      if (!ReadBytes(f, buf)) ok = false;
      double ub = MicrosSince(t1);
      if (k > 0) tb.push_back(ub);
    }
    for (int k = 0; floorApart && k < repeat + 1 && ok; ++k) {
      if (cold) DropFromCache(f);
      auto t1 = Clock::now();
      if (!ReadBytes(f, buf)) ok = false;
      double ub = MicrosSince(t1);
      if (k > 0) tb.push_back(ub);
    }
    SysFreeString(path);
    if (!ok) {
      ++failed;
      continue;
    }
    totalBytes += static_cast<long long>(std::filesystem::file_size(f));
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
