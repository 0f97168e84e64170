// A fresh folder of its own for a test, a benchmark or a fuzzing run, removed with everything in
// it when the object goes (files a test made read-only included).
//
//   tv::test::TempDir dir;                    // $TMPDIR (else /tmp)/tv-XXXXXX
//   std::string f = dir.path("a.msg");        // a name inside it
//   std::filesystem::path g = dir / "b.msg";  // the same as a filesystem path
//
// The folder is made by mkdtemp, so parallel test programs never share one. A folder that
// cannot be made stops the program: a test that went on would write somewhere it must not.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace tv::test {

class TempDir {
 public:
  // `prefix` names the folder (tv-XXXXXX); `base` is where it goes, the system's temporary
  // folder when empty.
  explicit TempDir(std::string_view prefix = "tv", const std::filesystem::path& base = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return dir_; }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  std::filesystem::path operator/(std::string_view name) const { return std::filesystem::path(dir_) / name; }

 private:
  std::string dir_;
};

}  // namespace tv::test
