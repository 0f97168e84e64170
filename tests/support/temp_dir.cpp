/*
 * Creates a uniquely named folder and deletes its whole tree on destruction, ignoring cleanup
 * errors.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>

namespace fs = std::filesystem;

namespace tv::test {

TempDir::TempDir(std::string_view prefix, const fs::path& base) {
  std::error_code ec;
  fs::path where = base.empty() ? fs::temp_directory_path(ec) : base;
  if (where.empty()) where = "/tmp";
  std::string pattern = (where / (std::string(prefix) + "-XXXXXX")).string();
  // Overwrites the X's in place, so pattern then holds the real name.
  if (!mkdtemp(pattern.data())) {
    std::perror(("mkdtemp " + pattern).c_str());
    std::abort();
  }
  dir_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The root comes first, and each entry before the iterator descends into it, because listing or
  // emptying a folder needs these permissions.
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (auto it = fs::recursive_directory_iterator(dir_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(dir_, ignored);
}

}  // namespace tv::test
