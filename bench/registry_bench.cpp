// Registry file loads and saves against a plain copy of the same file.
//
// Builds a large machine hive (default 39 MB: class registrations of many servers, a key with
// many values, long binary values), then runs rounds that each time, interleaved so that the
// noise of a shared machine falls on all three alike:
//   copy  read the hive file and write its bytes to a new file (read(2)/write(2), 64 KiB blocks)
//   load  the first query after the file changed: the registry reads and parses the whole file
//   save  one value changed: the registry writes the whole tree to a temporary file and renames it
// and prints the median of each, the ratios load/copy and save/copy (target: at most 10 each),
// and the peak resident memory of the process.
//
//   registry_bench [--mb N] [--rounds N] [--json]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "env.h"
#include "temp_dir.h"
#include "tv/registry.h"
#include "tv/utf.h"
#include "win32.h"

namespace fs = std::filesystem;

namespace {

void AppendUtf16(std::string& out, const std::string& ascii) {
  for (char c : ascii) {
    out.push_back(c);
    out.push_back(0);
  }
}

std::string Guid(unsigned i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%04X-%012X}", i * 2654435761u, i & 0xFFFF, (i >> 3) & 0xFFFF,
                (i * 7) & 0xFFFF, i * 40503u);
  return buf;
}

// A hive file in the registry editor's format, of about `bytes` bytes, with keys in the order the
// registry writes them (so that the save writes back the same bytes in the same order).
std::string MakeHive(std::size_t bytes) {
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE]\r\n\r\n";
  text += "[HKEY_LOCAL_MACHINE\\Software]\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Bench]\r\n";
  // One key with many values, and long binary values continued over lines.
  for (unsigned v = 0; v < 20000; ++v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "\"Setting%05u\"=dword:%08x\r\n", v, v * 37u);
    text += buf;
  }
  for (unsigned v = 0; v < 200; ++v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "\"Blob%03u\"=hex:", v);
    std::string line = buf;
    for (unsigned b = 0; b < 2000; ++b) {
      char hx[4];
      std::snprintf(hx, sizeof hx, "%02x", (b * 31 + v) & 0xFF);
      line += hx;
      if (b + 1 < 2000) {
        line += ",";
        if (line.size() > 76) {
          text += line + "\\\r\n";
          line = "  ";
        }
      }
    }
    text += line + "\r\n";
  }
  text += "\r\n[HKEY_LOCAL_MACHINE\\Software\\Classes]\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID]\r\n\r\n";
  // Sorted names, as the registry enumerates and writes them.
  // Each server takes about 780 bytes of the file (three sections, four values, in UTF-16).
  std::vector<std::string> guids;
  for (unsigned i = 0; text.size() * 2 + guids.size() * 780 < bytes; ++i) guids.push_back(Guid(i));
  std::sort(guids.begin(), guids.end());
  for (const auto& g : guids) {
    std::string k = "[HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\" + g + "]";
    text += k + "\r\n@=\"Bench server object\"\r\n\r\n";
    text += k.substr(0, k.size() - 1) + "\\InprocServer32]\r\n@=\"/opt/bench/lib/server-module.so\"\r\n"
            "\"ThreadingModel\"=\"Both\"\r\n\r\n";
    text += k.substr(0, k.size() - 1) + "\\ProgID]\r\n@=\"Bench.Server.1\"\r\n\r\n";
  }
  std::string file = "\xFF\xFE";
  file.reserve(2 + text.size() * 2);
  AppendUtf16(file, text);
  return file;
}

void WriteFileOrDie(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

// read(2) the whole file and write(2) it to a new file: the cost floor of a load and a save.
void PlainCopy(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) std::exit(1);
  std::string bytes;
  std::vector<char> block(65536);
  for (ssize_t n; (n = ::read(in, block.data(), block.size())) > 0;) bytes.append(block.data(), std::size_t(n));
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(out, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(1);
    done += std::size_t(n);
  }
  ::close(in);
  ::close(out);
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 39;
  int rounds = 7;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mb" && i + 1 < argc) mb = std::size_t(std::atoi(argv[++i]));
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--json") json = true;
    else {
      std::fprintf(stderr, "usage: registry_bench [--mb N] [--rounds N] [--json]\n");
      return 2;
    }
  }

  const tv::test::TempDir scratch("tv-registry-bench");
  const std::string& dir = scratch.path();
  const tv::test::ScopedEnv registryDir("TRELVANE_REGISTRY_DIR", dir);
  const std::string hive = dir + "/machine.reg";
  WriteFileOrDie(hive, MakeHive(mb * 1000 * 1000));
  const auto size = fs::file_size(hive);

  std::vector<double> copy, load, save;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    PlainCopy(hive, dir + "/copy.reg");
    auto t1 = std::chrono::steady_clock::now();
    copy.push_back(Seconds(t0, t1));
    fs::remove(dir + "/copy.reg");

    // A new modification time: the next call reads the file again, as after another process's
    // change.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000 + r, 0}};
    utimensat(AT_FDCWD, hive.c_str(), times, 0);
    HKEY key = nullptr;
    t0 = std::chrono::steady_clock::now();
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Bench", 0, KEY_ALL_ACCESS, &key);
    t1 = std::chrono::steady_clock::now();
    if (rc != ERROR_SUCCESS) {
      std::fprintf(stderr, "open failed: %ld\n", long(rc));
      return 1;
    }
    load.push_back(Seconds(t0, t1));

    DWORD value = DWORD(r) + 1;
    t0 = std::chrono::steady_clock::now();
    rc = RegSetValueExW(key, u"Round", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    t1 = std::chrono::steady_clock::now();
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
      std::fprintf(stderr, "save failed: %ld\n", long(rc));
      return 1;
    }
    save.push_back(Seconds(t0, t1));
  }

  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const double mc = Median(copy), ml = Median(load), ms = Median(save);
  if (json) {
    std::printf("{\"file_bytes\": %llu, \"rounds\": %d, \"copy_s\": %.4f, \"load_s\": %.4f, \"save_s\": %.4f, "
                "\"load_ratio\": %.2f, \"save_ratio\": %.2f, \"max_rss_mb\": %.1f}\n",
                (unsigned long long)size, rounds, mc, ml, ms, ml / mc, ms / mc, usage.ru_maxrss / 1024.0);
  } else {
    std::printf("hive file: %.1f MB, %d rounds (medians)\n", size / 1e6, rounds);
    std::printf("  plain copy  %8.1f ms\n", mc * 1e3);
    std::printf("  load        %8.1f ms   %5.2fx copy (target <= 10x)\n", ml * 1e3, ml / mc);
    std::printf("  save        %8.1f ms   %5.2fx copy (target <= 10x)\n", ms * 1e3, ms / mc);
    std::printf("  peak resident memory %.1f MB\n", usage.ru_maxrss / 1024.0);
  }
  return 0;
}
