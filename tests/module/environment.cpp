// The module tests' surroundings: the error log goes to a private data folder, and its retries
// of a busy log don't sleep.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "errlog/test_hook.h"
#include "tv/seams/kernel.h"

namespace {

class ModuleTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-module-data-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    tv::testing::ResetErrLog();
    tv::seams::kernel().sleep = [](DWORD) {};
  }
  void TearDown() override {
    tv::seams::ResetKernel();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ModuleTestEnvironment);

}  // namespace
