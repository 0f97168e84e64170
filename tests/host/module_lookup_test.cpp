// Where the tool looks for the module by default: beside itself in the build tree, in the
// lib/trelvane folder of an installed tree, or in its own folder. The executable's path comes
// from the kernel seam, so each layout is a scratch folder of empty files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/module_host.h"
#include "temp_dir.h"
#include "tv/seams/kernel.h"

namespace {

namespace fs = std::filesystem;

class ModuleLookup : public ::testing::Test {
 protected:
  // Makes each named file (a trailing '/' makes a folder) below the scratch folder.
  void Make(const std::vector<std::string>& entries) {
    for (const auto& e : entries) {
      fs::path p = root_ / e;
      if (!e.empty() && e.back() == '/') {
        fs::create_directories(p);
      } else {
        fs::create_directories(p.parent_path());
        std::ofstream(p).put('x');
      }
    }
  }
  void RunAs(const std::string& exe) {
    std::string p = (root_ / exe).string();
    tv::seams::kernel().exePath = std::u16string(p.begin(), p.end());
  }
  const tv::test::TempDir scratch_{"tv-module-lookup"};
  const fs::path root_ = scratch_.path();
};

TEST_F(ModuleLookup, PicksTheFirstLayoutThatHoldsTheModule) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    const char* exe;
    const char* expected;  // relative to the scratch folder
  };
  const Case cases[] = {
      {"build tree", {"build/host/trelvane", "build/module/Trelvane.so"}, "build/host/trelvane",
       "build/module/Trelvane.so"},
      {"installed tree", {"usr/bin/trelvane", "usr/lib/trelvane/Trelvane.so"}, "usr/bin/trelvane",
       "usr/lib/trelvane/Trelvane.so"},
      {"beside the tool", {"opt/tool/trelvane", "opt/tool/Trelvane.so"}, "opt/tool/trelvane", "opt/tool/Trelvane.so"},
      {"the build tree before an installed layout",
       {"b/host/trelvane", "b/module/Trelvane.so", "b/lib/trelvane/Trelvane.so"}, "b/host/trelvane",
       "b/module/Trelvane.so"},
      {"the installed layout before the tool's folder",
       {"p/bin/trelvane", "p/lib/trelvane/Trelvane.so", "p/bin/Trelvane.so"}, "p/bin/trelvane",
       "p/lib/trelvane/Trelvane.so"},
      {"a folder of the module's name is passed over",
       {"q/bin/trelvane", "q/lib/trelvane/Trelvane.so/", "q/bin/Trelvane.so"}, "q/bin/trelvane", "q/bin/Trelvane.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Make(c.files);
    RunAs(c.exe);
    std::string tried;
    EXPECT_EQ(host::DefaultModulePath(&tried), (root_ / c.expected).lexically_normal().string());
  }
}

// The executable's path as a test or a loader may spell it: with "." and ".." parts and doubled
// separators. The module found is the one the standard library's path arithmetic finds, written
// lexically normal.
TEST_F(ModuleLookup, OddSpellingsOfTheExecutablePathFindTheSameModule) {
  Make({"t/build/host/trelvane", "t/build/module/Trelvane.so", "t/bin/Trelvane.so", "t/lib/trelvane/Trelvane.so"});
  const char* exes[] = {"t/build/host/trelvane",      "t/build/./host/trelvane", "t/build//host///trelvane",
                        "t/build/host/./trelvane",    "t/x/../build/host/trelvane", "t/build/host/../host/trelvane",
                        "t/bin/trelvane",             "t/bin/./trelvane",          "t/bin//trelvane",
                        "t/build/host/../../bin/trelvane"};
  for (const char* exe : exes) {
    SCOPED_TRACE(exe);
    RunAs(exe);
    const fs::path e = root_ / exe;
    const fs::path dir = e.parent_path();
    const fs::path candidates[] = {dir.parent_path() / "module" / "Trelvane.so",
                                   dir.parent_path() / "lib" / "trelvane" / "Trelvane.so", dir / "Trelvane.so"};
    std::string expected;
    for (const fs::path& c : candidates)
      if (expected.empty() && fs::is_regular_file(c)) expected = c.lexically_normal().string();
    std::string tried;
    EXPECT_EQ(host::DefaultModulePath(&tried), expected);
    if (expected.empty()) {
      EXPECT_EQ(tried, candidates[0].lexically_normal().string() + " or " + candidates[1].lexically_normal().string());
    }
  }
}

// NormalPath is the standard library's lexically_normal, without its cost: compared on a table
// of the forms that matter and on every path of up to four parts from a set of awkward ones.
TEST(NormalPath, WritesWhatLexicallyNormalWrites) {
  const char* table[] = {"",         "/",        "//",        "a",        "a/",         "a//b",     "./a",
                         "a/.",      "a/./",     "a/..",      "a/../",    "..",         "../",      "../..",
                         "/..",      "/../a",    "a/b/../..", "a/../../b", "/a/./b/../c/", "x/..//y", ".",
                         "./",       "/.",       "/./",       "...",      "a/.../..",   "/usr/bin/../lib/trelvane/Trelvane.so"};
  for (const char* p : table) {
    SCOPED_TRACE(p);
    EXPECT_EQ(host::NormalPath(p), fs::path(p).lexically_normal().string());
  }
  const char* parts[] = {"a", "bc", ".", "..", "", "/", "//", "x.so"};
  std::vector<std::string> paths{""};
  for (int depth = 0; depth < 4; ++depth) {
    std::vector<std::string> next;
    for (const std::string& p : paths)
      for (const char* part : parts) {
        next.push_back(p + part);
        next.push_back(p + part + "/");
      }
    for (const std::string& p : next) {
      ASSERT_EQ(host::NormalPath(p), fs::path(p).lexically_normal().string()) << "[" << p << "]";
    }
    paths = std::move(next);
  }
}

TEST_F(ModuleLookup, NoModuleAnywhereNamesTheBuildAndInstalledPlaces) {
  Make({"usr/bin/trelvane", "usr/lib/other/Trelvane.so"});
  RunAs("usr/bin/trelvane");
  std::string tried;
  EXPECT_EQ(host::DefaultModulePath(&tried), "");
  EXPECT_NE(tried.find((root_ / "usr/module/Trelvane.so").string()), std::string::npos) << tried;
  EXPECT_NE(tried.find((root_ / "usr/lib/trelvane/Trelvane.so").string()), std::string::npos) << tried;
}

}  // namespace
