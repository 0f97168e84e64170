/*
 * Plumbing for the storage tests: it writes and reads compound files through the storage
 * interfaces and reads the same files through an external Python helper for comparison. PutStream
 * builds content; DumpFile opens a file read-only and hands its root to DumpStorage, which walks
 * it into a map from path to bytes. OlefileViews runs the helper through RunCommand and parses its
 * text into a map from path to size and checksum. SizeCrc puts bytes from the first map into the
 * form of the second, so a test can compare the two stream by stream.
 */
#include "storage_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child.h"
#include "tv/utf.h"

namespace st {

std::u16string W(const std::string& s) { return tv::FromUtf8(s); }

// The reflected CRC-32 that zlib also computes, one byte at a time; the table is filled on the
// first call. The nine bytes "123456789" give cbf43926.
std::uint32_t Crc32(const std::string& data) {
  static std::uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : data) crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

HRESULT Open(const std::string& path, DWORD mode, IStorage** out) {
  std::u16string w = W(path);
  *out = nullptr;
  return StgOpenStorage(w.c_str(), nullptr, mode, nullptr, 0, out);
}

std::uint64_t FileSize(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 ? (std::uint64_t)sb.st_size : 0;
}

// A linear congruential generator on wrapping 32-bit arithmetic. Each byte comes from bits 16 to
// 23, because the low bits of such a generator repeat after very few steps.
std::string Noise(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = (char)(x >> 16);
  }
  return s;
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  ::chmod(path.c_str(), 0644);
  // The destructor flushes and closes the stream, so the bytes can be read back once this returns.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), (std::streamsize)bytes.size());
}

// Adds to *out without clearing it, since the recursion into substorages shares one map. A failing
// element does not stop the walk: the rest is still read, and the first failure is answered at the
// end.
HRESULT DumpStorage(IStorage* stg, std::map<std::string, std::string>* out, const std::string& prefix,
                    std::map<std::string, std::uint64_t>* refused) {
  tv::ComPtr<IEnumSTATSTG> en;
  HRESULT hr = stg->EnumElements(0, nullptr, 0, en.put());
  if (FAILED(hr)) return hr;
  STATSTG s;
  ULONG got = 0;
  HRESULT result = S_OK;
  while (en->Next(1, &s, &got) == S_OK && got == 1) {
    std::string name = tv::ToUtf8(s.pwcsName);
    std::string path = prefix + name;
    if (s.type == STGTY_STREAM) {
      tv::ComPtr<IStream> strm;
      hr = stg->OpenStream(s.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, strm.put());
      if (SUCCEEDED(hr)) {
        std::string data((std::size_t)s.cbSize.QuadPart, '\0');
        ULONG n = 0;
        hr = data.empty() ? S_OK : strm->Read(data.data(), (ULONG)data.size(), &n);
        // A stream shorter than its directory size counts as a failure, so no padded data reaches
        // *out.
        if (SUCCEEDED(hr) && n != data.size()) hr = E_FAIL;
        strm.reset();
        if (SUCCEEDED(hr)) (*out)[path] = data;
      }
      if (FAILED(hr) && refused) (*refused)[path] = s.cbSize.QuadPart;
    } else {
      tv::ComPtr<IStorage> sub;
      hr = stg->OpenStorage(s.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, sub.put());
      if (SUCCEEDED(hr)) hr = DumpStorage(sub.get(), out, path + "/", refused);
    }
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    // The enumerator allocates each name and the caller frees it, here after its last use as a
    // path and as an argument.
    CoTaskMemFree(s.pwcsName);
  }
  return result;
}

HRESULT DumpFile(const std::string& path, std::map<std::string, std::string>* out,
                 std::map<std::string, std::uint64_t>* refused) {
  out->clear();
  tv::ComPtr<IStorage> stg;
  std::u16string w = W(path);
  HRESULT hr = StgOpenStorage(w.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, stg.put());
  if (FAILED(hr)) return hr;
  return DumpStorage(stg.get(), out, "", refused);
}

std::optional<std::string> RunCommand(const std::string& cmd, int* exitCode) {
  const tv::test::ChildResult r = tv::test::RunShell(cmd);
  if (!r.started) return std::nullopt;
  if (exitCode) *exitCode = r.Status();
  return r.out;
}

// Single quotes keep the shell from expanding anything. A quote inside closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

bool HaveTool(const std::string& name) {
  int rc = 0;
  auto out = RunCommand("command -v " + Quote(name) + " >/dev/null 2>&1", &rc);
  return out && rc == 0;
}

std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

std::string SizeCrc(const std::string& bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%zu\t%08x", bytes.size(), Crc32(bytes));
  return buf;
}

std::optional<std::map<std::string, OlefileResult>> OlefileViews(const std::vector<std::string>& files) {
  // -1 means not yet asked; the import is tried once per process and the answer kept.
  static int available = -1;
  if (available < 0) {
    int rc = 0;
    auto out = RunCommand(Python() + " -c 'import olefile' 2>/dev/null", &rc);
    available = out && rc == 0;
  }
  if (!available) return std::nullopt;
  std::string cmd = Python() + " " + Quote(std::string(TV_SOURCE_DIR) + "/tests/platform/storage/olefile_dump.py");
  for (const auto& f : files) cmd += " " + Quote(f);
  int rc = 0;
  auto out = RunCommand(cmd + " 2>/dev/null", &rc);
  if (!out || rc != 0) return std::nullopt;
  std::map<std::string, OlefileResult> all;
  std::istringstream in(*out);
  std::string line;
  OlefileResult* cur = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("== ", 0) == 0) {
      // The pointer stays good while more files are added, because std::map never moves its
      // elements.
      cur = &all[line.substr(3)];
      cur->opened = true;
      continue;
    }
    if (!cur) continue;
    if (line == "OPENERROR") {
      cur->opened = false;
      continue;
    }
    // Only the first tab splits: "a/b", tab, "10", tab, checksum gives the name "a/b" and keeps
    // size and checksum together, as SizeCrc writes them.
    auto tab = line.find('\t');
    if (tab != std::string::npos) cur->streams[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return all;
}

std::optional<std::map<std::string, std::string>> OlefileView(const std::string& file, bool* opened) {
  auto all = OlefileViews({file});
  if (!all) return std::nullopt;
  // A file the helper did not mention gets a fresh entry here, not opened and without streams.
  auto& r = (*all)[file];
  *opened = r.opened;
  return r.streams;
}

// Peels off one storage per call: "a/b/c" opens or creates a, then b inside it, then writes stream
// c. An existing stream is replaced, and empty bytes still leave an empty stream.
HRESULT PutStream(IStorage* root, const std::string& path, const std::string& bytes) {
  auto slash = path.find('/');
  if (slash != std::string::npos) {
    std::u16string name = W(path.substr(0, slash));
    tv::ComPtr<IStorage> sub;
    HRESULT hr =
        root->OpenStorage(name.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, sub.put());
    if (FAILED(hr)) hr = root->CreateStorage(name.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, sub.put());
    if (FAILED(hr)) return hr;
    return PutStream(sub.get(), path.substr(slash + 1), bytes);
  }
  std::u16string name = W(path);
  tv::ComPtr<IStream> s;
  HRESULT hr = root->CreateStream(name.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0, 0, s.put());
  if (FAILED(hr)) return hr;
  ULONG n = 0;
  return bytes.empty() ? S_OK : s->Write(bytes.data(), (ULONG)bytes.size(), &n);
}

}  // namespace st
