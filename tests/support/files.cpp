/*
 * Reads a file in binary mode, 64 KiB at a time, appending each chunk until fread returns 0.
 */
#include "files.h"

#include <cstdio>

namespace tv::test {

std::string ReadFileBytes(const std::filesystem::path& path) {
  std::string out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace tv::test
