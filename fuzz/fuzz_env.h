// Process set-up shared by the fuzz targets: a private scratch folder that holds the input file,
// the user's data folder (where the error log goes) and the registry files, so that a fuzzing
// run touches nothing of the user's and never shows a message box.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "temp_dir.h"
#include "tv/seams/kernel.h"

namespace fuzz {

// The process's scratch folder (in $TV_FUZZ_SCRATCH when set, else the temporary folder), removed
// when the process ends normally.
inline const std::string& ScratchDir() {
  const char* base = std::getenv("TV_FUZZ_SCRATCH");
  static const tv::test::TempDir dir("tvfuzz", base && *base ? base : "");
  return dir.path();
}

// Points the data folder and the registry at the scratch folder (creating them) and makes the
// log's retry pauses instant. Call once, first thing.
inline void SetUpEnvironment() {
  const std::string& dir = ScratchDir();
  for (const char* sub : {"/data", "/config", "/registry"}) std::filesystem::create_directories(dir + sub);
  tv::seams::kernel().sleep = [](unsigned long) {};
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  setenv("TRELVANE_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
  setenv("TRELVANE_TEST", "1", 1);
  setenv("TZ", "CET-1", 1);
}

// The error log of a fuzzing process, removed now and then so that it stays small.
inline void DropLog() {
  std::error_code ignored;
  std::filesystem::remove(ScratchDir() + "/data/TALVERIDGE/TALVERIDGE ORV/TALVERIDGE ORV.vlg", ignored);
}

// Writes bytes to a file of the scratch folder; false when the file cannot be written.
inline bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

}  // namespace fuzz
